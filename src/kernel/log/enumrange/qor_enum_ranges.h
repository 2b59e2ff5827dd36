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
// - The record's own unit is valid in the validity bitmap while the record
//   still names a live LEB, so the groomer meets it when it grooms the EB
//   holding it: qor_log_carry_enum_ranges then appends a copy (valid where
//   it lands) before the groomer drops the old one, and a rescan after
//   that EB was erased still discards the torn span. A record that names
//   no live LEB any more is dropped (the span it named was erased).
// - Appends go through hooks of the layer above (the groomer's append
//   hooks have the same form): prepare(ctx, opcode, lba, count, payload,
//   done, cookie, &handle) makes an append of `count` packets ready (0 or
//   an error, then done never runs), submit(ctx, handle) queues it, and
//   done(cookie, status, eb, byte_offset) runs once with where it landed.
//   Each append is waited for (at most 20 s: -ETIMEDOUT).
// - qor_log_write_enum_ranges(log, prepare, submit, ctx): appends the
//   pending record (one unit of the log's sector size, zero-filled behind
//   the ranges), waits for it and marks its unit valid; frees the record
//   whatever the outcome. 0 when none is pending. Without hooks the
//   record goes through the log's channel and its unit stays invalid.
// - qor_log_carry_enum_ranges(log, unit, prepare, submit, ctx): `unit` is
//   one unit read from the log (header and sector). 1 when it is no
//   discard record, the log has no atomic writes, or the record names no
//   live LEB any more (the caller drops it); 0 when a copy was appended
//   and marked valid (the caller drops the old one); a negative error when
//   the copy failed (the caller must keep the old one).
// - qor_log_mark_enum_ranges(lebs, position, record): the rescan met
//   `record` at media `position`: while it names a live LEB, its unit
//   becomes valid (once). Answers 0 or the bitmap's error.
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
typedef int (*qor_enum_ranges_prepare_fn)(void *ctx, uint8_t opcode, uint64_t lba, uint32_t count,
                                          const void *payload,
                                          void (*done)(void *cookie, int status, uint16_t eb, uint32_t byte_offset),
                                          void *cookie, void **handle);
typedef void (*qor_enum_ranges_submit_fn)(void *ctx, void *handle);

// Appends one record unit (`body`: the sector behind the packet header)
// with `opcode` at `lba` through the hooks, waits for it and marks its
// unit valid where it landed (its media position in *position when not
// null). 0 or an error (nothing marked).
int qor_log_append_marked(struct qor_log *log, uint8_t opcode, uint64_t lba, const uint8_t *body, uint32_t sector,
                          qor_enum_ranges_prepare_fn prepare, qor_enum_ranges_submit_fn submit, void *ctx,
                          uint64_t *position);
int qor_log_write_enum_ranges(struct qor_log *log, qor_enum_ranges_prepare_fn prepare, qor_enum_ranges_submit_fn submit,
                              void *ctx);
int qor_log_carry_enum_ranges(struct qor_log *log, const void *unit, qor_enum_ranges_prepare_fn prepare,
                              qor_enum_ranges_submit_fn submit, void *ctx);
int qor_log_mark_enum_ranges(struct qor_log_lebs *lebs, uint64_t position, const uint8_t *record);
void qor_log_drop_enum_ranges(struct qor_log *log);

// Record encoding (the pending record and the tests use these).
// Bytes a record of `n` ranges takes (64 for up to two).
uint32_t qor_enum_ranges_bytes(uint32_t n);
void qor_enum_ranges_init(uint8_t *record);
// Ranges in a record (its count, capped at QOR_ENUM_RANGES_MAX).
uint32_t qor_enum_ranges_count(const uint8_t *record);
void qor_enum_ranges_get(const uint8_t *record, uint32_t i, struct qor_enum_range *out);
void qor_enum_ranges_put(uint8_t *record, uint32_t i, const struct qor_enum_range *range);
