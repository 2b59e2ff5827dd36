// Resource accounting: 30 kinds of card capacity per pipeline.
//
// A request is picked only when every entry of its `need` fits in
// `res_avail` (changed under the queue lock). What comes back at completion
// or from a deferred pick goes to `res_returned` under the resource lock
// "qor_res" and is folded into `res_avail` lazily, the first time a charge
// finds a shortfall; while `res_starved` is set no further fold happens, so
// a burst of failing picks costs one fold. At issue, the part of `need` the
// issue function did not use comes back at once.
//
// Invariant checked by the tests: for every resource,
// res_avail + res_returned + (needs held by charged or issued requests and
// flush records) == res_max.
#pragma once

#include <cstdint>

#include "kernel/brellan/engine/brellan_request.h"

#define BRELLAN_RES_BANK_CMD 0     // 0-7, one per bank
#define BRELLAN_RES_BANK_PARAM 8   // 8-15
#define BRELLAN_RES_BANK_EQ 16     // 16-23
#define BRELLAN_RES_NAND_BUSY 24
#define BRELLAN_RES_PKT_CMD 25
#define BRELLAN_RES_DEPKT_CMD 26
#define BRELLAN_RES_FLUSH_PAGES 27
#define BRELLAN_RES_DMA_WRITE 28
#define BRELLAN_RES_DMA_READ 29

#define BRELLAN_RES_MAX_BANK_CMD 462u
#define BRELLAN_RES_MAX_BANK_PARAM 462u
#define BRELLAN_RES_MAX_BANK_EQ 60u
#define BRELLAN_RES_MAX_PKT_CMD 462u
#define BRELLAN_RES_MAX_DEPKT_CMD 462u
#define BRELLAN_RES_MAX_FLUSH_PAGES 126u
#define BRELLAN_RES_MAX_DMA 510u

// Name of a resource as messages print it ("bank NAND command", ...).
const char *brellan_res_name(uint32_t index);
// Fills `max` with the maxima; NAND busy is `read_pipe_depth`.
void brellan_res_default_max(uint32_t max[BRELLAN_RES_COUNT], uint32_t read_pipe_depth);

// Under the queue lock: 1 when `need` was taken out of res_avail
// (res_state 1), 0 when something does not fit.
int brellan_res_charge(brellan_req_engine *e, brellan_request *request);
// A deferred pick or a read moved to the flush queue: `need` goes to
// res_returned, res_state 0; with `wake` a starved picker is woken.
void brellan_res_give_back(brellan_req_engine *e, brellan_request *request, int wake);
// After the issue function: what `need` holds beyond `used` comes back to
// res_avail (under the queue lock) and `need` becomes `used`.
void brellan_res_settle_issue(brellan_req_engine *e, brellan_request *request);
// Completion of one request: its `need` goes to res_returned when it held
// anything; a starved dispatcher is asked to run again.
void brellan_res_complete(brellan_req_engine *e, brellan_request *request);
// Resources of type `index` currently held outside res_avail/res_returned.
uint32_t brellan_res_in_use(brellan_req_engine *e, uint32_t index);
