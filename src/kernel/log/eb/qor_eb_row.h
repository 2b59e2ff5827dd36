// The EB information row: one per erase block of a pipeline, 167 u32
// words, kept by the pipeline from its bring-up to its teardown (it
// survives a detach and the next attach).
//
// Contract:
// - This struct is the one layout of the row. The pipeline allocates its
//   table as an array of these (eb_info), and every reader and writer -- the
//   request pipeline, the LEB map and event log, the log (LEB records,
//   format recovery, rescan, reclaim, statistics), the groomer and the
//   control requests -- works on that one array: the log's `rows` pointer
//   is the pipeline's table, not a copy. The word indexes QOR_EB_INFO_* are
//   derived from the member offsets, so a word has one position.
// - Erase counts are all ones when unknown; 0 is a count.
// - `flags` is changed only by atomic operations (QOR_EB_ROW_*,
//   QOR_EB_FLAG_*); the per-chip bytes, the failure bitmap and the bank
//   failure words are changed under the pipeline's statistics lock.
// - `usable_bytes` is the cached packet-space size of the EB (0 = not
//   computed; qor_eb_packet_count fills it and qor_eb_info_reset_cached_sizes
//   recomputes it when the EB's LEB map record changes).
#pragma once

#include <cstddef>
#include <cstdint>

struct qor_eb_row {
  uint8_t chip_state[480];   // words 0-119: state and error byte per chip
  uint32_t failed_chips[15]; // words 120-134: failed-chip bitmap (480 bits)
  uint32_t counters[8];      // words 135-142: per-bank read counts the LEB statistics carry
  uint32_t bank_failures[8]; // words 143-150: per-bank failure words
  uint32_t erase_count;      // word 151: all ones = unknown
  uint32_t flags;            // word 152: atomic
  uint32_t retry_steps[8];   // words 153-160: stored read-retry step per bank, all ones = none
  uint32_t time_stamp;       // word 161: wall-clock seconds the EB was written
  uint32_t scan_slot;        // word 162: the scanner's slot time
  uint32_t eq_state;         // word 163: equalization state
  uint32_t usable_bytes;     // word 164: packet bytes of the EB (0 = not computed)
  uint32_t footer_pos;       // word 165: cached footer position (0 = not computed)
  uint32_t extra;            // word 166: a further per-EB value the LEB statistics carry
};

#define QOR_EB_ROW_WORD(member) ((uint32_t)(offsetof(struct qor_eb_row, member) / 4u))

#define QOR_EB_INFO_WORDS ((uint32_t)(sizeof(struct qor_eb_row) / 4u))
#define QOR_EB_INFO_FAILED_CHIPS QOR_EB_ROW_WORD(failed_chips)
#define QOR_EB_INFO_COUNTERS QOR_EB_ROW_WORD(counters)
#define QOR_EB_INFO_BANK_FAILURES QOR_EB_ROW_WORD(bank_failures)
#define QOR_EB_INFO_ERASE_COUNT QOR_EB_ROW_WORD(erase_count)
#define QOR_EB_INFO_FLAGS QOR_EB_ROW_WORD(flags)
#define QOR_EB_INFO_RETRY_STEPS QOR_EB_ROW_WORD(retry_steps)
#define QOR_EB_INFO_TIME_STAMP QOR_EB_ROW_WORD(time_stamp)
#define QOR_EB_INFO_SCAN_SLOT QOR_EB_ROW_WORD(scan_slot)
#define QOR_EB_INFO_EQ_STATE QOR_EB_ROW_WORD(eq_state)
#define QOR_EB_INFO_PACKET_BYTES QOR_EB_ROW_WORD(usable_bytes)
#define QOR_EB_INFO_FOOTER_POS QOR_EB_ROW_WORD(footer_pos)

static_assert(sizeof(struct qor_eb_row) == 167 * 4, "an EB information row is 167 words");
static_assert(QOR_EB_INFO_FAILED_CHIPS == 120 && QOR_EB_INFO_BANK_FAILURES == 143 && QOR_EB_INFO_ERASE_COUNT == 151 &&
                  QOR_EB_INFO_FLAGS == 152 && QOR_EB_INFO_RETRY_STEPS == 153 && QOR_EB_INFO_TIME_STAMP == 161 &&
                  QOR_EB_INFO_PACKET_BYTES == 164 && QOR_EB_INFO_FOOTER_POS == 165,
              "row words are where the pipeline, the control requests and the event log read them");

#define QOR_EB_ERASE_COUNT_UNKNOWN 0xFFFFFFFFu

// Bits of `flags`.
#define QOR_EB_FLAG_REDUCED_PAGES 0x1u  // the EB gives up its reserved tail pages
#define QOR_EB_FLAG_NEEDS_ACTION 0x2u   // the scanner found the EB in need of action
#define QOR_EB_ROW_WORN QOR_EB_FLAG_REDUCED_PAGES
#define QOR_EB_ROW_FIRST_OPEN 0x10u     // the EB was opened once since start
// A page program of the append stream failed on some die of the EB since
// it was last opened for appending (set by the pipeline's flush-failure
// handling, cleared when the EB is opened again).
#define QOR_EB_ROW_LOST_DIE 0x20u

// The row of EB `eb` in a table of rows held as words.
static inline struct qor_eb_row *qor_eb_row_of(uint32_t *table, uint32_t eb) {
  return (struct qor_eb_row *)(void *)(table + (uint64_t)eb * QOR_EB_INFO_WORDS);
}

// A cleared row with the given packet bytes, erase count and time stamp.
static inline struct qor_eb_row qor_eb_row_with(uint32_t usable_bytes, uint32_t erase_count, uint32_t time_stamp) {
  struct qor_eb_row r = {};
  r.usable_bytes = usable_bytes;
  r.erase_count = erase_count;
  r.time_stamp = time_stamp;
  return r;
}
