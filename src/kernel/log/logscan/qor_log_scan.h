// The log scan core: walks a data log entry by entry in log order and hands
// every entry a scan cares about to that scan's table of callbacks.
//
// Contract:
// - A scan context binds a log file reader (positioned by the scan), a
//   callback table (`qor_log_scan_ops`, nine slots; an empty slot means no
//   one takes that kind of entry) and an optional environment: an
//   interruption test, the validity-bitmap staging of the rescan, the
//   footer road (a packet-stream source) and the run recorder it feeds.
// - qor_log_scan_entries dispatches by opcode: data packets (0x9X) and
//   system packets (0xAX, by reserved address range) first, then the
//   record opcodes. An opener inside an EB, a space opcode handed out by
//   the reader, or an unknown opcode ends the scan with -EINVAL; the last
//   two also count a reader error (so a whole-log scan fails even if a
//   caller swallowed the answer). Callbacks for data, metadata blocks and
//   bitmap records advance the reader themselves; for every other kind
//   the scan skips the entry. The EB-note and checkpoint-start results are
//   ignored; every other callback's non-zero result ends the scan.
//   `position` holds the media position of the entry being dispatched.
// - The loop ends with 0 just before the entry at the stop position,
//   -ENOENT at the end of the log, -EINTR when interrupted, or an error.
// - qor_log_scan_log runs a whole-log scan: through the EB footers when
//   allowed, the scan has a stream source, the log is at fast-rescan level
//   1 and keeps no persistent trim (`persistent_trim` clear), else entry by
//   entry. The footer road counts the EBs it replayed from their index and
//   those it read entry by entry (`footer_ebs`, `fallback_ebs`).
//   -ENOENT counts as success; reader errors turn the result into -EINVAL.
//   A log that ends on the power-cut pattern (0xF3) sets `powercut`, and a
//   torn last page of the tail EB sets `torn_tail`; both still succeed.
// - qor_rescan_rewind_space answers 1 when the bytes from the start of the
//   reader's page up to its cursor (fewer than `bytes` of them, and at
//   least one) are all 0xFF; the cursor ends where it was either way.
#pragma once

#include <cstdint>

#include "kernel/log/entry/qor_log_entry.h"
#include "kernel/log/entry/qor_log_file.h"

#include "kernel/log/logscan/qor_sys_ranges.h"

struct qor_log_scan;
struct qor_vbm_scan;
struct qor_stream_source;

// Callbacks by kind of entry, in this order.
struct qor_log_scan_ops {
  int (*on_trim_note)(struct qor_log_scan *scan, const uint8_t *unit, uint64_t position);
  int (*on_checkpoint_start)(struct qor_log_scan *scan, const uint8_t *record40);
  int (*on_data)(struct qor_log_scan *scan, const struct qor_packet_header *header);
  int (*on_eb_note)(struct qor_log_scan *scan, const uint8_t *unit, uint64_t position);
  int (*on_checkpoint_version)(struct qor_log_scan *scan, const uint8_t *record40, uint64_t position);
  int (*on_metadata_block)(struct qor_log_scan *scan, const struct qor_packet_header *header);
  int (*on_discard_record)(struct qor_log_scan *scan, const uint8_t *record64, uint64_t position);
  int (*on_vbm)(struct qor_log_scan *scan, const struct qor_packet_header *header);
  int (*on_erase_note)(struct qor_log_scan *scan, const struct qor_erase_note *note);
};

#define QOR_SCAN_NO_EB 0xFFFFu

struct qor_log_scan {
  uint16_t vbm_eb;         // staging EB of the bitmap replay, 65535 none
  uint16_t cur_eb;         // EB of the previous entry, 65535 before the first
  uint32_t bitmap_loaded;  // the current EB's bitmap is in the staging area
  struct qor_log_file *reader;
  const struct qor_log_scan_ops *ops;
  void *ctx;               // the scan's owner
  uint64_t position;       // media position of the entry being dispatched
  uint32_t scanned_ebs;    // EBs the scan went through (attach progress)
  uint8_t powercut;        // the log ended on the power-cut pattern
  uint8_t torn_tail;       // the tail EB's last written page was torn
  // Environment, all optional:
  // Answers non-zero when the scan must stop (log or client left scanning).
  int (*interrupted)(void *ctx);
  struct qor_vbm_scan *vbm;             // bitmap staging of the rescan
  const struct qor_stream_source *stream; // reads for the footer road
  // Records `units` consecutive units of one kind from `position` on, for
  // runs the footer road hands out instead of calling on_data / on_vbm.
  int (*record_run)(struct qor_log_scan *scan, uint64_t position, uint32_t kind, uint64_t addr, uint32_t units);
  // Optional: told, before an EB's index is replayed, how many entries its
  // chunks hold, so that the recorder can make room for their runs at once
  // (it copes with runs it has no room for). 0, or an error that ends the
  // walk.
  int (*reserve_runs)(struct qor_log_scan *scan, uint64_t entries);
  uint8_t *unit_buf;       // one unit, for notes and records
  // The log keeps its trims in validity bitmaps: a whole-log scan then
  // reads entry by entry (an index cannot tell which units a bitmap holds).
  uint8_t persistent_trim;
  uint32_t footer_ebs;     // EBs the footer road replayed from their index
  uint32_t fallback_ebs;   // EBs it read entry by entry instead
};

int qor_log_scan_init(struct qor_log_scan *scan, struct qor_log_file *reader, const struct qor_log_scan_ops *ops);
// Frees what init allocated.
void qor_log_scan_destroy(struct qor_log_scan *scan);
// The 56-bit address of the packet under the reader's cursor.
int qor_log_read_packet_lba(struct qor_log_file *reader, uint64_t *addr);
int qor_log_scan_entries(struct qor_log_scan *scan, uint64_t stop);
// start: media position (EB and offset) or QOR_LOG_FILE_FROM_END for the
// head; stop: media position or QOR_LOG_POS_NONE.
int qor_log_scan_log(struct qor_log_scan *scan, uint64_t start, uint64_t stop, int footer_road);
int qor_rescan_rewind_space(struct qor_log_file *reader, uint32_t bytes);
