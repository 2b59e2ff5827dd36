// Layout of a data log: how an erase block is cut into opener area, data
// units and footer area, and how many bits, bitmap blocks and packet-state
// chunks each EB owns.
//
// Contract: every count of "data units of an EB" in the log (capacity,
// address advance, validity-bitmap range updates, packet-state ranges) comes
// from qor_log_layout_data_units and nothing else, so the pieces of the log
// never disagree on where an EB ends. The per-EB table sizes are fixed at
// creation from the largest EB and never change.
#pragma once

#include <cstdint>

#define QOR_LOG_OPENER_BYTES 16584u     // the EB opener record
#define QOR_LOG_FOOTER_BYTES 10016u     // room kept for the EB footer
#define QOR_LOG_PACKET_HEADER_BYTES 8u  // every packet starts with one
#define QOR_LOG_VBM_BITS_PER_BLOCK 32768u
#define QOR_LOG_DIGEST_STATES_PER_BLOCK 8192u

struct qor_log_layout {
  uint32_t ecc_chunk;     // ECC chunk data bytes (C)
  uint32_t eb_bytes;      // the largest EB
  uint32_t sector_size;
  uint32_t unit_size;     // sector + packet header
  uint32_t opener_area;   // ceil(16584 / C) x C + C
  uint32_t footer_area;   // ceil(10016 / unit) x unit
  uint32_t units_per_eb;  // data units of the largest EB
  uint32_t stride;        // units per EB + 1 (log addresses)
  uint32_t fast_rescan;   // level 1 keeps an 8-byte index entry per unit
  uint8_t cache_format;
  // Per-EB table sizes (fixed by the largest EB).
  uint32_t vbm_stride;           // bits per EB, a multiple of 32768
  uint32_t vbm_blocks_per_eb;    // vbm_stride / 32768
  uint32_t digest_blocks_per_eb; // ceil(units / 8192) in cache format, else 0
};

// 0, or -EINVAL when the geometry leaves no data unit (or a value is 0).
int qor_log_layout_init(struct qor_log_layout *layout, uint32_t eb_bytes, uint32_t ecc_chunk,
                        uint32_t sector_size, uint32_t fast_rescan, uint8_t cache_format);

// Data units of an EB with `usable_bytes` usable bytes:
// floor((usable - opener area - footer area) / unit), never below 0.
uint32_t qor_log_layout_data_units(const struct qor_log_layout *layout, uint64_t usable_bytes);

// Capacity units of an EB: its data units, less the index entries kept in
// every EB at fast-rescan level 1 (ceil(8 x units / sector size)).
uint32_t qor_log_layout_capacity_units(const struct qor_log_layout *layout, uint64_t usable_bytes);
