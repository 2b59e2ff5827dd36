// Module host options: the modprobe configuration, the command line, and
// applying both to the module's parameters (later settings win).
#include <gtest/gtest.h>
#include <cerrno>

#include "platform/host/host.h"

namespace {

// The parameters' storage. rux_host_apply writes here through the table below, and nothing
// restores the starting values afterwards.
int h_depth = 256;
int h_flag = 0;
char h_text[32] = "";

const platform_param params[] = {
    {"scsi_queue_depth", PLATFORM_PARAM_INT, &h_depth, nullptr, 0, nullptr, 0},
    {"flag", PLATFORM_PARAM_BOOL, &h_flag, nullptr, 0, nullptr, 0},
    {"text", PLATFORM_PARAM_STRING, h_text, nullptr, sizeof h_text, nullptr, 0},
};
// A nonzero return refuses the value, and the text left in err becomes part of the message. The
// type is checked earlier: "many" would be 0 to atoi and fail the range with -EPERM, but the test
// expects -EINVAL.
int check(const char *name, const char *value, char *err, size_t len) {
  if (std::string(name) == "scsi_queue_depth") {
    int v = atoi(value);
    if (v < 1 || v > 1024) {
      snprintf(err, len, "must be between 1 and 1024");
      return 1;
    }
  }
  return 0;
}
// The 3 is the length of params and must change with it.
const platform_module mod = {"halvoria-rux", nullptr, nullptr, params, 3, check};

std::vector<rux_host_setting> conf(const std::string &text) {
  std::vector<rux_host_setting> out;
  std::string err;
  EXPECT_EQ(rux_host_parse_conf(text, "halvoria-rux", "f.conf", &out, &err), 0) << err;
  return out;
}

TEST(HostOptions, ConfigurationLinesAsModprobeReadsThem) {
  auto s = conf(
      "# comment line\n"
      "options other-module scsi_queue_depth=1\n"
      "  options halvoria-rux scsi_queue_depth=64 flag\n"
      "options halvoria_rux text=\"two words\" \\\n"
      "   flag=0\n"
      "alias wyc halvoria-rux\n"
      "options halvoria-rux\n");
  // Four settings from seven lines: the other module's options, the alias and the options line
  // without parameters add none, while halvoria_rux counts as the same module.
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s[0].name, "scsi_queue_depth");
  EXPECT_EQ(s[0].value, "64");
  // Lines are counted from the top of the text, including the comment and the line for the other
  // module.
  EXPECT_EQ(s[0].origin, "f.conf:3");
  EXPECT_EQ(s[1].name, "flag");
  // A bare name is kept apart from one with a value, such as flag=0 further down.
  EXPECT_FALSE(s[1].has_value);
  EXPECT_EQ(s[2].value, "two words");
  EXPECT_EQ(s[2].origin, "f.conf:4");
  // Comes from the continued line: the backslash joins it to the options line before it.
  EXPECT_EQ(s[3].value, "0");
  std::vector<rux_host_setting> out;
  std::string err;
  EXPECT_EQ(rux_host_parse_conf("options halvoria-rux text=\"open\n", "halvoria-rux", "f.conf", &out, &err), -EINVAL);
  EXPECT_NE(err.find("f.conf:1: unterminated quote"), std::string::npos) << err;
}

TEST(HostOptions, CommandLine) {
  const char *argv[] = {"halvoria-rux", "flag", "text=\"x y\"", "--card", "/c0", "--card=/c1", "scsi_queue_depth=9"};
  rux_host_options o;
  std::string err;
  // The count covers the program name, which yields no setting. "--card" takes the next word as
  // its directory, so "/c0" is not read as a setting.
  ASSERT_EQ(rux_host_parse_args(7, const_cast<char **>(argv), &o, &err), 0) << err;
  ASSERT_EQ(o.settings.size(), 3u);
  EXPECT_EQ(o.settings[1].value, "x y");
  EXPECT_EQ(o.settings[2].origin, "argument 'scsi_queue_depth=9'");
  EXPECT_EQ(o.cards, (std::vector<std::string>{"/c0", "/c1"}));
  struct Case {
    const char *arg, *says;
  } bad[] = {{"--bogus", "unknown option '--bogus'"}, {"=5", "not name=value"}, {"--card", "needs a directory"}};
  for (const Case &c : bad) {
    const char *av[] = {"halvoria-rux", c.arg};
    // Fresh for each case, so nothing parsed from one bad argument carries over to the next.
    rux_host_options oo;
    EXPECT_EQ(rux_host_parse_args(2, const_cast<char **>(av), &oo, &err), -EINVAL) << c.arg;
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
  }
}

TEST(HostOptions, ApplyInOrderAndRefuseWithTheOrigin) {
  auto s = conf("options halvoria-rux scsi_queue_depth=64 text=conf\n");
  const char *argv[] = {"halvoria-rux", "scsi_queue_depth=128"};
  rux_host_options o;
  ASSERT_EQ(rux_host_parse_args(2, const_cast<char **>(argv), &o, nullptr), 0);
  // Order is precedence: the arguments go after the file's settings, so 64 is applied first and
  // 128 replaces it.
  s.insert(s.end(), o.settings.begin(), o.settings.end());
  std::string err;
  ASSERT_EQ(rux_host_apply(&mod, s, &err), 0) << err;
  EXPECT_EQ(h_depth, 128);  // the argument wins over the file
  EXPECT_EQ(std::string(h_text), "conf");

  // Each kind of refusal has its own error code, and 1025 is the first value above the range that
  // check allows.
  struct Case {
    const char *text;
    int want;
    const char *says;
  } cases[] = {
      {"options halvoria-rux nosuch=1\n", -ENOENT, "f.conf:1: unknown parameter 'nosuch'"},
      {"options halvoria-rux scsi_queue_depth=many\n", -EINVAL, "invalid value 'many'"},
      {"options halvoria-rux scsi_queue_depth=1025\n", -EPERM, "must be between 1 and 1024"},
      {"options halvoria-rux scsi_queue_depth=99999999999\n", -ERANGE, "out of range"},
      {"options halvoria-rux flag=perhaps\n", -EINVAL, "bool expected"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(rux_host_apply(&mod, conf(c.text), &err), c.want) << c.text;
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
  }
  // None of the refused depths was stored, not even 1025, which is a valid integer and fails only
  // in check.
  EXPECT_EQ(h_depth, 128);
}

}  // namespace
