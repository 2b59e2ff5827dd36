// Module start and stop: the layers come up in order and a failure at any
// step fails the load with its error and stops what had started.
#include <gtest/gtest.h>

#include <string>

#include "platform/fault_point.h"
#include "probe_rig.h"

namespace {

TEST(ModuleStart, FailureAtEachStepUnwindsAndFailsTheLoad) {
  ParamGuard params;
  Rig rig({{}});
  struct Case {
    const char *point;
    bool hardware_layer_up;  // the step comes after the hardware layer started
    int rc;
    const char *says;
  } cases[] = {
      {"module.start.memory", false, -EIO, "Failed to load halvoria-rux error -5"},
      {"module.start.dev", false, -EIO, "Failed to load halvoria-rux error -5"},
      {"module.start.brellan", true, -EIO, "Failed to load halvoria-rux error -5"},
      {"module.start.obj", true, -EIO, "Failed to load halvoria-rux error -5"},
      {"module.start.pci", true, -ENODEV, "Brellan driver unloaded..."},
      {"module.start.debug_flags", true, -EIO, "Failed to create debug flags directory -5"},
  };
  for (const Case &c : cases) {
    ASSERT_EQ(platform_fault_arm(c.point, 0, 1, -EIO), 0);
    EXPECT_EQ(rig.load(), c.rc) << c.point << "\n" << rig.log();
    EXPECT_EQ(platform_fault_fired(c.point), 1u) << c.point;
    platform_fault_disarm(c.point);
    EXPECT_EQ(rig.said(c.says), 1u) << c.point << "\n" << rig.log();
    // Everything that had started is gone again.
    expect_clean_stop();
    EXPECT_FALSE(rig.exists("/dev/wyc0"));
    EXPECT_EQ(rig.control(0), nullptr);
    if (c.hardware_layer_up) {
      EXPECT_EQ(rig.said("Brellan driver unloaded..."), 1u) << rig.log();
    }
  }
  // A clean load afterwards still works.
  ASSERT_EQ(rig.load(), 0) << rig.log();
  EXPECT_TRUE(rig.exists("/dev/wyc0"));
  rig.unload();
  expect_clean_stop();
}

// The start's own parameters: the scheduler line, no erase-block map
// meaning no automatic attach, and the wait for attaches when they do not
// run in the background.
TEST(ModuleStart, StartParametersAndTheirLines) {
  ParamGuard params;
  const int saved_wq = use_workqueue, saved_map = brellan_load_eb_map;
  struct Case {
    int workqueue, eb_map, background;
    bool scheduler_line, auto_attaches, waits;
  } const cases[] = {
      {3, 1, 1, true, true, false},
      {0, 1, 0, false, true, true},
      {3, 0, 0, true, false, true},
  };
  Rig rig({{}});
  for (const Case &c : cases) {
    use_workqueue = c.workqueue;
    brellan_load_eb_map = c.eb_map;
    background_attach = c.background;
    auto_attach = 1;
    ASSERT_EQ(rig.load(), 0) << rig.log();
    std::string what = "workqueue " + std::to_string(c.workqueue) + " eb_map " + std::to_string(c.eb_map);
    EXPECT_EQ(rig.said("Using Linux I/O Scheduler"), c.scheduler_line ? 1u : 0u) << what;
    EXPECT_EQ(auto_attach, c.auto_attaches ? 1 : 0) << what;
    EXPECT_EQ(rig.said("not auto attaching device"), c.auto_attaches ? 0u : 1u) << what << "\n" << rig.log();
    EXPECT_EQ(rig.said("Background-attach disabled; waiting for all devices..."), c.waits ? 1u : 0u) << what;
    rig.unload();
    expect_clean_stop();
  }
  use_workqueue = saved_wq;
  brellan_load_eb_map = saved_map;
}

// The module host's road, start and stop over a factory card, reads only
// registers the card model answers: the host's stop line says 0.
TEST(ModuleStart, StartAndStopReadNoUnmodelledRegister) {
  ParamGuard params;
  const Settings profiles[] = {{}, {{"firmware.pipelines", "2"}}, {{"firmware.indirect", "1"}}};
  for (const Settings &profile : profiles) {
    Rig rig({profile});
    ASSERT_EQ(rig.load(), 0) << rig.log();
    rig.unload();
    expect_clean_stop();
    EXPECT_EQ(rig.card(0).unmodelled_read_report(), "card 0: 0 unmodelled register reads")
        << (profile.empty() ? "factory profile" : profile.begin()->first);
  }
}

TEST(ModuleStart, StopOfANeverStartedModuleIsHarmless) {
  cleanup_module();
  cleanup_module();
  expect_clean_stop();
}

}  // namespace
