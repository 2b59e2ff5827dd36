// Hardware layer start and stop.
#include <gtest/gtest.h>

#include <string>

#include "kernel/brellan/card/brellan_card.h"
#include "kernel/brellan/card/brellan_hw.h"
#include "kernel/core/kqor_info.h"
#include "kernel/core/qor_config.h"
#include "kernel/port/shim/kqor_mem.h"
#include "platform/klog.h"

namespace {
// Takes the driver's global hardware layer up and down and checks what each phase leaves behind:
// global pointers, object caches, throttle slots and log lines. The first test runs init and
// cleanup twice in one process, so anything the first round fails to release shows in the second.
// The other test drives the powercut flush control on a zeroed device wired by hand. Both finish
// with cleanup_qor_brellan because the layer is shared by the whole process.
bool has_line(const std::vector<std::string> &lines, const std::string &text) {
  for (const auto &l : lines)
    if (l == text) return true;
  return false;
}
}  // namespace

TEST(HardwareLayer, StartAndStopTwiceWithTheirMessages) {
  ASSERT_EQ(iqor_init_memory(), 0);
  kqor_info_create_root();
  for (int round = 0; round < 2; round++) {
    // Taken before init, so the lines collected at the end belong to this round alone and round
    // two cannot pass on round one's messages.
    uint64_t mark = platform_klog_mark();
    ASSERT_EQ(init_qor_brellan(), 0);
    EXPECT_NE(config_table, nullptr);
    EXPECT_NE(brellan_info_dir, nullptr);
    EXPECT_EQ(brellan_device_ops_table.shutdown(nullptr), 0);
    EXPECT_NE(brellan_device_ops_table.powercut_flush_control, nullptr);
    EXPECT_EQ(brellan_card_count, 0u);
    // The caches hand out objects of their sizes and alignments.
    void *r = kqor_cache_alloc(&brellan_request_cache, 1);
    void *x = kqor_cache_alloc(&norwyn_ioctx_cache, 1);
    ASSERT_NE(r, nullptr);
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(r) % 32, 0u);
    kqor_cache_free(&brellan_request_cache, r);
    kqor_cache_free(&norwyn_ioctx_cache, x);
    // A slot of the throttle object, found again by its key.
    int added = 0;
    // Added must be 1 for key 42 in the second round as well, which holds only if cleanup dropped
    // the slot of the first.
    brellan_throttle_slot *s = brellan_throttle_get_slot(&brellan_global_throttle, 42, &added);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(added, 1);
    EXPECT_EQ(s->i2s_owner, BRELLAN_I2S_OWNER_NONE);
    EXPECT_EQ(brellan_throttle_get_slot(&brellan_global_throttle, 42, &added), s);
    EXPECT_EQ(added, 0);
    cleanup_qor_brellan();
    EXPECT_EQ(brellan_info_dir, nullptr);
    auto lines = platform_klog_lines_since(mark);
    EXPECT_TRUE(has_line(lines, "<6>qorinf Brellan driver 3.2.11.1581 thornwall@c4965ee1f0b2 loading..."));
    EXPECT_TRUE(has_line(lines, "<6>qorinf Brellan driver unloading..."));
    EXPECT_TRUE(has_line(lines, "<6>qorinf Brellan driver unloaded..."));
    EXPECT_TRUE(has_line(lines, "<6>qorinf "));  // the banner's empty lines
  }
}

TEST(HardwareLayer, PowercutFlushControl) {
  ASSERT_EQ(init_qor_brellan(), 0);
  auto *dev = static_cast<norwyn_nand_device *>(calloc(1, sizeof(norwyn_nand_device)));
  int added;
  brellan_throttle_slot *slot = brellan_throttle_get_slot(&brellan_global_throttle, 7, &added);
  brellan_pipeline_wire(&dev->pipeline, dev, 0, nullptr, nullptr, false, slot);
  // Static because a lambda used as a plain function pointer cannot capture a local; the reset
  // below keeps a repeated run from starting at an old total.
  static int refreshes;
  refreshes = 0;
  dev->pipeline.indicator_refresh = [](brellan_pipeline *) { refreshes++; };
  struct {
    uint32_t code;
    uint32_t answer_after;  // what a query answers afterwards
    // Running total, not a count per step: the four codes bring it to 1, 2, 3 and 4.
    int refreshes;
  } steps[] = {{1, 1, 1}, {0, 0, 2}, {1, 1, 3}, {5, 0, 4}};
  for (auto &st : steps) {
    uint32_t c = st.code;
    EXPECT_EQ(brellan_powercut_flush_control(dev, &c), 0);
    // Code 2 is the query. It overwrites q with the current mode and must not refresh the
    // indicator, so the total checked below counts the set call alone.
    uint32_t q = 2;
    brellan_powercut_flush_control(dev, &q);
    EXPECT_EQ(q, st.answer_after);
    EXPECT_EQ(refreshes, st.refreshes);
  }
  // While the monitor thread runs, it refreshes the indicator itself.
  dev->pipeline.flags |= BRELLAN_PF_SMP_RUNNING;
  uint32_t c = 1;
  brellan_powercut_flush_control(dev, &c);
  EXPECT_EQ(refreshes, 4);
  EXPECT_EQ(slot->powercut_flush_mode, BRELLAN_POWERCUT_FLUSH_ENABLED);
  free(dev);
  cleanup_qor_brellan();
}
