// Module start and stop: the layers come up in order and a failure at any
// step fails the load with its error and stops what had started.
#include <gtest/gtest.h>

#include "probe_rig.h"

namespace {

int g_fail_step = 0;
int fail_at(int step) { return step == g_fail_step ? -EIO : 0; }

TEST(ModuleStart, FailureAtEachStepUnwindsAndFailsTheLoad) {
  ParamGuard params;
  Rig rig({{}});
  kqor_module_start_fault = fail_at;
  struct Case {
    int step;
    int rc;
    const char *says;
  } cases[] = {
      {KQOR_START_MEMORY, -EIO, "Failed to load halvoria-rux error -5"},
      {KQOR_START_DEV, -EIO, "Failed to load halvoria-rux error -5"},
      {KQOR_START_BRELLAN, -EIO, "Failed to load halvoria-rux error -5"},
      {KQOR_START_OBJ, -EIO, "Failed to load halvoria-rux error -5"},
      {KQOR_START_PCI, -ENODEV, "Brellan driver unloaded..."},
      {KQOR_START_DEBUG_FLAGS, -EIO, "Failed to create debug flags directory -5"},
  };
  for (const Case &c : cases) {
    g_fail_step = c.step;
    EXPECT_EQ(rig.load(), c.rc) << c.step << "\n" << rig.log();
    EXPECT_EQ(rig.said(c.says), 1u) << c.step << "\n" << rig.log();
    // Everything that had started is gone again.
    expect_clean_stop();
    EXPECT_FALSE(rig.exists("/dev/wyc0"));
    EXPECT_EQ(rig.control(0), nullptr);
    if (c.step >= KQOR_START_BRELLAN) {
      EXPECT_EQ(rig.said("Brellan driver unloaded..."), 1u) << rig.log();
    }
  }
  kqor_module_start_fault = nullptr;
  // A clean load afterwards still works.
  ASSERT_EQ(rig.load(), 0) << rig.log();
  EXPECT_TRUE(rig.exists("/dev/wyc0"));
  rig.unload();
  expect_clean_stop();
}

TEST(ModuleStart, StopOfANeverStartedModuleIsHarmless) {
  cleanup_module();
  cleanup_module();
  expect_clean_stop();
}

}  // namespace
