// The log's validity bitmap in memory.
#include "kernel/log/bitmap/qor_log_vbm.h"

#include <cerrno>

#include "kernel/log/bitmap/qor_sparse_bitmap.h"
#include "kernel/log/qor_log.h"
#include "kernel/log/qor_mblk.h"

// Maps each (erase block, unit) pair to one bit of a sparse bitmap and keeps the per-LEB
// valid_units count in step with range updates. The range functions pass the number of bits that
// flipped on to the count, while the single-bit assign changes the bit alone and leaves
// valid_units as it was. Creation has to come before the queries and assign, because they hand
// lebs->vbm on without testing it. The note functions touch neither bits nor counts and only
// record or forget a position in the LEB's record.
static inline uint64_t bit_of(const struct qor_log_lebs *lebs, uint16_t eb, uint32_t u) {
  return (uint64_t)eb * lebs->layout.vbm_stride + u;
}

int qor_log_vbm_create(struct qor_log_lebs *lebs) {
  if (!lebs->core) return -EINVAL;
  // Sized by the pipeline's EB count: any EB of the pipeline indexes inside.
  const uint64_t nbits = (uint64_t)lebs->eb_span * lebs->layout.vbm_stride;
  // If lebs->vbm is already set, the create call returns 0 and keeps the existing bitmap, so
  // rebuilding needs a destroy first.
  return qor_sparse_bitmap_create(&lebs->vbm, nbits, lebs->core, QOR_VBM_BLOCK_KIND, QOR_VBM_BLOCK_BASE);
}

void qor_log_vbm_destroy(struct qor_log_lebs *lebs) { qor_sparse_bitmap_destroy(&lebs->vbm); }

int qor_log_vbm_leaf(struct qor_log_lebs *lebs, uint16_t eb, uint32_t i, void **out) {
  *out = nullptr;
  // The bound on i keeps the lookup inside this EB's own leaves; a larger i would land in the next
  // EB's bits.
  if (!lebs->vbm || i >= lebs->layout.vbm_blocks_per_eb) return -EINVAL;
  uint32_t *w = nullptr;
  // The first bit of block i lies in the first word of its leaf, so the word's address is also the
  // address of the data page: i = 2 asks for unit 65536.
  qor_sparse_bitmap_word(lebs->vbm, bit_of(lebs, eb, i * QOR_SPARSE_LEAF_BITS), &w);
  *out = w;
  return w ? 0 : -ENOENT;
}

int qor_log_vbm_zero_blocks(struct qor_log_lebs *lebs, uint16_t eb) {
  // Uses the same leaf numbering as the bitmap: with 2 blocks per EB, EB 3 zeroes blocks 6 and 7
  // above the base. valid_units is not changed here, and the first error leaves the later blocks
  // untouched.
  for (uint32_t i = 0; i < lebs->layout.vbm_blocks_per_eb; i++) {
    int rc = qor_mblk_zero(lebs->core, QOR_VBM_BLOCK_KIND,
                           QOR_VBM_BLOCK_BASE + (uint64_t)eb * lebs->layout.vbm_blocks_per_eb + i);
    if (rc) return rc;
  }
  return 0;
}

int qor_log_vbm_test(const struct qor_log_lebs *lebs, uint16_t eb, uint32_t u) {
  return qor_sparse_bitmap_test(lebs->vbm, bit_of(lebs, eb, u));
}

void qor_log_vbm_assign(struct qor_log_lebs *lebs, uint16_t eb, uint32_t u, int on) {
  qor_sparse_bitmap_assign(lebs->vbm, bit_of(lebs, eb, u), on);
}

uint32_t qor_log_vbm_valid_run(const struct qor_log_lebs *lebs, uint16_t eb, uint32_t u, uint32_t n) {
  return (uint32_t)qor_sparse_bitmap_set_run(lebs->vbm, bit_of(lebs, eb, u), n);
}

uint32_t qor_log_vbm_next_valid(const struct qor_log_lebs *lebs, uint16_t eb, uint32_t u, uint32_t n) {
  // When no valid unit is found in the n units looked at, the result is u + n, which callers read
  // as "reached the end".
  return u + (uint32_t)qor_sparse_bitmap_clear_run(lebs->vbm, bit_of(lebs, eb, u), n);
}

// Example: position 10, end 100, limit 16, units 10 to 19 invalid and 20 to 49 valid: position
// becomes 20 and the result is 16.
uint32_t qor_log_vbm_next_run(const struct qor_log_lebs *lebs, uint16_t eb, uint32_t *position, uint32_t end,
                              uint32_t limit) {
  if (*position >= end) {
    *position = end;
    return 0;
  }
  *position = qor_log_vbm_next_valid(lebs, eb, *position, end - *position);
  if (*position >= end) return 0;
  if (limit < 2) return limit;
  uint32_t max = end - *position;
  if (limit < max) max = limit;
  return qor_log_vbm_valid_run(lebs, eb, *position, max);
}

int qor_log_vbm_set_range_nolock(struct qor_log_lebs *lebs, uint16_t eb, uint32_t u, uint32_t n) {
  if (eb >= lebs->eb_span || !lebs->vbm) return -EINVAL;
  const uint32_t units = qor_log_eb_data_units(lebs, eb);
  if (u > units) return -EINVAL;
  // Clips to this EB instead of going on in the next one; u equal to the unit count leaves n at 0
  // and changes nothing.
  if (n > units - u) n = units - u;
  uint64_t changed = 0;
  int rc = qor_sparse_bitmap_change_range(lebs->vbm, bit_of(lebs, eb, u), n, 1, &changed);
  // Added before rc is returned, so bits flipped ahead of a failure are counted too.
  __atomic_add_fetch(&lebs->lebs[eb].valid_units, (uint32_t)changed, __ATOMIC_RELAXED);
  return rc;
}

static int update_range(struct qor_log_lebs *lebs, uint16_t eb, uint32_t u, uint32_t n, int on) {
  while (n) {
    // Tested again for each EB reached, so the result of qor_log_next_eb is checked before it
    // indexes lebs. EBs updated earlier keep their changes when this fails.
    if (!qor_log_in_range(lebs, eb) || !lebs->vbm) return -EINVAL;
    const uint32_t units = qor_log_eb_data_units(lebs, eb);
    if (u > units) return -EINVAL;
    // With 1000 data units, u = 900 and n = 250, the first pass takes 100 units and the next EB
    // takes 150 from unit 0. At u = 1000, k is 0 and the loop just moves on.
    const uint32_t k = units - u <= n ? units - u : n;
    struct qor_leb_record *r = &lebs->lebs[eb];
    int rc;
    uint64_t changed = 0; // only bits that flip move the count
    if (on) {
      if (lebs->layout.cache_format) norwyn_spin_lock(&r->bitmap_lock);
      rc = qor_sparse_bitmap_change_range(lebs->vbm, bit_of(lebs, eb, u), k, 1, &changed);
      if (lebs->layout.cache_format) norwyn_spin_unlock(&r->bitmap_lock);
      // The count follows after the lock is dropped, so a reader can briefly see new bits with the
      // old count.
      __atomic_add_fetch(&r->valid_units, (uint32_t)changed, __ATOMIC_RELAXED);
    } else {
      rc = qor_sparse_bitmap_change_range(lebs->vbm, bit_of(lebs, eb, u), k, 0, &changed);
      __atomic_sub_fetch(&r->valid_units, (uint32_t)changed, __ATOMIC_RELAXED);
    }
    if (rc) return rc;
    n -= k;
    if (!n) break;
    eb = qor_log_next_eb(lebs, eb);
    u = 0;
  }
  return 0;
}

int qor_log_vbm_set_range(struct qor_log_lebs *lebs, uint16_t eb, uint32_t u, uint32_t n) {
  return update_range(lebs, eb, u, n, 1);
}
int qor_log_vbm_clear_range(struct qor_log_lebs *lebs, uint16_t eb, uint32_t u, uint32_t n) {
  return update_range(lebs, eb, u, n, 0);
}

void qor_log_eb_note_moved(struct qor_log_lebs *lebs, uint16_t leb, uint16_t eb, uint32_t unit) {
  if (leb >= lebs->eb_span) return;
  // With a stride of 4096, EB 3 and unit 5 give 16 + 12288 + 5 = 12309.
  lebs->lebs[leb].eb_note_pos = 16 + (uint64_t)eb * lebs->layout.stride + unit;
}

void qor_log_eb_note_retire(struct qor_log_lebs *lebs, uint16_t leb) {
  if (leb >= lebs->eb_span) return;
  // Only the position goes: the note's unit was never valid, and the EB
  // that held it may since have been reclaimed and written again, so
  // clearing a bit there would drop live data.
  lebs->lebs[leb].eb_note_pos = ~0ull;
}
