// Pipeline bring-up with the driver loaded over model cards: a card whose
// channel comes up leaves minimal mode with its worker and monitor threads
// running, and on blank media stays attach-disabled with the LEB map
// message; repeated loads and unloads leave nothing behind.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "../probe/probe_rig.h"
#include "kernel/brellan/card/brellan_datapipe.h"
#include "kernel/brellan/engine/brellan_sync_ops.h"
#include "kernel/brellan/lebmap/brellan_lebmap.h"
#include "kernel/port/util/kqor_state.h"
#include "platform/clock.h"

namespace {

// Threads whose name ends in `suffix`.
int threads_ending(const std::string &suffix) {
  char names[256][PLATFORM_THREAD_NAME_MAX + 1];
  const int n = platform_thread_list(names, 256);
  int count = 0;
  for (int i = 0; i < n && i < 256; i++) {
    const std::string name = names[i];
    count += name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
  }
  return count;
}

const Settings kGood = {{"identity.clock_period_ps", "20000"}};

TEST(PipelineHost, AGoodCardLeavesMinimalModeAndBlankMediaStaysAttachDisabled) {
  ParamGuard params;
  for (int cycle = 0; cycle < 3; cycle++) {
    Rig rig({kGood});
    ASSERT_EQ(rig.load(), 0) << rig.log();
    brellan_pci_control *c = rig.control(0);
    ASSERT_NE(c, nullptr);
    norwyn_nand_device *dev = c->devices[0];
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->flags & BRELLAN_MINIMAL, 0u) << rig.log();
    EXPECT_TRUE(brellan_datapipe_worker_running(&dev->pipeline)) << rig.log();
    EXPECT_EQ(threads_ending("-worker"), 1) << rig.log();
    EXPECT_NE(dev->pipeline.lebmap, nullptr);
    EXPECT_EQ(rig.said("Unable to read LEB map.  Disabling attach."), 1u) << rig.log();
    EXPECT_EQ(dev->attach_disabled, 1u);
    EXPECT_EQ(threads_ending("-smp"), 1) << "the card monitor runs on the master pipeline";
    EXPECT_TRUE(rig.exists("/dev/wyc0"));
    rig.unload();
    EXPECT_EQ(threads_ending("-worker"), 0);
    expect_clean_stop();
  }
}

// The card model shares the host's processors with the driver: its
// command-ring engine may take up a doorbell late on a busy host. A bank
// reset answered after the hardware's few milliseconds is still an answer:
// every bank is found and the card leaves minimal mode with all of them,
// instead of failing bring-up ("Not all banks initialized") or coming up
// with fewer banks than its media was formatted with.
TEST(PipelineHost, ALateRingEngineStillFindsEveryBank) {
  ParamGuard params;
  for (const char *rule : {"ring_fetch any 1x2 delay 40000", "ring_fetch any 2x1 delay 40000"}) {
    Settings s = kGood;
    s["fault.1"] = rule;
    Rig rig({s});
    ASSERT_EQ(rig.load(), 0) << rig.log();
    norwyn_nand_device *dev = rig.control(0)->devices[0];
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->flags & BRELLAN_MINIMAL, 0u) << rule << "\n" << rig.log();
    EXPECT_EQ(dev->pipeline.nand.banks, 2u) << rule << "\n" << rig.log();
    EXPECT_EQ(rig.said("Not all banks initialized"), 0u) << rule;
    rig.unload();
    expect_clean_stop();
  }
}

// Media whose reads fail or stay uncorrectable: the media probe passes
// over the unreadable EBs, no copy of the LEB map can be read, and the
// card runs out of minimal mode with attach disabled.
TEST(PipelineHost, UnusableMediaLeavesTheCardRunningButAttachDisabled) {
  ParamGuard params;
  struct Case {
    const char *rule;
    const char *says;
    size_t unable;
  } cases[] = {
      {"nand_read any 1+ fail", "Unable to read LEB map.  Disabling attach.", 1},
      {"nand_read any 1+ corrupt 200", "Unable to read LEB map.  Disabling attach.", 1},
  };
  for (const Case &c : cases) {
    Settings s = kGood;
    s["fault.1"] = c.rule;
    Rig rig({s});
    ASSERT_EQ(rig.load(), 0) << rig.log();
    norwyn_nand_device *dev = rig.control(0)->devices[0];
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->flags & BRELLAN_MINIMAL, 0u) << c.rule << "\n" << rig.log();
    EXPECT_EQ(dev->attach_disabled, 1u) << c.rule;
    EXPECT_EQ(rig.said("Unable to read LEB map.  Disabling attach."), c.unable) << c.rule << "\n" << rig.log();
    EXPECT_EQ(threads_ending("-worker"), 1);
    rig.unload();
    expect_clean_stop();
  }
}

// A bank that stops completing its commands: the worker's watchdog must
// fail the channel, so the stuck request completes with an error instead
// of hanging its caller while the watchdog reports it on every pass.
TEST(PipelineHost, AStuckRequestFailsTheChannelThroughTheWatchdog) {
  ParamGuard params;
  Rig rig({kGood});
  ASSERT_EQ(rig.load(), 0) << rig.log();
  norwyn_nand_device *dev = rig.control(0)->devices[0];
  ASSERT_NE(dev, nullptr);
  ASSERT_EQ(dev->flags & BRELLAN_MINIMAL, 0u) << rig.log();
  brellan_pipeline *pl = &dev->pipeline;
  ASSERT_EQ(qor_state_value(&pl->channel_state), NORWYN_CHANNEL_RUNNING);
  std::string error;
  ASSERT_NE(rig.card(0).faults().add("power_cut any 1 cut", &error), 0) << error;

  uint8_t mask[60];
  auto erase = std::async(std::launch::async, [&] { return brellan_sync_erase_block(&pl->reqs, 5, mask, 0); });
  // Past the watchdog's hard limit, in steps so every timed wait re-checks.
  for (int i = 0; i < 40 && erase.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready; i++)
    platform_clock_advance(10'000'000);
  ASSERT_EQ(erase.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "the erase still hangs after the watchdog's limit\n" << rig.log();
  EXPECT_NE(erase.get(), 0);
  EXPECT_EQ(qor_state_value(&pl->channel_state), NORWYN_CHANNEL_BAD) << rig.log();
  EXPECT_GE(rig.said("Watchdog fired"), 1u);
  EXPECT_LE(rig.said("Watchdog fired"), 2u) << "the watchdog keeps reporting a failed channel";
  rig.card(0).faults().clear();
  rig.unload();
  expect_clean_stop();
}

}  // namespace
