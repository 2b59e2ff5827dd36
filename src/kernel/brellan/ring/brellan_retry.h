// Read retry: the table of one entry per (EB, bank) and the state machine
// that re-issues a read whose data did not decode (status -1024).
//
// A failed read takes the entry of the (EB, bank) of its `retry_addr` (a
// physical address, engine/brellan_phys_addr.h; bank = page modulo the bank
// count), or
// waits in the read-retry queue ("RR Q", under "qor_parity_sub") while
// another read owns it. The entry then steps: a read that came with preset
// retry steps is first re-read plainly (state 4); then the good pads of the
// bank (its mask in the EB's LEB map record) are tried in turn from the pad
// that last succeeded (state 5, at most one step per good pad); then read
// equalization steps (state 6); when nothing is left the retry is
// exhausted (state 2): the read completes with -1024 and the failure
// message unless quiet. Each step re-prepares the read and puts it back on
// its issue queue; a read whose re-preparation fails completes with -5
// through the fail queue. A read that takes over an entry from the queue
// and is exhausted at once completes through the fail queue with -1024.
//
// The good-pad mask, the equalization steps and the re-issue come through
// brellan_rr_ops (equalization answers "no" when its slots are NULL).
// Everything but the queue hand-over runs on the worker.
#pragma once

#include <cstdint>

#include "kernel/brellan/engine/brellan_engine.h"

#define BRELLAN_RR_FREE 0u
#define BRELLAN_RR_STARTED 1u
#define BRELLAN_RR_FINISHED 2u
#define BRELLAN_RR_FAILING 3u
#define BRELLAN_RR_REREAD 4u
#define BRELLAN_RR_PADS 5u
#define BRELLAN_RR_EQUALIZATION 6u
#define BRELLAN_RR_NO_PAD 0xFFFFFFFEu
#define BRELLAN_RR_BANKS_PER_EB 8u

struct brellan_rr_entry {
  uint32_t rr_state;
  uint32_t rr_attempts;
  brellan_request *rr_request;
  uint64_t rr_addr;  // EB bits 0-15, page bits 16-31
  uint32_t rr_pad_steps;
  uint32_t rr_pad;
  uint32_t rr_eq_step;
  void *rr_eq_area;
};

struct brellan_rr_ops {
  void *ctx;
  uint32_t (*pad_mask)(void *ctx, uint16_t eb, uint32_t bank);  // good pads of the bank
  // Read equalization: start and next step answer nonzero when a step was set.
  int (*eq_start)(void *ctx, brellan_rr_entry *entry, brellan_request *request);
  int (*eq_step)(void *ctx, brellan_rr_entry *entry, brellan_request *request);
  void (*eq_success)(void *ctx, brellan_rr_entry *entry, brellan_request *request);
  // A read came back good once pad `pad` of `bank` was rebuilt from the
  // parity: that die of the EB failed (NULL: not recorded).
  void (*die_recovered)(void *ctx, uint16_t eb, uint32_t bank, uint32_t pad);
  // Prepares the read again and queues it: 0 or an error (NULL: the
  // request engine's read preparation and requeue).
  int (*reissue)(void *ctx, brellan_request *request);
};

struct brellan_rr_stats {
  uint64_t pad_starts, pad_steps, eq_starts, eq_steps, exhausted;
};

struct brellan_rr {
  brellan_req_engine *e;
  brellan_rr_entry *table;  // ebs x 8
  uint32_t ebs;
  uint32_t banks;
  uint32_t pads_per_bank;
  uint32_t retry_start[BRELLAN_RR_BANKS_PER_EB];  // per bank: the pad that last succeeded
  bool enabled;
  brellan_rr_ops ops;
  brellan_rr_stats stats;
};

// 0 or -ENOMEM.
int brellan_rr_init(brellan_rr *rr, brellan_req_engine *e, uint32_t ebs, uint32_t banks, uint32_t pads_per_bank);
void brellan_rr_destroy(brellan_rr *rr);
brellan_rr_entry *brellan_rr_entry_of(brellan_rr *rr, uint64_t retry_addr);

// A read that completed with -1024 and may be retried: 1 when it completes
// now (retry exhausted, status -1024), 0 when it was re-issued or waits.
int brellan_rr_retry(brellan_rr *rr, brellan_request *request);
// A read in retry completed otherwise (status 0 books the success): the
// entry is freed and its next waiter started.
void brellan_rr_done(brellan_rr *rr, brellan_request *request);
int brellan_rr_next_pad(brellan_rr *rr, brellan_rr_entry *entry, brellan_request *request);
void brellan_rr_finish(brellan_rr *rr, brellan_rr_entry *entry, brellan_request *request);
