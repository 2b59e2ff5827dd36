// The log scan core: the per-entry loop, the whole-log scan and the small
// readers the scans share.
#include "kernel/log/logscan/qor_log_scan.h"

#include <cerrno>
#include <cstring>

#include "kernel/log/leb/qor_leb.h"
#include "kernel/log/logscan/qor_stream_reader.h"
#include "kernel/log/vbm/qor_vbm_scan.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/kqor_mem.h"

namespace {

// Walks a log and hands an entry to the callback that takes its kind, or skips it.
// qor_log_scan_log picks the road: the footer road, or the reader opened here and driven by
// qor_log_scan_entries, which fetches an entry, loads the bitmap when the EB changes and calls
// dispatch. dispatch sorts by opcode and leaves system packets to system_packet, which sorts by
// address range. On success the cursor has to end behind the entry, or the next fetch would meet
// it again. qor_log_scan_init must run first, because the notes and records pass through its unit
// buffer.
struct sys_range_row {
  uint64_t first, count;
};
// Indexed by enum qor_sys_range, so the rows must stand in the enum's order; the assertion below
// checks only their number.
constexpr sys_range_row kSysRanges[] = {
#define QOR_SYS_RANGE(name, first, count) {first, count},
#include "kernel/log/logscan/qor_sys_ranges.def"
#undef QOR_SYS_RANGE
};
static_assert(sizeof(kSysRanges) / sizeof(kSysRanges[0]) == QOR_SYS_RANGE_COUNT);

const char *dev_of(const struct qor_log_scan *s) { return kqor_dev_name(s->reader->lebs->dev_name); }
const struct qor_log_layout *layout_of(const struct qor_log_scan *s) { return &s->reader->lebs->layout; }

int skip(struct qor_log_scan *s, uint32_t bytes) { return qor_log_file_skip(s->reader, bytes); }
int skip_unit(struct qor_log_scan *s) { return skip(s, layout_of(s)->unit_size); }

// Counts the error in the reader as well as returning it; qor_log_scan_log looks at that count
// after the walk.
int bad_entry(struct qor_log_scan *s, const char *what, uint32_t op, uint64_t pos) {
  kqor_print(KQOR_ERR_PREFIX "%s: %s %d @ %d:%d%s\n", dev_of(s), what, (int)op, (int)qor_log_media_pos_eb(pos),
             (int)qor_log_media_pos_offset(pos), op == 0xF3 || op == 0xF7 || op == 0xFF
                                                    ? " returned by qor_log_get_next_entry -- aborting"
                                                    : "");
  s->reader->error_count++;
  return -EINVAL;
}

// A packet handed to a callback that advances the reader itself.
int header_callback(struct qor_log_scan *s, int (*cb)(struct qor_log_scan *, const struct qor_packet_header *)) {
  struct qor_packet_header h;
  // Copying does not move the cursor: the callback starts at the packet's first byte and has to
  // move past the whole packet itself.
  int rc = qor_log_file_copy_out(s->reader, &h, sizeof(h));
  if (rc) return rc;
  return cb(s, &h);
}

// The first range that matches and has a callback wins. The on_data and on_vbm branches leave the
// advance to the callback; the others skip exactly one unit here, and only after the callback has
// succeeded, except for EB notes, whose result is dropped.
int system_packet(struct qor_log_scan *s, uint64_t pos) {
  const struct qor_log_scan_ops *ops = s->ops;
  const uint32_t unit = layout_of(s)->unit_size;
  uint64_t addr = 0;
  int rc = qor_log_read_packet_lba(s->reader, &addr);
  if (rc) return rc;
  if (ops->on_eb_note && qor_sys_range_has(QOR_SYS_RANGE_EB_NOTE, addr)) {
    rc = qor_log_file_copy_out(s->reader, s->unit_buf, unit);
    if (rc) return rc;
    (void)ops->on_eb_note(s, s->unit_buf, pos);
    return skip_unit(s);
  }
  // Packets of these two system ranges take the same callback as ordinary data packets.
  if (ops->on_data && (qor_sys_range_has(QOR_SYS_RANGE_VSU, addr) || qor_sys_range_has(QOR_SYS_RANGE_PPS, addr)))
    return header_callback(s, ops->on_data);
  if (ops->on_vbm && qor_sys_range_has(QOR_SYS_RANGE_VBM, addr)) return header_callback(s, ops->on_vbm);
  if (ops->on_discard_record && qor_sys_range_has(QOR_SYS_RANGE_ENUM_RANGES, addr)) {
    rc = qor_log_file_copy_out(s->reader, s->unit_buf, 64);
    if (!rc) rc = ops->on_discard_record(s, s->unit_buf, pos);
    return rc ? rc : skip_unit(s);
  }
  if (ops->on_trim_note && qor_sys_range_has(QOR_SYS_RANGE_TRIM_NOTE, addr)) {
    rc = qor_log_file_copy_out(s->reader, s->unit_buf, unit);
    if (!rc) rc = ops->on_trim_note(s, s->unit_buf, pos);
    return rc ? rc : skip_unit(s);
  }
  if (ops->on_erase_note && qor_sys_range_has(QOR_SYS_RANGE_ERASE_NOTE, addr)) {
    rc = qor_log_file_copy_out(s->reader, s->unit_buf, unit);
    // The note's fields are little-endian on media, as this host is.
    if (!rc) rc = ops->on_erase_note(s, (const struct qor_erase_note *)s->unit_buf);
    return rc ? rc : skip_unit(s);
  }
  // No callback wants this address, but the packet still fills one unit.
  return skip_unit(s);
}

// Takes the raw opcode and derives the class itself. Packets are settled before the switch, so the
// switch sees only the record opcodes, which differ in how far the cursor must move.
int dispatch(struct qor_log_scan *s, uint32_t raw, uint64_t pos) {
  const struct qor_log_scan_ops *ops = s->ops;
  struct qor_log_file *r = s->reader;
  const uint32_t cls = qor_log_op_class(raw);
  if (cls == QOR_LOG_OP_DATA_PACKET) return ops->on_data ? header_callback(s, ops->on_data) : skip_unit(s);
  if (cls == QOR_LOG_OP_SYSTEM_PACKET) return system_packet(s, pos);
  uint8_t rec[40];
  int rc = 0;
  switch (raw) {
  case QOR_LOG_OP_EB_OPENER:
    kqor_print(KQOR_ERR_PREFIX "%s: Found EB opener at wrong offset: %d+%d\n", dev_of(s),
               (int)qor_log_media_pos_eb(pos), (int)qor_log_media_pos_offset(pos));
    return -EINVAL;
  case QOR_LOG_OP_EB_FOOTER: return skip(s, layout_of(s)->footer_area);
  case QOR_LOG_OP_CHECKPOINT_START:
    if (ops->on_checkpoint_start) {
      rc = qor_log_file_copy_out(r, rec, sizeof(rec));
      if (rc) return rc;
      // The cursor moves before the callback runs, so the result returned below is that of the
      // skip alone.
      rc = skip(s, sizeof(rec));
      (void)ops->on_checkpoint_start(s, rec);
      return rc;
    }
    return skip(s, sizeof(rec));
  case QOR_LOG_OP_FORMAT_STAMP:
  case QOR_LOG_OP_UNIT_8E:
  case 0x8F: return skip_unit(s);
  case QOR_LOG_OP_CHECKPOINT_VERSION:
    if (ops->on_checkpoint_version) {
      rc = qor_log_file_copy_out(r, rec, sizeof(rec));
      if (rc) {
        kqor_print(KQOR_INFO_PREFIX "%s: scan metadata header failed\n", dev_of(s));
        return rc;
      }
      // Here too the record is passed first, so the callback gets `pos` to know where it lay;
      // unlike the checkpoint start, its result counts.
      rc = skip(s, sizeof(rec));
      if (rc) return rc;
      return ops->on_checkpoint_version(s, rec, pos);
    }
    return skip(s, sizeof(rec));
  case QOR_LOG_OP_METADATA_BLOCK: {
    if (ops->on_metadata_block) return header_callback(s, ops->on_metadata_block);
    uint32_t len = 0;
    qor_log_entry_length(layout_of(s), raw, &len);
    return skip(s, len);
  }
  case QOR_LOG_OP_CHECKPOINT_END: return skip(s, QOR_LOG_CHECKPOINT_END_BYTES);
  case QOR_LOG_OP_SPACE_POWERCUT:
  case QOR_LOG_OP_SPACE_PAD:
  case QOR_LOG_OP_SPACE_UNWRITTEN: return bad_entry(s, "Space opcode", raw, pos);
  default: return bad_entry(s, "Unknown opcode", raw, pos);
  }
}

} // namespace

// Subtracting before comparing avoids computing first + count, which could overflow. With first
// 100 and count 4, address 103 gives 3 < 4 and belongs; 104 gives 4 and does not. The unsigned
// cast turns a negative range into a large one, which is refused.
int qor_sys_range_has(enum qor_sys_range range, uint64_t addr) {
  if ((unsigned)range >= QOR_SYS_RANGE_COUNT) return 0;
  const sys_range_row &row = kSysRanges[range];
  return addr >= row.first && addr - row.first < row.count;
}

// Clears the whole context, so the owner must set ctx, vbm, stream, record_run and the other
// optional fields after this call. The reader must already have its lebs, whose layout sizes the
// buffer.
int qor_log_scan_init(struct qor_log_scan *scan, struct qor_log_file *reader, const struct qor_log_scan_ops *ops) {
  memset(scan, 0, sizeof(*scan));
  scan->vbm_eb = QOR_SCAN_NO_EB;
  scan->cur_eb = QOR_SCAN_NO_EB;
  scan->reader = reader;
  scan->ops = ops;
  scan->unit_buf = (uint8_t *)kqor_malloc(reader->lebs->layout.unit_size);
  return scan->unit_buf ? 0 : -ENOMEM;
}

// The size to free is read through the reader, so the reader and its lebs must outlive the scan.
// Clearing the pointer makes a second call do nothing.
void qor_log_scan_destroy(struct qor_log_scan *scan) {
  if (scan->unit_buf) kqor_free(scan->unit_buf, scan->reader->lebs->layout.unit_size);
  scan->unit_buf = nullptr;
}

int qor_log_read_packet_lba(struct qor_log_file *reader, uint64_t *addr) {
  return qor_log_file_packet_addr(reader, addr);
}

int qor_log_scan_entries(struct qor_log_scan *scan, uint64_t stop) {
  struct qor_log_file *r = scan->reader;
  const uint64_t where = 0x0000FFFFFFFFFFFFull; // EB and offset; the page follows from them
  for (;;) {
    if (scan->interrupted && scan->interrupted(scan->ctx)) {
      kqor_print(KQOR_INFO_PREFIX "%s: interrupted scan\n", dev_of(scan));
      return -EINTR;
    }
    uint32_t op = 0;
    uint64_t pos = 0;
    int rc = qor_log_get_next_entry(r, &op, &pos);
    if (rc) return rc;
    // Tested before dispatch, so the entry at the stop position is not handed out. Positions that
    // differ only in their top 16 bits count as equal.
    if ((pos & where) == (stop & where)) return 0;
    const uint16_t eb = qor_log_media_pos_eb(pos);
    const bool new_eb = eb != scan->cur_eb;
    // The new EB's bitmap has to be loaded before its first entry is dispatched, because callbacks
    // may consult bitmap_loaded for that entry.
    if (new_eb && scan->vbm && scan->vbm_eb != QOR_SCAN_NO_EB) {
      rc = qor_vbm_read_block(scan->vbm, eb);
      if (rc) return rc;
      scan->bitmap_loaded = scan->vbm->loaded;
    }
    scan->position = pos;
    rc = dispatch(scan, r->last_opcode, pos);
    // Updated after dispatch, so during a callback cur_eb still names the previous entry's EB. An
    // EB counts as scanned even when its first entry fails.
    if (new_eb) {
      scan->scanned_ebs++;
      scan->cur_eb = eb;
    }
    if (rc) return rc;
  }
}

int qor_log_scan_log(struct qor_log_scan *scan, uint64_t start, uint64_t stop, int footer_road) {
  struct qor_log_file *r = scan->reader;
  const struct qor_log_lebs *lebs = r->lebs;
  if (scan->vbm) scan->vbm_eb = scan->vbm->staging_eb;
  int rc;
  // The reader's counters belong to one scan: a count left from an earlier one would turn this
  // scan into -EINVAL or report a power cut that it did not meet.
  r->error_count = 0;
  r->powercut_pads = 0;
  r->torn_tail = 0;
  scan->powercut = 0;
  scan->torn_tail = 0;
  // record_run is required as well, since the footer road delivers data only through it and drops
  // the runs without it.
  if (footer_road && scan->stream && scan->record_run && lebs->layout.fast_rescan == 1 && !scan->persistent_trim) {
    // The footer road works on whole EBs, so only the EB of `start` is used and its offset is
    // ignored.
    const uint16_t first = start == QOR_LOG_FILE_FROM_END ? lebs->head : qor_log_media_pos_eb(start);
    rc = qor_rescan_read_packet_stream(scan, first, stop, 0);
  } else {
    r->skip_discard = 1;
    rc = qor_log_file_begin(r, start, QOR_LOG_FILE_FORWARD);
    if (rc) {
      kqor_print(KQOR_ERR_PREFIX "%s: qor_log_file_begin failed with result %d\n", dev_of(scan), rc);
      if (rc > 0) return rc;
    } else {
      rc = qor_log_scan_entries(scan, stop);
    }
  }
  if (scan->vbm && scan->vbm_eb != QOR_SCAN_NO_EB) qor_vbm_scan_drop_eb_blocks(scan->vbm);
  if (rc == -ENOENT) rc = 0;
  // A walk that ended well still fails if the reader counted an error; a negative result is kept
  // as it is.
  if (rc >= 0 && r->error_count) rc = -EINVAL;
  if (rc >= 0) {
    // The flags are only set here, not cleared: the footer road may have set them already for an
    // EB it read entry by entry.
    if (r->powercut_pads) scan->powercut = 1;
    if (r->torn_tail) scan->torn_tail = 1;
    if (scan->powercut) kqor_print(KQOR_INFO_PREFIX "%s: Powercut detected\n", dev_of(scan));
    return rc;
  }
  kqor_print(KQOR_INFO_PREFIX "%s: scan log failed with error %d\n", dev_of(scan), rc);
  return rc;
}

int qor_rescan_rewind_space(struct qor_log_file *reader, uint32_t bytes) {
  const uint32_t k = reader->offset % reader->src->page_bytes;
  // k is the distance back to the page start. At offset 4196 with 4096-byte pages k is 100: a
  // limit of 200 lets the check go on, a limit of 100 or less answers 0, and so does a cursor
  // already on a page boundary.
  if (k == 0 || k >= bytes) return 0;
  if (qor_log_file_seek_back(reader, k)) {
    kqor_print(KQOR_ERR_PREFIX "cannot rewind %u bytes.\n", k);
    return 0;
  }
  uint32_t i = 0;
  for (; i < k; i++) {
    uint8_t b = 0xFF;
    if (qor_log_file_copy_out(reader, &b, 1) == 0 && b != 0xFF) break;
    qor_log_file_skip(reader, 1);
  }
  if (i == k) return 1;
  // Moves over the bytes not yet checked, to bring the cursor back to where it was. With k = 100
  // and a mismatch at i = 30, 30 bytes were already passed and 70 remain.
  qor_log_file_skip(reader, k - i);
  return 0;
}
