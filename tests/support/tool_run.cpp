// Runs a tool for a test; see tool_run.h.
#include "tool_run.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "temp_root.h"

namespace rux_test {

// The shell parses `args`, so quoting is up to the caller, and the redirection added at the end
// applies only to the last command of a pipeline or list.
tool_result run_tool(const std::string &binary, const std::string &args, tool_stderr err) {
  tool_result r;
  std::string err_path;
  std::string cmd = binary + " " + args;
  if (err == tool_stderr::merge) {
    cmd += " 2>&1";
  } else if (err == tool_stderr::discard) {
    cmd += " 2>/dev/null";
  } else {
    char tmpl[] = "/tmp/rux-tool-err-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0) return r;
    close(fd);
    err_path = tmpl;
    cmd += " 2>" + err_path;
  }
  FILE *p = popen(cmd.c_str(), "r");
  if (p != nullptr) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    // Reached after end of file, so the tool never writes into a closed pipe; pclose also waits
    // for the shell, which makes the error file complete before it is read.
    int status = pclose(p);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  if (!err_path.empty()) {
    r.err = read_file(err_path);
    unlink(err_path.c_str());
  }
  return r;
}

int run_logged(const std::string &command, const std::string &log) {
  // rc is the raw wait status, not the exit code: exit 1 gives 256.
  const int rc = std::system((command + " >" + log + " 2>&1").c_str());
  if (rc != 0) ADD_FAILURE() << command << " failed (" << rc << "):\n" << read_file(log);
  return rc;
}

}  // namespace rux_test
