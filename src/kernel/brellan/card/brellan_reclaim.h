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
//   header pad, and answers how many; brellan_reclaim_mark_chips marks
//   every chip of a 60-byte mask with the status given (the format's scrub
//   passes: 146 untested, 160 failed a test).
// - brellan_reclaim_erase is a synchronous erase of the EB (the chips that
//   failed into the 60-byte mask); brellan_reclaim_reset_eb_errors resets
//   the EB's error statistics in the LEB map (nothing without a map).
// - brellan_reclaim_fill_ops_via<Pipeline>(o) fills the empty reclaim
//   slots of a log channel's pipeline table (erase, the map's values, the
//   failed banks, header pads and chips, the retirement of failed chips, the
//   reset of the EB's errors) with one set of slots that reach the
//   pipeline through `Pipeline(pipe)`; brellan_reclaim_fill_ops(o) is the
//   same for a table whose `pipe` is the brellan_pipeline itself. Slots
//   already set are kept.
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
void brellan_reclaim_mark_chips(brellan_pipeline *pl, uint16_t eb, const uint8_t *mask, uint8_t status);
void brellan_reclaim_lebmap_values(brellan_pipeline *pl, uint16_t eb, uint8_t bank_values[64], uint32_t words[8]);
int brellan_reclaim_erase(brellan_pipeline *pl, uint16_t eb, uint8_t *fail_mask);
void brellan_reclaim_reset_eb_errors(brellan_pipeline *pl, uint16_t eb);

template <brellan_pipeline *(*Pipeline)(void *pipe)>
void brellan_reclaim_fill_ops_via(qor_log_pipe_ops *o) {
  struct slots {
    static int erase(void *p, uint16_t eb, uint8_t *mask) { return brellan_reclaim_erase(Pipeline(p), eb, mask); }
    static void values(void *p, uint16_t eb, uint8_t banks[64], uint32_t words[8]) {
      brellan_reclaim_lebmap_values(Pipeline(p), eb, banks, words);
    }
    static void failed_banks(void *p, uint16_t eb) { brellan_reclaim_mark_failed_banks(Pipeline(p), eb); }
    static uint32_t header_pads(void *p, uint16_t eb, const uint8_t *mask) {
      return brellan_reclaim_mark_header_pads(Pipeline(p), eb, mask);
    }
    static void chips(void *p, uint16_t eb, const uint8_t *mask, uint8_t status) {
      brellan_reclaim_mark_chips(Pipeline(p), eb, mask, status);
    }
    static int retire(void *p, uint16_t eb) { return brellan_lebmap_retire_failed_chips(Pipeline(p), eb); }
    static void reset_errors(void *p, uint16_t eb) { brellan_reclaim_reset_eb_errors(Pipeline(p), eb); }
  };
  if (!o->erase_eb) o->erase_eb = slots::erase;
  if (!o->lebmap_values) o->lebmap_values = slots::values;
  if (!o->mark_failed_banks) o->mark_failed_banks = slots::failed_banks;
  if (!o->mark_header_pad_failures) o->mark_header_pad_failures = slots::header_pads;
  if (!o->mark_chips) o->mark_chips = slots::chips;
  if (!o->retire_failed_chips) o->retire_failed_chips = slots::retire;
  if (!o->reset_eb_errors) o->reset_eb_errors = slots::reset_errors;
}

void brellan_reclaim_fill_ops(qor_log_pipe_ops *o);
