// Water marks, urgency, the groom rate curve, the pacing credit and the
// effectiveness averages of a log's groomer control.
//
// Contract:
// - All quantities are in units (the log's space unit of one packet).
//   runway = M x B + 5 x U (M cached metadata blocks, B units per 4 KiB
//   block, U units per EB); low water = runway + low delta; high water =
//   low water + high delta. Deltas are never below U.
// - The rate is formed in 64-bit arithmetic throughout and limited to
//   [1, INT32_MAX], so that the pace value (+rate or -rate) always fits its
//   signed 32-bit answer; the curve's exponent is limited to 0..5 so that
//   c^(e+1) stays exact in 64 bits.
// - The pacing hooks run in the request pipeline's context without a lock:
//   the credit changes only by atomic adds.
#pragma once

#include <cstdint>

#include "kernel/agents/gc/qor_gc.h"

// Writable statics of the curve (defaults as shipped).
extern uint32_t qor_groom_rate_exponent; // 2
extern uint32_t qor_groom_rate_max;      // 10000
extern uint32_t qor_groom_rate_min;      // 10
extern uint32_t qor_groom_valid_granule; // 32
extern uint32_t qor_groom_fewest_valid_pct; // 20

#define QOR_GC_URGENT_RATE 800u
#define QOR_GC_RATE_LIMIT 0x7FFFFFFFu

// Request kinds and flags the pacing looks at.
#define QOR_GC_REQ_APPEND 1u
#define QOR_GC_REQ_READ 2u
#define QOR_GC_REQ_MASKED_READ 9u
#define QOR_GC_REQ_FLAG_GROOMER 0x8000u

uint64_t qor_gc_runway(const struct qor_gc *gc);
uint64_t qor_gc_low_water(const struct qor_gc *gc);
uint64_t qor_gc_high_water(const struct qor_gc *gc);
// The deltas from the module parameters (ten-thousandths of the base).
void qor_gc_set_water_deltas(struct qor_gc *gc);
// A delta written by an administrator: -EINVAL below U.
int qor_gc_set_low_water_delta(struct qor_gc *gc, uint64_t units);
int qor_gc_set_high_water_delta(struct qor_gc *gc, uint64_t units);

// Only while RUNNING: urgent when free <= high water (and the selector is
// woken), else not urgent.
void qor_gc_update_urgency(struct qor_gc *gc, uint64_t free_units);
bool qor_gc_needs_space(const struct qor_gc *gc);

// The curve's pieces (pure): r from the free space f between the marks,
// the weight w of a LEB's share u (hundredths of a percent), and the rate.
uint32_t qor_gc_rate_factor(uint64_t f, uint64_t low, uint64_t high);
uint64_t qor_gc_rate_weight(uint32_t u);
uint32_t qor_gc_rate_combine(uint64_t r, uint64_t w);

// The rate for a LEB the groomer starts (stored in the gc; credit reset).
uint32_t qor_gc_compute_rate(struct qor_gc *gc, uint16_t leb);
void qor_gc_reset_rate(struct qor_gc *gc);
// A groomed EB was reclaimed: the share it held at its start enters the
// four averages.
void qor_gc_record_effectiveness(struct qor_gc *gc, uint32_t valid_at_start, uint16_t leb);

// Host bytes read or written (idle measurement); the count saturates at
// 2^64 - 1 until the selector takes it.
void qor_gc_add_io_bytes(struct qor_gc *gc, uint64_t bytes);
// The change one request makes to the credit (pure): a groomer request
// -(units x 100), a host request +(rate x units); the magnitude is held at
// INT64_MAX.
int64_t qor_gc_credit_step(uint32_t rate, uint64_t units, int groomer);
// The pacing credit of one request: groomer requests spend, host requests
// earn (without `force` only while the credit is not positive). The
// credit stays within [-INT64_MAX, INT64_MAX]: it saturates, never wraps.
void qor_gc_account_request(struct qor_gc *gc, uint32_t type, uint32_t flags, uint64_t bytes, int force);
// A completed host write of `bytes`: the pacing credit of a host append.
void qor_gc_host_write(struct qor_gc *gc, uint64_t bytes);
// +rate while the credit is positive, -rate otherwise; 0 without a gc.
int32_t qor_gc_pace_value(const struct qor_gc *gc);
