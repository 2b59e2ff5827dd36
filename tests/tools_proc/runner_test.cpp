// The tools' shared runner: every run parses its options as a fresh
// program would, whatever an earlier run in the same process left behind
// (a body that returned in the middle of a cluster of short options, an
// unknown option, a permuted argument list).
#include <gtest/gtest.h>
#include <getopt.h>

#include <deque>
#include <string>
#include <vector>

#include "lib/qor/qor_tool.h"

namespace {

// What the last run of the body saw: its options in order, then "|" and
// the operands left after option parsing.
std::string g_seen;

// A small tool: -v prints its version and ends at once (as the tools do),
// -a and -x are flags, -F takes a value.
int body(int argc, char **argv) {
  static const option longopts[] = {{"field", required_argument, nullptr, 'F'}, {nullptr, 0, nullptr, 0}};
  g_seen.clear();
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, "avxF:", longopts, nullptr)) != -1) {
    if (c == 'v') {
      g_seen += "v";
      return 0;
    }
    if (c == '?') {
      g_seen += "?";
      return 2;
    }
    g_seen += char(c);
    if (c == 'F') g_seen += std::string("=") + optarg;
  }
  g_seen += "|";
  for (int i = optind; i < argc; ++i) g_seen += std::string(argv[i]) + " ";
  return 0;
}

// Every run's argument strings stay alive for the whole program, as a
// tool's own argv does: what the parser kept pointing into an earlier run
// then still reads that run's text instead of freed memory.
std::deque<std::string> g_kept;

int run(const std::vector<std::string> &args) {
  std::vector<char *> argv;
  g_kept.push_back("tool");
  argv.push_back(&g_kept.back()[0]);
  for (const std::string &a : args) {
    g_kept.push_back(a);
    argv.push_back(&g_kept.back()[0]);
  }
  argv.push_back(nullptr);
  return rux::run_tool(int(argv.size() - 1), argv.data(), body);
}

TEST(ToolRunner, EveryRunParsesAsAFreshProgram) {
  // Each earlier run leaves the parser in a different state; the run after
  // it must see exactly its own arguments.
  const std::vector<std::vector<std::string>> earlier[] = {
      {{"-vx"}},             // ends inside a cluster of short options
      {{"-q"}},              // an unknown option
      {{"file", "-a"}},      // an operand before an option (permuted)
      {{"-F"}},              // an option missing its value
      {{"-a", "--", "-x"}},  // the end of options
  };
  for (const auto &before : earlier) {
    SCOPED_TRACE(before[0].empty() ? "" : before[0][0]);
    for (const auto &args : before) run(args);
    EXPECT_EQ(run({"-a"}), 0);
    EXPECT_EQ(g_seen, "a|");
    EXPECT_EQ(run({"one", "-x", "--field", "f1", "two"}), 0);
    EXPECT_EQ(g_seen, "xF=f1|one two ");
    EXPECT_EQ(run({}), 0);
    EXPECT_EQ(g_seen, "|");
  }
}

TEST(ToolRunner, AnswersTheBodysExitCode) {
  EXPECT_EQ(run({"-v"}), 0);
  EXPECT_EQ(g_seen, "v");
  EXPECT_EQ(run({"-z"}), 2);
  EXPECT_EQ(g_seen, "?");
}

}  // namespace
