// The discard record of a partial atomic write: the spans of the log a
// torn atomic group left behind, named by LEB and sequence number, so
// that every later scan of the log steps over them.
//
// Record (64 bytes for up to two ranges; the header is a system packet at
// QOR_SYS_LBA_ENUM_RANGES):
//   +0 u8 0xA0, +1..7 the address 0xFFFFFFFFFF79F0 (bytes FF FF FF F0 79 FF FF),
//   +8 u16 0, +10 u16 number of ranges, +12 u32 0,
//   +16 ranges of 24 bytes: u64 LEB sequence number, u32 first discarded
//   unit, u32 last discarded unit, u32 0, u16 LEB, u16 0.
// A span over more LEBs than two continues the range list in the same
// unit (up to QOR_ENUM_RANGES_MAX ranges); a record of one or two ranges
// is exactly the 64-byte form.
//
// Contract:
// - qor_log_build_enum_ranges(log, start, end): start and end are media
//   positions (EB in bits 32-47, byte offset in bits 0-31) of the first
//   and the last unit of the torn span, in log order. Builds the record and
//   keeps it as the log's pending record (replacing an older one); -ENOMEM.
//   A start EB of 65535 gives a record without ranges. The walk follows
//   the log order from the start EB: the first range starts at the start
//   offset's unit, later ones at unit 0; a range ends at the end offset's
//   unit in the end EB, else at the EB's last data unit; it stops after the
//   end EB or at the end of the log order (or at QOR_ENUM_RANGES_MAX).
// - qor_log_apply_enum_ranges(lebs, record): every range whose LEB is
//   WRITING or CLOSED and carries the range's sequence number sets that
//   LEB's discard window to [first, last + 1) (units and bytes). Ranges
//   naming an EB outside the pipeline, or counts beyond the unit, are
//   ignored. Answers the number of windows set.
// - qor_log_enum_ranges_match(lebs, record): 1 when a range of the record
//   still names a live LEB of its sequence number, else 0.
// - qor_log_write_enum_ranges(log): appends the pending record (one unit
//   of the log's sector size, zero-filled behind the ranges) and waits for
//   it; frees the record whatever the outcome. 0 when none is pending.
// - qor_log_drop_enum_ranges(log): frees a pending record unwritten.
#pragma once

#include <cstdint>

struct qor_log;
struct qor_log_lebs;

#define QOR_ENUM_RANGES_OPCODE 0xA0u
#define QOR_ENUM_RANGES_HEADER_BYTES 16u
#define QOR_ENUM_RANGE_BYTES 24u
#define QOR_ENUM_RANGES_BASE_BYTES 64u  // the record with two ranges
#define QOR_ENUM_RANGES_MAX 16u
#define QOR_ENUM_RANGES_BYTES (QOR_ENUM_RANGES_HEADER_BYTES + QOR_ENUM_RANGES_MAX * QOR_ENUM_RANGE_BYTES)

struct qor_enum_range {
  uint64_t sequence;
  uint32_t first;  // first discarded unit
  uint32_t last;   // last discarded unit (inclusive)
  uint16_t leb;
};

int qor_log_build_enum_ranges(struct qor_log *log, uint64_t start, uint64_t end);
int qor_log_apply_enum_ranges(struct qor_log_lebs *lebs, const uint8_t *record);
int qor_log_enum_ranges_match(const struct qor_log_lebs *lebs, const uint8_t *record);
int qor_log_write_enum_ranges(struct qor_log *log);
void qor_log_drop_enum_ranges(struct qor_log *log);

// Record encoding (the pending record and the tests use these).
// Bytes a record of `n` ranges takes (64 for up to two).
uint32_t qor_enum_ranges_bytes(uint32_t n);
void qor_enum_ranges_init(uint8_t *record);
// Ranges in a record (its count, capped at QOR_ENUM_RANGES_MAX).
uint32_t qor_enum_ranges_count(const uint8_t *record);
void qor_enum_ranges_get(const uint8_t *record, uint32_t i, struct qor_enum_range *out);
void qor_enum_ranges_put(uint8_t *record, uint32_t i, const struct qor_enum_range *range);
