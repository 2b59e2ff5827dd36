// The rescan's use of the validity-bitmap records: a record is loaded into
// the bitmap leaves of a staging EB (an EB that holds no data), never into
// the bitmap of the EB it describes, which the scan is rebuilding.
//
// Contract:
// - qor_vbm_scan_begin picks the staging EB: the first EB from 0 on that
//   is erased or that the LEB map does not let hold data; QOR_VBM_NO_EB
//   when there is none or the bitmaps are off, and then nothing is loaded.
// - qor_vbm_read_block loads EB's record (once per EB in a row); a LEB
//   without a record, or whose slot holds another EB's record, loads
//   nothing, and every unit then tests valid (the scan replays it all).
// - qor_vbm_scan_test_packet answers from the staging EB's bits, under the
//   staging LEB's "bitmap_data_lock" in cache format, for the units the
//   record speaks for: those before the record's position. A unit at or
//   after it was written after the record was taken (the record's own LEB
//   was still being written) and always tests valid, so a record never
//   hides data written after it.
#pragma once

#include <cstdint>

#include "kernel/log/vbm/qor_vbm.h"

struct qor_vbm_scan {
  struct qor_vbm *vbm;
  uint16_t staging_eb;
  uint16_t loaded_eb;
  uint8_t loaded;
  uint64_t position;     // the loaded record's position
  uint64_t loaded_seq;   // the loaded EB's LEB sequence
};

void qor_vbm_scan_begin(struct qor_vbm_scan *ctx, struct qor_vbm *vbm);
// Zero-fills the staging EB's bitmap blocks.
int qor_vbm_scan_drop_eb_blocks(struct qor_vbm_scan *ctx);
int qor_vbm_read_block(struct qor_vbm_scan *ctx, uint16_t eb);
// Whether the unit at `byte_offset` of the loaded EB holds live data.
int qor_vbm_scan_test_packet(struct qor_vbm_scan *ctx, uint32_t byte_offset);
