// LEB records and the log order of a data log: one record per erase block
// of the pipeline, the chain of LEBs that hold data (oldest first, by
// sequence number), the free list of erased EBs (least worn first), the
// sequence index, and the EB information rows the records lean on.
//
// Contract:
// - `qor_log_lebs` is the LEB side of one data log. It is built over a
//   pipeline of `eb_span` EBs; its range [first_eb, first_eb + eb_count)
//   never contains EB 0 (EB 0 is the "none" sentinel of several walks, so
//   the range is cut to start at 1).
// - Log order and free list change only under "qor_leb" (`lock`);
//   qor_relink_leb_headers and qor_link_erased_lebs run at attach before
//   anything else uses the log.
// - A LEB's valid-unit and closed-unit counts change only by atomic
//   operations; its "bitmap_data_lock" guards its packet-state histogram.
// - Every count of data units comes from the log layout (qor_log_layout.h).
#pragma once

#include <cstdint>

#include "kernel/log/eb/qor_eb_row.h"
#include "kernel/log/leb/qor_eb_opener.h"
#include "kernel/log/leb/qor_log_layout.h"
#include "kernel/port/shim/kqor_sync.h"
#include "kernel/port/util/kqor_state.h"

struct qor_log;
struct qor_leb_stats_layout;
struct qor_sparse_bitmap;

#define QOR_LEB_NONE 0xFFFFu
#define QOR_LEB_SEQ_STEP 64u

// The two state machines of a LEB (what the EB holds, which agent works on
// it) are the driver's state enumerations qor_leb_func_state and
// qor_leb_proc_state (kqor_state.h), with their name tables.
// "QOR_LEB_FUNC_CLOSED" etc.; "INVALID" for values outside the list.
const char *qor_leb_func_name(uint32_t state);
const char *qor_leb_proc_name(uint32_t state);

// The EB information row of one EB is the pipeline's (qor_eb_row.h).

struct qor_leb_record {
  uint64_t sequence;
  uint32_t format_version;
  uint32_t format_number;
  uint32_t func_state;
  uint32_t proc_state;
  uint16_t next;
  uint16_t prev;
  norwyn_spinlock bitmap_lock; // "bitmap_data_lock"
  uint64_t eb_note_pos;        // log address of the latest EB note, all ones none
  uint32_t valid_units;        // atomic
  uint32_t closed_units;       // atomic
  uint64_t vbm_pos[2];         // validity-bitmap record position
  uint64_t hist[16];           // packet-state histogram (cache format)
  uint8_t frozen;
  // Discard window of a partial atomic write: the bytes [start, end) of
  // the EB (units [start unit, end unit)) hold no live entries. Empty when
  // end <= start.
  uint32_t discard_start;
  uint32_t discard_end;
  uint32_t discard_start_unit;
  uint32_t discard_end_unit;
  // A page at the end of the EB's written part that a read of the log
  // passed over (log/entry/qor_pass_note.h), while the EB holds
  // `passed_sequence`: its number and, when a pass-over note naming it was
  // found, the note's media position (0 none: EB 0 is never in a log).
  // Under "qor_leb".
  uint64_t passed_sequence;
  uint32_t passed_page;
  uint8_t passed;
  uint64_t pass_note_pos;
};

struct qor_log_lebs {
  struct qor_log *core;        // metadata block cache (may be null in tests)
  const char *dev_name;
  struct qor_log_layout layout;
  struct qor_log_info info;    // the log's description
  uint32_t eb_span;            // EBs of the pipeline
  uint16_t first_eb;
  uint16_t eb_count;
  struct qor_leb_record *lebs; // eb_span records, by EB
  struct qor_eb_row *rows;     // eb_span rows, by EB (owned by the caller)
  norwyn_spinlock lock;        // "qor_leb"
  uint32_t leb_count;          // log order
  uint64_t capacity_units;
  uint16_t head;
  uint16_t tail;
  uint32_t erased_count;       // free list
  uint64_t free_units;
  uint16_t free_head;
  uint16_t free_tail;
  uint8_t unsupported_format;  // the pipeline's flag of unsupported or interrupted formats
  uint16_t *seq_pos_by_eb;     // sequence index
  uint16_t *seq_eb_by_pos;
  struct qor_leb_stats_layout *stats; // reset on unlink when set
  struct qor_sparse_bitmap *vbm;      // the validity bitmap (qor_log_vbm.h)
  norwyn_spinlock cachebits;          // "cachebits"
  uint64_t log_hist[16];              // log-wide packet-state histogram
  uint64_t drop_hist[4][16];          // states dropped, by reason group
  // Told of dirty packets that were overwritten (the destager drops them
  // from its buffers); may be null.
  void (*packets_overwritten)(void *ctx, uint16_t eb, uint32_t first, uint32_t count);
  void *hook_ctx;
  // The LEB map's word on an EB (1 usable), as given at creation; may be null.
  int (*eb_usable)(void *ctx, uint16_t eb);
  void *usable_ctx;
};

// Sets up the LEB side over `rows` (eb_span rows). The range is the lowest
// to the highest EB for which `usable` answers 1, never including EB 0;
// `usable` null means every EB. -EINVAL when no EB is usable, -ENOMEM.
int qor_log_lebs_init(struct qor_log_lebs *lebs, struct qor_log *core, const char *dev_name,
                      const struct qor_log_layout *layout, const struct qor_log_info *info,
                      struct qor_eb_row *rows, uint32_t eb_span,
                      int (*usable)(void *ctx, uint16_t eb), void *ctx);
void qor_log_lebs_destroy(struct qor_log_lebs *lebs);

static inline int qor_log_in_range(const struct qor_log_lebs *lebs, uint32_t eb) {
  return eb >= lebs->first_eb && eb < (uint32_t)lebs->first_eb + lebs->eb_count;
}
static inline int qor_leb_usable_state(uint32_t func) {
  return func != QOR_LEB_FUNC_RETIRED && func != QOR_LEB_FUNC_USELESS;
}

// Data units and capacity units of an EB (its row's usable bytes).
uint32_t qor_log_eb_data_units(const struct qor_log_lebs *lebs, uint16_t eb);
uint64_t qor_log_eb_capacity(const struct qor_log_lebs *lebs, uint16_t eb);

// Rebuilds the log order from the LEB records read from the openers: the
// LEBs of the log's format number, by sequence. One CORRUPT LEB is
// tolerated; foreign LEBs refuse unless `tolerant`. 0, -EINVAL.
int qor_relink_leb_headers(struct qor_log_lebs *lebs, int tolerant);
// Appends an EB taken from the free list (qor_log_free_list.h) to the log
// order as the new tail (sequence = old tail + 64, or 64 for an empty log).
int qor_log_append_leb(struct qor_log_lebs *lebs, uint16_t eb);
// Takes an EB out of the log order and resets its statistics. -EINVAL for
// EB 0, 65535 and EBs outside the range.
int qor_log_unlink_leb(struct qor_log_lebs *lebs, uint16_t eb);

// Capacity units of the log order and the free list together; at
// fast-rescan level 1 scaled by sector size / (sector size - 8).
uint64_t qor_log_capacity(const struct qor_log_lebs *lebs);
uint32_t qor_log_used_lebs(const struct qor_log_lebs *lebs);
uint32_t qor_log_total_lebs(const struct qor_log_lebs *lebs);
void qor_log_count_usable_lebs(const struct qor_log_lebs *lebs, uint32_t *usable, uint32_t *total,
                               uint32_t *used);
// Successor (forward) or predecessor of an EB in log order; QOR_LEB_NONE.
uint16_t qor_log_next_eb(const struct qor_log_lebs *lebs, uint16_t eb);
uint16_t qor_log_prev_eb(const struct qor_log_lebs *lebs, uint16_t eb);

// The pipeline's "next EB" question: the EB after `eb` in log order and
// the offset its data starts at (the opener area). -EINVAL without a log,
// -EIO (with 65535) when the EB is outside the range or has no successor.
int qor_log_channel_next_eb(const struct qor_log_lebs *lebs, uint16_t eb, uint16_t *next, uint32_t *start);

// Hands the log order to the log's core record (successor and sequence of
// every EB), which the metadata block cache and the range tree read.
void qor_log_lebs_publish_order(struct qor_log_lebs *lebs);

// Log address advanced by n units along the log order (16 + EB x stride +
// unit); addresses below 16 unchanged; all ones past the end of the log.
uint64_t qor_log_lebs_addr_advance(const struct qor_log_lebs *lebs, uint64_t addr, uint64_t n);
