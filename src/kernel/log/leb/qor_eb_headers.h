// Reading the EB openers of a pipeline at attach: every EB's LEB record
// gets its states, sequence and format number, and the log descriptions
// found are collected into slots (one per log id).
//
// Contract: the openers come through a small source table, so the reader
// runs the same over hand-built images and over the real pipeline.
// qor_log_read_eb_headers answers 0, -EINVAL (a second unreadable opener, a
// bogus opcode, an EB whose opener names another EB, a log id other than 1,
// too many logs, or openers of one format that disagree), or -EBADF (a
// format version outside 0x0005-0x05FF). An opener of an older format
// number than the slot's raises `*unsupported` and is accepted; a newer one
// replaces the slot's description.
#pragma once

#include <cstdint>

#include "kernel/log/leb/qor_leb.h"

struct qor_eb_opener_source {
  // 1 when the LEB map lets the EB be used.
  int (*eb_usable)(void *ctx, uint16_t eb);
  // Reads the opener of an EB: 0 (opcode 0xFF for an erased EB) or a
  // negative error.
  int (*read_opener)(void *ctx, uint16_t eb, struct qor_eb_opener *out);
  void *ctx;
};

int qor_log_read_eb_headers(struct qor_log_lebs *lebs, const struct qor_eb_opener_source *src,
                            struct qor_log_info *slots, uint32_t slot_count, uint8_t *unsupported);
