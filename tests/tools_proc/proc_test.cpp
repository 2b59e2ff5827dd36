// qor-proc against the driver double: listing, reading, writing, errors
// and exit codes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib_fixture.h"
#include "tools/proc/qorproc.h"

namespace {

// What one in-process run of the tool left behind: the value its main function returned and the
// text captured from each stream.
struct run_result {
  int code;
  std::string out, err;
};

// Calls the tool's main function inside the test process with both output streams captured.
// Callers pass only the real arguments, since a program path is put in front as argv[0]. The
// pointers are collected after that insert because it moves the strings, and they stay valid
// through the call because `args` is this function's own copy.
run_result run(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/sbin/qor-proc");
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  int code = qorproc_main((int)args.size(), argv.data());
  fflush(stdout);
  run_result r{code, testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
  return r;
}

class proc : public lib_fixture {
 protected:
  // The base fixture is set up first, then device 2 gets the default key tree, so every test
  // starts from the same values.
  void SetUp() override {
    lib_fixture::SetUp();
    drv().add(2).info = fake::default_info_tree();
  }
  // Returns a reference into the driver double's own tree, so a test sees what the tool really
  // stored. Paths here use the dotted form with a leading dot, such as ".norwyn.wyc0.flags", and
  // an unknown path throws.
  fake::info_node &node(const std::string &path) {
    for (fake::info_node &n : drv().dev(2).info)
      if (n.path == path) return n;
    throw std::runtime_error(path);
  }
};

TEST_F(proc, ReadsWritesAndReportsErrors) {
  // One character over the 255 the error message names.
  const std::string long_key(256, 'k');
  struct Case {
    std::vector<std::string> args;
    int code;
    // A null pointer means the stream is not compared whole; the "-q" case uses this because its
    // usage text is matched in parts.
    const char *out, *err;
  } cases[] = {
      {{"norwyn/version"}, 0, "3.2.11.1581 thornwall@c4965ee1f0b2\n\n", ""},
      {{".norwyn.version"}, 0, "3.2.11.1581 thornwall@c4965ee1f0b2\n\n", ""},
      {{"norwyn/wyc0/flags"}, 0, "48879\n", ""},
      {{"-x", "norwyn/wyc0/flags"}, 0, "0xbeef\n", ""},
      {{"-x", "norwyn/wyc0/serial"}, 0, "SN0001\n", ""},
      {{"-V", "norwyn/wyc0/debug_level"}, 0, "/norwyn/wyc0/debug_level RW INT32\nsize=4\nmode=384\n3\n", ""},
      {{"-b", "norwyn/wyc0/empty"}, 0, "", ""},
      {{"norwyn/nothing"}, 1, "", "Error: Key '.norwyn.nothing' is not found.\n"},
      {{"norwyn/wyc0/flags", "5"}, 1, "", "Error: the key '.norwyn.wyc0.flags' does not allow writes.\n"},
      {{"norwyn/wyc0"}, 1, "", "Error: Unknown type 1 returned by ioctl.\n"},
      {{long_key}, 1, "", "Error: proc key exceeds limit of 255 characters.\n"},
      {{"norwyn/wyc0/debug_level", "12abc"}, 1, "",
       "Error: invalid value '12abc' for the key '.norwyn.wyc0.debug_level'.\n"},
      {{"norwyn/wyc0/debug_level", "abc"}, 1, "",
       "Error: invalid value 'abc' for the key '.norwyn.wyc0.debug_level'.\n"},
      {{"norwyn/wyc0/debug_level", "5000000000"}, 1, "",
       "Error: invalid value '5000000000' for the key '.norwyn.wyc0.debug_level'.\n"},
      {{"-q"}, 2, nullptr, nullptr},
      {{"-v"}, 0, "3.2.11.1581 thornwall@c4965ee1f0b2\n", ""},
  };
  for (const Case &c : cases) {
    run_result r = run(c.args);
    if (c.code == 2) {
      EXPECT_EQ(r.err.rfind("Norwyn qor-proc utility (3.2.11.1581 thornwall@c4965ee1f0b2)\n", 0), 0u);
      EXPECT_NE(r.err.find("usage: qor-proc [<proc key>] [<proc value>]\n"), std::string::npos);
    }
    EXPECT_EQ(r.code, c.code) << c.args[0];
    if (c.out) {
      EXPECT_EQ(r.out, c.out) << c.args[0];
    }
    if (c.err) {
      EXPECT_EQ(r.err, c.err) << c.args[0];
    }
  }
  // Values that were refused changed nothing.
  EXPECT_EQ(node(".norwyn.wyc0.debug_level").value, 3u);
  // 0xbeef is the 48879 that the decimal read in the table prints.
  EXPECT_EQ(node(".norwyn.wyc0.flags").value, 0xbeefu);
}

TEST_F(proc, WritesNumbersInDecimalAndHex) {
  // The 0x prefix selects hexadecimal, so "0x10" is stored as 16.
  EXPECT_EQ(run({"norwyn/wyc0/debug_level", "0x10"}).code, 0);
  EXPECT_EQ(node(".norwyn.wyc0.debug_level").value, 16u);
  // 5000000000 does not fit in 32 bits (the largest is 4294967295): this key takes it, while the
  // INT32 key debug_level refuses the same text in the table above.
  EXPECT_EQ(run({"norwyn/wyc0/bytes", "5000000000"}).code, 0);
  EXPECT_EQ(node(".norwyn.wyc0.bytes").value, 5000000000ull);
  EXPECT_EQ(run({"norwyn/wyc0/bytes"}).out, "5000000000\n");
  run_result r = run({"norwyn/version", "7"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Error: the key '.norwyn.version' does not allow writes.\n");
}

TEST_F(proc, ListsEveryKeyAndDumpsThemAll) {
  run_result r = run({});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out,
            "norwyn/version\nnorwyn/wyc0/debug_level\nnorwyn/wyc0/serial\nnorwyn/wyc0/flags\n"
            "norwyn/wyc0/bytes\nnorwyn/wyc0/empty\n\n");
  drv().dev(2).fail.clear();
  r = run({"-a"});
  EXPECT_EQ(r.code, 0);
  const std::string dashes(79, '-');
  // Searching backwards from position 0 can match only at the start, so this checks that the dump
  // opens with the version entry.
  EXPECT_EQ(r.out.rfind(dashes + "\nnorwyn/version\n3.2.11.1581 thornwall@c4965ee1f0b2\n\n", 0), 0u);
  EXPECT_NE(r.out.find(dashes + "\nnorwyn/wyc0/flags\n48879\n"), std::string::npos);
  EXPECT_NE(r.out.find(dashes + "\nnorwyn/wyc0/bytes\n1\n"), std::string::npos);
}

TEST_F(proc, NoDeviceAndAMismatchingDriver) {
  drv().remove(2);
  run_result r = run({"norwyn/version"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Error: could not open control device\n");
  // A device is present again, but its interface minor differs, so the same command now ends with
  // 10 instead of 1.
  drv().add(0).api_minor = 6;
  r = run({"norwyn/version"});
  EXPECT_EQ(r.code, 10);
  EXPECT_NE(r.err.find("is not compatible with the running driver"), std::string::npos);
}

}  // namespace
