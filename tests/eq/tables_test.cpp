// Equalization tables of a pipeline: setup and its allocation failures,
// base values from the model buckets, offsets and clamping, adjustments,
// recording, reset and default, the bank cache, age scaling by
// temperature, retention intervals by erase count, and the read-retry sweep.
#include <algorithm>
#include <map>
#include <string>

#include "eq_test_support.h"
#include "kernel/brellan/engine/brellan_request.h"
#include "kernel/brellan/eq/brellan_eq.h"
#include "kernel/brellan/eq/brellan_eq_age.h"
#include "kernel/brellan/eq/brellan_eq_retry.h"
#include "platform/fault_point.h"

using namespace eqtest;

namespace {

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new MemoryEnvironment);

// The pipeline's side: EB erase counts, bank reads, program times,
// temperatures and the wall clock.
struct Pipe {
  // EBs with no entry here count as never erased, so a test only names the EBs whose wear matters
  // to it.
  std::map<uint32_t, uint32_t> erase;
  uint32_t reads = 0;
  uint32_t written = 1000;
  // Half a day after the program time of 1000, so the default age is 43,200 s; at the 40 C set
  // below that is not stretched and stays in the first age bucket, which runs up to one day.
  uint64_t wall = 1000 + 86400 / 2;
  // Indexed by sensor: NAND, board, controller. A 0 counts as no reading and passes the choice on
  // to the next sensor.
  int32_t temp[3] = {40, 0, 0};
  // The callbacks carry a pointer to this object and read its fields at each call, so a test can
  // change wear, reads, clock or temperature between two calls without another setup. The object
  // must stay in place for as long as the tables use the ops.
  brellan_eq_ops Ops() {
    brellan_eq_ops o{};
    o.ctx = this;
    o.erase_count = [](void *c, uint32_t eb) {
      auto *p = static_cast<Pipe *>(c);
      auto it = p->erase.find(eb);
      return it == p->erase.end() ? 0u : it->second;
    };
    o.bank_reads = [](void *c, uint32_t, uint32_t) { return static_cast<Pipe *>(c)->reads; };
    o.program_time = [](void *c, uint32_t) { return static_cast<Pipe *>(c)->written; };
    o.temperature = [](void *c, int s) { return static_cast<Pipe *>(c)->temp[s]; };
    o.wall_seconds = [](void *c) { return static_cast<Pipe *>(c)->wall; };
    return o;
  }
};

// ONFI-like configuration: values -24 .. 12 in steps of 2 for the sweep,
// table values clamped to -30 .. 20.
brellan_eq_limits Onfi() {
  brellan_eq_limits c{};
  c.regs = 4;
  c.value_mask = 0xFF;
  c.min_value = -30;
  c.max_value = 20;
  c.adjust_step = 2;
  // The sweep range lies inside the clamp range of -30 .. 20, so a value that the sweep finds can
  // be stored without being altered by the clamp.
  c.retry_min = -24;
  c.retry_max = 12;
  c.retry_step = 2;
  c.default_offset = -4;
  return c;
}

// A type-2 model whose value is a2 everywhere and which therefore tells the
// buckets apart only through the minimum erase count: value 0 up to it.
std::vector<uint8_t> FlatRecord(int a2) {
  // With a1, a3 and a5 at 0 the type-2 formula reduces to a2, and q and d of 1 quantise it to
  // itself: FlatRecord(7) gives 7 in the table cells above the minimum erase count.
  return EqRecord(2, 1, 1, {{0, 0}, {0, 0}, {a2, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}});
}

// Fixture owning one set of tables for 4 banks and 16 EBs, fed by a Pipe. Start brings the tables
// up and keeps the setup result in rc_ instead of asserting on it, because a refused setup is a
// valid outcome for some tests. Log counts are taken from mark_ onwards.
class EqTables : public ::testing::Test {
 protected:
  void SetUp() override { mark_ = platform_klog_mark(); }
  // Initialises eq_ from scratch, so a test that calls it a second time must destroy the earlier
  // tables first, or their memory is lost.
  void Start(const std::vector<uint8_t> *eq_record, uint32_t min_erase = 0, brellan_eq_limits cfg = Onfi()) {
    const brellan_eq_ops ops = pipe_.Ops();
    brellan_eq_init(&eq_, "wyc0", 4, 16, &cfg, &ops);
    brellan_eq_prom p{};
    if (eq_record) {
      p.equalization = eq_record->data();
      p.equalization_len = uint32_t(eq_record->size());
    }
    p.min_erase_count = min_erase;
    p.capable = true;
    rc_ = brellan_eq_setup(&eq_, &p, 39);
    // Set even when setup turned equalization off, because the object has been initialised and is
    // torn down the same way.
    started_ = true;
  }
  void TearDown() override {
    if (started_) brellan_eq_destroy(&eq_);
    // An injected failure that a test armed but did not reach would otherwise hit an allocation of
    // the next test.
    platform_fault_disarm_all();
  }
  size_t Count(const char *needle) { return LogCount(mark_, needle); }
  std::vector<uint8_t> Bank(uint32_t eb, uint32_t bank) {
    std::vector<uint8_t> v(BRELLAN_EQ_BANK_BYTES);
    EXPECT_TRUE(brellan_eq_bank_values(&eq_, eb, bank, v.data()));
    return v;
  }
  Pipe pipe_;
  brellan_eq eq_{};
  int rc_ = -1;
  bool started_ = false;
  uint64_t mark_ = 0;
};

// Setup answers 1, not a negative error, when memory runs out: bring-up goes on with dynamic
// equalization off. Whichever of the two allocations fails, neither the tables nor the cache may
// remain, and bank lookups must refuse.
TEST_F(EqTables, SetupAllocationFailuresTurnEqualizationOff) {
  const auto rec = FlatRecord(5);
  struct Case {
    const char *point, *message;
  } cases[] = {{"eq.tables", "Dynamic equalization disabled (no memory)."},
               {"eq.bank_cache", "Bank caching allocation failure (no memory)."}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.point);
    // A fresh mark for each case keeps the message count at 1 for the failure just injected.
    mark_ = platform_klog_mark();
    ASSERT_EQ(platform_fault_arm(c.point, 0, 1, -12), 0);
    Start(&rec);
    EXPECT_EQ(rc_, 1);
    EXPECT_FALSE(eq_.dynamic);
    EXPECT_EQ(eq_.values, nullptr);
    EXPECT_EQ(eq_.bank_cache, nullptr);
    EXPECT_EQ(Count(c.message), 1u);
    uint8_t out[BRELLAN_EQ_BANK_BYTES];
    EXPECT_FALSE(brellan_eq_bank_values(&eq_, 1, 0, out));
    brellan_eq_destroy(&eq_);
    // Cleared so that TearDown does not destroy the same object again if the next case stops
    // before its Start.
    started_ = false;
  }
  // Nothing is disarmed before this call, so it also shows that each injected failure was used up
  // and that a later setup recovers fully.
  Start(&rec);
  EXPECT_EQ(rc_, 0);
  EXPECT_TRUE(eq_.dynamic);
  // Two tables, values and offsets, of one byte per entry: 2 x 4 banks x 16 EBs = 128 bank blocks.
  EXPECT_EQ(eq_.tables_bytes, 2ull * 4 * 16 * BRELLAN_EQ_BANK_BYTES);
}

// Base values come from the cell of (erase bucket, read bucket, age
// bucket), the age scaled to 40 C; thresholds belong to their own bucket.
TEST_F(EqTables, BaseValueCellByBuckets) {
  // The record only serves to get a type-2 table allocated; each case overwrites its contents.
  const auto rec = FlatRecord(0);
  Start(&rec);
  ASSERT_EQ(rc_, 0);
  ASSERT_TRUE(eq_.model && eq_.model->values);
  struct Case {
    const char *name;
    uint32_t erase, reads, age;
    int32_t nand_temp;
    uint32_t i, j, k;
  } cases[] = {
      {"erase count at a threshold", 4000, 0, 100, 40, 3, 0, 0},
      {"just above it", 4001, 0, 100, 40, 4, 0, 0},
      {"reads at a threshold", 0, 100000, 100, 40, 0, 1, 0},
      {"reads above the last", 0, 5000000, 100, 40, 0, 10, 0},
      {"one day", 0, 0, 86400, 40, 0, 0, 0},
      {"a day and a second", 0, 0, 86401, 40, 0, 0, 1},
      {"1,000 s at 100 C are 8.1 days", 0, 0, 1000, 100, 0, 0, 6},
      {"above the erase grid", 90000, 0, 100, 40, 11, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    memset(eq_.model->values, 0, eq_.model->values_bytes);
    // One cell holds 7 and the rest 0, so a lookup that lands in a neighbouring bucket reads 0 and
    // fails. For 4,001 erases the cell is (4 x 11 + 0) x 24 + 0 = 1056.
    eq_.model->values[(c.i * 11 + c.j) * 24 + c.k] = 7;
    pipe_.erase[3] = c.erase;
    pipe_.reads = c.reads;
    // Age is the wall clock less the program time, so the clock is set relative to the latter.
    pipe_.wall = pipe_.written + c.age;
    pipe_.temp[BRELLAN_EQ_TEMP_NAND] = c.nand_temp;
    uint8_t out[BRELLAN_EQ_BANK_BYTES];
    // A fill that differs from both 0 and 7 exposes bytes the computation did not write.
    memset(out, 0x55, sizeof out);
    // Null offsets give the bare base value, without any correction recorded for the EB.
    brellan_eq_compute_bank(&eq_, 1, 3, out, nullptr);
    for (uint8_t b : out) ASSERT_EQ(int8_t(b), 7);
  }
  // A clock that reads 0 is taken as one day of age, and said once.
  memset(eq_.model->values, 0, eq_.model->values_bytes);
  // One day is itself the first age threshold and so belongs to bucket 0, hence cell 0. The two
  // calls below must agree on one log line between them.
  eq_.model->values[0] = 9;
  pipe_.erase[3] = 0;
  pipe_.reads = 0;
  pipe_.wall = 0;
  pipe_.temp[BRELLAN_EQ_TEMP_NAND] = 40;
  uint8_t out[BRELLAN_EQ_BANK_BYTES];
  brellan_eq_compute_bank(&eq_, 1, 3, out, nullptr);
  brellan_eq_compute_bank(&eq_, 1, 3, out, nullptr);
  EXPECT_EQ(int8_t(out[0]), 9);
  EXPECT_EQ(Count("Time functions not working on this platform - trying to cope."), 1u);
}

TEST_F(EqTables, OffsetsClampAdjustRecordResetDefault) {
  const auto rec = FlatRecord(7);
  Start(&rec);
  ASSERT_EQ(rc_, 0);
  int8_t offsets[BRELLAN_EQ_BANK_BYTES] = {};
  offsets[0] = 20;    // 27 -> 20
  offsets[1] = -40;   // -33 -> -30
  offsets[2] = -3;
  uint8_t out[BRELLAN_EQ_BANK_BYTES];
  brellan_eq_compute_bank(&eq_, 0, 5, out, offsets);
  EXPECT_EQ(int8_t(out[0]), 20);
  EXPECT_EQ(int8_t(out[1]), -30);
  EXPECT_EQ(int8_t(out[2]), 4);
  EXPECT_EQ(int8_t(out[3]), 7);
  // Out-of-range EBs and banks are left alone.
  memset(out, 0x55, sizeof out);
  // Valid banks are 0 .. 3 and valid EBs 0 .. 15, so these two calls are each one past the end in
  // one argument.
  brellan_eq_compute_bank(&eq_, 4, 5, out, nullptr);
  brellan_eq_compute_bank(&eq_, 0, 16, out, nullptr);
  EXPECT_EQ(out[0], 0x55);
  EXPECT_FALSE(brellan_eq_bank_values(&eq_, 16, 0, out));

  // Adjust one pad of bank 1 by step x adjust step (2), clamped.
  std::vector<uint8_t> eb(4 * BRELLAN_EQ_BANK_BYTES, 0);
  // Pad 3 of bank 1 has one byte in each of the 4 registers, BRELLAN_EQ_PADS apart; an adjustment
  // moves all of them together.
  for (uint32_t r = 0; r < 4; r++) eb[BRELLAN_EQ_BANK_BYTES + r * BRELLAN_EQ_PADS + 3] = 20;
  // 20 + 2 is clamped back to 20. The return value tells whether anything changed, so a step that
  // the clamp swallows reports false.
  EXPECT_FALSE(brellan_eq_adjust_eb_values(&eq_, eb.data(), 1, 3, 1));  // already at the maximum
  EXPECT_TRUE(brellan_eq_adjust_eb_values(&eq_, eb.data(), 1, 3, -1));
  for (uint32_t r = 0; r < 4; r++) EXPECT_EQ(int8_t(eb[BRELLAN_EQ_BANK_BYTES + r * BRELLAN_EQ_PADS + 3]), 18);
  EXPECT_TRUE(brellan_eq_adjust_eb_values(&eq_, eb.data(), 1, 4, -1));
  EXPECT_EQ(int8_t(eb[BRELLAN_EQ_BANK_BYTES + 4]), -2);
  // The neighbouring pad must keep its value, since pads are adjusted independently.
  EXPECT_EQ(eb[BRELLAN_EQ_BANK_BYTES + 5], 0);
  EXPECT_FALSE(brellan_eq_adjust_eb_values(&eq_, eb.data(), 1, BRELLAN_EQ_PADS, 1));

  // Recording: values = new, offsets = new - base; refresh adds them back.
  std::vector<uint8_t> base(4 * BRELLAN_EQ_BANK_BYTES), now(4 * BRELLAN_EQ_BANK_BYTES);
  brellan_eq_compute_eb(&eq_, 5, base.data());
  // Values 5 .. 9 around the base of 7 give offsets of -2 .. 2. They stay clear of the clamp,
  // which is why the refresh below can reproduce them exactly.
  for (size_t i = 0; i < now.size(); i++) now[i] = uint8_t(int8_t(7 + int(i % 5) - 2));
  brellan_eq_record_eb_offsets(&eq_, 5, now.data(), base.data());
  EXPECT_EQ(Bank(5, 2), std::vector<uint8_t>(now.begin() + 2 * BRELLAN_EQ_BANK_BYTES,
                                             now.begin() + 3 * BRELLAN_EQ_BANK_BYTES));
  std::vector<uint8_t> refreshed(4 * BRELLAN_EQ_BANK_BYTES);
  brellan_eq_refresh_eb(&eq_, 5, refreshed.data());
  EXPECT_EQ(refreshed, now);
  // Reset drops the recorded offsets, so the bank falls back to the model's 7.
  brellan_eq_reset_eb(&eq_, 5);
  EXPECT_EQ(Bank(5, 2), std::vector<uint8_t>(BRELLAN_EQ_BANK_BYTES, 7));
  brellan_eq_set_eb_default(&eq_, 5);
  EXPECT_EQ(Bank(5, 3), std::vector<uint8_t>(BRELLAN_EQ_BANK_BYTES, 3));  // 7 + (-4)
  // The 0 also shows that setup leaves the stored values at zero: the model's 7 reaches an EB's
  // entry only once that EB is reset, refreshed or recorded.
  EXPECT_EQ(Bank(6, 3), std::vector<uint8_t>(BRELLAN_EQ_BANK_BYTES, 0));  // another EB untouched
}

TEST_F(EqTables, BankCache) {
  // The cache needs no model, so a PROM without records is enough here.
  Start(nullptr);
  ASSERT_EQ(rc_, 0);
  std::vector<uint8_t> v(BRELLAN_EQ_BANK_BYTES, 3);
  EXPECT_FALSE(brellan_eq_bank_cache_hit(&eq_, 1, v.data()));
  brellan_eq_bank_cache_store(&eq_, 1, v.data());
  EXPECT_TRUE(brellan_eq_bank_cache_hit(&eq_, 1, v.data()));
  EXPECT_FALSE(brellan_eq_bank_cache_hit(&eq_, 2, v.data()));
  // Changing only the last byte proves that the whole block is compared, not just its start.
  v[BRELLAN_EQ_BANK_BYTES - 1] = 4;
  EXPECT_FALSE(brellan_eq_bank_cache_hit(&eq_, 1, v.data()));
  // Bank 9 does not exist among the 4 banks and must read as a miss.
  EXPECT_FALSE(brellan_eq_bank_cache_hit(&eq_, 9, v.data()));
  // A rebuild invalidates the cache, and a PROM without records leaves no
  // model of the earlier bring-up behind.
  v[BRELLAN_EQ_BANK_BYTES - 1] = 3;
  const auto rec = FlatRecord(1);
  brellan_eq_prom p{};
  p.equalization = rec.data();
  p.equalization_len = uint32_t(rec.size());
  // Setup is run again on the live object, without a destroy in between, as a repeated bring-up
  // would do.
  ASSERT_EQ(brellan_eq_setup(&eq_, &p, 39), 0);
  EXPECT_NE(eq_.model, nullptr);
  EXPECT_FALSE(brellan_eq_bank_cache_hit(&eq_, 1, v.data()));
  p = brellan_eq_prom{};
  ASSERT_EQ(brellan_eq_setup(&eq_, &p, 39), 0);
  EXPECT_EQ(eq_.model, nullptr);
}

// The NAND sensor is used first, then the board, then the controller less 10 degrees. The result
// is clamped to 0 .. 100 C before the table lookup, and the scaled age is age x factor / 10^6, so
// 1,000,000 s gives the factor itself.
TEST_F(EqTables, TemperatureScaledAge) {
  Start(nullptr);
  struct Case {
    const char *name;
    int32_t nand, board, controller, age;
    uint64_t want;
    const char *message;
  } cases[] = {
      {"40 C: unchanged", 40, 0, 0, 1000000, 1000000, nullptr},
      {"100 C", 100, 0, 0, 1000000, 700928669, nullptr},
      {"0 C through the controller less 10", 0, 0, 10, 1000000, 2560, nullptr},
      {"the board when the NAND reads 0", 0, 55, 90, 1000000, brellan_eq_arrhenius(55), nullptr},
      {"too hot: clamped", 120, 0, 0, 1000000, 700928669, "Unlikely temperature from card: 120 C"},
      {"no reading at all", 0, 0, 0, 1000000, 2560, "Unlikely temperature from card: -10 C"},
      {"negative age", 60, 0, 0, -5, 0, nullptr},
      {"largest age at 100 C, in 64 bits", 100, 0, 0, INT32_MAX, 700928669ull * INT32_MAX / 1000000, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    mark_ = platform_klog_mark();
    pipe_.temp[0] = c.nand;
    pipe_.temp[1] = c.board;
    pipe_.temp[2] = c.controller;
    EXPECT_EQ(brellan_temperature_scaled_age(&eq_, c.age), c.want);
    if (c.message) {
      EXPECT_EQ(Count(c.message), 1u);
    } else {
      // Only the common start of the message is searched, so a complaint about any temperature
      // fails the case.
      EXPECT_EQ(Count("Unlikely temperature"), 0u);
    }
  }
}

TEST_F(EqTables, RetentionIntervalByEraseCount) {
  Start(nullptr);
  pipe_.erase[1] = 7000;
  EXPECT_EQ(brellan_eq_retention_interval(&eq_, 1), BRELLAN_EQ_DEFAULT_RETENTION);  // no model
  // Start passes on equalization records only, so the endurance record needs its own init and
  // setup. started_ stays true and TearDown destroys the second object.
  brellan_eq_destroy(&eq_);
  std::vector<std::pair<int, int>> e(13, {0, 0});
  // Cycles equal the erase threshold and the error rate grows with their logarithm. The interval
  // is then roughly 3,300 days at 5,000 erases and 1,500 at 25,000, both inside the search range
  // of 1 to 3,650 days.
  e[0] = {1, 0};
  e[6] = {1, 0};
  e[10] = {1, -6};
  e[11] = {30, -6};
  const auto end = EnduranceRecord(1, e);
  const brellan_eq_ops ops = pipe_.Ops();
  const brellan_eq_limits cfg = Onfi();
  brellan_eq_init(&eq_, "wyc0", 4, 16, &cfg, &ops);
  brellan_eq_prom p{};
  p.endurance = end.data();
  p.endurance_len = uint32_t(end.size());
  ASSERT_EQ(brellan_eq_setup(&eq_, &p, 39), 0);
  ASSERT_TRUE(eq_.model && eq_.model->retention);
  const uint32_t *iv = eq_.model->retention->intervals;
  struct Case {
    uint32_t erase, bucket;
  } cases[] = {{0, 0}, {5000, 0}, {5001, 1}, {7000, 2}, {25000, 20}, {1000000, 20}};
  for (const Case &c : cases) {
    pipe_.erase[1] = c.erase;
    const uint32_t got = brellan_eq_retention_interval(&eq_, 1);
    EXPECT_EQ(got, iv[c.bucket]) << c.erase;
    EXPECT_EQ(got % 86400, 0u);
  }
  // Guards against a flat table, which would satisfy the comparisons above.
  EXPECT_GT(iv[0], iv[20]);
}

// The sweep: attempt 0 the stored values, then the centre, alternating
// outwards by the step until every value of the range was tried once;
// then the request's own values are dropped.
TEST_F(EqTables, RetrySweep) {
  struct Case {
    const char *name;
    int8_t lo, hi;
    uint8_t step;
    uint32_t attempts;
    int8_t centre;
  } cases[] = {{"ONFI", -24, 12, 2, 20, -6}, {"toggle", -15, 12, 3, 11, 0}, {"no step", -4, 4, 0, 1, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    brellan_eq_limits cfg = Onfi();
    cfg.retry_min = c.lo;
    cfg.retry_max = c.hi;
    cfg.retry_step = c.step;
    if (started_) brellan_eq_destroy(&eq_);
    Start(nullptr, 0, cfg);
    ASSERT_EQ(rc_, 0);
    EXPECT_EQ(brellan_eq_retry_attempts(&eq_), c.attempts);
    std::vector<uint8_t> stored(4 * BRELLAN_EQ_BANK_BYTES, uint8_t(5)), zero(4 * BRELLAN_EQ_BANK_BYTES, 0);
    // Against a base of zero the recorded offsets equal the values, so EB 2 holds 5 throughout and
    // attempt 0 can be told from a fresh table.
    brellan_eq_record_eb_offsets(&eq_, 2, stored.data(), zero.data());
    auto *r = new brellan_request{};
    brellan_eq_read_ctx ctx{};
    ctx.eb = 2;
    // Banks interleave by page: 6 mod 4 = 2.
    ctx.page = 6;  // bank 2
    ASSERT_TRUE(brellan_eq_retry_start(&eq_, r, &ctx));
    EXPECT_TRUE(r->flags & REQ_OWN_EQ);
    EXPECT_EQ(r->eq_banks, 1u << 2);
    EXPECT_EQ(int8_t(r->eq_values[2 * BRELLAN_EQ_BANK_BYTES + 7]), 5);  // the stored values
    std::vector<int> tried;
    while (brellan_eq_retry_step(&eq_, r, &ctx)) {
      const int8_t v = int8_t(r->eq_values[2 * BRELLAN_EQ_BANK_BYTES]);
      for (uint32_t i = 0; i < BRELLAN_EQ_BANK_BYTES; i++)
        ASSERT_EQ(int8_t(r->eq_values[2 * BRELLAN_EQ_BANK_BYTES + i]), v);
      tried.push_back(v);
      // Ends the test if the sweep never reports its end; the longest one here has 19 steps.
      ASSERT_LE(tried.size(), 40u);
    }
    // Attempt 0 was set up by the start call and is not in the list.
    EXPECT_EQ(tried.size() + 1, c.attempts);
    if (c.step) {
      EXPECT_EQ(tried[0], c.centre);
      EXPECT_EQ(tried[1], c.centre - c.step);
      EXPECT_EQ(tried[2], c.centre + c.step);
      // Once sorted, equality with the full range shows that no value was skipped, repeated or out
      // of bounds.
      std::sort(tried.begin(), tried.end());
      std::vector<int> range;
      for (int v = c.lo; v <= c.hi; v += c.step) range.push_back(v);
      EXPECT_EQ(tried, range);
    }
    EXPECT_FALSE(r->flags & REQ_OWN_EQ);
    EXPECT_EQ(r->eq_banks, 0u);
    delete r;
  }
}

TEST_F(EqTables, GoodRetryReadIsRecorded) {
  const auto rec = FlatRecord(2);
  Start(&rec);
  ASSERT_EQ(rc_, 0);
  auto *r = new brellan_request{};
  brellan_eq_read_ctx ctx{};
  ctx.eb = 9;
  ctx.page = 5;  // bank 1
  ASSERT_TRUE(brellan_eq_retry_start(&eq_, r, &ctx));
  ASSERT_TRUE(brellan_eq_retry_step(&eq_, r, &ctx));  // the centre, -6
  ASSERT_TRUE(brellan_eq_retry_step(&eq_, r, &ctx));  // -8
  // Called while the request still carries -8, the value the read is taken to have succeeded with;
  // recording copies it to the EB's entry for that bank and then strips it from the request.
  brellan_eq_record_read(&eq_, r, &ctx);
  EXPECT_FALSE(r->flags & REQ_OWN_EQ);
  EXPECT_EQ(r->eq_banks, 0u);
  EXPECT_EQ(Bank(9, 1), std::vector<uint8_t>(BRELLAN_EQ_BANK_BYTES, uint8_t(-8)));
  // Entries are ordered by EB, then bank: 9 x 4 + 1 = block 37. Keeping the difference from the
  // base lets a later refresh follow the model as the EB ages.
  EXPECT_EQ(eq_.offsets[(9 * 4 + 1) * BRELLAN_EQ_BANK_BYTES], -10);  // -8 less the base 2
  EXPECT_EQ(Bank(9, 0), std::vector<uint8_t>(BRELLAN_EQ_BANK_BYTES, 0));
  // With equalization off there is no sweep.
  eq_.dynamic = false;
  // The refusal must leave the request without values of its own, so that the retry can go on with
  // its other steps.
  EXPECT_FALSE(brellan_eq_retry_start(&eq_, r, &ctx));
  EXPECT_FALSE(r->flags & REQ_OWN_EQ);
  delete r;
}

}  // namespace
