// The module host as a real process around a test module: options from the
// configuration file and the command line, refusals, init failure, serving
// a control device to another process, parameter files, the information
// tree, and a clean stop on SIGTERM (leak-checked in the sanitizer build).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host_process.h"
#include "platform/client/wire_client.h"
#include "temp_root.h"

namespace {

using rux_test::read_file;
using rux_test::temp_root;
using rux_test::write_file;

struct Host : rux_test::host_process {
  std::string err_path;
};

// Starts the test host under `root`. Without the leak check the sanitizer
// build does not report what a deliberately unclean stop leaves behind.
void start_host(Host &h, const temp_root &root, const std::vector<std::string> &args, bool leak_check = true) {
  std::vector<std::string> env;
  if (!leak_check) env.push_back("ASAN_OPTIONS=detect_leaks=0");
  h.start(RUX_TEST_HOST_BIN, root.dir(), args, env);
  h.err_path = h.log_path();
}

int wait_host(Host &h) { return h.wait_exit(); }

bool contains(const std::string &hay, const std::string &needle) { return hay.find(needle) != std::string::npos; }

TEST(HostProcess, ServesUntilSigtermAndStopsCleanly) {
  temp_root root("host-process");
  write_file(root.path("/etc/modprobe.d/halvoria-rux.conf"),
             "# test options\noptions halvoria-rux count=4 label=fromconf limit=2\n");
  Host h;
  start_host(h, root, {"limit=3", "list=4,5,6"});
  ASSERT_TRUE(h.wait_ready()) << read_file(h.err_path);
  EXPECT_EQ(read_file(root.path("/run/halvoria-rux.pid")), std::to_string(h.pid()) + "\n");
  EXPECT_TRUE(contains(read_file(h.err_path), "halvoria-rux: ready (pid " + std::to_string(h.pid())));
  std::string params = root.path("/sys/module/halvoria-rux/parameters/");
  EXPECT_EQ(read_file(params + "count"), "4\n");
  EXPECT_EQ(read_file(params + "label"), "fromconf\n");
  EXPECT_EQ(read_file(params + "limit"), "3\n");  // the argument wins
  EXPECT_EQ(read_file(params + "list"), "4,5,6\n");

  // Another process reaches the device: the driver sees this process's pid,
  // and a parameter it changes shows in its file.
  int d = rux_dev_open("/dev/wyc0", O_RDWR);
  ASSERT_GE(d, 0);
  EXPECT_EQ(rux_dev_ioctl(d, 0x7401, nullptr), getpid());
  int v = 9;
  EXPECT_EQ(rux_dev_ioctl(d, 0x40047402, &v), 0);
  EXPECT_EQ(read_file(params + "limit"), "9\n");
  EXPECT_EQ(rux_dev_close(d), 0);

  if (access("/dev/fuse", R_OK | W_OK) == 0 && !contains(read_file(h.err_path), "not served as files")) {
    EXPECT_EQ(read_file(root.path("/proc/norwyn/version")), "test 4\n");
  }

  int code = h.stop(SIGTERM);
  std::string err = read_file(h.err_path);
  EXPECT_EQ(code, 0) << err;
  EXPECT_TRUE(contains(err, "<6>qorinf test module init count=4 label=fromconf")) << err;
  // The host was not ready any more when the module's exit ran.
  EXPECT_TRUE(contains(err, "<6>qorinf test module exit, readiness file gone")) << err;
  EXPECT_NE(access(root.path("/run/halvoria-rux.pid").c_str(), F_OK), 0);
  EXPECT_FALSE(contains(err, "LeakSanitizer")) << err;
  EXPECT_NE(access(root.path("/dev/wyc0").c_str(), F_OK), 0);
  EXPECT_NE(access(root.path("/sys/module/halvoria-rux").c_str(), F_OK), 0);
}

TEST(HostProcess, RefusesBadSettingsBeforeInit) {
  struct Case {
    std::vector<std::string> args;
    std::string conf;
    const char *says;
  } cases[] = {
      {{"nosuch=1"}, "", "argument 'nosuch=1': unknown parameter 'nosuch'"},
      {{"count=abc"}, "", "invalid value 'abc' for parameter 'count'"},
      {{"limit=11"}, "", "parameter 'limit': must be between 0 and 10"},
      {{"count=99999999999"}, "", "out of range"},
      {{}, "options halvoria-rux limit=-1\n", "halvoria-rux.conf:1: value '-1' refused"},
      {{"--bogus"}, "", "unknown option '--bogus'"},
      {{"--card", "/proc/self/no-such-card"}, "", "cannot create card directory"},
  };
  for (const Case &c : cases) {
    temp_root root("host-process-refusals");
    if (!c.conf.empty()) write_file(root.path("/etc/modprobe.d/halvoria-rux.conf"), c.conf);
    Host h;
    start_host(h, root, c.args);
    int code = wait_host(h);
    std::string err = read_file(h.err_path);
    EXPECT_EQ(code, 2) << err;
    EXPECT_TRUE(contains(err, c.says)) << err;
    EXPECT_FALSE(contains(err, "test module init")) << err;
    EXPECT_NE(access(root.path("/run/halvoria-rux.pid").c_str(), F_OK), 0);
  }
}

TEST(HostProcess, InitFailureExitsWithTheDriversMessage) {
  temp_root root("host-process-init-failure");
  Host h;
  start_host(h, root, {"fail_init=1"});
  int code = wait_host(h);
  std::string err = read_file(h.err_path);
  EXPECT_EQ(code, 1) << err;
  EXPECT_TRUE(contains(err, "<3>qorerr test module refuses to start")) << err;
  EXPECT_TRUE(contains(err, "module init failed")) << err;
  EXPECT_NE(access(root.path("/sys/module/halvoria-rux").c_str(), F_OK), 0);
  EXPECT_NE(access(root.path("/run/halvoria-rux.pid").c_str(), F_OK), 0);
}

TEST(HostProcess, LeftoverDeviceMakesTheStopUnclean) {
  temp_root root("host-process-leftover");
  Host h;
  start_host(h, root, {"leak_device=1"}, /*leak_check=*/false);
  ASSERT_TRUE(h.wait_ready()) << read_file(h.err_path);
  int code = h.stop(SIGINT);
  std::string err = read_file(h.err_path);
  EXPECT_EQ(code, 1) << err;
  EXPECT_TRUE(contains(err, "unclean stop: 1 control device(s) still registered")) << err;
}

TEST(HostProcess, Help) {
  temp_root root("host-process-help");
  Host h;
  start_host(h, root, {"--help"});
  EXPECT_EQ(wait_host(h), 0);
}

// The host is ready only once its start has returned: a device that is up
// while the start still runs is no sign of readiness.
TEST(HostProcess, ReadyOnlyAfterTheStartReturned) {
  temp_root root("host-process-ready");
  Host h;
  start_host(h, root, {"hold_init=1"});
  // The start is held after the device came up.
  for (int i = 0; i < 6000 && access(root.path("/dev/wyc0").c_str(), F_OK) != 0 && h.running(); ++i)
    usleep(5000);
  ASSERT_EQ(access(root.path("/dev/wyc0").c_str(), F_OK), 0) << read_file(h.err_path);
  EXPECT_FALSE(h.wait_ready(std::chrono::milliseconds(200)));
  EXPECT_NE(access(root.path("/run/halvoria-rux.pid").c_str(), F_OK), 0);
  write_file(root.path("/release-init"), "");
  ASSERT_TRUE(h.wait_ready()) << read_file(h.err_path);
  std::string err = read_file(h.err_path);
  EXPECT_LT(err.find("test module init released"), err.find("halvoria-rux: ready")) << err;
  EXPECT_EQ(h.stop(), 0) << read_file(h.err_path);
}

// A readiness file left by a host that died never passes for the new host:
// it is removed at start and replaced once the new host is ready.
TEST(HostProcess, StaleReadinessFileIsReplaced) {
  temp_root root("host-process-stale");
  pid_t dead = fork();
  if (dead == 0) _exit(0);
  ASSERT_GT(dead, 0);
  waitpid(dead, nullptr, 0);
  write_file(root.path("/run/halvoria-rux.pid"), std::to_string(dead) + "\n");
  Host h;
  start_host(h, root, {"hold_init=1"});
  for (int i = 0; i < 6000 && access(root.path("/dev/wyc0").c_str(), F_OK) != 0 && h.running(); ++i)
    usleep(5000);
  // While the start is held, the old file is already gone.
  EXPECT_NE(access(root.path("/run/halvoria-rux.pid").c_str(), F_OK), 0);
  write_file(root.path("/release-init"), "");
  ASSERT_TRUE(h.wait_ready()) << read_file(h.err_path);
  EXPECT_EQ(read_file(root.path("/run/halvoria-rux.pid")), std::to_string(h.pid()) + "\n");
  EXPECT_EQ(h.stop(), 0) << read_file(h.err_path);
}

}  // namespace
