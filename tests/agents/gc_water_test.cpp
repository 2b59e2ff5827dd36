// Water marks, urgency, the groom rate curve (in 64-bit arithmetic), the
// pacing credit, the effectiveness averages, the selector's candidate
// choice and the oldest-LEB pass.
#include <cerrno>
#include <climits>

#include "agents_fixture.h"
#include "kernel/agents/selector/qor_gc_idle.h"
#include "kernel/agents/selector/qor_gc_select.h"
#include "kernel/agents/gc/qor_gc_water.h"
#include "platform/klog.h"

using namespace agentstest;

namespace {

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new logtest::ObjEnvironment);

uint64_t units(GcLog &g) { return g.log()->lebs.layout.units_per_eb; }

TEST(GcWater, MarksAndUrgencyAtTheHighWaterMark) {
  GcLog g;
  g.world.md_blocks = 3;
  const uint64_t u = units(g);
  // 512-byte sectors: 8 units per 4 KiB metadata block.
  EXPECT_EQ(qor_gc_runway(g.gc), 3 * 8 + 5 * u);
  // The default deltas of a 1000-sector log are below U: raised to U.
  EXPECT_EQ(g.gc->low_water_delta, u);
  EXPECT_EQ(g.gc->high_water_delta, u);
  const uint64_t high = qor_gc_high_water(g.gc);
  EXPECT_EQ(high, 3 * 8 + 7 * u);
  // Only a running gc tracks urgency.
  qor_gc_update_urgency(g.gc, 0);
  EXPECT_EQ(g.gc->urgent, 0u);
  ASSERT_EQ(qor_gc_start(g.gc), 0);
  struct Case {
    uint64_t free;
    uint32_t urgent;
  } cases[] = {{high + 1, 0}, {high, 1}, {high + 1, 0}, {0, 1}, {UINT64_MAX, 0}};
  for (const Case &c : cases) {
    const int wakes = g.world.selector_wakes;
    qor_gc_update_urgency(g.gc, c.free);
    EXPECT_EQ(g.gc->urgent, c.urgent) << c.free;
    EXPECT_EQ(g.world.selector_wakes - wakes, (int)c.urgent) << c.free;
  }
}

TEST(GcWater, DeltasFromTheParametersAndTheirFloor) {
  GcLog g;
  const uint64_t u = units(g);
  g.log()->lebs.info.capacity_sectors = 10000000;
  qor_gc_set_water_deltas(g.gc);
  EXPECT_EQ(g.gc->low_water_delta, 1000u);     // 1 / 10000 of the base
  EXPECT_EQ(g.gc->high_water_delta, 160000u);  // 160 / 10000
  // The product does not overflow for a huge base.
  g.log()->lebs.info.capacity_sectors = UINT64_MAX;
  qor_gc_set_water_deltas(g.gc);
  EXPECT_EQ(g.gc->high_water_delta, UINT64_MAX / 10000 * 160 + UINT64_MAX % 10000 * 160 / 10000);
  // Cache and sparse formats take the capacity in units as the base.
  g.log()->lebs.info.sparse_format = 1;
  qor_gc_set_water_deltas(g.gc);
  const uint64_t cap = qor_log_capacity(&g.log()->lebs);
  EXPECT_EQ(g.gc->high_water_delta, std::max<uint64_t>(cap * 160 / 10000, u));
  EXPECT_EQ(qor_gc_set_low_water_delta(g.gc, u - 1), -EINVAL);
  EXPECT_EQ(qor_gc_set_high_water_delta(g.gc, u), 0);
  EXPECT_EQ(g.gc->high_water_delta, u);
}

TEST(GcWater, NeedsSpace) {
  GcLog g;
  qor_log_lebs *l = &g.log()->lebs;
  struct Case {
    const char *what;
    uint32_t enabled, urgent;
    int32_t state;
    uint64_t target;
    bool oldest_is_append;
    bool need;
  } cases[] = {
      {"idle", 1, 0, QOR_LOG_RUNNING, 0, false, false},
      {"urgent", 1, 1, QOR_LOG_RUNNING, 0, false, true},
      {"disabled", 0, 1, QOR_LOG_RUNNING, 0, false, false},
      {"only the append LEB", 1, 1, QOR_LOG_RUNNING, 0, true, false},
      {"compacting below target", 1, 0, QOR_LOG_COMPACTING, UINT64_MAX, false, true},
      {"compacting at target", 1, 0, QOR_LOG_COMPACTING, 0, false, false},
  };
  const uint16_t head = l->head;
  for (const Case &c : cases) {
    g.gc->enabled = c.enabled;
    g.gc->urgent = c.urgent;
    g.gc->compaction_target = c.target == UINT64_MAX ? l->free_units + 1 : l->free_units;
    g.t.force_state(c.state);
    l->head = c.oldest_is_append ? l->tail : head;
    EXPECT_EQ(qor_gc_needs_space(g.gc), c.need) << c.what;
  }
  l->head = head;
}

TEST(GcRate, CurveBetweenTheMarks) {
  // low 1000, high 2000: x = (high - f) x 1000 / 1000.
  struct Case {
    uint64_t f;
    uint32_t r;
  } cases[] = {
      {5000, 10},   // above the high-water mark
      {2000, 10},   // at it
      {1500, 19},   // x 500: c 125, p 1
      {1100, 3876}, // x 900: c 729, p 387
      {1000, 10000},
      {0, 10000},   // below the low-water mark
  };
  for (const Case &c : cases) EXPECT_EQ(qor_gc_rate_factor(c.f, 1000, 2000), c.r) << c.f;
}

TEST(GcRate, WeightAndTheProductIn64Bits) {
  struct W {
    uint32_t u;
    uint64_t w;
  } ws[] = {{0, 0}, {5000, 199}, {6666, 398}, {10000, 2000000}, {20000, 2000000}};
  for (const W &c : ws) EXPECT_EQ(qor_gc_rate_weight(c.u), c.w) << c.u;
  // r x w beyond the signed 32-bit range: the full product, not a wrapped one.
  EXPECT_EQ(qor_gc_rate_combine(10000, 2000000), 200000000u);
  EXPECT_EQ(qor_gc_rate_combine(1074, 2000000), 21480000u);
  // Limited to the rate's width (the pace value negates it).
  EXPECT_EQ(qor_gc_rate_combine(0x7FFFFFFFull, 2000000), QOR_GC_RATE_LIMIT);
  EXPECT_EQ(qor_gc_rate_combine(0, 2000000), 1u);
  // A raised maximum cannot overflow the curve either.
  const uint32_t saved = qor_groom_rate_max;
  qor_groom_rate_max = 0xFFFFFFFFu;
  EXPECT_EQ(qor_gc_rate_factor(0, 1000, 2000), QOR_GC_RATE_LIMIT);
  qor_groom_rate_max = saved;
  const uint32_t e = qor_groom_rate_exponent;
  qor_groom_rate_exponent = 40; // limited to 5
  EXPECT_EQ(qor_gc_rate_factor(0, 1000, 2000), 10000u);
  qor_groom_rate_exponent = e;
}

TEST(GcRate, ComputedForALeb) {
  GcLog g;
  const uint16_t leb = 3;
  const uint64_t cap = qor_log_eb_capacity(&g.log()->lebs, leb);
  g.set_valid(leb, (uint32_t)cap); // a full LEB: u = (10000 + 2 x 5000) / 3 = 6666
  g.log()->lebs.free_units = 1ull << 40;
  EXPECT_EQ(qor_gc_compute_rate(g.gc, leb), 39u); // r 10, w 398
  g.log()->lebs.free_units = 0;
  g.set_valid(g.log()->lebs.tail, (uint32_t)qor_log_eb_capacity(&g.log()->lebs, g.log()->lebs.tail));
  EXPECT_EQ(qor_gc_compute_rate(g.gc, leb), 39800u); // r 10000
  EXPECT_EQ(g.gc->rate, 39800u);
  // The room left in the append LEB counts as free space.
  g.set_valid(g.log()->lebs.tail, 0);
  g.log()->lebs.free_units = 1ull << 40;
  EXPECT_EQ(qor_gc_compute_rate(g.gc, leb), 39u);
  // An urgently queued LEB always gets 800, and the credit restarts.
  g.gc->credit = 1234;
  ASSERT_EQ(qor_leb_request_groom(g.gc, leb), 0);
  EXPECT_EQ(qor_gc_compute_rate(g.gc, leb), QOR_GC_URGENT_RATE);
  EXPECT_EQ(g.gc->credit, 0);
  qor_gc_reset_rate(g.gc);
  EXPECT_EQ(g.gc->rate, 0u);
}

TEST(GcPacing, CreditOfHostAndGroomerRequests) {
  GcLog g;
  g.gc->rate = 50;
  struct Step {
    uint32_t type, flags;
    uint64_t bytes;
    int force;
    int64_t credit;
    int32_t pace;
  } steps[] = {
      {QOR_GC_REQ_APPEND, 0, 4096, 0, 400, 50},                       // 8 units x 50
      {QOR_GC_REQ_READ, 0, 512, 0, 400, 50},                          // positive: nothing without force
      {QOR_GC_REQ_READ, 0, 513, 1, 500, 50},                          // 2 units, forced
      {QOR_GC_REQ_MASKED_READ, QOR_GC_REQ_FLAG_GROOMER, 2048, 0, 100, 50}, // 4 units x 100 spent
      {QOR_GC_REQ_APPEND, QOR_GC_REQ_FLAG_GROOMER, 512, 0, 0, -50},
      {7, 0, 4096, 1, 0, -50},                                        // other kinds do not count
      {QOR_GC_REQ_READ, 0, 1, 0, 50, 50},
  };
  for (const Step &s : steps) {
    qor_gc_account_request(g.gc, s.type, s.flags, s.bytes, s.force);
    EXPECT_EQ(g.gc->credit, s.credit) << s.type << " " << s.bytes;
    EXPECT_EQ(qor_gc_pace_value(g.gc), s.pace);
  }
  EXPECT_EQ(qor_gc_pace_value(nullptr), 0);
  qor_gc_add_io_bytes(g.gc, 1000);
  qor_gc_add_io_bytes(g.gc, 24);
  EXPECT_EQ(g.gc->idle_bytes, 1024u);
}

// Credit and activity never wrap: a wrapped credit would flip the pace's
// sign, a wrapped byte count would make a busy device look idle.
TEST(GcPacing, CreditAndActivitySaturate) {
  struct Step {
    uint32_t rate;
    uint64_t units;
    int groomer;
    int64_t step;
  } steps[] = {
      {50, 8, 0, 400},
      {50, 8, 1, -800},
      {0, 8, 0, 0},
      {QOR_GC_RATE_LIMIT, 1ull << 33, 0, INT64_MAX},  // (2^31 - 1) x 2^33 > 2^63
      {QOR_GC_RATE_LIMIT, 1ull << 32, 0, int64_t(QOR_GC_RATE_LIMIT) << 32},  // just below: exact
      {1, UINT64_MAX, 1, -INT64_MAX},
      {7, UINT64_MAX / 100, 1, -INT64_MAX},
  };
  for (const Step &s : steps)
    EXPECT_EQ(qor_gc_credit_step(s.rate, s.units, s.groomer), s.step) << s.rate << " " << s.units;

  GcLog g;
  g.gc->rate = QOR_GC_RATE_LIMIT;
  g.gc->credit = INT64_MAX - 10;
  qor_gc_account_request(g.gc, QOR_GC_REQ_APPEND, 0, UINT64_MAX, 1);
  EXPECT_EQ(g.gc->credit, INT64_MAX);
  EXPECT_GT(qor_gc_pace_value(g.gc), 0);
  g.gc->credit = -INT64_MAX + 10;
  qor_gc_account_request(g.gc, QOR_GC_REQ_READ, QOR_GC_REQ_FLAG_GROOMER, UINT64_MAX, 0);
  EXPECT_EQ(g.gc->credit, -INT64_MAX);
  EXPECT_LT(qor_gc_pace_value(g.gc), 0);
  // A completed host write is a host append: it earns only while the
  // credit is not positive.
  g.gc->rate = 50;
  g.gc->credit = 0;
  qor_gc_host_write(g.gc, 4096);
  EXPECT_EQ(g.gc->credit, 400);
  qor_gc_host_write(g.gc, 4096);
  EXPECT_EQ(g.gc->credit, 400);

  g.gc->idle_bytes = UINT64_MAX - 5;
  qor_gc_add_io_bytes(g.gc, 100);
  EXPECT_EQ(g.gc->idle_bytes, UINT64_MAX);
  g.gc->consider_idle_rate = 1;
  g.gc->idle_start = 1000;
  EXPECT_EQ(qor_gc_idle_measure(g.gc, 1200), 0u);  // saturated: busy, not idle
}

TEST(GcEffectiveness, Windows) {
  GcLog g;
  const uint16_t leb = 2;
  const uint64_t cap = qor_log_eb_capacity(&g.log()->lebs, leb);
  qor_gc_record_effectiveness(g.gc, (uint32_t)cap, leb); // 100 %
  EXPECT_EQ(g.gc->effect_samples, 1u);
  EXPECT_EQ(g.gc->effect_avg[0], 10000u);
  EXPECT_EQ(g.gc->effect_avg[1], 5750u); // 5000 + (5000 + 2500) / 10
  EXPECT_EQ(g.gc->effect_avg[2], 5075u);
  EXPECT_EQ(g.gc->effect_avg[3], 5007u);
  qor_gc_record_effectiveness(g.gc, 0, leb); // 0 %
  EXPECT_EQ(g.gc->effect_avg[0], 0u);
  EXPECT_EQ(g.gc->effect_avg[1], 5750u - 862u); // d -5750: (-5750 - 2875) / 10
  qor_gc_record_effectiveness(g.gc, (uint32_t)cap * 2, leb); // capped at 100 %
  EXPECT_EQ(g.gc->effect_avg[0], 10000u);
}

TEST(GcCompaction, WaitIsA64BitProduct) {
  struct Case {
    int64_t ms;
    uint64_t us;
  } cases[] = {{600000, 600000000ull}, {2147483647, 2147483647000ull}, {2147484, 2147484000ull}, {0, 0}, {-1, 0}};
  for (const Case &c : cases) EXPECT_EQ(qor_gc_compaction_wait_usec(c.ms), c.us) << c.ms;
}

TEST(GcCompaction, WaitsForRoomThenPausesGrooming) {
  GcLog g;
  ASSERT_EQ(qor_gc_start(g.gc), 0);
  norwyn_spinlock dev;
  norwyn_init_spin(&dev, "qor_dev");
  const int saved = compaction_timeout_ms;
  compaction_timeout_ms = 10;
  const uint64_t free_units = g.log()->lebs.free_units;
  struct Case {
    const char *what;
    uint64_t needed;
    bool fail;
    int rc;
    const char *line;
  } cases[] = {
      {"room enough", free_units, false, 0, nullptr},
      {"a wait times out", free_units + 1, false, 0, "<6>qorinf wyc0: Failed to reclaim enough space."},
      {"the log failed", free_units + 1, true, -EIO, "Groomer error while making room for metadata"},
  };
  for (const Case &c : cases) {
    if (c.fail) qor_log_fail(g.log(), 7, 0, 0);
    const uint64_t m = platform_klog_mark();
    EXPECT_EQ(qor_gc_compact_for_metadata(g.gc, &dev, c.needed), c.rc) << c.what;
    EXPECT_EQ(platform_klog_count_since(m, "Compacting to free space for metadata storage"), 1u) << c.what;
    if (c.line) EXPECT_EQ(platform_klog_count_since(m, c.line), 1u) << c.what;
    else EXPECT_EQ(platform_klog_count_since(m, "Failed to reclaim"), 0u) << c.what;
    EXPECT_EQ(g.gc->paused, 1u) << c.what;
    EXPECT_EQ(g.gc->compaction_target, c.needed);
  }
  compaction_timeout_ms = saved;
  norwyn_destroy_spin(&dev);
}

TEST(GcIdle, MeasurementOverASecondOfTicks) {
  GcLog g;
  g.gc->consider_idle_rate = 2; // MiB/s
  g.gc->idle_start = 1000;
  struct Step {
    uint64_t bytes, now;
    uint8_t idle;
  } steps[] = {
      {5u << 20, 1100, 0},  // a second exactly: the interval stays open
      {0, 1201, 0},         // 5 MiB in 2.01 s: 2.49 MiB/s, not idle
      {1u << 20, 1302, 1},  // 1 MiB in 1.01 s: idle
      {3u << 20, 1403, 0},  // 3 MiB in 1.01 s
      {(2u << 20) - 1, 1504, 1},
  };
  for (const Step &s : steps) {
    qor_gc_add_io_bytes(g.gc, s.bytes);
    EXPECT_EQ(qor_gc_idle_measure(g.gc, s.now), s.idle) << s.now;
  }
  EXPECT_EQ(g.gc->idle_start, 1504u);
  EXPECT_EQ(g.gc->idle_bytes, 0u);
}

TEST(GcIdle, PeriodOfIdleGrooming) {
  struct Case {
    uint32_t rate, threshold, pct;
    uint64_t selected;
    bool queued;
    uint64_t period;
  } cases[] = {
      {1, 5, 50, 0, false, 1000000},           // nothing to groom
      {1, 5, 50, 0, true, 20000},              // work was queued already
      {1, 5, 50, 1u << 20, true, 1000000},     // 1 MiB at 1 MiB/s
      {4, 5, 50, 1u << 20, true, 250000},
      {1, 5, 50, 1u << 10, true, 10000},       // q 976: at least 10 ms
      {1, 5, 2, 1u << 20, true, 16666},        // 2 % free of a 5 % threshold: factor 60
      {1, 0, 2, 1u << 20, true, 1000000},      // no threshold: factor 1
      {1, 5, 5, 100u << 20, true, 100000000},  // at the threshold: factor 1
  };
  for (const Case &c : cases)
    EXPECT_EQ(qor_gc_idle_period_us(c.rate, c.threshold, c.pct, c.selected, c.queued), c.period)
        << c.rate << " " << c.threshold << " " << c.pct << " " << c.selected;
}

TEST(GcIdle, NextOldestPassIn64Bits) {
  struct Case {
    uint64_t next, now;
    uint32_t interval, count;
    uint64_t expect;
  } cases[] = {
      {1000, 1000, 30000, 0, 1000 + 30000000ull},
      {1000, 1000, 30000, 1, 1000 + 30000000ull},
      {1000, 1000, 30000, 3, 1000 + 90000000ull},
      {1000, 500000000, 30000, 3, 500000000 + 30000000ull}, // fell behind: from now
      // 4,294,967 s x 100,000 LEBs: beyond 32 bits many times over.
      {0, 0, 4294967295u, 100000, 4294967295000ull * 100000},
      {0, 0, 4294967295u, 4294967295u, UINT64_MAX}, // saturates
  };
  for (const Case &c : cases)
    EXPECT_EQ(qor_gc_next_oldest_pass(c.next, c.now, c.interval, c.count), c.expect) << c.interval << "x" << c.count;
}

// ---- selector ----

struct SelectLog : GcLog {
  int64_t slack;
  SelectLog() : GcLog(16, 10) {
    slack = (int64_t)(kPageBytes / log()->lebs.layout.unit_size / 2);
    // Every LEB full (nothing to reclaim) unless a case says otherwise;
    // the append LEB is closed too here.
    for (uint16_t eb = 1; eb <= 10; eb++) {
      set_valid(eb, (uint32_t)(cap(eb)));
      t.rows[eb].erase_count = 100;
    }
  }
  int64_t cap(uint16_t eb) { return (int64_t)qor_log_eb_capacity(&log()->lebs, eb) - slack; }
};

TEST(GcSelect, FewestValidByGranuleThenWear) {
  struct Case {
    const char *what;
    uint32_t valid_a, wear_a, valid_b, wear_b;
    uint16_t chosen;
  } cases[] = {
      {"40 and 63 share a granule: lower wear wins", 40, 9, 63, 5, 3},
      {"equal wear: the earlier LEB", 40, 5, 63, 5, 2},
      {"31 and 33 fall in granules 0 and 1", 33, 1, 31, 50, 3},
  };
  for (const Case &c : cases) {
    SelectLog g;
    g.set_valid(2, c.valid_a);
    g.t.rows[2].erase_count = c.wear_a;
    g.set_valid(3, c.valid_b);
    g.t.rows[3].erase_count = c.wear_b;
    const uint32_t chosen_valid = c.chosen == 2 ? c.valid_a : c.valid_b;
    EXPECT_EQ(qor_gc_select_candidate(g.gc), 512ull * chosen_valid) << c.what;
    EXPECT_EQ(g.queue(QOR_GC_Q_NORMAL_GROOM), std::vector<uint16_t>{c.chosen}) << c.what;
    EXPECT_EQ(g.gc->reason[c.chosen], QOR_GROOM_REASON_SELECTED);
  }
}

TEST(GcSelect, TwentyPercentSwitchesToTheMostReclaimable) {
  for (int pct : {19, 20}) {
    SelectLog g;
    // LEB 2 is worn: a smaller capacity. LEB 4 holds more units but more room.
    g.t.rows[2].usable_bytes = 17408 + 10400 + 200 * 520;
    const int64_t cap2 = g.cap(2);
    uint32_t v2 = (uint32_t)(cap2 * pct / 100);
    while ((int64_t)v2 * 100 / cap2 < pct) v2++;
    g.set_valid(2, v2);
    g.set_valid(4, v2 + 64);
    ASSERT_GT(g.cap(4) - (v2 + 64), cap2 - v2);
    const uint16_t expect = pct < 20 ? 2 : 4;
    EXPECT_EQ(qor_gc_select_candidate(g.gc), 512ull * (expect == 2 ? v2 : v2 + 64)) << pct;
    EXPECT_EQ(g.queue(QOR_GC_Q_NORMAL_GROOM), std::vector<uint16_t>{expect}) << pct;
  }
}

TEST(GcSelect, OnlyClosedUsableLebsInNormalOrPendingScan) {
  SelectLog g;
  g.set_valid(2, 0);
  g.set_proc(2, QOR_LEB_PROC_PENDING_NORMAL_GROOM); // already queued
  g.set_valid(3, 0);
  g.world.status[3] = 1;                             // the map refuses it
  g.set_valid(4, 0);
  g.rec(4).func_state = QOR_LEB_FUNC_WRITING;
  EXPECT_EQ(qor_gc_select_candidate(g.gc), 0u);
  // A LEB waiting for a scan is a candidate.
  g.set_valid(5, 1);
  ASSERT_EQ(qor_leb_request_scan(g.gc, 5, 0), 0);
  EXPECT_EQ(qor_gc_select_candidate(g.gc), 512u);
  EXPECT_EQ(g.rec(5).proc_state, (uint32_t)QOR_LEB_PROC_PENDING_NORMAL_GROOM);
  EXPECT_TRUE(g.queue(QOR_GC_Q_NORMAL_SCAN).empty());
}

TEST(GcSelect, EmptiedFailedLebReturnsOnTheWay) {
  SelectLog g;
  g.set_proc(6, QOR_LEB_PROC_DATA_INTEGRITY_FAIL);
  g.gc->failed_lebs = 1;
  g.set_valid(6, 0);
  const uint64_t m = platform_klog_mark();
  EXPECT_EQ(qor_gc_select_candidate(g.gc), 0u);
  EXPECT_EQ(g.rec(6).proc_state, (uint32_t)QOR_LEB_PROC_NORMAL);
  EXPECT_EQ(g.gc->failed_lebs, 0u);
  EXPECT_EQ(platform_klog_count_since(m, "EB 6 emptied of failed data"), 1u);
}

TEST(GcSelect, CacheFormatSkipsTheDestagersLebAndLowYield) {
  SelectLog g;
  g.log()->lebs.info.cache_format = 1;
  const int64_t c = g.cap(2);
  g.set_valid(2, 0);            // the destager's
  g.world.destager = 2;
  g.set_valid(3, (uint32_t)(c - c / 4 + 1)); // reclaimable below a quarter
  EXPECT_EQ(qor_gc_select_candidate(g.gc), 0u);
  g.set_valid(3, (uint32_t)(c - c / 4));
  EXPECT_EQ(qor_gc_select_candidate(g.gc), 512ull * (uint64_t)(c - c / 4));
}

TEST(GcOldest, PassQueuesFromTheOldestUpToTheCount) {
  SelectLog g;
  EXPECT_EQ(qor_gc_oldest_pass(g.gc), 0u); // count 0 on a non-cache log
  EXPECT_TRUE(g.queue(QOR_GC_Q_NORMAL_GROOM).empty());
  g.gc->oldest_count = 3;
  g.set_proc(2, QOR_LEB_PROC_SCAN); // passed over, not counted
  EXPECT_EQ(qor_gc_oldest_pass(g.gc), 3u);
  EXPECT_EQ(g.queue(QOR_GC_Q_NORMAL_GROOM), (std::vector<uint16_t>{1, 3, 4}));
  EXPECT_EQ(g.gc->reason[1], QOR_GROOM_REASON_OLDEST);
  // It never passes the append LEB.
  g.gc->oldest_count = 100;
  EXPECT_EQ(qor_gc_oldest_pass(g.gc), 5u); // 5..9; 10 is the append LEB
  EXPECT_EQ(g.rec(10).proc_state, (uint32_t)QOR_LEB_PROC_NORMAL);
}

TEST(GcOldest, PassStopsAtEbZero) {
  SelectLog g;
  g.gc->oldest_count = 100;
  g.rec(2).next = 0; // a link to EB 0 ends the walk
  EXPECT_EQ(qor_gc_oldest_pass(g.gc), 2u);
  EXPECT_EQ(g.queue(QOR_GC_Q_NORMAL_GROOM).size(), 2u);
}

} // namespace
