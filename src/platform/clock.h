// The platform clock: real time plus a forward offset that tests advance.
//
// platform_clock_now_ns() is monotonic nanoseconds since the process first
// read the clock, plus the offset; platform_clock_wall_ns() is the real wall
// clock (CLOCK_REALTIME) plus the same offset. platform_clock_advance()
// moves both forward at once and kicks every registered clock watcher (every
// timed wait of the platform, the timer service) so they re-check their
// deadlines against the new time. The offset never goes backwards.
//
// Deadlines of the platform are given in platform_clock_now_ns() time;
// platform_clock_to_real() converts one to a CLOCK_MONOTONIC timespec for a
// pthread wait (a deadline already passed gives a time in the past).
#pragma once

#include <cstdint>
#include <ctime>

// A deadline that never comes.
#define PLATFORM_NO_DEADLINE UINT64_MAX

uint64_t platform_clock_now_ns(void);
uint64_t platform_clock_now_us(void);
uint64_t platform_clock_wall_ns(void);
uint64_t platform_clock_wall_seconds(void);

// Moves the clock forward by `usec` microseconds and wakes every watcher.
void platform_clock_advance(uint64_t usec);
// Nanoseconds added so far.
uint64_t platform_clock_offset_ns(void);

// Absolute CLOCK_MONOTONIC time for a platform deadline.
struct timespec platform_clock_to_real(uint64_t deadline_ns);

// Clock watchers: kick(arg) runs (with the registry lock held; it must not
// register or unregister watchers) after each advance. A watcher is
// registered while its owner sleeps and unregistered before it is freed.
struct platform_clock_watch {
  void (*kick)(void *arg);
  void *arg;
  platform_clock_watch *prev, *next;
};
void platform_clock_watch_add(platform_clock_watch *w);
void platform_clock_watch_remove(platform_clock_watch *w);
