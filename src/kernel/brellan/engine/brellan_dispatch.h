// Dispatcher and pickers.
//
// One dispatcher run takes requests off the software queues, charges their
// resources and hands them to the issue function of their type. Four
// streams (host reads, host ordered work, groomer reads, groomer ordered
// work) are balanced through a 64-entry picker table indexed by which
// streams have work (bits 0-3), FAVOUR_ORDERED (bit 4) and whether the
// groomer is owed bandwidth (bit 5). While the groomer is not owed and both
// host kinds wait, neither is picked more than 51 times in a row. Reads of
// contiguous packets are merged (at most 32 queued reads looked at), reads
// of data still in an unissued flush record wait on the flush queue, and a
// BAD channel fails everything queued or issued.
//
// The issue lock "qor_issue" allows one run at a time; the issue-only form
// (after submissions) only tries it and wakes the worker when busy.
#pragma once

#include <cstdint>

#include "kernel/brellan/engine/brellan_engine.h"

#define BRELLAN_MASK_GO 0x01u
#define BRELLAN_MASK_GR 0x02u
#define BRELLAN_MASK_HO 0x04u
#define BRELLAN_MASK_HR 0x08u
#define BRELLAN_MASK_FAVOUR 0x10u
#define BRELLAN_MASK_GROOMER_OWED 0x20u
#define BRELLAN_MASK_ZERO 0x40u

#define BRELLAN_MERGE_LOOK_MAX 32u
#define BRELLAN_RUN_LIMIT 50u
#define BRELLAN_GROOMER_DEFER_MAX 3u
#define BRELLAN_SCHED_WAIT_MAX 4u
#define BRELLAN_BANK_MARKER_VALUE 0xFFFFFFFFu
#define BRELLAN_BANK_MARKER_REG 0x194u

enum brellan_picker_id { BRELLAN_PICK_NONE = 0, BRELLAN_PICK_GO, BRELLAN_PICK_GR, BRELLAN_PICK_HO, BRELLAN_PICK_HR };

struct brellan_candidates {
  brellan_request *host_ordered;
  brellan_request *groomer_ordered;
  brellan_request *host_read;
  brellan_request *groomer_read;
  brellan_queue *host_read_q;
  brellan_queue *groomer_read_q;
  uint32_t banks_searched;
};

typedef brellan_request *(*brellan_picker_fn)(brellan_req_engine *e, uint32_t mask, brellan_candidates *c,
                                              uint32_t index);
// The picker named by each of the 64 entries.
extern const uint8_t brellan_picker_table[64];

// Answers the microseconds until the next service pass wants to run (set
// only by the failure sweep, else left alone).
void brellan_dispatch_pipeline(brellan_req_engine *e, int full, uint64_t *timeout_out);
// Moves every queued and issued request to the fail queue (channel BAD).
void brellan_fail_all_requests(brellan_req_engine *e, uint64_t *timeout_out);

template <class P>
auto brellan_dispatch_pipeline(P *p, int full, uint64_t *t) -> decltype(brellan_dispatch_pipeline(&p->reqs, full, t)) {
  brellan_dispatch_pipeline(&p->reqs, full, t);
}
