// The groomer's take of a LEB on a cache-format log asks the destager to
// let go of it first (the gc's test log, tests/agents/agents_fixture.h,
// with a destager's control over it): a LEB the oldest-LEB pass or the
// selector chose is given back while the destager reads it, and the next
// one is taken; a LEB the scanner queued waits until the destager gave it
// up.
#include <gtest/gtest.h>

#include <thread>

#include "../agents/agents_fixture.h"
#include "kernel/agents/destager/qor_destager.h"

namespace {

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new logtest::ObjEnvironment);

struct ClaimLog : agentstest::GcLog {
  qor_destager ds{};
  ClaimLog() {
    t.log.lebs.info.cache_format = 1;
    EXPECT_EQ(qor_destager_init(&ds, &t.log, nullptr), 0);
    world.ops.destager_claim = [](void *, uint16_t leb, int wait) -> int {
      return qor_destager_claim_leb(current(), leb, wait);
    };
    gc->ops.destager_claim = world.ops.destager_claim;
    current() = &ds;
  }
  ~ClaimLog() {
    current() = nullptr;
    qor_destager_fini(&ds);
  }
  static qor_destager *&current() {
    static qor_destager *p = nullptr;
    return p;
  }
  void reading(uint16_t eb) {
    ds.mode = QOR_DSTG_READING;
    ds.leb = eb;
  }
};

TEST(DestagerClaim, TheTakeGivesBackAChosenLebTheDestagerReads) {
  struct Case {
    const char *what;
    uint32_t reason;
    bool destager_on_it;
    bool taken;
    bool harder;
    uint32_t ditch;  // the LEB taken is groomed in ditch mode
  };
  const Case cases[] = {
      {"oldest-LEB pass, destager reads it", QOR_GROOM_REASON_OLDEST, true, false, true, 0},
      {"selector, destager reads it", QOR_GROOM_REASON_SELECTED, true, false, false, 0},
      {"oldest-LEB pass, destager elsewhere", QOR_GROOM_REASON_OLDEST, false, true, false, 1},
      {"selector, destager elsewhere", QOR_GROOM_REASON_SELECTED, false, true, false, 0},
      {"scanner, destager elsewhere", QOR_GROOM_REASON_SCANNER, false, true, false, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ClaimLog g;
    g.set_valid(4, 100);
    ASSERT_EQ(qor_gc_queue_groom_leb(g.gc, 4, c.reason), 0);
    g.reading(c.destager_on_it ? 4 : 7);
    const int wakes = g.world.selector_wakes.load();
    int urgent = -1;
    g.gc->ditch_mode = 7;  // whatever the last take left
    const uint16_t eb = qor_gc_take_groom_leb(g.gc, &urgent);
    EXPECT_EQ(g.gc->ditch_mode, c.ditch);
    EXPECT_EQ(eb, c.taken ? 4 : QOR_LEB_NONE);
    EXPECT_EQ(g.rec(4).proc_state, uint32_t(c.taken ? QOR_LEB_PROC_GROOM : QOR_LEB_PROC_NORMAL));
    EXPECT_EQ(g.gc->groom_harder != 0, c.harder);
    EXPECT_EQ(g.world.selector_wakes.load() > wakes, c.harder);
    // The destager keeps its LEB; a LEB taken is the groomer's now.
    EXPECT_EQ(g.ds.leb, c.destager_on_it ? 4 : 7);
    if (c.taken) {
      EXPECT_EQ(g.ds.groomer_leb, 4);
    }
  }
}

// Only a cache-format log is groomed in ditch mode: an oldest-LEB groom
// of any other log copies everything.
TEST(DestagerClaim, NoDitchModeOutsideTheCacheFormat) {
  agentstest::GcLog g;
  g.set_valid(4, 100);
  ASSERT_EQ(qor_gc_queue_groom_leb(g.gc, 4, QOR_GROOM_REASON_OLDEST), 0);
  g.gc->ditch_mode = 1;
  EXPECT_EQ(qor_gc_take_groom_leb(g.gc, nullptr), 4);
  EXPECT_EQ(g.gc->ditch_mode, 0u);
}

TEST(DestagerClaim, ARefusedLebIsSkippedForTheNextOne) {
  ClaimLog g;
  g.set_valid(4, 100);
  g.set_valid(6, 50);
  ASSERT_EQ(qor_gc_queue_groom_leb(g.gc, 4, QOR_GROOM_REASON_SELECTED), 0);
  ASSERT_EQ(qor_gc_queue_groom_leb(g.gc, 6, QOR_GROOM_REASON_SELECTED), 0);
  g.reading(4);
  EXPECT_EQ(qor_gc_take_groom_leb(g.gc, nullptr), 6);
  EXPECT_EQ(g.rec(4).proc_state, uint32_t(QOR_LEB_PROC_NORMAL));
  EXPECT_EQ(qor_gc_take_groom_leb(g.gc, nullptr), QOR_LEB_NONE);
}

// The scanner's LEB is waited for: the destager gives it up (as its thread
// does on the groomer's request) and the take goes on with it.
TEST(DestagerClaim, AScannersLebWaitsUntilTheDestagerGaveItUp) {
  ClaimLog g;
  g.set_valid(4, 100);
  ASSERT_EQ(qor_gc_queue_groom_leb(g.gc, 4, QOR_GROOM_REASON_SCANNER), 0);
  g.reading(4);
  std::thread destager([&] {
    for (;;) {
      norwyn_spin_lock(&g.ds.lock);
      const bool asked = (g.ds.requests & QOR_DSTG_REQ_GROOMER) != 0;
      if (asked) g.ds.mode = QOR_DSTG_GIVEN_UP;
      norwyn_spin_unlock(&g.ds.lock);
      if (asked) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    qor_destager_finish_leb(&g.ds, 0);
  });
  EXPECT_EQ(qor_gc_take_groom_leb(g.gc, nullptr), 4);
  destager.join();
  EXPECT_EQ(g.rec(4).proc_state, uint32_t(QOR_LEB_PROC_GROOM));
  EXPECT_EQ(g.ds.requests & QOR_DSTG_REQ_GROOMER, 0u);
  EXPECT_EQ(g.ds.leb, QOR_LEB_NONE) << "the destager let go of the LEB";
}

// A stopping destager lets every claim through at once.
TEST(DestagerClaim, AStoppingDestagerRefusesNothing) {
  ClaimLog g;
  g.reading(4);
  g.ds.requests |= QOR_DSTG_REQ_STOP;
  EXPECT_EQ(qor_destager_claim_leb(&g.ds, 4, 0), 1);
  EXPECT_EQ(qor_destager_claim_leb(&g.ds, 4, 1), 1);
  EXPECT_EQ(g.ds.claimers, 0u);
}

}  // namespace
