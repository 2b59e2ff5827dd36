// The destager's control over a log of EBs 3 and 5 with its forward map:
// jobs, the choice of a LEB with dirty packets, finishing with accounting
// and pacing, the groomer's claim, and clean-range requests that visit
// every range once.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <thread>
#include <tuple>
#include <vector>

#include "../log/tree_log.h"
#include "kernel/agents/destager/qor_destager.h"
#include "kernel/core/hooks/qor_ambryl_hooks.h"
#include "kernel/port/util/kqor_state.h"

namespace {

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new logtest::TreeEnvironment);

std::atomic<int> g_finished{0};
void on_finished(void *) { g_finished++; }

struct Rig : logtest::Mapped {
  qor_destager ds{};
  std::map<uint16_t, uint64_t> dirty;
  std::vector<std::tuple<uint16_t, uint32_t, uint32_t>> cleared;
  uint64_t clock = 1000000;
  Rig() {
    qor_destager_ops ops{};
    ops.ctx = this;
    ops.clear_dirty = [](void *c, uint16_t eb, uint32_t pos, uint32_t n) -> int {
      static_cast<Rig *>(c)->cleared.emplace_back(eb, pos, n);
      return 0;
    };
    ops.dirty_packets = [](void *c, uint16_t eb) -> uint64_t {
      auto &d = static_cast<Rig *>(c)->dirty;
      return d.count(eb) ? d[eb] : 0;
    };
    ops.now_us = [](void *c) -> uint64_t { return static_cast<Rig *>(c)->clock; };
    EXPECT_EQ(qor_destager_init(&ds, &log, &ops), 0);
    qor_ambryl_registration r{};
    r.handlers[3] = uint64_t(reinterpret_cast<uintptr_t>(&on_finished));
    kqor_ambryl_register_handlers(&r);
    g_finished = 0;
  }
  ~Rig() {
    kqor_ambryl_unregister_handlers();
    qor_destager_fini(&ds);
  }
};

TEST(Destager, JobsAreInstalledOneAtATime) {
  Rig r;
  qor_destage_job bad{};
  bad.kind = 2;
  EXPECT_EQ(qor_destager_install_job(&r.ds, &bad), -EINVAL);
  EXPECT_NE(r.ds.blocking & QOR_DSTG_BLOCK_NO_JOB, 0u);
  qor_destage_job job{};
  job.lebs_finished = 9;
  job.destaged = 99;
  ASSERT_EQ(qor_destager_install_job(&r.ds, &job), 0);
  EXPECT_EQ(job.lebs_finished, 0u);
  EXPECT_EQ(job.destaged, 0u);
  EXPECT_EQ(r.ds.blocking & QOR_DSTG_BLOCK_NO_JOB, 0u);
  qor_destage_job other{};
  EXPECT_EQ(qor_destager_install_job(&r.ds, &other), -EBUSY);
  // A hold job keeps its counters.
  Rig r2;
  qor_destage_job hold{};
  hold.kind = 1;
  hold.destaged = 5;
  ASSERT_EQ(qor_destager_install_job(&r2.ds, &hold), 0);
  EXPECT_EQ(hold.destaged, 5u);
}

TEST(Destager, ChoosesTheFirstLebWithDirtyPacketsInLogOrder) {
  Rig r;
  r.write(0, 8, 3, 0);
  r.write(100, 8, 5, 0);
  qor_destage_job job{};
  job.lebs_to_go = 0;
  ASSERT_EQ(qor_destager_install_job(&r.ds, &job), 0);
  r.dirty[5] = 8;
  ASSERT_EQ(qor_destager_choose_leb(&r.ds, 5), 1);
  EXPECT_EQ(r.ds.leb, 5);
  EXPECT_EQ(r.ds.mode, uint32_t(QOR_DSTG_CHOSEN));
  EXPECT_EQ(r.ds.passed_over, 1u);
  // The groomer asked for 5: nothing left, a pause, and the job with no
  // LEBs to go is finished.
  r.ds.leb = QOR_LEB_NONE;
  EXPECT_EQ(qor_destager_claim_leb(&r.ds, 5, 0), 1);
  EXPECT_EQ(r.ds.groomer_leb, 5);
  EXPECT_EQ(qor_destager_choose_leb(&r.ds, 5), 0);
  EXPECT_EQ(r.ds.mode, uint32_t(QOR_DSTG_IDLE));
  EXPECT_NE(r.ds.blocking & QOR_DSTG_BLOCK_NO_JOB, 0u);
  EXPECT_EQ(r.ds.job, nullptr);
  EXPECT_EQ(g_finished.load(), 1);
  // Once the groomer's LEB was reclaimed and written again (a new
  // sequence number), its dirty packets are the destager's again.
  qor_destage_job again{};
  again.lebs_to_go = 1;
  ASSERT_EQ(qor_destager_install_job(&r.ds, &again), 0);
  r.log.lebs.lebs[5].sequence += 10;
  EXPECT_EQ(qor_destager_choose_leb(&r.ds, 5), 1);
  EXPECT_EQ(r.ds.leb, 5);
}

TEST(Destager, TheLebWalkEndsOnABrokenLink) {
  Rig r;
  r.write(0, 8, 3, 0);
  r.write(100, 8, 5, 0);
  // A loop in the log order: 5 links back to 3. Nothing is dirty.
  r.log.lebs.lebs[5].next = 3;
  qor_destage_job job{};
  job.lebs_to_go = 3;
  ASSERT_EQ(qor_destager_install_job(&r.ds, &job), 0);
  EXPECT_EQ(qor_destager_choose_leb(&r.ds, 5), 0);
  EXPECT_EQ(r.ds.passed_over, r.log.lebs.leb_count);
  EXPECT_NE(r.ds.blocking & QOR_DSTG_BLOCK_PAUSE, 0u);
  EXPECT_EQ(r.ds.job, &job) << "LEBs remain: the job stays";
}

TEST(Destager, PauseIsTheProductDelayOrTheRatesTime) {
  struct Case {
    const char *name;
    uint32_t delay;
    uint64_t rate, dirty, start, now, want;
  } cases[] = {
      {"no delay, no rate", 0, 0, 100, 0, 0, 0},
      {"delay only", 250, 0, 100, 0, 0, 250},
      {"one sector at 512 B/s takes a second", 0, 512, 1, 0, 0, 1000000},
      {"time already spent is taken off", 0, 512, 1, 0, 400000, 600000},
      {"the delay wins when longer", 900000, 512, 1, 0, 400000, 900000},
      {"late: the delay only", 7, 512, 1, 0, 5000000, 7},
      {"beyond 64 bits: the longest pause, not a wrapped short one", 0, 1, 1ull << 40, 0, 0, UINT64_MAX},
  };
  for (const Case &c : cases)
    EXPECT_EQ(qor_destager_pause_us(c.delay, c.rate, c.dirty, 512, c.start, c.now), c.want) << c.name;
}

TEST(Destager, FinishingCountsTheJobDownAndPaces) {
  Rig r;
  qor_destage_job job{};
  job.lebs_to_go = 2;
  job.rate = 512 * 100;  // 100 sectors a second
  ASSERT_EQ(qor_destager_install_job(&r.ds, &job), 0);
  r.ds.leb_start = r.clock;
  qor_destager_finish_leb(&r.ds, 50);
  EXPECT_EQ(job.lebs_to_go, 1u);
  EXPECT_EQ(job.lebs_finished, 1u);
  EXPECT_EQ(job.destaged, 50u);
  EXPECT_EQ(r.ds.pending_delay, 500000u);
  EXPECT_EQ(r.ds.deadline, r.clock + 500000);
  EXPECT_EQ(r.ds.mode, uint32_t(QOR_DSTG_FINISHED));
  qor_destager_finish_leb(&r.ds, 10);
  EXPECT_EQ(r.ds.job, nullptr);
  EXPECT_EQ(g_finished.load(), 1);
  EXPECT_EQ(job.destaged, 60u);
  EXPECT_EQ(r.ds.dirty_read_total, 60u);
  // An endless job never runs out.
  qor_destage_job endless{};
  endless.lebs_to_go = QOR_DSTG_ENDLESS;
  ASSERT_EQ(qor_destager_install_job(&r.ds, &endless), 0);
  for (int i = 0; i < 5; i++) qor_destager_finish_leb(&r.ds, 1);
  EXPECT_EQ(r.ds.job, &endless);
  EXPECT_EQ(endless.lebs_to_go, QOR_DSTG_ENDLESS);
}

TEST(Destager, TheGroomersClaim) {
  Rig r;
  r.ds.mode = QOR_DSTG_READING;
  r.ds.leb = 5;
  EXPECT_EQ(qor_destager_claim_leb(&r.ds, 5, 0), 0) << "the LEB being read is not given up without waiting";
  EXPECT_EQ(qor_destager_claim_leb(&r.ds, 3, 0), 1);
  EXPECT_EQ(r.ds.groomer_leb, 3);
  // Waiting: the destager gives the LEB up and finishes it.
  std::thread destager([&] {
    for (;;) {
      norwyn_spin_lock(&r.ds.lock);
      const bool asked = r.ds.requests & QOR_DSTG_REQ_GROOMER;
      if (asked) r.ds.mode = QOR_DSTG_GIVEN_UP;
      norwyn_spin_unlock(&r.ds.lock);
      if (asked) break;
      std::this_thread::yield();
    }
    qor_destager_finish_leb(&r.ds, 0);
  });
  EXPECT_EQ(qor_destager_claim_leb(&r.ds, 5, 1), 1);
  destager.join();
  EXPECT_EQ(r.ds.requests & QOR_DSTG_REQ_GROOMER, 0u);
  // Idle on the same LEB: it is simply forgotten.
  r.ds.mode = QOR_DSTG_IDLE;
  r.ds.leb = 3;
  EXPECT_EQ(qor_destager_claim_leb(&r.ds, 3, 0), 1);
  EXPECT_EQ(r.ds.leb, QOR_LEB_NONE);
}

TEST(Destager, CleanRangeVisitsEachRangeOnce) {
  Rig r;
  r.write(0, 8, 3, 0);
  r.write(8, 4, 5, 10);
  r.write(200, 6, 5, 20);
  qor_clean_range_entry ranges[2] = {{0, 12, 0}, {200, 6, 0}};
  qor_clean_range_record rec{ranges, 2};
  ASSERT_EQ(qor_destager_clean_range(&r.ds, r.md, &rec), 0);
  using T = std::tuple<uint16_t, uint32_t, uint32_t>;
  EXPECT_EQ(r.cleared, (std::vector<T>{{3, 0, 8}, {5, 10, 4}, {5, 20, 6}}));
  // A job whose count reached its limit stops the walk quietly.
  r.cleared.clear();
  qor_destage_job job{};
  job.count = 3;
  job.limit = 3;
  ASSERT_EQ(qor_destager_install_job(&r.ds, &job), 0);
  EXPECT_EQ(qor_destager_clean_range(&r.ds, r.md, &rec), 0);
  EXPECT_TRUE(r.cleared.empty());
  job.limit = 4;
  // A LEB that failed its data integrity refuses.
  r.log.lebs.lebs[5].proc_state = QOR_LEB_PROC_DATA_INTEGRITY_FAIL;
  EXPECT_EQ(qor_destager_clean_range(&r.ds, r.md, &rec), -EIO);
}

} // namespace
