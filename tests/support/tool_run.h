// A tool of the project run as a child process by a test.
//
// run_tool() runs "<binary> <args>" through the shell and waits for it:
// its standard output is collected, its standard error is collected too
// (kept apart, or merged into the output when asked) and its exit code is
// kept (-1 when it did not exit normally or could not be started). The
// tool inherits the environment, so it runs under the test's root.
//
// run_logged() runs a shell command with its standard output and error in
// the file `log`; a command that fails is a test failure showing that log.
// It answers the command's status.
#pragma once

#include <string>

namespace rux_test {

struct tool_result {
  int code = -1;
  std::string out;  // standard output (with standard error when merged)
  std::string err;  // standard error, empty when merged or discarded
};

enum class tool_stderr { keep, merge, discard };

tool_result run_tool(const std::string &binary, const std::string &args, tool_stderr err = tool_stderr::keep);

int run_logged(const std::string &command, const std::string &log);

}  // namespace rux_test
