// Bus timing and clock programming: conversions, the registers written for
// a timing set and part row, the ONFI timing mode, and the DRP sequence of
// the clock generator with its failures.
#include <gtest/gtest.h>

#include "kernel/brellan/nand/brellan_timing.h"
#include "kernel/port/shim/kqor_config.h"
#include "nand_fixture.h"

namespace {

using Timing = NandTest;

TEST(NandTimingConversion, CyclesAndSyncCyclesRoundUp) {
  struct row {
    uint32_t ns, hz, cycles, sync;
  };
  const row rows[] = {
      {10, 125000000, 2, 0},  {50, 125000000, 7, 1},   {40, 125000000, 5, 1},    {48, 125000000, 6, 1},
      {56, 125000000, 7, 1},  {64, 125000000, 8, 2},   {0, 125000000, 0, 0},     {8, 125000000, 1, 0},
      {500, 125000000, 63, 57}, {22000000, 200000000, 4400000, 4399994}, {1, 1000000000, 1, 0},
  };
  for (const row &r : rows) {
    EXPECT_EQ(brellan_ns_to_cycles(r.ns, r.hz), r.cycles) << r.ns << " ns at " << r.hz;
    EXPECT_EQ(brellan_ns_to_sync_cycles(r.ns, r.hz), r.sync) << r.ns << " ns at " << r.hz;
  }
}

TEST(NandTimingTable, RowsByIdWithCellFallback) {
  const uint8_t listed[5] = {0x2C, 0x88, 0x04, 0x4B, 0xA9};
  const uint8_t unlisted[5] = {0x2C, 0x88, 0x04, 0x4B, 0xAA};
  const uint8_t zero[5] = {};
  EXPECT_EQ(brellan_part_timing_row(listed, 0)->tread_ns, 34000u);
  EXPECT_EQ(brellan_part_timing_row(listed, 0)->terase_ns, 4100000u);
  EXPECT_EQ(brellan_part_timing_row(unlisted, 0)->tread_ns, 24000u);
  EXPECT_EQ(brellan_part_timing_row(unlisted, 1)->tread_ns, 34000u);
  EXPECT_EQ(brellan_part_timing_row(zero, 1)->tprog_ns, 340000u);
  EXPECT_EQ(brellan_part_timing_rows(), 36u);
  for (uint32_t cell = 0; cell < 2; cell++) {
    const brellan_part_timing *r = brellan_part_timing_row(zero, cell);
    EXPECT_EQ(r->tfourth_ns, 3000u);
    EXPECT_EQ(r->tstat_ns, 1000u);
    EXPECT_EQ(r->erase_timeout_ns, 22000000u);
  }
}

TEST_F(Timing, DefaultSetZeroAndRowZeroAt125MHz) {
  brellan_timing_defaults(&ch_);
  brellan_select_part_timing(&ch_, 0);
  brellan_timing_overrides(&ch_);
  ch_.nand_clock_hz = 125000000;
  d_.writes().clear();
  brellan_program_timing(&ch_);
  const std::vector<std::pair<uint32_t, uint32_t>> want = {
      {0x8C, 0x104},   {0xB8, 1},       {0xBC, 0},       {0xC0, 1},       {0xC4, 0},      {0x128, 0x10005},
      {0xB0, 2},       {0xF0, 0},       {0xB4, 0},       {0x108, 0},      {0xC8, 4},      {0xCC, 2},
      {0xF4, 0},       {0xF8, 0},       {0x10C, 6},      {0x114, 0},      {0x118, 10},    {0x1604, 0},
      {0x19C, 8192},   {0x180C, 57},    {0x1810, 57},    {0x1814, 3},     {0x1818, 0x90E}, {0x90, 3000},
      {0x94, 23750},   {0x98, 162500},  {0x9C, 375},     {0xA0, 125},     {0xA4, 68750},  {0xA8, 605000},
      {0xAC, 2750000},
  };
  EXPECT_EQ(d_.writes(), want);
  EXPECT_EQ(ch_.bus_hold, 8192u);
}

TEST_F(Timing, WithoutCommandTimeoutsTheirRegistersKeepTheirValues) {
  const int saved = use_command_timeouts;
  use_command_timeouts = 0;
  d_.reg(0xA4) = 11;
  d_.reg(0xA8) = 12;
  d_.reg(0xAC) = 13;
  brellan_timing_defaults(&ch_);
  brellan_select_part_timing(&ch_, 1);
  brellan_program_timing(&ch_);
  use_command_timeouts = saved;
  EXPECT_EQ(d_.reg(0xA4), 11u);
  EXPECT_EQ(d_.reg(0xA8), 12u);
  EXPECT_EQ(d_.reg(0xAC), 13u);
  EXPECT_EQ(d_.reg(0x90), brellan_ns_to_cycles(34000, 125000000));  // the default MLC row
}

TEST_F(Timing, OnfiModeByClockPeriod) {
  struct row {
    uint32_t period;
    uint8_t mode;
  };
  const row rows[] = {{11000, 0x15}, {12000, 0x14}, {14999, 0x14}, {15000, 0x13}, {19000, 0x13},
                      {20000, 0x12}, {30000, 0x11}, {49000, 0x11}, {50000, 0x10}};
  ch_.chip_enables = 2;
  ch_.sync_if[0] = true;
  for (const row &r : rows) {
    ch_.iface[0] = 0;
    ch_.clock_period_ps = r.period;
    EXPECT_TRUE(brellan_onfi_timing_mode(&ch_));  // this card does not program its clock
    EXPECT_EQ(d_.ce(0).features[0x01], r.mode) << r.period;
    EXPECT_EQ(d_.ce(1).features[0x01], r.mode) << r.period;
    EXPECT_EQ(ch_.iface[0], 2u);
    EXPECT_EQ(ch_.iface[2], 2u);
  }
  EXPECT_TRUE(logged("Unsupported ONFi timing"));
  ch_.sync_if[0] = false;
  ch_.iface[0] = 0;
  EXPECT_TRUE(brellan_onfi_timing_mode(&ch_));
  EXPECT_EQ(d_.ce(0).features[0x01], 4);
  EXPECT_EQ(ch_.iface[0], 0u);
}

TEST_F(Timing, MmcmParametersByPeriodPhaseAndFlag) {
  struct row {
    uint32_t period, phase;
    bool flag;
    uint32_t lo, hi, edge, q, m, control;
  };
  // drive 4 -> 0x40; interface word 2 -> output select 1.
  const row rows[] = {
      {13000, 1750, false, 6, 7, 1, 3, 2, 0x41}, {12000, 1375, false, 6, 6, 0, 3, 0, 0x41},
      {13000, 1750, true, 6, 7, 1, 9, 6, 0x45},  {13000, 5000, true, 6, 7, 1, 3, 2, 0x41},
      {15000, 0, true, 7, 8, 1, 11, 2, 0x45},
  };
  ch_.iface[0] = 2;
  for (const row &r : rows) {
    brellan_mmcm_record rec{};
    ASSERT_TRUE(brellan_program_mmcm(&ch_, r.period, r.phase, 4, r.flag, &rec)) << r.period;
    EXPECT_EQ(rec.lo, r.lo) << r.period;
    EXPECT_EQ(rec.hi, r.hi) << r.period;
    EXPECT_EQ(rec.edge, r.edge) << r.period;
    EXPECT_EQ(rec.q, r.q) << r.period << "/" << r.phase << "/" << r.flag;
    EXPECT_EQ(rec.m, r.m) << r.period << "/" << r.phase << "/" << r.flag;
    EXPECT_EQ(rec.phase_ns, r.phase / 1000);
    EXPECT_EQ(rec.phase_eighths, (r.phase % 1000) / 125);
    EXPECT_EQ(d_.reg(BRELLAN_REG_CLOCK_OUT), r.control);
  }
  EXPECT_TRUE(d_.drp_writes.empty());  // the record form leaves the clock alone
}

TEST_F(Timing, DrpSequenceKeepsTheBitsItMustAndSetsTheClock) {
  d_.drp()[0x0A] = 0xFFFF;  // bit 12 kept
  d_.drp()[0x0B] = 0xFFFF;  // bits 10-15 kept
  ch_.iface[0] = 2;
  ch_.nand_clock_hz = 125000000;
  ASSERT_TRUE(brellan_program_mmcm(&ch_, 13000, 1750, 4, false, nullptr));
  const uint32_t H = BRELLAN_DRP_HOLD, E = BRELLAN_DRP_ENABLE, W = BRELLAN_DRP_WRITE;
  std::vector<uint32_t> want = {H};
  const std::pair<uint32_t, uint32_t> steps[] = {{0x28, 0xFFFF}, {0x0A, 0x1187}, {0x0B, 0xFC80}, {0x0C, 0x4187},
                                                 {0x0D, 0x83},   {0x0E, 0xC187}, {0x0F, 0x81}};
  for (auto [a, v] : steps) {
    want.push_back(H | E | a << 16);
    want.push_back(H | a << 16);
    want.push_back(H | E | W | a << 16 | v);
    want.push_back(H | a << 16 | v);
  }
  want.push_back(0);
  EXPECT_EQ(d_.drp_writes, want);
  EXPECT_EQ(ch_.nand_clock_hz, 76923076u);
  EXPECT_EQ(ch_.second_clock_hz, 76923076u);
}

TEST_F(Timing, ClockFailuresLeaveTheClockAlone) {
  ch_.nand_clock_hz = 125000000;
  struct row {
    uint32_t period, phase;
    const char *message;
  };
  const row refused[] = {{0, 0, "Invalid NAND clock period - 0"},
                         {12500, 0, "MMCM Period invalid - 12500"},
                         {13000, 100, "MMCM Delay invalid - 100"}};
  for (const row &r : refused) {
    EXPECT_FALSE(brellan_program_mmcm(&ch_, r.period, r.phase, 4, false, nullptr));
    EXPECT_TRUE(logged(r.message)) << r.message;
  }
  EXPECT_TRUE(d_.drp_writes.empty());
  d_.drp_ready = false;
  EXPECT_FALSE(brellan_program_mmcm(&ch_, 13000, 1750, 4, false, nullptr));
  EXPECT_TRUE(logged("Failed to set DRP clock"));
  EXPECT_EQ(d_.drp_writes.back(), 0u);  // released after the first failed step
  d_.drp_ready = true;
  d_.drp_locks = false;
  EXPECT_FALSE(brellan_program_mmcm(&ch_, 13000, 1750, 4, false, nullptr));
  EXPECT_EQ(ch_.nand_clock_hz, 125000000u);
}

TEST_F(Timing, ApplyClockTakesTheBoardOverrides) {
  ch_.clock_programmable = true;
  ch_.clock_period_ps = 13000;
  ch_.clock_phase_ps = 1750;
  ch_.drive = 4;
  ch_.prom.period_ps = 20000;
  ch_.prom.phase_ps = 0;
  ch_.prom.drive = 2;
  ASSERT_TRUE(brellan_apply_clock(&ch_));
  EXPECT_EQ(ch_.clock_period_ps, 20000u);
  EXPECT_EQ(ch_.clock_phase_ps, 0u);
  EXPECT_EQ(ch_.nand_clock_hz, 50000000u);
  EXPECT_EQ(d_.reg(BRELLAN_REG_CLOCK_OUT) & 0xF0u, 0x20u);
  // A part without a clock of its own on a clock-programming card fails.
  ch_.prom = {};
  ch_.clock_period_ps = 0;
  EXPECT_FALSE(brellan_apply_clock(&ch_));
}

TEST_F(Timing, DumpReadsTheRegistersBack) {
  brellan_timing_defaults(&ch_);
  brellan_select_part_timing(&ch_, 0);
  ch_.nand_clock_hz = 125000000;
  brellan_program_timing(&ch_);
  brellan_dump_nand_timing(&ch_, 8);
  EXPECT_TRUE(logged("tcmd   (2,0) 15ns 66Mhz 533MBps"));
  EXPECT_TRUE(logged("taddr  (4,2) 35ns 28Mhz 228MBps"));
  EXPECT_TRUE(logged("tsel (0x00000104)"));
  EXPECT_TRUE(logged("bus_hold (8192)"));
  EXPECT_TRUE(logged("tREAD  ticks (3000) ns (24000)"));
  EXPECT_TRUE(logged("tSTAT  ticks (125) ns (1000)"));
  EXPECT_FALSE(logged("tdelay1"));
}

}  // namespace
