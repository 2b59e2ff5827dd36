// Test support for the log over its forward map: module start with the
// range tree, and a log of two EBs in log order (EB 3, then EB 5) with a
// metadata tree whose release callback invalidates into the log.
#pragma once

#include "kernel/log/bitmap/qor_log_vbm.h"
#include "kernel/log/extent/qor_log_extent.h"
#include "kernel/qor-lrbtree/qor_lrbtree.h"
#include "kernel/qor-lrbtree/qor_mdtree.h"
#include "log_test_support.h"

namespace logtest {

class TreeEnvironment : public ObjEnvironment {
 public:
  void SetUp() override {
    ObjEnvironment::SetUp();
    qor_lrbtree_module_init();
  }
};
// A log of EBs 3 then 5 with its metadata tree.
struct Mapped : FullLog {
  qor_mdtree *md = nullptr;
  Mapped() {
    order({3, 5});
    EXPECT_EQ(qor_mdtree_create(&md, &log, 1u << 20, 1u << 20), 0);
    EXPECT_EQ(qor_mdtree_attach_roots(md), 0);
    qor_mdtree_set_release(md, qor_log_release_extent, &log);
  }
  ~Mapped() { qor_mdtree_destroy(&md); }
  // A completed write: its units become valid, then the tree maps them.
  void write(uint64_t lba, uint64_t n, uint16_t eb, uint32_t unit) {
    ASSERT_EQ(qor_log_vbm_set_range(&log.lebs, eb, unit, uint32_t(n)), 0);
    int64_t mapped = 0;
    ASSERT_EQ(qor_mdtree_insert_range(md, lba, n, addr(eb, unit), &mapped, nullptr), 0);
  }
  uint64_t inuse(uint64_t lba, uint64_t n) {
    uint64_t out = ~0ull;
    EXPECT_EQ(qor_count_sectors_inuse(md, lba, n, &out), 0);
    return out;
  }
};

}  // namespace logtest
