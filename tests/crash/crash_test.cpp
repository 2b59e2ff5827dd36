// The crash program: its oracle and sectors checked on their own, then the
// campaign over the in-process driver (a recorded run and crash points
// replayed from its NAND journal).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <random>

#include "crash_campaign.h"
#include "crash_driver.h"
#include "crash_kill.h"
#include "crash_options.h"
#include "crash_sector.h"
#include "kernel/port/shim/kqor_config.h"
#include "temp_root.h"

namespace crash {
namespace {

// ---- sectors ----

// A sector reads back as what it was written as; any damage a crash can
// leave (a flipped bit anywhere, a torn tail of 0xFF, another run's or
// LBA's sector) is not taken for a valid sector of the right place.
TEST(CrashSector, DamageIsNeverTakenForTheRightSector) {
  uint8_t s[kSectorBytes];
  fill_sector(s, 5, 1234, 77);
  sector_view v = classify(s, 5);
  ASSERT_EQ(v.kind, sector_view::valid);
  EXPECT_EQ(v.lba, 1234u);
  EXPECT_EQ(v.gen, 77u);
  EXPECT_EQ(classify(s, 6).kind, sector_view::garbage) << "another run's sector";
  for (size_t bit = 0; bit < kSectorBytes * 8; bit += 37) {
    uint8_t d[kSectorBytes];
    std::memcpy(d, s, sizeof d);
    d[bit / 8] ^= uint8_t(1u << (bit % 8));
    EXPECT_EQ(classify(d, 5).kind, sector_view::garbage) << "bit " << bit;
  }
  uint8_t t[kSectorBytes];
  std::memcpy(t, s, sizeof t);
  std::memset(t + 256, 0xFF, kSectorBytes - 256);
  EXPECT_EQ(classify(t, 5).kind, sector_view::garbage) << "torn tail";
  std::memset(t, 0, sizeof t);
  EXPECT_EQ(classify(t, 5).kind, sector_view::zero);
  t[100] = 1;
  EXPECT_EQ(classify(t, 5).kind, sector_view::garbage) << "nearly zeros";
}

// ---- oracle ----

sector_view gen_of(uint64_t lba, uint64_t gen) {
  sector_view v;
  v.kind = gen ? sector_view::valid : sector_view::zero;
  v.lba = lba, v.gen = gen;
  return v;
}

// One LBA's history (journal positions in brackets):
//   write g1 [10, 20], flush [25, 30], write g2 [40, 50], write g3 failed
//   [60, -], trim [70, 75], write g4 [80, 90], flush [95, 100], trim
//   [105, 108], clean detach [110, 120]; with and without persistent trim.
TEST(CrashOracle, WhatAnLbaMayReadAtEachPoint) {
  struct row {
    size_t point;
    std::vector<uint64_t> persistent, plain;
  } rows[] = {
      {0, {0}, {0}},                          // the format's zeros
      {10, {0}, {0}},                         // g1 not submitted before the point
      {11, {0, 1}, {0, 1}},                   // g1 in flight
      {29, {0, 1}, {0, 1}},                   // returned, not flushed yet
      {30, {1}, {1}},                         // flushed
      {41, {1, 2}, {1, 2}},                   // g2 in flight
      {61, {1, 2, 3}, {1, 2, 3}},             // g3 failed: possible, never required
      {71, {0, 1, 2, 3}, {0, 1, 2, 3}},       // a trim in flight reads zeros
      {99, {0, 1, 2, 3, 4}, {0, 1, 2, 3, 4}}, // g4 not yet durable
      {100, {4}, {4}},                        // flushed: the older values are gone
      {106, {0, 4}, {0, 4}},                  // the last trim in flight
      {119, {0, 4}, {0, 4}},                  // returned, not flushed
      {120, {0}, {0, 4}},                     // the detach keeps it only with its note
  };
  for (bool persistent : {true, false}) {
    SCOPED_TRACE(persistent ? "persistent trim" : "plain trim");
    oracle o(4, persistent);
    o.write(2, 1, 1, 10, 20);
    o.flush(25, 30);
    o.write(2, 1, 2, 40, 50);
    o.write(2, 1, 3, 60, kNever);
    o.trim(2, 1, 70, 75);
    o.write(2, 1, 4, 80, 90);
    o.flush(95, 100);
    o.trim(2, 1, 105, 108);
    o.flush(110, 120, true);
    for (const row &r : rows)
      EXPECT_EQ(o.allowed_values(2, r.point), persistent ? r.persistent : r.plain) << "point " << r.point;
    std::string why;
    EXPECT_TRUE(o.allowed(2, 61, gen_of(2, 3), &why));
    EXPECT_FALSE(o.allowed(2, 30, gen_of(2, 0), &why)) << "zeros after a flushed write";
    EXPECT_NE(why.find("allowed: generation 1"), std::string::npos) << why;
    EXPECT_FALSE(o.allowed(2, 100, gen_of(2, 2), &why)) << "an older generation";
    EXPECT_FALSE(o.allowed(2, 100, gen_of(3, 4), &why)) << "another LBA's sector";
    sector_view junk;
    EXPECT_FALSE(o.allowed(2, 100, junk, &why)) << "garbage";
    EXPECT_EQ(o.allowed_values(1, 120), std::vector<uint64_t>{0}) << "never written";
    // A live read (no crash) must see the newest returned value.
    EXPECT_EQ(o.live_values(2), std::vector<uint64_t>{0});
    EXPECT_FALSE(o.allowed(2, kNever, gen_of(2, 4), &why)) << "a trimmed LBA reading its data live";
  }
}

// Under the stricter rule a returned write is durable at once.
TEST(CrashOracle, AckDurableMakesReturnedWritesDurable) {
  oracle o(1, true, true);
  o.write(0, 1, 1, 10, 20);
  o.write(0, 1, 2, 30, kNever);
  EXPECT_EQ(o.allowed_values(0, 19), (std::vector<uint64_t>{0, 1}));
  EXPECT_EQ(o.allowed_values(0, 20), (std::vector<uint64_t>{1}));
  EXPECT_EQ(o.allowed_values(0, 31), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(o.live_values(0), (std::vector<uint64_t>{1, 2})) << "a failed write may or may not have landed";
}

TEST(CrashWorkload, TheSameSeedGivesTheSameOperations) {
  workload_shape s;
  const auto a = make_workload(9, s), b = make_workload(9, s), c = make_workload(10, s);
  ASSERT_EQ(a.size(), s.ops);
  bool differs = false;
  uint32_t writes = 0, big = 0;
  for (size_t i = 0; i < a.size(); i++) {
    EXPECT_EQ(describe(a[i]), describe(b[i]));
    differs |= describe(a[i]) != describe(c[i]);
    if (a[i].kind == workload_op::write) {
      writes++;
      big += a[i].count > 64;
      EXPECT_GE(a[i].count, 1u);
      EXPECT_LE(a[i].count, 128u);
      EXPECT_LE(a[i].lba + a[i].count, s.lbas);
    }
  }
  EXPECT_TRUE(differs);
  EXPECT_GT(writes, s.ops / 2);
  EXPECT_GT(big, 0u);
}

// ---- the campaign ----

void Report(const char *what, const counts &c) {
  std::cout << "crash " << what << ": " << c.summary() << std::endl;
}

// A recorded run, then crash points replayed from its journal. Every clean
// end (the format's and each clean detach's) must attach and pass; points
// that need the log scan count as skipped until the driver has one.
TEST(CrashCampaign, PrefixReplay) {
  const options &opt = campaign_options();
  rux_test::temp_root root("crash-replay");
  ASSERT_FALSE(root.dir().empty());
  workload_shape shape;
  shape.ops = opt.ops;
  shape.groom_pressure_ebs = opt.pressure_tenths / 10.0;
  if (!opt.trims) shape.trim_percent = 0;
  shape.persistent_trim = opt.ptrim;
  const int saved_low_water = groomer_low_water_delta_hpcnt, saved_high_water = groomer_high_water_delta_hpcnt;
  const int saved_disable = disable_groomer;
  if (!opt.groomer) disable_groomer = 1;
  run_record run;
  std::string err;
  ASSERT_TRUE(record_run(root.path("/cards/0"), opt.seed, shape, &run, &err, opt.ack_durable))
      << err << "\nbefore that: " << run.writes << " writes (" << run.failed_writes << " failed), "
      << run.live.summary();
  std::cout << "crash run: seed " << opt.seed << ", " << run.journal.size() << " journal records, " << run.writes
            << " writes (" << run.failed_writes << " failed), " << run.truth.groups() << " atomic groups, "
            << run.trims << " trims, " << run.flushes
            << " flushes, " << run.cycles << " detach and attach cycles" << std::endl;
  Report("live", run.live);
  EXPECT_EQ(run.live.violations, 0u) << run.live.summary();
  std::cout << "crash reclaims: groomer water-mark settings " << run.groom_low_hpcnt << " and " << run.groom_high_hpcnt << ", reclaims "
            << reclaim_erases(run).size() << std::endl;
  std::vector<crash_point> points = sample_points(run, opt.points, opt.seed);
  if (opt.only) {
    crash_point one;
    one.prefix = opt.only;
    one.torn = opt.torn != 0;
    one.tear = uint8_t(opt.torn ? opt.torn - 1 : 0);
    one.clean = std::find(run.clean_points.begin(), run.clean_points.end(), opt.only) != run.clean_points.end();
    one.roads = opt.only >= run.formatted_at;
    points = {one};
  }
  counts all;
  size_t clean = 0;
  for (const crash_point &p : points) {
    counts one;
    replay_point(run, p, root.path("/replay"), &one);
    if (p.clean) {
      clean++;
      EXPECT_EQ(one.passed, 1u) << "clean end at " << p.prefix << " did not pass: " << one.summary();
    }
    all.add(one);
  }
  Report("prefix replay", all);
  groomer_low_water_delta_hpcnt = saved_low_water;
  groomer_high_water_delta_hpcnt = saved_high_water;
  disable_groomer = saved_disable;
  if (!opt.only) { EXPECT_GT(clean, 1u); }
  EXPECT_EQ(all.violations, 0u) << all.summary();
  EXPECT_EQ(all.tried, points.size());
}

}  // namespace
}  // namespace crash

namespace crash {
namespace {

// Kill runs: the module host killed at random moments while the disk file
// is written (every other one after a power cut at a media operation); the
// driver restarted over the card must satisfy the oracle.
TEST(CrashCampaign, KillRuns) {
  const options &opt = campaign_options();
  counts all;
  std::mt19937_64 rng(opt.seed ^ 0xC0FFEEull);
  workload_shape shape;
  shape.ops = 4000;
  shape.atomic_percent = 0;  // the disk file takes no atomic writes
  for (uint32_t k = 0; k < opt.kills; k++) {
    rux_test::temp_root root("crash-kill");
    ASSERT_FALSE(root.dir().empty());
    std::string skip;
    const auto after = std::chrono::microseconds(rng() % 400000);
    // Every other run cuts the card's power at a media operation first.
    const uint64_t cut = k % 2 ? 1 + rng() % 3000 : 0;
    if (!kill_run(root.dir(), opt.seed + k, shape, after, cut, &all, &skip)) GTEST_SKIP() << skip;
  }
  Report("kill runs", all);
  EXPECT_EQ(all.violations, 0u) << all.summary();
  EXPECT_EQ(all.tried, opt.kills);
}

}  // namespace
}  // namespace crash
