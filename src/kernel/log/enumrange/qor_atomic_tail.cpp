// Finding a torn atomic write at the end of a log; see qor_atomic_tail.h.
#include "kernel/log/enumrange/qor_atomic_tail.h"

#include <cerrno>
#include <cstring>

#include "kernel/log/entry/qor_log_entry.h"
#include "kernel/log/entry/qor_log_file.h"
#include "kernel/log/enumrange/qor_enum_ranges.h"
#include "kernel/log/leb/qor_leb.h"
#include "kernel/log/logscan/qor_log_scan.h"

namespace {

constexpr uint8_t kGroupBit = 0x08;

bool checkpoint_record(uint32_t op) { return op == 0x87 || (op >= 0x89 && op <= 0x8B); }

}  // namespace

namespace {

// Applies the discard record an EB may lead with: the attach that
// discarded a torn group appends its record first thing, and an append
// point moved behind a torn EB puts it at the start of the next EB. Only
// the EB's first entries up to its first data packet are read, so a torn
// page further on (which the record's window covers) is never touched.
int apply_leading_records(qor_log_file *r) {
  qor_log_lebs *l = r->lebs;
  uint32_t guard = 0;
  for (uint16_t eb = l->head; eb != QOR_LEB_NONE && eb < l->eb_span && guard++ < l->eb_span; eb = l->lebs[eb].next) {
    int rc = qor_log_file_begin(r, qor_log_media_pos(eb, 0, 0), QOR_LOG_FILE_FORWARD);
    if (rc == -ENOENT) continue;
    if (rc) return rc;
    r->stop_count = 0;
    for (int n = 0; n < 16; n++) {
      uint32_t op = 0;
      uint64_t pos = 0;
      rc = qor_log_get_next_entry(r, &op, &pos);
      if (rc || qor_log_media_pos_eb(pos) != eb || op != 0xA0) break;
      uint64_t addr = 0;
      if (qor_log_file_packet_addr(r, &addr)) break;
      if (qor_sys_range_has(QOR_SYS_RANGE_TRIM_NOTE, addr)) break;
      if (qor_sys_range_has(QOR_SYS_RANGE_ENUM_RANGES, addr)) {
        uint8_t record[QOR_ENUM_RANGES_BYTES];
        const uint32_t unit = l->layout.unit_size;
        const uint32_t bytes = unit && unit < sizeof record ? unit : uint32_t(sizeof record);
        if (qor_log_file_copy_out(r, record, bytes)) break;
        if (bytes < sizeof record) std::memset(record + bytes, 0, sizeof record - bytes);
        (void)qor_log_apply_enum_ranges(l, record);
        (void)qor_log_mark_enum_ranges(l, pos, record);
      }
      if (qor_log_file_skip_entry(r, op)) break;
    }
  }
  return 0;
}

}  // namespace

int qor_log_find_atomic_tail(qor_log_file *r, uint64_t *first, uint64_t *last) {
  int rc = apply_leading_records(r);
  if (rc) return rc;
  rc = qor_log_file_begin(r, QOR_LOG_FILE_FROM_END, QOR_LOG_FILE_FORWARD);
  if (rc == -ENOENT) return 0;
  if (rc) return rc;
  const uint8_t saved_skip = r->skip_discard;
  r->skip_discard = 1;  // spans an earlier record discarded are not there
  bool open = false;
  uint64_t run_first = 0, run_last = 0;
  for (;;) {
    uint32_t op = 0;
    uint64_t pos = 0;
    rc = qor_log_get_next_entry(r, &op, &pos);
    if (rc == -ENOENT) {
      rc = 0;
      break;
    }
    if (rc) break;
    if (op == 0x90 || op == 0xA0) {
      qor_packet_header h;
      rc = qor_log_file_copy_out(r, &h, sizeof h);
      if (rc) break;
      const uint64_t addr = qor_packet_addr(&h);
      const bool decides = op == 0x90 || qor_sys_range_has(QOR_SYS_RANGE_TRIM_NOTE, addr) ||
                           qor_sys_range_has(QOR_SYS_RANGE_ENUM_RANGES, addr);
      if (decides) {
        const bool flagged = (h.opcode & kGroupBit) && !qor_sys_range_has(QOR_SYS_RANGE_ENUM_RANGES, addr);
        const uint64_t at = pos & 0x0000FFFFFFFFFFFFull;
        if (flagged) {
          if (!open) run_first = at;
          run_last = at;
          open = true;
        } else {
          open = false;
        }
        if (qor_sys_range_has(QOR_SYS_RANGE_ENUM_RANGES, addr)) {
          uint8_t record[QOR_ENUM_RANGES_BYTES];
          const uint32_t unit = r->lebs->layout.unit_size;
          const uint32_t n = unit && unit < sizeof record ? unit : uint32_t(sizeof record);
          rc = qor_log_file_copy_out(r, record, n);
          if (rc) break;
          if (n < sizeof record) std::memset(record + n, 0, sizeof record - n);
          (void)qor_log_apply_enum_ranges(r->lebs, record);
          (void)qor_log_mark_enum_ranges(r->lebs, pos, record);
        }
      }
    } else if (checkpoint_record(op)) {
      open = false;
    }
    rc = qor_log_file_skip_entry(r, op);
    if (rc == -ENOENT) {
      rc = 0;
      break;
    }
    if (rc) break;
  }
  r->skip_discard = saved_skip;
  if (rc) return rc;
  if (!open) return 0;
  *first = run_first;
  *last = run_last;
  return 1;
}
