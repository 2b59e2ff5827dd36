// Driver time, sleeps, timers, kernel threads and work items over the
// platform clock, timer service, threads and shared work queue.
#include "kernel/port/shim/kqor_time.h"

#include <cstdarg>
#include <cstdio>

#include "platform/atomic_check.h"
#include "platform/clock.h"
#include "platform/sync.h"
#include "platform/thread.h"

namespace {
// One tick is 10,000,000 ns. The conversions below go through this value, so the tick readings and
// the timer deadlines stay on the same 10 ms grid.
constexpr uint64_t kTickNs = NORWYN_USEC_PER_TICK * 1000ULL;
}

// ---- time ----

uint64_t norwyn_get_lbolt(void) { return platform_clock_now_ns() / kTickNs; }

// Built from whole ticks, so the answer moves in steps of 10,000: a platform clock of 25,999,999
// ns is tick 2 and reads as 20,000 us.
uint64_t norwyn_getmicrotime(void) { return norwyn_get_lbolt() * NORWYN_USEC_PER_TICK; }

// The factor equals kTickNs. The unit is nanoseconds but the resolution is still one tick, so two
// calls within 10 ms can answer the same value.
uint64_t norwyn_getnanotime(void) { return norwyn_get_lbolt() * (1000000000ULL / 100); }

// Rounds up so that a nonzero wait never becomes zero ticks: 1 and 10,000 us give 1 tick, 10,001
// us gives 2, and 0 stays 0.
int64_t norwyn_usectohz(uint64_t usec) {
  // Tested before the addition below, which could otherwise wrap for values near the top of the
  // 64-bit range.
  if (usec > NORWYN_USECTOHZ_MAX_USEC) return NORWYN_MAX_TIMEOUT_TICKS;
  return (int64_t)((usec + NORWYN_USEC_PER_TICK - 1) / NORWYN_USEC_PER_TICK);
}

int64_t norwyn_hztousec(int64_t ticks) { return ticks * NORWYN_USEC_PER_TICK; }

uint64_t norwyn_getwallclocktime(void) { return platform_clock_wall_seconds(); }

uint64_t kqor_get_seconds(void) { return platform_clock_wall_seconds(); }

void kqor_msleep(uint32_t ms) {
  // The platform sleep checks that the caller may sleep.
  platform_sleep_ns((uint64_t)ms * 1000000ULL);
}

void kqor_msleep_noload(uint32_t ms) {
  // Nothing interrupts the sleep here, so it never ends early.
  platform_sleep_ns((uint64_t)ms * 1000000ULL);
}

void kqor_udelay(uint32_t us) {}

// ---- timers ----

void norwyn_init_timer(norwyn_timer *t) { platform_timer_init(t, nullptr, 0); }

// Initialising passes a null function and zero data, so set both after norwyn_init_timer and
// before arming the timer.
void norwyn_set_timer_function(norwyn_timer *t, norwyn_timer_fn fn) { t->function = fn; }

void norwyn_set_timer_data(norwyn_timer *t, unsigned long data) { t->data = data; }

// Counts from the start of the current tick. At tick 500 a wait of 3 gives expires 503 and a
// deadline of 5,030,000,000 ns, so the real delay can be up to one tick short of 30 ms. Negative
// waits count as 0.
void norwyn_set_relative_timer(norwyn_timer *t, int64_t ticks) {
  uint64_t now_ticks = norwyn_get_lbolt();
  if (ticks < 0) ticks = 0;
  // Limits the wait to a quarter of the 64-bit nanosecond range, which leaves room to add the
  // current time before multiplying back to nanoseconds.
  const int64_t max_ticks = (int64_t)(UINT64_MAX / 4 / kTickNs);
  t->expires = now_ticks + (uint64_t)(ticks > max_ticks ? max_ticks : ticks);
  // A wait at or over the limit gets the value just below PLATFORM_NO_DEADLINE, so it remains
  // distinct from that marker.
  uint64_t deadline = ticks >= max_ticks ? PLATFORM_NO_DEADLINE - 1 : t->expires * kTickNs;
  platform_timer_mod(t, deadline);
}

int norwyn_del_timer(norwyn_timer *t) { return platform_timer_del_sync(t); }

// ---- kernel threads ----

int norwyn_create_kthread(int (*entry)(void *), void *argument, int node, const char *name_format, ...) {
  char name[NORWYN_KTHREAD_NAME_MAX + 1];
  va_list ap;
  va_start(ap, name_format);
  // vsnprintf cuts a longer name at 39 characters and still terminates it, so an overlong name
  // does not make the creation fail.
  vsnprintf(name, sizeof(name), name_format, ap);
  va_end(ap);
  return platform_thread_create(nullptr, entry, argument, name, 1);
}

void kqor_bind_kthread_to_node(int node) {}

const char *kqor_current_thread_name(void) { return platform_thread_name(); }

// ---- work items ----

void norwyn_init_work(norwyn_work *w, norwyn_work_fn fn) { platform_work_init(w, fn); }
// The dpc variants make the same platform calls as the work variants, so their functions also run
// in thread context on the shared queue.
void norwyn_setup_dpc(norwyn_work *w, norwyn_work_fn fn) { platform_work_init(w, fn); }
void norwyn_init_delayed_work(norwyn_delayed_work *w, norwyn_work_fn fn) { platform_delayed_work_init(w, fn); }
void norwyn_setup_delayed_dpc(norwyn_delayed_work *w, norwyn_work_fn fn) { platform_delayed_work_init(w, fn); }

int norwyn_schedule_work(norwyn_work *w) { return platform_work_schedule(platform_workqueue_shared(), w); }
int norwyn_schedule_dpc(norwyn_work *w) { return platform_work_schedule(platform_workqueue_shared(), w); }

int norwyn_schedule_delayed_work(norwyn_delayed_work *w, uint64_t usec) {
  int64_t ticks = norwyn_usectohz(usec);
  uint64_t deadline;
  const int64_t max_ticks = (int64_t)(UINT64_MAX / 4 / kTickNs);
  // Reached only through the longest-wait answer of norwyn_usectohz: the largest rounded time-out
  // is 429,495 ticks, far below max_ticks. Multiplying the longest wait by kTickNs would overflow.
  if (ticks >= max_ticks) {
    deadline = PLATFORM_NO_DEADLINE - 1;
  } else {
    w->timer.expires = norwyn_get_lbolt() + (uint64_t)ticks;
    deadline = w->timer.expires * kTickNs;
  }
  return platform_delayed_work_schedule(platform_workqueue_shared(), w, deadline);
}

void norwyn_destroy_work(norwyn_work *w) { platform_work_cancel(w); }
void norwyn_destroy_delayed_work(norwyn_delayed_work *w) { platform_delayed_work_cancel(w); }

int norwyn_cancel_work_sync(norwyn_work *w) { return platform_work_cancel_sync(w); }
int norwyn_cancel_delayed_work_sync(norwyn_delayed_work *w) { return platform_delayed_work_cancel_sync(w); }
void norwyn_flush_scheduled_work(void) { platform_workqueue_flush(platform_workqueue_shared()); }

norwyn_delayed_work *norwyn_to_delayed_work(norwyn_work *w) { return platform_to_delayed_work(w); }

void norwyn_might_sleep(void) { platform_might_sleep("norwyn_might_sleep"); }
