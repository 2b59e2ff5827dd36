// The pipeline's side of a data log's channel; see brellan_log_pipe.h.
#include "kernel/brellan/logpipe/brellan_log_pipe.h"

#include <cerrno>

#include "kernel/brellan/engine/brellan_flush.h"
#include "kernel/brellan/engine/brellan_pool.h"
#include "kernel/brellan/engine/brellan_read_async.h"
#include "kernel/brellan/engine/brellan_record_append.h"
#include "kernel/brellan/engine/brellan_sync_ops.h"
#include "kernel/brellan/lebmap/brellan_lebmap.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/kqor_time.h"
#include "kernel/port/util/kqor_string.h"

namespace {

// The log knows the object only as the channel's opaque `pipe`; each slot gets it back through
// this cast, so the table must be used with the object it was built over.
brellan_log_pipe *of(void *pipe) { return static_cast<brellan_log_pipe *>(pipe); }

int slot_eb_usable(void *pipe, uint16_t eb) {
  brellan_log_pipe *p = of(pipe);
  return brellan_lebmap_eb_is_usable(p->lebmap, eb) ? 1 : 0;
}

// The table and the log change together under the lock, so brellan_log_pipe_registered cannot see
// one without the other. The engine's hook runs after the unlock, outside the spin lock.
void slot_register_log(void *pipe, const qor_log_channel_ops *ops, qor_log *log) {
  brellan_log_pipe *p = of(pipe);
  norwyn_spin_lock(&p->lock);
  p->log_ops = ops;
  p->log = log;
  norwyn_spin_unlock(&p->lock);
  // A log that goes takes its layout with it.
  brellan_req_engine *e = p->engine;
  if (!log && e->hooks.set_layout) e->hooks.set_layout(e->hooks.ctx, 0, 0, 0, 0);
}

void slot_set_layout(void *pipe, uint32_t opener_area, uint32_t footer_area, uint32_t sector_size,
                     uint32_t unit_size) {
  brellan_log_pipe *p = of(pipe);
  norwyn_spin_lock(&p->lock);
  p->opener_area = opener_area;
  p->footer_area = footer_area;
  p->sector_size = sector_size;
  p->unit_size = unit_size;
  norwyn_spin_unlock(&p->lock);
  // The pipeline's own position arithmetic follows the log's grid.
  brellan_req_engine *e = p->engine;
  // The slot has no return value, so a refusal can only be logged. The four values stored above
  // stay in the object even then.
  if (e->hooks.set_layout && e->hooks.set_layout(e->hooks.ctx, opener_area, footer_area, sector_size, unit_size))
    kqor_err("%s: the pipeline refused the log layout (opener %u, footer %u, unit %u)\n", brellan_engine_name(e),
             opener_area, footer_area, unit_size);
}

// An engine without this hook ignores the level silently.
void slot_set_fast_rescan(void *pipe, uint32_t level) {
  brellan_req_engine *e = of(pipe)->engine;
  if (e->hooks.set_fast_rescan) e->hooks.set_fast_rescan(e->hooks.ctx, level);
}

// The old append point has to be read before the move, as it cannot be asked for afterwards.
// *prev_eb is filled even when the move fails, so the caller must go by the return code.
int slot_set_append_point(void *pipe, uint64_t media_pos, uint16_t *prev_eb) {
  brellan_log_pipe *p = of(pipe);
  brellan_append_point before;
  brellan_get_append_point(p->engine, &before);
  int rc = brellan_sync_set_append_point(p->engine, media_pos, nullptr);
  if (prev_eb) *prev_eb = before.eb;
  return rc;
}

int slot_append_record(void *pipe, uint8_t opcode, uint64_t addr, const void *data, uint32_t len,
                       void (*done)(void *cookie, int status), void *cookie) {
  brellan_log_pipe *p = of(pipe);
  return brellan_record_append_async(p->engine, &p->format, p->record_class, opcode, addr, data, len, done, cookie);
}

int slot_barrier(void *pipe) {
  brellan_log_pipe *p = of(pipe);
  const brellan_sync_channel ch{p->engine, p->format};
  return brellan_sync_barrier(&ch, BRELLAN_SYNC_BARRIER_UNLESS_POWERCUT);
}

uint16_t slot_append_eb(void *pipe) {
  brellan_append_point at;
  brellan_get_append_point(of(pipe)->engine, &at);
  return at.eb;
}

int slot_advance_append_point(void *pipe, uint16_t eb, uint16_t *new_eb) {
  brellan_log_pipe *p = of(pipe);
  return brellan_sync_advance_append_point(p->engine, &p->format, eb, new_eb);
}

int slot_close_append_point(void *pipe, uint16_t eb) {
  brellan_log_pipe *p = of(pipe);
  return brellan_sync_close_append_point(p->engine, &p->format, eb, nullptr);
}

// Reads of the log's EBs without waiting, as the synchronous EB reads
// make them (no retries, no retry message).
int slot_read_eb_async(void *pipe, uint16_t eb, uint32_t offset, void *buf, uint32_t len, int may_wait,
                       void (*done)(void *cookie, int status), void *cookie) {
  // `may_wait` decides only whether allocating the request may wait; the completion goes to the
  // caller's `done` with its own cookie.
  return brellan_read_range_async(of(pipe)->engine, eb, offset, buf, len, REQ_NO_RETRY | REQ_NO_RETRY_MSG,
                                  may_wait ? BRELLAN_ALLOC_WAIT : 0u, done, cookie);
}

// Finds the media page that holds an offset of the EB and answers its number, its start within the
// EB and its length. If offset 40000 falls 7232 bytes into page 1, the start is 40000 - 7232 =
// 32768. On -EINVAL the three outputs are left untouched.
int slot_eb_page(void *pipe, uint16_t eb, uint32_t offset, uint32_t *page, uint32_t *start, uint32_t *bytes) {
  brellan_req_engine *e = of(pipe)->engine;
  uint16_t p = 0;
  uint32_t in_page = 0;
  brellan_media_pos_to_page(e, eb, offset, &p, &in_page);
  // A page number past the EB's end gets length 0 without asking the engine, and the next check
  // turns that into -EINVAL.
  const uint32_t len = p < e->geo.pages_per_eb ? brellan_media_page_len(e, eb, p) : 0;
  if (len == 0 || in_page >= len) return -EINVAL;
  *page = p;
  *start = offset - in_page;
  *bytes = len;
  return 0;
}

int32_t slot_client_state(void *pipe) { return qor_state_value(&of(pipe)->client); }

void slot_set_client_state(void *pipe, int32_t state) {
  // Any state may follow any other here: the log and the storage device
  // decide the moves, this object only keeps the value and wakes waiters.
  qor_transition_state(&of(pipe)->client, state, 0);
}

// Reads the channel state without a null check: brellan_log_pipe_init offers this slot only when
// the engine has one.
int32_t slot_channel_state(void *pipe) { return qor_state_value(of(pipe)->engine->env.channel); }

// Needs nothing from the object; the seconds are cut to 32 bits.
uint32_t slot_now(void *) { return uint32_t(kqor_get_seconds()); }

// Calls the service unchecked, like slot_nv_data below, because brellan_log_pipe_set_card puts
// either slot into the table only when the card gave the matching function.
void slot_eq_reset(void *pipe, uint16_t eb) {
  brellan_log_pipe *p = of(pipe);
  p->card.eq_reset(p->card.ctx, eb);
}

// Under the issue lock: card management copies its NV data, nothing more.
void slot_nv_data(void *pipe, uint8_t *out, uint32_t len) {
  brellan_log_pipe *p = of(pipe);
  p->card.nv_data(p->card.ctx, out, len);
}

}  // namespace

int brellan_log_pipe_init(brellan_log_pipe *p, brellan_req_engine *e, brellan_lebmap *lebmap,
                          const brellan_packet_format *format, uint32_t record_class) {
  // Checked before anything is written, so a refused call leaves the object as it was. A null LEB
  // map is accepted here and only takes the eb_usable slot away.
  if (!p || !e || !format || format->packet_payload_bytes == 0) return -EINVAL;
  // Zeroing comes before every other step: the registered log, the layout and the card services
  // all start out empty, and the state and lock set up below would be wiped by a later clear.
  kqor_memset(p, 0, sizeof(*p));
  p->engine = e;
  p->lebmap = lebmap;
  // The format is copied, so the caller's own may go away after this call; the slots pass the
  // object's copy to the engine.
  p->format = *format;
  p->record_class = record_class;
  qor_state_init(&p->client, "qor_client_state", QOR_CLIENT_DETACHED);
  norwyn_init_spin(&p->lock, "brellan_log_pipe");
  qor_log_pipe_ops &o = p->ops;
  o.eb_usable = lebmap ? slot_eb_usable : nullptr;
  o.register_log = slot_register_log;
  o.set_layout = slot_set_layout;
  o.set_fast_rescan = slot_set_fast_rescan;
  o.set_append_point = slot_set_append_point;
  o.append_record = slot_append_record;
  o.client_state = slot_client_state;
  o.set_client_state = slot_set_client_state;
  o.channel_state = e->env.channel ? slot_channel_state : nullptr;
  // Both stay null until brellan_log_pipe_set_card brings the services.
  o.nv_data = nullptr;
  o.eq_reset = nullptr;
  o.update_bank_layout = nullptr;
  o.now = slot_now;
  o.append_eb = slot_append_eb;
  o.advance_append_point = slot_advance_append_point;
  o.close_append_point = slot_close_append_point;
  o.barrier = slot_barrier;
  o.read_eb_async = slot_read_eb_async;
  o.eb_page = slot_eb_page;
  return 0;
}

void brellan_log_pipe_destroy(brellan_log_pipe *p) {
  // The engine pointer marks a live object. It is cleared at the end, which makes a second destroy
  // do nothing, and so does destroying an object that was only zeroed.
  if (!p || !p->engine) return;
  qor_state_destroy(&p->client);
  norwyn_destroy_spin(&p->lock);
  p->engine = nullptr;
}

// Both slots are worked out anew on each call, so a null card or a missing service also withdraws
// a slot offered earlier. Only the struct is copied: what `ctx` points to must outlive its use by
// the log. A table copied before this call keeps its old slots.
void brellan_log_pipe_set_card(brellan_log_pipe *p, const brellan_log_pipe_card *card) {
  p->card = card ? *card : brellan_log_pipe_card{};
  p->ops.eq_reset = p->card.eq_reset ? slot_eq_reset : nullptr;
  p->ops.nv_data = p->card.nv_data ? slot_nv_data : nullptr;
}

const qor_log_pipe_ops *brellan_log_pipe_ops(const brellan_log_pipe *p) { return &p->ops; }

// Both values are read under one lock, so they belong to the same registration. Either output may
// be null when the caller wants just the other.
void brellan_log_pipe_registered(brellan_log_pipe *p, const qor_log_channel_ops **ops, qor_log **log) {
  norwyn_spin_lock(&p->lock);
  if (ops) *ops = p->log_ops;
  if (log) *log = p->log;
  norwyn_spin_unlock(&p->lock);
}
