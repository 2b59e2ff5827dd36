// Request validation and preparation.
//
// Before a chain is queued every member is checked against the pipeline's
// geometry and the LEB map and prepared for issue: issue class and bank,
// DMA mapping, NAND byte count and resource needs. One prepare operation
// per request type. A chain with any failing member becomes a chain of
// failed "noop" requests that completes with the error.
#pragma once

#include <cstdint>

#include "kernel/brellan/engine/brellan_engine.h"

typedef int (*brellan_prepare_fn)(brellan_req_engine *e, brellan_request *request);
extern const brellan_prepare_fn brellan_prepare_ops[BRELLAN_REQ_TYPE_COUNT];

int brellan_validate_chain(brellan_request *head);
int brellan_validate_request(brellan_request *request);

int brellan_prepare_erase(brellan_req_engine *e, brellan_request *request);
int brellan_prepare_append(brellan_req_engine *e, brellan_request *request);
int brellan_prepare_read(brellan_req_engine *e, brellan_request *request);
int brellan_prepare_append_point(brellan_req_engine *e, brellan_request *request);
int brellan_prepare_page_program(brellan_req_engine *e, brellan_request *request);
int brellan_prepare_masked_read(brellan_req_engine *e, brellan_request *request);
// Adds the cost of appending `bytes` (appends and append-point moves).
void brellan_append_cost(brellan_req_engine *e, brellan_request *request, uint32_t bytes);
// Changes in a 1,024-bit packet mask (previous value 0 before bit 0).
uint32_t brellan_mask_changes(const uint8_t mask[128]);
