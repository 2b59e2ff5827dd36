// The groom selector: the thread "%s-gselect" that decides which LEB the
// groomer works on next and when — at once when space is short, at a
// measured pace while the device is idle, and the oldest LEBs at an
// interval when asked for.
//
// Contract:
// - One selector per gc, installed in gc->selector under "qor_ggc" by
//   qor_groom_selector_start (0, -EINVAL without a live gc, -EBUSY when
//   one exists, -ENOMEM, or the thread's creation error with nothing left
//   behind); the start replays the deferred groom and scan requests.
//   qor_groom_selector_stop sets the stop bit, wakes the thread, waits for
//   its exit bit (the last thing it writes) and frees it; nothing without
//   a selector. qor_groom_selector_wake wakes a sleeping thread.
// - qor_groom_selector_step(s, now) is one round of the thread's choice at
//   time `now` (µs of the tick clock): when space is needed and no groom
//   work is queued it queues a candidate (qor_gc_select_candidate; on
//   cache-format logs the oldest-LEB pass unless the groom-harder flag is
//   set) and looks again 100 ms later; otherwise, when due, it grooms for
//   idleness (never with idle-groom rate 0, a write mode other than
//   normal, or more than half of the LEBs free) with the period of
//   qor_gc_idle_period_us; the oldest-LEB pass runs when due (non-cache
//   logs). Queued work wakes the groomer. Answers the time of the next
//   round.
// - The thread sleeps until that time, or at once is woken when space is
//   needed with nothing queued, a stop is asked for or the log stops;
//   with grooming disabled or paused it only sleeps (200 ms rounds). It
//   ends when the log fails or its agents quiesce, or at the stop bit.
#pragma once

#include <cstdint>

#include "kernel/port/shim/kqor_sync.h"

struct qor_gc;
struct qor_log;

#define QOR_SELECTOR_STOP 0x1u
#define QOR_SELECTOR_EXITED 0x2u
#define QOR_SELECTOR_FIRST_US 5000000ull
#define QOR_SELECTOR_SPACE_US 100000ull
#define QOR_SELECTOR_CACHE_US 10000000ull
#define QOR_SELECTOR_PAUSED_US 200000ull

struct qor_groom_selector {
  struct qor_gc *gc;
  struct qor_log *log;
  norwyn_spinlock lock; // "qor_groom_selector"
  norwyn_condvar cv;    // "qor_slct_cv"
  uint8_t awake;
  uint64_t next_oldest; // µs
  uint64_t next_select; // µs
  uint32_t control;
  uint32_t started;
  uint8_t threaded;
  uint64_t rounds;      // steps run
};

int qor_groom_selector_start(struct qor_gc *gc);
// As start, without a thread: the caller drives qor_groom_selector_step.
int qor_groom_selector_install(struct qor_gc *gc, struct qor_groom_selector **out);
void qor_groom_selector_stop(struct qor_gc *gc);
void qor_groom_selector_wake(struct qor_gc *gc);
int qor_groom_selector_thread(void *selector);
uint64_t qor_groom_selector_step(struct qor_groom_selector *s, uint64_t now_us);
