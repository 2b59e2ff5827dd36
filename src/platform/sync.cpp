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

void platform_sem_init(platform_semaphore *s, const char *name, int32_t count) {
  platform_wq_init(&s->wait, name);
  s->count = count;
  s->sleepers = 0;
}

int platform_sem_down_timeout(platform_semaphore *s, uint64_t deadline_ns) {
  platform_might_sleep(s->wait.name ? s->wait.name : "platform_sem_down");
  pthread_mutex_lock(&s->wait.lock);
  if (s->count > 0) {
    s->count--;
    pthread_mutex_unlock(&s->wait.lock);
    return 1;
  }
  platform_waiter w;
  waiter_init(&w, 1);
  wq_enqueue_locked(&s->wait, &w);
  s->sleepers++;
  pthread_mutex_unlock(&s->wait.lock);

  sleep_on(&w, deadline_ns);

  pthread_mutex_lock(&s->wait.lock);
  int handed = w.woken;  // a wake-up from up() is the unit handed over
  if (!handed) {
    wq_unlink_locked(&w);
    s->sleepers--;
  }
  pthread_mutex_unlock(&s->wait.lock);
  waiter_destroy(&w);
  return handed;
}

void platform_sem_down(platform_semaphore *s) { platform_sem_down_timeout(s, PLATFORM_NO_DEADLINE); }

int platform_sem_trydown(platform_semaphore *s) {
  int taken = 0;
  pthread_mutex_lock(&s->wait.lock);
  if (s->count > 0) {
    s->count--;
    taken = 1;
  }
  pthread_mutex_unlock(&s->wait.lock);
  return taken;
}

void platform_sem_up(platform_semaphore *s) {
  pthread_mutex_lock(&s->wait.lock);
  wq_fix_links(&s->wait);
  platform_waiter *w = s->wait.head.next;
  if (w != &s->wait.head) {
    s->sleepers--;
    wake_one_locked(w);
  } else {
    s->count++;
  }
  pthread_mutex_unlock(&s->wait.lock);
}
