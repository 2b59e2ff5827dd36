// The log's side of a die lost under its append stream: which EBs of a
// stretch of the log order lost a die (the checkpoint's question before
// its end record), the bit cleared when an EB is opened again, and the
// worker's replay that reaches the agents only while the log runs.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kernel/log/eb/qor_eb_row.h"
#include "kernel/log/lostdie/qor_lost_die.h"
#include "kernel/log/object/qor_log_state.h"
#include "log_test_support.h"

using namespace logtest;

namespace {

constexpr uint32_t kSpan = 12;

struct LostDieLog {
  qor_log log{};
  std::vector<qor_eb_row> rows = std::vector<qor_eb_row>(kSpan);
  LostDieLog() {
    EXPECT_EQ(qor_log_basic_init(&log, "data", "wyc0", 1, uint16_t(kSpan - 1), kUnits), 0);
    for (auto &r : rows) r.usable_bytes = kEbBytes;
    qor_log_layout layout;
    EXPECT_EQ(qor_log_layout_init(&layout, kEbBytes, kChunk, kSector, 0, 0), 0);
    qor_log_info info{};
    info.sector_size = kSector;
    info.capacity_sectors = 1000;
    EXPECT_EQ(qor_log_lebs_init(&log.lebs, &log, "wyc0", &layout, &info, rows.data(), kSpan, nullptr, nullptr), 0);
  }
  ~LostDieLog() {
    qor_log_lebs_destroy(&log.lebs);
    qor_log_basic_destroy(&log);
  }
  // The log order as the given EBs, in that order.
  void order(std::vector<uint16_t> ebs) {
    for (size_t i = 0; i < ebs.size(); i++)
      log.lebs.lebs[ebs[i]].next = i + 1 < ebs.size() ? ebs[i + 1] : QOR_LEB_NONE;
  }
  void lose(uint16_t eb) { rows[eb].flags |= QOR_EB_ROW_LOST_DIE; }
};

TEST(LostDie, TheFirstEbOfAStretchThatLostADie) {
  struct Case {
    const char *what;
    std::vector<uint16_t> lost;
    uint16_t single, first, last;
    uint16_t want;
  } cases[] = {
      {"none lost", {}, 3, 5, 9, QOR_LOG_NO_EB},
      {"the single EB", {3}, 3, 5, 9, 3},
      {"the first of the stretch", {5}, 3, 5, 9, 5},
      {"inside, by the order and not by number", {2}, 3, 5, 9, 2},
      {"the last of the stretch", {9}, 3, 5, 9, 9},
      {"past the last: not asked", {10}, 3, 5, 9, QOR_LOG_NO_EB},
      {"the earliest in order of two", {9, 2}, 3, 5, 9, 2},
      {"no single EB", {7}, QOR_LOG_NO_EB, 7, 7, 7},
      {"EB 0 lies outside the log", {0}, 0, 5, 9, QOR_LOG_NO_EB},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    LostDieLog t;
    t.order({5, 2, 9, 10});
    for (uint16_t eb : c.lost) t.lose(eb);
    EXPECT_EQ(qor_log_lost_die_between(&t.log, c.single, c.first, c.last), c.want);
  }
}

TEST(LostDie, AnOrderThatNeverMeetsItsLastEndsAtTheTailOrTheRange) {
  LostDieLog t;
  t.order({4, 6});
  t.lose(6);
  EXPECT_EQ(qor_log_lost_die_between(&t.log, QOR_LOG_NO_EB, 4, 8), 6);
  // A loop in the order is walked at most once around.
  t.log.lebs.lebs[6].next = 4;
  t.rows[6].flags = 0;
  EXPECT_EQ(qor_log_lost_die_between(&t.log, QOR_LOG_NO_EB, 4, 8), QOR_LOG_NO_EB);
}

TEST(LostDie, OpeningAnEbForgetsItsLostDieAndKeepsTheOtherBits) {
  LostDieLog t;
  t.rows[4].flags = QOR_EB_ROW_LOST_DIE | QOR_EB_ROW_FIRST_OPEN | QOR_EB_FLAG_REDUCED_PAGES;
  qor_log_lost_die_forget(&t.log, 4);
  EXPECT_EQ(t.rows[4].flags, QOR_EB_ROW_FIRST_OPEN | QOR_EB_FLAG_REDUCED_PAGES);
  qor_log_lost_die_forget(&t.log, uint16_t(kSpan));  // past the rows: nothing
}

TEST(LostDie, TheReplayReachesTheAgentsOnlyWhileTheLogRuns) {
  static int replays;
  replays = 0;
  LostDieLog t;
  t.log.agents.replay_deferred = [](void *) { replays++; };
  qor_log_lost_die_replay(nullptr);
  qor_log_lost_die_replay(&t.log);  // a basic log: never created
  EXPECT_EQ(replays, 0);
  t.log.created = 1;
  qor_log_lost_die_replay(&t.log);  // still in SETUP
  EXPECT_EQ(replays, 0);
  qor_transition_state(&t.log.state, QOR_LOG_RUNNING, 0);
  qor_log_lost_die_replay(&t.log);  // the agents have not opened the slot
  EXPECT_EQ(replays, 0);
  qor_log_lost_die_open(&t.log);
  qor_log_lost_die_replay(&t.log);
  EXPECT_EQ(replays, 1);
  qor_log_lost_die_close(&t.log);  // the agents go: nothing more reaches them
  qor_log_lost_die_replay(&t.log);
  EXPECT_EQ(replays, 1);
  qor_log_lost_die_open(&t.log);
  t.log.agents.replay_deferred = nullptr;  // no agents: nothing
  qor_log_lost_die_replay(&t.log);
  t.log.created = 0;
}

// A detach that frees the agents while the worker's replay is inside
// them: the close returns only once the replay has left.
TEST(LostDie, CloseWaitsForAReplayInsideTheAgents) {
  static std::atomic<int> inside, release;
  inside = 0;
  release = 0;
  LostDieLog t;
  t.log.created = 1;
  qor_transition_state(&t.log.state, QOR_LOG_RUNNING, 0);
  t.log.agents.replay_deferred = [](void *) {
    inside = 1;
    while (!release) std::this_thread::yield();
    inside = 2;
  };
  qor_log_lost_die_open(&t.log);
  std::thread worker([&] { qor_log_lost_die_replay(&t.log); });
  while (inside == 0) std::this_thread::yield();
  std::atomic<bool> closed{false};
  std::thread detach([&] {
    qor_log_lost_die_close(&t.log);
    closed = true;
  });
  // The close cannot finish while the replay is held inside.
  for (int i = 0; i < 50 && !closed; i++) std::this_thread::yield();
  EXPECT_FALSE(closed);
  release = 1;
  detach.join();
  worker.join();
  EXPECT_TRUE(closed);
  EXPECT_EQ(inside, 2) << "the close returned before the replay left";
  t.log.created = 0;
}

}  // namespace
