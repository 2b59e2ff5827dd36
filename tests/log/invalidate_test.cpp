// Invalidation of replaced extents: a table of extents over a log of two
// EBs in log order (EB 3, then EB 5), each checked bit by bit and by the
// LEBs' valid-unit counts: within an EB, across the EB end into the next
// EB of the log order, past the log's last EB, more than two EBs, log
// addresses that map nothing, EBs outside the log, units past the data;
// clearing twice counts once; the groomer's lock is taken and its slots
// told only for the EB it works on.
#include <string>
#include <vector>

#include "kernel/log/bitmap/qor_log_vbm.h"
#include "kernel/log/inflight/qor_log_invalidate.h"
#include "log_test_support.h"

using namespace logtest;

namespace {

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new ObjEnvironment);

struct Units {
  uint16_t eb;
  uint32_t unit, n;
};

// A log whose EBs 3 and 5 (in that order) hold live data in every unit.
struct Live : FullLog {
  Live() {
    order({3, 5});
    for (uint16_t eb : {3, 5}) EXPECT_EQ(qor_log_vbm_set_range(&log.lebs, eb, 0, kUnits), 0);
  }
  // Every unit of EBs 3 and 5 is live except those of `cleared`.
  void expect_only_cleared(const std::vector<Units> &cleared) {
    for (uint16_t eb : {3, 5}) {
      uint32_t dead = 0;
      for (uint32_t u = 0; u < kUnits; u++) {
        bool want_clear = false;
        for (const Units &r : cleared)
          if (r.eb == eb && u >= r.unit && u < r.unit + r.n) want_clear = true;
        dead += want_clear;
        ASSERT_EQ(qor_log_vbm_test(&log.lebs, eb, u), want_clear ? 0 : 1) << eb << ":" << u;
      }
      EXPECT_EQ(valid(eb), kUnits - dead) << "EB " << eb;
    }
  }
};

TEST(Invalidate, ExtentsClearTheirUnitsInLogOrder) {
  struct Case {
    const char *what;
    uint16_t eb;
    uint32_t unit;
    uint64_t count;
    int rc;
    std::vector<Units> cleared;
  } cases[] = {
      {"within an EB", 3, 10, 8, 0, {{3, 10, 8}}},
      {"the whole EB", 5, 0, kUnits, 0, {{5, 0, kUnits}}},
      {"across the EB end into the next in log order", 3, kUnits - 4, 10, 0, {{3, kUnits - 4, 4}, {5, 0, 6}}},
      {"past the last EB of the log", 5, kUnits - 2, 5, -EIO, {{5, kUnits - 2, 2}}},
      {"more than two EBs", 3, kUnits - 1, kUnits + 2, -EINVAL, {{3, kUnits - 1, 1}, {5, 0, kUnits}}},
      {"a unit past the EB's data", 3, kUnits, 1, -EINVAL, {}},
      {"an EB outside the log", 0, 0, 1, -EINVAL, {}},
      {"an EB of the log not yet written", 4, 0, 1, 0, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Live t;
    EXPECT_EQ(qor_log_invalidate_extent(&t.log, 100, t.addr(c.eb, c.unit), c.count, 0), c.rc);
    t.expect_only_cleared(c.cleared);
  }
}

TEST(Invalidate, NothingMappedNothingCleared) {
  Live t;
  for (uint64_t a : {0ull, 1ull, 15ull}) EXPECT_EQ(qor_log_invalidate_extent(&t.log, 0, a, 8, 0), 0);
  EXPECT_EQ(qor_log_invalidate_extent(&t.log, 0, t.addr(3, 0), 0, 0), 0);
  // Past every EB of the pipeline.
  EXPECT_EQ(qor_log_invalidate_extent(&t.log, 0, t.addr(100, 0), 1, 0), -EINVAL);
  t.expect_only_cleared({});
}

TEST(Invalidate, ClearingTwiceCountsOnce) {
  Live t;
  ASSERT_EQ(qor_log_invalidate_extent(&t.log, 0, t.addr(3, 20), 10, 0), 0);
  ASSERT_EQ(qor_log_invalidate_extent(&t.log, 0, t.addr(3, 25), 10, 0), 0);
  t.expect_only_cleared({{3, 20, 15}});
}

// The groomer's table: it works on EB 5 only.
struct Groomer {
  std::vector<std::string> calls;
  static int lock(void *ctx, uint16_t eb) {
    static_cast<Groomer *>(ctx)->calls.push_back("lock? " + std::to_string(eb));
    return eb == 5;
  }
  static void slots(void *ctx, uint16_t eb, uint32_t unit, uint32_t n) {
    static_cast<Groomer *>(ctx)->calls.push_back("slots " + std::to_string(eb) + ":" + std::to_string(unit) + "+" +
                                                 std::to_string(n));
  }
  static void unlock(void *ctx, uint16_t eb) {
    static_cast<Groomer *>(ctx)->calls.push_back("unlock " + std::to_string(eb));
  }
};

TEST(Invalidate, TheGroomersSlotsAreToldOnlyForItsEb) {
  Live t;
  Groomer g;
  t.log.agents.ctx = &g;
  t.log.agents.groomer_lock_eb_if_active = Groomer::lock;
  t.log.agents.groomer_invalidate_range = Groomer::slots;
  t.log.agents.groomer_unlock_eb = Groomer::unlock;
  ASSERT_EQ(qor_log_invalidate_extent(&t.log, 0, t.addr(3, kUnits - 3), 7, 0), 0);
  EXPECT_EQ(g.calls, (std::vector<std::string>{"lock? 3", "lock? 5", "slots 5:0+4", "unlock 5"}));
  t.expect_only_cleared({{3, kUnits - 3, 3}, {5, 0, 4}});
}

}  // namespace
