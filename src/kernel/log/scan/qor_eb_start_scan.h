// Erase counts, time stamps, wear flags and per-bank layout values from the
// EB openers at pipeline start, before any log exists, and the two
// erase-count fix-ups after a rescan or a format.
//
// Contract:
// - qor_eb_read_openers_at_start walks every EB the LEB map lets the log
//   use, in ascending order, through `qor_eb_start_source` (the pipeline's
//   side): an EB whose first header or opener area cannot be read keeps its
//   row as it is; an erased EB (nothing written, or opcode 0xFF) has its
//   error statistics reset; an opener (0x84) gives the EB's row its erase
//   count and time stamp and, from opener version 0x0400 on, its wear flag
//   and the per-bank layout values; other opcodes change nothing. The first
//   EB that was read (whatever it held) seeds every other row with its
//   erase count and time stamp first. Media errors never fail the scan: 0,
//   or -ENOMEM without a buffer, -EINVAL for the merge variant (not used by
//   this system).
// - qor_eb_fill_unknown_erase_counts gives every usable EB whose count is
//   unknown (all ones) the truncated average of the known counts; without
//   any known count nothing changes.
// - qor_log_mark_erase_counts_unknown makes the counts of a log's ERASED
//   and CORRUPT LEBs unknown, so that only EB notes found by a scan set
//   them again.
#pragma once

#include <cstdint>

#include "kernel/log/leb/qor_leb.h"

struct qor_log;

#define QOR_EB_OPENER_VERSION_BANKS 0x0400u // wear flag and bank values from here on

struct qor_eb_start_source {
  void *ctx;
  uint32_t eb_count;  // EBs of the pipeline
  uint32_t ecc_chunk; // the opener starts one chunk into the EB
  uint32_t banks;     // at most 8
  uint32_t wear_limit; // 0: worn EBs are not told apart
  struct qor_eb_row *rows; // eb_count rows
  // 1 when the LEB map lets the EB be used.
  int (*eb_usable)(void *ctx, uint16_t eb);
  // Reads and decodes the EB's first packet header (adopting its
  // randomizer mode): 0, -ENOENT when nothing is written, another error.
  int (*read_first_header)(void *ctx, uint16_t eb);
  // Synchronous read of `len` bytes from the start of the EB.
  int (*read_sync)(void *ctx, uint16_t eb, void *buf, uint32_t len);
  void (*reset_error_stats)(void *ctx, uint16_t eb);
  void (*eq_reset)(void *ctx, uint16_t eb);
  // The row's cached sizes are stale (the EB became worn).
  void (*sizes_changed)(void *ctx, uint16_t eb);
  // Recomputes the LEB-map layout of every bank of the EB.
  void (*update_bank_layout)(void *ctx, uint16_t eb);
  // Stores a bank's values (one u32 per plane, 8 bytes) in the EB's LEB-map
  // record and recomputes that bank's layout.
  void (*set_bank_values)(void *ctx, uint16_t eb, uint32_t bank, const uint8_t values[8]);
};

int qor_eb_read_openers_at_start(const struct qor_eb_start_source *src, int merge);
void qor_eb_fill_unknown_erase_counts(const struct qor_eb_start_source *src);
void qor_log_mark_erase_counts_unknown(struct qor_log *log);
