// qor-format over the module host's formattable model card: the size the
// driver formats (bytes, percentages, overformat, the default), quiet
// mode, the refusals of the request check with their messages and exit
// codes, the questions answered through standard input, a card that is
// busy with another format and a card whose lock another process holds.
// Every refusal leaves the card unformatted.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "format_host_fixture.h"

#ifndef QOR_FORMAT_BINARY
#define QOR_FORMAT_BINARY ""
#endif

namespace {

using format_tool = format_host_fixture;

bool has(const std::string &text, const std::string &what) { return text.find(what) != std::string::npos; }

TEST_F(format_tool, SizesReachTheDriverAsSectorCounts) {
  const norwyn_ioctl_capacity_t cap = capacity();
  ASSERT_GE(cap.default_format_bytes, 1000000000u);
  ASSERT_GE(cap.max_format_bytes, cap.default_format_bytes);
  struct row {
    const char *args;
    uint64_t bytes;
  } rows[] = {
      {"-y", cap.default_format_bytes},
      {"-y -s 1G", 1000000000u},
      {"-y -s 1000000K", 1000000000u},
      {"-y -s 50%", cap.default_format_bytes / 2},
      {"-y -s 37%", cap.default_format_bytes * 37 / 100},
      {"-y -o 100%", cap.max_format_bytes},
      {"-y -o 1G", 1000000000u},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.args);
    const size_t before = formats();
    const rux_test::tool_result t = run(QOR_FORMAT_BINARY, std::string(r.args) + " /dev/wyc0");
    EXPECT_EQ(t.code, 0) << t.out << t.err;
    EXPECT_TRUE(has(t.out, "\n/dev/wyc0: Creating block device.\n")) << t.out;
    EXPECT_TRUE(has(t.out, "  Using default block (sector) size of 512 bytes.\n")) << t.out;
    EXPECT_TRUE(has(t.out, " /dev/wyc0 - format successful.\n")) << t.out;
    EXPECT_EQ(t.err, "");
    EXPECT_EQ(formats(), before + 1);
    EXPECT_EQ(last_format_sectors(), r.bytes / 512);
  }
}

TEST_F(format_tool, QuietModeFormatsWithoutPrintingAnything) {
  const rux_test::tool_result t = run(QOR_FORMAT_BINARY, "-y -q -s 50% /dev/wyc0");
  EXPECT_EQ(t.code, 0) << t.err;
  EXPECT_EQ(t.out, "");
  EXPECT_EQ(t.err, "");
  EXPECT_EQ(formats(), 1u);
}

// A card that was never formatted answers the format-capacity query with
// -1 (EPERM): it has no stored format. The format goes ahead with the
// card's defaults, and afterwards the query answers.
TEST_F(format_tool, ANeverFormattedCardIsFormattedWithItsDefaults) {
  const norwyn_ioctl_capacity_t cap = capacity();
  auto query = [](int *err) {
    norwyn_ioctl_format_capacity_t rec = {};
    return ask(uwyc_get_format_capacity, &rec, err);
  };
  int err = 0;
  ASSERT_NE(query(&err), 0);
  ASSERT_EQ(err, EPERM);
  const rux_test::tool_result t = run(QOR_FORMAT_BINARY, "-y /dev/wyc0");
  EXPECT_EQ(t.code, 0) << t.out << t.err;
  EXPECT_TRUE(has(t.out, " /dev/wyc0 - format successful.\n")) << t.out;
  EXPECT_EQ(t.err, "");
  EXPECT_EQ(formats(), 1u);
  EXPECT_EQ(last_format_sectors(), cap.default_format_bytes / 512);
  EXPECT_EQ(query(&err), 0) << err;
}

// Requests the tool or the library refuses: the message names the reason,
// the exit code is the tools' code for it, and the card is not formatted.
TEST_F(format_tool, RefusedRequestsNameTheReasonAndFormatNothing) {
  struct row {
    const char *args;
    int code;
    const char *message;
  } rows[] = {
      {"-y -s 2G /dev/wyc0", 2, "is larger than the default size"},
      {"-y -s 999999000B /dev/wyc0", 2, "Minimum format size is 1 GByte."},
      {"-y -b 4K /dev/wyc0", 2, "Sector size 4096 bytes is out of range.  Sector size must be between 512 and 512 bytes."},
      {"-y -b 4294967808 /dev/wyc0", 2, "Invalid argument '4294967808' for -b. Size must be less than 4294967296"},
      {"-y -b 1M /dev/wyc0", 2, "Argument -b has invalid units 'M'."},
      {"-y -s 100 /dev/wyc0", 2, "Did you specify units?"},
      {"-y -s 1.5T /dev/wyc0", 2, "Invalid unit specification '.5T'."},
      {"-y -s 101% /dev/wyc0", 2, "Percentage must be between 1% and 100%."},
      {"-y -s 1T -o 2T /dev/wyc0", 1, "Error: Only one of -o and/or -s may be used at a time."},
      {"-y /dev/wyc7", 3, "Error: Could not find device '/dev/wyc7'."},
      {"-k /dev/wyc0", 2, "usage: qor-format [options] <device>"},
      {"--type x /dev/wyc0", 2, "usage: qor-format [options] <device>"},
      {"-y", 2, "usage: qor-format [options] <device>"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.args);
    const rux_test::tool_result t = run(QOR_FORMAT_BINARY, r.args);
    EXPECT_EQ(t.code, r.code) << t.out << t.err;
    EXPECT_TRUE(has(t.err, r.message)) << t.err;
    EXPECT_FALSE(has(t.out, "format successful")) << t.out;
  }
  EXPECT_EQ(formats(), 0u);
}

// The questions read standard input: only a "y" goes on; a "n", or the
// end of input, stops before anything is started, at the final question
// ("Aborted.") as at a card's own note. Anything else asks again. The
// notes and questions stay with -q.
TEST_F(format_tool, QuestionsAreAnsweredFromStandardInput) {
  const std::string question = "Do you wish to continue [y/n]? ";
  struct row {
    const char *args, *input;
    int code;
    bool formatted, aborted;
    const char *shown;
  } rows[] = {
      {"/dev/wyc0", "y\n", 0, true, false, "WARNING: Formatting will destroy any existing data on the device!"},
      {"/dev/wyc0", "maybe\nY\n", 0, true, false, "WARNING: Formatting will destroy any existing data on the device!"},
      {"/dev/wyc0", "n\n", 9, false, true, "WARNING: Formatting will destroy any existing data on the device!"},
      {"/dev/wyc0", "", 9, false, true, "WARNING: Formatting will destroy any existing data on the device!"},
      {"-o 100% /dev/wyc0", "y\ny\n", 0, true, false, "Note /dev/wyc0: Formatting to greater than default capacity."},
      {"-o 100% /dev/wyc0", "n\n", 9, false, false, "Note /dev/wyc0: Formatting to greater than default capacity."},
      {"-o 100% /dev/wyc0", "y\nn\n", 9, false, true, "Maximum device capacity is"},
      {"-q -o 100% /dev/wyc0", "y\ny\n", 0, true, false, "Note /dev/wyc0: Formatting to greater than default capacity."},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(std::string(r.args) + " answering '" + r.input + "'");
    const size_t before = formats();
    const rux_test::tool_result t = run(QOR_FORMAT_BINARY, r.args, r.input);
    EXPECT_EQ(t.code, r.code) << t.out << t.err;
    EXPECT_TRUE(has(t.out, r.shown)) << t.out;
    EXPECT_TRUE(has(t.out, question)) << t.out;
    EXPECT_EQ(has(t.out, "Aborted."), r.aborted) << t.out;
    EXPECT_EQ(formats(), before + (r.formatted ? 1 : 0));
    const bool quiet = std::string(r.args).rfind("-q", 0) == 0;
    EXPECT_EQ(has(t.out, " /dev/wyc0 - format successful."), r.formatted && !quiet) << t.out;
  }
}

// Another process holds the card's lock (alive, or gone and never
// released): the tool names the holder, exits 1 and formats nothing; once
// the lock is released the same command formats.
TEST_F(format_tool, ALockedCardIsRefusedNamingTheHolder) {
  uwyc_control_device *dev = uwyc_open_control_device("/dev/wyc0", nullptr);
  ASSERT_NE(dev, nullptr);
  // A holder that exits without releasing.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    uwyc_control_device *d = uwyc_open_control_device("/dev/wyc0", nullptr);
    _exit(d != nullptr && uwyc_ioctl_lock_acquire(d->fd) == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  rux_test::tool_result t = run(QOR_FORMAT_BINARY, "-y /dev/wyc0");
  EXPECT_EQ(t.code, 1) << t.out << t.err;
  EXPECT_TRUE(has(t.err, "The pid:" + std::to_string(child) + " currently holds a lock on the device in slot 0.")) << t.err;
  ASSERT_EQ(uwyc_ioctl_lock_clear(dev->fd), 0);

  // A holder that is alive: this test.
  ASSERT_EQ(uwyc_ioctl_lock_acquire(dev->fd), 0);
  t = run(QOR_FORMAT_BINARY, "-y /dev/wyc0");
  EXPECT_EQ(t.code, 1) << t.out << t.err;
  EXPECT_TRUE(has(t.err, "The pid:" + std::to_string(getpid()) + " currently holds a lock on the device in slot 0."))
      << t.err;
  EXPECT_EQ(formats(), 0u);
  ASSERT_EQ(uwyc_ioctl_lock_release(dev->fd), 0);
  uwyc_close_control_device(dev, nullptr);

  t = run(QOR_FORMAT_BINARY, "-y -q /dev/wyc0");
  EXPECT_EQ(t.code, 0) << t.err;
  EXPECT_EQ(formats(), 1u);
}

// A card whose media never completes a request: a format started on it
// keeps running, and the tool finds the card busy.
class format_tool_busy : public format_host_fixture {
 protected:
  std::string profile() const override { return std::string(kProfile) + "fault.90 = power_cut any 600 cut\n"; }
};

TEST_F(format_tool_busy, ACardBusyWithAFormatIsNotDetached) {
  uwyc_control_device *dev = uwyc_open_control_device("/dev/wyc0", nullptr);
  ASSERT_NE(dev, nullptr);
  norwyn_ioctl_capacity_t cap = {};
  ASSERT_EQ(uwyc_get_capacity(dev->fd, &cap), 0);
  norwyn_ioctl_format_t f = {};
  f.capacity_sectors = cap.default_format_bytes / 512;
  f.eb_index_type = 1;
  f.cache_format = 1;
  f.sparse_format = 1;
  ASSERT_EQ(uwyc_format(dev->fd, &f), 0) << module_host().log();
  uwyc_close_control_device(dev, nullptr);
  for (const char *args : {"-y /dev/wyc0", "-y -q /dev/wyc0"}) {
    SCOPED_TRACE(args);
    const rux_test::tool_result t = run(QOR_FORMAT_BINARY, args);
    EXPECT_EQ(t.code, 7) << t.out << t.err;
    EXPECT_TRUE(has(t.err, "Error: Format on '/dev/wyc0' requires the device to be detached.")) << t.err;
  }
}

}  // namespace
