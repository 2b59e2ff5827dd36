// Finding and planning the reads of the data of an EB under groom: the
// log-address ranges that belong to a LEB (a filter over the metadata
// tree's enumeration), the cut of one read at its page end, and the
// planning of a batch of reads over the EB's valid runs.
//
// Contract:
// - Media addresses: EB in bits 0..15, page in bits 16..31, byte offset
//   within the page in bits 32..63.
// - qor_groom_read_plan cuts a read of `count` units at the end of its
//   page: afterwards *count is the units that (at least partly) fit, *carry
//   the bytes of a last unit that did not fit (0 when none), *skip the
//   bytes of the first unit read before (a carry handed in moves the read
//   to the start of the next page), *more whether the read reached the page
//   end.
// - qor_groom_plan_batch plans reads from the planning position over the
//   valid runs the bitmap answers: every chunk lies within one physical
//   page, all chunks of one batch lie on one page, a batch holds at most
//   `run_limit` runs and ends at the first chunk that reaches its page end.
//   A unit cut at a page end is read in two parts: the first chunk of the
//   next batch continues it (head trim = the bytes already read) when it
//   is still valid; when it is not, its first part is abandoned. Together,
//   the chunks of successive batches read every byte of every valid unit
//   exactly once and nothing else.
// - qor_groom_pages answers the page geometry the planner asks for: the
//   channel's eb_page slot when the pipeline tells its pages, else pages of
//   a fixed size from the EB's first byte (the reads stay byte ranges, so
//   only the cuts, never the data, depend on it).
#pragma once

#include <cstdint>

#include "kernel/qor-lrbtree/qor_mdtree_enum.h"

struct qor_log_channel;
struct qor_log_lebs;
struct qor_mdtree;

static inline uint64_t qor_media_addr(uint16_t eb, uint32_t page, uint32_t offset) {
  return (uint64_t)eb | ((uint64_t)(page & 0xFFFFu) << 16) | ((uint64_t)offset << 32);
}
static inline uint16_t qor_media_addr_eb(uint64_t a) { return (uint16_t)(a & 0xFFFFu); }
static inline uint32_t qor_media_addr_page(uint64_t a) { return (uint32_t)((a >> 16) & 0xFFFFu); }
static inline uint32_t qor_media_addr_offset(uint64_t a) { return (uint32_t)(a >> 32); }

// Packet bytes of a page of an EB (the EB geometry's qor_eb_page_packets).
typedef uint32_t (*qor_groom_page_bytes_fn)(void *ctx, uint16_t eb, uint32_t page);

void qor_groom_read_plan(qor_groom_page_bytes_fn page_bytes, void *ctx, uint32_t unit, uint32_t *count, uint32_t *skip,
                         uint32_t *carry, uint64_t addr, uint64_t *addr_out, int *more);

// The page geometry of a log's EBs for the planner. The page last looked up
// is kept, so that the planner's step to the next page costs one look-up.
struct qor_groom_pages {
  const struct qor_log_channel *ch; // null or without eb_page: fixed pages
  uint32_t opener_area;             // byte of unit 0
  uint32_t unit;
  uint32_t fixed;                   // the fixed page size
  uint16_t eb;                      // the cached page (65535 none)
  uint32_t page, start, bytes;
};
void qor_groom_pages_init(struct qor_groom_pages *p, const struct qor_log_channel *ch, uint32_t opener_area,
                          uint32_t unit, uint32_t fixed_page_bytes);
// Media address of the first byte of unit `position`: 0 or -EINVAL (past
// the EB's pages).
int qor_groom_pages_unit_addr(struct qor_groom_pages *p, uint16_t eb, uint32_t position, uint64_t *addr);
// Bytes of page `page` of `eb` (0 past the EB's pages).
uint32_t qor_groom_pages_bytes(struct qor_groom_pages *p, uint16_t eb, uint32_t page);
// Byte of the EB a media address names: 0 or -EINVAL.
int qor_groom_pages_byte(struct qor_groom_pages *p, uint64_t addr, uint32_t *byte);

struct qor_groom_batch_ops {
  void *ctx;
  // The validity bitmap's next run (qor_log_vbm_next_run): moves *position
  // over invalid units to the next valid one (or to end) and answers the
  // length of the valid run there, at most `limit`.
  uint32_t (*next_run)(void *ctx, uint32_t *position, uint32_t end, uint32_t limit);
  // Media address of the first byte of a unit.
  int (*unit_addr)(void *ctx, uint32_t position, uint64_t *addr);
  qor_groom_page_bytes_fn page_bytes;
  // A planned chunk (qor_groomer_fill_slots).
  void (*record)(void *ctx, uint32_t position, uint32_t count, uint32_t head_trim, uint32_t tail_bytes);
  // The unit whose first part was read is no longer valid (may be null).
  void (*abandon)(void *ctx, uint32_t position);
};

struct qor_groom_batch {
  uint32_t position;       // next unit to plan
  uint32_t carry;          // bytes of a cut unit still to read (0 none)
  uint32_t carry_position; // that unit
  uint32_t runs;           // runs planned in the last batch
  uint32_t chunks;         // chunks recorded in the last batch
  int done;                // the position reached the EB's units
};

// One batch over units [0, units) of unit size `unit`; `cap` limits a run
// (1 in the retry passes, else the read batch). 0, or the error of the
// address conversion.
int qor_groom_plan_batch(const struct qor_groom_batch_ops *ops, uint32_t unit, uint32_t units, uint32_t cap,
                         uint32_t run_limit, struct qor_groom_batch *b);

// One batch planned as one read of its page: the batch's chunks (each the
// bytes of consecutive units, a unit crossing a page end in two parts) and
// the byte range of the EB from the first chunk's first byte to the last
// chunk's last byte (the invalid units between chunks are read and not
// used). A batch takes at most `room` slots.
#define QOR_GROOM_READ_CHUNKS 64u
struct qor_groom_read_chunk {
  uint32_t position; // first unit
  uint32_t count;    // units (slots)
  uint32_t head;     // bytes of the first unit read before
  uint32_t tail;     // bytes of the last unit left for the next page
  uint32_t at;       // its first byte in the read
};
struct qor_groom_page_read {
  uint32_t offset;   // EB byte of the read's first byte
  uint32_t len;
  uint32_t page;     // the page it reads
  uint32_t chunks;
  uint32_t slots;    // slots its chunks take (a continued unit counted)
  int abandoned;     // the cut unit before it is no longer valid
  struct qor_groom_read_chunk chunk[QOR_GROOM_READ_CHUNKS];
};
// `next_run` as in qor_groom_batch_ops; run_limit is capped at
// QOR_GROOM_READ_CHUNKS. 0 (out->chunks 0: nothing left to read from the
// planning position, b->done then tells whether the EB's end was reached)
// or the error of a page look-up (chunks planned before a failing look-up
// are answered with 0; the next batch then meets the error).
int qor_groom_plan_page_read(struct qor_groom_pages *pages, uint16_t eb, uint32_t units, uint32_t cap,
                             uint32_t run_limit, uint32_t room,
                             uint32_t (*next_run)(void *ctx, uint32_t *position, uint32_t end, uint32_t limit),
                             void *ctx, struct qor_groom_batch *b, struct qor_groom_page_read *out);

// The log-address ranges of a LEB: range 0 is the LEB's data units; with
// n > 1 and a previous LEB in log order, range 1 is the last n - 1 units
// of that LEB. Enumerates the metadata tree over [lba, lba + len) (merged
// extents) and hands the inner callback every mapped extent whose first
// log address lies in a range. Answers the enumeration's result.
struct qor_leb_range_filter {
  uint64_t first[2];
  uint64_t last[2];
  uint32_t count;
  const struct qor_mdtree_enum_ops *inner;
  void *ctx;
};
void qor_leb_range_filter_init(struct qor_leb_range_filter *f, const struct qor_log_lebs *lebs, uint16_t eb, uint32_t n,
                               const struct qor_mdtree_enum_ops *inner, void *ctx);
int qor_leb_addr_ranges(const struct qor_log_lebs *lebs, struct qor_mdtree *md, uint16_t eb, uint64_t lba, uint64_t len,
                        uint32_t n, const struct qor_mdtree_enum_ops *inner, void *ctx);

// The LEB content report: which logical sectors have data in the LEB, one
// line per extent, over a device of `sectors` sectors walked in windows of
// at most 50,000,000 sectors (the thread yields between windows). Nothing
// for a device of 0 sectors. Answers the first enumeration error, or 0.
#define QOR_LEB_REPORT_WINDOW 50000000ull
int qor_leb_content_report(const struct qor_log_lebs *lebs, struct qor_mdtree *md, uint16_t eb, uint64_t sectors,
                           const char *bus_name, const char *dev_name);

// The groomer's read planning over its ring: one batch from the groomer's
// planning position into its slots (qor_groomer_fill_slots), a run cap of
// 1 in the retry passes, the groomer's run limit, and the ring fix-up of an
// abandoned straddling packet. At the EB's end the reads are done and the
// pass state advances. Caller holds "qor_gtd". 0 or the planner's error.
struct qor_groomer;
struct qor_groom_unit_source {
  void *ctx;
  uint32_t (*next_run)(void *ctx, uint32_t *position, uint32_t end, uint32_t limit);
  int (*unit_addr)(void *ctx, uint32_t position, uint64_t *addr);
  qor_groom_page_bytes_fn page_bytes;
};
int qor_groomer_plan_batch(struct qor_groomer *g, const struct qor_groom_unit_source *src);
// The straddling packet whose first part was read is no longer valid: its
// slot is overwritten and parsed with the reads before it (the newest
// pending read's end grows by it), or, with no read pending, the parsed
// part of the ring starts behind it. (lock held)
void qor_groomer_abandon_incomplete(struct qor_groomer *g);
