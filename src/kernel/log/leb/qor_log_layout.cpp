// Layout of a data log: the one place that cuts an EB into units.
#include "kernel/log/leb/qor_log_layout.h"

#include <cerrno>
#include <cstring>

// Takes the opener and footer areas off an EB's bytes and divides the rest into units of one
// sector plus its packet header. Init stores the areas and unit size first, then sizes a full EB
// with the same function that serves single EBs later.
static uint32_t round_up(uint32_t v, uint32_t to) { return (v + to - 1) / to * to; }

int qor_log_layout_init(struct qor_log_layout *layout, uint32_t eb_bytes, uint32_t ecc_chunk,
                        uint32_t sector_size, uint32_t fast_rescan, uint8_t cache_format) {
  memset(layout, 0, sizeof(*layout));
  if (!eb_bytes || !ecc_chunk || !sector_size) return -EINVAL;
  layout->ecc_chunk = ecc_chunk;
  layout->eb_bytes = eb_bytes;
  layout->sector_size = sector_size;
  layout->unit_size = sector_size + QOR_LOG_PACKET_HEADER_BYTES;
  layout->opener_area = round_up(QOR_LOG_OPENER_BYTES, ecc_chunk) + ecc_chunk;
  layout->footer_area = round_up(QOR_LOG_FOOTER_BYTES, layout->unit_size);
  layout->fast_rescan = fast_rescan;
  layout->cache_format = cache_format;
  layout->units_per_eb = qor_log_layout_data_units(layout, eb_bytes);
  if (!layout->units_per_eb || layout->units_per_eb >= (1u << 24)) return -EINVAL;
  // The spare address keeps the end of one EB distinct from the first unit of the next.
  layout->stride = layout->units_per_eb + 1;
  layout->vbm_stride = round_up(layout->units_per_eb, QOR_LOG_VBM_BITS_PER_BLOCK);
  layout->vbm_blocks_per_eb = layout->vbm_stride / QOR_LOG_VBM_BITS_PER_BLOCK;
  layout->digest_blocks_per_eb =
      cache_format ? (layout->units_per_eb + QOR_LOG_DIGEST_STATES_PER_BLOCK - 1) / QOR_LOG_DIGEST_STATES_PER_BLOCK
                   : 0;
  return 0;
}

uint32_t qor_log_layout_data_units(const struct qor_log_layout *layout, uint64_t usable_bytes) {
  const uint64_t reserved = (uint64_t)layout->opener_area + layout->footer_area;
  // Also keeps the unsigned subtraction below from wrapping.
  if (!layout->unit_size || usable_bytes <= reserved) return 0;
  return (uint32_t)((usable_bytes - reserved) / layout->unit_size);
}

uint32_t qor_log_layout_capacity_units(const struct qor_log_layout *layout, uint64_t usable_bytes) {
  uint32_t x = qor_log_layout_data_units(layout, usable_bytes);
  if (layout->fast_rescan != 1 || !layout->sector_size) return x;
  // Eight bytes per unit, rounded up to whole sectors: 1000 units with 512-byte sectors need 16,
  // leaving 984.
  uint64_t index = ((uint64_t)x * 8 + layout->sector_size - 1) / layout->sector_size;
  return index >= x ? 0 : (uint32_t)(x - index);
}
