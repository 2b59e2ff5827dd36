// The EB opener as its writer builds it.
#include "kernel/log/leb/qor_eb_opener.h"

#include <cstring>

// Clears the whole record before setting fields, so the bank values and NV data stay zero. What
// the log's openers agree on comes from `info`, what belongs to one EB from the arguments.
void qor_eb_opener_fill(struct qor_eb_opener *o, const struct qor_log_info *info, uint16_t eb,
                        uint64_t sequence, uint32_t erase_count, uint32_t time_stamp,
                        uint32_t opener_area, uint32_t footer_area) {
  memset(o, 0, sizeof(*o));
  o->opcode = QOR_EB_OPENER_OPCODE;
  o->addr_hi = 0xFF;
  o->addr_mid = 0xFFFF;
  // The base's low 17 bits are zero, so a 16-bit EB never carries into the fixed upper address
  // bits: EB 5 gives 0xfffe0005.
  o->ebo_number = (uint32_t)(QOR_EB_OPENER_ADDR_BASE + eb);
  o->one_8 = 1;
  o->flags = 2;
  o->version = QOR_EB_OPENER_VERSION;
  o->opener_area = opener_area;
  o->erase_count = erase_count;
  o->time_stamp = time_stamp;
  o->eb_under_reclaim = 0xFFFF;
  o->one_104 = 1;
  o->fast_rescan = (uint8_t)info->fast_rescan;
  o->feature_bits = (uint16_t)((info->persistent_trim ? 1 : 0) | (info->atomic_writes ? 2 : 0));
  o->format_number = info->format_number;
  memcpy(o->volume_id, info->volume_id, 16);
  o->sector_size = info->sector_size;
  o->footer_area = footer_area;
  o->capacity_sectors = info->capacity_sectors;
  o->pps_sectors = info->pps_sectors;
  o->one_168 = 1;
  o->format_flags = (uint8_t)((info->cache_format ? 1 : 0) | (info->sparse_format ? 4 : 0));
  o->log_id = 1;
  o->sequence = sequence;
}
