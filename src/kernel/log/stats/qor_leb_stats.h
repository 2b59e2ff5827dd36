// Per-LEB statistics records: the per-EB bookkeeping a rescan cannot
// rebuild cheaply (unit counts, erase count, time stamps, counters, EB-note
// and validity-bitmap positions, and in cache format the packet-state
// histogram), saved with every metadata checkpoint as one record per LEB in
// metadata blocks at 0xfffffffff90000.
//
// Contract:
// - `qor_leb_stats_record` (72 bytes) and `qor_leb_stats_cache_record`
//   (200 bytes, cache format) are the stored records byte for byte; 56 and
//   20 of them fill one 4096-byte block. The record of EB e is record
//   e mod (records per block) of block 0xfffffffff90000 + e / (records per
//   block).
// - Load assigns every value it finds (LEB counts, EB information row,
//   counters, histogram), so store and load any number of times leave the
//   same state; the EB information rows survive detach and attach and must
//   not grow with each cycle.
// - Store and load run while the log's agents are stopped; in cache format
//   the LEB's "bitmap_data_lock" keeps histogram and counts together.
#pragma once

#include <cstddef>
#include <cstdint>

struct qor_log_lebs;

#define QOR_SYS_LBA_LEB_STATS 0xfffffffff90000ull
#define QOR_LEB_STATS_MAGIC 0x43C0FFEEu
#define QOR_LEB_STATS_KIND 3u
#define QOR_DIGEST_BLOCK_BASE 0xfffffffaf70000ull

struct qor_leb_stats_record {
  uint32_t magic;
  uint32_t closed_units;  // the larger of closed and valid units
  uint32_t valid_units;
  uint32_t erase_count;
  uint32_t time_stamp;
  uint32_t extra;
  uint64_t eb_note_pos;
  uint64_t vbm_pos;
  uint32_t counters[8];
};
struct qor_leb_stats_cache_record {
  struct qor_leb_stats_record base;
  uint64_t hist[16];
};
static_assert(sizeof(qor_leb_stats_record) == 72);
static_assert(offsetof(qor_leb_stats_record, closed_units) == 4);
static_assert(offsetof(qor_leb_stats_record, erase_count) == 12);
static_assert(offsetof(qor_leb_stats_record, extra) == 20);
static_assert(offsetof(qor_leb_stats_record, eb_note_pos) == 24);
static_assert(offsetof(qor_leb_stats_record, vbm_pos) == 32);
static_assert(offsetof(qor_leb_stats_record, counters) == 40);
static_assert(sizeof(qor_leb_stats_cache_record) == 200);
static_assert(offsetof(qor_leb_stats_cache_record, hist) == 72);

struct qor_leb_stats_layout {
  struct qor_log_lebs *lebs;
  uint16_t first_eb;
  uint16_t eb_count;
  uint32_t units_rounded;       // units per EB rounded up to 32768
  uint32_t vbm_blocks_per_eb;
  uint32_t digest_chunks_per_eb;
  uint32_t record_size;         // 72, or 200 in cache format
  uint32_t records_per_block;   // 56, or 20
  uint32_t vbm_sectors_per_eb;  // ceil(blocks x 4096 / sector) + 2
};

// Fills the layout over the log's range and preallocates the blocks of the
// statistics, the validity bitmap and (cache format) the packet states.
int qor_leb_stats_layout_init(struct qor_leb_stats_layout *layout, struct qor_log_lebs *lebs, uint16_t first_eb,
                         uint16_t count);
// Metadata address and byte offset of the record of an EB.
uint64_t qor_leb_stats_block_addr(const struct qor_leb_stats_layout *layout, uint32_t eb);
uint32_t qor_leb_stats_record_offset(const struct qor_leb_stats_layout *layout, uint32_t eb);
// Builds the record of one EB from the LEB and its row (`out` holds
// record_size bytes).
void qor_leb_stats_fill(const struct qor_leb_stats_layout *layout, uint16_t eb, void *out);
// 0, or 1 when a block cannot be had.
int qor_leb_stats_store(struct qor_leb_stats_layout *layout);
// 0, 1 when a block is missing, -EIO on a bad magic.
int qor_leb_stats_load(struct qor_leb_stats_layout *layout);
int qor_leb_stats_reset(struct qor_leb_stats_layout *layout, uint16_t eb);
int qor_leb_stats_reset_range(struct qor_leb_stats_layout *layout);
