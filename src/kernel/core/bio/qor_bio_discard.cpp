// Discards (unmapping, with a trim note on persistent-trim formats) and
// flushes (barriers).
#include <cerrno>

#include "kernel/brellan/engine/brellan_engine.h"
#include "kernel/brellan/engine/brellan_queue.h"
#include "kernel/brellan/engine/brellan_record_append.h"
#include "kernel/brellan/engine/brellan_sync.h"
#include "kernel/core/bio/qor_bio_discard.h"
#include "kernel/core/bio/qor_bio_handlers.h"
#include "kernel/core/device/qor_device.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/kqor_mem.h"
#include "kernel/port/util/kqor_string.h"
#include "kernel/qor-lrbtree/qor_mdtree.h"

namespace {

constexpr uint8_t kTrimOpcode = 0xA0;
constexpr uint8_t kTrimMarkerOpcode = 0xA8;
constexpr uint64_t kTrimNoteAddr = 0xFFFFFFFFFF79E0ull;

void put_le(uint8_t *p, uint64_t v, int n) {
  for (int i = 0; i < n; i++) p[i] = uint8_t(v >> (8 * i));
}

int stop_at_mapped(uint64_t, uint64_t, void *context, uint64_t, qor_lrbtree_extent *) {
  *static_cast<int *>(context) = 1;
  return -EAGAIN;
}
int skip_empty(uint64_t, uint64_t, void *) { return 0; }
const qor_mdtree_enum_ops kAnyMapped = {stop_at_mapped, skip_empty, nullptr};

bool range_mapped(qor_device *d, uint64_t lba, uint64_t count) {
  int mapped = 0;
  if (d->md) (void)qor_mdtree_enumerate(d->md, lba, count, &kAnyMapped, &mapped, 0);
  return mapped != 0;
}

void finish_discard(qor_discard_ctx *c, int status) {
  kqor_bio *bio = c->bio;
  qor_device *d = bio->device;
  if (status == 0 && c->count) {
    int64_t freed = 0;
    int rc = 0;
    for (uint64_t done = 0; done < c->count && rc == 0;) {
      uint64_t n = c->count - done;
      if (n > QOR_MDTREE_MAX_UNMAP) n = QOR_MDTREE_MAX_UNMAP;
      int64_t change = 0;
      rc = qor_mdtree_update_range(d->md, c->lba + done, n, 0, ~0ull, &change, nullptr);
      freed -= change;
      done += n;
    }
    if (rc) {
      kqor_print(KQOR_ERR_PREFIX "%s: Failed to trim sectors from metadata. Failing\n", d->name);
      if (!qor_log_failed(&d->log)) qor_log_fail(&d->log, QOR_LOG_FAIL_APPEND_EB_STATE, c->lba, c->count);
      status = rc;
    } else if (freed > 0 && d->write_target.vsu_account) {
      int vrc = d->write_target.vsu_account(d->write_target.ctx, c->lba, -freed);
      if (vrc && vrc != -ENXIO)
        kqor_print(KQOR_ERR_PREFIX "%s: Discard failed to update VSU accounting: %d\n", d->name, vrc);
    }
  }
  qor_inflight_remove(&d->log.inflight, &c->inflight);
  kqor_bio_complete(bio, status == 0 ? bio->size : 0, status);
}

void discard_request_done(brellan_request *head, brellan_link *, uint64_t) {
  auto *c = static_cast<qor_discard_ctx *>(head->cb_context);
  qor_bio_note_bad_size(c->bio, head);
  finish_discard(c, head->chain_status);
}

void free_note_unit(qor_discard_ctx *c) {
  if (c->note_unit) kqor_free(c->note_unit, c->note_unit_bytes);
  c->note_unit = nullptr;
}

void discard_note_done(void *cookie, int status) {
  auto *c = static_cast<qor_discard_ctx *>(cookie);
  free_note_unit(c);
  finish_discard(c, status);
}

}  // namespace

bool qor_discard_range_valid(qor_device *d, uint64_t lba, uint64_t count) {
  const uint64_t capacity = qor_device_user_capacity(d);
  return lba <= capacity && count <= capacity - lba;
}

uint64_t qor_device_user_capacity(const qor_device *d) {
  if (d->format.cache_format || d->format.sparse_format) return 1ull << 48;
  return d->format.sector_count;
}

int qor_discard_prepare(qor_device *d, qor_discard_ctx *c, uint64_t lba, uint64_t count, int marker, int force) {
  c->lba = lba;
  c->count = count;
  c->noted = 0;
  c->note_unit = nullptr;
  c->note_unit_bytes = 0;
  qor_inflight_range_init(&c->inflight, lba, count);
  if (!d->format.persistent_trim) return 0;
  if (!force) {
    uint64_t off = 0;
    if (count == 0) return 0;
    if (!range_mapped(d, lba, count) && !qor_inflight_find_overlap(&d->log.inflight, lba, count, &off)) return 0;
  }
  c->noted = 1;
  c->note_opcode = marker ? kTrimMarkerOpcode : kTrimOpcode;
  kqor_memset(c->note, 0, sizeof c->note);
  put_le(&c->note[0], 0, 2);      // note byte 8
  put_le(&c->note[2], 1, 2);      // one range
  put_le(&c->note[8], count, 8);  // note byte 16
  put_le(&c->note[16], lba, 8);   // note byte 24
  return 0;
}

int qor_handle_discard_bio(kqor_bio *bio) {
  qor_device *d = bio->device;
  const uint32_t ss = d->log.sector_size ? d->log.sector_size : 512;
  const uint64_t lba = kqor_bio_lba(bio);
  if (__atomic_load_n(&d->flags, __ATOMIC_ACQUIRE) & (1u << QOR_DEVF_READ_ONLY)) {
    kqor_bio_complete(bio, 0, -EROFS);
    return -EROFS;
  }
  if (qor_log_failed(&d->log)) {
    kqor_bio_complete(bio, 0, -EIO);
    return -EIO;
  }
  qor_discard_ctx *c = &kqor_bio_area_of(bio)->u.discard;
  c->bio = bio;
  const uint64_t count = bio->size / ss;
  qor_discard_prepare(d, c, lba, count, 0, 0);
  norwyn_spin_lock(&d->stats_lock);
  d->stats.discards_issued++;
  d->stats.sectors_discarded += count;
  norwyn_spin_unlock(&d->stats_lock);
  if (c->noted) {
    // The note's unit (see below) is made before the submission order is
    // taken: nothing may sleep under it.
    c->note_unit_bytes = ss;
    c->note_unit = static_cast<uint8_t *>(kqor_malloc(ss));
    if (c->note_unit) {
      kqor_memset(c->note_unit, 0, ss);
      kqor_memcpy(c->note_unit, c->note, sizeof c->note);
    }
  }
  // Entered and submitted as one step against the groomer's check and
  // copy of the same sectors (see qor_inflight.h): a trim note must not
  // lie before a copy of the data it trims.
  qor_inflight_submit_enter(&d->log.inflight);
  qor_inflight_insert(&d->log.inflight, &c->inflight);
  if (c->noted) {
    const qor_log_layout *ly = &d->log.lebs.layout;
    brellan_packet_format fmt{ly->opener_area, ly->footer_area, ss, ly->unit_size};
    // A record append lays a record right behind what precedes it, and the
    // log's readers step over a system packet by one unit: a note shorter
    // than a unit would hide the entry that follows it (a second trim note
    // appended right after it was never replayed, and the trimmed data came
    // back after an unclean stop). The note goes out zero-filled to a
    // sector, one unit like the EB and erase notes.
    int rc = -ENOMEM;
    if (c->note_unit) {
      rc = brellan_record_append_async(d->engine, &fmt, BRELLAN_SYNC_CLASS_NONE, c->note_opcode, kTrimNoteAddr,
                                       c->note_unit, ss, discard_note_done, c);
    }
    qor_inflight_submit_leave(&d->log.inflight);
    if (rc) {
      free_note_unit(c);
      // Nothing was submitted: the completion will not run.
      qor_inflight_remove(&d->log.inflight, &c->inflight);
      kqor_bio_complete(bio, 0, rc);
      return rc;
    }
    return 0;
  }
  brellan_request *r = qor_bio_reset_request(bio);
  r->type = BRELLAN_REQ_NOOP;
  r->callback = discard_request_done;
  r->cb_context = c;
  (void)brellan_submit_or_hold_request(r);
  qor_inflight_submit_leave(&d->log.inflight);
  return 0;
}

namespace {

void flush_done(brellan_request *head, brellan_link *, uint64_t) {
  kqor_bio *bio = static_cast<kqor_bio *>(head->cb_context);
  qor_bio_note_bad_size(bio, head);
  // A barrier that failed did not make the earlier writes durable: the
  // bio reports it.
  int status = head->chain_status;
  if (status >= -1030 && status <= -1024) status = -EIO;
  kqor_bio_complete(bio, 0, status);
}

}  // namespace

int qor_handle_flush_bio(kqor_bio *bio) {
  qor_device *d = bio->device;
  brellan_request *r = qor_bio_reset_request(bio);
  r->type = BRELLAN_REQ_BARRIER;
  const bool ordered = (bio->flags & KQOR_BIO_FUA) && !brellan_sync_powercut_flush_enabled(d->engine);
  brellan_request_set_class(r, ordered ? BRELLAN_SYNC_CLASS_ORDERED : 0u);
  r->callback = flush_done;
  r->cb_context = bio;
  (void)brellan_submit_or_hold_request(r);
  return 0;
}
