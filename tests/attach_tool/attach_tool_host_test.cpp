// qor-attach and qor-detach over the module host's formattable model card:
// usage errors, a card that is already detached, a card that does not
// exist, a card whose lock another process holds, and (once the driver
// attaches storage devices) the attach and detach of a formatted card.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "format_host_fixture.h"

#ifndef QOR_FORMAT_BINARY
#define QOR_FORMAT_BINARY ""
#endif
#ifndef QOR_ATTACH_BINARY
#define QOR_ATTACH_BINARY ""
#endif
#ifndef QOR_DETACH_BINARY
#define QOR_DETACH_BINARY ""
#endif

namespace {

using attach_tool = format_host_fixture;

bool has(const std::string &text, const std::string &what) { return text.find(what) != std::string::npos; }

TEST_F(attach_tool, CommandLinesAndCardsWithoutWork) {
  const std::string version = "3.2.11.1581 thornwall@c4965ee1f0b2\n";
  struct row {
    const char *binary, *args;
    int code;
    const char *out, *err;  // substrings; "" an empty stream, null not looked at
  } rows[] = {
      {QOR_ATTACH_BINARY, "", 2, nullptr, "usage: qor-attach <device-node> ..."},
      {QOR_ATTACH_BINARY, "-i /dev/wyc0", 2, nullptr, "usage: qor-attach <device-node> ..."},
      {QOR_ATTACH_BINARY, "-x /dev/wyc0", 2, nullptr, "usage: qor-attach <device-node> ..."},
      {QOR_ATTACH_BINARY, "-q", 2, nullptr, "usage: qor-attach <device-node> ..."},
      {QOR_ATTACH_BINARY, "-h", 0, "usage: qor-attach <device-node> ...", nullptr},
      {QOR_ATTACH_BINARY, "-v", 0, "", version.c_str()},
      {QOR_ATTACH_BINARY, "/dev/wyc7", 3, nullptr, "Error: Could not find device '/dev/wyc7'.\n"},
      {QOR_DETACH_BINARY, "", 2, nullptr, "usage: qor-detach [<options>] <device-node> ..."},
      {QOR_DETACH_BINARY, "-x /dev/wyc0", 2, "Error: Invalid option ?\n", "usage: qor-detach [<options>] <device-node> ..."},
      {QOR_DETACH_BINARY, "-h", 0, "usage: qor-detach [<options>] <device-node> ...", nullptr},
      {QOR_DETACH_BINARY, "-v", 0, "", version.c_str()},
      {QOR_DETACH_BINARY, "/dev/wyc7", 3, nullptr, "Error: Could not find device '/dev/wyc7'.\n"},
      // A detached card: success, told unless quiet; -i warns unless -q came first.
      {QOR_DETACH_BINARY, "/dev/wyc0", 0, " /dev/wyc0 - already detached.\n", ""},
      {QOR_DETACH_BINARY, "-q /dev/wyc0", 0, "", ""},
      {QOR_DETACH_BINARY, "-i /dev/wyc0", 0, " /dev/wyc0 - already detached.\n",
       "Warning: immediate option not supported, ignoring.\n"},
      {QOR_DETACH_BINARY, "-i -q /dev/wyc0", 0, "", "Warning: immediate option not supported, ignoring.\n"},
      {QOR_DETACH_BINARY, "-q -i /dev/wyc0", 0, "", ""},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(std::string(r.binary).substr(std::string(r.binary).rfind('/') + 1) + " " + r.args);
    const rux_test::tool_result t = run(r.binary, r.args);
    EXPECT_EQ(t.code, r.code) << t.out << t.err;
    if (r.out && !*r.out) {
      EXPECT_EQ(t.out, "");
    } else if (r.out) {
      EXPECT_TRUE(has(t.out, r.out)) << t.out;
    }
    if (r.err && !*r.err) {
      EXPECT_EQ(t.err, "");
    } else if (r.err) {
      EXPECT_TRUE(has(t.err, r.err)) << t.err;
    }
  }
}

TEST_F(attach_tool, ALockedCardIsRefusedNamingTheHolder) {
  ASSERT_EQ(run(QOR_FORMAT_BINARY, "-y -q /dev/wyc0").code, 0);
  uwyc_control_device *dev = uwyc_open_control_device("/dev/wyc0", nullptr);
  ASSERT_NE(dev, nullptr);
  ASSERT_EQ(uwyc_ioctl_lock_acquire(dev->fd), 0);
  const std::string holder = "The pid:" + std::to_string(getpid()) + " currently holds a lock on the device in slot 0.";
  rux_test::tool_result t = run(QOR_ATTACH_BINARY, "/dev/wyc0");
  EXPECT_EQ(t.code, 1) << t.out << t.err;
  EXPECT_TRUE(has(t.err, "Error: Device '/dev/wyc0' had an error while attaching. " + holder)) << t.err;
  // Detached already: that answer needs nothing the lock guards.
  t = run(QOR_DETACH_BINARY, "/dev/wyc0");
  EXPECT_EQ(t.code, 0) << t.err;
  EXPECT_TRUE(has(t.out, " /dev/wyc0 - already detached.\n")) << t.out;
  ASSERT_EQ(uwyc_ioctl_lock_release(dev->fd), 0);
  uwyc_close_control_device(dev, nullptr);
}

// The attach of a formatted card, its block device named in every report,
// and the detach that gives it back. The driver of this build answers the
// attach request as if the card had no storage device, or attaches it
// without exposing it as a disk; until it does, the test stops there.
TEST_F(attach_tool, AFormattedCardAttachesAndDetaches) {
  ASSERT_EQ(run(QOR_FORMAT_BINARY, "-y -q /dev/wyc0").code, 0);
  rux_test::tool_result t = run(QOR_ATTACH_BINARY, "/dev/wyc0");
  if (t.code == 1 && has(t.err, "had an error while attaching. Internal failure."))
    GTEST_SKIP() << "the driver does not attach storage devices yet: " << t.err;
  ASSERT_EQ(t.code, 0) << t.out << t.err;
  EXPECT_TRUE(has(t.out, "Attaching: [")) << t.out;
  if (has(t.out, " - attached. (Warning: device name not available)\n"))
    GTEST_SKIP() << "the attached device is not exposed as a disk yet: " << t.out;
  EXPECT_TRUE(has(t.out, " - attached.\n")) << t.out;
  t = run(QOR_ATTACH_BINARY, "/dev/wyc0");
  EXPECT_EQ(t.code, 0) << t.err;
  EXPECT_TRUE(has(t.out, " - already attached.\n")) << t.out;
  t = run(QOR_ATTACH_BINARY, "-q /dev/wyc0");
  EXPECT_EQ(t.code, 0) << t.err;
  ASSERT_FALSE(t.out.empty());
  const std::string name = t.out.substr(0, t.out.find('\n'));
  EXPECT_EQ(t.out, name + "\n");  // the block device name alone
  // A format needs the card detached.
  t = run(QOR_FORMAT_BINARY, "-y /dev/wyc0");
  EXPECT_EQ(t.code, 7) << t.err;
  EXPECT_TRUE(has(t.err, "Error: Format on '/dev/wyc0' requires the device to be detached.")) << t.err;
  t = run(QOR_DETACH_BINARY, "/dev/wyc0");
  EXPECT_EQ(t.code, 0) << t.err;
  EXPECT_TRUE(has(t.out, " " + name + " - detached.\n")) << t.out;
  t = run(QOR_DETACH_BINARY, "/dev/wyc0");
  EXPECT_EQ(t.code, 0) << t.err;
  EXPECT_TRUE(has(t.out, " /dev/wyc0 - already detached.\n")) << t.out;
  // Attached again after a clean detach, -c is enough.
  t = run(QOR_ATTACH_BINARY, "-q -c /dev/wyc0");
  EXPECT_EQ(t.code, 0) << t.err;
  EXPECT_EQ(t.out, name + "\n");
}

}  // namespace
