// The metadata tree's set-up at attach over a small data log: the LBA limit
// and the extent estimate from the log's description and geometry (a
// capacity above the packets the EBs hold sizes the tree for the packets),
// the sub-ranges made, and the trees of a freshly formatted log, which map
// what is inserted.
#include <gtest/gtest.h>

#include <cstring>

#include "kernel/core/device/qor_device.h"
#include "kernel/core/device/qor_device_md.h"
#include "kernel/log/qor_obj.h"
#include "kernel/port/shim/kqor_mem.h"
#include "kernel/port/shim/vmalloc_esx.h"
#include "kernel/qor-lrbtree/qor_lrbtree.h"
#include "kernel/qor-lrbtree/qor_mdtree.h"

namespace {

class Env : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_EQ(iqor_init_memory(), 0);
    ASSERT_EQ(init_qor_obj(), 0);
    qor_lrbtree_module_init();
  }
  void TearDown() override { cleanup_qor_obj(); }
};
const auto *env = ::testing::AddGlobalTestEnvironment(new Env);

TEST(MetadataSetup, SizesTheTreeForTheLog) {
  constexpr uint32_t kEbs = 10, kPacketsPerEb = 100;
  struct Case {
    const char *what;
    uint64_t capacity;
    uint32_t pps;
    uint8_t sparse, cache;
    uint64_t want_limit, want_extents;
    uint32_t want_ranges;
  } cases[] = {
      {"capacity within the packets", 1000, 8, 0, 0, 1000, 1008, 2},
      {"capacity above the packets", 5000, 8, 0, 0, 5000, kEbs * kPacketsPerEb, 2},
      {"sparse", 1000, 8, 1, 0, 1ull << 48, kEbs * kPacketsPerEb, 3},
      {"cache", 1000, 8, 0, 1, 1ull << 48, kEbs * kPacketsPerEb, 3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    auto *d = static_cast<qor_device *>(kqor_vmalloc(sizeof(qor_device)));
    ASSERT_NE(d, nullptr);
    std::memset(static_cast<void *>(d), 0, sizeof *d);
    ASSERT_EQ(qor_log_basic_init(&d->log, "data", "wyc0", 1, kEbs, kPacketsPerEb), 0);
    d->log.info.sector_size = 512;
    d->log.info.capacity_sectors = c.capacity;
    d->log.info.pps_sectors = c.pps;
    d->log.info.sparse_format = c.sparse;
    d->log.info.cache_format = c.cache;
    d->log.channel.geo.eb_bytes = kPacketsPerEb * (512 + 8) + 300;  // a part-packet left over
    d->log.channel.geo.eb_count = kEbs;
    ASSERT_EQ(qor_log_metadata_setup(d), 0);
    ASSERT_NE(d->md, nullptr);
    EXPECT_EQ(d->md->lba_limit, c.want_limit);
    EXPECT_EQ(d->md->capacity, c.want_extents);
    EXPECT_EQ(d->md->nranges, c.want_ranges);
    EXPECT_EQ(qor_mdtree_mapped_sectors(d->md), 0u);
    // A freshly formatted log's trees get their empty roots and then map
    // what is inserted (an extent in the log's EB 3).
    ASSERT_EQ(qor_device_md_fresh(d), 0);
    int64_t mapped = 0;
    const uint64_t addr = 16 + 3ull * d->log.stride + 10;
    EXPECT_EQ(qor_mdtree_insert_range(d->md, 100, 40, addr, &mapped, nullptr), 0);
    EXPECT_EQ(qor_mdtree_mapped_sectors(d->md), 40u);
    qor_mdtree_destroy(&d->md);
    qor_log_basic_destroy(&d->log);
    kqor_vfree(d, sizeof *d);
  }
}

}  // namespace
