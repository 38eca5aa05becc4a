// write_close_test.cpp: a close from another thread ends a write or a flush
// blocked on a stream that takes no more: held on its way into its system
// call (the wait for room, or a terminal's write(2)), where a wake that
// lands first is spent before the call sleeps. And a read's fill, which
// wakes the waits its input ends, leaves a blocked writer alone, and a wait
// for room on the same stream.
#include "syscall_hold.hpp" // Hold, Call
#include "wait_any.hpp"     // require_wait_many

#include <in_syscall.hpp> // blocks_in
#include <kernel.hpp>     // make_pipe, make_socketpair, make_pty, Io, Fd
#include <zelt.h>         // zl_cIO, zl_io_read_pending, zl_io_record
#include <zelt/embed.hpp> // call, str, io_fd, array, inspect

#include <atomic>           // the threads' ids
#include <cerrno>           // EBADF, EINTR
#include <csignal>          // sigaction, SIGUSR1, SIGUSR2
#include <fcntl.h>          // fcntl
#include <functional>       // a row's wait
#include <future>           // the blocked call, the closer
#include <gtest/gtest.h>    // TEST_P
#include <pthread.h>        // pthread_kill
#include <string>           // payloads, outcomes
#include <syscall_seen.hpp> // ppoll_seen, pipes_take_nowait: where a writer sleeps
#include <test_hooks.hpp>   // close_scanned
#include <thread>           // yield
#include <unistd.h>         // gettid, write
#include <vector>           // a set's answer

namespace close_test {
namespace {

using namespace std::chrono_literals;

struct BlockedWrite {
    const char *name;
    zt::Ends (*make)();
    bool terminal; // the terminal side is written (near); else the peer end
    bool flush;    // the bytes wait in the buffer; flush is the call held
    Call held_at;
};

void PrintTo(const BlockedWrite &c, std::ostream *os) { *os << c.name; }

const BlockedWrite kBlocked[] = {
    {"pipe_write", zt::make_pipe, false, false, Call::Ppoll},
    {"pipe_flush", zt::make_pipe, false, true, Call::Ppoll},
    {"socket_write", zt::make_socketpair, false, false, Call::Ppoll},
    {"fifo_flush", zt::make_fifo, false, true, Call::Write}, // FIFOs refuse RWF_NOWAIT
    {"terminal_write", zt::make_pty, true, false, Call::Write},
};

class CloseEndsAWrite : public ::testing::TestWithParam<BlockedWrite> {};

// The held call first fills what the stream takes, then stops on its way
// into the call that would sleep; the close marks, scans and sends, and only
// then does the call go on: into a sleep that the close's next send ends.
TEST_P(CloseEndsAWrite, HeldAtItsSystemCall) {
    const BlockedWrite &c = GetParam();
    zt::Ends e = c.make();
    zt::Fd written = c.terminal ? std::move(e.near) : std::move(e.peer);
    const int fd = written.get();
    zt::Io io(std::move(written));
    zelt::call(io, "sync=", {zl_bool(!c.flush)});
    zt::Held big(zelt::str(std::string(c.flush ? 8000 : 4 << 20, 'z')));
    if (c.flush) { // a pipe holds 8000 bytes: fill it first, so that the flush waits
        ::fcntl(fd, F_SETPIPE_SZ, 4096);
        zelt::call(io, "write", {big});
    }

    const bool pipe_sleeps_in_write = c.make == zt::make_pipe && !zt::pipes_take_nowait();
    Hold hold(pipe_sleeps_in_write ? Call::Write : c.held_at, fd);
    auto outcome = std::async(std::launch::async, [&] {
        try {
            zelt::call(io, c.flush ? "flush" : "write",
                       c.flush ? std::initializer_list<zl_value>{}
                               : std::initializer_list<zl_value>{big});
            return std::string("returned");
        } catch (const zelt::Error &e) {
            return std::string(e.what());
        }
    });
    hold.await_reached();
    auto closer = std::async(std::launch::async, [&] { zelt::call(io, "close"); });
    while (!zelt::test_hooks::close_scanned(io)) std::this_thread::yield();
    EXPECT_NE(zelt::io_fd(io), -1) << "the descriptor went under the write";
    hold.release();
    ASSERT_EQ(outcome.wait_for(20s), std::future_status::ready) << "the close did not end it";
    EXPECT_EQ(outcome.get(), "IOError: closed stream");
    closer.get();
    EXPECT_EQ(zelt::io_fd(io), -1) << "the descriptor outlived the last call";
    errno = 0;
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
}

INSTANTIATE_TEST_SUITE_P(Writes, CloseEndsAWrite, ::testing::ValuesIn(kBlocked),
                         [](const auto &info) { return std::string(info.param.name); });

// Writes on FD without waiting until the kernel takes no more.
void fill_kernel(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    const char chunk[4096] = {};
    while (::write(fd, chunk, sizeof chunk) > 0 || errno == EINTR) {
    }
    ::fcntl(fd, F_SETFL, flags);
}

// A call that sleeps until a full socket takes more: a write, or a wait for room.
struct RoomSleeper {
    const char *name;
    bool fill_first;                               // the stream made full before it sleeps
    std::function<std::string(zl_value io)> sleep; // returns once the stream has room
    const char *after_close;                       // its outcome once the stream is closed
};

void PrintTo(const RoomSleeper &c, std::ostream *os) { *os << c.name; }

const RoomSleeper kRoomSleepers[] = {
    {"write", false, // fills the socket itself
     [](zl_value io) {
         zt::Held big(zelt::str(std::string(8 << 20, 'w')));
         zelt::call(io, "write", {big});
         return std::string("returned");
     },
     "IOError: closed stream"},
    {"wait_writable", true,
     [](zl_value io) { return zelt::inspect(zelt::call(io, "wait_writable")); },
     "IOError: closed stream"},
    {"wait_any_writable", true, // a set answers its closed stream
     [](zl_value io) {
         zt::Held set(zelt::array({io})), word(zelt::str("writable"));
         zt::Held found(zelt::call(zl_cIO, "wait_any", {set, ZL_NIL, word}));
         const std::vector<zl_value> streams = zelt::array_values(found);
         return streams.size() == 1 && streams[0] == io ? std::string("the stream")
                                                        : zelt::inspect(found);
     },
     "the stream"},
};

// Closes the stream as the test leaves, before its threads are waited for:
// a close ends every call blocked on it.
struct CloseOnExit {
    zl_value io;
    explicit CloseOnExit(zl_value stream) : io(stream) {}
    CloseOnExit(const CloseOnExit &) = delete;
    CloseOnExit &operator=(const CloseOnExit &) = delete;
    ~CloseOnExit() {
        try {
            zelt::call(io, "close");
        } catch (const zelt::Error &) { // closed already, on the test's own path
        }
    }
};

class AFillLeavesASleeperForRoom : public ::testing::TestWithParam<RoomSleeper> {
protected:
    static void SetUpTestSuite() {
        zt::require_wait();
        zelt::require("wait_write");
        many_test::require_wait_many();
    }
};

// A call asleep until a full socket has room, a waiter in `wait` on the
// same stream, held on its way into its ppoll so that it is a sleeper when
// input comes, and a gets whose fill must wake it: the fill returns once
// the waiter has gone, though the sleeper for room sleeps on (input ends
// neither a write's wait nor a wait for room).
TEST_P(AFillLeavesASleeperForRoom, OnTheSameStream) {
    const RoomSleeper &c = GetParam();
    zt::Ends e = zt::make_socketpair();
    const int fd = e.near.get();
    const int peer = e.peer.get();
    zt::Io io(std::move(e.near));
    if (c.fill_first) {
        zelt::call(io, "sync=", {ZL_TRUE}); // no write buffer's room to answer from
        fill_kernel(fd);
    }
    std::atomic<pid_t> sleeper_tid{0};
    auto sleeper = std::async(std::launch::async, [&] {
        sleeper_tid = gettid();
        try {
            return c.sleep(io.value());
        } catch (const zelt::Error &e) {
            return std::string(e.what());
        }
    });
    while (sleeper_tid.load() == 0) std::this_thread::yield();
    ASSERT_TRUE(zh::blocks_in(sleeper_tid, zt::ppoll_seen(), 10s));

    Hold hold(Call::Ppoll, fd);
    auto waiter = std::async(std::launch::async, [&] { return zelt::call(io, "wait"); });
    hold.await_reached();
    zt::write_all(peer, "a\nb\n");
    auto reader = std::async(std::launch::async, [&] {
        zt::Held line(zelt::call(io, "gets"));
        return zelt::string_value(line);
    });
    const CloseOnExit unblock{io.value()}; // a failed assertion leaves no thread asleep
    while (zl_io_read_pending(zl_io_record(io.value())) == 0) // the fill has it, and counts
        std::this_thread::yield();                            // the held waiter: its rounds begin
    hold.release(); // the waiter sees the buffered input and leaves
    ASSERT_EQ(reader.wait_for(20s), std::future_status::ready)
        << "the fill goes on signalling the sleeper for room";
    EXPECT_EQ(reader.get(), "a\n");
    const zl_value woke = waiter.get(); // the input, or its fill: the kernel holds none now
    EXPECT_TRUE(woke == io.value() || woke == ZL_NIL) << zelt::inspect(woke);
    EXPECT_EQ(sleeper.wait_for(0s), std::future_status::timeout) << "input ended it";
    zelt::call(io, "close");
    EXPECT_EQ(sleeper.get(), c.after_close);
}

INSTANTIATE_TEST_SUITE_P(Sleepers, AFillLeavesASleeperForRoom, ::testing::ValuesIn(kRoomSleepers),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- a fill made by a handler over its own thread's wait -------------------

zl_value handler_io;                 // the stream the handler reads
std::atomic<bool> handler_in{false}; // the handler has begun its read
std::atomic<bool> handler_out{false};

extern "C" void read_a_line(int) {
    const int saved = errno;
    handler_in = true;
    zelt::release(zelt::call(handler_io, "gets"));
    handler_out = true;
    errno = saved;
}

// A thread waits on a socket; a handler on that thread reads a line there,
// its fill counting the interrupted wait among the stream's sleepers, while
// another thread's write sleeps on the same stream. The fill leaves out its
// own thread's waits (they look again once the handler returns): it must not
// go on signalling the writer until they leave, which they cannot while it runs.
TEST(AFillInAHandler, LeavesItsOwnThreadsWaitAndTheWriterAlone) {
#if defined(ZT_UNDER_EMULATOR)
    GTEST_SKIP() << "hangs under the user-mode emulator: a write held at its system call there is "
                    "not yet understood";
#endif
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer reports each allocation in a handler, which the read makes";
#endif
    zt::require_wait();
    zt::Ends e = zt::make_socketpair();
    const int peer = e.peer.get();
    zt::Io io(std::move(e.near));
    handler_io = io.value();
    const int host_signal = zelt::wake_signal() == SIGUSR1 ? SIGUSR2 : SIGUSR1;
    struct sigaction action = {}, old = {};
    action.sa_handler = read_a_line;
    sigaction(host_signal, &action, &old);

    zt::Held big(zelt::str(std::string(8 << 20, 'w')));
    std::atomic<pid_t> writer_tid{0}, waiter_tid{0};
    auto writer = std::async(std::launch::async, [&] {
        writer_tid = gettid();
        try {
            zelt::call(io, "write", {big});
            return std::string("returned");
        } catch (const zelt::Error &e) {
            return std::string(e.what());
        }
    });
    while (writer_tid.load() == 0) std::this_thread::yield();
    ASSERT_TRUE(zh::blocks_in(writer_tid, zt::ppoll_seen(), 10s));

    std::atomic<pthread_t> waiter_thread{};
    auto waiter = std::async(std::launch::async, [&] {
        waiter_thread = pthread_self();
        waiter_tid = gettid();
        return zelt::call(io, "wait");
    });
    while (waiter_tid.load() == 0) std::this_thread::yield();
    ASSERT_TRUE(zh::blocks_in(waiter_tid, zt::ppoll_seen(), 10s)); // counted, asleep
    handler_in = handler_out = false;
    pthread_kill(waiter_thread.load(), host_signal);
    while (!handler_in.load()) std::this_thread::yield();
    ASSERT_TRUE(zh::blocks_in(waiter_tid, zt::ppoll_seen(), 10s)); // the handler's read waits
    zt::write_all(peer, "a\nb\n");
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!handler_out.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    EXPECT_TRUE(handler_out.load()) << "the handler's fill goes on signalling the writer";
    const bool left = waiter.wait_for(20s) == std::future_status::ready;
    EXPECT_TRUE(left) << "the interrupted wait did not look again";
    zelt::call(io, "close"); // ends the writer, and frees a fill that went on
    if (left) {
        const zl_value woke = waiter.get(); // the input, or its fill
        EXPECT_TRUE(woke == io.value() || woke == ZL_NIL) << zelt::inspect(woke);
    }
    EXPECT_EQ(writer.get(), "IOError: closed stream");
    sigaction(host_signal, &old, nullptr);
}

} // namespace
} // namespace close_test
