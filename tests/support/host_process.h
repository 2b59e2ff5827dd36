// The module host as a child process of a test.
//
// start() runs a host binary under a root (HALVORIA_ROOT set to it, every
// other variable inherited unless `env` replaces it), with standard output
// thrown away and standard error appended to a log file in the root.
// wait_ready() waits until the host says it is ready: its readiness file
// (platform/host/host.h) names this child's pid while the child is alive. A
// device or node appearing is never taken as readiness. A host that ends
// first is reaped and its exit code kept. stop() sends a signal and reaps
// the host; a host that does not end within the limit is killed. The
// destructor stops a host that still runs.
//
// Exit codes: the host's own, 128 + signal when a signal ended it, -1 when
// it had to be killed after the limit.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace rux_test {

// The module host built with the project (halvoria-rux).
const char *host_binary();

class host_process {
 public:
  host_process() = default;
  ~host_process();
  host_process(const host_process &) = delete;
  host_process &operator=(const host_process &) = delete;

  // Starts `binary` under `root` with `args`; `env` holds "NAME=value"
  // entries that replace or add to the inherited environment. Answers false
  // (with a test failure) when the program cannot be started or a host of
  // this object still runs.
  bool start(const std::string &binary, const std::string &root, const std::vector<std::string> &args = {},
             const std::vector<std::string> &env = {});
  // True once the host is ready; false when it ended first or the limit
  // passed.
  bool wait_ready(std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Waits for the host to end by itself; answers its exit code.
  int wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Sends `sig` and waits for the end; answers the exit code (that of the
  // earlier end when the host had already ended).
  int stop(int sig = SIGTERM, std::chrono::milliseconds limit = std::chrono::seconds(60));

  // Whether the child still runs (it is reaped when it has ended).
  bool running();
  pid_t pid() const { return pid_; }
  int exit_code() const { return code_; }
  const std::string &log_path() const { return log_; }
  // The host's standard error so far.
  std::string log() const;
  // The readiness file of the root the host runs under.
  const std::string &ready_path() const { return ready_; }

 private:
  bool reap(bool block);
  pid_t pid_ = -1;
  int code_ = -1;
  std::string log_, ready_;
};

}  // namespace rux_test
