// answer_array_test.cpp: the Arrays the set waits answer with come from the
// thread's spare: answers made and released in turn hold their own streams
// at every size, a large one's storage is not kept, and a handler that makes
// or releases an Array in the middle of a take or a park neither shares an
// Array with the flow it interrupted nor loses one; nor does a failed wait,
// nor a thread's exit.
#include "selector.hpp" // Selector, sorted
#include "wait_any.hpp" // require_wait_many

#include <kernel.hpp>     // make_socketpair, make_pipe, Io, Fd, Held, write_all
#include <test_hooks.hpp> // tracked_objects, spare_array, array_room, *_with
#include <zelt.h>         // zl_cIO, zl_ary_push
#include <zelt/embed.hpp> // call, array, array_values, release, io_fd

#include <cstddef>       // size_t
#include <deque>         // IO objects stay where they are made
#include <gtest/gtest.h> // TEST_F
#include <thread>        // a thread that leaves
#include <unistd.h>      // read, close, dup, dup2
#include <vector>        // answers

namespace many_test {
namespace {

namespace hooks = zelt::test_hooks;

class AnswerArray : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        zt::require_wait();
        require_wait_many();
    }
};

// N socket pairs: the near ends, wrapped, and their peers to write to.
struct Pairs {
    explicit Pairs(std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            zt::Ends e = zt::make_socketpair();
            peers.push_back(std::move(e.peer));
            streams.emplace_back(std::move(e.near));
        }
    }
    std::vector<zl_value> first(std::size_t n) const {
        std::vector<zl_value> v;
        for (std::size_t i = 0; i < n; ++i) v.push_back(streams[i].value());
        return v;
    }
    void fill(std::size_t n) const {
        for (std::size_t i = 0; i < n; ++i) zt::write_all(peers[i].get(), "x");
    }
    void drain(std::size_t n) const {
        char c;
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(::read(zelt::io_fd(streams[i]), &c, 1), 1);
    }
    std::vector<zt::Fd> peers;
    std::deque<zt::Io> streams;
};

// IO.wait_any(SET, 0), the Array itself (nil for none), to be released.
zl_value wait_any_now(zl_value set) {
    return zelt::call(zl_cIO, "wait_any", {set, zelt::integer(0)});
}

std::vector<zl_value> values_of(zl_value answer) {
    return answer == ZL_NIL ? std::vector<zl_value>{} : zelt::array_values(answer);
}

constexpr std::size_t kKeptRoom = 512; // what a spare keeps room for (array.cpp)

// Each answer released before the next wait: the next holds its own streams
// alone, whether it is shorter, longer, none, or past what a spare keeps
// room for (which is then not kept).
TEST_F(AnswerArray, AnswersInTurnHoldTheirOwnStreamsAtEverySize) {
    const Pairs pairs(600);
    zt::Held set(zelt::array(pairs.first(600)));
    for (const std::size_t n : {3u, 1u, 600u, 2u, 0u, 520u, 5u, 512u, 1u}) {
        pairs.fill(n);
        const zl_value answer = wait_any_now(set);
        EXPECT_EQ(values_of(answer), pairs.first(n)) << n << " ready";
        zelt::release(answer);
        const zl_value spare = hooks::spare_array();
        ASSERT_NE(spare, ZL_NIL) << "released after " << n;
        EXPECT_LE(hooks::array_room(spare), kKeptRoom) << "kept after " << n;
        pairs.drain(n);
    }
}

TEST_F(AnswerArray, SelectorAnswersInTurnHoldTheirOwnStreams) {
    const Pairs pairs(40);
    Selector sel;
    for (const zt::Io &io : pairs.streams) sel.add(io);
    for (const std::size_t n : {3u, 1u, 40u, 2u, 0u, 5u}) {
        pairs.fill(n);
        EXPECT_EQ(sel.wait(0), sorted(pairs.first(n))) << n << " ready";
        pairs.drain(n);
    }
}

// A handler between the spare's load and the slot's clear makes an Array of
// its own, whether it keeps its answer or releases it (then freed, the slot
// being busy): the interrupted flow takes the spare it loaded, shared with
// nobody.
TEST_F(AnswerArray, AHandlerInTheMiddleOfATakeMakesAnArrayOfItsOwn) {
    const Pairs pairs(1);
    pairs.fill(1);
    zt::Held set(zelt::array(pairs.first(1)));
    for (const bool keeps : {true, false}) {
        zelt::release(wait_any_now(set)); // the thread has a spare
        const zl_value spare = hooks::spare_array();
        ASSERT_NE(spare, ZL_NIL);
        struct Handler {
            zl_value set;
            bool keeps;
            zl_value kept = ZL_NIL;
        } handler{set, keeps};
        const zl_value made = hooks::new_array_with(
            [](void *p) {
                auto *h = static_cast<Handler *>(p);
                const zl_value answer = wait_any_now(h->set);
                if (h->keeps)
                    h->kept = answer;
                else
                    zelt::release(answer);
            },
            &handler);
        zl_ary_push(made, zelt::integer(7));
        if (keeps) {
            EXPECT_NE(made, handler.kept);
            EXPECT_EQ(values_of(handler.kept), pairs.first(1)) << "the handler's answer, after";
            zelt::release(handler.kept);
        } else {
            EXPECT_EQ(made, spare) << "the spare, taken by the flow";
        }
        EXPECT_EQ(values_of(made), std::vector<zl_value>{zelt::integer(7)});
        zelt::release(made);
    }
}

// A handler between the park's look at the empty slot and its store frees
// the Array it releases (the slot is busy): the interrupted release parks
// its own, and no Array is left behind.
TEST_F(AnswerArray, AHandlerInTheMiddleOfAParkFreesItsOwn) {
    const Pairs pairs(1);
    pairs.fill(1);
    zt::Held set(zelt::array(pairs.first(1)));
    zelt::release(wait_any_now(set));
    const zl_value answer = wait_any_now(set); // the spare, taken: the slot is empty
    ASSERT_EQ(hooks::spare_array(), ZL_NIL);
    const std::size_t live = hooks::tracked_objects();
    struct Handler {
        zl_value set;
        zl_value made = ZL_NIL;
    } handler{set};
    hooks::release_array_with(
        answer,
        [](void *p) {
            auto *h = static_cast<Handler *>(p);
            h->made = wait_any_now(h->set);
            zelt::release(h->made); // freed: the slot is busy
        },
        &handler);
    EXPECT_NE(handler.made, answer);
    EXPECT_EQ(hooks::spare_array(), answer) << "the interrupted release's Array, parked";
    EXPECT_EQ(hooks::tracked_objects(), live) << "one Array parked, the other freed";
}

// A wait that fails after it has begun its answer (a ready stream, then a
// descriptor closed behind the runtime's back) raises and leaves no Array.
TEST_F(AnswerArray, AFailedWaitLeavesNoArray) {
    zt::Ends ready = zt::make_pipe(), gone = zt::make_pipe();
    zt::write_all(ready.peer.get(), "x");
    zt::Io first(std::move(ready.near)), second(std::move(gone.near));
    zt::Held set(zelt::array({first.value(), second.value()}));
    zelt::release(wait_any_now(set));
    const std::size_t live = hooks::tracked_objects();
    const int fd = zelt::io_fd(second);
    const zt::Fd stand_in(::dup(gone.peer.get()));
    ::close(fd);
    for (int i = 0; i < 3; ++i) EXPECT_THROW(wait_any_now(set), zelt::Error);
    EXPECT_EQ(hooks::tracked_objects(), live);
    ASSERT_EQ(::dup2(stand_in.get(), fd), fd); // for the IO's own close
}

// A thread's spare goes with the thread (its entry stays, for the next).
TEST_F(AnswerArray, AThreadsSpareIsFreedAtItsExit) {
    const Pairs pairs(1);
    pairs.fill(1);
    zt::Held set(zelt::array(pairs.first(1)));
    const std::size_t live = hooks::tracked_objects();
    bool parked = false;
    std::thread([&] {
        zelt::release(wait_any_now(set));
        parked = hooks::spare_array() != ZL_NIL;
    }).join();
    EXPECT_TRUE(parked);
    EXPECT_EQ(hooks::tracked_objects(), live);
}

} // namespace
} // namespace many_test
