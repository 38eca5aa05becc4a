// exit_flush.cpp: what the write buffers hold goes out as the process exits.
//
// exit(3) runs this once every earlier handler of the host's has run: each
// stream still open gets the flush its release would give it. A stream
// whose writer's turn another thread holds (a write asleep on a full pipe)
// is passed over: exit never waits for a writer. A failure (a reader gone)
// drops that stream's bytes and goes on with the next. The registry's lock
// keeps every stream from being freed meanwhile; _exit and a fork child's
// exit write nothing of the parent's (the child's buffers start empty).
#include "internal.hpp"

#include <cstdlib> // atexit
#include <mutex>   // std::lock_guard over the registry's lock

namespace zelt::rt {
namespace {

void flush_stream(Record *r) {
    if (r->held.load(std::memory_order_acquire) == 0) return; // nothing buffered: no turn taken
    try {
        flush_before_close(r); // passes over a turn another thread holds
    } catch (const Error &) {  // the stream's bytes go; the others are still written
    }
}

void flush_all() {
    try {
        std::lock_guard lock(registry_lock());
        for_each_stream(flush_stream);
    } catch (const Error &) { // the lock is this thread's own: an exit from a handler inside it
    }
}

[[gnu::constructor]] void at_exit_flush() { std::atexit(flush_all); }

} // namespace
} // namespace zelt::rt
