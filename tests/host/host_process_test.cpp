// The module host as a real process around a test module: options from the
// configuration file and the command line, refusals, init failure, serving
// a control device to another process, parameter files, the information
// tree, and a clean stop on SIGTERM (leak-checked in the sanitizer build).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "host_test_util.h"
#include "platform/client/wire_client.h"

extern char **environ;

namespace {

using namespace std::chrono_literals;

struct Host {
  pid_t pid = -1;
  std::string err_path;
};

Host start_host(const TempRoot &root, const std::vector<std::string> &args, bool leak_check = true) {
  Host h;
  h.err_path = root.path("/host.stderr");
  std::vector<std::string> env_s;
  for (char **e = environ; *e; ++e)
    if (strncmp(*e, "HALVORIA_ROOT=", 14) && strncmp(*e, "ASAN_OPTIONS=", 13)) env_s.push_back(*e);
  env_s.push_back("HALVORIA_ROOT=" + root.dir());
  if (!leak_check) env_s.push_back("ASAN_OPTIONS=detect_leaks=0");
  std::vector<char *> envp;
  for (auto &s : env_s) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_s = {RUX_TEST_HOST_BIN};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (auto &s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, h.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  EXPECT_EQ(posix_spawn(&h.pid, RUX_TEST_HOST_BIN, &fa, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  return h;
}

// Waits for the host to end; answers its exit code, or -1 when it had to
// be killed.
int wait_host(Host &h, std::chrono::seconds limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < end) {
    pid_t r = waitpid(h.pid, &status, WNOHANG);
    if (r == h.pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(5ms);
  }
  kill(h.pid, SIGKILL);
  waitpid(h.pid, &status, 0);
  return -1;
}

bool wait_for_file(const std::string &path, std::chrono::seconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (access(path.c_str(), F_OK) == 0) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

bool contains(const std::string &hay, const std::string &needle) { return hay.find(needle) != std::string::npos; }

TEST(HostProcess, ServesUntilSigtermAndStopsCleanly) {
  TempRoot root;
  write_file(root.path("/etc/modprobe.d/halvoria-rux.conf"),
             "# test options\noptions halvoria-rux count=4 label=fromconf limit=2\n");
  Host h = start_host(root, {"limit=3", "list=4,5,6"});
  ASSERT_TRUE(wait_for_file(root.path("/dev/wyc0"))) << read_file(h.err_path);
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

  ASSERT_EQ(kill(h.pid, SIGTERM), 0);
  int code = wait_host(h);
  std::string err = read_file(h.err_path);
  EXPECT_EQ(code, 0) << err;
  EXPECT_TRUE(contains(err, "<6>qorinf test module init count=4 label=fromconf")) << err;
  EXPECT_TRUE(contains(err, "<6>qorinf test module exit")) << err;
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
    TempRoot root;
    if (!c.conf.empty()) write_file(root.path("/etc/modprobe.d/halvoria-rux.conf"), c.conf);
    Host h = start_host(root, c.args);
    int code = wait_host(h);
    std::string err = read_file(h.err_path);
    EXPECT_EQ(code, 2) << err;
    EXPECT_TRUE(contains(err, c.says)) << err;
    EXPECT_FALSE(contains(err, "test module init")) << err;
  }
}

TEST(HostProcess, InitFailureExitsWithTheDriversMessage) {
  TempRoot root;
  Host h = start_host(root, {"fail_init=1"});
  int code = wait_host(h);
  std::string err = read_file(h.err_path);
  EXPECT_EQ(code, 1) << err;
  EXPECT_TRUE(contains(err, "<3>qorerr test module refuses to start")) << err;
  EXPECT_TRUE(contains(err, "module init failed")) << err;
  EXPECT_NE(access(root.path("/sys/module/halvoria-rux").c_str(), F_OK), 0);
}

TEST(HostProcess, LeftoverDeviceMakesTheStopUnclean) {
  TempRoot root;
  Host h = start_host(root, {"leak_device=1"}, /*leak_check=*/false);
  ASSERT_TRUE(wait_for_file(root.path("/dev/wyc0"))) << read_file(h.err_path);
  ASSERT_EQ(kill(h.pid, SIGINT), 0);
  int code = wait_host(h);
  std::string err = read_file(h.err_path);
  EXPECT_EQ(code, 1) << err;
  EXPECT_TRUE(contains(err, "unclean stop: 1 control device(s) still registered")) << err;
}

TEST(HostProcess, Help) {
  TempRoot root;
  Host h = start_host(root, {"--help"});
  EXPECT_EQ(wait_host(h), 0);
}

}  // namespace
