// The destager's reading thread; see qor_destager_thread.h.
#include "kernel/agents/destager/qor_destager_thread.h"

#include <cerrno>
#include <cstring>

#include "kernel/core/hooks/qor_ambryl_hooks.h"
#include "kernel/log/bitmap/qor_log_vbm.h"
#include "kernel/log/digest/qor_digest.h"
#include "kernel/log/entry/qor_log_entry.h"
#include "kernel/log/iowait/qor_io_wait.h"
#include "kernel/log/leb/qor_leb.h"
#include "kernel/log/qor_log.h"
#include "kernel/log/qor_mblk.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/kqor_mem.h"
#include "kernel/port/shim/kqor_time.h"
#include "kernel/port/shim/vmalloc_esx.h"

namespace {

constexpr uint32_t kHeaderEntry = 16;
constexpr uint32_t kRunUnits = 64;    // most packets of one run's read
constexpr uint32_t kReadWindow = 4;   // runs read side by side
constexpr uint64_t kNoAddr = ~0ull;
constexpr uint64_t kRequestMask = QOR_DSTG_REQ_STOP | QOR_DSTG_REQ_HAND_OVER | QOR_DSTG_REQ_GROOMER |
                                  QOR_DSTG_REQ_RETURNED;

const char *dev(const qor_destager *ds) { return kqor_dev_name(ds->log->bus_name); }
uint64_t now(const qor_destager *ds) { return ds->ops.now_us ? ds->ops.now_us(ds->ops.ctx) : norwyn_getmicrotime(); }

void push(qor_destage_list *l, qor_destage_buffer *b) {
  b->next = nullptr;
  if (l->tail) l->tail->next = b;
  else l->head = b;
  l->tail = b;
  l->count++;
}
qor_destage_buffer *pop(qor_destage_list *l) {
  qor_destage_buffer *b = l->head;
  if (!b) return nullptr;
  l->head = b->next;
  if (!l->head) l->tail = nullptr;
  b->next = nullptr;
  l->count--;
  return b;
}

void reset_buffer(qor_destage_buffer *b) {
  for (uint32_t i = 0; i < b->used; i++) b->addr[i] = kNoAddr;
  b->used = 0;
  b->last = 0;
  b->job = nullptr;
  b->first_pos = b->last_pos = ~0u;
  b->leb = QOR_LEB_NONE;
  b->leb_seq = 0;
}

// ---- the defaults over the log ----

int default_read(qor_destager *ds, uint16_t eb, uint32_t pos, uint32_t n, uint8_t *buf) {
  const qor_log_channel *ch = &ds->log->channel;
  const qor_log_layout *ly = &ds->log->lebs.layout;
  if (!ch->ops || !ch->ops->read_eb) return -EOPNOTSUPP;
  return ch->ops->read_eb(ch->pipe, eb, ly->opener_area + pos * ly->unit_size, buf, n * ly->unit_size);
}

// The chunk block of the packet-state map holding packet `pos`: 0 with a
// reference in *out, or the lookup's error (-ENOENT: never written).
int digest_block(qor_log_lebs *l, uint16_t eb, uint32_t pos, int mode, qor_mblk **out, uint32_t *offset,
                 uint32_t *in_chunk) {
  if (!l->core || !qor_log_in_range(l, eb)) return -EINVAL;
  const uint32_t units = qor_log_eb_data_units(l, eb);
  if (pos >= units) return -EINVAL;
  uint32_t count, chunk, base;
  qor_digest_split_range(pos, units, &count, offset, &chunk, &base);
  *in_chunk = count - *offset;
  return qor_mblk_lookup(out, l->core, QOR_DIGEST_KIND, qor_digest_block_addr(l, eb, chunk), mode);
}

int default_dirty(qor_destager *ds, uint16_t eb, uint32_t pos) { return qor_destager_packet_dirty(&ds->log->lebs, eb, pos); }

int default_clear(qor_destager *ds, uint16_t eb, uint32_t pos, uint32_t n) {
  qor_log_lebs *l = &ds->log->lebs;
  while (n) {
    qor_mblk *b = nullptr;
    uint32_t offset = 0, left = 0;
    const int rc = digest_block(l, eb, pos, QOR_MBLK_FIND_OR_CREATE, &b, &offset, &left);
    if (rc) return rc;
    const uint32_t k = n < left ? n : left;
    uint64_t local[16] = {};
    qor_leb_record *r = &l->lebs[eb];
    norwyn_spin_lock(&r->bitmap_lock);
    qor_digest_clear_bit0_range(static_cast<uint8_t *>(qor_mblk_data(b)), offset, k, local);
    qor_digest_hist_add(local, r->hist);
    norwyn_spin_unlock(&r->bitmap_lock);
    norwyn_spin_lock(&l->cachebits);
    qor_digest_hist_add(local, l->log_hist);
    norwyn_spin_unlock(&l->cachebits);
    qor_mblk_mark_dirty(b);
    qor_mblk_put(l->core, b);
    pos += k;
    n -= k;
  }
  return 0;
}

// Starts the read of `n` whole units from packet `pos` of an EB into the
// wait's payload; the wait completes with the read's status (at once for
// a waiting read, or for one that could not be started).
void start_read(qor_destager *ds, uint16_t eb, uint32_t pos, uint32_t n, qor_io_wait *w) {
  const qor_log_channel *ch = &ds->log->channel;
  const qor_log_layout *ly = &ds->log->lebs.layout;
  int rc;
  if (ds->ops.read_units_async) {
    rc = ds->ops.read_units_async(ds->ops.ctx, eb, pos, n, w->payload, qor_io_wait_read_done, w);
  } else if (ds->ops.read_units) {
    qor_io_wait_read_done(w, ds->ops.read_units(ds->ops.ctx, eb, pos, n, w->payload));
    return;
  } else if (ch->ops && ch->ops->read_eb_async) {
    // The thread may wait for a request here (no lock held).
    rc = ch->ops->read_eb_async(ch->pipe, eb, ly->opener_area + pos * ly->unit_size, w->payload, n * ly->unit_size, 1,
                                qor_io_wait_read_done, w);
  } else {
    qor_io_wait_read_done(w, default_read(ds, eb, pos, n, w->payload));
    return;
  }
  if (rc) qor_io_wait_read_done(w, rc);
}
int is_dirty(qor_destager *ds, uint16_t eb, uint32_t pos) {
  return ds->ops.packet_dirty ? ds->ops.packet_dirty(ds->ops.ctx, eb, pos) : default_dirty(ds, eb, pos);
}
int clear_dirty(qor_destager *ds, uint16_t eb, uint32_t pos, uint32_t n) {
  return ds->ops.clear_dirty ? ds->ops.clear_dirty(ds->ops.ctx, eb, pos, n) : default_clear(ds, eb, pos, n);
}
uint64_t dirty_left(qor_destager *ds, uint16_t eb) {
  if (ds->ops.dirty_packets) return ds->ops.dirty_packets(ds->ops.ctx, eb);
  return qor_destager_dirty_packets(&ds->log->lebs, eb);
}

// ---- objects ----

void free_buffer(qor_destager *ds, qor_destage_buffer *b) {
  if (!b) return;
  const uint32_t sector = ds->sector_size;
  kqor_vfree(b->data, size_t(QOR_DSTG_BUFFER_UNITS) * sector);
  kqor_vfree(b->addr, sizeof(uint64_t) * QOR_DSTG_BUFFER_UNITS);
  kqor_vfree(b->headers, size_t(kHeaderEntry) * QOR_DSTG_BUFFER_UNITS);
  kqor_free(b, sizeof(*b));
}

// The log stops telling this destager of overwrites (while the log
// still exists: a thread a stop left behind frees the destager later).
void unhook(qor_destager *ds) {
  qor_log_lebs *l = &ds->log->lebs;
  norwyn_spin_lock(&ds->lock);
  if (l->hook_ctx == ds) {
    l->packets_overwritten = nullptr;
    l->hook_ctx = nullptr;
  }
  norwyn_spin_unlock(&ds->lock);
}

// Waits until no groomer claim is inside the destager (a stopping
// destager sends every claimer away at once).
void wait_claimers(qor_destager *ds) {
  norwyn_spin_lock(&ds->lock);
  while (ds->claimers) norwyn_condvar_timedwait(&ds->cv, &ds->lock, 10000);
  norwyn_spin_unlock(&ds->lock);
}

void free_all(qor_destager *ds) {
  wait_claimers(ds);
  for (qor_destage_buffer *&b : ds->buf) {
    free_buffer(ds, b);
    b = nullptr;
  }
  qor_destager_fini(ds);
  kqor_free(ds, sizeof(*ds));
}

qor_destage_buffer *new_buffer(qor_destager *ds) {
  auto *b = static_cast<qor_destage_buffer *>(kqor_malloc(sizeof(qor_destage_buffer)));
  if (!b) return nullptr;
  std::memset(b, 0, sizeof(*b));
  b->data = static_cast<uint8_t *>(kqor_vmalloc(size_t(QOR_DSTG_BUFFER_UNITS) * ds->sector_size));
  b->addr = static_cast<uint64_t *>(kqor_vmalloc(sizeof(uint64_t) * QOR_DSTG_BUFFER_UNITS));
  b->headers = static_cast<uint8_t *>(kqor_vmalloc(size_t(kHeaderEntry) * QOR_DSTG_BUFFER_UNITS));
  if (!b->data || !b->addr || !b->headers) {
    free_buffer(ds, b);
    return nullptr;
  }
  std::memset(b->headers, 0, size_t(kHeaderEntry) * QOR_DSTG_BUFFER_UNITS);
  for (uint32_t i = 0; i < QOR_DSTG_BUFFER_UNITS; i++) b->addr[i] = kNoAddr;
  b->self = b;
  b->ds = ds;
  b->used = 0;
  reset_buffer(b);
  return b;
}

// A buffer back on the free list ("qor_dstg" held).
void to_free(qor_destager *ds, qor_destage_buffer *b) {
  reset_buffer(b);
  if (ds->free_list.count == 0) ds->blocking &= ~uint64_t(QOR_DSTG_BLOCK_NO_BUFFER);
  push(&ds->free_list, b);
  if (ds->free_list.count == QOR_DSTG_BUFFERS && (ds->blocking & QOR_DSTG_BLOCK_ALL_OUT)) {
    ds->blocking &= ~uint64_t(QOR_DSTG_BLOCK_ALL_OUT);
    if (ds->filled.count) ds->requests |= QOR_DSTG_REQ_HAND_OVER;
  }
}

// ---- the thread's steps; each is entered and left with "qor_dstg" held ----

// Finishes the current LEB (the finish takes the lock itself).
void finish(qor_destager *ds) {
  const uint32_t dirty = ds->dirty_read_leb;
  norwyn_spin_unlock(&ds->lock);
  qor_destager_finish_leb(ds, dirty);
  norwyn_spin_lock(&ds->lock);
  ds->handed_this_leb = 0;
  if (ds->pending_delay && ds->job) {
    ds->blocking |= QOR_DSTG_BLOCK_PAUSE;
    ds->deadline = now(ds) + ds->pending_delay;
  }
}

uint32_t entry_pos(const qor_destage_buffer *b, uint32_t i) {
  uint32_t p = 0;
  std::memcpy(&p, b->headers + size_t(i) * kHeaderEntry + 8, 4);
  return p;
}

uint16_t append_eb(const qor_destager *ds) {
  const qor_log_channel *ch = &ds->log->channel;
  return ch->ops && ch->ops->append_eb ? ch->ops->append_eb(ch->pipe) : QOR_LEB_NONE;
}

// Whether returned data of `b` may be dropped from the map instead of
// cleaned: the groomer is urgent and the buffer's LEB is the log's oldest
// and not the one appended to.
bool may_ditch(qor_destager *ds, const qor_destage_buffer *b) {
  if (!ds->ops.urgent || !ds->ops.over_limit || !ds->ops.unmap_upto || !ds->ops.urgent(ds->ops.ctx)) return false;
  qor_log_lebs *l = &ds->log->lebs;
  norwyn_spin_lock(&l->lock);
  const bool oldest = l->head == b->leb;
  norwyn_spin_unlock(&l->lock);
  return oldest && append_eb(ds) != b->leb;
}

// Unmaps a run of returned data (where it still maps to this LEB's data
// or older) and takes it off its unit's usage. False when the log failed.
bool ditch(qor_destager *ds, const qor_destage_buffer *b, uint64_t lba, uint32_t n) {
  uint64_t freed = 0;
  int err = 0;
  const int step = qor_destager_ditch_run(&ds->ops, b->leb_seq, lba, n, &freed, &err);
  if (step == QOR_DITCH_UNMAP_FAILED) {
    kqor_print(KQOR_ERR_PREFIX "%s: Destager failed to ditch sectors for range start %lu len %lu (%d)\n", dev(ds),
               (unsigned long)lba, (unsigned long)n, err);
    qor_log_fail(ds->log, QOR_LOG_FAIL_APPEND_EB_STATE, lba, n);
    return false;
  }
  norwyn_spin_lock(&ds->lock);
  ds->ditched += freed;
  norwyn_spin_unlock(&ds->lock);
  if (step == QOR_DITCH_NO_UNITS) {
    kqor_print(KQOR_ERR_PREFIX "destager failed to ditch\n");
  } else if (step == QOR_DITCH_ACCOUNT_FAILED) {
    kqor_print(KQOR_ERR_PREFIX "%s: Destager failed to update VSU accounting: %d\n", dev(ds), err);
    qor_log_fail(ds->log, QOR_LOG_FAIL_APPEND_EB_STATE, lba, n);
    return false;
  }
  return true;
}

// Cleans a returned buffer: each run of entries with an address and
// consecutive positions (and logical addresses) has its dirty bits
// cleared, or is ditched (may_ditch, and its unit over its limit). The
// addresses are read under "qor_dstg": an overwrite of a packet clears its
// entry meanwhile.
void clean(qor_destager *ds, qor_destage_buffer *b) {
  qor_log_lebs *l = &ds->log->lebs;
  norwyn_spin_lock(&l->lock);
  const bool reused = b->leb >= l->eb_span || l->lebs[b->leb].sequence != b->leb_seq;
  norwyn_spin_unlock(&l->lock);
  if (reused) return;
  const bool ditching = may_ditch(ds, b);
  for (uint32_t i = 0; i < b->used;) {
    norwyn_spin_lock(&ds->lock);
    const uint64_t lba = b->addr[i];
    uint32_t k = 1;
    if (lba != kNoAddr) {
      const uint32_t first = entry_pos(b, i);
      while (i + k < b->used && b->addr[i + k] == lba + k && entry_pos(b, i + k) == first + k) k++;
    }
    norwyn_spin_unlock(&ds->lock);
    if (lba == kNoAddr) {
      i++;
      continue;
    }
    const uint32_t first = entry_pos(b, i);
    if (ditching && ds->ops.over_limit(ds->ops.ctx, lba)) {
      if (!ditch(ds, b, lba, k)) return;
    } else if (clear_dirty(ds, b->leb, first, k)) {
      kqor_print(KQOR_ERR_PREFIX "%s: destager failed to clean\n", dev(ds));
    }
    i += k;
  }
}

// The log tells of dirty packets overwritten: their entries in the buffers
// lose their address, so they are neither cleaned nor ditched.
void on_overwritten(void *ctx, uint16_t eb, uint32_t first, uint32_t count) {
  auto *ds = static_cast<qor_destager *>(ctx);
  norwyn_spin_lock(&ds->lock);
  for (qor_destage_buffer *b : ds->buf) {
    if (!b || b->leb != eb || !b->used || b->first_pos == ~0u) continue;
    if (b->last_pos < first || b->first_pos >= first + uint64_t(count)) continue;
    for (uint32_t i = 0; i < b->used; i++) {
      const uint32_t p = entry_pos(b, i);
      if (p >= first && p - first < count) b->addr[i] = kNoAddr;
    }
  }
  norwyn_spin_unlock(&ds->lock);
}

void clean_returned(qor_destager *ds) {
  while (qor_destage_buffer *b = pop(&ds->returned)) {
    if (!ds->returned.count) ds->requests &= ~uint64_t(QOR_DSTG_REQ_RETURNED);
    norwyn_spin_unlock(&ds->lock);
    clean(ds, b);
    norwyn_spin_lock(&ds->lock);
    to_free(ds, b);
    if (ds->free_list.count == QOR_DSTG_BUFFERS && ds->mode == QOR_DSTG_READ) finish(ds);
  }
  ds->requests &= ~uint64_t(QOR_DSTG_REQ_RETURNED);
}

void hand_over(qor_destager *ds) {
  // After the product said it takes no more, nothing is handed over until
  // every buffer is back.
  while (!(ds->blocking & QOR_DSTG_BLOCK_ALL_OUT) && ds->filled.count) {
    qor_destage_buffer *b = pop(&ds->filled);
    ds->handed++;
    ds->handed_this_leb = 1;
    norwyn_spin_unlock(&ds->lock);
    const uint32_t delay = qor_ambryl_destage_buffer(b);
    norwyn_spin_lock(&ds->lock);
    if (delay == QOR_AMBRYL_NO_MORE_BUFFERS) {
      ds->blocking |= QOR_DSTG_BLOCK_ALL_OUT;
      ds->product_delay = 0;
    } else {
      ds->product_delay = delay;
    }
    if (!ds->filling && ds->free_list.count == 0 && ds->filled.count == 0 && ds->job) {
      qor_destage_job *job = ds->job;
      norwyn_spin_unlock(&ds->lock);
      qor_ambryl_buffers_out(job);
      norwyn_spin_lock(&ds->lock);
    }
  }
  ds->requests &= ~uint64_t(QOR_DSTG_REQ_HAND_OVER);
}

void groomer_request(qor_destager *ds) {
  while (ds->requests & QOR_DSTG_REQ_GROOMER) {
    switch (ds->mode) {
      case QOR_DSTG_CHOSEN:
      case QOR_DSTG_FINISHED:
        ds->requests &= ~uint64_t(QOR_DSTG_REQ_GROOMER);
        ds->mode = QOR_DSTG_IDLE;
        ds->leb = QOR_LEB_NONE;
        norwyn_condvar_broadcast(&ds->cv);
        break;
      case QOR_DSTG_READING:
      case QOR_DSTG_READ:
        // What is not handed over yet goes back unread; what the product
        // holds comes back through its return and is cleaned then.
        if (ds->filling) to_free(ds, ds->filling);
        ds->filling = nullptr;
        while (qor_destage_buffer *b = pop(&ds->filled)) to_free(ds, b);
        ds->mode = QOR_DSTG_GIVEN_UP;
        finish(ds);
        break;
      default:
        ds->requests &= ~uint64_t(QOR_DSTG_REQ_GROOMER);
        norwyn_condvar_broadcast(&ds->cv);
        break;
    }
  }
}

// A stop or the groomer's claim ends a fill: reads still in flight are let
// go (their waits own what they read into).
bool fill_ends(const qor_destager *ds) {
  return (__atomic_load_n(&ds->requests, __ATOMIC_ACQUIRE) & (QOR_DSTG_REQ_STOP | QOR_DSTG_REQ_GROOMER)) != 0;
}
bool fill_ends_cb(void *arg) { return fill_ends(static_cast<const qor_destager *>(arg)); }

// One run's read in flight.
struct run_read {
  qor_io_wait *w;
  uint32_t pos, n;
};

// Records the dirty packets of one completed run in the buffer being
// filled (clean ones are skipped; a dirty record of the driver's own is
// made clean at once).
void take_run(qor_destager *ds, qor_destage_buffer *b, uint16_t eb, const run_read *rr) {
  const uint32_t unit = ds->log->lebs.layout.unit_size;
  const uint32_t sector = ds->sector_size;
  const uint32_t pos = rr->pos, take = rr->n;
  if (rr->w->status) {
    kqor_print(KQOR_ERR_PREFIX "%s: destager error %d during read of dirty data on eb %d\n", dev(ds), rr->w->status,
               int(eb));
    return;
  }
  // The dirty test takes the LEB's bitmap lock, which comes before
  // "qor_dstg"; the entries are recorded under "qor_dstg" (an overwrite
  // clears entries of the buffers under it).
  uint8_t dirty[kRunUnits];
  for (uint32_t i = 0; i < take; i++) dirty[i] = uint8_t(is_dirty(ds, eb, pos + i) != 0);
  norwyn_spin_lock(&ds->lock);
  for (uint32_t i = 0; i < take; i++) {
    if (!dirty[i]) continue;
    const uint8_t *u = rr->w->payload + size_t(i) * unit;
    // A record of the driver's own (not user data) is nothing the
    // product destages: it is made clean here, or its LEB would be
    // chosen again for it on every pass.
    if (qor_log_op_class(reinterpret_cast<const qor_packet_header *>(u)->opcode) != 0x90) {
      dirty[i] = 2;
      continue;
    }
    dirty[i] = 0;
    const uint32_t e = b->used++;
    uint8_t *h = b->headers + size_t(e) * kHeaderEntry;
    std::memcpy(h, u, QOR_LOG_PACKET_HEADER_BYTES);
    const uint32_t p = pos + i;
    std::memcpy(h + 8, &p, 4);
    std::memcpy(b->data + size_t(e) * sector, u + QOR_LOG_PACKET_HEADER_BYTES, sector);
    const auto *hdr = reinterpret_cast<const qor_packet_header *>(u);
    b->addr[e] = qor_packet_addr(hdr);
    __atomic_add_fetch(&ds->dirty_read_leb, 1u, __ATOMIC_RELAXED);
    if (b->first_pos == ~0u) b->first_pos = p;
    b->last_pos = p;
  }
  norwyn_spin_unlock(&ds->lock);
  for (uint32_t i = 0; i < take; i++)
    if (dirty[i] == 2 && clear_dirty(ds, eb, pos + i, 1))
      kqor_print(KQOR_ERR_PREFIX "%s: destager failed to clean\n", dev(ds));
}

// Reads the next dirty valid packets of the current LEB into the buffer
// being filled; true when the LEB is read completely. Up to kReadWindow
// runs are read side by side, each with room reserved in the buffer for
// all its packets, and taken in position order as they complete.
bool fill(qor_destager *ds) {
  qor_log_lebs *l = &ds->log->lebs;
  qor_destage_buffer *b = ds->filling;
  const uint16_t eb = ds->leb;
  const uint32_t unit = l->layout.unit_size;
  uint32_t pos = ds->pos;
  norwyn_spin_unlock(&ds->lock);
  run_read win[kReadWindow];
  uint32_t head = 0, count = 0, reserved = 0;
  bool planning = true;
  for (;;) {
    if (fill_ends(ds)) break;
    while (planning && count < kReadWindow && pos < ds->examine && b->used + reserved < QOR_DSTG_BUFFER_UNITS &&
           dirty_left(ds, eb) != 0) {
      uint32_t room = QOR_DSTG_BUFFER_UNITS - b->used - reserved;
      if (room > ds->scratch_units) room = ds->scratch_units;
      uint32_t at = pos;
      const uint32_t n = qor_log_vbm_next_run(l, eb, &at, ds->examine, room < 2 ? 2 : room);
      if (n == 0) {
        pos = ds->examine;
        planning = false;
        break;
      }
      const uint32_t take = n > room ? room : n;
      qor_io_wait *w = qor_io_wait_new(take * unit, "qor_dstg_read");
      if (!w) {
        planning = false;  // tried again on the next fill
        break;
      }
      pos = at;
      run_read *rr = &win[(head + count) % kReadWindow];
      rr->w = w;
      rr->pos = at;
      rr->n = take;
      count++;
      reserved += take;
      start_read(ds, eb, at, take, w);
      pos = at + take;
    }
    if (!count) break;
    run_read *rr = &win[head];
    // Waited for until a stop or a claim, then let go at once: nothing is
    // lost, the run stays dirty for a later pass.
    if (qor_io_wait_until(rr->w, 0, fill_ends_cb, ds)) break;
    take_run(ds, b, eb, rr);
    qor_io_wait_put(rr->w);
    reserved -= rr->n;
    head = (head + 1) % kReadWindow;
    count--;
  }
  if (count) {
    // Ended with reads in flight: the next fill starts again at the first
    // run not taken.
    pos = win[head].pos;
    for (; count; count--, head = (head + 1) % kReadWindow) qor_io_wait_put(win[head].w);
  }
  norwyn_spin_lock(&ds->lock);
  ds->pos = pos;
  return pos >= ds->examine || dirty_left(ds, eb) == 0;
}

// One step of work; false when the thread has to wait.
bool work(qor_destager *ds) {
  switch (ds->mode) {
    case QOR_DSTG_IDLE:
    case QOR_DSTG_FINISHED: {
      const uint16_t ap = append_eb(ds);
      norwyn_spin_unlock(&ds->lock);
      const int chosen = qor_destager_choose_leb(ds, ap);
      norwyn_spin_lock(&ds->lock);
      if (!chosen) {
        if (ds->job && ds->pending_delay) ds->deadline = now(ds) + ds->pending_delay;
        return false;
      }
      return true;
    }
    case QOR_DSTG_CHOSEN:
      ds->mode = QOR_DSTG_READING;
      ds->pos = 0;
      ds->examine = qor_log_eb_data_units(&ds->log->lebs, ds->leb);
      ds->handed_this_leb = 0;
      return true;
    case QOR_DSTG_READING: {
      if (!ds->filling) {
        ds->filling = pop(&ds->free_list);
        if (!ds->filling) {
          ds->blocking |= QOR_DSTG_BLOCK_NO_BUFFER;
          return false;
        }
        ds->filling->leb = ds->leb;
        ds->filling->leb_seq = ds->leb_seq;
        ds->filling->job = ds->job;
      }
      const bool done = fill(ds);
      if (ds->mode != QOR_DSTG_READING) return true;  // given up meanwhile
      qor_destage_buffer *b = ds->filling;
      if (b && (b->used == QOR_DSTG_BUFFER_UNITS || (done && b->used))) {
        b->last = done ? 1 : 0;
        ds->filling = nullptr;
        push(&ds->filled, b);
        ds->requests |= QOR_DSTG_REQ_HAND_OVER;
      }
      if (!done) return true;
      if (ds->filling) {
        to_free(ds, ds->filling);
        ds->filling = nullptr;
      }
      ds->mode = QOR_DSTG_READ;
      if (!ds->handed_this_leb && ds->filled.count == 0 && ds->job && qor_ambryl_handler(6)) {
        // Nothing dirty here after all: the job goes back to the product
        // with the LEB (it may install the next one from the handler; the
        // finish accounts to that one, or to none).
        qor_destage_job *job = ds->job;
        const uint16_t leb = ds->leb;
        ds->job = nullptr;
        ds->blocking |= QOR_DSTG_BLOCK_NO_JOB;
        norwyn_spin_unlock(&ds->lock);
        (void)qor_ambryl_leb_empty(job, leb);
        norwyn_spin_lock(&ds->lock);
      }
      return true;
    }
    case QOR_DSTG_READ:
      if (ds->filled.count) return true;  // hand them over first
      if (ds->free_list.count == QOR_DSTG_BUFFERS) {
        finish(ds);
        return true;
      }
      ds->blocking |= QOR_DSTG_BLOCK_ALL_OUT;
      return false;
    case QOR_DSTG_GIVEN_UP:
      finish(ds);
      return true;
    default:
      ds->mode = QOR_DSTG_IDLE;
      return true;
  }
}

// How long to sleep ("qor_dstg" held).
uint64_t sleep_for(qor_destager *ds) {
  if (!ds->job) {
    ds->blocking |= QOR_DSTG_BLOCK_NO_JOB;
    return QOR_DSTG_SLEEP_US;
  }
  if (ds->job->kind != 0 || !ds->deadline) {
    ds->blocking &= ~uint64_t(QOR_DSTG_BLOCK_PAUSE);
    return QOR_DSTG_SLEEP_US;
  }
  const uint64_t t = now(ds);
  if (t >= ds->deadline) {
    ds->blocking &= ~uint64_t(QOR_DSTG_BLOCK_PAUSE);
    ds->deadline = 0;
    ds->pending_delay = 0;
    return QOR_DSTG_SLEEP_US;
  }
  ds->blocking |= QOR_DSTG_BLOCK_PAUSE;
  const uint64_t left = ds->deadline - t;
  return left < QOR_DSTG_SLEEP_US ? left : QOR_DSTG_SLEEP_US;
}

int thread_main(void *arg) {
  auto *ds = static_cast<qor_destager *>(arg);
  norwyn_spin_lock(&ds->lock);
  for (;;) {
    const uint64_t wait = sleep_for(ds);
    const bool hold = !ds->job || ds->job->kind != 0;
    if (!(ds->requests & kRequestMask) && (ds->blocking || hold)) {
      norwyn_condvar_timedwait(&ds->cv, &ds->lock, wait ? wait : 1);
      (void)sleep_for(ds);
    }
    if (ds->requests & QOR_DSTG_REQ_STOP) break;
    if (ds->requests & QOR_DSTG_REQ_RETURNED) clean_returned(ds);
    if (ds->requests & QOR_DSTG_REQ_GROOMER) groomer_request(ds);
    if (ds->requests & QOR_DSTG_REQ_HAND_OVER) hand_over(ds);
    if (!ds->job || ds->job->kind != 0) continue;
    while (!ds->blocking && !(ds->requests & kRequestMask))
      if (!work(ds)) break;
  }
  ds->requests |= QOR_DSTG_REQ_EXITED;
  const bool abandoned = ds->abandoned != 0;
  norwyn_condvar_broadcast(&ds->cv);
  norwyn_spin_unlock(&ds->lock);
  if (abandoned) free_all(ds);
  return 0;
}

}  // namespace

int qor_destager_start(struct qor_log *log, const struct qor_destager_ops *ops, const char *name,
                       struct qor_destager **out) {
  *out = nullptr;
  auto *ds = static_cast<qor_destager *>(kqor_malloc(sizeof(qor_destager)));
  if (!ds) return -ENOMEM;
  qor_destager_init(ds, log, ops);
  ds->scratch_units = kRunUnits;
  bool ok = true;
  for (uint32_t i = 0; ok && i < QOR_DSTG_BUFFERS; i++) {
    ds->buf[i] = new_buffer(ds);
    ok = ds->buf[i] != nullptr;
    if (ok) push(&ds->free_list, ds->buf[i]);
  }
  if (!ok) {
    free_all(ds);
    return -ENOMEM;
  }
  ds->threaded = 1;
  if (log->lebs.layout.cache_format && !log->lebs.packets_overwritten) {
    log->lebs.hook_ctx = ds;
    log->lebs.packets_overwritten = on_overwritten;
  }
  const int rc = norwyn_create_kthread(thread_main, ds, -1, "%s-%s-destager", name ? name : "",
                                       kqor_dev_name(log->bus_name));
  if (rc < 0) {
    unhook(ds);
    free_all(ds);
    return rc;
  }
  *out = ds;
  return 0;
}

void qor_destager_cancel_claims(struct qor_destager *ds) {
  if (!ds) return;
  norwyn_spin_lock(&ds->lock);
  ds->requests |= QOR_DSTG_REQ_STOP;
  norwyn_condvar_broadcast(&ds->cv);
  norwyn_spin_unlock(&ds->lock);
}

int qor_destager_stop(struct qor_destager *ds, uint64_t limit_us) {
  if (!ds) return 0;
  unhook(ds);
  const uint64_t since = norwyn_getmicrotime();
  norwyn_spin_lock(&ds->lock);
  ds->requests |= QOR_DSTG_REQ_STOP;
  norwyn_condvar_broadcast(&ds->cv);
  while (!(ds->requests & QOR_DSTG_REQ_EXITED)) {
    const uint64_t spent = norwyn_getmicrotime() - since;
    if (spent >= limit_us) {
      // The thread is inside a read or a product call: it frees all on
      // its way out.
      ds->abandoned = 1;
      norwyn_spin_unlock(&ds->lock);
      kqor_print(KQOR_ERR_PREFIX "%s: destager did not stop in time; it is left to finish on its own\n", dev(ds));
      return -ETIMEDOUT;
    }
    const uint64_t left = limit_us - spent;
    norwyn_condvar_timedwait(&ds->cv, &ds->lock, left < 100000 ? left : 100000);
  }
  norwyn_spin_unlock(&ds->lock);
  free_all(ds);
  return 0;
}

void qor_destager_return_buffer(struct qor_destage_buffer *buffer) {
  if (!buffer || !buffer->ds) return;
  qor_destager *ds = buffer->ds;
  norwyn_spin_lock(&ds->lock);
  if (ds->handed) ds->handed--;
  push(&ds->returned, buffer);
  ds->requests |= QOR_DSTG_REQ_RETURNED;
  norwyn_condvar_broadcast(&ds->cv);
  norwyn_spin_unlock(&ds->lock);
}

int qor_destager_packet_dirty(struct qor_log_lebs *l, uint16_t eb, uint32_t pos) {
  qor_mblk *b = nullptr;
  uint32_t offset = 0, left = 0;
  if (digest_block(l, eb, pos, QOR_MBLK_FIND, &b, &offset, &left)) return 0;
  norwyn_spin_lock(&l->lebs[eb].bitmap_lock);
  const int dirty = int(qor_digest_get(static_cast<const uint8_t *>(qor_mblk_data(b)), offset) & 1u);
  norwyn_spin_unlock(&l->lebs[eb].bitmap_lock);
  qor_mblk_put(l->core, b);
  return dirty;
}

int qor_destager_ditch_run(const struct qor_destager_ops *ops, uint64_t seq, uint64_t lba, uint32_t n,
                           uint64_t *freed, int *err) {
  *freed = 0;
  *err = 0;
  if (!ops->unmap_upto) {
    *err = -EOPNOTSUPP;
    return QOR_DITCH_UNMAP_FAILED;
  }
  // Positions of a LEB are (sequence << 24) + packet: data of this LEB or
  // older goes, a newer write of the same sector stays.
  const uint64_t limit = (seq << 24) + 0xFFFFFFull;
  int rc = ops->unmap_upto(ops->ctx, lba, n, limit, freed);
  if (rc) {
    *err = rc;
    return QOR_DITCH_UNMAP_FAILED;
  }
  rc = *freed && ops->account_freed ? ops->account_freed(ops->ctx, lba, *freed) : 0;
  *err = rc;
  if (rc == -ENXIO) return QOR_DITCH_NO_UNITS;
  return rc ? QOR_DITCH_ACCOUNT_FAILED : QOR_DITCH_DONE;
}
