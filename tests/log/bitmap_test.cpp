// Three-level tables and the validity bitmap: bit operations against
// std::vector<bool>, the table geometry, leaves that are metadata blocks,
// prefix release, and the log's bitmap range updates across EBs.
#include <random>
#include <vector>

#include "kernel/log/bitmap/qor_log_vbm.h"
#include "kernel/log/bitmap/qor_sparse_bitmap.h"
#include "kernel/log/qor_mblk.h"
#include "log_test_support.h"

using namespace logtest;

namespace {

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new ObjEnvironment);

TEST(SparseBitmap, GeometryOfLeavesAndBits) {
  LebLog t(4);
  qor_sparse_bitmap *bm = nullptr;
  ASSERT_EQ(qor_sparse_bitmap_create(&bm, 32768, &t.core, 1, 0), 0);
  EXPECT_EQ(bm->count, 1025u); // one word more than the bits need
  EXPECT_EQ(bm->populated, 2048u); // so a second leaf holds the extra word
  ASSERT_EQ(qor_sparse_bitmap_create(&bm, 99, &t.core, 1, 0), 0); // already set: nothing happens
  EXPECT_EQ(bm->count, 1025u);
  uint32_t *w0 = nullptr, *w1 = nullptr;
  qor_sparse_bitmap_word(bm, 0, &w0);
  qor_sparse_bitmap_word(bm, 32768, &w1);
  ASSERT_TRUE(w0 && w1);
  EXPECT_EQ(((uintptr_t)w1) % 4096, 0u); // bit 32,768 is word 0 of leaf 1
  EXPECT_NE((uintptr_t)w1 & ~(uintptr_t)4095, (uintptr_t)w0 & ~(uintptr_t)4095);
  qor_sparse_bitmap_assign(bm, 32768, 1);
  EXPECT_EQ(*w1, 1u);
  qor_sparse_bitmap_assign(bm, 31, 1);
  EXPECT_EQ(*w0, 0x80000000u);
  qor_sparse_bitmap_destroy(&bm);
  EXPECT_EQ(bm, nullptr);
  qor_sparse_bitmap_destroy(&bm); // null is ignored
}

struct Model {
  std::vector<bool> bits;
  uint64_t run(uint64_t b, uint64_t n, bool v) const {
    uint64_t r = 0;
    while (r < n && bits[b + r] == v) r++;
    return r;
  }
};

void check_all(const qor_sparse_bitmap *bm, const Model &m) {
  for (uint64_t b = 0; b < m.bits.size(); b++)
    ASSERT_EQ(qor_sparse_bitmap_test(bm, b), (int)m.bits[b]) << b;
}

class SparseBitmapOps : public ::testing::TestWithParam<uint64_t> {};

// Random ranges that cross word and leaf boundaries, with leaves from the
// page pool (base 0) and from metadata blocks.
TEST_P(SparseBitmapOps, AgreeWithVectorOfBool) {
  LebLog t(4);
  const uint64_t nbits = 3 * 32768 + 77;
  qor_sparse_bitmap *bm = nullptr;
  ASSERT_EQ(qor_sparse_bitmap_create(&bm, nbits, &t.core, 1, GetParam()), 0);
  Model m{std::vector<bool>(nbits)};
  std::mt19937_64 rng(42 + GetParam());
  auto pick = [&](uint64_t &b, uint64_t &n) {
    b = rng() % nbits;
    const uint64_t lim = nbits - b;
    const int shape = rng() % 4;
    n = shape == 0 ? rng() % 3 : shape == 1 ? rng() % 64 : shape == 2 ? rng() % 40000 : (32768 - b % 32768);
    if (n > lim) n = lim;
  };
  for (int i = 0; i < 3000; i++) {
    uint64_t b, n;
    pick(b, n);
    switch (rng() % 8) {
    case 0:
      ASSERT_EQ(qor_sparse_bitmap_set_range(bm, b, n), 0);
      for (uint64_t k = 0; k < n; k++) m.bits[b + k] = true;
      break;
    case 1:
      ASSERT_EQ(qor_sparse_bitmap_clear_range(bm, b, n), 0);
      for (uint64_t k = 0; k < n; k++) m.bits[b + k] = false;
      break;
    case 2: {
      const int on = rng() & 1;
      qor_sparse_bitmap_assign(bm, b, on);
      m.bits[b] = on;
      break;
    }
    case 3: {
      uint64_t changed = 0, want = 0;
      const int on = rng() & 1;
      for (uint64_t k = 0; k < n; k++) want += m.bits[b + k] != (bool)on;
      ASSERT_EQ(qor_sparse_bitmap_change_range(bm, b, n, on, &changed), 0);
      for (uint64_t k = 0; k < n; k++) m.bits[b + k] = on;
      ASSERT_EQ(changed, want);
      break;
    }
    case 4: ASSERT_EQ(qor_sparse_bitmap_set_run(bm, b, n), m.run(b, n, true)) << b << "+" << n; break;
    case 5: ASSERT_EQ(qor_sparse_bitmap_clear_run(bm, b, n), m.run(b, n, false)) << b << "+" << n; break;
    case 6: ASSERT_EQ(qor_sparse_bitmap_all_set(bm, b, n), (int)(m.run(b, n, true) == n)); break;
    case 7: ASSERT_EQ(qor_sparse_bitmap_all_clear(bm, b, n), (int)(m.run(b, n, false) == n)); break;
    }
  }
  check_all(bm, m);
  qor_sparse_bitmap_destroy(&bm);
}
INSTANTIATE_TEST_SUITE_P(Leaves, SparseBitmapOps, ::testing::Values(0ull, 0xfffffffef70000ull));

TEST(SparseBitmap, RunsAcrossALeafBoundary) {
  LebLog t(4);
  qor_sparse_bitmap *bm = nullptr;
  ASSERT_EQ(qor_sparse_bitmap_create(&bm, 4 * 32768, &t.core, 1, 0), 0);
  ASSERT_EQ(qor_sparse_bitmap_set_range(bm, 32700, 200), 0);
  EXPECT_EQ(qor_sparse_bitmap_set_run(bm, 32700, 200), 200u);
  EXPECT_EQ(qor_sparse_bitmap_set_run(bm, 32700, 500), 200u);
  EXPECT_EQ(qor_sparse_bitmap_set_run(bm, 32699, 200), 0u); // one clear bit at the start
  EXPECT_EQ(qor_sparse_bitmap_clear_run(bm, 0, 40000), 32700u);
  EXPECT_EQ(qor_sparse_bitmap_all_set(bm, 5, 0), 1);
  EXPECT_EQ(qor_sparse_bitmap_all_clear(bm, 5, 0), 1);
  qor_sparse_bitmap_destroy(&bm);
}

// Leaves that are metadata blocks are the blocks' data pages: a leaf's
// bytes are the bit string, and destroying the bitmap drops its references
// but leaves the blocks cached.
TEST(SparseBitmap, LeavesAreMetadataBlocks) {
  LebLog t(4);
  const uint64_t base = 0xfffffffef70000ull;
  qor_sparse_bitmap *bm = nullptr;
  ASSERT_EQ(qor_sparse_bitmap_create(&bm, 2 * 32768 - 1, &t.core, 1, base), 0);
  EXPECT_EQ(qor_mblk_count(&t.core), 2u);
  qor_sparse_bitmap_assign(bm, 32768 + 8 * 100 + 3, 1);
  qor_mblk *b = nullptr;
  ASSERT_EQ(qor_mblk_lookup(&b, &t.core, 1, base + 1, QOR_MBLK_FIND), 0);
  EXPECT_EQ(qor_mblk_refs(b), 2u); // the bitmap's and this lookup's
  EXPECT_EQ(((const uint8_t *)qor_mblk_data(b))[100], 1u << 3);
  qor_mblk_put(&t.core, b);
  qor_sparse_bitmap_destroy(&bm);
  ASSERT_EQ(qor_mblk_lookup(&b, &t.core, 1, base + 1, QOR_MBLK_FIND), 0);
  EXPECT_EQ(qor_mblk_refs(b), 1u);
  EXPECT_EQ(b->data_refs, 0u);
  qor_mblk_put(&t.core, b);
  EXPECT_EQ(qor_mblk_count(&t.core), 2u);
  // A table that must find its leaf blocks fails without them.
  EXPECT_EQ(qor_mblk_evict_addr(&t.core, base + 1), 0);
}

TEST(SparseTable, SortStoreGrowthAndPrefixRelease) {
  LebLog t(4);
  qor_sparse_bitmap *tab = nullptr;
  ASSERT_EQ(qor_sparse_table_create(&tab, 1000, 16, &t.core), 0);
  auto *e = (uint64_t *)qor_sparse_table_elem(tab, 999);
  ASSERT_TRUE(e);
  e[0] = 5;
  ASSERT_EQ(qor_sparse_table_grow(tab, 3 * 131072 + 10), 0); // three top entries of 131,072 records
  ASSERT_TRUE(qor_sparse_table_elem(tab, 3 * 131072 + 9));
  EXPECT_EQ(((uint64_t *)qor_sparse_table_elem(tab, 999))[0], 5u);
  qor_sparse_table_release_prefix(tab, 1000); // below one top entry: nothing
  EXPECT_TRUE(qor_sparse_table_elem(tab, 999));
  qor_sparse_table_release_prefix(tab, 2 * 131072 + 7);
  EXPECT_EQ(qor_sparse_table_elem(tab, 0), nullptr);
  EXPECT_EQ(qor_sparse_table_elem(tab, 2 * 131072 - 1), nullptr);
  EXPECT_TRUE(qor_sparse_table_elem(tab, 2 * 131072));
  EXPECT_EQ(tab->released, 2u * 131072);
  qor_sparse_bitmap_destroy(&tab);
  EXPECT_EQ(qor_sparse_table_create(&tab, 10, 8, &t.core), -EINVAL);
}

// ---- the log's validity bitmap ----

TEST(LogVbm, RangeRunsIntoTheNextEbOfTheLogOrder) {
  LebLog t(10);
  t.order({6, 3, 8});
  ASSERT_EQ(qor_log_vbm_create(&t.lebs), 0);
  // 10 units from 4 before the end of EB 6 mark 4 there and 6 in EB 3.
  ASSERT_EQ(qor_log_vbm_set_range(&t.lebs, 6, kUnits - 4, 10), 0);
  EXPECT_EQ(t.lebs.lebs[6].valid_units, 4u);
  EXPECT_EQ(t.lebs.lebs[3].valid_units, 6u);
  EXPECT_EQ(t.lebs.lebs[7].valid_units, 0u);
  EXPECT_EQ(qor_log_vbm_valid_run(&t.lebs, 6, kUnits - 4, 100), 4u);
  EXPECT_EQ(qor_log_vbm_valid_run(&t.lebs, 3, 0, 100), 6u);
  EXPECT_EQ(qor_log_vbm_test(&t.lebs, 7, 0), 0);
  // No bit beyond the EB's data units was touched.
  EXPECT_EQ(qor_log_vbm_test(&t.lebs, 6, kUnits), 0);
  // Setting again counts nothing twice; clearing counts only set bits.
  ASSERT_EQ(qor_log_vbm_set_range(&t.lebs, 3, 0, 10), 0);
  EXPECT_EQ(t.lebs.lebs[3].valid_units, 10u);
  ASSERT_EQ(qor_log_vbm_clear_range(&t.lebs, 6, kUnits - 2, kUnits + 20), 0);
  EXPECT_EQ(t.lebs.lebs[6].valid_units, 2u);
  EXPECT_EQ(t.lebs.lebs[3].valid_units, 0u);
  // Past the end of the log.
  EXPECT_EQ(qor_log_vbm_set_range(&t.lebs, 8, kUnits - 1, 2), -EINVAL);
  EXPECT_EQ(t.lebs.lebs[8].valid_units, 1u);
  qor_log_vbm_destroy(&t.lebs);
}

// EBs are indexed absolutely: a range that starts above EB 1 still has the
// bits of its last EB.
TEST(LogVbm, LastEbOfARangeThatStartsHigh) {
  LebLog t(16, 0, {1, 2, 3});
  ASSERT_EQ(t.lebs.first_eb, 4);
  t.order({15, 4});
  ASSERT_EQ(qor_log_vbm_create(&t.lebs), 0);
  ASSERT_EQ(qor_log_vbm_set_range(&t.lebs, 15, kUnits - 1, 2), 0);
  EXPECT_EQ(qor_log_vbm_test(&t.lebs, 15, kUnits - 1), 1);
  EXPECT_EQ(qor_log_vbm_test(&t.lebs, 4, 0), 1);
  void *leaf = nullptr;
  EXPECT_EQ(qor_log_vbm_leaf(&t.lebs, 15, 0, &leaf), 0);
  EXPECT_NE(leaf, nullptr);
  qor_log_vbm_destroy(&t.lebs);
}

// The bitmap covers every EB of the pipeline, also those past the end of
// a log range cut short by unusable EBs; an EB past the pipeline is refused
// instead of indexing past the LEB records.
TEST(LogVbm, SizedByThePipelinesEbCount) {
  LebLog t(16, 0, {14, 15});
  ASSERT_EQ(t.lebs.first_eb + t.lebs.eb_count, 14);
  ASSERT_EQ(qor_log_vbm_create(&t.lebs), 0);
  void *leaf = nullptr;
  EXPECT_EQ(qor_log_vbm_leaf(&t.lebs, 15, 0, &leaf), 0);
  EXPECT_NE(leaf, nullptr);
  EXPECT_EQ(qor_log_vbm_set_range_nolock(&t.lebs, 15, 0, 3), 0);
  EXPECT_EQ(qor_log_vbm_test(&t.lebs, 15, 2), 1);
  EXPECT_EQ(qor_log_vbm_set_range_nolock(&t.lebs, 16, 0, 0), -EINVAL);
  EXPECT_EQ(qor_log_vbm_set_range_nolock(&t.lebs, 0xFFFF, 0, 1), -EINVAL);
  EXPECT_EQ(qor_log_vbm_test(&t.lebs, 16, 0), 0);
  qor_log_vbm_destroy(&t.lebs);
}

TEST(LogVbm, BitsOfAnEbAreItsOwnBlocks) {
  LebLog t(10);
  t.order({9});
  ASSERT_EQ(qor_log_vbm_create(&t.lebs), 0);
  qor_log_vbm_assign(&t.lebs, 9, 0, 1);
  void *leaf = nullptr;
  ASSERT_EQ(qor_log_vbm_leaf(&t.lebs, 9, 0, &leaf), 0);
  qor_mblk *b = nullptr;
  ASSERT_EQ(qor_mblk_find_by_data(&t.core, leaf, &b), 0);
  ASSERT_TRUE(b);
  EXPECT_EQ(qor_mblk_addr(b), QOR_VBM_BLOCK_BASE + 9);
  EXPECT_EQ(((uint8_t *)leaf)[0], 1u);
  ASSERT_EQ(qor_log_vbm_zero_blocks(&t.lebs, 9), 0);
  EXPECT_EQ(qor_log_vbm_test(&t.lebs, 9, 0), 0);
  qor_log_vbm_destroy(&t.lebs);
}

// A note's unit is never valid: its moves and its retirement only change
// the LEB's note position. The EB that held a note may be reclaimed and
// written again before the noted LEB is opened: retiring the note then
// must not clear the live data now at the old unit.
TEST(LogVbm, EbNotePositionsLeaveTheBitsAlone) {
  LebLog t(10);
  t.order({3, 5});
  ASSERT_EQ(qor_log_vbm_create(&t.lebs), 0);
  const uint64_t s = t.lebs.layout.stride;
  qor_log_eb_note_moved(&t.lebs, 3, 5, 10); // the note of LEB 3 found in EB 5
  EXPECT_EQ(t.lebs.lebs[3].eb_note_pos, 16 + 5 * s + 10);
  EXPECT_EQ(qor_log_vbm_test(&t.lebs, 5, 10), 0);
  qor_log_eb_note_moved(&t.lebs, 3, 5, 40); // a newer note
  EXPECT_EQ(t.lebs.lebs[3].eb_note_pos, 16 + 5 * s + 40);
  EXPECT_EQ(qor_log_vbm_test(&t.lebs, 5, 40), 0);
  EXPECT_EQ(t.lebs.lebs[5].valid_units, 0u);
  // EB 5 reclaimed and written again: unit 40 is data now.
  ASSERT_EQ(qor_log_vbm_set_range(&t.lebs, 5, 38, 4), 0);
  qor_log_eb_note_retire(&t.lebs, 3);
  EXPECT_EQ(t.lebs.lebs[3].eb_note_pos, ~0ull);
  EXPECT_EQ(qor_log_vbm_test(&t.lebs, 5, 40), 1);
  EXPECT_EQ(t.lebs.lebs[5].valid_units, 4u);
  qor_log_vbm_destroy(&t.lebs);
}

TEST(LogVbm, NextRunWalksAnEb) {
  LebLog t(4);
  t.order({2});
  ASSERT_EQ(qor_log_vbm_create(&t.lebs), 0);
  ASSERT_EQ(qor_log_vbm_set_range(&t.lebs, 2, 10, 5), 0);
  ASSERT_EQ(qor_log_vbm_set_range(&t.lebs, 2, 40, 30), 0);
  struct Case {
    uint32_t pos, end, limit, want, pos_after;
  } cases[] = {
      {0, 100, 64, 5, 10}, {10, 100, 3, 3, 10}, {10, 100, 1, 1, 10}, {15, 100, 64, 30, 40},
      {15, 30, 64, 0, 30}, {30, 30, 64, 0, 30}, {45, 100, 64, 25, 45}, {70, 200, 64, 0, 200},
  };
  for (const Case &c : cases) {
    uint32_t pos = c.pos;
    EXPECT_EQ(qor_log_vbm_next_run(&t.lebs, 2, &pos, c.end, c.limit), c.want) << c.pos;
    EXPECT_EQ(pos, c.pos_after) << c.pos;
  }
  EXPECT_EQ(qor_log_vbm_next_valid(&t.lebs, 2, 0, 100), 10u);
  EXPECT_EQ(qor_log_vbm_next_valid(&t.lebs, 2, 15, 10), 25u);
  ASSERT_EQ(qor_log_vbm_set_range_nolock(&t.lebs, 2, kUnits - 3, 10), 0); // stays in the EB
  EXPECT_EQ(t.lebs.lebs[2].valid_units, 38u);
  qor_log_vbm_destroy(&t.lebs);
}

} // namespace
