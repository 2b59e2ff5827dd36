// One-shot timers run by the platform's timer thread.
//
// A timer fires once at its deadline (platform clock time, clock.h) by
// calling function(data) on the timer thread, with the thread marked as in a
// timer handler (a handler must not sleep). Setting a pending timer again
// moves its deadline. platform_timer_del() takes a pending timer off without
// waiting; platform_timer_del_sync() also waits until a running handler of
// this timer has returned (called from the handler itself it does not wait).
// Clock advances make the timer thread re-check deadlines at once, so
// advancing past a deadline fires the timer immediately in real time.
// Records may live in zero-filled memory; init before first use.
#pragma once

#include <cstdint>

struct platform_timer {
  uint64_t expires;  // owner's view of the expiry (ticks); not read here
  void (*function)(unsigned long data);
  unsigned long data;
  // Kept by the timer service.
  uint64_t deadline_ns;
  int pending;
  platform_timer *prev, *next;
};

void platform_timer_init(platform_timer *t, void (*function)(unsigned long), unsigned long data);
// Arms (or re-arms) the timer; answers 1 when it was pending before.
int platform_timer_mod(platform_timer *t, uint64_t deadline_ns);
// Answers 1 when the timer was pending and is now taken off.
int platform_timer_del(platform_timer *t);
int platform_timer_del_sync(platform_timer *t);
int platform_timer_pending(platform_timer *t);
// Number of handlers run since start.
uint64_t platform_timers_fired(void);
