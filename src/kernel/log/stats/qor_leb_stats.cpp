// Per-LEB statistics records: layout, store, load and reset.
#include "kernel/log/stats/qor_leb_stats.h"

#include <cerrno>
#include <cstring>

#include "kernel/log/bitmap/qor_log_vbm.h"
#include "kernel/log/bitmap/qor_sparse_bitmap.h"
#include "kernel/log/digest/qor_digest.h"
#include "kernel/log/leb/qor_leb.h"
#include "kernel/log/qor_log.h"
#include "kernel/log/qor_mblk.h"

// Moves per-EB bookkeeping between the in-memory LEB and row tables and fixed-size records in
// cached metadata blocks. The layout has to be initialised first, because the address and offset
// helpers shared by store and load depend on its record size and records per block. Store builds
// each record with the fill routine and marks its block dirty, while load checks the magic and
// assigns the values back. Reset works on the tables, then on the EB's bitmap blocks and packet
// states. Walks over the range stop at the first error and do not undo the EBs already handled.
int qor_leb_stats_layout_init(struct qor_leb_stats_layout *layout, struct qor_log_lebs *lebs, uint16_t first_eb,
                         uint16_t count) {
  memset(layout, 0, sizeof(*layout));
  const struct qor_log_layout *g = &lebs->layout;
  layout->lebs = lebs;
  layout->first_eb = first_eb;
  layout->eb_count = count;
  layout->units_rounded = g->vbm_stride;
  layout->vbm_blocks_per_eb = g->vbm_blocks_per_eb;
  layout->digest_chunks_per_eb = g->digest_blocks_per_eb;
  layout->record_size = g->cache_format ? sizeof(qor_leb_stats_cache_record) : sizeof(qor_leb_stats_record);
  // Integer division leaves the tail of a block unused (64 bytes with 72-byte records, 96 with
  // 200-byte ones), so a record never straddles two blocks.
  layout->records_per_block = 4096 / layout->record_size;
  // Rounds the bitmap bytes up to whole sectors: one 4096-byte block on 512-byte sectors gives 8 +
  // 2 = 10. The product is taken in 64 bits before the division.
  layout->vbm_sectors_per_eb =
      (uint32_t)(((uint64_t)layout->vbm_blocks_per_eb * 4096 + g->sector_size - 1) / g->sector_size + 2);
  // An empty range has to leave here: with first_eb 0 and count 0, `last` would wrap to
  // 0xffffffff.
  if (!lebs->core || !count) return 0;
  const uint32_t last = (uint32_t)first_eb + count - 1;
  // First and last are inclusive block indices. EBs 50 to 69 at 56 records per block need blocks 0
  // and 1, even though both also hold records of EBs outside the range.
  int rc = qor_mblk_prealloc(lebs->core, QOR_LEB_STATS_KIND, first_eb / layout->records_per_block,
                             last / layout->records_per_block, QOR_SYS_LBA_LEB_STATS, 0);
  // Bitmap blocks are numbered EB by EB: with 2 blocks per EB, EBs 3 to 4 own blocks 6 to 9, hence
  // the (last + 1) x blocks - 1.
  if (!rc)
    rc = qor_mblk_prealloc(lebs->core, QOR_VBM_BLOCK_KIND, (uint64_t)layout->vbm_blocks_per_eb * first_eb,
                           (uint64_t)(last + 1) * layout->vbm_blocks_per_eb - 1, QOR_VBM_BLOCK_BASE, 0);
  if (!rc && layout->digest_chunks_per_eb)
    rc = qor_mblk_prealloc(lebs->core, 2, (uint64_t)layout->digest_chunks_per_eb * first_eb,
                           (uint64_t)(last + 1) * layout->digest_chunks_per_eb - 1, QOR_DIGEST_BLOCK_BASE, 0);
  return rc;
}

uint64_t qor_leb_stats_block_addr(const struct qor_leb_stats_layout *layout, uint32_t eb) {
  return QOR_SYS_LBA_LEB_STATS + eb / layout->records_per_block;
}
// Pairs with the block address above: with 56 records of 72 bytes, EB 60 lies in the second block
// at byte (60 mod 56) x 72 = 288.
uint32_t qor_leb_stats_record_offset(const struct qor_leb_stats_layout *layout, uint32_t eb) {
  return eb % layout->records_per_block * layout->record_size;
}

// Takes no lock itself; in cache format the caller holds the LEB's bitmap lock so that counts and
// histogram match. Without a row table the row fields stay zero from the memset.
void qor_leb_stats_fill(const struct qor_leb_stats_layout *layout, uint16_t eb, void *out) {
  const struct qor_log_lebs *lebs = layout->lebs;
  const struct qor_leb_record *r = &lebs->lebs[eb];
  struct qor_leb_stats_record rec;
  memset(&rec, 0, sizeof(rec));
  rec.magic = QOR_LEB_STATS_MAGIC;
  const uint32_t valid = __atomic_load_n(&r->valid_units, __ATOMIC_RELAXED);
  const uint32_t closed = __atomic_load_n(&r->closed_units, __ATOMIC_RELAXED);
  // The two counts are loaded separately and closed may be the smaller, so the record takes the
  // maximum: closed 0 and valid 120 are saved as 120 and 120.
  rec.closed_units = closed > valid ? closed : valid;
  rec.valid_units = valid;
  if (lebs->rows) {
    const struct qor_eb_row *row = &lebs->rows[eb];
    rec.erase_count = row->erase_count;
    rec.time_stamp = row->time_stamp;
    rec.extra = row->extra;
    for (int i = 0; i < 8; i++) rec.counters[i] = __atomic_load_n(&row->counters[i], __ATOMIC_RELAXED);
  }
  rec.eb_note_pos = r->eb_note_pos;
  rec.vbm_pos = r->vbm_pos[0];
  memcpy(out, &rec, sizeof(rec));
  if (layout->record_size == sizeof(qor_leb_stats_cache_record))
    memcpy((uint8_t *)out + offsetof(qor_leb_stats_cache_record, hist), r->hist, sizeof(r->hist));
}

// Holds one block reference at a time, taken and put back within each turn. When a lookup fails,
// the records written before it stay in their dirty blocks.
int qor_leb_stats_store(struct qor_leb_stats_layout *layout) {
  struct qor_log_lebs *lebs = layout->lebs;
  const int cache = layout->record_size == sizeof(qor_leb_stats_cache_record);
  for (uint32_t e = layout->first_eb; e < (uint32_t)layout->first_eb + layout->eb_count; e++) {
    struct qor_mblk *b = nullptr;
    if (qor_mblk_lookup(&b, lebs->core, QOR_LEB_STATS_KIND, qor_leb_stats_block_addr(layout, e),
                        QOR_MBLK_FIND_OR_CREATE))
      return 1;
    uint8_t *rec = (uint8_t *)qor_mblk_data(b) + qor_leb_stats_record_offset(layout, e);
    struct qor_leb_record *r = &lebs->lebs[e];
    if (cache) norwyn_spin_lock(&r->bitmap_lock);
    memset(rec, 0, layout->record_size);
    qor_leb_stats_fill(layout, (uint16_t)e, rec);
    if (cache) norwyn_spin_unlock(&r->bitmap_lock);
    qor_mblk_mark_dirty(b);
    qor_mblk_put(lebs->core, b);
  }
  return 0;
}

int qor_leb_stats_load(struct qor_leb_stats_layout *layout) {
  struct qor_log_lebs *lebs = layout->lebs;
  const int cache = layout->record_size == sizeof(qor_leb_stats_cache_record);
  for (uint32_t e = layout->first_eb; e < (uint32_t)layout->first_eb + layout->eb_count; e++) {
    struct qor_mblk *b = nullptr;
    if (qor_mblk_lookup(&b, lebs->core, QOR_LEB_STATS_KIND, qor_leb_stats_block_addr(layout, e), QOR_MBLK_FIND))
      return 1;
    const uint8_t *p = (const uint8_t *)qor_mblk_data(b) + qor_leb_stats_record_offset(layout, e);
    struct qor_leb_stats_record rec;
    memcpy(&rec, p, sizeof(rec));
    // Checked before the lock is taken and before anything is assigned, so a bad record leaves its
    // own LEB untouched; the EBs before it keep their loaded values.
    if (rec.magic != QOR_LEB_STATS_MAGIC) {
      qor_mblk_put(lebs->core, b);
      return -EIO;
    }
    struct qor_leb_record *r = &lebs->lebs[e];
    if (cache) norwyn_spin_lock(&r->bitmap_lock);
    r->eb_note_pos = rec.eb_note_pos;
    __atomic_store_n(&r->valid_units, rec.valid_units, __ATOMIC_RELAXED);
    __atomic_store_n(&r->closed_units, rec.closed_units, __ATOMIC_RELAXED);
    if (lebs->rows) {
      struct qor_eb_row *row = &lebs->rows[e];
      row->erase_count = rec.erase_count;
      row->time_stamp = rec.time_stamp;
      row->extra = rec.extra;
      // Assigned, not added: the rows outlive the log, and adding would
      // grow them with every detach and attach.
      for (int i = 0; i < 8; i++) __atomic_store_n(&row->counters[i], rec.counters[i], __ATOMIC_RELAXED);
    }
    // One position is stored but the LEB keeps two copies, and both must agree after a load.
    r->vbm_pos[0] = r->vbm_pos[1] = rec.vbm_pos;
    if (cache) {
      uint64_t hist[16];
      memcpy(hist, p + offsetof(qor_leb_stats_cache_record, hist), sizeof(hist));
      // Nested inside the LEB's bitmap lock; code that needs both has to take them in this order.
      norwyn_spin_lock(&lebs->cachebits);
      // The log-wide total follows: what this LEB counted before is taken
      // out, so loading twice does not count it twice.
      for (int k = 0; k < 16; k++) lebs->log_hist[k] += hist[k] - r->hist[k];
      norwyn_spin_unlock(&lebs->cachebits);
      memcpy(r->hist, hist, sizeof(hist));
      norwyn_spin_unlock(&r->bitmap_lock);
    }
    qor_mblk_put(lebs->core, b);
  }
  return 0;
}

int qor_leb_stats_reset(struct qor_leb_stats_layout *layout, uint16_t eb) {
  struct qor_log_lebs *lebs = layout->lebs;
  struct qor_leb_record *r = &lebs->lebs[eb];
  __atomic_store_n(&r->valid_units, 0, __ATOMIC_RELAXED);
  __atomic_store_n(&r->closed_units, 0, __ATOMIC_RELAXED);
  norwyn_spin_lock(&lebs->cachebits);
  memset(r->hist, 0, sizeof(r->hist));
  norwyn_spin_unlock(&lebs->cachebits);
  // Without a metadata core there are no cached blocks to clear, so resetting the tables is the
  // whole job.
  if (!lebs->core) return 0;
  // The EB's bitmap blocks start again from zero (a block that is not
  // cached has nothing to drop), and so do its packet states.
  for (uint32_t i = 0; i < layout->vbm_blocks_per_eb; i++) {
    int rc = qor_mblk_zero(lebs->core, QOR_VBM_BLOCK_KIND,
                           QOR_VBM_BLOCK_BASE + (uint64_t)eb * layout->vbm_blocks_per_eb + i);
    if (rc && rc != -ENOENT) return rc;
  }
  return qor_digest_drop_eb(lebs, eb);
}

// Stops at the first EB that fails; the EBs before it stay reset.
int qor_leb_stats_reset_range(struct qor_leb_stats_layout *layout) {
  for (uint32_t e = layout->first_eb; e < (uint32_t)layout->first_eb + layout->eb_count; e++) {
    int rc = qor_leb_stats_reset(layout, (uint16_t)e);
    if (rc) return rc;
  }
  return 0;
}
