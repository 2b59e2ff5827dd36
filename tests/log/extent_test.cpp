// Queries over the forward map and the tree's release callback into the
// log, over a metadata tree of a log of two EBs in log order (EB 3, then
// EB 5): mapped-sector counts and mapped extents of ranges as tables of
// cases (logical merging, a full record's overflow, storage-unit bases),
// one sector's media address, and replaced or unmapped extents clearing
// exactly their old units' validity bits through the tree's update.
#include <string>
#include <vector>

#include "kernel/log/bitmap/qor_log_vbm.h"
#include "kernel/log/extent/qor_log_extent.h"
#include "tree_log.h"
#include "platform/klog.h"

using namespace logtest;

namespace {

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new TreeEnvironment);

// [0, 100) on EB 3, [100, 150) on EB 5 (continuing logically, elsewhere
// on the media), [300, 310) on EB 3 again.
struct ThreeWrites : Mapped {
  ThreeWrites() {
    write(0, 100, 3, 0);
    write(100, 50, 5, 0);
    write(300, 10, 3, 200);
  }
};

TEST(Extent, MappedSectorsOfARange) {
  ThreeWrites t;
  struct Case {
    uint64_t lba, n, want;
  } cases[] = {{0, 1000, 160}, {50, 100, 100}, {150, 150, 0}, {305, 100, 5}, {0, 0, 0}, {1u << 19, 64, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.lba) + "+" + std::to_string(c.n));
    EXPECT_EQ(t.inuse(c.lba, c.n), c.want);
  }
}

struct Vsu {
  static int base(void *, uint32_t id, uint64_t *out) {
    if (id == 7) {
      *out = 100;
      return 0;
    }
    return id == 9 ? -EIO : -ENOENT;
  }
};

TEST(Extent, MappedExtentsOfARange) {
  ThreeWrites t;
  const qor_vsu_lookup vsu{Vsu::base, nullptr};
  struct Case {
    const char *what;
    uint64_t start, count;
    uint32_t capacity, vsu_id;
    int rc;
    uint32_t overflows;
    std::vector<std::pair<uint64_t, uint64_t>> want;
  } cases[] = {
      {"logically continuing extents merge", 0, 1000, 4, QOR_VSU_NONE, 0, 0, {{0, 150}, {300, 10}}},
      {"a full record stops the walk", 0, 1000, 1, QOR_VSU_NONE, 0, 1, {{0, 150}}},
      {"no room at all", 0, 1000, 0, QOR_VSU_NONE, 0, 1, {}},
      {"clipped to the range", 120, 190, 4, QOR_VSU_NONE, 0, 0, {{120, 30}, {300, 10}}},
      {"nothing mapped", 150, 150, 4, QOR_VSU_NONE, 0, 0, {}},
      {"relative to a storage unit's base", 0, 500, 4, 7, 0, 0, {{0, 50}, {200, 10}}},
      {"relative after an overflow too", 0, 500, 1, 7, 0, 1, {{0, 50}}},
      {"an unknown storage unit: absolute", 0, 1000, 4, 8, 0, 0, {{0, 150}, {300, 10}}},
      {"a failing storage-unit lookup", 0, 1000, 4, 9, -EIO, 0, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<qor_sector_extent> ext(c.capacity + 1, qor_sector_extent{~0ull, ~0ull});
    qor_sector_ranges r{c.start, c.count, c.capacity, 99, 99, c.vsu_id, ext.data()};
    ASSERT_EQ(qor_dev_find_mapped_extent(t.md, &vsu, &r), c.rc);
    if (c.rc) continue;
    EXPECT_EQ(r.overflows, c.overflows);
    ASSERT_EQ(r.found, c.want.size());
    for (size_t i = 0; i < c.want.size(); i++) {
      EXPECT_EQ(ext[i].start, c.want[i].first) << i;
      EXPECT_EQ(ext[i].length, c.want[i].second) << i;
    }
    EXPECT_EQ(ext[c.capacity].start, ~0ull) << "wrote past the record's capacity";
  }
}

TEST(Extent, MediaAddressOfOneSector) {
  ThreeWrites t;
  const uint32_t unit = t.log.lebs.layout.unit_size, opener = t.log.lebs.layout.opener_area;
  struct Case {
    uint64_t lba;
    int rc;
    uint16_t eb;
    uint32_t unit;
  } cases[] = {{0, 0, 3, 0}, {5, 0, 3, 5}, {99, 0, 3, 99}, {120, 0, 5, 20}, {309, 0, 3, 209}, {150, -ENOENT, 0, 0},
               {1u << 19, -ENOENT, 0, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.lba);
    qor_media_addr a{0xFFFFFFFFu, 0xFFFF};
    ASSERT_EQ(qor_log_lookup_sector(t.md, c.lba, &a), c.rc);
    if (c.rc) continue;
    EXPECT_EQ(a.eb, c.eb);
    EXPECT_EQ(a.offset, opener + c.unit * unit);
  }
  // A tree that names an EB the log does not cover is refused, loudly.
  t.log.eb_count = 2;  // the log now ends before EB 3
  const uint64_t mark = platform_klog_mark();
  qor_media_addr a{};
  EXPECT_EQ(qor_log_lookup_sector(t.md, 5, &a), -EINVAL);
  EXPECT_EQ(platform_klog_count_since(mark, "LRBTree points to an erase block outside of log: 3"), 1u);
}

// Overwrites and unmaps go through the tree's update, which releases the
// replaced pieces to the log: exactly their old units lose their bits.
TEST(Extent, ReplacedAndUnmappedExtentsLoseTheirValidBits) {
  Mapped t;
  t.write(0, 100, 3, 0);
  ASSERT_EQ(t.valid(3), 100u);
  t.write(20, 30, 5, 0);  // [20, 50) now on EB 5
  EXPECT_EQ(t.valid(3), 70u);
  EXPECT_EQ(t.valid(5), 30u);
  for (uint32_t u = 0; u < 100; u++) EXPECT_EQ(qor_log_vbm_test(&t.log.lebs, 3, u), u < 20 || u >= 50) << u;
  int64_t mapped = 0;
  ASSERT_EQ(qor_mdtree_update_range(t.md, 0, 10, 0, 0, &mapped, nullptr), 0);  // unmap [0, 10)
  EXPECT_EQ(t.valid(3), 60u);
  for (uint32_t u = 0; u < 10; u++) EXPECT_EQ(qor_log_vbm_test(&t.log.lebs, 3, u), 0) << u;
  EXPECT_EQ(t.inuse(0, 100), 90u);
  // Overwriting the same sectors again releases EB 5's copy.
  t.write(20, 30, 3, 300);
  EXPECT_EQ(t.valid(5), 0u);
  EXPECT_EQ(t.valid(3), 90u);
}

}  // namespace
