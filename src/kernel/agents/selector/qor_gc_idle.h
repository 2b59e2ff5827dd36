// The groom selector's timing: the idle measurement, the period of idle
// grooming, and the next oldest-LEB pass.
//
// Contract:
// - Times are microseconds of the tick clock, intervals milliseconds; all
//   products are 64-bit (an interval of up to 2^32 - 1 ms times a count of
//   up to 2^32 - 1 LEBs never wraps; it saturates).
// - qor_gc_idle_measure closes a measurement interval once more than a
//   second of ticks has passed: the device is idle while the host moved
//   fewer MiB per second than the consider-idle rate. It answers the idle
//   flag (unchanged when the interval is still open).
#pragma once

#include <cstdint>

#include "kernel/agents/gc/qor_gc.h"

#define QOR_GC_PERIOD_BUSY_US 1000000u
#define QOR_GC_PERIOD_IDLE_US 250000u
#define QOR_GC_PERIOD_QUEUED_US 20000u
#define QOR_GC_PERIOD_MIN_US 10000u

uint8_t qor_gc_idle_measure(struct qor_gc *gc, uint64_t now_ticks);
// The period after an idle selection that chose `selected` bytes, with
// `pct` percent of the LEBs free; `queued` tells whether groom work is
// queued now.
uint64_t qor_gc_idle_period_us(uint32_t idle_rate, uint32_t harder_threshold, uint32_t pct, uint64_t selected,
                               bool queued);
// The next oldest-LEB pass after one at `next`: interval x count later
// (count above 1) or one interval later, and never behind `now`.
uint64_t qor_gc_next_oldest_pass(uint64_t next, uint64_t now, uint32_t interval_ms, uint32_t count);
