// exit_flush.cpp: what the write buffers hold goes out as the process exits.
//
// exit(3) runs this once every earlier handler of the host's has run: each
// stream still open with bytes buffered gets the flush its release would
// give it, as a call on the stream (a close from another thread ends it,
// and its descriptor waits for the call to leave). A stream whose writer's
// turn another thread holds (a write asleep on a full pipe) is passed over:
// exit never waits for a writer. A failure (a reader gone) drops that
// stream's bytes and goes on with the next. The streams are found under the
// registry's lock, which is dropped before the first write: a flush may
// wait for a reader, and a reader in this process makes objects. From then
// on no IO object's memory is freed, so a stream released meanwhile stays
// whole for its flush. _exit and a fork child's exit write nothing of the
// parent's (the child's buffers start empty).
#include "internal.hpp"

#include <cstdlib> // atexit
#include <mutex>   // std::lock_guard over the registry's lock
#include <vector>  // the streams found

namespace zelt::rt {
namespace {

void flush_stream(Record *r) {
    try {
        IoCall call(r);        // a close waits for it to leave, and wakes its wait
        flush_before_close(r); // passes over a turn another thread holds
    } catch (const Error &) {  // the stream's bytes go; the others are still written
    }
}

// The streams with bytes held, kept from being freed. The list is sized past
// the lock, which allocates nothing, and looked at again until it fits.
std::vector<Record *> streams_holding_bytes() {
    std::vector<Record *> found(16);
    for (;;) {
        std::size_t n = 0;
        {
            std::lock_guard lock(registry_lock());
            for_each_stream([&](Record *r) {
                if (r->held.load(std::memory_order_acquire) == 0) return; // nothing to write
                if (n < found.size()) found[n] = r;
                ++n;
            });
            if (n <= found.size()) {
                if (n > 0) keep_io_blocks(); // before the lock goes: a release after it sees it
                found.resize(n);
                return found;
            }
        }
        found.resize(n);
    }
}

void flush_all() {
    std::vector<Record *> streams;
    try {
        streams = streams_holding_bytes();
    } catch (const Error &) { // the lock is this thread's own: an exit from a handler inside it
        return;
    }
    for (Record *r : streams) flush_stream(r);
}

[[gnu::constructor]] void at_exit_flush() { std::atexit(flush_all); }

} // namespace
} // namespace zelt::rt
