// The timer service: one thread, a deadline-ordered list of armed timers.
#include "platform/timer.h"

#include <pthread.h>

#include "platform/atomic_check.h"
#include "platform/clock.h"
#include "platform/thread.h"

namespace {

// Runs timer functions one at a time on a single detached thread, started by the first call that
// needs it. Arming puts the timer into a ring ordered by deadline; service_main() sleeps until the
// first deadline, unlinks that timer and calls its function with the lock released. The mutex
// guards the ring, the links and pending flag of armed timers, and the running and fired fields.
// Waiting deleters are woken through a second condition variable after each run.
struct timer_service {
  pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t cv;       // the service thread waits here
  pthread_cond_t done_cv;  // a handler finished
  platform_timer head;     // list sentinel, ordered by deadline
  platform_timer *running = nullptr;
  uint64_t fired = 0;
  platform_clock_watch watch;
  bool started = false;
};

timer_service g_svc;
pthread_once_t g_once = PTHREAD_ONCE_INIT;
// Set only on the service thread, so that platform_timer_del_sync() can tell it is being called
// from a handler.
thread_local bool t_on_service = false;

void kick(void *) {
  // Taking the lock keeps the wake-up from falling between the service thread's look at the clock
  // and its wait, where it would be lost.
  pthread_mutex_lock(&g_svc.mu);
  pthread_cond_broadcast(&g_svc.cv);
  pthread_mutex_unlock(&g_svc.mu);
}

int service_main(void *) {
  t_on_service = true;
  pthread_mutex_lock(&g_svc.mu);
  for (;;) {
    platform_timer *first = g_svc.head.next;
    if (first == &g_svc.head) {
      pthread_cond_wait(&g_svc.cv, &g_svc.mu);
      continue;
    }
    if (platform_clock_now_ns() < first->deadline_ns) {
      struct timespec ts = platform_clock_to_real(first->deadline_ns);
      pthread_cond_timedwait(&g_svc.cv, &g_svc.mu, &ts);
      // Whatever ended the wait, the loop starts over: the first timer may have been removed or
      // replaced, or the clock moved.
      continue;
    }
    first->prev->next = first->next;
    first->next->prev = first->prev;
    first->prev = first->next = nullptr;
    // Cleared before the handler runs, so the handler can arm its own timer again. Function and
    // data are copied while the lock is held, and the record is not read after the unlock.
    first->pending = 0;
    g_svc.running = first;
    void (*fn)(unsigned long) = first->function;
    unsigned long data = first->data;
    pthread_mutex_unlock(&g_svc.mu);
    if (fn) {
      platform_atomic_enter(PLATFORM_ATOMIC_TIMER, "timer");
      fn(data);
      platform_atomic_exit(PLATFORM_ATOMIC_TIMER);
    }
    pthread_mutex_lock(&g_svc.mu);
    g_svc.running = nullptr;
    g_svc.fired++;
    pthread_cond_broadcast(&g_svc.done_cv);
  }
  return 0;
}

void start_service() {
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  // The timed wait measures its timespec against this clock, so setting the wall clock does not
  // shift a deadline.
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(&g_svc.cv, &attr);
  pthread_cond_init(&g_svc.done_cv, &attr);
  pthread_condattr_destroy(&attr);
  g_svc.head.prev = g_svc.head.next = &g_svc.head;
  g_svc.watch.kick = kick;
  g_svc.watch.arg = nullptr;
  platform_clock_watch_add(&g_svc.watch);
  // Comes last, since the new thread uses the condition variables and the ring at once.
  g_svc.started = platform_thread_create(nullptr, service_main, nullptr, "timer", 1) == 0;
}

void ensure_service() { pthread_once(&g_once, start_service); }

// Caller holds g_svc.mu.
bool unlink_locked(platform_timer *t) {
  // A timer that is not armed is left alone, and the false answer becomes the 0 that mod and del
  // return.
  if (!t->pending || !t->next) return false;
  t->prev->next = t->next;
  t->next->prev = t->prev;
  t->prev = t->next = nullptr;
  t->pending = 0;
  return true;
}

}  // namespace

void platform_timer_init(platform_timer *t, void (*function)(unsigned long), unsigned long data) {
  t->expires = 0;
  t->function = function;
  t->data = data;
  t->deadline_ns = 0;
  t->pending = 0;
  t->prev = t->next = nullptr;
}

int platform_timer_mod(platform_timer *t, uint64_t deadline_ns) {
  ensure_service();
  pthread_mutex_lock(&g_svc.mu);
  int was = unlink_locked(t) ? 1 : 0;
  t->deadline_ns = deadline_ns;
  platform_timer *pos = g_svc.head.next;
  while (pos != &g_svc.head && pos->deadline_ns <= deadline_ns) pos = pos->next;
  t->next = pos;
  t->prev = pos->prev;
  pos->prev->next = t;
  pos->prev = t;
  t->pending = 1;
  // Only a new first timer shortens the wait. Otherwise the service thread wakes in time for the
  // earlier one and then sees this one.
  if (g_svc.head.next == t) pthread_cond_broadcast(&g_svc.cv);
  pthread_mutex_unlock(&g_svc.mu);
  return was;
}

int platform_timer_del(platform_timer *t) {
  ensure_service();
  pthread_mutex_lock(&g_svc.mu);
  int was = unlink_locked(t) ? 1 : 0;
  pthread_mutex_unlock(&g_svc.mu);
  return was;
}

int platform_timer_del_sync(platform_timer *t) {
  ensure_service();
  pthread_mutex_lock(&g_svc.mu);
  int was = unlink_locked(t) ? 1 : 0;
  // On the service thread this wait could never end, because running is cleared only after the
  // handler returns.
  if (g_svc.running == t && !t_on_service) {
    platform_might_sleep("platform_timer_del_sync");
    while (g_svc.running == t) pthread_cond_wait(&g_svc.done_cv, &g_svc.mu);
  }
  pthread_mutex_unlock(&g_svc.mu);
  return was;
}

int platform_timer_pending(platform_timer *t) {
  ensure_service();
  pthread_mutex_lock(&g_svc.mu);
  int p = t->pending;
  pthread_mutex_unlock(&g_svc.mu);
  return p;
}

uint64_t platform_timers_fired(void) {
  ensure_service();
  pthread_mutex_lock(&g_svc.mu);
  uint64_t n = g_svc.fired;
  pthread_mutex_unlock(&g_svc.mu);
  return n;
}
