// Test fixture that runs the real module host from the build tree with its
// own temporary root and waits for its first control device. Tests skip
// only when the host binary is missing; a host that serves no control
// device (its model card included) fails the test.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#ifndef RUX_HOST_BINARY
#define RUX_HOST_BINARY ""
#endif

class host_fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(RUX_HOST_BINARY)) GTEST_SKIP() << "module host not built";
    char tmpl[] = "/tmp/h7-host-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("HALVORIA_ROOT", root_.c_str(), 1);
    start();
    ASSERT_TRUE(wait_for(root_ + "/dev/wyc0", 20000)) << "the module host serves no /dev/wyc0";
  }
  void TearDown() override {
    stop();
    if (!root_.empty()) std::filesystem::remove_all(root_);
    unsetenv("HALVORIA_ROOT");
  }
  void start(std::vector<std::string> args = {}) {
    log_ = root_ + "/host.log";
    pid_ = fork();
    if (pid_ == 0) {
      FILE *f = freopen(log_.c_str(), "a", stderr);
      (void)f;
      std::vector<char *> argv;
      std::string bin = RUX_HOST_BINARY;
      argv.push_back(&bin[0]);
      for (std::string &a : args) argv.push_back(&a[0]);
      argv.push_back(nullptr);
      execv(bin.c_str(), argv.data());
      _exit(127);
    }
  }
  int stop() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  static bool wait_for(const std::string &path, int ms) {
    for (int waited = 0; waited < ms; waited += 50) {
      if (std::filesystem::exists(path)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  std::string root_, log_;
  pid_t pid_ = -1;
};
