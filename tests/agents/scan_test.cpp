// The scanner's pure decisions with a test clock: daily slots and the
// selector's period, due times, the retention test, the tuning comparison,
// suspect pads and the degraded-pad sweep's suspects, the die error
// limit, and the error-rate assessment.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "kernel/agents/scanner/qor_scan_assess.h"
#include "kernel/agents/scanner/qor_scan_slots.h"
#include "kernel/agents/scanner/qor_scanner.h"

namespace {

constexpr uint64_t kDay = 86400;

TEST(ScanSlots, EveryEbOwnsASecondOfTheDay) {
  EXPECT_EQ(qor_scan_selector_period_us(86400), 1000000u);
  EXPECT_EQ(qor_scan_selector_period_us(1000), 86400000u);
  EXPECT_EQ(qor_scan_selector_period_us(0), 0u);
  const uint64_t day5 = 5 * kDay;
  struct Case {
    uint32_t eb, n;
    uint64_t now, slot;
  } cases[] = {
      {17, 86400, day5 + 17, day5 + 17},          // its own second
      {17, 86400, day5 + 16, day5 - kDay + 17},   // not yet today: yesterday's
      {500, 1000, day5 + 43199, day5 - kDay + 43200},
      {500, 1000, day5 + 43200, day5 + 43200},
      {0, 1000, day5, day5},
      {999, 1000, day5 + kDay - 1, day5 + 86313}, // floor(999 x 86.4)
      {3, 10, 100, 0},                            // the first day, before its second
      {3, 0, day5, 0},
  };
  for (const Case &c : cases) EXPECT_EQ(qor_scan_slot_time(c.eb, c.n, c.now), c.slot) << c.eb << "/" << c.n << " @" << c.now;
}

TEST(ScanSlots, DueAfterADayOrTheEbsOwnInterval) {
  // EB 1 of 24 owns 01:00; scanned at 23:59:59 its slot is 01:00 that day.
  const uint64_t d = 10 * kDay;
  const uint64_t slot = qor_scan_slot_time(1, 24, d + kDay - 1);
  ASSERT_EQ(slot, d + 3600);
  struct Case {
    uint32_t interval;
    uint64_t now;
    bool due;
  } cases[] = {
      {0, d + kDay - 1, false},
      {0, d + 3600 + kDay, false}, // exactly a day
      {0, d + 3600 + kDay + 1, true},
      {3600, d + 7200, false},
      {3600, d + 7201, true},      // hourly
      {0, d, false},               // a clock behind the slot
  };
  for (const Case &c : cases) EXPECT_EQ(qor_scan_eb_due(slot, c.interval, c.now), c.due) << c.interval << " @" << c.now;
}

TEST(ScanSlots, RetentionGroomingStartsAtTheMargin) {
  struct Case {
    uint64_t scaled;
    int64_t age;
    uint32_t max_err, limit;
    bool ok;
  } cases[] = {
      {864000, 10, 0, 5, true},
      {864001, 10, 0, 5, false}, // 8,640,000 - 864,001 = 7,775,999
      {0, -1, 0, 5, false},      // a time stamp in the future
      {0, 10, 6, 5, false},      // too many errors in a bank
      {9000000, 10, 0, 5, false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(qor_scan_retention_ok(8640000, c.scaled, c.age, c.max_err, c.limit), c.ok) << c.scaled << " " << c.age;
}

TEST(ScanSlots, TuningComparisonDoesNotWrap) {
  // Three billion bits examined: 32-bit products would wrap.
  EXPECT_TRUE(qor_scan_pass_better(true, 3000000000u, 1000, 3000000000u, 1001));
  EXPECT_FALSE(qor_scan_pass_better(true, 3000000000u, 1001, 3000000000u, 1000));
  EXPECT_FALSE(qor_scan_pass_better(true, 100, 5, 200, 10)); // equal rates
  EXPECT_FALSE(qor_scan_pass_better(false, 100, 0, 100, 10));
}

TEST(ScanSlots, SuspectPad) {
  uint32_t c[QOR_SCAN_PADS] = {};
  EXPECT_EQ(qor_scan_suspect_pad(c, 2), -1);
  c[3] = 9; // 4 per plane
  EXPECT_EQ(qor_scan_suspect_pad(c, 2), -1);
  c[3] = 10; // 5 per plane
  EXPECT_EQ(qor_scan_suspect_pad(c, 2), 3);
  c[1] = 11; // also 5: the lower pad wins
  EXPECT_EQ(qor_scan_suspect_pad(c, 2), 1);
  c[20] = 12;
  EXPECT_EQ(qor_scan_suspect_pad(c, 2), 20);
  EXPECT_EQ(qor_scan_suspect_pad(c, 1), 20);
}

TEST(ScanSlots, SweepSuspectsPerBankFromThePadCounters) {
  struct Case {
    const char *name;
    uint32_t banks, planes;
    std::vector<std::array<uint32_t, 3>> counts;  // {bank, pad, count}
    std::vector<int> want;                        // per bank
  };
  const Case cases[] = {
      {"no marks: no suspect", 2, 1, {}, {-1, -1}},
      {"4 per plane is not enough", 2, 2, {{0, 7, 9}}, {-1, -1}},
      {"5 per plane makes the pad suspect", 2, 2, {{0, 7, 10}}, {7, -1}},
      {"each bank on its own", 3, 1, {{0, 2, 5}, {2, 29, 255}, {1, 4, 4}}, {2, -1, 29}},
      {"the largest quotient wins, the lower pad on a tie", 1, 2, {{0, 9, 11}, {0, 3, 10}, {0, 12, 13}}, {12}},
      {"a saturated counter of a worn die", 8, 1, {{7, 0, 255}}, {-1, -1, -1, -1, -1, -1, -1, 0}},
      {"banks past the count are not looked at", 1, 1, {{1, 0, 200}}, {-1}},
  };
  for (const Case &c : cases) {
    uint8_t counts[QOR_SCAN_MAX_BANKS][QOR_SCAN_PADS] = {};
    for (const auto &k : c.counts) counts[k[0]][k[1]] = uint8_t(k[2]);
    int suspect[QOR_SCAN_MAX_BANKS];
    const uint32_t n = qor_scan_sweep_suspects(counts, c.banks, c.planes, suspect);
    uint32_t want_n = 0;
    for (uint32_t b = 0; b < c.banks; b++) {
      EXPECT_EQ(suspect[b], c.want[b]) << c.name << ", bank " << b;
      if (c.want[b] >= 0) want_n++;
    }
    EXPECT_EQ(n, want_n) << c.name;
  }
}

TEST(ScanSlots, DiesReachTheErrorLimitOnce) {
  struct Case {
    const char *name;
    uint32_t limit;
    std::vector<std::vector<uint32_t>> passes;  // errors per die, 4 dies
    std::vector<std::vector<uint32_t>> worn;    // dies newly worn after each pass
  };
  const Case cases[] = {
      {"no limit: nothing counts", 0, {{5000, 0, 0, 0}}, {{}}},
      {"below the limit", 100, {{99, 0, 50, 0}}, {{}}},
      {"reaching the limit exactly", 100, {{100, 0, 0, 0}}, {{0}}},
      {"accumulated over passes, reported once", 100, {{60, 0, 0, 10}, {40, 0, 0, 10}, {500, 0, 0, 0}},
       {{}, {0}, {}}},
      {"several dies in one pass, in die order", 10, {{0, 11, 0, 10}}, {{1, 3}}},
      {"counts past 32 bits do not wrap", 4000000000u, {{3000000000u, 0, 0, 0}, {3000000000u, 0, 0, 0}}, {{}, {0}}},
  };
  for (const Case &c : cases) {
    uint64_t accum[4] = {};
    uint8_t done[4] = {};
    for (size_t p = 0; p < c.passes.size(); p++) {
      uint32_t out[4] = {};
      const uint32_t n = qor_scan_die_limit(accum, done, c.passes[p].data(), 4, c.limit, out);
      EXPECT_EQ(std::vector<uint32_t>(out, out + n), c.worn[p]) << c.name << ", pass " << p;
    }
  }
}

struct Assess {
  qor_scan_assess_ops ops{};
  std::vector<uint32_t> marked;
  int actions = 0, cleared = 0;
  qor_scan_stats st{};
  Assess() {
    ops.ctx = this;
    ops.banks = 2;
    ops.planes = 1;
    ops.pads = 4;
    ops.rate_threshold[0] = 50;
    ops.rate_threshold[1] = 500;
    ops.mark_degraded = [](void *c, uint16_t, uint32_t chip) { ((Assess *)c)->marked.push_back(chip); };
    ops.set_action = [](void *c, uint16_t) { ((Assess *)c)->actions++; };
    ops.clear_interval = [](void *c, uint16_t) { ((Assess *)c)->cleared++; };
    st.bits = 1;
  }
  // Chip c: bits examined, reads with the given error counts.
  void chip(uint32_t c, uint32_t bits, std::vector<uint32_t> errors) {
    qor_scan_chip_stats &s = st.chip[c];
    s.bits = bits;
    for (uint32_t e : errors) {
      s.err_sum += e;
      s.err_sq += e * e;
      s.reads++;
    }
  }
  int run(int64_t age, int test_only) { return qor_eb_scan_assess_error_rates(&ops, 7, &st, age, 86400, test_only); }
};

TEST(ScanAssess, UncorrectableAndEmptyPasses) {
  Assess a;
  a.st.uncorrectable = 1;
  EXPECT_EQ(a.run(10, 0), 1);
  EXPECT_EQ(a.run(10, 1), 1);
  EXPECT_EQ(a.run(86400, 1), 0); // test only, written a day ago: no at once
  Assess b;
  b.st.bits = 0;
  EXPECT_EQ(b.run(10, 0), 0);
}

TEST(ScanAssess, BurstyChipsAreMarked) {
  Assess a;
  a.chip(5, 1000000, {8, 0, 0, 0, 0, 0, 0, 0}); // e 8, r 8: 2 x 64 < 8 x 64
  a.chip(6, 1000000, {1, 1, 1, 1, 1, 1, 1, 1}); // spread: 2 x 64 >= 8 x 8
  EXPECT_EQ(a.run(10, 1), 1);
  EXPECT_TRUE(a.marked.empty());
  EXPECT_EQ(a.run(10, 0), 1);
  EXPECT_EQ(a.marked, std::vector<uint32_t>{5});
  EXPECT_EQ(a.st.chip[5].marks, 1u);
  EXPECT_EQ(a.st.chip[5].bits, 0u);
  EXPECT_EQ(a.actions, 1);
  // On an old EB a bursty chip still asks for action but is not marked.
  Assess old;
  old.chip(5, 1000000, {8, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(old.run(90000, 0), 1);
  EXPECT_TRUE(old.marked.empty());
  EXPECT_EQ(old.actions, 1);
}

TEST(ScanAssess, RowRatesMarkTheWorstPadsWhileTheAverageIsHigh) {
  struct Case {
    const char *what;
    uint32_t threshold;
    int64_t age;
    int result;
    std::vector<uint32_t> marked;
    int actions;
  } cases[] = {
      // bank 0 pads: 100, 10, 80 errors per million -> average 63
      {"above the first threshold: worst pads go until the average falls", 50, 10, 1, {0}, 0},
      {"a lower threshold takes a second pad", 40, 10, 1, {0, 2}, 0},
      {"below it", 70, 10, 0, {}, 0},
      {"an old EB is only flagged above the second threshold", 50, 90000, 0, {}, 0},
  };
  for (const Case &c : cases) {
    Assess a;
    a.ops.rate_threshold[0] = c.threshold;
    a.chip(0, 1000000, {50, 50});
    a.chip(1, 1000000, {5, 5});
    a.chip(2, 1000000, {40, 40});
    EXPECT_EQ(a.run(c.age, 0), c.result) << c.what;
    EXPECT_EQ(a.marked, c.marked) << c.what;
    EXPECT_EQ(a.actions, c.actions) << c.what;
    EXPECT_EQ(a.cleared, 1) << c.what;
  }
  Assess hot;
  hot.chip(4, 1000, {1, 0}); // bank 1: 1000 per million
  EXPECT_EQ(hot.run(90000, 0), 1);
  EXPECT_EQ(hot.actions, 1);
  EXPECT_EQ(hot.cleared, 1);
  Assess probe;
  probe.chip(4, 1000, {1, 0});
  EXPECT_EQ(probe.run(10, 1), 1); // test only: no marks
  EXPECT_TRUE(probe.marked.empty());
}

TEST(ScanAssess, LargeCountsDoNotWrap) {
  Assess a;
  // 70,000 errors in one of 70,000 reads: e^2 = 4.9e9 overflows 32 bits.
  qor_scan_chip_stats &s = a.st.chip[1];
  s.bits = 4000000000u;
  s.err_sum = 70000;
  s.err_sq = 2450000000u; // the squares of a burst
  s.reads = 70000;
  // 2 e^2 = 9.8e9 < r x sq = 70000 x 2.45e9: bursty, found only with wide products.
  EXPECT_EQ(a.run(10, 0), 1);
  EXPECT_EQ(a.marked, std::vector<uint32_t>{1});
}

} // namespace
