// Request engine bring-up, teardown and shared helpers; see brellan_engine.h.
#include "kernel/brellan/engine/brellan_engine.h"

#include <cerrno>

#include "kernel/port/shim/kqor_config.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/util/kqor_string.h"

namespace {

// Uniform pages of geo.page_bytes, pages_per_eb to an EB, page p on bank
// p mod banks; every EB below eb_count is mapped.
int default_eb_mapped(void *ctx, uint16_t eb) {
  auto *e = static_cast<brellan_req_engine *>(ctx);
  return eb < e->geo.eb_count;
}
uint32_t default_eb_capacity(void *ctx, uint16_t) {
  auto *e = static_cast<brellan_req_engine *>(ctx);
  return e->geo.page_bytes * e->geo.pages_per_eb;
}
void default_pos_to_page(void *ctx, uint16_t, uint32_t offset, uint16_t *page, uint32_t *in_page) {
  auto *e = static_cast<brellan_req_engine *>(ctx);
  // A page_bytes of zero passes brellan_req_engine_init, so 1 stands in here to avoid dividing by
  // zero. With page_bytes 16384, offset 40000 gives page 2 and 7232 bytes into it.
  uint32_t pb = e->geo.page_bytes ? e->geo.page_bytes : 1;
  *page = uint16_t(offset / pb);
  *in_page = offset % pb;
}
uint32_t default_page_len(void *ctx, uint16_t, uint16_t) {
  return static_cast<brellan_req_engine *>(ctx)->geo.page_bytes;
}
uint32_t default_page_start(void *ctx, uint16_t, uint16_t page) {
  return static_cast<brellan_req_engine *>(ctx)->geo.page_bytes * page;
}
uint16_t default_phys_page(void *, uint16_t, uint16_t page) { return page; }
uint32_t default_retry_step(void *, uint16_t, uint32_t) { return BRELLAN_NO_RETRY_STEP; }

const brellan_media_ops g_default_media = {default_eb_mapped, default_eb_capacity, default_pos_to_page,
                                           default_page_len,  default_page_start,  default_phys_page,
                                           default_retry_step};

}  // namespace

const char *brellan_engine_name(const brellan_req_engine *e) {
  return kqor_dev_name(e ? e->env.name : nullptr);
}

bool brellan_engine_channel_bad(const brellan_req_engine *e) {
  // Without a channel state the answer is false, so an engine brought up without one never takes
  // the failure path.
  return e->env.channel && qor_state_value(e->env.channel) == BRELLAN_CHANNEL_BAD;
}

uint32_t *brellan_engine_flags(brellan_req_engine *e) {
  return e->env.flags ? e->env.flags : &e->own_flags;
}
void brellan_flag_set(brellan_req_engine *e, uint32_t bit) { __atomic_fetch_or(brellan_engine_flags(e), 1u << bit, __ATOMIC_SEQ_CST); }
void brellan_flag_clear(brellan_req_engine *e, uint32_t bit) {
  __atomic_fetch_and(brellan_engine_flags(e), ~(1u << bit), __ATOMIC_SEQ_CST);
}
bool brellan_flag_test_and_clear(brellan_req_engine *e, uint32_t bit) {
  // The fetch returns the word as it was before the clear, so test and clear are one atomic step:
  // of two racing callers just one sees the bit set. A separate test followed by a clear could
  // lose a bit set in between.
  return (__atomic_fetch_and(brellan_engine_flags(e), ~(1u << bit), __ATOMIC_SEQ_CST) >> bit) & 1u;
}
bool brellan_flag_test(brellan_req_engine *e, uint32_t bit) {
  return (__atomic_load_n(brellan_engine_flags(e), __ATOMIC_SEQ_CST) >> bit) & 1u;
}

// Called from interrupt context too, while the pipeline's bring-up may be
// setting the hook (published after its context).
void brellan_engine_wake_worker(brellan_req_engine *e) {
  void (*wake)(void *) = __atomic_load_n(&e->hooks.wake_worker, __ATOMIC_ACQUIRE);
  // The hook is loaded before its context. As the context is published first, seeing the hook
  // guarantees seeing its context; the reverse order could pair a new hook with a stale context.
  if (wake) wake(__atomic_load_n(&e->hooks.ctx, __ATOMIC_ACQUIRE));
}

uint32_t brellan_engine_pending(brellan_req_engine *e) { return __atomic_load_n(&e->pending, __ATOMIC_SEQ_CST); }
void brellan_engine_pending_add(brellan_req_engine *e, int32_t n) {
  // A negative n works through unsigned wraparound: -1 becomes 0xFFFFFFFF, and adding that modulo
  // 2^32 lowers the count by one.
  __atomic_fetch_add(&e->pending, uint32_t(n), __ATOMIC_SEQ_CST);
}

void *brellan_engine_ring_ctx(const brellan_req_engine *e) {
  return e->hooks.ring_ctx ? e->hooks.ring_ctx : e->hooks.ctx;
}

void brellan_engine_cmd_write(brellan_req_engine *e, uint32_t value, uint32_t offset) {
  if (e->hooks.cmd_write) e->hooks.cmd_write(brellan_engine_ring_ctx(e), value, offset);
  // The index advances even without a cmd_write hook. Nothing reaches the doorbell hook until
  // brellan_engine_doorbell runs, so several entries can be announced together.
  e->hw.cmd_ring_index = (e->hw.cmd_ring_index + 1) % BRELLAN_CMD_RING_ENTRIES;
}

void brellan_engine_doorbell(brellan_req_engine *e) {
  uint32_t idx = e->hw.cmd_ring_index, rung = e->hw.cmd_ring_rung;
  // Equal indexes mean nothing new, so fewer than a whole ring of entries may be written between
  // two doorbells.
  if (idx == rung) return;
  void *ctx = brellan_engine_ring_ctx(e);
  // The index has wrapped. With 131,072 entries, rung 131,070 and idx 3, the first doorbell covers
  // 2 entries (16 bytes) up to the ring's end and the one below covers 3 entries (24 bytes) from
  // 0. If idx is exactly 0, the second is skipped.
  if (idx < rung) {
    if (e->hooks.doorbell) e->hooks.doorbell(ctx, rung, (BRELLAN_CMD_RING_ENTRIES - rung) * 8u);
    rung = 0;
  }
  if (idx > rung && e->hooks.doorbell) e->hooks.doorbell(ctx, rung, (idx - rung) * 8u);
  e->hw.cmd_ring_rung = idx;
}

// The media wrappers call their slots without a NULL check, unlike the hooks, so a replacement
// table must fill every slot.
int brellan_media_eb_mapped(brellan_req_engine *e, uint16_t eb) { return e->media.eb_mapped(e->media_ctx, eb); }
uint32_t brellan_media_eb_capacity(brellan_req_engine *e, uint16_t eb) {
  return e->media.eb_capacity(e->media_ctx, eb);
}
void brellan_media_pos_to_page(brellan_req_engine *e, uint16_t eb, uint32_t offset, uint16_t *page,
                               uint32_t *in_page) {
  e->media.pos_to_page(e->media_ctx, eb, offset, page, in_page);
}
uint32_t brellan_media_page_len(brellan_req_engine *e, uint16_t eb, uint16_t page) {
  return e->media.page_len(e->media_ctx, eb, page);
}
uint32_t brellan_media_page_start(brellan_req_engine *e, uint16_t eb, uint16_t page) {
  return e->media.page_start(e->media_ctx, eb, page);
}
uint16_t brellan_media_phys_page(brellan_req_engine *e, uint16_t eb, uint16_t page) {
  return e->media.phys_page(e->media_ctx, eb, page);
}
uint32_t brellan_media_retry_step(brellan_req_engine *e, uint16_t eb, uint32_t bank) {
  return e->media.stored_retry_step(e->media_ctx, eb, bank);
}

void brellan_ioctx_signal_done(brellan_req_engine *e, norwyn_ioctx *ioctx) {
  // An installed hook takes over the whole signal: neither the done bit nor the condvar is touched
  // here, and brellan_ioctx_wait_done depends on both.
  if (e->hooks.ioctx_complete) {
    e->hooks.ioctx_complete(e->hooks.ctx, ioctx);
    return;
  }
  norwyn_spin_lock_irqsave(&e->req_wait_lock);
  // The bit is set under the lock the waiter holds while testing it, so a wakeup cannot fall
  // between its test and its sleep. One condvar serves all the contexts of the engine, hence the
  // broadcast.
  ioctx->done |= 1u;
  norwyn_condvar_broadcast(&e->req_wait_cv);
  norwyn_spin_unlock_irqrestore(&e->req_wait_lock);
}

void brellan_ioctx_wait_done(brellan_req_engine *e, norwyn_ioctx *ioctx) {
  // The wait sits in a loop because a broadcast may be for another context; each waiter rechecks
  // its own done bit.
  norwyn_spin_lock_irqsave(&e->req_wait_lock);
  while (!(ioctx->done & 1u)) norwyn_condvar_wait(&e->req_wait_cv, &e->req_wait_lock);
  norwyn_spin_unlock_irqrestore(&e->req_wait_lock);
}

int brellan_req_engine_init(brellan_req_engine *e, brellan_pipeline *pipeline, const brellan_req_env *env,
                            const brellan_req_geometry *geo) {
  // This wipes the hooks, issue functions and pool pointers too, so it must not run on a live
  // engine, and hooks have to be installed after it. It also leaves ready false for the early
  // returns below.
  kqor_memset(e, 0, sizeof(*e));
  e->pipeline = pipeline;
  if (env) e->env = *env;
  if (geo) e->geo = *geo;
  const char *name = brellan_engine_name(e);
  // The per-bank arrays have BRELLAN_MAX_BANKS elements, so a larger bank count would index past
  // them.
  if (e->geo.banks == 0 || e->geo.banks > BRELLAN_MAX_BANKS || e->geo.sector_bytes == 0) {
    kqor_print(KQOR_ERR_PREFIX "%s: request engine: bad geometry (%u banks, %u-byte sectors)\n", name, e->geo.banks,
               e->geo.sector_bytes);
    return -EINVAL;
  }
  e->max_requests = max_requests;
  if (e->max_requests < 1) {
    kqor_print(KQOR_ERR_PREFIX "%s: max_requests is %d; at least 1 request is needed.\n", name, e->max_requests);
    return -EINVAL;
  }
  // The NAND busy resource bounds the reads in the read ring.
  int32_t depth = read_pipe_depth;
  // Zero and negative depths become 1 before the unsigned cast below, which would turn a negative
  // value into a huge one and clamp it to the maximum instead.
  if (depth < 1) depth = 1;
  // One slot of the read ring stays free so that a full ring never looks
  // empty (head == tail).
  if (uint32_t(depth) > BRELLAN_READ_RING_SLOTS - 1) {
    kqor_print(KQOR_INFO_PREFIX "%s: read_pipe_depth %d limited to %u.\n", name, depth, BRELLAN_READ_RING_SLOTS - 1);
    depth = BRELLAN_READ_RING_SLOTS - 1;
  }
  e->read_pipe_depth = uint32_t(depth);

  e->media = g_default_media;
  // The default functions cast their context to the engine. A caller that installs another table
  // must set media_ctx to match it.
  e->media_ctx = e;

  brellan_list_init(&e->ioctx_free);
  brellan_list_init(&e->req_free);
  norwyn_init_spin(&e->req_wait_lock, "qor_req");
  norwyn_condvar_init(&e->req_wait_cv, "qor_req_wait");
  norwyn_init_spin(&e->queue_lock, "qor_orq");
  norwyn_init_spin(&e->rr_lock, "qor_parity_sub");
  norwyn_init_spin(&e->res_lock, "qor_res");
  norwyn_init_spin(&e->flush_lock, "qor_flush_compl");
  norwyn_init_spin(&e->app_lock, "qor_app_compl");
  norwyn_init_spin(&e->issue_lock, "qor_issue");
  norwyn_init_spin(&e->sched_lock, "qor_req_comp");

  brellan_queue_init(&e->host_ordered, e, "Ordered Q");
  brellan_queue_init(&e->groomer_ordered, e, "Groomer Ordered Q");
  for (uint32_t b = 0; b < BRELLAN_MAX_BANKS; b++) {
    brellan_queue_init(&e->host_read[b], e, "Read Q");
    brellan_queue_init(&e->groomer_read[b], e, "Read Q");
  }
  brellan_queue_init(&e->fail_q, e, "Fail Q");
  brellan_queue_init(&e->zero_q, e, "Zero Q");
  // This queue and the RR queue are handed a specific lock, where the others are handed the
  // engine.
  brellan_queue_init(&e->flush_q, &e->issue_lock, "Flush Q");
  brellan_queue_init(&e->rr_q, &e->rr_lock, "RR Q");
  brellan_queue_init(&e->hold_q, e, "Hold Q");

  // Every request of the pool may be in the ordered ring at once; one more
  // slot keeps a full ring from looking empty.
  e->ord_slots = uint32_t(e->max_requests) + 1;
  // With max_requests 256 this allocates 257 slots. Teardown computes the size to free from
  // ord_slots, so that must not change while the ring exists.
  e->ord_ring = static_cast<brellan_request **>(kqor_malloc_node(sizeof(brellan_request *) * e->ord_slots, e->env.node));
  if (!e->ord_ring) return -ENOMEM;
  kqor_memset(e->ord_ring, 0, sizeof(brellan_request *) * e->ord_slots);

  // The maxima depend on the read depth, so this follows the clamping above. Everything starts
  // available, with the returned counts zero from the memset.
  brellan_res_default_max(e->res_max, e->read_pipe_depth);
  kqor_memcpy(e->res_avail, e->res_max, sizeof(e->res_max));

  // No EB is open for appending yet; append_pos and append_point both have to say so.
  e->append_pos.eb = BRELLAN_NO_EB;
  e->append_point = brellan_addr_make(BRELLAN_NO_EB, 0);
  e->ebo.last = e->ebf.last = e->ebi.last = BRELLAN_IOC_NO_SLOT;
  // Set last, since teardown acts only on an engine whose bring-up got this far.
  e->ready = true;
  return 0;
}

int brellan_req_engine_alloc_ioc(brellan_req_engine *e) {
  const char *name = brellan_engine_name(e);
  // Again after a restart: the pools of the last bring-up go first.
  brellan_ioc_buffers_free(&e->ebo);
  // On the first call the pools have never been allocated, so the free function must accept an
  // empty pool. No buffer may still be in use when this runs.
  brellan_ioc_buffers_free(&e->ebf);
  brellan_ioc_buffers_free(&e->ebi);
  int rc = brellan_ioc_buffers_alloc(&e->ebo, BRELLAN_EBO_SLOTS, brellan_ebo_buffer_bytes(e->geo.ecc_chunk_bytes),
                                     e->env.pdev, e->env.node, name, "ebo");
  // Each later allocation runs only if the ones before it succeeded, so rc keeps the first
  // failure.
  if (rc == 0)
    rc = brellan_ioc_buffers_alloc(&e->ebf, BRELLAN_EBF_SLOTS, BRELLAN_EBF_BYTES, e->env.pdev, e->env.node, name,
                                   "ebf");
  if (rc == 0)
    rc = brellan_ioc_buffers_alloc(&e->ebi, BRELLAN_EBI_SLOTS,
                                   brellan_ebi_buffer_bytes(e->geo.sector_bytes, e->geo.max_transfer_bytes),
                                   e->env.pdev, e->env.node, name, "ebi");
  // A failure releases all three pools, including those not reached, so the engine ends up with
  // every pool or none.
  if (rc) {
    brellan_ioc_buffers_free(&e->ebo);
    brellan_ioc_buffers_free(&e->ebf);
    brellan_ioc_buffers_free(&e->ebi);
  }
  return rc;
}

void brellan_req_engine_teardown(brellan_req_engine *e) {
  // Makes a second teardown, or one after a refused geometry, do nothing.
  if (!e->ready) return;
  brellan_ioc_buffers_free(&e->ebo);
  brellan_ioc_buffers_free(&e->ebf);
  brellan_ioc_buffers_free(&e->ebi);
  if (e->ord_ring) kqor_free(e->ord_ring, sizeof(brellan_request *) * e->ord_slots);
  e->ord_ring = nullptr;
  // Only what brellan_req_engine_init set up is destroyed here; req_lock and req_cv are not
  // initialised there and are left alone.
  norwyn_condvar_destroy(&e->req_wait_cv);
  norwyn_destroy_spin(&e->req_wait_lock);
  norwyn_destroy_spin(&e->queue_lock);
  norwyn_destroy_spin(&e->rr_lock);
  norwyn_destroy_spin(&e->res_lock);
  norwyn_destroy_spin(&e->flush_lock);
  norwyn_destroy_spin(&e->app_lock);
  norwyn_destroy_spin(&e->issue_lock);
  norwyn_destroy_spin(&e->sched_lock);
  e->ready = false;
}
