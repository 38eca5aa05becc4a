// wait_clock.hpp: the clock and limits the runtime's waits share (one stream,
// a set, a selector): the monotonic clock in nanoseconds, the kernel's sizes
// they pass, and their zero limit's look.
#pragma once

#include <cstdint>       // int64_t
#include <ctime>         // clock_gettime, timespec
#include <poll.h>        // pollfd
#include <sys/epoll.h>   // epoll_event
#include <sys/syscall.h> // SYS_poll, SYS_ppoll, SYS_epoll_pwait
#include <sys/time.h>    // timeval
#include <unistd.h>      // syscall

namespace zelt::rt {

constexpr int64_t kNsecPerSec = 1000000000;
constexpr int64_t kForeverSec = int64_t{100} * 366 * 24 * 3600; // no limit: this one, far
constexpr long kSigsetBytes = 8;                                // the kernel's sigset_t: 64 signals

inline int64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * kNsecPerSec + ts.tv_nsec;
}

inline int64_t to_ns(const timeval &tv) { return tv.tv_sec * kNsecPerSec + tv.tv_usec * 1000; }

inline timespec to_timespec(int64_t ns) {
    return {static_cast<time_t>(ns / kNsecPerSec), static_cast<long>(ns % kNsecPerSec)};
}

// A zero limit, made once rather than on each call's stack. Writable: the
// kernel reads it and writes nothing back, but an emulated ppoll writes the
// limit back whatever it is (the same zeros here), and one in read-only
// memory failed there with EFAULT.
inline constinit timespec zero_limit_for_look = {0, 0};

// One look that never sleeps, so no wake, no mask: poll(2) with no timeout
// where the kernel has the call (it copies no limit in and none back, a
// tenth of a fast system call less than ppoll's zero limit), else ppoll.
// The system call itself: the C library's wrappers switch cancellation on
// and off around it once a second thread exists.
inline long look_now(pollfd *fds, unsigned long n) {
#ifdef SYS_poll
    return syscall(SYS_poll, fds, n, 0);
#else
    return syscall(SYS_ppoll, fds, n, &zero_limit_for_look, nullptr, kSigsetBytes);
#endif
}

// The same for an epoll instance: a timeout in milliseconds, 0, copies
// nothing in (epoll_pwait2's limit is a timespec to copy).
inline long epoll_look_now(int epfd, epoll_event *events, int n) {
    return syscall(SYS_epoll_pwait, epfd, events, n, 0, nullptr, 0);
}

} // namespace zelt::rt
