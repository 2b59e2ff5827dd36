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

int qor_log_find_atomic_tail(qor_log_file *r, uint64_t *first, uint64_t *last) {
  int rc = qor_log_file_begin(r, QOR_LOG_FILE_FROM_END, QOR_LOG_FILE_FORWARD);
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
