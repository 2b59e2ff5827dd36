// Software queues, issue rings and submission.
//
// Submitted chains wait on one of the pipeline's software queues until the
// dispatcher (brellan_dispatch.h) picks them: host and groomer ordered
// queues, eight host and eight groomer read queues (one per bank), the zero
// queue (reads that need no media), the fail queue, the flush queue (reads
// of data still being flushed), the read-retry queue and the hold queue.
// Issued requests sit in the read ring (1,024 slots) or the ordered ring
// (`max_requests` slots) until the service routine finds them finished.
// The queue lock "qor_orq" guards the queues (flush queue: issue lock;
// read-retry queue: its own lock), `next_order_seq` and request flag bits
// 1, 26, 27 and 28; `pending` and `hold_count` are atomic.
//
// A chain that fails validation is still enqueued and completes through the
// fail queue with its error, so the submitter must not free it.
#pragma once

#include <cstdint>

#include "kernel/brellan/engine/brellan_request.h"

#define BRELLAN_READ_RING_SLOTS 1024u

struct brellan_queue {
  void *owner;
  const char *name;
  uint32_t count;
  brellan_link list;
};

void brellan_queue_init(brellan_queue *q, void *owner, const char *name);
static inline bool brellan_queue_empty(const brellan_queue *q) { return q->count == 0; }
brellan_request *brellan_queue_first(brellan_queue *q);
void brellan_queue_append(brellan_queue *q, brellan_request *r);
void brellan_queue_push_front(brellan_queue *q, brellan_request *r);
void brellan_queue_insert_after(brellan_queue *q, brellan_request *pos, brellan_request *r);
void brellan_queue_remove(brellan_queue *q, brellan_request *r);

// Submission: 0 or the validation error (the chain is queued either way).
int norwyn_make_request(brellan_request *head);
int brellan_submit_or_hold_request(brellan_request *head);
void brellan_hold_requests(brellan_req_engine *e);
void brellan_release_held_requests(brellan_req_engine *e);
void brellan_requeue_request(brellan_req_engine *e, brellan_request *request);
void brellan_fail_request(brellan_req_engine *e, brellan_request *request);
// Enqueue rule for one chain (takes the queue lock).
void brellan_enqueue_chain(brellan_req_engine *e, brellan_request *head);

// Lookups for failure handlers (no locks; slots are read atomically).
brellan_request *brellan_find_cmd_request(brellan_req_engine *e, uint32_t bank, uint32_t seq);
brellan_request *brellan_find_depkt_request(brellan_req_engine *e, uint32_t n);
brellan_request *brellan_find_chunk_request(brellan_req_engine *e, uint32_t tag);
