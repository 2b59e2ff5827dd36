// Locks, wait queues and semaphores of the platform, each with a kept name.
//
// platform_spinlock: a busy-waiting lock; holding it marks the thread atomic
//   (see atomic_check.h), so sleeping under it is reported with its name.
// platform_waitqueue: a list of sleeping waiters. A waiter is queued first
//   and sleeps afterwards, so a wake-up that comes between queueing and
//   sleeping (for instance while the caller drops its own lock) is never
//   lost: the waiter finds itself woken and returns at once. Waking removes
//   the woken waiters from the queue; exclusive waiters are woken one at a
//   time, the others all together.
// platform_semaphore: a counting semaphore over a wait queue. Release hands
//   the unit straight to the first sleeper, so waiters are served in order.
//   A down that finds a free unit and an up that finds no sleeper take no
//   lock (one atomic operation each); the sleeping check still runs on
//   every down.
//
// All records may live inside zero-filled memory and must be initialised
// with their init function before use; none needs destroying. Sleeping
// calls check platform_might_sleep(). Deadlines are platform clock times
// (clock.h); clock advances wake timed sleepers to re-check them.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "platform/clock.h"

// Pause inside a busy-wait loop; `spins` counts the iterations so far and
// makes long waits yield the processor.
void platform_cpu_relax(unsigned spins);
// The processor the calling thread runs on (0 when unknown).
int platform_current_cpu(void);

// ---- spin lock ----
struct platform_spinlock {
  int32_t word;  // 0 free, 1 held
  const char *name;
};
void platform_spin_init(platform_spinlock *l, const char *name);
void platform_spin_lock(platform_spinlock *l);
int platform_spin_trylock(platform_spinlock *l);  // 1 taken, 0 busy
void platform_spin_unlock(platform_spinlock *l);
int platform_spin_is_locked(const platform_spinlock *l);

// Raw lock words for callers that keep their own lock layout: the word is 1
// when free and 0 (or less) when held. Acquire exchanges 0 in and spins
// until the old value was 1. These do not mark the thread.
int platform_raw_word_trylock(int32_t *word);
void platform_raw_word_lock(int32_t *word);
void platform_raw_word_unlock(int32_t *word);

// ---- wait queue ----
struct platform_waitqueue;

struct platform_waiter {
  pthread_mutex_t mu;
  pthread_cond_t cv;
  int woken;
  int exclusive;
  int queued;
  platform_waitqueue *owner;
  platform_waiter *prev, *next;
  platform_clock_watch watch;
};

struct platform_waitqueue {
  pthread_mutex_t lock;
  const char *name;
  platform_waiter head;  // list sentinel (only prev/next used)
  int initialised;
};

void platform_wq_init(platform_waitqueue *wq, const char *name);
const char *platform_wq_name(const platform_waitqueue *wq);
// Number of queued (not yet woken) waiters.
int platform_wq_waiters(platform_waitqueue *wq);

// Wakes every non-exclusive waiter and up to `nr_exclusive` exclusive ones
// (0 wakes every exclusive waiter). Answers how many waiters were woken.
// Does not sleep; may be called in atomic context.
int platform_wq_wake(platform_waitqueue *wq, int nr_exclusive);

// Queues a waiter, runs unlock(arg) (may be NULL), sleeps until woken or
// the deadline passes, leaves the queue and runs relock(arg). Answers 1 when
// woken (also when the wake-up came before the sleep began, or raced with the
// deadline), 0 on time-out. `remaining_ns` (may be NULL) receives the time
// left to the deadline (0 on time-out or without a deadline).
int platform_wq_wait(platform_waitqueue *wq, int exclusive, uint64_t deadline_ns, void (*unlock)(void *),
                     void (*relock)(void *), void *arg, uint64_t *remaining_ns);

// Lower-level parts of platform_wq_wait for callers that need to act between
// queueing and sleeping. prepare initialises and queues `w`; sleep sleeps
// (1 woken, 0 deadline passed); finish leaves the queue and answers 1 when
// the waiter was woken at any point.
void platform_wq_prepare(platform_waitqueue *wq, platform_waiter *w, int exclusive);
int platform_wq_sleep(platform_waiter *w, uint64_t deadline_ns);
int platform_wq_finish(platform_waiter *w);

// Sleeps until the deadline with no wake-up source (clock advances count).
void platform_sleep_until(uint64_t deadline_ns);
void platform_sleep_ns(uint64_t ns);

// ---- counting semaphore ----
struct platform_semaphore {
  int32_t count;     // free units (atomic)
  int32_t sleepers;  // queued waiters (atomic; changed under wait.lock)
  platform_waitqueue wait;
};
void platform_sem_init(platform_semaphore *s, const char *name, int32_t count);
void platform_sem_down(platform_semaphore *s);
// Answers 1 when a unit was taken before the deadline, 0 otherwise.
int platform_sem_down_timeout(platform_semaphore *s, uint64_t deadline_ns);
int platform_sem_trydown(platform_semaphore *s);  // 1 taken, 0 none free
void platform_sem_up(platform_semaphore *s);
