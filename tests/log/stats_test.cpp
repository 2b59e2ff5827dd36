// Per-LEB statistics records: the stored bytes decoded independently from
// the record table, block placement, and store/load cycles standing in for
// detach and attach, over EB information rows that survive them.
#include <map>
#include <random>
#include <vector>

#include "kernel/log/qor_mblk.h"
#include "kernel/log/stats/qor_leb_stats.h"
#include "log_test_support.h"

using namespace logtest;

namespace {

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new ObjEnvironment);

// What a record holds, decoded from the table's offsets.
struct Decoded {
  // The widths mirror the stored record: six 32-bit words, two 64-bit positions, eight 32-bit
  // counters and, in cache format only, sixteen 64-bit histogram entries.
  uint32_t magic, closed, valid, erase, stamp, extra;
  uint64_t note, vbm;
  uint32_t counters[8];
  uint64_t hist[16];
};
// Reads one record from its first byte, field by field and low byte first, so the test does not
// depend on the store's own encoder. Without the cache format hist stays zero from the
// initializer.
Decoded decode(const uint8_t *p, bool cache) {
  Decoded d{};
  d.magic = (uint32_t)get_le(p + 0, 4);
  d.closed = (uint32_t)get_le(p + 4, 4);
  d.valid = (uint32_t)get_le(p + 8, 4);
  d.erase = (uint32_t)get_le(p + 12, 4);
  d.stamp = (uint32_t)get_le(p + 16, 4);
  d.extra = (uint32_t)get_le(p + 20, 4);
  d.note = get_le(p + 24, 8);
  d.vbm = get_le(p + 32, 8);
  for (int i = 0; i < 8; i++) d.counters[i] = (uint32_t)get_le(p + 40 + 4 * i, 4);
  // A short record ends at byte 72 (40 + 8 * 4), so reading on would take the next record's bytes,
  // and for slot 55 (3960 + 72 + 128 = 4160) would run past the 4096-byte block.
  if (cache)
    for (int i = 0; i < 16; i++) d.hist[i] = get_le(p + 72 + 8 * i, 8);
  return d;
}

// The same seed gives the same values on each run. Valid and closed counts are drawn
// independently, so some records have closed below valid, which the store raises to the valid
// count.
void fill(LebLog &t, uint32_t seed) {
  std::mt19937 rng(seed);
  for (uint32_t e = t.lebs.first_eb; e < (uint32_t)t.lebs.first_eb + t.lebs.eb_count; e++) {
    qor_leb_record &r = t.lebs.lebs[e];
    r.valid_units = rng() % 400;
    r.closed_units = rng() % 400;
    r.eb_note_pos = rng();
    // Both positions get one value because a record has room for a single one.
    r.vbm_pos[0] = r.vbm_pos[1] = rng();
    for (auto &h : r.hist) h = rng() % 1000;
    qor_eb_row &row = t.rows[e];
    row.erase_count = rng() % 3000;
    row.time_stamp = rng();
    row.extra = rng();
    for (auto &c : row.counters) c = rng() % 50;
  }
}

// Copies the stored blocks out, as a checkpoint would write them.
std::map<uint64_t, std::vector<uint8_t>> blocks_of(LebLog &t, const qor_leb_stats_layout &layout) {
  std::map<uint64_t, std::vector<uint8_t>> out;
  for (uint32_t e = layout.first_eb; e < (uint32_t)layout.first_eb + layout.eb_count; e++) {
    const uint64_t a = qor_leb_stats_block_addr(&layout, e);
    // Neighbouring EBs share a block, so only the first EB that maps to an address copies it.
    if (out.count(a)) continue;
    qor_mblk *b = nullptr;
    EXPECT_EQ(qor_mblk_lookup(&b, &t.core, QOR_LEB_STATS_KIND, a, QOR_MBLK_FIND), 0);
    // A block that was not found gets no entry, which a caller's count of blocks then shows.
    if (!b) continue;
    const uint8_t *d = (const uint8_t *)qor_mblk_data(b);
    out[a] = std::vector<uint8_t>(d, d + 4096);
    qor_mblk_put(&t.core, b);
  }
  return out;
}
// Recreates the saved blocks in a new log, under the addresses they had in the old one, so that a
// load finds them there.
void put_blocks(LebLog &t, const std::map<uint64_t, std::vector<uint8_t>> &blocks) {
  for (auto &[a, bytes] : blocks) {
    qor_mblk *b = nullptr;
    ASSERT_EQ(qor_mblk_lookup(&b, &t.core, QOR_LEB_STATS_KIND, a, QOR_MBLK_CREATE), 0);
    memcpy(qor_mblk_data(b), bytes.data(), 4096);
    qor_mblk_put(&t.core, b);
  }
}

// The parameter picks the record format: 0 for the short record, 1 for the cache format with its
// histogram.
class LebStats : public ::testing::TestWithParam<int> {};

TEST_P(LebStats, StoredBytesFollowTheRecordTable) {
  const bool cache = GetParam();
  LebLog t(70, (uint8_t)cache);
  qor_leb_stats_layout layout;
  ASSERT_EQ(qor_leb_stats_layout_init(&layout, &t.lebs, t.lebs.first_eb, t.lebs.eb_count), 0);
  EXPECT_EQ(layout.record_size, cache ? 200u : 72u);
  // Records do not cross blocks: 4096 / 200 gives 20 and 4096 / 72 gives 56, with the rest of the
  // block left over.
  EXPECT_EQ(layout.records_per_block, cache ? 20u : 56u);
  EXPECT_EQ(layout.vbm_blocks_per_eb, 1u);
  EXPECT_EQ(layout.vbm_sectors_per_eb, 4096u / 512 + 2);
  // The record of EB 56 (20 in cache format) starts the second block.
  const uint32_t per = layout.records_per_block;
  EXPECT_EQ(qor_leb_stats_block_addr(&layout, per - 1), QOR_SYS_LBA_LEB_STATS);
  EXPECT_EQ(qor_leb_stats_block_addr(&layout, per), QOR_SYS_LBA_LEB_STATS + 1);
  EXPECT_EQ(qor_leb_stats_record_offset(&layout, per), 0u);
  EXPECT_EQ(qor_leb_stats_record_offset(&layout, per - 1), (per - 1) * layout.record_size);
  fill(t, 1);
  // Set after fill, which would overwrite it. EB 5 lies in the first block in both formats.
  t.lebs.lebs[5].closed_units = 3;
  t.lebs.lebs[5].valid_units = 9; // stored with the valid count in both places
  ASSERT_EQ(qor_leb_stats_store(&layout), 0);
  auto blocks = blocks_of(t, layout);
  // The range starts at EB 1, inside the first block.
  EXPECT_EQ(blocks.size(), (size_t)(69 / per + 1));
  for (uint32_t e = 1; e < 70; e++) {
    const auto &blk = blocks[QOR_SYS_LBA_LEB_STATS + e / per];
    const Decoded d = decode(&blk[e % per * layout.record_size], cache);
    const qor_leb_record &r = t.lebs.lebs[e];
    EXPECT_EQ(d.magic, 0x43C0FFEEu);
    EXPECT_EQ(d.valid, r.valid_units);
    EXPECT_EQ(d.closed, std::max(r.closed_units, r.valid_units));
    EXPECT_EQ(d.erase, t.rows[e].erase_count);
    EXPECT_EQ(d.stamp, t.rows[e].time_stamp);
    EXPECT_EQ(d.extra, t.rows[e].extra);
    EXPECT_EQ(d.note, r.eb_note_pos);
    EXPECT_EQ(d.vbm, r.vbm_pos[0]);
    for (int i = 0; i < 8; i++) EXPECT_EQ(d.counters[i], t.rows[e].counters[i]);
    if (cache) {
      for (int i = 0; i < 16; i++) EXPECT_EQ(d.hist[i], r.hist[i]);
    }
  }
  EXPECT_EQ(decode(&blocks[QOR_SYS_LBA_LEB_STATS][5 * layout.record_size], cache).closed, 9u);
  // EB 0 is not in the log: its slot of the first block stays zero.
  EXPECT_EQ(decode(&blocks[QOR_SYS_LBA_LEB_STATS][0], cache).magic, 0u);
}

// Three detach-attach cycles: the blocks go to a new log, the EB rows stay
// with the pipeline, and every value comes back unchanged.
TEST_P(LebStats, SurviveThreeDetachAttachCycles) {
  const bool cache = GetParam();
  std::vector<qor_leb_record> want_lebs;
  std::vector<qor_eb_row> rows;
  std::map<uint64_t, std::vector<uint8_t>> blocks;
  uint64_t want_log_hist[16] = {};
  // Pass 0 fills and stores; passes 1 to 3 each load what the pass before stored, into a log built
  // anew.
  for (int cycle = 0; cycle < 4; cycle++) {
    LebLog t(70, (uint8_t)cache);
    qor_leb_stats_layout layout;
    ASSERT_EQ(qor_leb_stats_layout_init(&layout, &t.lebs, t.lebs.first_eb, t.lebs.eb_count), 0);
    if (cycle == 0) {
      fill(t, 2);
      for (uint32_t e = 1; e < 70; e++) {
        // A closed count below the valid count comes back as the valid count.
        t.lebs.lebs[e].closed_units = std::max(t.lebs.lebs[e].closed_units, t.lebs.lebs[e].valid_units);
        // The log's histogram is expected to be the sum over its LEBs, which is checked after each
        // load.
        for (int k = 0; k < 16; k++) want_log_hist[k] += t.lebs.lebs[e].hist[k];
      }
      want_lebs.assign(t.lebs.lebs, t.lebs.lebs + 70);
    } else {
      t.rows = rows; // the rows outlived the log
      put_blocks(t, blocks);
      ASSERT_EQ(qor_leb_stats_load(&layout), 0);
      // A load that added to the log's histogram instead of rebuilding it would show doubled sums
      // here.
      ASSERT_EQ(qor_leb_stats_load(&layout), 0); // loading twice changes nothing
      for (uint32_t e = 1; e < 70; e++) {
        SCOPED_TRACE(e);
        const qor_leb_record &r = t.lebs.lebs[e], &w = want_lebs[e];
        EXPECT_EQ(r.valid_units, w.valid_units);
        EXPECT_EQ(r.closed_units, w.closed_units);
        EXPECT_EQ(r.eb_note_pos, w.eb_note_pos);
        EXPECT_EQ(r.vbm_pos[0], w.vbm_pos[0]);
        // The one stored position is expected in both places after a load.
        EXPECT_EQ(r.vbm_pos[1], w.vbm_pos[0]);
        if (cache) {
          for (int k = 0; k < 16; k++) EXPECT_EQ(r.hist[k], w.hist[k]);
        }
        EXPECT_EQ(t.rows[e].erase_count, rows[e].erase_count);
        for (int i = 0; i < 8; i++) EXPECT_EQ(t.rows[e].counters[i], rows[e].counters[i]);
      }
      if (cache) {
        for (int k = 0; k < 16; k++) EXPECT_EQ(t.lebs.log_hist[k], want_log_hist[k]) << k;
      }
    }
    // Later passes store what they loaded, so a value altered in one cycle is carried on and still
    // compared with the values of pass 0.
    ASSERT_EQ(qor_leb_stats_store(&layout), 0);
    blocks = blocks_of(t, layout);
    rows = t.rows;
  }
}

TEST_P(LebStats, LoadRefusesMissingBlocksAndBadMagic) {
  const bool cache = GetParam();
  LebLog t(70, (uint8_t)cache);
  qor_leb_stats_layout layout;
  ASSERT_EQ(qor_leb_stats_layout_init(&layout, &t.lebs, t.lebs.first_eb, t.lebs.eb_count), 0);
  // Nothing has been stored yet: missing blocks answer 1, distinct from the negative error for a
  // damaged record.
  EXPECT_EQ(qor_leb_stats_load(&layout), 1);
  fill(t, 3);
  ASSERT_EQ(qor_leb_stats_store(&layout), 0);
  qor_mblk *b = nullptr;
  // With 70 EBs the second block exists in both formats. The flipped bit below is in the first
  // magic byte of its third record, EB 58 in the short format and EB 22 in the cache format.
  ASSERT_EQ(qor_mblk_lookup(&b, &t.core, QOR_LEB_STATS_KIND, QOR_SYS_LBA_LEB_STATS + 1, QOR_MBLK_FIND), 0);
  ((uint8_t *)qor_mblk_data(b))[2 * layout.record_size] ^= 1;
  qor_mblk_put(&t.core, b);
  EXPECT_EQ(qor_leb_stats_load(&layout), -EIO);
  ASSERT_EQ(qor_mblk_evict_addr(&t.core, QOR_SYS_LBA_LEB_STATS + 1), 0);
  // With the damaged block gone the answer is 1 again, although the first block is still present.
  EXPECT_EQ(qor_leb_stats_load(&layout), 1);
}

TEST_P(LebStats, ResetClearsCountsAndTheEbsBlocks) {
  const bool cache = GetParam();
  LebLog t(10, (uint8_t)cache);
  t.order({3, 4});
  qor_leb_stats_layout layout;
  ASSERT_EQ(qor_leb_stats_layout_init(&layout, &t.lebs, t.lebs.first_eb, t.lebs.eb_count), 0);
  // The log must know the layout before the unlink below, which resets statistics through the log
  // alone.
  t.lebs.stats = &layout;
  fill(t, 4);
  qor_mblk *b = nullptr;
  // The block is held across the unlink, so the same data pointer shows whether its bytes were
  // cleared in place.
  ASSERT_EQ(qor_mblk_lookup(&b, &t.core, 1, 0xfffffffef70000ull + 3, QOR_MBLK_FIND_OR_CREATE), 0);
  ((uint8_t *)qor_mblk_data(b))[7] = 0xAB;
  ASSERT_EQ(qor_log_unlink_leb(&t.lebs, 3), 0); // unlinking resets the LEB's statistics
  EXPECT_EQ(((uint8_t *)qor_mblk_data(b))[7], 0u);
  qor_mblk_put(&t.core, b);
  EXPECT_EQ(t.lebs.lebs[3].valid_units, 0u);
  EXPECT_EQ(t.lebs.lebs[3].closed_units, 0u);
  EXPECT_EQ(t.lebs.lebs[3].hist[5], 0u);
  // EB 4 must keep its counts. The sum is tested because either random count alone could be zero.
  EXPECT_NE(t.lebs.lebs[4].valid_units + t.lebs.lebs[4].closed_units, 0u);
  // The range covers the whole log, so EBs that were never put in log order are cleared too.
  ASSERT_EQ(qor_leb_stats_reset_range(&layout), 0);
  for (uint32_t e = 1; e < 10; e++) EXPECT_EQ(t.lebs.lebs[e].valid_units, 0u);
}

INSTANTIATE_TEST_SUITE_P(Formats, LebStats, ::testing::Values(0, 1));

} // namespace
