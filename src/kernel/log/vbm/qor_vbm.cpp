// Validity bitmaps on media: bookkeeping, writer, completion, rebuild.
#include "kernel/log/vbm/qor_vbm.h"

#include <cerrno>
#include <cstring>

#include "kernel/log/bitmap/qor_log_vbm.h"
#include "kernel/log/entry/qor_log_entry.h"
#include "kernel/log/entry/qor_log_file.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/kqor_mem.h"
#include "kernel/port/shim/kqor_time.h"

namespace {

// Keeps a validity bitmap record on media for the EBs of a log and decides which records to
// rewrite next. LEBs sit in a list sorted by the log position their record was taken at, and the
// writer rewrites those below a moving target. A write samples the append point under the LEB
// lock, is built and started without it, and ends in the completion, which maps the slot, re-sorts
// the LEB and frees the context. At attach, the LEBs are listed first; the rebuild then finds
// their records through the address tree and sorts the list.
qor_vbm_leb *L(qor_vbm *v, uint16_t eb) { return &v->leb[eb]; }

// Does nothing for an unlisted LEB, so callers need not check. The links are cleared as well, so a
// walk that needs the next LEB must read it before unlinking.
void list_unlink(qor_vbm *v, uint16_t eb) {
  qor_vbm_leb *l = L(v, eb);
  if (!l->listed) return;
  if (l->list_prev != QOR_VBM_NO_EB) L(v, l->list_prev)->list_next = l->list_next;
  else v->list_head = l->list_next;
  if (l->list_next != QOR_VBM_NO_EB) L(v, l->list_next)->list_prev = l->list_prev;
  else v->list_tail = l->list_prev;
  l->list_next = l->list_prev = QOR_VBM_NO_EB;
  l->listed = 0;
}

// Inserts after `after` (QOR_VBM_NO_EB: at the head).
void list_insert_after(qor_vbm *v, uint16_t after, uint16_t eb) {
  qor_vbm_leb *l = L(v, eb);
  l->list_prev = after;
  l->list_next = after == QOR_VBM_NO_EB ? v->list_head : L(v, after)->list_next;
  if (l->list_next != QOR_VBM_NO_EB) L(v, l->list_next)->list_prev = eb;
  else v->list_tail = eb;
  if (after != QOR_VBM_NO_EB) L(v, after)->list_next = eb;
  else v->list_head = eb;
  l->listed = 1;
}

// Unlinks first, so appending a LEB that is already listed moves it to the tail instead of linking
// it twice. Callers keep the sort order by appending only LEBs that belong last, or by sorting
// afterwards.
void list_append(qor_vbm *v, uint16_t eb) {
  list_unlink(v, eb);
  list_insert_after(v, v->list_tail, eb);
}

// The LEB record keeps the media position too: the checkpoint saves it
// with the LEB's statistics and the fast road takes it back.
void set_media_pos(qor_vbm *v, uint16_t eb, uint64_t pos) {
  L(v, eb)->media_pos = pos;
  v->lebs->lebs[eb].vbm_pos[0] = v->lebs->lebs[eb].vbm_pos[1] = pos;
}

// Back to "no record": the location is empty and the position is the LEB's first unit, so nothing
// in the LEB counts as covered. It reads the LEB's sequence, which must already be the current
// one. Setting started_pos to media_pos says that no newer write is under way.
void reset_leb(qor_vbm *v, uint16_t eb) {
  qor_vbm_leb *l = L(v, eb);
  l->location = qor_vbm_location{0, QOR_VBM_NO_EB, 0};
  set_media_pos(v, eb, qor_vbm_position(v->lebs->lebs[eb].sequence, 0));
  l->started_pos = l->media_pos;
}

// The target for n used LEBs; "qor_leb" held.
void set_target_locked(qor_vbm *v, uint32_t n) {
  qor_log_lebs *lebs = v->lebs;
  const uint32_t d = v->divisor;
  const uint32_t r = n % d;
  uint32_t steps = n - n / d;
  uint32_t rp = 0;
  if (r != 0) {
    steps -= 1;
    rp = d - r;
  }
  // Cursor and distance persist between calls, so usually only the new steps are walked. The head
  // is tested against QOR_VBM_NO_EB here and against QOR_LEB_NONE elsewhere, so the two must be
  // the same value.
  if (v->cursor == QOR_VBM_NO_EB) {
    v->cursor = lebs->head;
    v->distance = 0;
  }
  if (v->cursor == QOR_VBM_NO_EB) {
    v->target = 0;
    return;
  }
  // The cursor only moves forward: when n shrinks and steps falls below distance, it stays where
  // it is.
  while (v->distance < steps && lebs->lebs[v->cursor].next != QOR_LEB_NONE) {
    v->distance++;
    v->cursor = lebs->lebs[v->cursor].next;
  }
  const uint64_t units = lebs->layout.units_per_eb;
  const uint64_t frac = (units * rp + d - 1) / d;
  // Sequence above, unit number in the low 24 bits: the target has to compare directly with media
  // positions, so a later LEB is larger whatever the unit.
  v->target = (frac & 0xffffffu) | (lebs->lebs[v->cursor].sequence << 24);
  // In the newest LEB the target may not pass that LEB's own record position, so the target alone
  // never makes the tail due for a rewrite.
  if (v->cursor == lebs->tail && v->target > L(v, v->cursor)->media_pos) v->target = L(v, v->cursor)->media_pos;
}

// Fills the write of `eb` and starts it; "qor_leb" not held. 0 or the
// start error.
int build_and_start(qor_vbm *v, qor_vbm_write *w, uint16_t eb, uint64_t position) {
  w->eb = eb;
  w->lba = qor_vbm_slot_lba(v->slot_sectors, eb);
  w->packets = v->slot_sectors - 1;
  qor_vbm_header_fill(&w->header, eb, position);
  w->padding = v->padding;
  w->padding_bytes = v->sector_size - (uint32_t)sizeof(qor_vbm_record_header);
  w->blocks = v->blocks;
  for (uint32_t i = 0; i < v->blocks; i++) {
    int rc = qor_log_vbm_leaf(v->lebs, eb, i, &w->block[i]);
    if (rc < 0 || !w->block[i]) {
      // A lookup that succeeds without giving a block is turned into an error, so the write never
      // starts with a null block.
      if (rc >= 0) rc = -ENOMEM;
      kqor_print("<3>qorerr %s: unable to get bitmap data block %d, error %d\n", v->lebs->dev_name, (int)i, rc);
      return rc;
    }
  }
  return v->ops->start_write(v->ops->ctx, w);
}

// Takes the append point as the write's position and marks it started;
// "qor_leb" held. 0 or the error of the append-point query.
int begin_locked(qor_vbm *v, uint16_t eb, uint64_t *position) {
  uint16_t at_eb = 0;
  uint32_t at_unit = 0;
  int rc = v->ops->append_point(v->ops->ctx, &at_eb, &at_unit);
  if (rc < 0) return rc;
  if (at_eb >= v->lebs->eb_span) return -EINVAL;
  *position = qor_vbm_position(v->lebs->lebs[at_eb].sequence, at_unit);
  L(v, eb)->started_pos = *position;
  __atomic_add_fetch(&L(v, eb)->in_flight, 1, __ATOMIC_ACQ_REL);
  return 0;
}

void undo(qor_vbm *v, uint16_t eb, uint64_t position) {
  norwyn_spin_lock(&v->lebs->lock);
  // Another write of the same LEB may have started since and moved started_pos; then its value
  // must stay. Otherwise it falls back to media_pos and the writer can choose this LEB again.
  if (L(v, eb)->started_pos == position) L(v, eb)->started_pos = L(v, eb)->media_pos;
  __atomic_sub_fetch(&L(v, eb)->in_flight, 1, __ATOMIC_ACQ_REL);
  norwyn_spin_unlock(&v->lebs->lock);
}

void fail(qor_vbm *v) {
  if (v->ops->fail_log) v->ops->fail_log(v->ops->ctx, QOR_VBM_FAIL_REASON);
}

}  // namespace

// When disabled, no tables are allocated, which is why the other entry points test `enabled`
// first. The final loop resets each LEB and so overwrites the positions in the LEB records:
// positions restored from a checkpoint have to be loaded after this call.
int qor_vbm_init(struct qor_vbm *vbm, struct qor_log_lebs *lebs, const struct qor_vbm_ops *ops, uint8_t enabled) {
  std::memset(vbm, 0, sizeof(*vbm));
  vbm->lebs = lebs;
  vbm->ops = ops;
  vbm->enabled = enabled;
  vbm->cursor = QOR_VBM_NO_EB;
  vbm->divisor = QOR_VBM_DIVISOR;
  vbm->list_head = vbm->list_tail = QOR_VBM_NO_EB;
  vbm->contexts_allocated = 1;
  vbm->asm_.active = 0;
  if (!enabled) return 0;
  vbm->sector_size = lebs->layout.sector_size;
  vbm->blocks = qor_vbm_blocks(lebs->layout.units_per_eb);
  if (vbm->blocks == 0 || vbm->blocks > QOR_VBM_MAX_BLOCKS || vbm->blocks > lebs->layout.vbm_blocks_per_eb ||
      vbm->sector_size < sizeof(qor_vbm_record_header))
    return -EINVAL;
  vbm->slot_sectors = qor_vbm_slot_sectors(vbm->blocks, vbm->sector_size);
  vbm->read_bytes = (vbm->slot_sectors - 1) * vbm->sector_size;
  vbm->leb = (qor_vbm_leb *)kqor_malloc(sizeof(qor_vbm_leb) * lebs->eb_span);
  vbm->read_buf = kqor_malloc(vbm->read_bytes);
  vbm->padding = kqor_malloc(vbm->sector_size);
  if (!vbm->leb || !vbm->read_buf || !vbm->padding) {
    // Destroy copes with a partial allocation, since the memset above left pointers that were not
    // allocated null.
    qor_vbm_destroy(vbm);
    return -ENOMEM;
  }
  std::memset(vbm->padding, 0, vbm->sector_size);
  for (uint32_t e = 0; e < lebs->eb_span; e++) {
    std::memset(&vbm->leb[e], 0, sizeof(qor_vbm_leb));
    vbm->leb[e].list_next = vbm->leb[e].list_prev = QOR_VBM_NO_EB;
    reset_leb(vbm, (uint16_t)e);
  }
  return 0;
}

// The sizes passed to free are computed again from eb_span, read_bytes and sector_size, so these
// must not change after init. Clearing the pointers and `enabled` makes a second call harmless.
void qor_vbm_destroy(struct qor_vbm *vbm) {
  if (vbm->leb) kqor_free(vbm->leb, sizeof(qor_vbm_leb) * vbm->lebs->eb_span);
  if (vbm->read_buf) kqor_free(vbm->read_buf, vbm->read_bytes);
  if (vbm->padding) kqor_free(vbm->padding, vbm->sector_size);
  vbm->leb = nullptr;
  vbm->read_buf = nullptr;
  vbm->padding = nullptr;
  vbm->enabled = 0;
}

void qor_vbm_add_context(struct qor_vbm *vbm, struct qor_vbm_write *w) {
  norwyn_spin_lock(&vbm->lebs->lock);
  // Marks the context as one the completion returns to the free list; contexts passed to
  // qor_vbm_write_eb are not returned there.
  w->writer_owned = 1;
  w->next_free = vbm->free;
  vbm->free = w;
  norwyn_spin_unlock(&vbm->lebs->lock);
}

void qor_vbm_attach_lebs(struct qor_vbm *vbm) {
  if (!vbm->enabled) return;
  qor_log_lebs *lebs = vbm->lebs;
  norwyn_spin_lock(&lebs->lock);
  uint32_t guard = 0;
  // Follows the log order from its oldest LEB, so unwritten LEBs end up sorted. The guard ends the
  // walk if the chain loops.
  for (uint16_t eb = lebs->head; eb != QOR_LEB_NONE && guard <= lebs->eb_span; eb = lebs->lebs[eb].next, guard++)
    list_append(vbm, eb);
  set_target_locked(vbm, lebs->leb_count);
  norwyn_spin_unlock(&lebs->lock);
}

void qor_vbm_set_target(struct qor_vbm *vbm, uint32_t used) {
  if (!vbm->enabled) return;
  norwyn_spin_lock(&vbm->lebs->lock);
  set_target_locked(vbm, used);
  norwyn_spin_unlock(&vbm->lebs->lock);
}

// The LEB's sequence must be set before this call, because the reset derives its start position
// from it. A newly opened LEB has the highest start, so appending keeps the list sorted.
void qor_vbm_open_eb(struct qor_vbm *vbm, uint16_t eb) {
  if (!vbm->enabled || eb >= vbm->lebs->eb_span) return;
  norwyn_spin_lock(&vbm->lebs->lock);
  reset_leb(vbm, eb);
  list_append(vbm, eb);
  set_target_locked(vbm, vbm->lebs->leb_count);
  norwyn_spin_unlock(&vbm->lebs->lock);
}

// Call it while the LEB is still linked in the log order: it reads the LEB's `next` and counts one
// LEB fewer itself. Without persistent trim it does nothing and returns 0.
int qor_vbm_remove_eb(struct qor_vbm *vbm, uint16_t eb, int run_writer) {
  qor_log_lebs *lebs = vbm->lebs;
  if (!vbm->enabled || !lebs->info.persistent_trim) return 0;
  if (eb >= lebs->eb_span) return -EINVAL;
  norwyn_spin_lock(&lebs->lock);
  if (vbm->cursor != QOR_VBM_NO_EB) {
    // The cursor must keep its distance from the head. If the cursor's own LEB goes, the next one
    // takes over at the same distance; if an older one goes, the distance drops by one, for
    // example from 4 to 3.
    if (eb == vbm->cursor) vbm->cursor = lebs->lebs[eb].next;  // none when it was the last
    else if (lebs->lebs[eb].sequence < lebs->lebs[vbm->cursor].sequence && vbm->distance > 0) vbm->distance--;
  }
  list_unlink(vbm, eb);
  set_target_locked(vbm, lebs->leb_count > 0 ? lebs->leb_count - 1 : 0);
  norwyn_spin_unlock(&lebs->lock);
  // Run after the lock is released, since the writer step takes it again.
  if (run_writer) qor_vbm_writer_step(vbm);
  return 0;
}

// Unmaps the slot's packets from the address tree. An error puts the log into its failed state as
// well as being returned; positive results are returned as 0.
int qor_vbm_invalidate_eb(struct qor_vbm *vbm, uint16_t eb) {
  if (!vbm->enabled) return 0;
  const int rc = vbm->ops->tree_unmap(vbm->ops->ctx, qor_vbm_slot_lba(vbm->slot_sectors, eb), vbm->slot_sectors - 1);
  if (rc < 0) {
    kqor_print("<3>qorerr %s: failed to invalidate VBM metadata: %d\n", vbm->lebs->dev_name, rc);
    fail(vbm);
  }
  return rc < 0 ? rc : 0;
}

int qor_vbm_forget_eb(struct qor_vbm *vbm, uint16_t eb) {
  if (!vbm->enabled || !vbm->lebs->info.persistent_trim) return 0;
  const int rc = qor_vbm_invalidate_eb(vbm, eb);
  if (rc < 0) return rc;
  norwyn_spin_lock(&vbm->lebs->lock);
  L(vbm, eb)->location = qor_vbm_location{0, QOR_VBM_NO_EB, 0};
  // Position 0 is below the start of a LEB with a nonzero sequence, so a rebuild from kept
  // positions treats it as having no record.
  set_media_pos(vbm, eb, 0);
  norwyn_spin_unlock(&vbm->lebs->lock);
  return 0;
}

// Starts at most `divisor` writes and returns how many were started. Each pick is made under the
// lock, but the build and start run without it. `from` moves past a LEB whose start failed, so one
// bad LEB is not retried within the same step.
int qor_vbm_writer_step(struct qor_vbm *vbm) {
  if (!vbm->enabled) return 0;
  qor_log_lebs *lebs = vbm->lebs;
  int started = 0;
  uint16_t from = QOR_VBM_NO_EB;  // the last LEB looked at
  for (uint32_t round = 0; round < vbm->divisor; round++) {
    norwyn_spin_lock(&lebs->lock);
    // The oldest LEB below the target without a write started at or past
    // it; the list is sorted by media position, so the walk ends at the
    // first LEB that is current.
    uint16_t eb = from == QOR_VBM_NO_EB ? vbm->list_head : L(vbm, from)->list_next;
    while (eb != QOR_VBM_NO_EB && L(vbm, eb)->media_pos < vbm->target && L(vbm, eb)->started_pos >= vbm->target)
      eb = L(vbm, eb)->list_next;
    if (eb == QOR_VBM_NO_EB || L(vbm, eb)->media_pos >= vbm->target || !vbm->free) {
      norwyn_spin_unlock(&lebs->lock);
      break;
    }
    from = eb;
    qor_vbm_write *w = vbm->free;
    uint64_t position = 0;
    // The context is taken off the free list only after this succeeds, so a failed query has
    // nothing to give back.
    if (begin_locked(vbm, eb, &position) < 0) {
      norwyn_spin_unlock(&lebs->lock);
      break;
    }
    vbm->free = w->next_free;
    w->next_free = nullptr;
    norwyn_spin_unlock(&lebs->lock);
    // A start error must mean that no completion will come for this context: the in-flight count
    // and the context are both given back here, and a completion would do so again.
    if (build_and_start(vbm, w, eb, position) < 0) {
      undo(vbm, eb, position);
      norwyn_spin_lock(&lebs->lock);
      w->next_free = vbm->free;
      vbm->free = w;
      norwyn_spin_unlock(&lebs->lock);
      continue;
    }
    started++;
  }
  return started;
}

// Writes one LEB's record with the caller's own context, which must stay valid until the
// completion. Returning 0 means the write was started, or that bitmaps are disabled and nothing
// was done.
int qor_vbm_write_eb(struct qor_vbm *vbm, struct qor_vbm_write *w, uint16_t eb) {
  if (!vbm->enabled) return 0;
  if (eb >= vbm->lebs->eb_span) return -EINVAL;
  uint64_t position = 0;
  norwyn_spin_lock(&vbm->lebs->lock);
  const int rc = begin_locked(vbm, eb, &position);
  norwyn_spin_unlock(&vbm->lebs->lock);
  if (rc < 0) return rc;
  w->writer_owned = 0;
  const int brc = build_and_start(vbm, w, eb, position);
  if (brc < 0) undo(vbm, eb, position);
  return brc;
}

// First maps the slot to where the packets landed, then marks those units valid, and only then
// publishes the new position. On a failure the old position and location stay and the log is
// failed. The in-flight count drops either way, so waiters always get to finish.
void qor_vbm_write_done(struct qor_vbm *vbm, struct qor_vbm_write *w, int status, uint16_t at_eb, uint32_t at_unit,
                        uint32_t at_offset) {
  qor_log_lebs *lebs = vbm->lebs;
  const uint16_t eb = w->eb;
  int rc = status;
  if (rc >= 0 && at_eb >= lebs->eb_span) rc = -EINVAL;
  if (rc >= 0) {
    // Log addresses begin at 16 and each EB spans `stride` of them: unit 100 of EB 2 with a stride
    // of 32768 is 16 + 65536 + 100 = 65652.
    const uint64_t addr = 16 + (uint64_t)at_eb * lebs->layout.stride + at_unit;
    rc = vbm->ops->tree_map(vbm->ops->ctx, w->lba, w->packets, addr);
    if (rc < 0) {
      kqor_print("<3>qorerr %s: failed to update metadata for VBM data for LEB %u: %d\n", lebs->dev_name,
                 (unsigned)eb, rc);
    } else {
      rc = qor_log_vbm_set_range(lebs, at_eb, at_unit, w->packets);
      if (rc < 0)
        kqor_print("<3>qorerr %s: Failed to record packets in validity map %u+%u %u,%u %lu-%lu\n", lebs->dev_name,
                   (unsigned)at_eb, (unsigned)at_unit, (unsigned)w->packets, (unsigned)eb, (unsigned long)w->lba,
                   (unsigned long)(w->lba + w->packets));
    }
  }
  if (rc < 0) {
    kqor_print("<3>qorerr %s: VBMFAIL: record of EB %u, status %d\n", lebs->dev_name, (unsigned)eb, rc);
    // Called before the lock is taken, so the callback does not run under the LEB lock.
    fail(vbm);
  }
  norwyn_spin_lock(&lebs->lock);
  if (rc >= 0) {
    qor_vbm_leb *l = L(vbm, eb);
    // Takes the position sampled at the start, not the landing place: units written in between may
    // not be in this record.
    set_media_pos(vbm, eb, w->header.position);
    l->location = qor_vbm_location{at_offset, at_eb, 0};
    if (l->listed) {
      list_unlink(vbm, eb);
      // Searches from the tail because a fresh record usually belongs near it. Equal positions go
      // after those already there. A LEB unlinked during the write is not put back.
      uint16_t after = vbm->list_tail;
      while (after != QOR_VBM_NO_EB && L(vbm, after)->media_pos > l->media_pos) after = L(vbm, after)->list_prev;
      list_insert_after(vbm, after, eb);
    }
  }
  __atomic_sub_fetch(&L(vbm, eb)->in_flight, 1, __ATOMIC_ACQ_REL);
  if (w->writer_owned) {
    w->next_free = vbm->free;
    vbm->free = w;
  }
  norwyn_spin_unlock(&lebs->lock);
}

// The head has the lowest position in the sorted list, so testing it alone answers for all listed
// LEBs.
int qor_vbm_pending_before(struct qor_vbm *vbm, uint64_t position) {
  if (!vbm->enabled) return 0;
  norwyn_spin_lock(&vbm->lebs->lock);
  const int r = vbm->list_head != QOR_VBM_NO_EB && L(vbm, vbm->list_head)->media_pos < position;
  norwyn_spin_unlock(&vbm->lebs->lock);
  return r;
}

// A hole in the address range breaks a record, so a partly assembled one is dropped.
void qor_vbm_rebuild_empty(void *arg) { ((qor_vbm *)arg)->asm_.active = 0; }

// A record may arrive as several extents. They are joined while both the slot address and the log
// address continue without a gap; with 11-sector slots, extents of 4 and 6 sectors complete a
// 10-sector record. A slot beyond the EB span is an error that ends the rebuild, while a log
// address beyond it only drops the record.
int qor_vbm_rebuild_extent(void *arg, uint64_t lba, uint64_t len, uint64_t log_addr) {
  qor_vbm *v = (qor_vbm *)arg;
  qor_log_lebs *lebs = v->lebs;
  qor_vbm_assembly *a = &v->asm_;
  if (lba < QOR_VBM_SLOT_BASE || log_addr < 16 || len == 0) {
    a->active = 0;
    return 0;
  }
  const uint64_t rel = lba - QOR_VBM_SLOT_BASE;
  const uint64_t slot_eb = rel / v->slot_sectors;
  if (slot_eb >= lebs->eb_span) return -EINVAL;
  const uint64_t at_eb = (log_addr - 16) / lebs->layout.stride;
  if (at_eb >= lebs->eb_span) {
    a->active = 0;
    return 0;
  }
  const uint64_t seq = lebs->lebs[at_eb].sequence;
  bool extends = false;
  if (a->active && slot_eb == a->slot_eb && lba == qor_vbm_slot_lba(v->slot_sectors, a->slot_eb) + a->length) {
    const uint64_t want = qor_log_lebs_addr_advance(lebs, a->first_addr, a->length);
    // The sequence may equal the first extent's or be one step later, which allows a record to run
    // over into the next EB of the log.
    extends = want == log_addr && (seq == a->first_seq || seq == a->first_seq + QOR_LEB_SEQ_STEP);
  }
  if (!extends) {
    a->active = 0;
    // Assembly can only begin at the first sector of a slot; a fragment from its middle is
    // ignored.
    if (rel % v->slot_sectors != 0) return 0;
    a->active = 1;
    a->slot_eb = (uint16_t)slot_eb;
    a->length = 0;
    a->first_addr = log_addr;
    a->first_seq = seq;
  }
  a->length += len;
  if (a->length >= v->slot_sectors - 1) {
    // A complete record counts only when it was written after its LEB was
    // closed, so it describes every unit the LEB holds.
    if (a->length == v->slot_sectors - 1) {
      const qor_leb_record *r = &lebs->lebs[a->slot_eb];
      if (r->func_state == QOR_LEB_FUNC_CLOSED && r->sequence <= a->first_seq) {
        const uint64_t first_rel = a->first_addr - 16;
        const uint16_t eb = (uint16_t)(first_rel / lebs->layout.stride);
        const uint32_t unit = (uint32_t)(first_rel % lebs->layout.stride);
        L(v, a->slot_eb)->location =
            qor_vbm_location{lebs->layout.opener_area + unit * lebs->layout.unit_size, eb, 0};
      }
    }
    a->active = 0;
  }
  return 0;
}

// The LEBs must be listed already, since both the kept positions and the sort walk the list. With
// known positions nothing is read from media; otherwise the header sector of each located record
// is read to get its position.
int qor_vbm_rebuild(struct qor_vbm *vbm, int positions_known) {
  if (!vbm->enabled) return 0;
  qor_log_lebs *lebs = vbm->lebs;
  vbm->asm_.active = 0;
  int rc = vbm->ops->tree_enumerate(vbm->ops->ctx, QOR_VBM_SLOT_BASE, QOR_VBM_SLOT_RANGE, qor_vbm_rebuild_extent,
                                    qor_vbm_rebuild_empty, vbm);
  if (rc < 0) return rc;
  for (uint32_t e = lebs->first_eb; e < (uint32_t)lebs->first_eb + lebs->eb_count; e++) {
    // An EB for which no usable record was found may still have mappings in its slot; they are
    // removed so that they cannot be taken for a record later.
    if (L(vbm, (uint16_t)e)->location.eb != QOR_VBM_NO_EB) continue;
    rc = qor_vbm_invalidate_eb(vbm, (uint16_t)e);
    if (rc < 0) return rc;
  }
  if (positions_known) {
    // The checkpoint kept each LEB's record position with its statistics;
    // a LEB without a record, or without a kept position, counts from its
    // start (its record is the first the writer rewrites).
    norwyn_spin_lock(&lebs->lock);
    for (uint16_t eb = vbm->list_head; eb != QOR_VBM_NO_EB; eb = L(vbm, eb)->list_next) {
      qor_vbm_leb *l = L(vbm, eb);
      const uint64_t kept = lebs->lebs[eb].vbm_pos[0];
      const uint64_t start = qor_vbm_position(lebs->lebs[eb].sequence, 0);
      if (l->location.eb == QOR_VBM_NO_EB || kept < start) reset_leb(vbm, eb);
      else l->media_pos = l->started_pos = kept;
    }
    norwyn_spin_unlock(&lebs->lock);
  } else {
    uint32_t guard = 0;
    for (uint16_t eb = lebs->head; eb != QOR_LEB_NONE && guard <= lebs->eb_span; eb = lebs->lebs[eb].next, guard++) {
      qor_vbm_leb *l = L(vbm, eb);
      if (l->location.eb != QOR_VBM_NO_EB) {
        rc = qor_vbm_read_record(vbm, eb, 1, vbm->read_buf);
        // From the log, a location that does not hold the record counts as none.
        if (rc < 0 && !(rc == -EIO && vbm->record_reader)) return rc;
        qor_vbm_record_header h;
        std::memcpy(&h, vbm->read_buf, sizeof(h));
        if (rc == 0 && qor_vbm_header_check(&h, eb) == 0) {
          set_media_pos(vbm, eb, h.position);
          l->started_pos = h.position;
          continue;
        }
        // The slot holds no record of this EB: the rescan replays the
        // whole LEB.
        kqor_print("<3>qorerr %s: VBM record of LEB %u names EB %u\n", lebs->dev_name, (unsigned)eb, (unsigned)h.eb);
      }
      reset_leb(vbm, eb);
    }
  }
  // Stable merge sort of the ordered list by media position.
  norwyn_spin_lock(&lebs->lock);
  uint16_t head = vbm->list_head;
  // Merges runs of doubling width through list_next only. Positions 30, 10, 20 become 10, 30, 20
  // at width 1 with two merges, then 10, 20, 30 at width 2 with one merge, which ends the loop.
  // Sorting is needed because the list follows the log order while records can be rewritten in
  // another, and the writer stops at the first LEB that is up to date.
  for (uint32_t width = 1;; width *= 2) {
    uint16_t out_head = QOR_VBM_NO_EB, out_tail = QOR_VBM_NO_EB;
    uint16_t p = head;
    uint32_t merges = 0;
    while (p != QOR_VBM_NO_EB) {
      merges++;
      uint16_t q = p;
      uint32_t psize = 0;
      for (uint32_t i = 0; i < width && q != QOR_VBM_NO_EB; i++) {
        psize++;
        q = L(vbm, q)->list_next;
      }
      uint32_t qsize = width;
      while (psize > 0 || (qsize > 0 && q != QOR_VBM_NO_EB)) {
        uint16_t take;
        if (psize == 0) {
          take = q;
          q = L(vbm, q)->list_next;
          qsize--;
        } else if (qsize == 0 || q == QOR_VBM_NO_EB || L(vbm, p)->media_pos <= L(vbm, q)->media_pos) {
          take = p;
          p = L(vbm, p)->list_next;
          psize--;
        } else {
          take = q;
          q = L(vbm, q)->list_next;
          qsize--;
        }
        if (out_tail == QOR_VBM_NO_EB) out_head = take;
        else L(vbm, out_tail)->list_next = take;
        out_tail = take;
      }
      p = q;
    }
    if (out_tail != QOR_VBM_NO_EB) L(vbm, out_tail)->list_next = QOR_VBM_NO_EB;
    head = out_head;
    if (merges <= 1) break;
  }
  uint16_t prev = QOR_VBM_NO_EB;
  // The merge left list_prev stale, so the back links and the tail are set again in one pass.
  for (uint16_t eb = head; eb != QOR_VBM_NO_EB; eb = L(vbm, eb)->list_next) {
    L(vbm, eb)->list_prev = prev;
    prev = eb;
  }
  vbm->list_head = head;
  vbm->list_tail = prev;
  norwyn_spin_unlock(&lebs->lock);
  return 0;
}

void qor_vbm_sync_order(struct qor_vbm *vbm) {
  if (!vbm->enabled) return;
  qor_log_lebs *lebs = vbm->lebs;
  norwyn_spin_lock(&lebs->lock);
  // LEBs that left the log order leave the list; LEBs opened since the
  // last look join its tail, oldest first, as an open would add them.
  for (uint16_t eb = vbm->list_head; eb != QOR_VBM_NO_EB;) {
    // Read before the unlink, which clears the link.
    const uint16_t next = L(vbm, eb)->list_next;
    const uint32_t f = lebs->lebs[eb].func_state;
    if (f != QOR_LEB_FUNC_CLOSED && f != QOR_LEB_FUNC_WRITING) list_unlink(vbm, eb);
    eb = next;
  }
  uint32_t guard = 0;
  for (uint16_t eb = lebs->head; eb != QOR_LEB_NONE && guard <= lebs->eb_span; eb = lebs->lebs[eb].next, guard++) {
    if (L(vbm, eb)->listed) continue;
    reset_leb(vbm, eb);
    list_append(vbm, eb);
  }
  set_target_locked(vbm, lebs->leb_count);
  norwyn_spin_unlock(&lebs->lock);
}

// Uses the same conditions as the writer step, a free context and a LEB below the target with no
// write started up to it, so a positive answer means that a step has something to pick.
int qor_vbm_due(struct qor_vbm *vbm) {
  if (!vbm->enabled) return 0;
  norwyn_spin_lock(&vbm->lebs->lock);
  int due = 0;
  if (vbm->free) {
    for (uint16_t eb = vbm->list_head; eb != QOR_VBM_NO_EB && L(vbm, eb)->media_pos < vbm->target;
         eb = L(vbm, eb)->list_next)
      if (L(vbm, eb)->started_pos < vbm->target) {
        due = 1;
        break;
      }
  }
  norwyn_spin_unlock(&vbm->lebs->lock);
  return due;
}

// Reads the counters without the lock, so the answer is a snapshot: a write may start right after.
// The null test covers a destroyed or unallocated table.
int qor_vbm_writes_in_flight(struct qor_vbm *vbm) {
  if (!vbm->enabled || !vbm->leb) return 0;
  for (uint32_t e = 0; e < vbm->lebs->eb_span; e++)
    if (__atomic_load_n(&vbm->leb[e].in_flight, __ATOMIC_ACQUIRE) != 0) return 1;
  return 0;
}

// Moves records out of `eb` by rewriting each listed LEB whose record lies there, one at a time,
// waiting for each. It sleeps, so the caller may not hold the LEB lock, and completions must be
// able to run meanwhile. The record of `eb` itself is left alone.
int qor_vbm_rewrite_held(struct qor_vbm *vbm, uint16_t eb) {
  if (!vbm->enabled || !vbm->lebs->info.persistent_trim || eb >= vbm->lebs->eb_span) return 0;
  qor_log_lebs *lebs = vbm->lebs;
  int rc = 0;
  for (uint32_t x = 0; x < lebs->eb_span && rc == 0; x++) {
    norwyn_spin_lock(&lebs->lock);
    const bool held = x != eb && L(vbm, (uint16_t)x)->listed && L(vbm, (uint16_t)x)->location.eb == eb;
    qor_vbm_write *w = nullptr;
    if (held && vbm->free) {
      w = vbm->free;
      vbm->free = w->next_free;
      w->next_free = nullptr;
    }
    norwyn_spin_unlock(&lebs->lock);
    if (!held) continue;
    if (!w) {
      // Every context is busy: wait for one and look at this LEB again.
      kqor_msleep(1);
      // Cancels the loop's increment. At x = 0 the unsigned value wraps to its maximum and the
      // increment brings it back to 0 before the bound is tested.
      x--;
      continue;
    }
    // A writer context: the completion puts it back on the free list.
    w->writer_owned = 1;
    uint64_t position = 0;
    norwyn_spin_lock(&lebs->lock);
    rc = begin_locked(vbm, (uint16_t)x, &position);
    norwyn_spin_unlock(&lebs->lock);
    if (rc == 0) {
      rc = build_and_start(vbm, w, (uint16_t)x, position);
      if (rc < 0) undo(vbm, (uint16_t)x, position);
    }
    if (rc < 0) {
      norwyn_spin_lock(&lebs->lock);
      w->next_free = vbm->free;
      vbm->free = w;
      norwyn_spin_unlock(&lebs->lock);
      break;
    }
    while (__atomic_load_n(&L(vbm, (uint16_t)x)->in_flight, __ATOMIC_ACQUIRE) != 0) kqor_msleep(1);
  }
  return rc;
}

namespace {

// The record's packets from its location on, in log order: packet i must
// be the slot's sector i (a pad or another packet in between means the
// location does not hold the whole record).
int read_from_log(qor_vbm *v, qor_log_file *r, uint16_t eb, uint32_t sectors, uint8_t *buf) {
  const qor_vbm_location at = v->leb[eb].location;
  const uint64_t slot = qor_vbm_slot_lba(v->slot_sectors, eb);
  const uint32_t ss = v->sector_size;
  int rc = qor_log_file_begin(r, qor_log_media_pos(at.eb, 0, at.offset), QOR_LOG_FILE_FORWARD);
  for (uint32_t i = 0; rc == 0 && i < sectors; i++) {
    uint32_t op = 0;
    uint64_t pos = 0;
    rc = qor_log_get_next_entry(r, &op, &pos);
    if (rc) break;
    uint64_t addr = 0;
    if (op != QOR_VBM_PACKET_KIND || (i == 0 && (qor_log_media_pos_eb(pos) != at.eb ||
                                                 qor_log_media_pos_offset(pos) != at.offset)))
      return -EIO;
    rc = qor_log_file_packet_addr(r, &addr);
    if (rc == 0 && addr != slot + i) return -EIO;
    if (rc == 0) rc = qor_log_file_skip(r, (uint32_t)sizeof(qor_packet_header));
    if (rc == 0) rc = qor_log_file_copy_out(r, buf + (size_t)i * ss, ss);
    // Together with the skip over the header, this adds up to one whole unit.
    if (rc == 0) rc = qor_log_file_skip(r, v->lebs->layout.unit_size - (uint32_t)sizeof(qor_packet_header));
    // The last packet may end the log.
    if (rc == -ENOENT && i + 1 == sectors) rc = 0;
  }
  // A log that ends early means the record is not there. It is reported as -EIO because
  // qor_vbm_read_record uses -ENOENT for a LEB without a location, and the rebuild treats -EIO
  // from the log as no record.
  if (rc == -ENOENT) rc = -EIO;
  return rc;
}

}  // namespace

// `buf` must hold `sectors` x sector size bytes; one sector is enough for the header. With a
// record reader set, the packets are read straight from the log at the stored location; otherwise
// the read goes through the slot's address.
int qor_vbm_read_record(struct qor_vbm *vbm, uint16_t eb, uint32_t sectors, void *buf) {
  if (eb >= vbm->lebs->eb_span || sectors == 0 || sectors > vbm->slot_sectors - 1) return -EINVAL;
  if (vbm->leb[eb].location.eb == QOR_VBM_NO_EB) return -ENOENT;
  if (vbm->record_reader) {
    const int rc = read_from_log(vbm, vbm->record_reader, eb, sectors, (uint8_t *)buf);
    if (rc)
      kqor_print("<3>qorerr %s: unable to read the VBM record of LEB %u at %u+%u: %d\n", vbm->lebs->dev_name,
                 (unsigned)eb, (unsigned)vbm->leb[eb].location.eb, (unsigned)vbm->leb[eb].location.offset, rc);
    return rc;
  }
  return vbm->ops->read_sectors(vbm->ops->ctx, qor_vbm_slot_lba(vbm->slot_sectors, eb), sectors, buf);
}
