// array.cpp: the Array class, as far as extensions and embedders use it:
// made empty or from values, appended to, read in order; and each thread's
// spare, which spares the Arrays made and released in turn (the waits'
// answers) their allocations and the registry's lock.
//
// The spare (ThreadCalls::spare_array): at most one released Array a thread,
// still on the registry's list, its values emptied and its storage kept up to
// kKeptRoom (a larger one is freed: a large answer pins nothing). Making an
// Array takes it; releasing one parks it when the slot is empty, and else
// untracks and frees it as before. Every Array, whoever made it: a release
// cannot tell an answer from another, and the bound holds for all.
// - The slot is its thread's alone, bar its exit and a fork child's, below;
//   its handlers are kept off by `spare_busy`, which the thread sets around
//   each take and park (signal fences between: no locked instruction). A
//   handler that finds it set makes or frees an Array of its own; one that
//   lands before it is set runs whole, and the take or park then reads the
//   slot as the handler left it. So no Array is in the slot and in a live
//   value at once, and none is lost.
// - A parked Array is a released one: a word held past its release may meet
//   it again as the next Array, a use after release as before.
// - A thread not registered (before its first call on an IO, after its exit)
//   keeps none: it makes and frees as before.
// - Exit: thread_exit drops the spare before it takes the thread table's lock
//   (a fork takes the registry's lock before the table's, never inside it).
//   A handler's park after the drop leaves it with the entry, for the next
//   thread registered there: kept, tracked, not lost.
// - Fork: nothing is held across a take or a park, and an Array being taken
//   or parked is in the interrupted frame, which goes on in the child as in
//   the parent. Entries of threads the child lacks keep their spares for the
//   child's next threads, their busy marks cleared (in_flight_after_fork_child).
#include "internal.hpp"
#include "test_hooks/test_hooks.hpp" // spare_array, array_room, new_array_with, release_array_with

#include <string> // the refusal's message

namespace zelt {
namespace rt {
namespace {

constexpr std::size_t kKeptRoom = 512; // values (4 KiB) a spare keeps room for

[[noreturn, gnu::cold, gnu::noinline]] void not_an_array(zl_value v) {
    std::string what =
        is_heap(v) || v <= ZL_NIL || (v & 1u) ? class_name(class_of(v)) : "an invalid value";
    raise(eTypeError, "wrong argument type " + what + " (expected Array)");
}

Array *array_of(zl_value v) {
    if (!is_heap_of(v, Type::Array)) [[unlikely]]
        not_an_array(v);
    return as<Array>(v);
}

void free_array(Array *a) {
    untrack(&a->header);
    destroy(&a->header);
}

// Marks T's slot busy for the length of FN: its handlers keep off it.
template <class F> auto with_slot(ThreadCalls *t, F fn) {
    t->spare_busy.store(true, std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst); // busy, then the slot
    const auto result = fn();
    std::atomic_signal_fence(std::memory_order_seq_cst); // the slot, then free
    t->spare_busy.store(false, std::memory_order_relaxed);
    return result;
}

// BETWEEN: what the tests run where a handler may (the hooks below); inlined
// to nothing on the runtime's own paths.
template <class Between> Array *new_array(Between between) {
    ThreadCalls *t = registered_thread();
    if (t && t->spare_array.load(std::memory_order_relaxed) &&
        !t->spare_busy.load(std::memory_order_relaxed)) { // else a handler inside a take or park
        Array *a = with_slot(t, [&] {
            Array *spare = t->spare_array.load(std::memory_order_relaxed);
            between();
            t->spare_array.store(nullptr, std::memory_order_relaxed);
            return spare;
        });
        if (a) return a;
    }
    auto *a = new Array{{static_cast<zl_value>(Type::Array), zl_cArray}, {}, {}};
    track(&a->header);
    return a;
}

template <class Between> void release_array(Array *a, Between between) {
    ThreadCalls *t = registered_thread();
    if (!t || t->spare_busy.load(std::memory_order_relaxed)) return free_array(a);
    if (a->values.capacity() > kKeptRoom)
        std::vector<zl_value>().swap(a->values); // its storage freed, the object kept
    else
        a->values.clear();
    const bool parked = with_slot(t, [&] {
        if (t->spare_array.load(std::memory_order_relaxed)) return false; // one is enough
        between();
        t->spare_array.store(a, std::memory_order_relaxed);
        return true;
    });
    if (!parked) free_array(a);
}

} // namespace

Array *new_array() {
    return new_array([] {});
}

void release_array(Array *a) {
    release_array(a, [] {});
}

void drop_spare_array(ThreadCalls *t) {
    if (Array *a = t->spare_array.exchange(nullptr, std::memory_order_relaxed)) free_array(a);
}

} // namespace rt

using namespace rt;

zl_value array(std::vector<zl_value> values) {
    Array *a = new_array();
    if (values.size() <= a->values.capacity())
        a->values.assign(values.begin(), values.end()); // the spare's room, kept
    else
        a->values.swap(values); // the caller's storage, not a copy
    return word_of(a);
}

bool is_array(zl_value v) { return is_heap_of(v, Type::Array); }

std::vector<zl_value> array_values(zl_value v) { return array_of(v)->values; }

zl_value test_hooks::spare_array() {
    const ThreadCalls *t = registered_thread();
    Array *a = t ? t->spare_array.load(std::memory_order_relaxed) : nullptr;
    return a ? word_of(a) : ZL_NIL;
}

std::size_t test_hooks::array_room(zl_value array) { return array_of(array)->values.capacity(); }

zl_value test_hooks::new_array_with(void (*fn)(void *), void *arg) {
    return word_of(new_array([&] { fn(arg); }));
}

void test_hooks::release_array_with(zl_value array, void (*fn)(void *), void *arg) {
    release_array(array_of(array), [&] { fn(arg); });
}

} // namespace zelt

extern "C" {

zl_value zl_ary_new(void) { return zelt::rt::word_of(zelt::rt::new_array()); }

zl_value zl_check_array(zl_value ary) {
    zelt::rt::array_of(ary);
    return ary;
}

void zl_ary_push(zl_value ary, zl_value v) { zelt::rt::array_of(ary)->values.push_back(v); }

long zl_ary_len(zl_value ary) { return static_cast<long>(zelt::rt::array_of(ary)->values.size()); }

const zl_value *zl_ary_ptr(zl_value ary) { return zelt::rt::array_of(ary)->values.data(); }

} // extern "C"
