// The information tree served through FUSE: listing, reading (including a
// text larger than the first buffer), writing, refusals and unmounting,
// also with a file still open.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "temp_root.h"
#include "platform/procfs.h"

namespace {

using rux_test::read_file;
using rux_test::write_file;

// Serves a small tree from memory through the procfs callbacks and checks it from outside with
// ordinary file calls on the mount. kNodes fixes which paths exist and with what mode, while the
// changing text sits in a Tree passed as the callback context. The mutex guards the knob text and
// the write count, which the callbacks and the test both touch. The Tree has to outlive its
// registration, so the tree must be unregistered before the test returns.
struct Tree {
  std::mutex mu;
  std::string knob = "1\n";
  std::string big;
  int writes = 0;
};

// Paths are relative to the tree's top, which is the empty string, and carry no leading slash.
const std::map<std::string, platform_procfs_stat> kNodes = {
    {"", {1, 0555, 0}},       {"version", {0, 0444, 0}}, {"big", {0, 0444, 0}},
    {"wyc0", {1, 0555, 0}},   {"wyc0/bus_id", {0, 0444, 0}}, {"wyc0/knob", {0, 0644, 0}},
};

int t_stat(void *, const char *path, platform_procfs_stat *st) {
  auto it = kNodes.find(path);
  if (it == kNodes.end()) return -ENOENT;
  *st = it->second;
  return 0;
}
// Emits direct children only. For "wyc0" the prefix is "wyc0/", so "wyc0/knob" yields "knob"; at
// the top the same entry still contains a slash and is passed over. The name handed to emit is
// valid just for that call.
int t_list(void *, const char *path, void (*emit)(void *, const char *), void *cookie) {
  auto it = kNodes.find(path);
  if (it == kNodes.end()) return -ENOENT;
  if (!it->second.is_dir) return -ENOTDIR;
  std::string prefix = *path ? std::string(path) + "/" : "";
  for (auto &n : kNodes) {
    if (n.first.empty() || n.first.rfind(prefix, 0) != 0) continue;
    std::string rest = n.first.substr(prefix.size());
    if (!rest.empty() && rest.find('/') == std::string::npos) emit(cookie, rest.c_str());
  }
  return 0;
}
// Copies what fits but returns the full length, so the caller can tell that its buffer was too
// small: with 4096 bytes of room and a text of 28890, it copies 4096 and returns 28890.
long put(const std::string &s, char *buf, size_t size) {
  memcpy(buf, s.data(), std::min(size, s.size()));
  return static_cast<long>(s.size());
}
long t_read(void *ctx, const char *path, char *buf, size_t size) {
  auto *t = static_cast<Tree *>(ctx);
  std::string p = path;
  std::lock_guard<std::mutex> g(t->mu);
  if (p == "version") return put("3.2.11.1581 thornwall@c4965ee1f0b2\n", buf, size);
  if (p == "big") return put(t->big, buf, size);
  if (p == "wyc0/bus_id") return put("0000:03:00.0\n", buf, size);
  if (p == "wyc0/knob") return put(t->knob, buf, size);
  return -ENOENT;
}
long t_write(void *ctx, const char *path, const char *buf, size_t size) {
  auto *t = static_cast<Tree *>(ctx);
  if (std::string(path) != "wyc0/knob") return -EACCES;
  std::lock_guard<std::mutex> g(t->mu);
  // There is no offset, so each call replaces the whole text.
  t->knob.assign(buf, size);
  t->writes++;
  return static_cast<long>(size);
}
const platform_procfs_ops kOps = {t_stat, t_list, t_read, t_write};

TEST(Procfs, TreeIsServedAsFiles) {
  if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse is not available";
  rux_test::temp_root root("host-procfs");
  Tree tree;
  // 10, 90, 900 and 2000 lines of 7, 8, 9 and 10 bytes make 28890 bytes.
  for (int i = 0; i < 3000; ++i) tree.big += "line " + std::to_string(i) + "\n";
  ASSERT_EQ(platform_procfs_register("norwyn", &kOps, &tree), 0);
  // Registration succeeds even where mounting is not possible, so the mount is asked for
  // separately.
  if (!platform_procfs_mounted("norwyn")) {
    platform_procfs_unregister("norwyn");
    GTEST_SKIP() << "FUSE cannot be mounted here";
  }
  EXPECT_EQ(platform_procfs_register("norwyn", &kOps, &tree), -EBUSY);
  std::string top = root.path("/proc/norwyn");

  std::set<std::string> names;
  for (auto &e : std::filesystem::directory_iterator(top)) names.insert(e.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"big", "version", "wyc0"}));
  EXPECT_TRUE(std::filesystem::is_directory(top + "/wyc0"));
  EXPECT_EQ(read_file(top + "/version"), "3.2.11.1581 thornwall@c4965ee1f0b2\n");
  EXPECT_EQ(read_file(top + "/wyc0/bus_id"), "0000:03:00.0\n");
  EXPECT_EQ(read_file(top + "/big"), tree.big);

  write_file(top + "/wyc0/knob", "42\n");
  {
    // The lock must be dropped before the next read of the file: t_read takes the same mutex, and
    // the read would never return.
    std::lock_guard<std::mutex> g(tree.mu);
    EXPECT_EQ(tree.knob, "42\n");
    EXPECT_EQ(tree.writes, 1);
  }
  EXPECT_EQ(read_file(top + "/wyc0/knob"), "42\n");

  // A read-only node refuses the write, whoever writes.
  int fd = open((top + "/version").c_str(), O_WRONLY);
  // Mode 0444 may stop the open already, but a process with root's rights can get past it; then
  // the write itself has to fail with EACCES.
  bool refused = fd < 0;
  if (fd >= 0) {
    refused = write(fd, "x", 1) < 0 && errno == EACCES;
    close(fd);
  }
  EXPECT_TRUE(refused);
  struct stat st;
  EXPECT_NE(stat((top + "/nosuch").c_str(), &st), 0);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(stat((top + "/wyc0/knob").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_TRUE(S_ISREG(st.st_mode));

  EXPECT_EQ(platform_procfs_unregister("norwyn"), 0);
  EXPECT_EQ(platform_procfs_mounted("norwyn"), 0);
  EXPECT_FALSE(std::filesystem::exists(top + "/version"));
  EXPECT_EQ(platform_procfs_unregister("norwyn"), -ENOENT);
}

// A reader that still holds a file does not keep the unregistration
// waiting (the loop would otherwise wait for a request forever); the file
// answers errors afterwards.
TEST(Procfs, AnUnregisterWithAFileStillOpenEnds) {
  if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse is not available";
  rux_test::temp_root root("host-procfs-open");
  Tree tree;
  ASSERT_EQ(platform_procfs_register("norwyn", &kOps, &tree), 0);
  if (!platform_procfs_mounted("norwyn")) {
    platform_procfs_unregister("norwyn");
    GTEST_SKIP() << "FUSE cannot be mounted here";
  }
  int fd = open(root.path("/proc/norwyn/version").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0) << strerror(errno);
  EXPECT_EQ(platform_procfs_unregister("norwyn"), 0);
  char buf[64];
  // An error is required here, not an end of file, which would be 0.
  EXPECT_EQ(pread(fd, buf, sizeof buf, 0), -1);
  close(fd);
}

TEST(Procfs, BadRegistrations) {
  EXPECT_EQ(platform_procfs_register(nullptr, &kOps, nullptr), -EINVAL);
  EXPECT_EQ(platform_procfs_register("a/b", &kOps, nullptr), -EINVAL);
  EXPECT_EQ(platform_procfs_register("norwyn", nullptr, nullptr), -EINVAL);
  // A refused registration must not be counted, and the earlier tests must have removed theirs.
  EXPECT_EQ(platform_procfs_count(), 0);
}

}  // namespace
