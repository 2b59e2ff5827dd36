// Software queues and submission; see brellan_queue.h.
#include "kernel/brellan/engine/brellan_queue.h"

#include "kernel/brellan/engine/brellan_dispatch.h"
#include "kernel/brellan/engine/brellan_engine.h"
#include "kernel/brellan/engine/brellan_prep.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/util/kqor_string.h"
#include "kernel/port/shim/kqor_time.h"

// Moves request chains from submission onto the engine's software queues and finds issued requests
// again by sequence number. Submission validates a chain, counts it, places it under the queue
// lock and then runs an issue pass, or parks it on the hold queue while a hold is active. A
// request has one link and one queue pointer, so it sits on at most one queue at a time and must
// be unlinked before it is queued again. The lookups scan the issue rings and do not take the
// queue lock.
void brellan_queue_init(brellan_queue *q, void *owner, const char *name) {
  q->owner = owner;
  q->name = name;
  q->count = 0;
  brellan_list_init(&q->list);
}

brellan_request *brellan_queue_first(brellan_queue *q) {
  if (brellan_list_empty(&q->list)) return nullptr;
  return brellan_container_of(q->list.next, brellan_request, link);
}

void brellan_queue_append(brellan_queue *q, brellan_request *r) {
  brellan_list_add_tail(&q->list, &r->link);
  q->count++;
  r->queue = q;
}

void brellan_queue_push_front(brellan_queue *q, brellan_request *r) {
  brellan_list_add_front(&q->list, &r->link);
  q->count++;
  r->queue = q;
}

// `pos` must already be on `q`, because only this queue's count is raised.
void brellan_queue_insert_after(brellan_queue *q, brellan_request *pos, brellan_request *r) {
  brellan_list_insert_after(&pos->link, &r->link);
  q->count++;
  r->queue = q;
}

// `q` must be the queue that holds `r`. The cleared pointer is how brellan_fail_request knows
// there is nothing to unlink.
void brellan_queue_remove(brellan_queue *q, brellan_request *r) {
  brellan_list_del(&r->link);
  q->count--;
  r->queue = nullptr;
}

namespace {

brellan_request *next_in_queue(brellan_queue *q, brellan_request *r) {
  if (r->link.next == &q->list) return nullptr;
  return brellan_container_of(r->link.next, brellan_request, link);
}

// Queue lock held. `only` limits the rule to one request (a requeue).
void enqueue_locked(brellan_req_engine *e, brellan_request *head, brellan_request *only) {
  bool work = false;
  // Outside the ordered class each member is queued on its own, so a chain may spread over several
  // bank queues. A requeued member can take this path even when its head is ordered.
  if (head->issue_class != BRELLAN_CLASS_ORDERED || (only && only->issue_class != BRELLAN_CLASS_ORDERED)) {
    bool groomer = (head->flags & REQ_GROOMER) != 0;
    for (brellan_request *r = only ? only : head; r; r = only ? nullptr : brellan_chain_next(head, r)) {
      r->flags |= REQ_QUEUED;
      if (r->flags & REQ_FAILED) {
        // Failed requests skip the issue queues and are not added to the pending count.
        brellan_queue_append(&e->fail_q, r);
        brellan_flag_set(e, BRELLAN_PF_COMPLETIONS_PENDING);
        continue;
      }
      brellan_queue *t;
      if (r->issue_class == BRELLAN_CLASS_ZERO_READ) t = &e->zero_q;
      else t = groomer ? &e->groomer_read[r->bank % BRELLAN_MAX_BANKS] : &e->host_read[r->bank % BRELLAN_MAX_BANKS];
      // Tested before the append, so the work flag is raised only when some queue goes from empty
      // to non-empty.
      if (brellan_queue_empty(t)) work = true;
      brellan_queue_append(t, r);
      brellan_engine_pending_add(e, 1);
    }
    if (work) brellan_flag_set(e, BRELLAN_PF_WORK_QUEUED);
    return;
  }
  brellan_queue *t = (head->flags & REQ_GROOMER) ? &e->groomer_ordered : &e->host_ordered;
  bool was_empty = brellan_queue_empty(t);
  brellan_request *first = only ? only : head;
  // Only the head, or the single requeued request, draws an order number; the other members are
  // queued without one.
  first->order_seq = e->next_order_seq++;
  first->flags |= REQ_QUEUED;
  if (!(first->flags & REQ_FRONT)) {
    brellan_queue_append(t, first);
  } else if (t == &e->host_ordered && e->chain_in_progress && !was_empty) {
    // Behind the rest of the chain that is being issued from the front.
    brellan_request *pos = brellan_queue_first(t);
    // With A2, A3, B1 queued and chain A partly issued, a front request X lands as A2, A3, X, B1,
    // so it does not split chain A.
    brellan_request *chain = pos->head ? pos->head : pos;
    for (brellan_request *n = next_in_queue(t, pos); n && (n->head ? n->head : n) == chain; n = next_in_queue(t, n))
      pos = n;
    brellan_queue_insert_after(t, pos, first);
  } else {
    brellan_queue_push_front(t, first);
  }
  uint32_t n = 1;
  if (!only) {
    brellan_request *prev = head;
    for (brellan_request *r = brellan_chain_next(head, head); r; r = brellan_chain_next(head, r)) {
      r->flags |= REQ_QUEUED;
      // Each member goes right behind the previous one, which keeps the chain contiguous even when
      // its head was put at the front.
      brellan_queue_insert_after(t, prev, r);
      prev = r;
      n++;
    }
  }
  brellan_engine_pending_add(e, int32_t(n));
  if (was_empty) brellan_flag_set(e, BRELLAN_PF_WORK_QUEUED);
}

void count_submission(brellan_req_engine *e, brellan_request *head) {
  // An out-of-range type would index past the statistics table. The type is read after validation,
  // so what validation leaves there is what gets counted.
  if (head->type >= 0 && head->type < BRELLAN_REQ_TYPE_COUNT)
    __atomic_fetch_add(&e->tstats[head->type].submitted, 1, __ATOMIC_RELAXED);
}

// An installed hook replaces the direct dispatcher call.
void run_issue_only(brellan_req_engine *e) {
  if (e->hooks.service_issue_only) e->hooks.service_issue_only(e->hooks.ctx);
  else brellan_dispatch_pipeline(e, 0, nullptr);
}

}  // namespace

void brellan_enqueue_chain(brellan_req_engine *e, brellan_request *head) {
  norwyn_spin_lock_irqsave(&e->queue_lock);
  enqueue_locked(e, head, nullptr);
  norwyn_spin_unlock_irqrestore(&e->queue_lock);
}

int norwyn_make_request(brellan_request *head) {
  brellan_req_engine *e = head->engine;
  // A time already set is kept, so the latency added up at completion runs from that earlier
  // moment.
  if (head->submit_time == 0) head->submit_time = norwyn_getmicrotime();
  int rc = brellan_validate_chain(head);
  count_submission(e, head);
  brellan_enqueue_chain(e, head);
  // The chain may complete and be freed once it is queued, so from here only the saved `e` and
  // `rc` are used.
  run_issue_only(e);
  return rc;
}

int brellan_submit_or_hold_request(brellan_request *head) {
  brellan_req_engine *e = head->engine;
  if (head->submit_time == 0) head->submit_time = norwyn_getmicrotime();
  int rc = brellan_validate_chain(head);
  count_submission(e, head);
  norwyn_spin_lock_irqsave(&e->queue_lock);
  // Checked under the same lock that release holds while draining, so a chain cannot be parked
  // just after the last drain and stay there.
  if (__atomic_load_n(&e->hold_count, __ATOMIC_SEQ_CST) != 0) {
    head->flags |= REQ_QUEUED;
    // Only the head is parked; its members stay reachable through the chain and are queued at
    // release.
    brellan_queue_append(&e->hold_q, head);
    norwyn_spin_unlock_irqrestore(&e->queue_lock);
    return rc;
  }
  enqueue_locked(e, head, nullptr);
  norwyn_spin_unlock_irqrestore(&e->queue_lock);
  run_issue_only(e);
  return rc;
}

void brellan_hold_requests(brellan_req_engine *e) { __atomic_fetch_add(&e->hold_count, 1u, __ATOMIC_SEQ_CST); }

void brellan_release_held_requests(brellan_req_engine *e) {
  norwyn_spin_lock_irqsave(&e->queue_lock);
  // Holds nest, so two holds need two releases. A release without a hold returns here instead of
  // wrapping the unsigned count.
  if (__atomic_load_n(&e->hold_count, __ATOMIC_SEQ_CST) == 0) {
    norwyn_spin_unlock_irqrestore(&e->queue_lock);
    return;
  }
  if (__atomic_sub_fetch(&e->hold_count, 1u, __ATOMIC_SEQ_CST) == 0) {
    while (brellan_request *r = brellan_queue_first(&e->hold_q)) {
      // Unlinked first because enqueueing reuses the same link. Taking from the front keeps
      // submission order.
      brellan_queue_remove(&e->hold_q, r);
      enqueue_locked(e, r, nullptr);
    }
  }
  norwyn_spin_unlock_irqrestore(&e->queue_lock);
  if (brellan_engine_pending(e)) {
    brellan_flag_set(e, BRELLAN_PF_WORK_QUEUED);
    brellan_engine_wake_worker(e);
  }
}

// Queues `r` alone, while the head still decides between host and groomer queues. `r` must be off
// every queue by now, since nothing here unlinks it.
void brellan_requeue_request(brellan_req_engine *e, brellan_request *r) {
  brellan_request *head = r->head ? r->head : r;
  norwyn_spin_lock_irqsave(&e->queue_lock);
  enqueue_locked(e, head, r);
  norwyn_spin_unlock_irqrestore(&e->queue_lock);
}

void brellan_fail_request(brellan_req_engine *e, brellan_request *r) {
  norwyn_spin_lock_irqsave(&e->queue_lock);
  // A request that has already failed keeps its status and fail mask; otherwise the mask is
  // cleared and the status becomes -5.
  if (!(r->flags & REQ_FAILED)) {
    r->flags |= REQ_FAILED;
    kqor_memset(r->fail_mask, 0, sizeof(r->fail_mask));
    r->status = -5;
  }
  if (r->queue) brellan_queue_remove(r->queue, r);
  brellan_queue_append(&e->fail_q, r);
  brellan_flag_set(e, BRELLAN_PF_COMPLETIONS_PENDING);
  norwyn_spin_unlock_irqrestore(&e->queue_lock);
}

brellan_request *brellan_find_cmd_request(brellan_req_engine *e, uint32_t bank, uint32_t seq) {
  if (bank >= BRELLAN_MAX_BANKS || !e->ord_ring) return nullptr;
  // The scan starts at the tail and wraps: with 4 slots and a tail of 6 it visits 2, 3, 0, 1.
  // Empty slots and requests not marked issued are passed over.
  uint32_t i = __atomic_load_n(&e->ord_tail, __ATOMIC_SEQ_CST) % e->ord_slots;
  for (uint32_t k = 0; k < e->ord_slots; k++, i = (i + 1) % e->ord_slots) {
    brellan_request *r = __atomic_load_n(&e->ord_ring[i], __ATOMIC_SEQ_CST);
    if (r && (r->flags & REQ_ISSUED) && brellan_seq_in_window(seq, r->cmd_first[bank], r->cmd_last[bank])) return r;
  }
  return nullptr;
}

// Walks the whole read ring once from its tail, so a tail of 1030 starts at slot 6. Unlike the
// command lookup, a miss is logged.
brellan_request *brellan_find_depkt_request(brellan_req_engine *e, uint32_t n) {
  uint32_t i = __atomic_load_n(&e->read_tail, __ATOMIC_SEQ_CST) % BRELLAN_READ_RING_SLOTS;
  for (uint32_t k = 0; k < BRELLAN_READ_RING_SLOTS; k++, i = (i + 1) % BRELLAN_READ_RING_SLOTS) {
    brellan_request *r = __atomic_load_n(&e->read_ring[i], __ATOMIC_SEQ_CST);
    if (r && (r->flags & REQ_ISSUED) && brellan_seq_in_range(n, r->depkt_first, r->depkt_last, 16)) return r;
  }
  kqor_print(KQOR_ERR_PREFIX "%s: no request found for depacketizer cmd %u.\n", brellan_engine_name(e), n);
  return nullptr;
}

brellan_request *brellan_find_chunk_request(brellan_req_engine *e, uint32_t tag) {
  uint32_t i = __atomic_load_n(&e->read_tail, __ATOMIC_SEQ_CST) % BRELLAN_READ_RING_SLOTS;
  for (uint32_t k = 0; k < BRELLAN_READ_RING_SLOTS; k++, i = (i + 1) % BRELLAN_READ_RING_SLOTS) {
    brellan_request *r = __atomic_load_n(&e->read_ring[i], __ATOMIC_SEQ_CST);
    // Same walk as the depacketizer lookup, but matched on the request's ECC chunk range.
    if (r && (r->flags & REQ_ISSUED) && brellan_seq_in_range(tag, r->chunk_first, r->chunk_last)) return r;
  }
  kqor_print(KQOR_ERR_PREFIX "%s: no request found for ECC chunk %u.\n", brellan_engine_name(e), tag);
  return nullptr;
}
