// The module host as a child process of a test (see host_process.h).
#include "host_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/client/rux_root.h"
#include "temp_root.h"

// Forks and execs one child at a time and follows it by polling, with pid_ above zero meaning a
// child not yet reaped. start() sets pid_ and the paths; wait_ready(), wait_exit() and stop() then
// go through reap(), which collects the exit status into code_ and clears pid_. A second start()
// is therefore possible only after one of these has reaped the previous child. Nothing here locks,
// so one thread should drive an object.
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
  // Nothing is reaped here: a host that has ended but was not yet collected by running(),
  // wait_exit() or stop() is refused too.
  if (pid_ > 0) {
    ADD_FAILURE() << "a host started by this test still runs (pid " << pid_ << ")";
    return false;
  }
  code_ = -1;
  log_ = root + "/host.log";
  ready_ = root + RUX_HOST_READY_FILE;
  std::vector<std::string> env_s = env;
  env_s.push_back("HALVORIA_ROOT=" + root);
  // env_s grows as entries are copied, so of two inherited entries with the same name only the
  // first is kept.
  for (char **e = environ; *e; ++e) {
    bool replaced = false;
    for (const std::string &mine : env_s) replaced |= env_name(mine) == env_name(*e);
    if (!replaced) env_s.push_back(*e);
  }
  // Pointers are taken only once env_s is complete; a later push_back could move the strings and
  // leave them dangling.
  std::vector<char *> envp;
  for (std::string &s : env_s) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_s = {binary};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (std::string &s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);
  // The host must not outlive its test: a test killed at its time limit
  // would leave a running host (and its mounts) behind. The child asks for
  // SIGTERM when its parent goes, so the host makes its clean stop.
  if (access(binary.c_str(), X_OK) != 0) {
    ADD_FAILURE() << "cannot start " << binary << ": " << strerror(errno);
    return false;
  }
  const pid_t parent = getpid();
  const int log_fd = open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (log_fd < 0 || null_fd < 0) {
    int err = errno;
    if (log_fd >= 0) close(log_fd);
    if (null_fd >= 0) close(null_fd);
    ADD_FAILURE() << "cannot open the host's log " << log_ << ": " << strerror(err);
    return false;
  }
  pid_ = fork();
  if (pid_ == 0) {
    // Only async-signal-safe calls between fork and exec.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, no signal would ever come; the changed parent
    // pid reveals that.
    if (getppid() != parent) _exit(127);
    // dup2 clears close-on-exec on the copies, so 1 and 2 survive the exec while the original
    // descriptors close.
    dup2(log_fd, 2);
    dup2(null_fd, 1);
    execve(binary.c_str(), argv.data(), envp.data());
    // A failed exec shows up as exit code 127 after start() has already answered true.
    _exit(127);
  }
  const int err = errno;
  close(log_fd);
  close(null_fd);
  if (pid_ < 0) {
    pid_ = -1;
    ADD_FAILURE() << "cannot start " << binary << ": " << strerror(err);
    return false;
  }
  return true;
}

// True means no child is left to wait for. pid_ is reset so that a pid the system reuses is never
// signalled.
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
    // A file left by an earlier host in the same root, or one half written, holds another number
    // and is read again. The second running() catches a host that ended after the first check.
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
      // reap() has just stored 137 (128 + SIGKILL), which is replaced to mark the forced end.
      code_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return code_;
}

int host_process::stop(int sig, std::chrono::milliseconds limit) {
  // Reaping first keeps the code of a host that ended by itself.
  if (pid_ > 0 && !reap(false)) kill(pid_, sig);
  return wait_exit(limit);
}

std::string host_process::log() const { return log_.empty() ? std::string() : read_file(log_); }

}  // namespace rux_test
