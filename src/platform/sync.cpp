// Spin locks, wait queues and semaphores.
#include "platform/sync.h"

#include <sched.h>

#include "platform/atomic_check.h"

void platform_cpu_relax(unsigned spins) {
  if (spins < 64) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
    return;
  }
  sched_yield();
}

int platform_current_cpu(void) {
  int cpu = sched_getcpu();
  return cpu < 0 ? 0 : cpu;
}

// ---- spin lock ----

void platform_spin_init(platform_spinlock *l, const char *name) {
  __atomic_store_n(&l->word, 0, __ATOMIC_RELEASE);
  l->name = name;
}

void platform_spin_lock(platform_spinlock *l) {
  unsigned spins = 0;
  while (__atomic_exchange_n(&l->word, 1, __ATOMIC_ACQUIRE) != 0) {
    while (__atomic_load_n(&l->word, __ATOMIC_RELAXED) != 0) platform_cpu_relax(spins++);
  }
  platform_atomic_enter(PLATFORM_ATOMIC_SPINLOCK, l->name);
}

int platform_spin_trylock(platform_spinlock *l) {
  if (__atomic_exchange_n(&l->word, 1, __ATOMIC_ACQUIRE) != 0) return 0;
  platform_atomic_enter(PLATFORM_ATOMIC_SPINLOCK, l->name);
  return 1;
}

void platform_spin_unlock(platform_spinlock *l) {
  __atomic_store_n(&l->word, 0, __ATOMIC_RELEASE);
  platform_atomic_exit(PLATFORM_ATOMIC_SPINLOCK, l->name);
}

int platform_spin_is_locked(const platform_spinlock *l) { return __atomic_load_n(&l->word, __ATOMIC_RELAXED) != 0; }

int platform_raw_word_trylock(int32_t *word) { return __atomic_exchange_n(word, 0, __ATOMIC_ACQUIRE) == 1; }

void platform_raw_word_lock(int32_t *word) {
  unsigned spins = 0;
  while (__atomic_exchange_n(word, 0, __ATOMIC_ACQUIRE) != 1) {
    while (__atomic_load_n(word, __ATOMIC_RELAXED) != 1) platform_cpu_relax(spins++);
  }
}

void platform_raw_word_unlock(int32_t *word) { __atomic_store_n(word, 1, __ATOMIC_RELEASE); }

// ---- wait queue ----

namespace {

void waiter_init(platform_waiter *w, int exclusive) {
  pthread_mutex_init(&w->mu, nullptr);
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(&w->cv, &attr);
  pthread_condattr_destroy(&attr);
  w->woken = 0;
  w->exclusive = exclusive;
  w->queued = 0;
  w->owner = nullptr;
  w->prev = w->next = nullptr;
  w->watch = {};
}

void waiter_destroy(platform_waiter *w) {
  pthread_cond_destroy(&w->cv);
  pthread_mutex_destroy(&w->mu);
}

void waiter_kick(void *arg) {
  platform_waiter *w = static_cast<platform_waiter *>(arg);
  pthread_mutex_lock(&w->mu);
  pthread_cond_broadcast(&w->cv);
  pthread_mutex_unlock(&w->mu);
}

// The list links of a zero-filled queue are set up on first use.
void wq_fix_links(platform_waitqueue *wq) {
  if (wq->head.next == nullptr) wq->head.next = wq->head.prev = &wq->head;
}

// Caller holds wq->lock.
void wq_enqueue_locked(platform_waitqueue *wq, platform_waiter *w) {
  wq_fix_links(wq);
  w->owner = wq;
  w->queued = 1;
  w->next = &wq->head;
  w->prev = wq->head.prev;
  wq->head.prev->next = w;
  wq->head.prev = w;
}

// Caller holds wq->lock.
void wq_unlink_locked(platform_waiter *w) {
  if (!w->queued) return;
  w->prev->next = w->next;
  w->next->prev = w->prev;
  w->prev = w->next = nullptr;
  w->queued = 0;
}

// Caller holds the queue's lock; the waiter is unlinked and woken. The
// waiter cannot leave (finish needs the queue's lock) before this returns.
void wake_one_locked(platform_waiter *w) {
  wq_unlink_locked(w);
  pthread_mutex_lock(&w->mu);
  w->woken = 1;
  pthread_cond_signal(&w->cv);
  pthread_mutex_unlock(&w->mu);
}

int sleep_on(platform_waiter *w, uint64_t deadline_ns) {
  bool timed = deadline_ns != PLATFORM_NO_DEADLINE;
  if (timed) {
    w->watch.kick = waiter_kick;
    w->watch.arg = w;
    platform_clock_watch_add(&w->watch);
  }
  int result;
  pthread_mutex_lock(&w->mu);
  for (;;) {
    if (w->woken) {
      result = 1;
      break;
    }
    if (!timed) {
      pthread_cond_wait(&w->cv, &w->mu);
      continue;
    }
    // The offset is read under w->mu, and an advance kicks under w->mu, so
    // an advance between this check and the wait cannot be missed.
    if (platform_clock_now_ns() >= deadline_ns) {
      result = 0;
      break;
    }
    struct timespec ts = platform_clock_to_real(deadline_ns);
    pthread_cond_timedwait(&w->cv, &w->mu, &ts);
  }
  pthread_mutex_unlock(&w->mu);
  if (timed) platform_clock_watch_remove(&w->watch);
  return result;
}

}  // namespace

void platform_wq_init(platform_waitqueue *wq, const char *name) {
  pthread_mutex_init(&wq->lock, nullptr);
  wq->name = name;
  wq->head.prev = wq->head.next = &wq->head;
  wq->initialised = 1;
}

const char *platform_wq_name(const platform_waitqueue *wq) { return wq->name ? wq->name : ""; }

int platform_wq_waiters(platform_waitqueue *wq) {
  int n = 0;
  pthread_mutex_lock(&wq->lock);
  wq_fix_links(wq);
  for (platform_waiter *w = wq->head.next; w != &wq->head; w = w->next) n++;
  pthread_mutex_unlock(&wq->lock);
  return n;
}

int platform_wq_wake(platform_waitqueue *wq, int nr_exclusive) {
  int woken = 0, exclusive_woken = 0;
  pthread_mutex_lock(&wq->lock);
  wq_fix_links(wq);
  platform_waiter *w = wq->head.next;
  while (w != &wq->head) {
    platform_waiter *next = w->next;
    if (!w->exclusive) {
      wake_one_locked(w);
      woken++;
    } else if (nr_exclusive <= 0 || exclusive_woken < nr_exclusive) {
      wake_one_locked(w);
      woken++;
      exclusive_woken++;
    }
    w = next;
  }
  pthread_mutex_unlock(&wq->lock);
  return woken;
}

void platform_wq_prepare(platform_waitqueue *wq, platform_waiter *w, int exclusive) {
  waiter_init(w, exclusive);
  pthread_mutex_lock(&wq->lock);
  wq_enqueue_locked(wq, w);
  pthread_mutex_unlock(&wq->lock);
}

int platform_wq_sleep(platform_waiter *w, uint64_t deadline_ns) {
  platform_might_sleep(w->owner && w->owner->name ? w->owner->name : "platform_wq_sleep");
  return sleep_on(w, deadline_ns);
}

int platform_wq_finish(platform_waiter *w) {
  platform_waitqueue *wq = w->owner;
  int woken;
  if (wq) {
    pthread_mutex_lock(&wq->lock);
    wq_unlink_locked(w);
    woken = w->woken;
    pthread_mutex_unlock(&wq->lock);
  } else {
    woken = w->woken;
  }
  waiter_destroy(w);
  return woken;
}

int platform_wq_wait(platform_waitqueue *wq, int exclusive, uint64_t deadline_ns, void (*unlock)(void *),
                     void (*relock)(void *), void *arg, uint64_t *remaining_ns) {
  platform_waiter w;
  platform_wq_prepare(wq, &w, exclusive);
  if (unlock) unlock(arg);
  platform_wq_sleep(&w, deadline_ns);
  int woken = platform_wq_finish(&w);
  if (remaining_ns) {
    uint64_t now = platform_clock_now_ns();
    *remaining_ns = (deadline_ns == PLATFORM_NO_DEADLINE || now >= deadline_ns) ? 0 : deadline_ns - now;
  }
  if (relock) relock(arg);
  return woken;
}

void platform_sleep_until(uint64_t deadline_ns) {
  platform_might_sleep("platform_sleep");
  platform_waiter w;
  waiter_init(&w, 0);
  sleep_on(&w, deadline_ns);
  waiter_destroy(&w);
}

void platform_sleep_ns(uint64_t ns) {
  uint64_t now = platform_clock_now_ns();
  platform_sleep_until(ns >= PLATFORM_NO_DEADLINE - now ? PLATFORM_NO_DEADLINE - 1 : now + ns);
}

// ---- counting semaphore ----
//
// `count` holds the free units and `sleepers` the queued waiters; both are
// changed atomically so that the uncontended cases take no lock: a down
// that finds a unit takes it with one compare-and-swap, and an up with no
// sleeper adds it back with one add. Everything that involves sleepers runs
// under the queue's lock, where `sleepers` equals the number of queued
// waiters.
//
// The race between a down going to sleep and an up taking the fast path is
// closed by ordering: the down counts itself a sleeper and only then checks
// `count` once more; the up adds to `count` and only then checks
// `sleepers`. Of the two, at least one sees the other (both orders are
// sequentially consistent): either the down finds the unit, or the up sees
// the sleeper and, under the lock, hands any free unit to the first queued
// waiter. An up that finds sleepers from the start never touches `count`:
// it hands its unit to the first waiter directly, so waiters are served in
// order and newcomers cannot overtake them.

namespace {

bool sem_take_unit(platform_semaphore *s) {
  int32_t c = __atomic_load_n(&s->count, __ATOMIC_SEQ_CST);
  while (c > 0) {
    if (__atomic_compare_exchange_n(&s->count, &c, c - 1, true, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) return true;
  }
  return false;
}

// Caller holds s->wait.lock and the queue is not empty.
void sem_hand_to_first_locked(platform_semaphore *s) {
  __atomic_fetch_sub(&s->sleepers, 1, __ATOMIC_SEQ_CST);
  wake_one_locked(s->wait.head.next);
}

// An up took the fast path while a down was getting ready to sleep: give
// the free units to queued waiters.
void sem_pass_units_to_sleepers(platform_semaphore *s) {
  pthread_mutex_lock(&s->wait.lock);
  wq_fix_links(&s->wait);
  while (s->wait.head.next != &s->wait.head && sem_take_unit(s)) sem_hand_to_first_locked(s);
  pthread_mutex_unlock(&s->wait.lock);
}

int sem_down_slow(platform_semaphore *s, uint64_t deadline_ns) {
  pthread_mutex_lock(&s->wait.lock);
  __atomic_fetch_add(&s->sleepers, 1, __ATOMIC_SEQ_CST);
  if (sem_take_unit(s)) {
    __atomic_fetch_sub(&s->sleepers, 1, __ATOMIC_SEQ_CST);
    pthread_mutex_unlock(&s->wait.lock);
    return 1;
  }
  platform_waiter w;
  waiter_init(&w, 1);
  wq_enqueue_locked(&s->wait, &w);
  pthread_mutex_unlock(&s->wait.lock);

  sleep_on(&w, deadline_ns);

  pthread_mutex_lock(&s->wait.lock);
  int handed = w.woken;  // a wake-up from up() is the unit handed over
  if (!handed) {
    wq_unlink_locked(&w);
    __atomic_fetch_sub(&s->sleepers, 1, __ATOMIC_SEQ_CST);
  }
  pthread_mutex_unlock(&s->wait.lock);
  waiter_destroy(&w);
  return handed;
}

}  // namespace

void platform_sem_init(platform_semaphore *s, const char *name, int32_t count) {
  platform_wq_init(&s->wait, name);
  __atomic_store_n(&s->sleepers, 0, __ATOMIC_RELAXED);
  __atomic_store_n(&s->count, count, __ATOMIC_RELEASE);
}

int platform_sem_down_timeout(platform_semaphore *s, uint64_t deadline_ns) {
  platform_might_sleep(s->wait.name ? s->wait.name : "platform_sem_down");
  if (sem_take_unit(s)) return 1;
  return sem_down_slow(s, deadline_ns);
}

void platform_sem_down(platform_semaphore *s) {
  platform_might_sleep(s->wait.name ? s->wait.name : "platform_sem_down");
  if (sem_take_unit(s)) return;
  sem_down_slow(s, PLATFORM_NO_DEADLINE);
}

int platform_sem_trydown(platform_semaphore *s) { return sem_take_unit(s) ? 1 : 0; }

void platform_sem_up(platform_semaphore *s) {
  if (__atomic_load_n(&s->sleepers, __ATOMIC_SEQ_CST) == 0) {
    __atomic_fetch_add(&s->count, 1, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(&s->sleepers, __ATOMIC_SEQ_CST) != 0) sem_pass_units_to_sleepers(s);
    return;
  }
  pthread_mutex_lock(&s->wait.lock);
  wq_fix_links(&s->wait);
  if (s->wait.head.next != &s->wait.head)
    sem_hand_to_first_locked(s);
  else
    __atomic_fetch_add(&s->count, 1, __ATOMIC_SEQ_CST);  // the sleeper left (timed out) meanwhile
  pthread_mutex_unlock(&s->wait.lock);
}
