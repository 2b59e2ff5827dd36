// Driver logging, assertions, error names and the debug formatters, read
// back from the captured kernel log.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/port/shim/kqor_log.h"
#include "platform/klog.h"

namespace {

using Lines = std::vector<std::string>;

// Each test reads exactly the lines of its own load generation.
class PortLog : public ::testing::Test {
 protected:
  // Starting a new generation gives lines() an empty list, so text logged by earlier tests does
  // not reach the comparisons.
  void SetUp() override { gen_ = platform_klog_begin_load(); }
  Lines lines() const { return platform_klog_lines(gen_); }
  uint64_t gen_ = 0;
};

// number is the positive errno value. The tests negate it before the call, as the translators take
// errors as negative numbers.
struct ErrRow {
  int number;
  const char *symbol;
  const char *message;
};

// The numbers come from the host's <errno.h> and the symbols from the
// macro names, so the table is checked against an independent source.
#define HOST(e, msg) {e, #e, msg}
// Rows must stay in ascending order, since a later test compares them with the driver's table
// index by index. #e keeps the macro's name while plain e expands to its number. The last three
// rows carry literal numbers, which the first test also checks against the macros of the same
// names.
const ErrRow kRows[] = {
    HOST(EPERM, "Operation not permitted"),
    HOST(ENOENT, "No such file or directory"),
    HOST(ESRCH, "No such process"),
    HOST(EINTR, "Interrupted system call"),
    HOST(EIO, "I/O error"),
    HOST(ENXIO, "No such device or address"),
    HOST(E2BIG, "Argument list too long"),
    HOST(ENOEXEC, "Exec format error"),
    HOST(EBADF, "Bad file number"),
    HOST(ECHILD, "No child processes"),
    HOST(EAGAIN, "Try again"),
    HOST(ENOMEM, "Out of memory"),
    HOST(EACCES, "Permission denied"),
    HOST(EFAULT, "Bad address"),
    HOST(EBUSY, "Device or resource busy"),
    HOST(EEXIST, "File exists"),
    HOST(EXDEV, "Cross-device link"),
    HOST(ENODEV, "No such device"),
    HOST(ENOTDIR, "Not a directory"),
    HOST(EISDIR, "Is a directory"),
    HOST(EINVAL, "Invalid argument"),
    HOST(ENFILE, "File table overflow"),
    HOST(EMFILE, "Too many open files"),
    HOST(ENOTTY, "Not a typewriter"),
    HOST(EFBIG, "File too large"),
    HOST(ENOSPC, "No space left on device"),
    HOST(ESPIPE, "Illegal seek"),
    HOST(EROFS, "Read-only file system"),
    HOST(EMLINK, "Too many links"),
    HOST(EPIPE, "Broken pipe"),
    HOST(EDOM, "Math argument out of domain of func"),
    HOST(ERANGE, "Math result not representable"),
    {1024, "EUNCORRECTABLEECC", "Uncorrectable ECC error"},
    {1025, "EUECC_BMOK", "Uncorrectable ECC error"},
    {1027, "EECC_VALIDATION_FAIL", "ECC validation failure"},
};
#undef HOST

// A number without a row would log an error line, so the empty log at the end also shows that each
// lookup found its row.
TEST_F(PortLog, EveryErrorRowTranslatesWithoutLogging) {
  for (const ErrRow &r : kRows) {
    SCOPED_TRACE(r.symbol);
    EXPECT_STREQ(iqor_strerror(-r.number), r.message);
    EXPECT_STREQ(iqor_strerror_sym(-r.number), r.symbol);
  }
  EXPECT_EQ(EUNCORRECTABLEECC, 1024);
  EXPECT_EQ(EUECC_BMOK, 1025);
  EXPECT_EQ(EECC_VALIDATION_FAIL, 1027);
  EXPECT_TRUE(lines().empty());
}

TEST_F(PortLog, TableRowsAreTheListInAscendingOrderWithTerminator) {
  const unsigned rows = sizeof kRows / sizeof kRows[0];
  // With the 35 rows here the count is 37: index 0 is ENONE, 1 to 35 are the rows and 36 is the
  // terminator.
  ASSERT_EQ(qor_strerror_entry_count, rows + 2);  // plus ENONE and the terminator
  EXPECT_EQ(qor_strerror_entries[0].error, 0);
  EXPECT_STREQ(qor_strerror_entries[0].symbol, "ENONE");
  for (unsigned i = 0; i < rows; i++) {
    EXPECT_EQ(qor_strerror_entries[i + 1].error, kRows[i].number);
    // Each row is compared with the one before it, the first with ENONE at 0, so duplicates fail
    // as well as wrong order.
    EXPECT_GT(qor_strerror_entries[i + 1].error, qor_strerror_entries[i].error);
  }
  const qor_strerror_entry &end = qor_strerror_entries[rows + 1];
  // The cast compares the terminator's bits, so the check holds whether the field is signed or
  // not.
  EXPECT_EQ(static_cast<uint32_t>(end.error), 0xFFFFFFFFu);
  EXPECT_STREQ(end.symbol, "EUNKNOWN");
  EXPECT_STREQ(end.message, "Unknown error");
}

TEST_F(PortLog, ZeroAndPositiveNumbersAreNoError) {
  // The sign decides, not the value: 5 is EIO and 1024 is EUNCORRECTABLEECC, but without the minus
  // both count as success.
  for (int e : {0, 5, 1024, INT_MAX}) {
    EXPECT_STREQ(iqor_strerror(e), "No error");
    EXPECT_STREQ(iqor_strerror_sym(e), "ENONE");
  }
  EXPECT_TRUE(lines().empty());
}

// The cases sit in gaps of the table (15, 26, 1026), just outside its blocks (35, 1023) and far
// beyond it. INT_MIN has a magnitude of 2147483648, which does not fit an int, so the logged
// number has to be formed and printed as unsigned.
TEST_F(PortLog, NumbersWithoutRowLogOncePerTranslation) {
  struct {
    int e;
    const char *line;
  } cases[] = {
      {-15, "<3>qorerr Unable to find translation for errno 15"},
      {-26, "<3>qorerr Unable to find translation for errno 26"},
      {-35, "<3>qorerr Unable to find translation for errno 35"},
      {-1023, "<3>qorerr Unable to find translation for errno 1023"},
      {-1026, "<3>qorerr Unable to find translation for errno 1026"},
      {-1030, "<3>qorerr Unable to find translation for errno 1030"},
      {-4096, "<3>qorerr Unable to find translation for errno 4096"},
      {INT_MIN, "<3>qorerr Unable to find translation for errno 2147483648"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.e);
    uint64_t mark = platform_klog_mark();
    EXPECT_STREQ(iqor_strerror(c.e), "Unknown error");
    EXPECT_EQ(platform_klog_lines_since(mark), Lines{c.line});
    // A fresh mark separates the two calls, so each must log its own line; a message suppressed as
    // a repeat would fail here.
    mark = platform_klog_mark();
    EXPECT_STREQ(iqor_strerror_sym(c.e), "EUNKNOWN");
    EXPECT_EQ(platform_klog_lines_since(mark), Lines{c.line});
  }
}

TEST_F(PortLog, PrintKeepsPrefixesAndReturnsLength) {
  // The result counts the whole text with level marker and line end: "<3>qorerr bad 7\n" is 16
  // characters. For the info and debug calls it includes the 10-character prefix they add, so "up
  // now\n" gives 10 + 7 = 17.
  EXPECT_EQ(kqor_print("<3>qorerr bad %d\n", 7), 16);
  EXPECT_EQ(kqor_info("up %s\n", "now"), 17);
  EXPECT_EQ(kqor_dbg("x\n"), 12);
  kqor_dev_err("wyc3", "channel %d failed\n", 2);
  kqor_dev_info(nullptr, "no name\n");
  kqor_dev_dbg("", "empty name\n");
  EXPECT_EQ(lines(), (Lines{"<3>qorerr bad 7", "<6>qorinf up now", "<7>qordbg x",
                            "<3>qorerr wyc3: channel 2 failed", "<6>qorinf wyc??: no name",
                            "<7>qordbg wyc??: empty name"}));
}

TEST_F(PortLog, LongTextIsNotTruncated) {
  std::string body(3000, 'a');
  // The odd byte in the middle makes a lost or repeated chunk visible, which a run of equal
  // letters would show only by its length.
  body[1500] = 'b';
  EXPECT_EQ(kqor_print("<6>qorinf %s\n", body.c_str()), 10 + 3000 + 1);
  EXPECT_EQ(lines(), Lines{"<6>qorinf " + body});
}

TEST_F(PortLog, PiecesWithoutLineEndJoinUntilNextLevel) {
  kqor_print("<6>qorinf a=");
  kqor_print("%d,", 1);
  kqor_print("b=2\n");
  // This text has no line end, so the level marker of the next print is what closes it. The pieces
  // above have no marker and therefore join into one line.
  kqor_print("<3>qorerr no end");
  kqor_print("<6>qorinf next\n");
  EXPECT_EQ(lines(), (Lines{"<6>qorinf a=1,b=2", "<3>qorerr no end", "<6>qorinf next"}));
}

// The function name and the condition text are part of the expected message, so renaming this
// function or rewording the condition changes what the tests below must match.
int assert_site(int v) {
  kassert(v == 1);
  return v;
}

TEST_F(PortLog, NonfatalAssertionCountsAndCarriesOn) {
  // Set for this test only and put back to 0 after the last failing call, as the flag is global
  // and would carry over into other tests.
  make_assert_nonfatal = 1;
  // Three passes and one failure give "1 bad, 3 good"; one more pass and one more failure give "2
  // bad, 4 good". Statistics are printed only with a failure, hence two such lines.
  for (int i = 0; i < 3; i++)
    assert_site(1);
  EXPECT_EQ(assert_site(2), 2);  // returned: the caller carries on
  assert_site(1);
  EXPECT_EQ(assert_site(3), 3);
  make_assert_nonfatal = 0;

  Lines got = lines();
  std::vector<size_t> fails, stats;
  // Only lines that start with the text count. Indexes are kept rather than strings so that the
  // order of message, statistics and backtrace can be checked.
  for (size_t i = 0; i < got.size(); i++) {
    if (got[i].find("<3>qorerr brellan: assertion failed ") == 0)
      fails.push_back(i);
    if (got[i].find("<3>qorerr ASSERT STATISTICS") == 0)
      stats.push_back(i);
  }
  ASSERT_EQ(fails.size(), 2u);
  ASSERT_EQ(stats.size(), 2u);
  // "file:line:function: condition", the statistics right after it, then a
  // backtrace.
  const std::string &f = got[fails[0]];
  EXPECT_NE(f.find("port_log_test.cpp:"), std::string::npos) << f;
  EXPECT_NE(f.find(":assert_site: v == 1"), std::string::npos) << f;
  EXPECT_EQ(f.substr(f.size() - 8), ": v == 1");
  EXPECT_EQ(stats[0], fails[0] + 1);
  EXPECT_EQ(got[stats[0]], "<3>qorerr ASSERT STATISTICS: 1 bad, 3 good");
  EXPECT_EQ(got[stats[1]], "<3>qorerr ASSERT STATISTICS: 2 bad, 4 good");
  // Guards the index used next: without a line after the statistics the lookup would run past the
  // vector.
  ASSERT_LT(stats[0] + 1, got.size());
  EXPECT_EQ(got[stats[0] + 1].find("Backtrace"), 0u) << got[stats[0] + 1];
}

using PortLogDeathTest = PortLog;

TEST_F(PortLogDeathTest, FatalAssertionStopsTheSystem) {
  // In this style the child process runs the test again from its start instead of going on from a
  // fork, which matters when other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  make_assert_nonfatal = 0;
  // The pattern fixes the order of the output: the assertion text, then "Failed at" with a
  // position in main.cpp, then the panic line. "(.|\n)*" lets other lines stand between them.
  EXPECT_DEATH(assert_site(0),
               "brellan: assertion failed .*port_log_test.cpp:[0-9]+:assert_site: v == 1"
               "(.|\n)*Failed at .*main.cpp:[0-9]+(.|\n)*PANIC: halvoria-rux");
}

TEST_F(PortLog, HexDumpSixteenBytesPerLine) {
  // 33 bytes make two full lines and one byte over. Multiplying by 17 repeats the hex digit (0x11,
  // 0x22) and wraps after 0xff: byte 16 is 272, stored as 0x10, so the second line differs from
  // the first.
  uint8_t buf[33];
  for (unsigned i = 0; i < sizeof buf; i++)
    buf[i] = static_cast<uint8_t>(i * 17);
  // Each byte is followed by a space, the last one too, so the expected lines end in a blank.
  const std::string l16 =
      "<7>qordbg lbl: 00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff ";
  struct {
    uint32_t len;
    Lines want;
  } cases[] = {
      {0, {}},
      {1, {"<7>qordbg lbl: 00 "}},
      {16, {l16}},
      {17, {l16, "<7>qordbg lbl: 10 "}},
      {33, {l16, "<7>qordbg lbl: 10 21 32 43 54 65 76 87 98 a9 ba cb dc ed fe 0f ",
            "<7>qordbg lbl: 20 "}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.len);
    uint64_t mark = platform_klog_mark();
    kqor_hexdump("lbl", buf, c.len);
    EXPECT_EQ(platform_klog_lines_since(mark), c.want);
  }
}

// The top three bits of the opcode choose the length: 0x12 is group 0 with 6 bytes, 0x28 and 0x5A
// are groups 1 and 2 with 10, 0xA8 is group 5 with 12, and groups 3, 4, 6 and 7 give 16.
TEST_F(PortLog, CdbLengthFollowsGroupCode) {
  struct {
    uint8_t op;
    unsigned len;
  } cases[] = {{0x12, 6},  {0x00, 6},  {0x28, 10}, {0x2A, 10}, {0x5A, 10}, {0x60, 16},
               {0x88, 16}, {0x9E, 16}, {0xA8, 12}, {0xA0, 12}, {0xC0, 16}, {0xFF, 16}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.op);
    uint8_t cdb[16];
    // Bytes 1 to 15 become 0xB1 to 0xBF, all different, so a skipped or repeated byte shows in the
    // text.
    for (unsigned i = 0; i < 16; i++)
      cdb[i] = static_cast<uint8_t>(i ? 0xB0 + i : c.op);
    std::string want;
    for (unsigned i = 0; i < c.len; i++) {
      char b[4];
      // The separator goes between bytes only, so the last one has no trailing space.
      snprintf(b, sizeof b, i + 1 < c.len ? "%02x " : "%02x", cdb[i]);
      want += b;
    }
    char out[64];
    // With no zero byte in the buffer beforehand, the string comparison below depends on the
    // formatter writing its own terminator.
    memset(out, 'Z', sizeof out);
    EXPECT_EQ(kqor_cdb_length(c.op), c.len);
    // The result is 2 for 6, 10, 12 and 16 byte commands alike, so it cannot be used as the length
    // of the text.
    EXPECT_EQ(kqor_format_cdb(out, sizeof out, cdb), 2);
    EXPECT_EQ(std::string(out), want);
  }
}

TEST_F(PortLog, CdbFormatterNeverWritesPastItsBuffer) {
  const uint8_t cdb[16] = {0x88, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  // Sixteen bytes print as 16 * 3 - 1 = 47 characters, and 48 with the terminator. Size 48 just
  // fits, 47 loses the last digit, 2 leaves "8" and 1 leaves an empty string.
  for (size_t size : {1u, 2u, 3u, 5u, 46u, 47u, 48u}) {
    SCOPED_TRACE(size);
    std::vector<char> out(size, 'Z');  // exact size: ASan sees any overrun
    kqor_format_cdb(out.data(), size, cdb);
    std::string full = "88 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f";
    EXPECT_EQ(std::string(out.data()), full.substr(0, size - 1));
  }
  // With size 0 there is no room even for a terminator, so a null buffer is allowed.
  EXPECT_EQ(kqor_format_cdb(nullptr, 0, cdb), 0);
}

}  // namespace
