// Driver time, sleeps, timers, kernel threads and work items.
//
// The tick clock runs at norwyn_HZ (100) ticks a second over the platform
// clock, so tests that advance the platform clock move every driver time and
// deadline. Time-outs in microseconds round up to whole ticks
// (norwyn_usectohz); beyond 4,294,947,296 us the answer is the longest wait.
// Sleeps check that the caller may sleep. kqor_udelay does not burn the
// processor: the card model answers register accesses at once.
//
// Timers fire once, on the platform timer thread, in timer-handler context
// (no sleeping). Kernel threads start at once under their formatted name (at
// most 39 characters). Work items and delayed work run on the platform's
// shared work queue in thread context.
#pragma once

#include <cstdint>

#include "platform/timer.h"
#include "platform/workqueue.h"

// Ticks per second; usable as a value (norwyn_HZ) or a call (norwyn_HZ()).
struct norwyn_hz_value {
  constexpr operator long() const { return 100; }
  constexpr long operator()() const { return 100; }
};
inline constexpr norwyn_hz_value norwyn_HZ{};

#define NORWYN_USEC_PER_TICK 10000
// The longest wait, answered for time-outs above NORWYN_USECTOHZ_MAX_USEC.
#define NORWYN_MAX_TIMEOUT_TICKS 0x7FFFFFFFFFFFFFFELL
#define NORWYN_USECTOHZ_MAX_USEC 4294947296ULL

uint64_t norwyn_get_lbolt(void);
uint64_t norwyn_getmicrotime(void);
uint64_t norwyn_getnanotime(void);
int64_t norwyn_usectohz(uint64_t usec);
int64_t norwyn_hztousec(int64_t ticks);
uint64_t norwyn_getwallclocktime(void);
uint64_t kqor_get_seconds(void);
void kqor_msleep(uint32_t ms);
void kqor_msleep_noload(uint32_t ms);
void kqor_udelay(uint32_t us);

// ---- timers ----
typedef platform_timer norwyn_timer;
typedef void (*norwyn_timer_fn)(unsigned long data);

void norwyn_init_timer(norwyn_timer *t);
void norwyn_set_timer_function(norwyn_timer *t, norwyn_timer_fn fn);
void norwyn_set_timer_data(norwyn_timer *t, unsigned long data);
// Fires at the current tick count plus `ticks` (re-arms a pending timer).
void norwyn_set_relative_timer(norwyn_timer *t, int64_t ticks);
// Takes the timer off and waits for a running handler; 1 when it was pending.
int norwyn_del_timer(norwyn_timer *t);

// ---- kernel threads ----
#define NORWYN_KTHREAD_NAME_MAX 39
// Formats the name, creates and starts entry(argument). Answers 0, or the
// platform's error (a negative errno) when the thread cannot be created.
int norwyn_create_kthread(int (*entry)(void *), void *argument, int node, const char *name_format, ...)
    __attribute__((format(printf, 4, 5)));
void kqor_bind_kthread_to_node(int node);
// Name of the calling thread ("" when unnamed).
const char *kqor_current_thread_name(void);

// Error pointers: the last 4,095 values of the address space.
#define KQOR_MAX_ERRNO 4095
static inline void *kqor_err_ptr(long err) { return (void *)err; }
static inline long kqor_ptr_err(const void *p) { return (long)p; }
static inline int kqor_is_err(const void *p) { return (unsigned long)p >= (unsigned long)-KQOR_MAX_ERRNO; }

// ---- work items ----
typedef platform_work norwyn_work;
typedef platform_delayed_work norwyn_delayed_work;
typedef void (*norwyn_work_fn)(norwyn_work *w);

void norwyn_init_work(norwyn_work *w, norwyn_work_fn fn);
void norwyn_setup_dpc(norwyn_work *w, norwyn_work_fn fn);
void norwyn_init_delayed_work(norwyn_delayed_work *w, norwyn_work_fn fn);
void norwyn_setup_delayed_dpc(norwyn_delayed_work *w, norwyn_work_fn fn);
// Answer 1 when queued, 0 when the item was already pending.
int norwyn_schedule_work(norwyn_work *w);
int norwyn_schedule_dpc(norwyn_work *w);
int norwyn_schedule_delayed_work(norwyn_delayed_work *w, uint64_t usec);
// Destroying takes a still pending item off the queue (and its timer), so a
// freed item never runs.
void norwyn_destroy_work(norwyn_work *w);
void norwyn_destroy_delayed_work(norwyn_delayed_work *w);
// Helpers beyond the exported set: cancel and wait for a running function,
// and wait for everything queued on the shared queue.
int norwyn_cancel_work_sync(norwyn_work *w);
int norwyn_cancel_delayed_work_sync(norwyn_delayed_work *w);
void norwyn_flush_scheduled_work(void);
// The delayed item that holds `w`.
norwyn_delayed_work *norwyn_to_delayed_work(norwyn_work *w);

// Asserts that the caller may sleep (the atomic-context check).
void norwyn_might_sleep(void);
