// The root rule: one mapping of host paths for the host and every tool.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <string>

#include "platform/client/rux_root.h"

namespace {

// Checks that paths in the host trees are rewritten below the directory in HALVORIA_ROOT, while
// other paths, relative names and already resolved ones come back unchanged. The variable is
// process-wide and changes between calls, so the checks depend on their order and on the root
// being read afresh each time.
TEST(RootRule, HostPathsResolveUnderTheRoot) {
  setenv("HALVORIA_ROOT", "/tmp/r1/", 1);
  struct Case {
    const char *in, *out;
  } cases[] = {
      {"/dev/wyc0", "/tmp/r1/dev/wyc0"},
      {"/proc/norwyn/version", "/tmp/r1/proc/norwyn/version"},
      {"/sys/module/halvoria-rux/parameters/auto_attach", "/tmp/r1/sys/module/halvoria-rux/parameters/auto_attach"},
      {"/etc/modprobe.d/halvoria-rux.conf", "/tmp/r1/etc/modprobe.d/halvoria-rux.conf"},
      {"/dev", "/tmp/r1/dev"},
      {"/tmp/r1/dev/wyc0", "/tmp/r1/dev/wyc0"},  // already resolved
      {"/devices/x", "/devices/x"},              // not a host tree
      {"/home/u/fw.zip", "/home/u/fw.zip"},
      {"wyc0", "wyc0"},
  };
  for (const Case &c : cases) EXPECT_EQ(rux_root_path(c.in), c.out) << c.in;
  char small[8];
  EXPECT_EQ(rux_root_path_buf("/dev/wyc0", small, sizeof small), -ENAMETOOLONG);
  char buf[64];
  // The answer counts the characters without the terminating zero: 7 for /tmp/r1 plus 9 for
  // /dev/wyc0 gives 16.
  EXPECT_EQ(rux_root_path_buf("/dev/wyc0", buf, sizeof buf), 16);
  EXPECT_STREQ(buf, "/tmp/r1/dev/wyc0");
  unsetenv("HALVORIA_ROOT");
  EXPECT_EQ(rux_root(), "/run/halvoria-rux");
  EXPECT_EQ(rux_root_path("/dev/wyc3"), "/run/halvoria-rux/dev/wyc3");
  setenv("HALVORIA_ROOT", "", 1);
  EXPECT_EQ(rux_root(), "/run/halvoria-rux");
  unsetenv("HALVORIA_ROOT");
}

}  // namespace
