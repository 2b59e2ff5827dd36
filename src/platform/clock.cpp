// Monotonic and wall time with a test-controlled forward offset.
#include "platform/clock.h"

#include <pthread.h>

#include <atomic>

namespace {

std::atomic<uint64_t> g_offset_ns{0};

uint64_t raw_monotonic_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000ULL + (uint64_t)ts.tv_nsec;
}

// The monotonic reading taken at the first use, so times start near 0.
uint64_t base_ns() {
  static const uint64_t base = raw_monotonic_ns();
  return base;
}

pthread_mutex_t g_watch_lock = PTHREAD_MUTEX_INITIALIZER;
// Sentinel of a circular list: an empty list points at itself, so adding and removing need no
// special case for the ends.
platform_clock_watch g_watch_head = {nullptr, nullptr, &g_watch_head, &g_watch_head};

}  // namespace

uint64_t platform_clock_now_ns(void) {
  // Read before the current time: on the first call the base could otherwise be the later reading,
  // and the unsigned difference would wrap.
  uint64_t base = base_ns();
  return raw_monotonic_ns() - base + g_offset_ns.load(std::memory_order_acquire);
}

uint64_t platform_clock_now_us(void) { return platform_clock_now_ns() / 1000; }

uint64_t platform_clock_wall_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return (uint64_t)ts.tv_sec * 1000000000ULL + (uint64_t)ts.tv_nsec + g_offset_ns.load(std::memory_order_acquire);
}

uint64_t platform_clock_wall_seconds(void) { return platform_clock_wall_ns() / 1000000000ULL; }

uint64_t platform_clock_offset_ns(void) { return g_offset_ns.load(std::memory_order_acquire); }

void platform_clock_advance(uint64_t usec) {
  uint64_t ns = usec > UINT64_MAX / 1000 ? UINT64_MAX / 1000 : usec * 1000;
  // The offset moves before the kicks, so a woken watcher already reads the new time.
  g_offset_ns.fetch_add(ns, std::memory_order_acq_rel);
  pthread_mutex_lock(&g_watch_lock);
  // The lock stays held so no watcher can be unregistered, and then freed, during its kick. A kick
  // that adds or removes watchers would deadlock on this mutex.
  for (platform_clock_watch *w = g_watch_head.next; w != &g_watch_head; w = w->next) w->kick(w->arg);
  pthread_mutex_unlock(&g_watch_lock);
}

struct timespec platform_clock_to_real(uint64_t deadline_ns) {
  // The wait runs in CLOCK_MONOTONIC time: take the offset and the base back.
  uint64_t base = base_ns();
  uint64_t off = g_offset_ns.load(std::memory_order_acquire);
  uint64_t real;
  // Very late deadlines are cut to half the range, about 9.2 billion seconds, and passed ones
  // become base, which avoids an unsigned wrap. Otherwise a deadline of 5 s with an offset of 2 s
  // ends at base + 3 s.
  if (deadline_ns == PLATFORM_NO_DEADLINE || deadline_ns > UINT64_MAX / 2)
    real = UINT64_MAX / 2;
  else if (deadline_ns < off)
    real = base;  // already passed
  else
    real = deadline_ns - off + base;
  struct timespec ts;
  ts.tv_sec = (time_t)(real / 1000000000ULL);
  ts.tv_nsec = (long)(real % 1000000000ULL);
  return ts;
}

void platform_clock_watch_add(platform_clock_watch *w) {
  pthread_mutex_lock(&g_watch_lock);
  w->next = &g_watch_head;
  w->prev = g_watch_head.prev;
  g_watch_head.prev->next = w;
  g_watch_head.prev = w;
  pthread_mutex_unlock(&g_watch_lock);
}

void platform_clock_watch_remove(platform_clock_watch *w) {
  pthread_mutex_lock(&g_watch_lock);
  // Null links mean not registered, so a second removal does nothing. A watcher that was never
  // added must have its links zeroed.
  if (w->next && w->prev) {
    w->prev->next = w->next;
    w->next->prev = w->prev;
  }
  w->next = w->prev = nullptr;
  pthread_mutex_unlock(&g_watch_lock);
}
