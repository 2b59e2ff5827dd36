// The module host as a child process of a test (see host_process.h).
#include "host_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "platform/client/rux_root.h"
#include "temp_root.h"

extern char **environ;

namespace rux_test {

namespace {

using clock = std::chrono::steady_clock;

int exit_code_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

std::string env_name(const std::string &entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

const char *host_binary() {
#ifdef RUX_HOST_BINARY
  return RUX_HOST_BINARY;
#else
  return "";
#endif
}

host_process::~host_process() {
  if (pid_ > 0) stop(SIGTERM);
}

bool host_process::start(const std::string &binary, const std::string &root, const std::vector<std::string> &args,
                         const std::vector<std::string> &env) {
  if (pid_ > 0) {
    ADD_FAILURE() << "a host started by this test still runs (pid " << pid_ << ")";
    return false;
  }
  code_ = -1;
  log_ = root + "/host.log";
  ready_ = root + RUX_HOST_READY_FILE;
  std::vector<std::string> env_s = env;
  env_s.push_back("HALVORIA_ROOT=" + root);
  for (char **e = environ; *e; ++e) {
    bool replaced = false;
    for (const std::string &mine : env_s) replaced |= env_name(mine) == env_name(*e);
    if (!replaced) env_s.push_back(*e);
  }
  std::vector<char *> envp;
  for (std::string &s : env_s) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_s = {binary};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (std::string &s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  int rc = posix_spawn(&pid_, binary.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    pid_ = -1;
    ADD_FAILURE() << "cannot start " << binary << ": " << strerror(rc);
    return false;
  }
  return true;
}

bool host_process::reap(bool block) {
  if (pid_ <= 0) return true;
  int status = 0;
  pid_t r = waitpid(pid_, &status, block ? 0 : WNOHANG);
  if (r != pid_) return false;
  code_ = exit_code_of(status);
  pid_ = -1;
  return true;
}

bool host_process::running() { return pid_ > 0 && !reap(false); }

bool host_process::wait_ready(std::chrono::milliseconds limit) {
  auto end = clock::now() + limit;
  for (;;) {
    if (!running()) return false;
    std::string text = read_file(ready_);
    if (!text.empty() && atol(text.c_str()) == long(pid_)) return running();
    if (clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int host_process::wait_exit(std::chrono::milliseconds limit) {
  auto end = clock::now() + limit;
  while (pid_ > 0) {
    if (reap(false)) break;
    if (clock::now() >= end) {
      kill(pid_, SIGKILL);
      reap(true);
      code_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return code_;
}

int host_process::stop(int sig, std::chrono::milliseconds limit) {
  if (pid_ > 0 && !reap(false)) kill(pid_, sig);
  return wait_exit(limit);
}

std::string host_process::log() const { return log_.empty() ? std::string() : read_file(log_); }

}  // namespace rux_test
