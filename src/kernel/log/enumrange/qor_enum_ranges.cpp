// The discard record of a partial atomic write; see qor_enum_ranges.h.
#include "kernel/log/enumrange/qor_enum_ranges.h"

#include <cerrno>
#include <cstring>

#include "kernel/log/bitmap/qor_log_vbm.h"
#include "kernel/log/entry/qor_log_entry.h"
#include "kernel/log/iowait/qor_io_wait.h"
#include "kernel/log/leb/qor_leb.h"
#include "kernel/log/logscan/qor_log_scan.h"
#include "kernel/log/qor_log.h"
#include "kernel/log/reclaim/qor_log_notes.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/kqor_mem.h"
#include "kernel/port/shim/kqor_sync.h"
#include "kernel/port/shim/kqor_time.h"
#include "kernel/port/shim/vmalloc_esx.h"

namespace {

// The accessors copy bytes because a field need not be aligned in the buffer; values are in host
// byte order.
uint64_t get64(const uint8_t *p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
uint32_t get32(const uint8_t *p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
uint16_t get16(const uint8_t *p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
void put64(uint8_t *p, uint64_t v) { std::memcpy(p, &v, 8); }
void put32(uint8_t *p, uint32_t v) { std::memcpy(p, &v, 4); }
void put16(uint8_t *p, uint16_t v) { std::memcpy(p, &v, 2); }

// An offset inside the opener area gives unit 0 instead of wrapping below zero. With an opener
// area of 4096 and units of 520, offset 5136 is unit 2.
uint32_t unit_of(const qor_log_layout *ly, uint32_t offset) {
  if (ly->unit_size == 0 || offset < ly->opener_area) return 0;
  return (offset - ly->opener_area) / ly->unit_size;
}

// A range counts only while its EB is being written or closed and still has the recorded sequence;
// once the EB is reused under another sequence, the range must not hide the new contents. The
// bounds test comes first because the LEB number is read from a record.
bool live(const qor_log_lebs *l, const qor_enum_range &r) {
  if (r.leb >= l->eb_span || !l->lebs) return false;
  const qor_leb_record *rec = &l->lebs[r.leb];
  return (rec->func_state == QOR_LEB_FUNC_WRITING || rec->func_state == QOR_LEB_FUNC_CLOSED) &&
         rec->sequence == r.sequence;
}

constexpr uint64_t kAppendWaitUsec = 20000000;  // as long as the groomer waits for its copies

}  // namespace

// Appends one packet, waits for its completion and marks the unit it landed in as valid. The wait
// object has two references, the caller's and the completion's, and holds its own copy of the
// body, so a completion that comes after the timeout still finds valid memory. After -ETIMEDOUT
// the packet may or may not be in the log.
int qor_log_append_marked(qor_log *log, uint8_t opcode, uint64_t lba, const uint8_t *body, uint32_t sector,
                          qor_enum_ranges_prepare_fn prepare, qor_enum_ranges_submit_fn submit, void *ctx,
                          uint64_t *position) {
  qor_io_wait *w = qor_io_wait_new(sector, "qor_enum_ranges");
  if (!w) return -ENOMEM;
  std::memcpy(w->payload, body, sector);
  void *handle = nullptr;
  int rc = prepare(ctx, opcode, lba, 1, w->payload, qor_io_wait_append_done, w, &handle);
  if (rc) {
    qor_io_wait_put(w);  // the completion's reference: it never runs
    qor_io_wait_put(w);
    return rc;
  }
  submit(ctx, handle);
  const bool done = qor_io_wait_until(w, kAppendWaitUsec, nullptr, nullptr) == 0;
  // The results are read out before the caller's reference is dropped, since that may free the
  // object.
  const int status = w->status;
  const uint16_t eb = w->eb;
  const uint32_t offset = w->offset;
  qor_io_wait_put(w);
  if (!done) return -ETIMEDOUT;
  if (status) return status;
  qor_log_lebs *l = &log->lebs;
  const qor_log_layout *ly = &l->layout;
  if (eb >= l->eb_span || offset < ly->opener_area || !ly->unit_size) return -EIO;
  if (position) *position = (uint64_t(eb) << 32) | offset;
  const uint32_t unit = (offset - ly->opener_area) / ly->unit_size;
  // A unit already marked is left alone. Without a bitmap the append still succeeds.
  if (l->vbm && !qor_log_vbm_test(l, eb, unit)) return qor_log_vbm_set_range(l, eb, unit, 1);
  return 0;
}

// A record with few ranges still takes the base size.
uint32_t qor_enum_ranges_bytes(uint32_t n) {
  const uint32_t b = QOR_ENUM_RANGES_HEADER_BYTES + n * QOR_ENUM_RANGE_BYTES;
  return b < QOR_ENUM_RANGES_BASE_BYTES ? QOR_ENUM_RANGES_BASE_BYTES : b;
}

// The buffer must hold QOR_ENUM_RANGES_BYTES; the zero fill also sets the range count at byte 10
// to 0.
void qor_enum_ranges_init(uint8_t *record) {
  std::memset(record, 0, QOR_ENUM_RANGES_BYTES);
  qor_packet_header h;
  qor_packet_header_set(&h, QOR_ENUM_RANGES_OPCODE, QOR_SYS_LBA_ENUM_RANGES);
  std::memcpy(record, &h, sizeof h);
}

// The count may come from the media, so it is capped to keep loops over the ranges inside a
// full-size buffer.
uint32_t qor_enum_ranges_count(const uint8_t *record) {
  const uint32_t n = get16(record + 10);
  return n > QOR_ENUM_RANGES_MAX ? QOR_ENUM_RANGES_MAX : n;
}

// The index is not checked here: callers stay below qor_enum_ranges_count.
void qor_enum_ranges_get(const uint8_t *record, uint32_t i, qor_enum_range *out) {
  const uint8_t *p = record + QOR_ENUM_RANGES_HEADER_BYTES + i * QOR_ENUM_RANGE_BYTES;
  out->sequence = get64(p);
  out->first = get32(p + 8);
  out->last = get32(p + 12);
  out->leb = get16(p + 20);
}

void qor_enum_ranges_put(uint8_t *record, uint32_t i, const qor_enum_range *r) {
  uint8_t *p = record + QOR_ENUM_RANGES_HEADER_BYTES + i * QOR_ENUM_RANGE_BYTES;
  put64(p, r->sequence);
  put32(p + 8, r->first);
  put32(p + 12, r->last);
  put32(p + 16, 0);
  put16(p + 20, r->leb);
  put16(p + 22, 0);
  // The count only grows, so rewriting an earlier range keeps the later ones. Writing index 2
  // makes it at least 3.
  if (get16(record + 10) < i + 1) put16(record + 10, uint16_t(i + 1));
}

// Follows the log order from the start EB to the end EB, one range per EB, both ends inclusive. If
// EB 5 has 100 data units and is followed by EB 9, a span from unit 7 of EB 5 to unit 3 of EB 9
// gives 7 to 99 and 0 to 3. The record stays pending in the log until it is written or dropped.
int qor_log_build_enum_ranges(qor_log *log, uint64_t start, uint64_t end) {
  auto *rec = static_cast<uint8_t *>(kqor_malloc(QOR_ENUM_RANGES_BYTES));
  if (!rec) return -ENOMEM;
  qor_enum_ranges_init(rec);
  // The old record goes only after the new buffer is allocated, so -ENOMEM leaves it pending.
  qor_log_drop_enum_ranges(log);
  log->enum_ranges = rec;
  qor_log_lebs *l = &log->lebs;
  const qor_log_layout *ly = &l->layout;
  const uint16_t start_eb = uint16_t(start >> 32), end_eb = uint16_t(end >> 32);
  if (start_eb == QOR_LEB_NONE || !l->lebs) return 0;
  uint16_t eb = start_eb;
  for (uint32_t i = 0; i < QOR_ENUM_RANGES_MAX && eb != QOR_LEB_NONE && eb < l->eb_span; i++) {
    qor_enum_range r{};
    r.sequence = l->lebs[eb].sequence;
    r.leb = eb;
    r.first = i == 0 ? unit_of(ly, uint32_t(start)) : 0;
    const uint32_t units = qor_log_eb_data_units(l, eb);
    r.last = eb == end_eb ? unit_of(ly, uint32_t(end)) : (units ? units - 1 : 0);
    qor_enum_ranges_put(rec, i, &r);
    if (eb == end_eb) break;
    eb = l->lebs[eb].next;
  }
  return 0;
}

// Turns each usable range into its LEB's discard window and returns how many were set. A LEB has
// one window, so a later range for it replaces the earlier one.
int qor_log_apply_enum_ranges(qor_log_lebs *l, const uint8_t *record) {
  const qor_log_layout *ly = &l->layout;
  int set = 0;
  for (uint32_t i = 0; i < qor_enum_ranges_count(record); i++) {
    qor_enum_range r;
    qor_enum_ranges_get(record, i, &r);
    // Keeping last below the EB's data units also means that last + 1 cannot overflow.
    if (!live(l, r) || r.last < r.first || r.last >= qor_log_eb_data_units(l, r.leb)) continue;
    qor_leb_record *rec = &l->lebs[r.leb];
    rec->discard_start_unit = r.first;
    // The window's end is exclusive. With units of 520 and an opener area of 4096, units 2 to 4
    // become bytes 5136 up to 6696.
    rec->discard_end_unit = r.last + 1;
    rec->discard_start = r.first * ly->unit_size + ly->opener_area;
    rec->discard_end = (r.last + 1) * ly->unit_size + ly->opener_area;
    set++;
  }
  return set;
}

// One live range is enough to make the whole record worth keeping.
int qor_log_enum_ranges_match(const qor_log_lebs *l, const uint8_t *record) {
  for (uint32_t i = 0; i < qor_enum_ranges_count(record); i++) {
    qor_enum_range r;
    qor_enum_ranges_get(record, i, &r);
    if (live(l, r)) return 1;
  }
  return 0;
}

// Writes the pending record, if there is one, and frees it whatever the result; a failed write is
// not kept for another try.
int qor_log_write_enum_ranges(qor_log *log, qor_enum_ranges_prepare_fn prepare, qor_enum_ranges_submit_fn submit,
                              void *ctx) {
  uint8_t *rec = log->enum_ranges;
  if (!rec) return 0;
  // Detaching the record first makes this function its sole owner, so a later drop cannot free it
  // twice.
  log->enum_ranges = nullptr;
  const uint32_t sector = log->channel.sector_size;
  const uint32_t bytes = qor_enum_ranges_bytes(qor_enum_ranges_count(rec));
  int rc = -EINVAL;
  // The record must fit in one packet, header plus one sector; otherwise the answer is -EINVAL.
  if (sector + sizeof(qor_packet_header) >= bytes && sector % 8 == 0) {
    auto *unit = static_cast<uint8_t *>(kqor_malloc(sector));
    if (!unit) {
      rc = -ENOMEM;
    } else {
      // The packet's payload is one sector; the record's bytes after its
      // header lead it.
      const uint32_t body = sector;
      std::memset(unit, 0, body);
      // The record's own header is left out because the append is given the opcode and address
      // separately.
      std::memcpy(unit, rec + sizeof(qor_packet_header), bytes - sizeof(qor_packet_header));
      // Only the path with both callbacks marks the new unit valid here.
      if (prepare && submit)
        rc = qor_log_append_marked(log, QOR_ENUM_RANGES_OPCODE, QOR_SYS_LBA_ENUM_RANGES, unit, body, prepare, submit, ctx,
                                   nullptr);
      else
        rc = qor_log_append_record_sync(&log->channel, QOR_ENUM_RANGES_OPCODE, QOR_SYS_LBA_ENUM_RANGES, unit, body);
      kqor_free(unit, sector);
    }
  }
  kqor_free(rec, QOR_ENUM_RANGES_BYTES);
  return rc;
}

void qor_log_drop_enum_ranges(qor_log *log) {
  if (log->enum_ranges) kqor_free(log->enum_ranges, QOR_ENUM_RANGES_BYTES);
  log->enum_ranges = nullptr;
}

// Returns 1 when the unit needs no carrying (another kind of packet, or a record with no live
// range), 0 once it is appended again, or a negative error.
int qor_log_carry_enum_ranges(qor_log *log, const void *unit, qor_enum_ranges_prepare_fn prepare,
                              qor_enum_ranges_submit_fn submit, void *ctx) {
  qor_packet_header h;
  std::memcpy(&h, unit, sizeof h);
  if ((h.opcode & 0xF0) != QOR_ENUM_RANGES_OPCODE || !qor_sys_range_has(QOR_SYS_RANGE_ENUM_RANGES, qor_packet_addr(&h)))
    return 1;
  if (!log->info.atomic_writes) return 1;
  const uint32_t unit_bytes = log->lebs.layout.unit_size;
  const uint32_t sector = log->channel.sector_size;
  // The append below reads a full sector after the header, so the unit must be at least that long.
  if (!unit_bytes || sector + sizeof(qor_packet_header) > unit_bytes) return 1;
  uint8_t record[QOR_ENUM_RANGES_BYTES];
  const uint32_t n = unit_bytes < sizeof record ? unit_bytes : uint32_t(sizeof record);
  // A count that reaches past a short unit then reads zeroed ranges, not leftover stack bytes.
  std::memset(record, 0, sizeof record);
  std::memcpy(record, unit, n);
  if (!qor_log_enum_ranges_match(&log->lebs, record)) return 1;
  // Checked only after the record proves live, so a missing callback is an error just when there
  // is something to carry.
  if (!prepare || !submit) return -EOPNOTSUPP;
  const int rc =
      qor_log_append_marked(log, QOR_ENUM_RANGES_OPCODE, QOR_SYS_LBA_ENUM_RANGES,
                            static_cast<const uint8_t *>(unit) + sizeof(qor_packet_header), sector, prepare, submit, ctx,
                            nullptr);
  if (rc)
    kqor_print(KQOR_ERR_PREFIX "%s: could not carry the discard record of a partial atomic write: %d\n",
               kqor_dev_name(log->lebs.dev_name), rc);
  return rc;
}

// Marks the unit that holds the record itself, not the units it names. A record with no live range
// stays unmarked.
int qor_log_mark_enum_ranges(qor_log_lebs *l, uint64_t position, const uint8_t *record) {
  if (!qor_log_enum_ranges_match(l, record) || !l->vbm) return 0;
  const qor_log_layout *ly = &l->layout;
  const uint16_t eb = qor_log_media_pos_eb(position);
  const uint32_t offset = qor_log_media_pos_offset(position);
  if (eb >= l->eb_span || offset < ly->opener_area || !ly->unit_size) return 0;
  const uint32_t unit = (offset - ly->opener_area) / ly->unit_size;
  // qor_log_find_atomic_tail can meet the same record in both of its passes, so the bit may
  // already be set.
  if (qor_log_vbm_test(l, eb, unit)) return 0;
  return qor_log_vbm_set_range(l, eb, unit, 1);
}
