// Request pool: requests and I/O contexts of one pipeline.
//
// Two module-wide object caches ("brellan_request", 2,048-byte objects
// aligned 32; "norwyn_ioctx", 408 bytes aligned 8) fill each pipeline's
// pool at bring-up with `max_requests` requests and as many contexts, each
// context with a scatter-gather list for the largest transfer. On the I/O
// path records only move between the two free lists under "qor_req_lk";
// the most recently freed record is handed out first. A waiting allocation
// sleeps on "qor_req_cv" and is woken by the first free that finds the
// POOL_WAITERS bit set. A BAD channel gets no request.
#pragma once

#include <cstdint>

#include "kernel/brellan/engine/brellan_engine.h"

#define BRELLAN_ALLOC_WAIT 0x1u

int brellan_request_caches_init(void);
void brellan_request_caches_destroy(void);

// 0, -22 for `max_requests` below 1 (refused at bring-up), -12 when the
// pool cannot be filled (it is torn down again).
int brellan_initialize_request_allocator(brellan_req_engine *e);
void brellan_destroy_request_allocator(brellan_req_engine *e);

norwyn_ioctx *brellan_alloc_request(brellan_req_engine *e, uint32_t wait_flag);
brellan_request *brellan_alloc_chained_request(brellan_req_engine *e, uint32_t wait_flag, brellan_request **head_slot);
void brellan_free_request(brellan_request *request);
void brellan_free_ioctx(norwyn_ioctx *ioctx);

struct brellan_pool_stats {
  uint32_t requests_free;
  uint32_t ioctxs_free;
  uint32_t requests_low;
  uint32_t requests_total;
  uint32_t ioctxs_total;
};
void brellan_pool_get_stats(brellan_req_engine *e, brellan_pool_stats *st);

template <class P>
auto brellan_alloc_request(P *p, uint32_t w) -> decltype(brellan_alloc_request(&p->reqs, w)) {
  return brellan_alloc_request(&p->reqs, w);
}
template <class P>
auto brellan_alloc_chained_request(P *p, uint32_t w, brellan_request **slot)
    -> decltype(brellan_alloc_chained_request(&p->reqs, w, slot)) {
  return brellan_alloc_chained_request(&p->reqs, w, slot);
}
