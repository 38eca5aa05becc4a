// test_hooks.hpp: what the runtime's own tests look at and no program needs.
// Exported by the tests' copy of libzelt alone (runtime/CMakeLists.txt), and in
// no installed header.
#pragma once

#include <zelt.h> // zl_value, ZL_API

#include <cstddef> // size_t

namespace zelt::test_hooks {

// The bytes IO's read buffer holds allocated, read or not.
ZL_API std::size_t read_buffer_capacity(zl_value io);

// Whether a close of IO has marked it and scanned the calls on it.
ZL_API bool close_scanned(zl_value io);

// Whether this thread's calls in flight name IO's stream.
ZL_API bool calls_name(zl_value io);

// Wake signals the runtime has sent.
ZL_API unsigned long wakes_sent();

// The epoll descriptor of SELECTOR, an object that carries a zl_selector.
ZL_API int selector_descriptor(zl_value selector);

// Whether this thread's calls fence after naming their stream (before its
// first call: whether a new thread's would).
ZL_API bool calls_fence();

// Objects on the registry's list: those made and not yet released, the
// threads' spare Arrays, the runtime's own.
ZL_API std::size_t tracked_objects();

// This thread's spare Array, or nil; the room ARRAY's values have.
ZL_API zl_value spare_array();
ZL_API std::size_t array_room(zl_value array);

// An Array made as every Array is, FN(ARG) run where a signal handler may
// fall between the spare's load and its exchange (as made only when the
// thread has a spare); ARRAY released as every Array is, FN(ARG) run once
// it is emptied, before it is parked.
ZL_API zl_value new_array_with(void (*fn)(void *), void *arg);
ZL_API void release_array_with(zl_value array, void (*fn)(void *), void *arg);

} // namespace zelt::test_hooks

namespace zelt::test_hooks {

// The runtime's short sections, and a stream's reader's turn.
enum class Section { Loader, Define, Intern, Registry, Turn, Buffer };

// Runs FN(ARG) on this thread while it holds SECTION's lock (for Turn and
// Buffer, IO's), as if the section's own code were there: what a fork or a
// signal handler meets inside it.
ZL_API void while_holding(Section section, zl_value io, void (*fn)(void *), void *arg);

} // namespace zelt::test_hooks
