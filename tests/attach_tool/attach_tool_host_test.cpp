// qor-attach and qor-detach over the module host's formattable model card:
// usage errors, a card that is already detached, a card that does not
// exist, a card whose lock another process holds, and the attach and
// detach of a formatted card, named by its disk in every report.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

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

// The host serves disk files where its disks folder is a mount of its own.
bool disks_served(const std::string &root, const std::string &disks) {
  struct stat a, b;
  return stat(root.c_str(), &a) == 0 && stat(disks.c_str(), &b) == 0 && a.st_dev != b.st_dev;
}

// Waits until the disk file exists (or is gone).
bool disk_file(const std::string &path, bool present) {
  for (int i = 0; i < 500; i++) {
    if (std::filesystem::exists(path) == present) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

norwyn_ioctl_leb_counts_t leb_counts() {
  norwyn_ioctl_leb_counts_t rec = {};
  EXPECT_EQ(format_host_fixture::ask(uwyc_get_leb_counts, &rec), 0);
  return rec;
}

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
// and the detach that gives it back. The name is the storage device's: the
// driver has no storage-unit list yet, so the tools read it from the LEB
// counts, and it is the name of the disk file the attach exposes.
TEST_F(attach_tool, AFormattedCardAttachesAndDetaches) {
  ASSERT_EQ(run(QOR_FORMAT_BINARY, "-y -q /dev/wyc0").code, 0);
  const uint64_t sectors = capacity().default_format_bytes / 512;
  const norwyn_ioctl_leb_counts_t detached = leb_counts();
  EXPECT_EQ(detached.client_name[0], 0);
  ASSERT_GT(detached.eb_count, 2u);
  EXPECT_EQ(detached.capacity_bytes, 0u);
  EXPECT_EQ(detached.first_leb, 1u);
  EXPECT_EQ(detached.leb_count, detached.eb_count - 1);
  EXPECT_EQ(detached.word52, detached.eb_count - 1);
  EXPECT_EQ(detached.word56, 1u);

  rux_test::tool_result t = run(QOR_ATTACH_BINARY, "/dev/wyc0");
  ASSERT_EQ(t.code, 0) << t.out << t.err << module_host().log();
  EXPECT_TRUE(has(t.out, "Attaching: [")) << t.out;
  EXPECT_FALSE(has(t.out, "(Warning: device name not available)")) << t.out;
  const norwyn_ioctl_leb_counts_t attached = leb_counts();
  const std::string name(attached.client_name, strnlen(attached.client_name, sizeof attached.client_name));
  ASSERT_FALSE(name.empty());
  EXPECT_TRUE(has(t.out, " " + name + " - attached.\n")) << t.out;
  // The attached figures: the log's range within the channel, its usable
  // LEBs, its ordered and free lists, the device's bytes.
  EXPECT_EQ(attached.eb_count, detached.eb_count);
  EXPECT_GE(attached.first_leb, 1u);
  EXPECT_LE(attached.first_leb + attached.leb_count, attached.eb_count);
  EXPECT_GT(attached.usable_lebs, 0u);
  EXPECT_LE(attached.usable_lebs, attached.leb_count);
  EXPECT_EQ(attached.ordered_plus_free, attached.ordered + attached.free_lebs);
  EXPECT_GT(attached.free_lebs, 0u);
  EXPECT_EQ(attached.capacity_bytes, sectors * 512);
  EXPECT_EQ(attached.word52, 0u);
  EXPECT_EQ(attached.word56, 0u);
  const std::string disks = root().path("/disks");
  if (disks_served(root().dir(), disks)) { EXPECT_TRUE(disk_file(disks + "/" + name, true)) << name; }

  t = run(QOR_ATTACH_BINARY, "/dev/wyc0");
  EXPECT_EQ(t.code, 0) << t.err;
  EXPECT_TRUE(has(t.out, " " + name + " - already attached.\n")) << t.out;
  t = run(QOR_ATTACH_BINARY, "-q /dev/wyc0");
  EXPECT_EQ(t.code, 0) << t.err;
  EXPECT_EQ(t.out, name + "\n");  // the block device name alone
  // A format needs the card detached.
  t = run(QOR_FORMAT_BINARY, "-y /dev/wyc0");
  EXPECT_EQ(t.code, 7) << t.err;
  EXPECT_TRUE(has(t.err, "Error: Format on '/dev/wyc0' requires the device to be detached.")) << t.err;
  t = run(QOR_DETACH_BINARY, "/dev/wyc0");
  EXPECT_EQ(t.code, 0) << t.err;
  EXPECT_TRUE(has(t.out, " " + name + " - detached.\n")) << t.out;
  if (disks_served(root().dir(), disks)) { EXPECT_TRUE(disk_file(disks + "/" + name, false)) << name; }
  EXPECT_EQ(leb_counts().first_leb, 1u);
  t = run(QOR_DETACH_BINARY, "/dev/wyc0");
  EXPECT_EQ(t.code, 0) << t.err;
  EXPECT_TRUE(has(t.out, " /dev/wyc0 - already detached.\n")) << t.out;
  // Attached again after a clean detach, -c is enough.
  t = run(QOR_ATTACH_BINARY, "-q -c /dev/wyc0");
  EXPECT_EQ(t.code, 0) << t.err;
  EXPECT_EQ(t.out, name + "\n");
}

}  // namespace
