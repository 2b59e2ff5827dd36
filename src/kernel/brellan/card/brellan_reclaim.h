// The pipeline's side of erase-block reclaim: applying an EB's
// accumulated chip failures to the LEB map, marking the chips of failed
// banks and failed header pads in the EB's information row, and the LEB
// map's values that the notes about an EB carry.
//
// Contract:
// - brellan_lebmap_retire_failed_chips(pl, eb): records the failed chips
//   of the EB's information row (its 60-byte failure bitmap) in the media
//   event log and retires each (a pad of its bank, or the whole EB when
//   the bank cannot spare it), then, unless the map is held, persists the
//   map. Answers 1 when the EB stays usable (every failure absorbed, or
//   none), 0 when it was retired, negative on error (-EINVAL without a map
//   or event log, for an EB out of range or on a BAD channel; a negative
//   persist result replaces the answer).
// - Marking a chip with status s: under the pipeline's statistics lock,
//   the chip's state byte in the row is raised to s when lower, its bit is
//   set in the row's failure bitmap, and the pipeline's failure counter of
//   that pad grows by one up to 255.
// - brellan_reclaim_mark_failed_banks marks every chip (planes x pads) of
//   each bank whose failure word in the row (words 143 + bank) is not 0
//   with status 192; brellan_reclaim_mark_header_pads marks with status
//   144 the chips of a 60-byte failure mask that sit on their bank's
//   header pad, and answers how many.
// - brellan_reclaim_fill_ops fills the reclaim slots of a log channel's
//   pipeline table whose `pipe` is the brellan_pipeline (and erase_eb when
//   the table has none).
#pragma once

#include <cstdint>

#include "kernel/log/object/qor_log_channel.h"

struct brellan_pipeline;

#define BRELLAN_CHIP_STATUS_BANK_FAILED 192u
#define BRELLAN_CHIP_STATUS_HEADER_PAD 144u
#define BRELLAN_ROW_BANK_FAILURE_WORD 143u

int brellan_lebmap_retire_failed_chips(brellan_pipeline *pl, uint16_t eb);
void brellan_reclaim_mark_failed_banks(brellan_pipeline *pl, uint16_t eb);
uint32_t brellan_reclaim_mark_header_pads(brellan_pipeline *pl, uint16_t eb, const uint8_t *fail_mask);
void brellan_reclaim_lebmap_values(brellan_pipeline *pl, uint16_t eb, uint8_t bank_values[64], uint32_t words[8]);
void brellan_reclaim_fill_ops(qor_log_pipe_ops *o);
