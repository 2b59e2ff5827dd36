// Usage and temperature history: validity, table maintenance and range
// queries against a small reference written here, the target time, the
// history codes through the control device, and the stored format record
// (the format's first opener, the format-info and NV-flags codes, the
// record found again by the media scan).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "../control/control_fixture.h"
#include "kernel/brellan/monitor/brellan_monitor_services.h"
#include "kernel/brellan/monitor/qor_nv_data.h"
#include "kernel/port/shim/kqor_time.h"
#include "platform/clock.h"

namespace {

// The start time passed in becomes the zero point of the table times: a record made with
// fresh(5000) stores an append at 5060 as 60. Callers hand absolute seconds to qor_nv_data_append
// and must subtract the start before comparing table entries.
std::unique_ptr<qor_nv_data> fresh(uint64_t now = 1000000) {
  auto r = std::make_unique<qor_nv_data>();
  qor_nv_data_fresh(r.get(), now, 0, 0);
  return r;
}

// ---- the reference: the same rules, written over vectors ----
struct RefUsage {
  uint32_t time;
  // Filled from phys_read, logical_written and phys_written, in that order. Of the three,
  // expect_same compares pw alone.
  uint64_t pr, lw, pw;
};
struct RefTemp {
  // Both in seconds. end counts from the record's start and dur reaches back to the end of the
  // entry before, so neighbouring entries cover the time without a gap.
  uint32_t end, dur;
  int fmax, favg, bmax, bavg;
};
struct Reference {
  std::vector<RefUsage> u;
  std::vector<RefTemp> t;
  // The last pair of readings, zero before the first append. A first reading of 40 therefore gives
  // an entry with maximum 40 and average 20.
  int prev_f = 0, prev_b = 0;
  // Adds one sample to both tables, each with its own minimum spacing and its own way of making
  // room. Calls must come with non-decreasing now, because the ages are unsigned differences.
  void append(uint32_t now, uint64_t pr, uint64_t lw, uint64_t pw, int f, int b) {
    if (u.empty() || now - u.back().time >= 56) {
      // Room is made only when the table is full and a new entry is due. The loop ends at exactly
      // 122 drops, so 490 entries become 368 and the push below makes 369.
      if (u.size() == 490) {
        size_t drops = 0;
        // The first pass thins to a spacing of 600 s, the next to 3000 s, then 15000 s, each
        // working on what the pass before left. The growing distance makes sure that enough
        // entries go in the end, even when the history is already sparse.
        for (uint64_t T = 600; drops < 122; T *= 5) {
          // The oldest entry is kept by every pass, so the start of the history never moves
          // forward.
          std::vector<RefUsage> kept = {u[0]};
          // Only the older three quarters may lose entries. With 490 entries the limit is 367, so
          // in the first pass entries 367 to 489 stay as they are.
          size_t i = 1, limit = u.size() * 3 / 4;
          for (; i < limit && drops < 122; i++) {
            // The distance is measured from the last entry kept, not from the direct neighbour.
            // With times 0, 400 and 700 and T = 600, 400 is dropped and 700 stays, since 700 - 0
            // reaches 600.
            if (u[i].time - kept.back().time >= T)
              kept.push_back(u[i]);
            else
              drops++;
          }
          // The copy starts at i, not at limit: when the 122nd drop ends the pass early, the
          // entries not yet looked at must be carried over too.
          kept.insert(kept.end(), u.begin() + long(i), u.end());
          u = kept;
        }
      }
      u.push_back({now, pr, lw, pw});
    }
    // The previous pair is taken and replaced before the early return below. A reading that comes
    // too soon for its own entry thus still counts in the next one: 80 after 10 s, then 40 after
    // 30 s, gives maximum 80 and average 60.
    int pf = prev_f, pb = prev_b;
    prev_f = f;
    prev_b = b;
    // Temperature entries need only 26 s between them, against 56 s for usage, so one sample can
    // add to this table and not to the other.
    if (!t.empty() && now - t.back().end < 26) return;
    // A full table is shortened by exactly 45 merges, from 180 entries to 135, before the new one
    // is added. Merging instead of dropping keeps the whole time covered and the maxima intact.
    if (t.size() == 180) {
      size_t merges = 0;
      for (uint64_t T = 600; merges < 45; T *= 5) {
        std::vector<RefTemp> kept = {t[0]};
        size_t i = 1, limit = t.size() * 3 / 4;
        for (; i < limit && merges < 45; i++) {
          RefTemp &k = kept.back();
          // Two neighbours merge while their joint span stays below T. With T = 600, spans of 300
          // and 200 become one of 500; a following span of 200 would make 700 and starts a new
          // entry. The sum is taken in 64 bits so that it cannot wrap.
          if (uint64_t(k.dur) + t[i].dur < T) {
            // Moving the end and adding the span leaves end - dur, the start of the merged entry,
            // where it was.
            k.end = t[i].end;
            k.dur += t[i].dur;
            k.fmax = std::max(k.fmax, t[i].fmax);
            k.bmax = std::max(k.bmax, t[i].bmax);
            // The mean of the two averages ignores how long each lasted: 40 over 500 s merged with
            // 50 over 30 s gives 45. The integer division and the order of merging affect the
            // result, so both must match the code under test.
            k.favg = (k.favg + t[i].favg) / 2;
            k.bavg = (k.bavg + t[i].bavg) / 2;
            merges++;
          } else {
            kept.push_back(t[i]);
          }
        }
        // As with usage, everything from i on is copied unchanged, including the newest quarter
        // and whatever an early stop left over.
        kept.insert(kept.end(), t.begin() + long(i), t.end());
        t = kept;
      }
    }
    // With no earlier entry the span reaches back to the record's start, so a first append 100 s
    // in gets a duration of 100.
    uint32_t prev_end = t.empty() ? 0 : t.back().end;
    t.push_back({now, now - prev_end, std::max(f, pf), (f + pf) / 2, std::max(b, pb), (b + pb) / 2});
  }
};

// The unary plus turns each field into a temporary, so gtest's macros take no reference into the
// record. A failing ASSERT here leaves only this helper; callers in a loop have to ask
// HasFatalFailure themselves.
void expect_same(const qor_nv_data &r, const Reference &ref) {
  ASSERT_EQ(+r.usage_count, ref.u.size());
  for (size_t i = 0; i < ref.u.size(); i++) {
    ASSERT_EQ(+r.usage[i].time, ref.u[i].time) << i;
    ASSERT_EQ(+r.usage[i].phys_written, ref.u[i].pw) << i;
  }
  // Slots past the count must read as time zero, so an update that shortens the table has to clear
  // what it vacates.
  for (size_t i = ref.u.size(); i < QOR_NV_USAGE_CAPACITY; i++) ASSERT_EQ(+r.usage[i].time, 0u) << "tail " << i;
  ASSERT_EQ(+r.temp_count, ref.t.size());
  for (size_t i = 0; i < ref.t.size(); i++) {
    ASSERT_EQ(+r.temps[i].end, ref.t[i].end) << i;
    ASSERT_EQ(+r.temps[i].duration, ref.t[i].dur) << i;
    ASSERT_EQ(+r.temps[i].fpga_max, ref.t[i].fmax) << i;
    ASSERT_EQ(+r.temps[i].fpga_avg, ref.t[i].favg) << i;
    ASSERT_EQ(+r.temps[i].board_avg, ref.t[i].bavg) << i;
  }
}

}  // namespace

// Each case changes a fresh, valid record as little as possible, so the answer can be put down to
// that change. The counts 491 and 181 are the first ones beyond the table sizes.
TEST(NvData, ValidityOfGivenRecords) {
  struct Case {
    const char *name;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*mutate)(qor_nv_data *);
    // The verdict depends on the version: flags of 0x10 refuse a version 05 record but not a
    // version 03 one, and a version 01 record passes with a count of 9999 and a zero tail.
    bool valid;
  } cases[] = {
      {"fresh", [](qor_nv_data *) {}, true},
      {"foreign version", [](qor_nv_data *r) { r->version = 0xC0FFEF06; }, false},
      {"invalid sequence", [](qor_nv_data *r) { r->sequence = ~0ull; }, false},
      {"counter over the limit", [](qor_nv_data *r) { r->phys_read = QOR_NV_COUNTER_LIMIT + 1; }, false},
      {"usage count 491", [](qor_nv_data *r) { r->usage_count = 491; }, false},
      {"temperature count 181", [](qor_nv_data *r) { r->temp_count = 181; }, false},
      // The record's own shapes are never trusted.
      {"usage capacity 65535", [](qor_nv_data *r) { r->usage_capacity = 65535; r->usage_count = 600; }, false},
      {"temperature entry size 24", [](qor_nv_data *r) { r->temp_entry_size = 24; }, false},
      {"old tail skips nothing", [](qor_nv_data *r) { r->tail = 0xC0FFEE02; r->usage_count = 9999; }, false},
      {"version 05 with flags 0x10", [](qor_nv_data *r) { r->version = 0xC0FFEE05; r->flags = 0x10; }, false},
      {"version 03 with flags 0x10", [](qor_nv_data *r) { r->version = 0xC0FFEE03; r->flags = 0x10; }, true},
      {"version 02", [](qor_nv_data *r) { r->version = 0xC0FFEE02; }, false},
      {"version 01, garbage tables", [](qor_nv_data *r) { r->version = 0xC0FFEE01; r->usage_count = 9999; r->tail = 0; }, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto r = fresh();
    c.mutate(r.get());
    EXPECT_EQ(qor_nv_data_valid(r.get()), c.valid);
    // Normalising is tried only on records that passed the check. For the version 01 case this is
    // where the count of 9999 has to come down to the table's capacity.
    if (c.valid) {
      qor_nv_data_normalise(r.get());
      EXPECT_EQ(+r->version, QOR_NV_VERSION);
      EXPECT_EQ(+r->tail, QOR_NV_VERSION);
      EXPECT_LE(+r->usage_count, QOR_NV_USAGE_CAPACITY);
      EXPECT_EQ(+r->usage_capacity, QOR_NV_USAGE_CAPACITY);
    }
  }
}

// Runs the record and the reference side by side on the same random samples. The seeds are fixed
// and std::mt19937 has a defined sequence, so a failing step can be reproduced.
TEST(NvData, UpdatesThinAndMergeLikeTheReference) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    auto r = fresh(5000);
    Reference ref;
    uint64_t now = 5000;
    for (int step = 0; step < 4000; step++) {
      uint32_t kind = rng() % 10;
      // Four in ten gaps are 0 to 59 s, around the limits of 26 and 56 s; four in ten are 20 to
      // 219 s; the rest are 500 to 8499 s, long enough to matter for the first thinning distances
      // of 600 and 3000 s.
      now += kind < 4 ? rng() % 60 : kind < 8 ? 20 + rng() % 200 : 500 + rng() % 8000;
      int f = int(rng() % 90), b = int(rng() % 60);
      // The counters move before the append, so a usage entry made in this step has to carry the
      // new values.
      r->phys_written += rng() % 100000;
      r->phys_read += 7;
      qor_nv_data_append(r.get(), now, f, b);
      // The reference knows only seconds since the start, hence the subtraction of the 5000 given
      // to fresh.
      ref.append(uint32_t(now - 5000), r->phys_read, r->logical_written, r->phys_written, f, b);
      // The tables are compared on every 97th step and on each of the last nine.
      if (step % 97 == 0 || step > 3990) {
        expect_same(*r, ref);
        // The ASSERT in expect_same returned only from the helper. Without this the loop would go
        // on and report the same difference again and again.
        if (HasFatalFailure()) return;
      }
    }
    // Both tables were full and maintained several times.
    EXPECT_GT(+r->usage_count, 360);
    // Neither count falls back to these limits once its table has been full: thinning leaves 368
    // usage entries and merging 135 temperature entries, before the new one is added.
    EXPECT_GT(+r->temp_count, 134);
  }
}

TEST(NvData, UpdateCadence) {
  auto r = fresh(0);
  qor_nv_data_append(r.get(), 100, 40, 30);
  qor_nv_data_append(r.get(), 130, 40, 30);  // 30 s: one temperature entry, no usage entry
  // The gap of 30 s lies between the two limits, 26 s for temperature and 56 s for usage.
  EXPECT_EQ(+r->usage_count, 1);
  EXPECT_EQ(+r->temp_count, 2);
  qor_nv_data_append(r.get(), 190, 40, 30);  // 60 s: one of each
  // The last usage entry is still the one at 100, because 130 added none. The distance that counts
  // here is therefore 90 s.
  EXPECT_EQ(+r->usage_count, 2);
  EXPECT_EQ(+r->temp_count, 3);
  // A damaged count is reset before the table is touched.
  r->usage_count = 60000;
  qor_nv_data_append(r.get(), 400, 40, 30);
  EXPECT_EQ(+r->usage_count, 1);
}

// The expected range is found by walking the same tables entry by entry, which checks the search
// apart from how the tables were built.
TEST(NvData, RangeQueriesMatchABruteForceSearch) {
  auto r = fresh(1000);
  std::mt19937 rng(9);
  uint64_t now = 1000;
  for (int i = 0; i < 300; i++) {
    // Gaps of 20 to 319 s. The 300 appends exceed the 180 temperature slots but not the 490 usage
    // slots.
    now += 20 + rng() % 300;
    qor_nv_data_append(r.get(), now, 50, 40);
  }
  const uint64_t O = r->origin;
  for (int q = 0; q < 400; q++) {
    uint32_t kind = 1 + rng() % 5;
    // A third of the bounds are 0, which leaves that end open. The others reach up to 199 s past
    // the last append, and start and end are drawn separately, so reversed and empty ranges occur
    // as well.
    uint64_t a = rng() % 3 == 0 ? 0 : O + rng() % (now - O + 200);
    uint64_t b = rng() % 3 == 0 ? 0 : O + rng() % (now - O + 200);
    // Kinds 1 to 3 read the usage table, 4 and 5 the temperature table.
    bool usage = kind <= 3;
    uint32_t n = usage ? r->usage_count : r->temp_count;
    // A usage entry is a moment, a temperature entry a span that starts at end - duration. If the
    // duration is larger than the end, the end itself serves as start: end 50 with duration 80
    // gives 50, where the unsigned difference would wrap.
    auto lo = [&](uint32_t i) -> uint64_t {
      return usage ? r->usage[i].time : (r->temps[i].duration > r->temps[i].end ? r->temps[i].end : r->temps[i].end - r->temps[i].duration);
    };
    auto hi = [&](uint32_t i) -> uint64_t { return usage ? r->usage[i].time : r->temps[i].end; };
    // An open end takes the start of the first entry or the end of the last. This needs at least
    // one entry, as n - 1 would wrap at zero.
    uint64_t s = a ? a - O : lo(0), e = b ? b - O : hi(n - 1);
    int first = -1, last = -1;
    for (uint32_t i = 0; i < n && first < 0; i++)
      if (lo(i) >= s) first = int(i);
    // The search runs back from the newest entry and stops at the first one that ends in time. An
    // entry counts only if it starts at or after s and ends at or before e, so one that sticks out
    // at either side is left out.
    for (int i = int(n) - 1; first >= 0 && i >= first; i--)
      if (hi(uint32_t(i)) <= e) {
        last = i;
        break;
      }
    bool none = (a && b && a > b) || first < 0 || last < 0;
    qor_nv_range got;
    int rc = qor_nv_range_search(r.get(), kind, a, b, &got);
    SCOPED_TRACE(testing::Message() << kind << " " << a << " " << b);
    if (none) {
      EXPECT_EQ(rc, -ERANGE);
      continue;
    }
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(got.first, uint32_t(first));
    // Both ends are included: first 3 and last 5 make three entries.
    EXPECT_EQ(got.count, uint32_t(last - first + 1));
    // The times returned are absolute and belong to the entries found, not to the bounds asked
    // for.
    EXPECT_EQ(got.start, O + lo(uint32_t(first)));
    EXPECT_EQ(got.end, O + hi(uint32_t(last)));
  }
  qor_nv_range got;
  EXPECT_EQ(qor_nv_range_search(r.get(), 6, 0, 0, &got), -EINVAL);
  // Reversed bounds are a range error, while the unknown kind above is an invalid argument.
  EXPECT_EQ(qor_nv_range_search(r.get(), 1, O + 500, O + 100, &got), -ERANGE);
}

// ---- the device: target time and the control codes ----

class NvHistoryCodes : public ControlEnv {
 protected:
  void SetUp() override {
    ControlEnv::SetUp();
    // The hooks are set in a copy, so the shared fake_card_ops table stays unchanged for other
    // fixtures.
    ops_ = fake_card_ops;
    ops_.nv_read = brellan_svc_nv_read;
    ops_.nv_set = brellan_svc_nv_set;
    ops_.nv_history = brellan_svc_nv_history;
    ops_.lifetime_get = brellan_svc_lifetime_get;
    ops_.lifetime_set = brellan_svc_lifetime_set;
    c_ = add_card(0);
    c_->dev.card = &ops_;
    // The lock is set up before the NV data and destroyed after it in TearDown, so it exists for
    // as long as the data does.
    norwyn_init_spin(&c_->dev.nv_lock, "qor_nv_data");
    // No media ops are given, so there is nothing to scan and each test begins with a fresh
    // record.
    ASSERT_EQ(qor_nv_data_init(&c_->dev, nullptr), 0);
  }
  void TearDown() override {
    // This also runs after tests that have already freed the data themselves, so freeing a second
    // time must do no harm.
    qor_nv_data_free(&c_->dev);
    norwyn_destroy_spin(&c_->dev.nv_lock);
    ControlEnv::TearDown();
  }
  int ioctl(uint32_t code, void *arg) { return norwyn_control_ioctl(&c_->dev, code, arg); }
  // The device points at this member, so a hook that a test sets after SetUp takes effect at the
  // next call.
  qor_card_ops ops_;
  fake_card *c_ = nullptr;
};

TEST_F(NvHistoryCodes, TargetTimeLimits) {
  uint64_t now = norwyn_getwallclocktime();
  norwyn_nand_device *d = &c_->dev;
  uint64_t first = now;  // the fresh record's first use
  EXPECT_EQ(qor_nv_data_get_target_time(d), first + QOR_NV_DEFAULT_LIFESPAN_S);
  // The window's end is excluded: now plus the whole window is refused with 0, and one second less
  // is accepted with 1.
  EXPECT_EQ(qor_nv_data_set_target_time(d, now + QOR_NV_TARGET_WINDOW_S), 0);
  EXPECT_EQ(qor_nv_data_set_target_time(d, now + QOR_NV_TARGET_WINDOW_S - 1), 1);
  EXPECT_EQ(qor_nv_data_get_target_time(d), now + QOR_NV_TARGET_WINDOW_S - 1);
  EXPECT_EQ(qor_nv_data_set_target_time(d, now), 0);  // not in the future
  // 0 resets once time has passed the first use.
  EXPECT_EQ(qor_nv_data_set_target_time(d, 0), 0);
  // Two seconds, given in microseconds. Until then the clock still stands at the first use, and
  // the reset above is refused.
  platform_clock_advance(2000000);
  EXPECT_EQ(qor_nv_data_set_target_time(d, 0), 1);
  // The default counts from the first use and not from the moment of the reset, so the value from
  // the start of the test comes back.
  EXPECT_EQ(qor_nv_data_get_target_time(d), first + QOR_NV_DEFAULT_LIFESPAN_S);
}

TEST_F(NvHistoryCodes, ActiveHistoryRoundTrip) {
  auto rec = std::make_unique<norwyn_ioctl_active_history_t>();
  ASSERT_EQ(ioctl(NORWYN_IOCTL_GET_ACTIVE_HISTORY, rec.get()), 0);
  auto *r = reinterpret_cast<qor_nv_data *>(rec->data);
  EXPECT_EQ(+r->version, QOR_NV_VERSION);
  EXPECT_EQ(+r->tail, QOR_NV_VERSION);
  EXPECT_EQ(+r->temp_count, 1);  // the read refreshes the record first

  // Refused unless the pipeline converts its virtual controllers, and
  // while a storage device is attached.
  r->phys_written = 123456789;
  EXPECT_EQ(ioctl(NORWYN_IOCTL_SET_ACTIVE_HISTORY, rec.get()), -EINVAL);
  c_->dev.pipeline.vc_conversion = 1;
  ASSERT_EQ(ioctl(NORWYN_IOCTL_SET_ACTIVE_HISTORY, rec.get()), 0);
  auto back = std::make_unique<norwyn_ioctl_active_history_t>();
  ASSERT_EQ(ioctl(NORWYN_IOCTL_GET_ACTIVE_HISTORY, back.get()), 0);
  EXPECT_EQ(+reinterpret_cast<qor_nv_data *>(back->data)->phys_written, 123456789u);

  // Oversized tables are refused, the live record stays.
  r->usage_capacity = 65535;
  // Count and capacity agree with each other here, so comparing the count with the record's own
  // capacity would not catch this record.
  r->usage_count = 65535;
  EXPECT_EQ(ioctl(NORWYN_IOCTL_SET_ACTIVE_HISTORY, rec.get()), -EINVAL);
  // An old-form record is brought to the current form.
  r->version = QOR_NV_VERSION_01;
  r->tail = 0;
  r->phys_read = 42;
  // Count and capacity still hold 65535 from the step before. In the version 01 form they do not
  // matter, and the record is accepted.
  ASSERT_EQ(ioctl(NORWYN_IOCTL_SET_ACTIVE_HISTORY, rec.get()), 0);
  ASSERT_EQ(ioctl(NORWYN_IOCTL_GET_ACTIVE_HISTORY, back.get()), 0);
  auto *b = reinterpret_cast<qor_nv_data *>(back->data);
  EXPECT_EQ(+b->version, QOR_NV_VERSION);
  EXPECT_EQ(+b->tail, QOR_NV_VERSION);
  EXPECT_EQ(+b->usage_capacity, QOR_NV_USAGE_CAPACITY);
  // Nothing of the old table may survive. A single entry is allowed, because reading the record
  // refreshes it first.
  EXPECT_LE(+b->usage_count, 1);
  EXPECT_EQ(ioctl(NORWYN_IOCTL_SET_ACTIVE_HISTORY, bad_user_address()), -EFAULT);
}

TEST_F(NvHistoryCodes, HistoryRangesThroughTheControlDevice) {
  // A record with a known usage table, installed through the code.
  auto rec = std::make_unique<norwyn_ioctl_active_history_t>();
  // Starting from the live record keeps version, tail and shapes valid, so only the tables need to
  // be filled by hand.
  ASSERT_EQ(ioctl(NORWYN_IOCTL_GET_ACTIVE_HISTORY, rec.get()), 0);
  auto *r = reinterpret_cast<qor_nv_data *>(rec->data);
  const uint64_t O = r->origin;
  r->usage_count = 10;
  // Entry i lies at 100 x (i + 1) seconds, and each column has its own thousand, so a value read
  // back shows both its entry and its column.
  for (uint32_t i = 0; i < 10; i++) r->usage[i] = {100 * (i + 1), 1000u + i, 2000u + i, 3000u + i};
  r->temp_count = 0;
  c_->dev.pipeline.vc_conversion = 1;
  ASSERT_EQ(ioctl(NORWYN_IOCTL_SET_ACTIVE_HISTORY, rec.get()), 0);

  struct Request {
    norwyn_ioctl_nv_history_t h;
    // Room for 490 entries of 24 bytes directly behind the header, which is a full usage table.
    uint8_t entries[24 * 490];
  };
  auto q = std::make_unique<Request>();
  memset(q.get(), 0, sizeof *q);
  q->h.type = QOR_NV_KIND_PHYS_WRITTEN;
  q->h.wanted = 4;
  // The bound 250 falls between entries, so the first match is 300; 900 is itself a match.
  q->h.start_time = O + 250;
  q->h.end_time = O + 900;
  ASSERT_EQ(ioctl(NORWYN_IOCTL_GET_NV_HISTORY, q.get()), 0);
  EXPECT_EQ(q->h.written, 4u);
  EXPECT_EQ(q->h.origin_time, O);
  EXPECT_EQ(q->h.covered_start, O + 300);
  // The covered span is that of the entries written, 300 to 600, not of all that matched.
  EXPECT_EQ(q->h.covered_end, O + 600);
  // Seven matches less the four written leave three.
  EXPECT_EQ(q->h.reader_word, 3u);  // 300..900 match seven entries
  uint64_t t, v;
  // The second entry: its time is at byte 24 and its value at byte 32. It is table entry 3, at 400
  // s, with 3000 + 3 in the last column.
  memcpy(&t, q->entries + 24, 8);
  memcpy(&v, q->entries + 32, 8);
  EXPECT_EQ(t, O + 400);
  EXPECT_EQ(v, 3003u);

  // A caller's huge count is held to the matching entries.
  memset(q.get(), 0, sizeof *q);
  q->h.type = QOR_NV_KIND_PHYS_READ;
  q->h.wanted = 0xFFFFFFFF;
  ASSERT_EQ(ioctl(NORWYN_IOCTL_GET_NV_HISTORY, q.get()), 0);
  EXPECT_EQ(q->h.written, 10u);
  // The summary alone.
  memset(q.get(), 0, sizeof *q);
  q->h.type = QOR_NV_KIND_PHYS_READ;
  ASSERT_EQ(ioctl(NORWYN_IOCTL_GET_NV_HISTORY, q.get()), 0);
  // With wanted at 0 the field gives the number of matching entries.
  EXPECT_EQ(q->h.written, 10u);
  EXPECT_EQ(q->h.covered_end, O + 1000);

  q->h.type = 6;
  q->h.wanted = 1;
  reset_log();
  EXPECT_EQ(ioctl(NORWYN_IOCTL_GET_NV_HISTORY, q.get()), -EINVAL);
  EXPECT_EQ(log_count("Unknown history type 6"), 1u);
  q->h.type = 1;
  q->h.start_time = O + 2000;
  // The last entry is at 1000 s, so a start of 2000 s leaves nothing to return.
  EXPECT_EQ(ioctl(NORWYN_IOCTL_GET_NV_HISTORY, q.get()), -ERANGE);
  // Entries that cannot be written to the caller: -EFAULT.
  guarded_bytes g(sizeof(norwyn_ioctl_nv_history_t) + 24);
  auto *h = reinterpret_cast<norwyn_ioctl_nv_history_t *>(g.data());
  memset(h, 0, sizeof *h);
  h->type = 1;
  // The buffer holds the header and one entry, while five are wanted and ten would match.
  h->wanted = 5;
  EXPECT_EQ(ioctl(NORWYN_IOCTL_GET_NV_HISTORY, h), -EFAULT);
}

TEST_F(NvHistoryCodes, LifetimeExtensionChecksEveryPermissionFirst) {
  brellan_pipeline &pl = c_->dev.pipeline;
  uint64_t now = norwyn_getwallclocktime();
  uint64_t target = qor_nv_data_get_target_time(&c_->dev);
  struct Case {
    // As the cases show, the second byte permits switching the governor off, the third switching
    // it on, and the fourth setting the target date.
    uint8_t caps[4];
    uint32_t enable;
    uint64_t target;
    int rc;
    const char *message;
  } cases[] = {
      {{1, 1, 0, 0}, 1, 0, -EINVAL, "Governor enable not allowed"},
      {{1, 0, 1, 0}, 0, 0, -EINVAL, "Governor disable not allowed"},
      // Toggling allowed but no target date: nothing changes.
      {{1, 1, 1, 0}, 0, now + 1000, -EINVAL, "Target date can not be configured."},
      {{1, 1, 1, 1}, 0, now - 5, -EINVAL, nullptr},  // refused target: governor unchanged
      {{1, 1, 1, 1}, 0, now + 1000, 0, nullptr},
  };
  // The accepted case has to come last: it sets flag 1 for good, and the check after each refusal
  // expects that flag to be clear.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.rc);
    memcpy(pl.lifetime_ext_capable, c.caps, 4);
    // State is taken before the call, so a refused request can be shown to have changed neither
    // half, even when only the other half was at fault.
    uint8_t before_off = pl.governor_off;
    uint64_t before_target = qor_nv_data_get_target_time(&c_->dev);
    reset_log();
    norwyn_ioctl_lifetime_ext_t rec{};
    rec.u.set.enable = c.enable;
    rec.target_time = c.target;
    EXPECT_EQ(ioctl(NORWYN_IOCTL_SET_LIFETIME_EXT, &rec), c.rc);
    if (c.message) {
      EXPECT_EQ(log_count(c.message), 1u);
    }
    if (c.rc != 0) {
      EXPECT_EQ(pl.governor_off, before_off);
      EXPECT_EQ(qor_nv_data_get_target_time(&c_->dev), before_target);
      EXPECT_EQ(qor_nv_data_test_flags(&c_->dev, 1), 0);
    }
  }
  (void)target;
  norwyn_ioctl_lifetime_ext_t get{};
  ASSERT_EQ(ioctl(NORWYN_IOCTL_GET_LIFETIME_EXT, &get), 0);
  // The accepted request had enable 0, so the governor now reports inactive.
  EXPECT_EQ(get.u.get.active, 0);
  EXPECT_EQ(get.target_time, now + 1000);
  EXPECT_EQ(qor_nv_data_test_flags(&c_->dev, 1), 1);
}

TEST_F(NvHistoryCodes, UsageStatisticsFromTheRecord) {
  ops_.nv_get_usage = brellan_svc_nv_get_usage;
  auto rec = std::make_unique<norwyn_ioctl_active_history_t>();
  ASSERT_EQ(ioctl(NORWYN_IOCTL_GET_ACTIVE_HISTORY, rec.get()), 0);
  auto *r = reinterpret_cast<qor_nv_data *>(rec->data);
  r->logical_written = 7000;
  r->logical_read = 9000;
  r->attach_seconds = 3600;
  c_->dev.pipeline.vc_conversion = 1;
  ASSERT_EQ(ioctl(NORWYN_IOCTL_SET_ACTIVE_HISTORY, rec.get()), 0);
  // The physical count comes from the pipeline's live counter, whereas the logical counts and
  // attach time come from the record just installed.
  c_->dev.pipeline.bytes_written = 4096;
  c_->dev.memstat.current = 100;
  c_->dev.memstat.peak = 200;
  c_->dev.lifetime.lifespan_days = 1825;
  norwyn_ioctl_usage_stats_t u;
  // Filled with a pattern, so a field the call leaves unwritten cannot pass for the expected zero.
  memset(&u, 0xEE, sizeof u);
  ASSERT_EQ(ioctl(NORWYN_IOCTL_GET_USAGE_STATS, &u), 0);
  EXPECT_EQ(u.phys_bytes_written, 4096u);
  EXPECT_EQ(u.logical_bytes_written, 7000u);
  EXPECT_EQ(u.logical_bytes_read, 9000u);
  EXPECT_EQ(u.attach_seconds, 3600u);
  EXPECT_EQ(u.write_requests, 0u);
  EXPECT_EQ(u.mem_peak, 200u);
  EXPECT_EQ(u.rated_lifespan_days, 1825u);
}

namespace {

// Opener headers of a few erase blocks, behind the media ops.
struct FakeMedia {
  std::vector<std::vector<uint8_t>> ebs;
  // Runs parallel to ebs: the index in both is the erase block number.
  std::vector<bool> usable;
  // Adds a block with an opener and a record inside it. The reference returned is good only until
  // the next add, which may move the vectors.
  std::vector<uint8_t> &add(uint64_t header_seq, uint64_t record_seq, uint32_t version) {
    ebs.emplace_back(QOR_NV_OPENER_SIZE, 0);
    usable.push_back(true);
    std::vector<uint8_t> &h = ebs.back();
    h[0] = 132;
    h[10] = 4;
    memcpy(&h[176], &header_seq, 8);
    qor_nv_data rec;
    qor_nv_data_fresh(&rec, 1000, 0, 0);
    rec.sequence = record_seq;
    rec.version = version;
    // Derived from the sequence, so the byte count shows which copy was taken: sequence 7 gives
    // 7000.
    rec.phys_written = record_seq * 1000;
    memcpy(&h[200], &rec, sizeof rec);
    return h;
  }
  qor_nv_media_ops ops() {
    qor_nv_media_ops o{};
    // The ops hold a bare pointer to this object, which has to outlive them and stay in place.
    o.ctx = this;
    o.eb_count = [](void *c) { return uint32_t(static_cast<FakeMedia *>(c)->ebs.size()); };
    o.eb_usable = [](void *c, uint32_t eb) { return bool(static_cast<FakeMedia *>(c)->usable[eb]); };
    o.read_opener = [](void *c, uint32_t eb, uint8_t *out) {
      memcpy(out, static_cast<FakeMedia *>(c)->ebs[eb].data(), QOR_NV_OPENER_SIZE);
      return 0;
    };
    return o;
  }
};

const qor_nv_data *record_of(const uint8_t *opener) {
  return reinterpret_cast<const qor_nv_data *>(opener + QOR_NV_OPENER_OFFSET);
}

}  // namespace

TEST(NvDataScan, NewestValidCopyIsChosen) {
  norwyn_nand_device *dev = static_cast<norwyn_nand_device *>(calloc(1, sizeof(norwyn_nand_device)));
  std::snprintf(dev->display_name, sizeof dev->display_name, "wyc0");
  auto out = std::make_unique<std::array<uint8_t, QOR_NV_OPENER_SIZE>>();
  {
    FakeMedia m;
    m.add(10, 5, QOR_NV_VERSION);
    m.add(12, 9, QOR_NV_VERSION_02);  // never chosen
    m.add(11, 7, QOR_NV_VERSION_03);
    m.add(13, 7, QOR_NV_VERSION);      // equal sequence: the first in scan order stays
    m.add(20, 99, QOR_NV_VERSION);
    m.usable.back() = false;            // a block the map marks bad is skipped
    qor_nv_media_ops ops = m.ops();
    // The bad block takes 99 out and the old version takes 9 out, which leaves 7 as the highest
    // record sequence.
    ASSERT_EQ(qor_nv_data_scan(dev, &ops, out->data()), 0);
    const qor_nv_data *r = record_of(out->data());
    EXPECT_EQ(+r->sequence, 7u);
    EXPECT_EQ(+r->phys_written, 7000u);
    EXPECT_EQ(+r->version, QOR_NV_VERSION);  // brought to the current form
    EXPECT_EQ(+r->tail, QOR_NV_VERSION);
    uint64_t hs;
    memcpy(&hs, out->data() + 176, 8);
    // Record and header are chosen separately. The record goes by its own sequence, the header by
    // the opener's: 13 beats 10 and 11, while 12 has no valid record and 20 lies in the bad block.
    EXPECT_EQ(hs, 13u);  // the header part is the newest valid header's
  }
  {
    FakeMedia m;
    m.add(1, 4, QOR_NV_VERSION_02);
    std::vector<uint8_t> &h = m.add(2, 8, QOR_NV_VERSION);
    reinterpret_cast<qor_nv_data *>(&h[200])->usage_count = 4000;  // a damaged table
    qor_nv_media_ops ops = m.ops();
    // One copy has a refused version and the other a count beyond the table, so no candidate is
    // left.
    EXPECT_EQ(qor_nv_data_scan(dev, &ops, out->data()), -2);
  }
  {
    // Init over the media: the copy found, its sequence moved on.
    FakeMedia m;
    m.add(3, 41, QOR_NV_VERSION);
    qor_nv_media_ops ops = m.ops();
    norwyn_init_spin(&dev->nv_lock, "qor_nv_data");
    ASSERT_EQ(qor_nv_data_init(dev, &ops), 0);
    uint64_t usage[8];
    ASSERT_EQ(qor_nv_data_get_usage(dev, usage), 0);
    EXPECT_EQ(usage[1], 41000u);
    auto *s = static_cast<qor_nv_state *>(dev->nv_data);
    // The live record starts one above the copy found, so the next copy written outranks the one
    // on the media.
    EXPECT_EQ(+qor_nv_record(s)->sequence, 42u);
    qor_nv_data_free(dev);
    norwyn_destroy_spin(&dev->nv_lock);
  }
  free(dev);
}

// ---- the stored format record ----

namespace {

// An opener image with the format fields at their record offsets: u16
// version at 10, fast-rescan level at 105, feature bits (u16) at 106,
// volume id at 112, u32 sector size at 128, u64 capacity at 136, format
// flags at 169.
std::vector<uint8_t> opener_image(uint16_t version, uint8_t id0, uint64_t capacity, uint8_t fmt_flags, uint8_t level,
                                  uint16_t features) {
  // The filler makes any byte written outside the expected fields visible.
  std::vector<uint8_t> h(QOR_NV_OPENER_SIZE, 0xAB);
  h[0] = 0x84;
  memcpy(&h[10], &version, 2);
  h[105] = level;
  memcpy(&h[106], &features, 2);
  for (int i = 0; i < 16; i++) h[112 + i] = uint8_t(id0 + i);
  const uint32_t sector = 4096;
  memcpy(&h[128], &sector, 4);
  memcpy(&h[136], &capacity, 8);
  h[169] = fmt_flags;
  return h;
}

// GET_FORMAT_INFO decoded from the control table (48 bytes).
struct InfoRecord {
  int rc;
  uint16_t version;
  uint8_t level, ptrim, atomic;
  uint32_t kind, sector_size;
  uint64_t capacity;
  uint8_t id0;
  std::vector<uint8_t> raw;
};

}  // namespace

class NvFormatRecord : public NvHistoryCodes {
 protected:
  void SetUp() override {
    // The base has to run first: it assigns the whole ops_ table and would wipe a hook set before
    // it.
    NvHistoryCodes::SetUp();
    ops_.nv_get_format_info = qor_nv_data_get_format_info;
  }
  InfoRecord info() {
    InfoRecord r{};
    // Prefilled with a non-zero pattern, so zeros in a failed answer prove that the call cleared
    // the buffer.
    r.raw.assign(48, 0xEE);
    r.rc = ioctl(NORWYN_IOCTL_GET_FORMAT_INFO, r.raw.data());
    const uint8_t *p = r.raw.data();
    memcpy(&r.version, p, 2);
    r.level = p[2];
    r.ptrim = p[3];
    memcpy(&r.kind, p + 4, 4);
    r.id0 = p[8];
    memcpy(&r.sector_size, p + 24, 4);
    memcpy(&r.capacity, p + 32, 8);
    r.atomic = p[40];
    return r;
  }
  // Reads the live record directly, so looking at the sequence does not move it on.
  uint64_t live_sequence() { return qor_nv_record(static_cast<qor_nv_state *>(c_->dev.nv_data))->sequence; }
};

// Fresh NV data holds no format; the record travels in every opener of
// version 4 or more and only the first opener of a format becomes the
// stored record; a version word of 0xFFFF is no record.
TEST_F(NvFormatRecord, TheFirstOpenerOfAFormatBecomesTheStoredRecord) {
  norwyn_nand_device *d = &c_->dev;
  InfoRecord none = info();
  EXPECT_EQ(none.rc, -1);
  EXPECT_EQ(none.raw, std::vector<uint8_t>(48, 0)) << "cleared first";

  // An older opener is left alone.
  std::vector<uint8_t> old = opener_image(3, 0x40, 1000, 0, 1, 0);
  const std::vector<uint8_t> old_copy = old;
  uint64_t seq = live_sequence();
  // The opener is marked as the first of its format, yet version 3 rules it out: neither the
  // opener nor the sequence changes.
  qor_nv_data_fill_eb_record(d, old.data(), true);
  EXPECT_EQ(old, old_copy);
  EXPECT_EQ(live_sequence(), seq);
  EXPECT_EQ(info().rc, -1);

  // Not the first opener: the record is copied, nothing stored.
  std::vector<uint8_t> later = opener_image(0x0500, 0x40, 1000, 0, 1, 0);
  qor_nv_data_fill_eb_record(d, later.data(), false);
  const qor_nv_data *copied = reinterpret_cast<const qor_nv_data *>(&later[QOR_NV_OPENER_OFFSET]);
  EXPECT_EQ(+copied->version, QOR_NV_VERSION);
  // The copy carries the sequence as it was, and the live record then moves on by one, so no two
  // copies share a number.
  EXPECT_EQ(+copied->sequence, seq);
  EXPECT_EQ(live_sequence(), seq + 1);
  EXPECT_EQ(later[QOR_NV_OPENER_OFFSET + QOR_NV_SIZE], 0xAB) << "nothing past the record";
  EXPECT_EQ(info().rc, -1);

  struct Case {
    const char *what;
    uint8_t fmt_flags, level;
    uint16_t features;
    // Follows bit 0 of the format flags: flags 5 give kind 2, while 0 and 4 give kind 1.
    uint32_t kind;
  } cases[] = {
      {"plain", 0, 0, 0, 1},
      {"cache and sparse, persistent trim", 5, 1, 1, 2},
      {"sparse alone, atomic writes", 4, 2, 2, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> first = opener_image(0x0500, 0x10, 777777, c.fmt_flags, c.level, c.features);
    // Each case is another first opener and replaces the format stored by the one before.
    qor_nv_data_fill_eb_record(d, first.data(), true);
    InfoRecord r = info();
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.version, 0x0500u);
    EXPECT_EQ(r.level, c.level);
    EXPECT_EQ(r.ptrim, c.features & 1);
    EXPECT_EQ(r.atomic, (c.features >> 1) & 1);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.id0, 0x10u);
    EXPECT_EQ(r.sector_size, 4096u);
    EXPECT_EQ(r.capacity, 777777u);
    qor_nv_format_info fi;
    ASSERT_EQ(qor_nv_data_get_format_info(d, &fi), 0);
    EXPECT_EQ(fi.flag_bit2, (c.fmt_flags >> 2) & 1);
  }
  // A first opener whose version word is 0xFFFF stores no format.
  std::vector<uint8_t> bad = opener_image(0xFFFF, 0x10, 1, 0, 1, 0);
  qor_nv_data_fill_eb_record(d, bad.data(), true);
  InfoRecord r = info();
  // The format stored by the last case is gone as well: the answer is -1 with a zeroed version,
  // not the old record.
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.version, 0u);
}

// The two flag bytes come from the NV data's flags word (bit 2 endurance
// meter reset, bit 1 scan skipped), with or without a stored format; no NV
// data answers -1 and zeros.
TEST_F(NvFormatRecord, FlagBytesAndNoNvData) {
  norwyn_nand_device *d = &c_->dev;
  ASSERT_EQ(qor_nv_data_set_flags(d, 0x6), 1);
  std::vector<uint8_t> flags(8, 0xEE);
  EXPECT_EQ(ioctl(NORWYN_IOCTL_GET_NV_FLAGS, flags.data()), -1) << "no stored format";
  // The first byte shows bit 2 and the second bit 1. They are filled in although the call returns
  // -1 for the missing format.
  EXPECT_EQ(flags, (std::vector<uint8_t>{1, 1, 0, 0, 0, 0, 0, 0}));
  std::vector<uint8_t> first = opener_image(0x0500, 0x10, 5, 0, 1, 0);
  qor_nv_data_fill_eb_record(d, first.data(), true);
  ASSERT_EQ(qor_nv_data_clear_flags(d, 0x2), 1);
  EXPECT_EQ(ioctl(NORWYN_IOCTL_GET_NV_FLAGS, flags.data()), 0);
  EXPECT_EQ(flags, (std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 0, 0}));
  qor_nv_data_free(d);
  EXPECT_EQ(ioctl(NORWYN_IOCTL_GET_NV_FLAGS, flags.data()), -1);
  EXPECT_EQ(flags, std::vector<uint8_t>(8, 0));
  InfoRecord r = info();
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.raw, std::vector<uint8_t>(48, 0));
  EXPECT_EQ(ioctl(NORWYN_IOCTL_GET_FORMAT_INFO, bad_user_address()), -EFAULT);
}

namespace {
int g_sensor_reads = 0;
// Each call returns one more than the last, so a stored value shows which read it came from.
int counting_sensor(norwyn_nand_device *) { return 30 + g_sensor_reads++; }
}  // namespace

// The log's openers take a copy of the record and nothing more (no sensor
// read, the stored format record untouched, the physical counters of the
// moment, the sequence moved on); the monitor's service refreshes a record
// an opener took, once, and nothing else. Without NV data neither acts.
TEST_F(NvFormatRecord, TheLogsCopyOnlyCopiesAndTheServiceRefreshesWhatWasTaken) {
  norwyn_nand_device *d = &c_->dev;
  auto *s = static_cast<qor_nv_state *>(d->nv_data);
  // Both hooks share the counter. With 30 for the first read and 31 for the second, the values
  // checked below also fix the order, FPGA before board.
  s->fpga_temp = s->board_temp = counting_sensor;
  g_sensor_reads = 0;
  EXPECT_EQ(qor_nv_data_service(d), 0) << "nothing taken yet";
  EXPECT_EQ(g_sensor_reads, 0);
  // The live counters are kept beside the record; the copy must show these values and not older
  // ones from the record.
  s->live_phys_written = 777;
  s->live_phys_read = 555;
  const uint64_t seq = live_sequence();
  std::vector<uint8_t> out(QOR_NV_SIZE + 8, 0xAB);
  qor_nv_data_copy_for_opener(d, out.data(), QOR_NV_SIZE);
  const qor_nv_data *copied = reinterpret_cast<const qor_nv_data *>(out.data());
  EXPECT_EQ(g_sensor_reads, 0) << "the copy read a sensor";
  EXPECT_EQ(+copied->version, QOR_NV_VERSION);
  EXPECT_EQ(+copied->tail, QOR_NV_VERSION);
  EXPECT_EQ(+copied->sequence, seq);
  EXPECT_EQ(+copied->phys_written, 777u);
  EXPECT_EQ(+copied->phys_read, 555u);
  EXPECT_EQ(out[QOR_NV_SIZE], 0xAB) << "nothing past the record";
  EXPECT_EQ(live_sequence(), seq + 1);
  EXPECT_EQ(info().rc, -1) << "a log opener is no stored format record";
  // A shorter slot takes only its length.
  std::vector<uint8_t> part(64, 0xCD);
  qor_nv_data_copy_for_opener(d, part.data(), 16);
  EXPECT_EQ(part[16], 0xCD);
  // A partial copy uses up a sequence number like a full one.
  EXPECT_EQ(live_sequence(), seq + 2);

  // Two copies were taken since the last service, but they lead to a single refresh.
  EXPECT_EQ(qor_nv_data_service(d), 1);
  EXPECT_EQ(g_sensor_reads, 2) << "one refresh reads both sensors once";
  EXPECT_EQ(qor_nv_data_service(d), 0) << "refreshed already";
  EXPECT_EQ(g_sensor_reads, 2);
  std::vector<uint8_t> next(QOR_NV_SIZE, 0);
  qor_nv_data_copy_for_opener(d, next.data(), QOR_NV_SIZE);
  const qor_nv_data *fresh = reinterpret_cast<const qor_nv_data *>(next.data());
  EXPECT_EQ(+fresh->last_fpga_temp, 30);
  EXPECT_EQ(+fresh->last_board_temp, 31);
  // Only the two copies moved the sequence; the refresh did not.
  EXPECT_EQ(+fresh->sequence, seq + 2);

  qor_nv_data_free(d);
  std::vector<uint8_t> none(64, 0xCD);
  qor_nv_data_copy_for_opener(d, none.data(), 64);
  EXPECT_EQ(none, std::vector<uint8_t>(64, 0xCD));
  EXPECT_EQ(qor_nv_data_service(d), 0);
}

// At start the NV data is scanned from the openers: the newest opener
// carrying a valid record is the stored format record again.
TEST(NvDataScan, TheScannedOpenerIsTheStoredFormatRecord) {
  norwyn_nand_device *dev = static_cast<norwyn_nand_device *>(calloc(1, sizeof(norwyn_nand_device)));
  std::snprintf(dev->display_name, sizeof dev->display_name, "wyc0");
  norwyn_init_spin(&dev->nv_lock, "qor_nv_data");
  FakeMedia m;
  m.add(1, 3, QOR_NV_VERSION);
  m.add(2, 4, QOR_NV_VERSION);
  // Both references are taken after the last add, since adding a block could have moved the
  // earlier one.
  std::vector<uint8_t> &older = m.ebs[0], &newer = m.ebs[1];
  const uint64_t capacity = 4242;
  memcpy(&older[136], &capacity, 8);
  const uint64_t capacity2 = 5151;
  memcpy(&newer[136], &capacity2, 8);
  newer[169] = 1;
  qor_nv_media_ops ops = m.ops();
  ASSERT_EQ(qor_nv_data_init(dev, &ops), 0);
  qor_nv_format_info fi;
  ASSERT_EQ(qor_nv_data_get_format_info(dev, &fi), 0);
  // The version comes from byte 10 of the opener, which FakeMedia::add sets to 4. The capacity
  // shows that the opener with the higher sequence won.
  EXPECT_EQ(fi.version, 4u);
  EXPECT_EQ(fi.sectors, capacity2);
  EXPECT_EQ(fi.flag_bit0, 1u);
  qor_nv_data_free(dev);
  EXPECT_EQ(qor_nv_data_get_format_info(dev, &fi), -1);
  norwyn_destroy_spin(&dev->nv_lock);
  free(dev);
}
