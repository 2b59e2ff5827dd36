// Loading validity-bitmap records for the rescan.
#include "kernel/log/vbm/qor_vbm_scan.h"

#include <cerrno>
#include <cstring>

#include "kernel/log/bitmap/qor_log_vbm.h"
#include "kernel/port/shim/kqor_log.h"

// Loads the stored validity record of one EB at a time into the bitmap leaves of a staging EB and
// answers from there which units are live. The staging EB is chosen once at the start; each load
// then overwrites the bits of the one before, so an EB's packets must be tested before the next EB
// is loaded. While nothing is loaded, every unit tests valid.
void qor_vbm_scan_begin(struct qor_vbm_scan *ctx, struct qor_vbm *vbm) {
  ctx->vbm = vbm;
  ctx->loaded_eb = QOR_VBM_NO_EB;
  ctx->loaded = 0;
  ctx->position = 0;
  ctx->loaded_seq = 0;
  ctx->staging_eb = QOR_VBM_NO_EB;
  if (!vbm->enabled) return;
  qor_log_lebs *lebs = vbm->lebs;
  for (uint32_t e = 0; e < lebs->eb_span && e < QOR_VBM_NO_EB; e++) {
    const bool unusable = lebs->eb_usable && !lebs->eb_usable(lebs->usable_ctx, (uint16_t)e);
    if (lebs->lebs[e].func_state == QOR_LEB_FUNC_ERASED || unusable) {
      ctx->staging_eb = (uint16_t)e;
      return;
    }
  }
}

int qor_vbm_scan_drop_eb_blocks(struct qor_vbm_scan *ctx) {
  if (ctx->staging_eb == QOR_VBM_NO_EB) return 0;
  return qor_log_vbm_zero_blocks(ctx->vbm->lebs, ctx->staging_eb);
}

int qor_vbm_read_block(struct qor_vbm_scan *ctx, uint16_t eb) {
  qor_vbm *v = ctx->vbm;
  if (ctx->staging_eb == QOR_VBM_NO_EB || eb == ctx->loaded_eb) return 0;
  if (eb >= v->lebs->eb_span) return -EINVAL;
  // Set before the read, so a repeated call for the same EB returns 0 without reading again,
  // however the first attempt ended.
  ctx->loaded_eb = eb;
  ctx->loaded = 0;
  if (v->leb[eb].location.eb == QOR_VBM_NO_EB) return 0;
  // With one bitmap block and 512-byte sectors slot_sectors is 10, so 9 sectors are read: one for
  // the header and its padding, eight of bits.
  int rc = qor_vbm_read_record(v, eb, v->slot_sectors - 1, v->read_buf);
  // A location the log does not hold whole is no record: the LEB is
  // replayed unit by unit.
  if (rc == -EIO && v->record_reader) return 0;
  if (rc < 0) return rc;
  qor_vbm_record_header h;
  std::memcpy(&h, v->read_buf, sizeof(h));
  if (qor_vbm_header_check(&h, eb) < 0) {
    kqor_print("<3>qorerr %s: VBM record of LEB %u names EB %u\n", v->lebs->dev_name, (unsigned)eb, (unsigned)h.eb);
    return 0;
  }
  const uint8_t *src = (const uint8_t *)v->read_buf + v->sector_size;
  for (uint32_t i = 0; i < v->blocks; i++) {
    void *leaf = nullptr;
    rc = qor_log_vbm_leaf(v->lebs, ctx->staging_eb, i, &leaf);
    if (rc < 0 || !leaf) {
      if (rc >= 0) rc = -ENOMEM;
      kqor_print("<3>qorerr %s: unable to get bitmap data block %d, error %d\n", v->lebs->dev_name, (int)i, rc);
      return rc;
    }
    std::memcpy(leaf, src + (size_t)i * QOR_VBM_BLOCK_BYTES, QOR_VBM_BLOCK_BYTES);
  }
  // Reached only once all blocks are copied; an earlier return leaves loaded at 0, so half-copied
  // bits are not consulted.
  ctx->position = h.position;
  ctx->loaded_seq = v->lebs->lebs[eb].sequence;
  ctx->loaded = 1;
  return 0;
}

int qor_vbm_scan_test_packet(struct qor_vbm_scan *ctx, uint32_t byte_offset) {
  if (!ctx->loaded) return 1;
  qor_log_lebs *lebs = ctx->vbm->lebs;
  if (byte_offset < lebs->layout.opener_area) return 1;
  // For a record at position (5 << 24) | 100 and LEB sequence 5, unit 99 is answered from the bits
  // and unit 100 tests valid.
  const uint32_t unit = (byte_offset - lebs->layout.opener_area) / lebs->layout.unit_size;
  // Written after the record was taken: the record knows nothing of it.
  if (qor_vbm_position(ctx->loaded_seq, unit) >= ctx->position) return 1;
  const bool cache = lebs->info.cache_format != 0;
  qor_leb_record *r = &lebs->lebs[ctx->staging_eb];
  if (cache) norwyn_spin_lock(&r->bitmap_lock);
  const int bit = qor_log_vbm_test(lebs, ctx->staging_eb, unit);
  if (cache) norwyn_spin_unlock(&r->bitmap_lock);
  return bit;
}
