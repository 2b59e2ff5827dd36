// The completion run: what the worker does with the requests it harvested.
//
// brellan_complete_requests gives back the resources of every request of
// the list, then takes each in order: a media read with -1024 is retried
// (brellan_retry.h) unless it checks its packet header and the header
// decodes (status -1025, no retry) or it asks for no retry; a request in
// retry that ended otherwise books the retry and frees its entry; every
// request that is done releases its I/O control buffers, has its EBs
// reported, and finishes its member of the chain: the chain's completion
// (callback, statistics, append point, freeing) runs for the last member
// and signals a synchronous waiter last, so nothing here touches a request
// after the member is done. Answers 1 when requests were freed.
//
// Services of other layers (packet header check, EB reports, the log's
// "ebo released") come through brellan_completion_ops; NULL slots do
// nothing (the header check then never decodes).
#pragma once

#include <cstdint>

#include "kernel/brellan/ring/brellan_retry.h"

struct brellan_completion_ops {
  void *ctx;
  int (*header_decodes)(void *ctx, brellan_request *request);
  // An EB the request saw failed dies on, with the request's flags.
  void (*eb_report)(void *ctx, uint16_t eb, uint64_t request_flags);
  void (*ebo_released)(void *ctx);
};

struct brellan_completion {
  brellan_req_engine *e;
  brellan_rr *rr;  // NULL: no read retry
  brellan_completion_ops ops;
  uint64_t last_completion_pass;  // us
  uint64_t retried, completed;
};

void brellan_completion_init(brellan_completion *c, brellan_req_engine *e, brellan_rr *rr);
int brellan_complete_requests(brellan_completion *c, brellan_link *list);
