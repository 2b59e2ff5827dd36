// The information tree as files under <root>/proc/norwyn, served by the
// platform's FUSE view of the tree.
#include <cstdio>

#include "control_fixture.h"
#include "kernel/core/kqor_info_fs.h"
#include "platform/procfs.h"

namespace {

class ProcViewTest : public ControlEnv {
 protected:
  void SetUp() override {
    ControlEnv::SetUp();
    add_card(0);
  }
};

std::string slurp(const std::string &path) {
  FILE *f = fopen(path.c_str(), "r");
  if (f == nullptr) return "<missing>";
  std::string s;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  fclose(f);
  return s;
}

// The same tree as files under <root>/proc/norwyn.
TEST_F(ProcViewTest, ServesTheTreeAsFiles) {
  ASSERT_EQ(kqor_info_fs_register(), 0);
  if (!platform_procfs_mounted("norwyn")) GTEST_SKIP() << "no FUSE here";
  static int32_t knob = -3;
  ASSERT_EQ(kqor_info_create_var(kqor_info_get_root(), "knob", KQOR_INFO_S32, 0644, &knob, 0), 0);
  const std::string proc = root_ + "/proc/norwyn/";
  EXPECT_EQ(slurp(proc + "version"), std::string(NORWYN_VERSION_TEXT) + "\n");
  EXPECT_EQ(slurp(proc + "wyc0/bus_id"), "0000:05:00.0\n");
  EXPECT_EQ(slurp(proc + "wyc0/channels/0/geom/banks"), "4\n");
  EXPECT_EQ(slurp(proc + "knob"), "-3\n");
  FILE *f = fopen((proc + "knob").c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs("12\n", f);
  EXPECT_EQ(fclose(f), 0);
  EXPECT_EQ(knob, 12);
  f = fopen((proc + "knob").c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs("twelve\n", f);
  EXPECT_NE(fclose(f), 0);  // a bad value is refused
  EXPECT_EQ(knob, 12);
}

}  // namespace
