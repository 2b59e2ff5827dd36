// The qor-proc program against the running module host.
#include <stdio.h>

#include <string>

#include "host_fixture.h"

#ifndef QOR_PROC_BINARY
#define QOR_PROC_BINARY ""
#endif

namespace {

using proc_host = host_fixture;

struct output {
  int code;
  std::string out;
};

output run(const std::string &args) {
  std::string cmd = std::string(QOR_PROC_BINARY) + " " + args + " 2>/dev/null";
  FILE *p = popen(cmd.c_str(), "r");
  output o{-1, ""};
  if (!p) return o;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) o.out.append(buf, n);
  int status = pclose(p);
  o.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return o;
}

TEST_F(proc_host, ReadsTheVersionKeyAndListsKeys) {
  output o = run("norwyn/version");
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out.rfind("3.2.11.1581 thornwall@c4965ee1f0b2\n", 0), 0u) << o.out;
  output list = run("");
  EXPECT_EQ(list.code, 0);
  EXPECT_NE(list.out.find("norwyn/version\n"), std::string::npos) << list.out;
  output missing = run("norwyn/no_such_key");
  EXPECT_EQ(missing.code, 1);
  output ro = run("norwyn/version 5");
  EXPECT_EQ(ro.code, 1);
}

// The card's keys: a text key, a numeric key in hex, a numeric key that
// refuses writes, and the exit codes of bad arguments.
TEST_F(proc_host, CardKeysAndTheirErrors) {
  struct {
    const char *args;
    int code;
    const char *starts;  // expected start of the output
  } const cases[] = {
      {"norwyn/wyc0/bus_id", 0, "0000:01:00.0\n"},
      {"-x norwyn/wyc0/channels/0/geom/banks", 0, "0x"},
      {"norwyn/wyc0/channels/0/geom/banks 4", 1, ""},
      {"norwyn/wyc0/no_such_key 1", 1, ""},
      {"-q", 2, ""},
  };
  for (const auto &c : cases) {
    output o = run(c.args);
    EXPECT_EQ(o.code, c.code) << c.args;
    EXPECT_EQ(o.out.rfind(c.starts, 0), 0u) << c.args << ": " << o.out;
  }
  output list = run("");
  EXPECT_NE(list.out.find("norwyn/wyc0/bus_id\n"), std::string::npos) << list.out;
}

}  // namespace
