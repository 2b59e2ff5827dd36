// The error-rate assessment of a scan pass: whether an EB needs action
// (grooming, or a tuning of its read equalization), from the pass
// statistics its reads filled.
//
// Contract:
// - Chip index = (bank x planes + plane) x pads + pad.
// - Answers 1 when the EB needs action, else 0. Without test_only, bursty
//   chips and the worst pads of rows whose error rate is above the first
//   threshold are marked degraded (through the ops) and leave the pass's
//   statistics; an EB written a window or more ago is flagged only when a
//   row's average is above the second threshold.
// - Products and rates are 64-bit: error sums, squares and bit counts of a
//   whole EB never wrap.
#pragma once

#include <cstdint>

#define QOR_SCAN_MAX_CHIPS (8u * 2u * 30u)

struct qor_scan_chip_stats {
  uint32_t bits;    // bits examined
  uint32_t err_sum;
  uint32_t err_sq;  // sum of squared error counts
  uint32_t reads;
  uint32_t unused;
  uint32_t marks;
};

struct qor_scan_stats {
  uint32_t uncorrectable;
  uint32_t bits;
  uint32_t err_total;
  uint32_t err_sq_total;
  uint32_t reads;
  uint32_t word5, word6;
  uint32_t max_correction;
  struct qor_scan_chip_stats chip[QOR_SCAN_MAX_CHIPS];
};

struct qor_scan_assess_ops {
  void *ctx;
  uint32_t banks, planes, pads;
  uint32_t rate_threshold[2]; // errors per million bits
  // Marks a chip degraded in the EB's row and counts it for its die.
  void (*mark_degraded)(void *ctx, uint16_t eb, uint32_t chip);
  // Sets the EB's "needs action" flag (row flag bit 1).
  void (*set_action)(void *ctx, uint16_t eb);
  // Clears the EB's own scan interval.
  void (*clear_interval)(void *ctx, uint16_t eb);
};

// `age` = now - the time stamp of the EB's row (seconds; may be negative).
int qor_eb_scan_assess_error_rates(const struct qor_scan_assess_ops *ops, uint16_t eb, struct qor_scan_stats *st,
                                   int64_t age, int64_t window, int test_only);
