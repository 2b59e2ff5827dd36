// qor-erase-count in process against the driver double with known erase
// counts: the table rows and the statistics equal a computation made here
// from the same counts (over the listed LEBs), the retired-only report, the
// unreadable LEBs, the histogram of a corrupt count, and usage errors.
#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "card_double.h"
#include "tool_main_fixture.h"
#include "erase_count_expect.h"
#include "mel_export.h"
#include "tools/erase-count/erase_count_main.h"

namespace {

using erase_count_expect::expected_summary;
using erase_count_expect::format;

using result = rux_test::tool_result;

// Runs the tool's main function in process on a card double and compares its exit code and output
// with text built from the same counts. The base SetUp runs first; then the counts go both to the
// card and into counts_, from which the tests compute their expected rows and, through
// expected_summary, the statistics. A test that changes counts_ has to assign it to the card again
// before it calls run. Retired LEBs reach the tool by another path, the event log bytes that
// retire builds.
class erase_count : public tool_main_fixture {
 protected:
  erase_count() : tool_main_fixture("/usr/bin/qor-erase-count", erase_count_main) {}
  void SetUp() override {
    tool_main_fixture::SetUp();
    // 64 LEBs with uneven counts; one beyond 16 bits (its square is beyond 32).
    counts_.clear();
    // The remainder makes neighbours rise unevenly: LEBs 1, 2 and 3 get 7, 14 and 10, so a row
    // printed against the wrong LEB shows up.
    for (uint32_t i = 0; i < 64; ++i) counts_.push_back((i * 37u) % 11u + 3u * i);
    counts_[9] = 70000;
    cards_->card(0).erase_counts = counts_;
  }
  // LEBs retired in the driver's event log: a remove action followed by its
  // erase-count context.
  void retire(const std::set<uint32_t> &lebs) {
    mel_test::export_builder b;
    for (uint32_t l : lebs) b.failure(2, uint16_t(l), {{1, 1}}).remove(uint16_t(l)).context(1, 5);
    // The log is replaced, not extended, so an empty set leaves no LEB retired.
    cards_->drv().dev(0).mel = b.bytes;
  }
  std::vector<uint32_t> counts_;
};

TEST_F(erase_count, TableAndStatisticsOfEveryLeb) {
  result r = run({"/dev/wyc0"});
  ASSERT_EQ(r.code, 0) << r.err;
  std::string want = "Erase counts for all blocks on device '/dev/wyc0':\nBlock\tErases\n";
  std::vector<uint64_t> listed;
  for (uint32_t i = 0; i < 64; ++i) {
    want += format("%5d %8u\n", int(i), counts_[i]);
    listed.push_back(counts_[i]);
  }
  want += expected_summary(64, listed);
  EXPECT_EQ(r.out, want);
  EXPECT_EQ(r.err, "");
}

// The total printed stays 64 in each case, while minimum, maximum, average and deviation cover
// only the listed LEBs. With -b, LEBs 3 and 40 retired and 20 readable, only LEB 3 is listed: its
// count is 10, so the average is 10.00 and the deviation 0.00.
TEST_F(erase_count, ReportsThatListOnlySomeLebsDivideByThoseListed) {
  struct {
    const char *what;
    std::vector<std::string> args;
    std::set<uint32_t> retired;
    uint32_t readable;  // LEBs whose count the card reports
  } cases[] = {
      {"retired only", {"-b"}, {3, 9, 40}, 64},
      {"retired only, none retired", {"-b", "-s"}, {}, 64},
      {"unreadable LEBs", {"-s"}, {}, 10},
      {"retired and unreadable", {"-b", "-s"}, {3, 40}, 20},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    card::fill_default_card(*cards_, 0, "SN0001", "ADP01");
    cards_->card(0).erase_counts = counts_;
    cards_->card(0).reported_blocks = c.readable;
    retire(c.retired);
    result r = run([&] {
      std::vector<std::string> a = c.args;
      a.push_back("/dev/wyc0");
      return a;
    }());
    ASSERT_EQ(r.code, 0) << r.err;
    // Only the first argument is looked at, so a case that wants the retired report has to put -b
    // first.
    bool bad_only = c.args[0] == "-b";
    bool table = std::find(c.args.begin(), c.args.end(), "-s") == c.args.end();
    std::string want = format("Erase counts for %s blocks on device '/dev/wyc0':\n", bad_only ? "retired" : "all");
    if (table) want += "Block\tErases\n";
    std::vector<uint64_t> listed;
    for (uint32_t i = 0; i < 64; ++i) {
      // This test comes before the retired one: an unreadable LEB gets its line even under -b,
      // where it may not be retired, and under -s, which drops the other rows. It never enters the
      // statistics.
      if (i >= c.readable) {
        want += format("%5d NOT AVAILABLE\n", int(i));
        continue;
      }
      if (bad_only && !c.retired.count(i)) continue;
      if (table) want += format("%5d %8u\n", int(i), counts_[i]);
      listed.push_back(counts_[i]);
    }
    want += expected_summary(64, listed);
    EXPECT_EQ(r.out, want);
  }
}

TEST_F(erase_count, HistogramOfACorruptCountStaysSmall) {
  counts_[5] = 0xFFFFFFFFu;
  // Gives two LEBs the count 27, so that one bucket holds more than one LEB.
  counts_[6] = counts_[7];
  cards_->card(0).erase_counts = counts_;
  result h = run({"-H", "/dev/wyc0"});
  ASSERT_EQ(h.code, 0) << h.err;
  // The map keeps its keys ascending, which is the order the rows are expected in. There is one
  // row per distinct count, so 4294967295 adds a single row and not a range up to it.
  std::map<uint64_t, unsigned> buckets;
  std::vector<uint64_t> listed;
  for (uint32_t v : counts_) {
    ++buckets[v];
    listed.push_back(v);
  }
  std::string want = "Erase counts for all blocks on device '/dev/wyc0':\nCount\tLEBs\n";
  for (auto &[v, n] : buckets) want += format("%7llu %7u\n", (unsigned long long)v, n);
  want += expected_summary(64, listed);
  EXPECT_EQ(h.out, want);
  EXPECT_NE(h.out.find("4294967295       1\n"), std::string::npos);
  // With -H, adding -s changes nothing: the histogram is still printed.
  EXPECT_EQ(run({"-H", "-s", "/dev/wyc0"}).out, h.out);
}

TEST(erase_count_figures, SumsTakeFullWidthSquares) {
  erase_count_summary s;
  s.add(70000);
  // The square of 70000 is above 4294967295 and would wrap in 32 bits. With the 0 added, the mean
  // square is 2450000000; less 35000 squared that leaves 1225000000, whose root is 35000 again.
  EXPECT_EQ(s.sum_squares, 4900000000ull);
  s.add(0);
  EXPECT_DOUBLE_EQ(s.mean(), 35000.0);
  EXPECT_DOUBLE_EQ(s.deviation(), 35000.0);
  std::map<uint64_t, uint32_t> h = erase_count_histogram({0, 0, 0xFFFFFFFFull, 3});
  EXPECT_EQ(h, (std::map<uint64_t, uint32_t>{{0, 2}, {3, 1}, {0xFFFFFFFFull, 1}}));
}

// Exit codes tell the failures apart: 2 for wrong arguments, 3 for a device that can't be opened,
// 1 for counts that can't be read. Help exits with 0 but prints to the error stream.
TEST_F(erase_count, UsageAndUnavailableCounts) {
  result r = run({"/dev/wyc0", "/dev/wyc1"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err.rfind("Error: Wrong number of arguments\n\n", 0), 0u) << r.err;
  r = run({"-h"});
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.err.find("usage: qor-erase-count [<options>] <device-node>\n"), std::string::npos);
  r = run({"/dev/wyc7"});
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.err.rfind("Error: Unable to open /dev/wyc7: ", 0), 0u) << r.err;

  // When the request itself fails, the report still goes to standard output with each LEB marked
  // unavailable, and the empty summary follows because nothing was listed.
  cards_->drv().dev(0).fail[NORWYN_IOCTL_GET_LEB_ERASE_COUNT] = EIO;
  r = run({"-s", "/dev/wyc0"});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_EQ(r.err.rfind("Error: Unable to get erase counts for /dev/wyc0: ", 0), 0u) << r.err;
  std::string want = "Erase counts for all blocks on device '/dev/wyc0':\n";
  for (int i = 0; i < 64; ++i) want += format("%5d NOT AVAILABLE\n", i);
  want += "\nNo matching LEB's found.\n";
  EXPECT_EQ(r.out, want);
}

}  // namespace
