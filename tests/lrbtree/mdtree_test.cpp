// Metadata tree front: sub-ranges by LBA limit, cutting of requests, gaps,
// plain and conditional unmaps, enumeration in absolute sectors, roots saved
// and loaded through the front, and the metadata block estimate.
#include <cstring>

#include "lrb_test_support.h"
#include "platform/klog.h"

using namespace lrbtest;

namespace {

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new ObjEnvironment);

// Couples a log, a tree front on it and a recorder for released extents. The destructor body
// destroys the front before the members go, so the log and the recorder outlive it. With `attach`
// false the front starts without roots, for a test that loads them instead.
struct Front {
  TestLog tl;
  qor_mdtree *md = nullptr;
  Released rel;
  explicit Front(uint64_t lba_limit, bool attach = true) : tl(1000, 1000) {
    EXPECT_EQ(qor_mdtree_create(&md, &tl.log, lba_limit, lba_limit), 0);
    qor_mdtree_set_release(md, record_release, &rel);
    if (attach) {
      EXPECT_EQ(qor_mdtree_attach_roots(md), 0);
    }
  }
  ~Front() { qor_mdtree_destroy(&md); }
  std::vector<Rec> enumerate(uint64_t lba, uint64_t len, uint32_t flags = 0, int *rc = nullptr) {
    Collect c;
    int r = qor_mdtree_enumerate(md, lba, len, &collect_ops, &c, flags);
    if (rc) *rc = r;
    return c.recs;
  }
};

TEST(Mdtree, SubRangesFollowTheLbaLimit) {
  struct Case {
    uint64_t lba_limit;
    std::vector<std::string> names;
    std::vector<uint32_t> widths;
  } cases[] = {
      {1ull << 32, {"lo", "sys"}, {32, 32}},
      {(1ull << 32) + 1000, {"lo", "hi", "sys"}, {32, 32, 32}},
      {1ull << 48, {"lo", "hi", "sys"}, {32, 48, 32}},
  };
  for (const Case &c : cases) {
    Front f(c.lba_limit);
    ASSERT_EQ(f.md->nranges, c.names.size());
    for (uint32_t i = 0; i < f.md->nranges; i++) {
      const qor_mdtree_range &r = f.md->range[i];
      EXPECT_EQ(r.name, c.names[i]);
      EXPECT_EQ(r.tree->key_width, c.widths[i]);
      // Node addresses advance by one for 16 sectors, so "hi", starting at 2^32, has its base at
      // 2^28 above QOR_MDTREE_NODE_BASE.
      EXPECT_EQ(r.tree->base, (r.start >> 4) + QOR_MDTREE_NODE_BASE);
      EXPECT_EQ(r.tree->end, (r.end >> 4) + QOR_MDTREE_NODE_BASE);
      // Root metadata nodes at 0xFFFFFFFFFF6E30 + 8 x position.
      EXPECT_TRUE(qor_mblk_is_cached(&f.tl.log, 0xFFFFFFFFFF6E30ull + 8 * i));
      // Wider keys leave room for fewer entries: 370 in a leaf and 291 in an index node, against
      // 453 and 340 with 32-bit keys.
      if (c.widths[i] == 48) {
        EXPECT_EQ(r.tree->index_geo.capacity, 291u);
        EXPECT_EQ(r.tree->leaf_geo.capacity, 370u);
      }
    }
    EXPECT_EQ(f.md->range[f.md->nranges - 1].start, QOR_MDTREE_SYS_START);
    // There is room for three sub-ranges, so a fourth is refused while a front without "hi" still
    // takes one more. This runs last because it changes `nranges`, which the check above uses to
    // find "sys".
    EXPECT_EQ(qor_mdtree_add_range(f.md, "more", 0, 1), c.names.size() == 3 ? -ENOSPC : 0);
  }
}

TEST(Mdtree, InsertsAreCutIntoExtentsAndAtSubRangeBoundaries) {
  Front f(1ull << 40);
  auto adv = [&](uint64_t a, uint64_t n) { return qor_log_addr_advance(&f.tl.log, a, n); };
  const uint64_t A = f.tl.addr(3, 900);
  int64_t mapped = 0;
  // An extent holds at most 64 sectors, so 200 become 64 + 64 + 64 + 8, each with its log address
  // advanced by the sectors before it.
  ASSERT_EQ(qor_mdtree_insert_range(f.md, 1000, 200, A, &mapped, nullptr), 0);
  EXPECT_EQ(mapped, 200);
  EXPECT_EQ(check_tree(f.md->range[0].tree).extents,
            (std::vector<DExtent>{{1000, 64, A}, {1064, 64, adv(A, 64)}, {1128, 64, adv(A, 128)}, {1192, 8, adv(A, 192)}}));
  // Across 2^32: the lo tree gets the head, the hi tree the rest at key 0.
  const uint64_t B = f.tl.addr(7, 0), edge = 1ull << 32;
  ASSERT_EQ(qor_mdtree_insert_range(f.md, edge - 10, 30, B, nullptr, nullptr), 0);
  EXPECT_EQ(check_tree(f.md->range[0].tree).extents.back(), (DExtent{edge - 10, 10, B}));
  EXPECT_EQ(check_tree(f.md->range[1].tree).extents, (std::vector<DExtent>{{0, 20, B + 10}}));
  // The 34 sectors split as 2 + 10 + 20 + 2. Merging does not join the two mapped records,
  // although their log addresses run on, because they lie in different sub-ranges.
  EXPECT_EQ(f.enumerate(edge - 12, 34, QOR_MDTREE_ENUM_MERGE),
            (std::vector<Rec>{{false, edge - 12, 2, 0}, {true, edge - 10, 10, B}, {true, edge, 20, B + 10}, {false, edge + 20, 2, 0}}));
  EXPECT_EQ(qor_mdtree_mapped_sectors(f.md), 230u);
  EXPECT_EQ(qor_mdtree_insert_range(f.md, 5, 0, B, nullptr, nullptr), 0);
}

TEST(Mdtree, GapsBetweenSubRanges) {
  Front f(1ull << 33);
  // 2^40 lies above the end of "hi" at 2^33 and below the start of "sys", so no tree covers it.
  // Enumeration reports such sectors as unmapped, while inserts and updates refuse them.
  const uint64_t gap = 1ull << 40;
  EXPECT_EQ(f.enumerate(gap, 100), (std::vector<Rec>{{false, gap, 100, 0}}));
  uint64_t mark = platform_klog_mark();
  EXPECT_EQ(qor_mdtree_insert_range(f.md, gap, 8, 1000, nullptr, nullptr), -EINVAL);
  EXPECT_EQ(platform_klog_count_since(mark, "Unable to add metadata for sectors"), 1u);
  EXPECT_EQ(qor_mdtree_update_range(f.md, gap, 8, 0, QOR_LRB_UNMAP_ALL, nullptr, nullptr), -EINVAL);
  EXPECT_EQ(platform_klog_count_since(mark, "Unable to update metadata for sectors"), 1u);
  // A request running from "hi" into the gap maps its first part, then fails.
  const uint64_t hi_end = 1ull << 33;
  EXPECT_EQ(qor_mdtree_insert_range(f.md, hi_end - 4, 8, f.tl.addr(2, 0), nullptr, nullptr), -EINVAL);
  // The failed request is not rolled back: the four sectors below 2^33 stay mapped.
  EXPECT_EQ(qor_mdtree_mapped_sectors(f.md), 4u);
}

// An update with address 0 and limit 0 unmaps; it never stores an extent at
// address 0.
TEST(Mdtree, PlainUnmapNeverMapsAddressZero) {
  Front f(1ull << 32);
  const uint64_t A = f.tl.addr(4, 0);
  ASSERT_EQ(qor_mdtree_insert_range(f.md, 100, 16, A, nullptr, nullptr), 0);
  struct Case {
    uint64_t lba, len, limit;
    int rc;
    uint64_t mapped_after;
  } cases[] = {
      {104, 4, 0, 0, 12},               // plain unmap
      {500, 8, 0, 0, 12},               // nothing mapped there: stays unmapped
      {0, 2049, 0, -EINVAL, 12},        // a plain unmap covers at most 2048
      {0, 2048, 0, 0, 0},               // up to the cap
      {0, 1ull << 20, ~0ull, 0, 0},     // all ones: any length
  };
  // The rows work on the same tree in order. Unmapping 4 of the 16 sectors leaves 12, the refused
  // request changes nothing, and the one of 2048 sectors covers the remaining 12.
  for (const Case &c : cases) {
    EXPECT_EQ(qor_mdtree_update_range(f.md, c.lba, c.len, 0, c.limit, nullptr, nullptr), c.rc) << c.lba;
    EXPECT_EQ(qor_mdtree_mapped_sectors(f.md), c.mapped_after) << c.lba;
  }
  EXPECT_EQ(f.enumerate(0, 4096), (std::vector<Rec>{{false, 0, 4096, 0}}));
  EXPECT_EQ(qor_mdtree_leaf_entries(f.md), 0u);
}

TEST(Mdtree, ConditionalUnmapAndRemap) {
  Front f(1ull << 32);
  const uint64_t old_a = f.tl.addr(2, 0), new_a = f.tl.addr(8, 0);
  ASSERT_EQ(qor_mdtree_insert_range(f.md, 0, 64, old_a, nullptr, nullptr), 0);
  ASSERT_EQ(qor_mdtree_insert_range(f.md, 64, 64, new_a, nullptr, nullptr), 0);
  // The sequence sits above the low 24 bits, so filling those with ones gives the highest address
  // of block 5. The extent in block 2 falls under this limit and is unmapped; the one in block 8
  // lies above it and stays.
  const uint64_t limit = (qor_log_leb_sequence(&f.tl.log, 5) << 24) + 0xFFFFFF;
  ASSERT_EQ(qor_mdtree_update_range(f.md, 0, 128, 0, limit, nullptr, nullptr), 0);
  EXPECT_EQ(f.enumerate(0, 128), (std::vector<Rec>{{false, 0, 64, 0}, {true, 64, 64, new_a}}));
  // A nonzero address remaps in pieces of 64.
  ASSERT_EQ(qor_mdtree_update_range(f.md, 0, 100, old_a, 0, nullptr, nullptr), 0);
  // The remap takes 64 sectors and then 36, which merge into one record as their addresses run on.
  // It cuts the first 36 sectors off the second extent, whose remaining 28 therefore start at
  // `new_a` + 36.
  EXPECT_EQ(f.enumerate(0, 128, QOR_MDTREE_ENUM_MERGE), (std::vector<Rec>{{true, 0, 100, old_a}, {true, 100, 28, new_a + 36}}));
}

TEST(Mdtree, FailedInvalidationFailsTheRequest) {
  Front f(1ull << 32);
  ASSERT_EQ(qor_mdtree_insert_range(f.md, 0, 64, f.tl.addr(2, 0), nullptr, nullptr), 0);
  // Makes the very first release fail. The next insert overwrites mapped sectors, so it has to
  // release their old log address and runs into the failure.
  f.rel.fail_at = 0;
  EXPECT_EQ(qor_mdtree_insert_range(f.md, 0, 8, f.tl.addr(3, 0), nullptr, nullptr), -5);
  EXPECT_EQ(qor_mdtree_error(f.md), -5);
  // The error sticks to the tree: even an insert over unmapped sectors is refused. Later inserts
  // return -EINVAL, while updates return the original -5.
  EXPECT_EQ(qor_mdtree_insert_range(f.md, 100, 8, f.tl.addr(3, 0), nullptr, nullptr), -EINVAL);
  EXPECT_EQ(qor_mdtree_update_range(f.md, 0, 8, 0, ~0ull, nullptr, nullptr), -5);
  // Other trees carry on.
  EXPECT_EQ(qor_mdtree_insert_range(f.md, QOR_MDTREE_SYS_START, 8, f.tl.addr(3, 0), nullptr, nullptr), 0);
}

TEST(Mdtree, EnumerationInAbsoluteSectors) {
  Front f(1ull << 32);
  const uint64_t S = QOR_MDTREE_SYS_START, A = f.tl.addr(6, 0);
  ASSERT_EQ(qor_mdtree_insert_range(f.md, S + 10, 8, A, nullptr, nullptr), 0);
  EXPECT_EQ(f.enumerate(S + 8, 12), (std::vector<Rec>{{false, S + 8, 2, 0}, {true, S + 10, 8, A}, {false, S + 18, 2, 0}}));
  // Extent copies show absolute keys; a rewrite answered 0x123456 is stored back.
  struct Seen {
    uint64_t key = 0;
  } seen;
  auto rewrite = [](uint64_t, uint64_t, void *ctx, uint64_t, qor_lrbtree_extent *e) -> int {
    ((Seen *)ctx)->key = e->key;
    e->addr += 5;
    return QOR_MDTREE_EXTENT_CHANGED;
  };
  const qor_mdtree_enum_ops ops = {rewrite, nullptr, nullptr};
  EXPECT_EQ(qor_mdtree_enumerate(f.md, S + 10, 8, &ops, &seen, QOR_MDTREE_ENUM_WRITE), 0);
  EXPECT_EQ(seen.key, S + 10);
  // The callback saw the key S + 10, but the tree keeps it relative to its sub-range. The
  // write-back must therefore convert it to 10 again, with only the address changed.
  EXPECT_EQ(check_tree(f.md->range[1].tree).extents, (std::vector<DExtent>{{10, 8, A + 5}}));
  // The caller may hand over a hold it took.
  norwyn_rwsem_down_read(&f.md->sem);
  // With the HELD flag the enumeration uses the caller's read hold and releases it at the end, so
  // the caller must not release it again.
  EXPECT_EQ(f.enumerate(S + 10, 8, QOR_MDTREE_ENUM_HELD), (std::vector<Rec>{{true, S + 10, 8, A + 5}}));
  EXPECT_EQ(qor_mdtree_insert_range(f.md, 0, 8, A, nullptr, nullptr), 0); // the hold was released
}

TEST(Mdtree, FindUnmapped) {
  Front f(1ull << 32);
  ASSERT_EQ(qor_mdtree_insert_range(f.md, 0, 64, f.tl.addr(1, 0), nullptr, nullptr), 0);
  ASSERT_EQ(qor_mdtree_insert_range(f.md, 70, 30, f.tl.addr(1, 64), nullptr, nullptr), 0);
  uint64_t out = 0;
  EXPECT_EQ(qor_mdtree_find_unmapped(f.md, &out, 0, 64), -ENOSPC);
  EXPECT_EQ(qor_mdtree_find_unmapped(f.md, &out, 10, 80), 0);
  EXPECT_EQ(out, 64u);
  // The last argument is a length, not an end: the search covers 75 to 174 and finds 100, just
  // past the second extent. Ending at 100 it would have found nothing.
  EXPECT_EQ(qor_mdtree_find_unmapped(f.md, &out, 75, 100), 0);
  EXPECT_EQ(out, 100u);
}

TEST(Mdtree, RootsSaveAndLoadThroughTheFront) {
  Front a(1ull << 40);
  // Lengths of 1 to 64 at a stride of 100 never overlap or need cutting, so each insert adds one
  // extent.
  for (uint64_t k = 0; k < 20000; k++)
    ASSERT_EQ(qor_mdtree_insert_range(a.md, k * 100, 1 + k % 64, a.tl.addr(1 + (uint32_t)(k % 900), 0), nullptr, nullptr), 0);
  ASSERT_EQ(qor_mdtree_insert_range(a.md, (1ull << 32) + 5, 9, a.tl.addr(5, 5), nullptr, nullptr), 0);
  ASSERT_EQ(qor_mdtree_insert_range(a.md, QOR_MDTREE_SYS_START + 5, 9, a.tl.addr(6, 5), nullptr, nullptr), 0);
  ASSERT_EQ(qor_mdtree_compact(a.md, 100), 0);
  // The contents are recorded before the save and compared after the load, through the same calls
  // on both fronts.
  const std::vector<Rec> lo = a.enumerate(0, 2000000), hi = a.enumerate(1ull << 32, 100),
                         sys = a.enumerate(QOR_MDTREE_SYS_START, 100);
  ASSERT_EQ(qor_mdtree_save_roots(a.md), 0);
  Front b(1ull << 40, false);
  struct Copy {
    static int cb(qor_log *, qor_mblk *blk, void *ctx) {
      qor_mblk *nb = nullptr;
      qor_log *to = (qor_log *)ctx;
      // Create mode fails on an address that is already cached, so the target log must not hold
      // any of the copied blocks yet.
      int r = qor_mblk_lookup(&nb, to, 8, qor_mblk_addr(blk), QOR_MBLK_CREATE);
      if (!r) {
        memcpy(qor_mblk_data(nb), qor_mblk_data(blk), 4096);
        qor_mblk_put(to, nb);
      }
      // The walk's reference is dropped whether or not the copy succeeded.
      qor_mblk_put(nullptr, blk);
      return r;
    }
  };
  // The copy has to follow the save, so that the blocks carry the roots that the second front
  // loads from them.
  ASSERT_EQ(qor_mblk_for_each(&a.tl.log, Copy::cb, &b.tl.log), 0);
  ASSERT_EQ(qor_mdtree_load_roots(b.md), 0);
  EXPECT_EQ(b.enumerate(0, 2000000), lo);
  EXPECT_EQ(b.enumerate(1ull << 32, 100), hi);
  EXPECT_EQ(b.enumerate(QOR_MDTREE_SYS_START, 100), sys);
  EXPECT_EQ(qor_mdtree_mapped_sectors(b.md), qor_mdtree_mapped_sectors(a.md));
  for (uint32_t i = 0; i < b.md->nranges; i++) EXPECT_EQ(check_tree(b.md->range[i].tree).error, "") << i;
  EXPECT_EQ(qor_mdtree_error(b.md), 0);
}

TEST(Mdtree, AverageExtentAndStats) {
  EXPECT_EQ(qor_mdtree_avg_extent_milli(nullptr), 4000u);
  Front f(1ull << 32);
  // Without a tree or without extents there is nothing to average, and the result is a default of
  // 4 sectors, expressed in thousandths.
  EXPECT_EQ(qor_mdtree_avg_extent_milli(f.md), 4000u);
  // The gaps of 8 sectors keep the extents apart, so the average stays at 12 sectors, or 12000
  // thousandths.
  for (uint64_t k = 0; k < 1000; k++) ASSERT_EQ(qor_mdtree_insert_range(f.md, k * 20, 12, f.tl.addr(1, 0), nullptr, nullptr), 0);
  EXPECT_EQ(qor_mdtree_avg_extent_milli(f.md), 12000u);
  char buf[4096];
  qor_mdtree_format_stats(f.md, buf, sizeof(buf));
  std::string s(buf);
  EXPECT_NE(s.find("lbalimit: 4294967296\n"), std::string::npos);
  EXPECT_NE(s.find("sub-range 1: [0xffffff00000000 - 0x100000000000000]\n"), std::string::npos);
  EXPECT_NE(s.find("leaf entries: 1000 ("), std::string::npos);
  qor_lrbtree_format_stats(f.md->range[0].tree, buf, sizeof(buf));
  // Searching backwards from position 0 makes this a prefix test. The depth is 1 because 1000
  // entries do not fit one leaf of 453 and need an index level above the leaves.
  EXPECT_EQ(std::string(buf).rfind("depth: 1\nbits : 32\nleaf fan out: 453\nindex fan out: 340\n", 0), 0u);
}

TEST(Mdtree, BlockEstimate) {
  struct Case {
    uint64_t capacity, lba_limit;
    int percent;
    uint64_t spe, limit, leaves, index, total;
  } cases[] = {
      // 2^20 sectors of 8: 131,072 extents at 302 a leaf, 227 a node.
      {1u << 20, 1u << 20, -1, 8, 0, 435, 3, 0},
      // Full nodes.
      {1u << 20, 1u << 20, 100, 8, 0, 290, 1, 0},
      // 48-bit geometry above 2^32.
      {1ull << 40, 1ull << 40, 100, 4, 0, 742913263, 2561773, 0},
      // A limit scales leaves and index nodes alike; the products exceed 64 bits.
      {1ull << 62, 1ull << 62, -1, 1, 3000000000ull, 0, 0, 0},
  };
  // First row: 131,072 / 302 rounds up to 435 leaves, which need 2 index nodes at 227 each and 1
  // above them, 3 in all. Third row: 2^38 extents at 370 a leaf give 742,913,263 leaves, and
  // dividing by 291 level by level adds 2,552,967 + 8,774 + 31 + 1 index nodes.
  for (const Case &c : cases) {
    uint64_t fixed = 0, index = 0, leaves = 0;
    uint64_t total = qor_mdtree_estimate_blocks(c.capacity, c.lba_limit, c.percent, c.spe, c.limit, &fixed, &index, &leaves);
    EXPECT_EQ(fixed, 3u);
    EXPECT_EQ(total, leaves + index + 3);
    // A row with 0 leaves is checked only against its limit.
    if (c.leaves) {
      EXPECT_EQ(leaves, c.leaves) << c.capacity;
      EXPECT_EQ(index, c.index) << c.capacity;
    }
    if (c.limit) {
      EXPECT_LE(leaves + index, c.limit);
      // Rounding during the scaling may lose a block or two, so the sum can be up to 2 below the
      // limit but never above it.
      EXPECT_GT(leaves + index, c.limit - 3);
      EXPECT_GT(leaves, index);
    }
  }
}

} // namespace
