// The equalization steps of a read retry: a sweep of one value for every
// register and pad of the failed read's bank, carried in the request's own
// equalization area (request flag REQ_OWN_EQ and its bank mask), and the
// recording of the values that read well.
//
// With retry minimum lo, maximum hi and step s, n = (hi - lo) / s: attempt
// 0 uses the bank's stored values; attempt a > 0 the value
// c + (a odd ? +(a >> 1) : -(a >> 1)) x s with centre c = ((n + 1) / 2) x s
// + lo, so the sweep starts at the centre and alternates +s, -s, +2s, ...;
// after attempt n + 1 the sweep is exhausted and the request's own values
// are dropped. A step of 0, or a maximum below the minimum, leaves only
// attempt 0.
//
// Contract: brellan_eq_rr_start, _step and _success are what the read
// retry's equalization slots (brellan_rr_ops, brellan_retry.h) call with
// the pipeline's equalization record; the retry entry carries the attempt
// (rr_eq_step) and the (EB, page) of the failed read. The base values of a
// success are recomputed when it is recorded.
#pragma once

#include <cstdint>

#include "kernel/brellan/eq/brellan_eq.h"
#include "kernel/brellan/ring/brellan_retry.h"

struct brellan_request;

struct brellan_eq_read_ctx {
  uint32_t eb;
  uint32_t page;
  uint32_t attempt;
  uint8_t base[BRELLAN_EQ_BANK_BYTES];
};

// Attempts of a full sweep (n + 2), 1 without a sweep.
uint32_t brellan_eq_retry_attempts(const brellan_eq *eq);
// When dynamic equalization is on: REQ_OWN_EQ, attempt 0, one step.
bool brellan_eq_retry_start(brellan_eq *eq, brellan_request *request, brellan_eq_read_ctx *ctx);
bool brellan_eq_retry_step(brellan_eq *eq, brellan_request *request, brellan_eq_read_ctx *ctx);
// After a good read with the request's own values: drops them from the
// request and stores them (and their offsets from the base) for the EB and bank.
void brellan_eq_record_read(brellan_eq *eq, brellan_request *request, brellan_eq_read_ctx *ctx);

// The read retry's equalization slots: nonzero when a step was set.
int brellan_eq_rr_start(brellan_eq *eq, brellan_rr_entry *entry, brellan_request *request);
int brellan_eq_rr_step(brellan_eq *eq, brellan_rr_entry *entry, brellan_request *request);
void brellan_eq_rr_success(brellan_eq *eq, brellan_rr_entry *entry, brellan_request *request);
