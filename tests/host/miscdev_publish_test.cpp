// A control device's socket shows only once the device is complete, and
// goes before the device does: a client that connects the moment the path
// exists always reaches a registered device (its state, final minor and
// registry entry in place), and no hidden staging name is left behind.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "platform/client/wire_client.h"
#include "platform/miscdev.h"
#include "temp_root.h"

namespace {

platform_miscdevice g_misc{};
std::atomic<int> g_opens{0}, g_incomplete{0};
// Set while the test deregisters: an open that was accepted before the
// socket went may then find the device half gone, as a driver's open may
// race its device's removal.
std::atomic<bool> g_going{false};

// The open checks what a driver relies on when it looks its device up.
int check_open(platform_inode *inode, platform_file *file) {
  if (g_going) return -ENODEV;
  bool complete = file->f_misc == &g_misc && g_misc.state != nullptr && g_misc.minor != PLATFORM_MISC_DYNAMIC_MINOR &&
                  platform_iminor(inode) == unsigned(g_misc.minor) && platform_misc_path(&g_misc)[0] != '\0' &&
                  platform_misc_count() == 1;
  // A deregistration that began while the checks ran may have taken part
  // of the device already: only an incomplete device with no removal under
  // way is a fault (the test raises g_going before it deregisters).
  if (!complete && !g_going) g_incomplete++;
  g_opens++;
  return complete ? 0 : -ENODEV;
}

const platform_file_operations g_fops = {nullptr, nullptr, nullptr, check_open, nullptr};

std::string names_in(const std::string &dir) {
  std::string out;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d))
      if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) out += std::string(e->d_name) + " ";
    closedir(d);
  }
  return out;
}

TEST(MiscdevPublication, AClientThatSeesTheSocketReachesACompleteDevice) {
  rux_test::temp_root root("host-miscdev-publish");
  const std::string path = root.path("/dev/wyc0");
  std::atomic<bool> done{false};
  std::atomic<int> opened{0};
  // A client that connects as soon as the path exists, over and over.
  std::thread client([&] {
    while (!done) {
      if (access(path.c_str(), F_OK) != 0) continue;
      int fd = rux_dev_open("/dev/wyc0", O_RDWR);
      if (fd >= 0) {
        opened++;
        rux_dev_close(fd);
      }
    }
  });
  for (int round = 0; round < 1000; ++round) {
    g_misc = platform_miscdevice{PLATFORM_MISC_DYNAMIC_MINOR, "wyc0", &g_fops, nullptr};
    int before = g_opens;
    g_going = false;
    ASSERT_EQ(platform_misc_register(&g_misc), 0);
    // Let the client in at least once per round before the device goes.
    for (int i = 0; i < 2000 && g_opens == before; ++i) std::this_thread::sleep_for(std::chrono::microseconds(50));
    g_going = true;
    ASSERT_EQ(platform_misc_deregister(&g_misc), 0);
    EXPECT_NE(access(path.c_str(), F_OK), 0);
  }
  done = true;
  client.join();
  EXPECT_EQ(g_incomplete.load(), 0) << "opens that found the device incomplete";
  EXPECT_GT(opened.load(), 0);
  EXPECT_EQ(names_in(root.path("/dev")), "") << "left behind in /dev";
}

// A device whose path is taken keeps nothing of its attempt: no socket at
// the path changes and no staging name stays.
TEST(MiscdevPublication, ARefusedRegistrationLeavesNothingBehind) {
  rux_test::temp_root root("host-miscdev-refused");
  rux_test::write_file(root.path("/dev/wyc0"), "not a socket");
  g_misc = platform_miscdevice{PLATFORM_MISC_DYNAMIC_MINOR, "wyc0", &g_fops, nullptr};
  EXPECT_EQ(platform_misc_register(&g_misc), -EEXIST);
  EXPECT_EQ(g_misc.state, nullptr);
  EXPECT_EQ(g_misc.minor, PLATFORM_MISC_DYNAMIC_MINOR);
  EXPECT_EQ(platform_misc_count(), 0);
  EXPECT_EQ(rux_test::read_file(root.path("/dev/wyc0")), "not a socket");
  EXPECT_EQ(names_in(root.path("/dev")), "wyc0 ");
}

}  // namespace
