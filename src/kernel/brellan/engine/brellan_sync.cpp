// Synchronous requests: set-up helpers, submission and the wait; see
// brellan_sync.h.
#include "kernel/brellan/engine/brellan_sync.h"

#include "kernel/brellan/engine/brellan_pool.h"
#include "kernel/brellan/engine/brellan_queue.h"
#include "kernel/port/util/kqor_string.h"

namespace {
const brellan_sync_card_ops *g_card_ops = nullptr;
}  // namespace

void brellan_sync_set_card_ops(const brellan_sync_card_ops *ops) {
  __atomic_store_n(&g_card_ops, ops, __ATOMIC_RELEASE);
}

int brellan_sync_powercut_flush_enabled(brellan_req_engine *e) {
  const brellan_sync_card_ops *ops = __atomic_load_n(&g_card_ops, __ATOMIC_ACQUIRE);
  if (ops && ops->powercut_flush_enabled) return ops->powercut_flush_enabled(e) ? 1 : 0;
  return e && e->geo.powercut_flush ? 1 : 0;
}

void brellan_request_set_identity(brellan_request *r, const brellan_packet_format *id) {
  if (!id) return;
  r->eb_header_bytes = id->eb_header_bytes;
  r->eb_tail_bytes = id->eb_footer_bytes;
  r->packet_size = id->packet_payload_bytes;
  r->packet_span = id->packet_stride_bytes;
}

uint32_t brellan_sync_barrier_class(const brellan_sync_channel *ch, uint32_t flags) {
  if (flags & BRELLAN_SYNC_BARRIER_ALWAYS) return BRELLAN_SYNC_CLASS_ORDERED;
  if ((flags & BRELLAN_SYNC_BARRIER_UNLESS_POWERCUT) && !brellan_sync_powercut_flush_enabled(ch ? ch->pipeline : nullptr))
    return BRELLAN_SYNC_CLASS_ORDERED;
  return BRELLAN_SYNC_CLASS_NONE;
}

void brellan_ioctx_complete(norwyn_ioctx *io) { brellan_ioctx_signal_done(io->engine, io); }

void brellan_ioctx_wait(norwyn_ioctx *io) { brellan_ioctx_wait_done(io->engine, io); }

int brellan_ioctx_submit_wait(norwyn_ioctx *io, uint64_t *addr_out, uint8_t *mask_out, brellan_callback_fn callback) {
  brellan_request *r = io->request;
  r->flags |= REQ_SYNC_WAIT;
  r->callback = callback;
  // A validation error is also the request's status: the request still
  // completes through the fail queue, so the wait below always ends.
  (void)norwyn_make_request(r);
  brellan_ioctx_wait(io);
  // From here on the request is ours again: the completion marked the
  // context done as its last step.
  const int32_t status = r->status;
  if (mask_out) kqor_memcpy(mask_out, r->fail_mask, BRELLAN_FAIL_MASK_BYTES);
  if (addr_out) *addr_out = r->addr;
  brellan_free_request(r);
  return status;
}

int brellan_ioctx_submit_wait_plain(norwyn_ioctx *io, uint64_t *addr_out, uint8_t *mask_out) {
  return brellan_ioctx_submit_wait(io, addr_out, mask_out, nullptr);
}
