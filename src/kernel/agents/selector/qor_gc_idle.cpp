// The groom selector's idle measurement and periods.
#include "kernel/agents/selector/qor_gc_idle.h"

#include "kernel/port/shim/kqor_time.h"

uint8_t qor_gc_idle_measure(struct qor_gc *gc, uint64_t now_ticks) {
  const uint64_t hz = (uint64_t)(long)norwyn_HZ;
  if (now_ticks <= gc->idle_start || now_ticks - gc->idle_start <= hz) return gc->idle;
  const uint64_t elapsed = now_ticks - gc->idle_start;
  const uint64_t mib = __atomic_exchange_n(&gc->idle_bytes, 0, __ATOMIC_ACQ_REL) >> 20;
  // MiB per second below the rate, compared without dividing: hz x MiB < rate x ticks.
  gc->idle = hz * mib < (uint64_t)gc->consider_idle_rate * elapsed;
  gc->idle_start = now_ticks;
  return gc->idle;
}

uint64_t qor_gc_idle_period_us(uint32_t idle_rate, uint32_t harder_threshold, uint32_t pct, uint64_t selected,
                               bool queued) {
  if (!queued) return QOR_GC_PERIOD_BUSY_US;
  if (selected == 0 || idle_rate == 0) return QOR_GC_PERIOD_QUEUED_US;
  uint64_t factor = 1;
  if (harder_threshold && pct < harder_threshold) factor = 100 - (uint64_t)pct * 100 / harder_threshold;
  if (!factor) factor = 1;
  const uint64_t mib_us = selected > UINT64_MAX / 1000000 ? UINT64_MAX >> 20 : selected * 1000000 >> 20;
  const uint64_t q = mib_us / ((uint64_t)idle_rate * factor);
  return q > 9999 ? q : QOR_GC_PERIOD_MIN_US;
}

uint64_t qor_gc_next_oldest_pass(uint64_t next, uint64_t now, uint32_t interval_ms, uint32_t count) {
  const uint64_t one = (uint64_t)interval_ms * 1000; // below 2^42
  const uint64_t n = count > 1 ? count : 1;
  // interval x count x 1000 can pass 2^64: saturate instead of wrapping.
  const uint64_t step = one > UINT64_MAX / n ? UINT64_MAX : one * n;
  uint64_t r = step > UINT64_MAX - next ? UINT64_MAX : next + step;
  if (now > r) r = now + one;
  return r;
}
