// Groomer control: the processing-state moves, the groom request's table,
// queue membership and order, deferral and replay, failed LEBs, and the
// gc's life.
#include <cerrno>
#include <set>
#include <string>

#include "agents_fixture.h"
#include "platform/klog.h"

using namespace agentstest;

namespace {

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new logtest::ObjEnvironment);

// Plain uint32_t constants, so they compare directly with a record's proc_state and can be mixed
// with numbers that name no state.
enum : uint32_t {
  N = QOR_LEB_PROC_NORMAL,
  PNS = QOR_LEB_PROC_PENDING_NORMAL_SCAN,
  PUS = QOR_LEB_PROC_PENDING_URGENT_SCAN,
  SC = QOR_LEB_PROC_SCAN,
  PNG = QOR_LEB_PROC_PENDING_NORMAL_GROOM,
  PUG = QOR_LEB_PROC_PENDING_URGENT_GROOM,
  GR = QOR_LEB_PROC_GROOM,
  DIF = QOR_LEB_PROC_DATA_INTEGRITY_FAIL,
  BR = QOR_LEB_PROC_BRICK,
};

// The transitions as the design lists them, written out independently of
// the generated table: operation name, allowed from-states, target.
struct Expected {
  // An entry's index in kMoves is its operation number; the name is compared with the table's own
  // so that a shifted entry is noticed.
  const char *op;
  std::set<uint32_t> from;
  uint32_t target;
};
// Must stay in the order of qor_leb_proc_op. QUEUE_GROOM is allowed from SC, so a groom can claim
// a LEB that is being scanned; SCAN_DONE, allowed only from SC, then no longer applies to it.
const Expected kMoves[] = {
    {"SCAN_NORMAL", {N}, PNS},
    {"SCAN_URGENT", {N, PNS}, PUS},
    {"TAKE_SCAN", {PNS, PUS}, SC},
    {"SCAN_DONE", {SC}, N},
    {"QUEUE_GROOM", {N, PNS, PUS, SC}, PNG},
    {"TAKE_URGENT_GROOM", {PUG}, GR},
    {"TAKE_NORMAL_GROOM", {PNG}, GR},
    {"REQUEUE_GROOM", {GR}, PNG},
    {"ABANDON_GROOM", {GR}, N},
    {"RECLAIMED", {GR}, N},
    {"UNLINK_FAILED", {GR}, BR},
    {"GROOM_FAILED", {GR}, DIF},
    {"FAILED_EMPTIED", {DIF}, N},
};

TEST(GcMoves, EveryOperationFromEveryState) {
  GcLog g;
  // Stops here if an operation was added without an entry, since the loop would otherwise read
  // past the end of kMoves.
  ASSERT_EQ((size_t)QOR_LEB_PROC_OPS, sizeof(kMoves) / sizeof(kMoves[0]));
  for (uint32_t op = 0; op < QOR_LEB_PROC_OPS; op++) {
    const Expected &e = kMoves[op];
    ASSERT_STREQ(qor_leb_proc_moves[op].name, e.op);
    // The nine states are 1 to 9, so 0 and 10 check that numbers outside them are refused by every
    // operation.
    for (uint32_t s = 0; s <= 10; s++) {
      g.set_proc(3, s);
      const int moved = qor_leb_proc_move(g.gc, 3, (qor_leb_proc_op)op);
      const bool allowed = e.from.count(s) != 0;
      // The move answers 1 when made and 0 when refused, and a refusal must leave the state as it
      // was.
      EXPECT_EQ(moved, allowed ? 1 : 0) << e.op << " from " << s;
      EXPECT_EQ(g.rec(3).proc_state, allowed ? e.target : s) << e.op << " from " << s;
    }
  }
}

// The result tells the caller what to do with the queues: 2 for states on no queue (N, SC), 1 for
// states that must first leave one (PNS, PUS, PNG), 0 for no change and -1 when no row matches. SC
// is bit 4, which is in both 0x12 and 0x3C; the first row decides, so it gives 2.
TEST(GcMoves, GroomRequestTableRows) {
  // {state, result, new state}: masks 0x12, 0x3C, 0x3C0, first row wins.
  struct Case {
    uint32_t from;
    int result;
    uint32_t to;
  } cases[] = {{N, 2, PUG},   {PNS, 1, PUG}, {PUS, 1, PUG},  {SC, 2, PUG},  {PNG, 1, PUG},
               {PUG, 0, PUG}, {GR, 0, GR},   {DIF, 0, DIF},  {BR, 0, BR},   {0, -1, 0}};
  EXPECT_EQ(qor_leb_groom_request_table[0].from_mask, 0x12u);
  EXPECT_EQ(qor_leb_groom_request_table[1].from_mask, 0x3Cu);
  EXPECT_EQ(qor_leb_groom_request_table[2].from_mask, 0x3C0u);
  for (const Case &c : cases) {
    // 99 is no state, so the check shows that `next` is written in every case, also for state 0,
    // where no row matches.
    uint32_t next = 99;
    EXPECT_EQ(qor_leb_proc_apply(qor_leb_groom_request_table, c.from, &next), c.result) << c.from;
    EXPECT_EQ(next, c.to) << c.from;
  }
}

// Puts LEB eb into a state through the operations (so it sits on the
// queue its state names).
void put_in(GcLog &g, uint16_t eb, uint32_t s) {
  // Starting from NORMAL makes the first request of each path an allowed move.
  g.set_proc(eb, N);
  int urgent = 0;
  switch (s) {
  case N: break;
  case PNS: ASSERT_EQ(qor_leb_request_scan(g.gc, eb, 0), 0); break;
  case PUS: ASSERT_EQ(qor_leb_request_scan(g.gc, eb, 1), 0); break;
  case SC:
    ASSERT_EQ(qor_leb_request_scan(g.gc, eb, 1), 0);
    // Holds only if no other LEB is ahead on the urgent scan queue, so a caller cannot use this
    // with scans pending.
    ASSERT_EQ(qor_gc_take_scan_leb(g.gc), eb);
    break;
  case PNG: ASSERT_EQ(qor_gc_queue_groom_leb(g.gc, eb, QOR_GROOM_REASON_SELECTED), 0); break;
  case PUG: ASSERT_EQ(qor_leb_request_groom(g.gc, eb), 0); break;
  case GR:
    ASSERT_EQ(qor_leb_request_groom(g.gc, eb), 0);
    ASSERT_EQ(qor_gc_take_groom_leb(g.gc, &urgent), eb);
    break;
  case DIF:
    // Only a LEB under groom can fail, hence the detour through GR. This also raises failed_lebs
    // and, at the fifth failure, turns on the slow writes.
    put_in(g, eb, GR);
    qor_leb_groom_failed(g.gc, eb);
    break;
  // Reached for BR: the state is written directly, and the LEB is on no queue.
  default: g.set_proc(eb, s);
  }
  // A failed ASSERT leaves only this helper, not the calling test, which goes on with the LEB in
  // the wrong state.
  ASSERT_EQ(g.rec(eb).proc_state, s);
}

int expected_queue(uint32_t s) {
  switch (s) {
  case PNS: return QOR_GC_Q_NORMAL_SCAN;
  case PUS: return QOR_GC_Q_URGENT_SCAN;
  case PNG: return QOR_GC_Q_NORMAL_GROOM;
  case PUG: return QOR_GC_Q_URGENT_GROOM;
  }
  // -1 is also what qor_gc_queue_of answers for a LEB on no queue, so the two can be compared
  // directly.
  return -1;
}

TEST(GcQueues, GroomRequestFromEveryStateKeepsQueuesAndStatesInStep) {
  for (uint32_t s : {N, PNS, PUS, SC, PNG, PUG, GR, DIF, BR}) {
    // A new log for each state keeps queues, wake counts and failed LEBs from carrying over.
    GcLog g;
    put_in(g, 4, s);
    ASSERT_EQ(qor_gc_queue_of(g.gc, 4), expected_queue(s)) << s;
    // put_in may itself have woken the groomer (PUG and GR go through a groom request), so the
    // count starts again here.
    g.world.groomer_wakes = 0;
    EXPECT_EQ(qor_leb_request_groom(g.gc, 4), 0) << s;
    // These are the states in the first two rows of the request table. For the others the request
    // still answers 0 but changes nothing.
    const bool taken = s == N || s == PNS || s == PUS || s == SC || s == PNG;
    const uint32_t now = g.rec(4).proc_state;
    EXPECT_EQ(now, taken ? PUG : s) << s;
    EXPECT_EQ(qor_gc_queue_of(g.gc, 4), expected_queue(now)) << s;
    if (taken) {
      EXPECT_EQ(g.queue(QOR_GC_Q_URGENT_GROOM), std::vector<uint16_t>{4}) << s;
      EXPECT_EQ(g.gc->reason[4], QOR_GROOM_REASON_URGENT);
      EXPECT_EQ(g.world.groomer_wakes.load(), 1) << s;
    }
    // Every other queue is empty of it.
    for (int q = 0; q < QOR_GC_QUEUES; q++)
      if (q != expected_queue(now)) { EXPECT_TRUE(g.queue((qor_gc_queue)q).empty()) << s << " queue " << q; }
  }
}

// The one case here where state and queue disagree: the LEB becomes PUG, but while the log
// quiesces it is not linked to the urgent queue and nobody is woken, so no new groom work appears.
TEST(GcQueues, GroomRequestWhileQuiescingTakesTheLebOffItsQueueOnly) {
  GcLog g;
  put_in(g, 5, PNG);
  g.t.force_state(QOR_LOG_AGENTS_QUIESCING);
  g.world.groomer_wakes = 0;
  EXPECT_EQ(qor_leb_request_groom(g.gc, 5), 0);
  EXPECT_EQ(g.rec(5).proc_state, PUG);
  EXPECT_EQ(qor_gc_queue_of(g.gc, 5), -1);
  EXPECT_FALSE(qor_gc_has_groom_work(g.gc));
  EXPECT_EQ(g.world.groomer_wakes.load(), 0);
}

TEST(GcQueues, RequestsOutsideTheLogOrTheMapChangeNothing) {
  GcLog g;
  // Makes the fake LEB map refuse LEB 6, which both requests must report as -ENOSPC, unlike the
  // -EBADF for an EB outside the log.
  g.world.status[6] = 2;
  struct Case {
    const char *what;
    uint16_t eb;
    int scan, groom;
  } cases[] = {
      {"EB 0 (never in the range)", 0, -EBADF, -EBADF},
      {"past the range", 16, -EBADF, -EBADF},
      {"LEB map refuses", 6, -ENOSPC, -ENOSPC},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(qor_leb_request_scan(g.gc, c.eb, 1), c.scan) << c.what;
    EXPECT_EQ(qor_leb_request_groom(g.gc, c.eb), c.groom) << c.what;
  }
  EXPECT_EQ(g.rec(6).proc_state, N);
  EXPECT_FALSE(qor_gc_has_groom_work(g.gc));
  EXPECT_FALSE(qor_gc_has_scan_work(g.gc));
  // An erased LEB ignores a groom request.
  ASSERT_EQ(g.rec(12).func_state, (uint32_t)QOR_LEB_FUNC_ERASED);
  // Unlike the refusals above this answers 0, so a caller cannot tell from the result that nothing
  // was queued.
  EXPECT_EQ(qor_leb_request_groom(g.gc, 12), 0);
  EXPECT_EQ(g.rec(12).proc_state, N);
  // A refused scan (not in an allowed state) is -EBUSY.
  put_in(g, 7, GR);
  // GR is in the from-states of neither scan operation, so urgency makes no difference.
  EXPECT_EQ(qor_leb_request_scan(g.gc, 7, 0), -EBUSY);
  EXPECT_EQ(qor_leb_request_scan(g.gc, 7, 1), -EBUSY);
  EXPECT_EQ(g.rec(7).proc_state, GR);
}

TEST(GcQueues, NormalGroomQueueIsOrderedByValidUnitsAndUrgentComesFirst) {
  GcLog g;
  g.set_valid(2, 10);
  g.set_valid(3, 30);
  g.set_valid(4, 30);
  g.set_valid(5, 20);
  g.set_valid(6, 0x80000000u); // negative as a signed count: goes last
  // LEB 5 (20 units) comes last and has to be inserted ahead of 2 (10) and 6. LEBs 3 and 4 tie at
  // 30 and keep the order in which they were queued.
  for (uint16_t eb : {2, 3, 4, 6, 5}) ASSERT_EQ(qor_gc_queue_groom_leb(g.gc, eb, QOR_GROOM_REASON_SELECTED), 0);
  EXPECT_EQ(g.queue(QOR_GC_Q_NORMAL_GROOM), (std::vector<uint16_t>{3, 4, 5, 2, 6}));
  // Requested after all the others, yet taken first.
  ASSERT_EQ(qor_leb_request_groom(g.gc, 8), 0);
  std::vector<std::pair<uint16_t, int>> taken;
  // -1 is neither answer, so the first pair's flag must have been set by the take itself.
  int urgent = -1;
  for (uint16_t eb; (eb = qor_gc_take_groom_leb(g.gc, &urgent)) != QOR_LEB_NONE;) {
    taken.push_back({eb, urgent});
    EXPECT_EQ(g.rec(eb).proc_state, GR);
  }
  EXPECT_EQ(taken, (std::vector<std::pair<uint16_t, int>>{{8, 1}, {3, 0}, {4, 0}, {5, 0}, {2, 0}, {6, 0}}));
  EXPECT_EQ(urgent, 0);
  // A pre-empted groom goes back to the head of the normal queue.
  ASSERT_EQ(qor_gc_queue_groom_leb(g.gc, 9, QOR_GROOM_REASON_SELECTED), 0);
  // LEB 2 is still in GR from the loop above, which the requeue needs: REQUEUE_GROOM is allowed
  // from no other state.
  qor_gc_requeue_groom_leb(g.gc, 2);
  EXPECT_EQ(g.queue(QOR_GC_Q_NORMAL_GROOM), (std::vector<uint16_t>{2, 9}));
  // A refused queueing leaves the reason of the groom in progress.
  ASSERT_EQ(g.rec(8).proc_state, GR);
  ASSERT_EQ(g.gc->reason[8], QOR_GROOM_REASON_URGENT);
  // GR is not among the from-states of QUEUE_GROOM. The reason may be stored only once the move
  // has succeeded, otherwise the running groom would change from URGENT to OLDEST.
  EXPECT_EQ(qor_gc_queue_groom_leb(g.gc, 8, QOR_GROOM_REASON_OLDEST), -1);
  EXPECT_EQ(g.gc->reason[8], QOR_GROOM_REASON_URGENT);
  // Giving a groom up returns the LEB to NORMAL without a reason.
  qor_gc_abandon_groom_leb(g.gc, 3);
  EXPECT_EQ(g.rec(3).proc_state, N);
  EXPECT_EQ(g.gc->reason[3], QOR_GROOM_REASON_NONE);
}

TEST(GcQueues, ScanQueuesUrgentFirstAndUpgrade) {
  GcLog g;
  ASSERT_EQ(qor_leb_request_scan(g.gc, 2, 0), 0);
  ASSERT_EQ(qor_leb_request_scan(g.gc, 3, 0), 0);
  ASSERT_EQ(qor_leb_request_scan(g.gc, 4, 1), 0);
  // An urgent request moves a pending normal scan to the urgent queue.
  ASSERT_EQ(qor_leb_request_scan(g.gc, 3, 1), 0);
  // The upgraded LEB 3 joins behind 4: it was requested earlier, but place in the urgent queue
  // counts from the upgrade.
  EXPECT_EQ(g.queue(QOR_GC_Q_URGENT_SCAN), (std::vector<uint16_t>{4, 3}));
  EXPECT_EQ(g.queue(QOR_GC_Q_NORMAL_SCAN), (std::vector<uint16_t>{2}));
  EXPECT_EQ(qor_leb_request_scan(g.gc, 2, 0), -EBUSY); // already pending
  // One wake for each accepted request: LEBs 2, 3, 4 and the upgrade of 3. The refused repeat for
  // LEB 2 wakes nobody.
  EXPECT_EQ(g.world.scanner_wakes.load(), 4);
  std::vector<uint16_t> order;
  for (uint16_t eb; (eb = qor_gc_take_scan_leb(g.gc)) != QOR_LEB_NONE;) {
    EXPECT_EQ(g.rec(eb).proc_state, SC);
    order.push_back(eb);
    // Returns the LEB to NORMAL, from where it can be requested again; TAKE_SCAN alone leaves it
    // in SC.
    qor_gc_scan_done(g.gc, eb);
    EXPECT_EQ(g.rec(eb).proc_state, N);
  }
  EXPECT_EQ(order, (std::vector<uint16_t>{4, 3, 2}));
  EXPECT_FALSE(qor_gc_has_scan_work(g.gc));
}

TEST(GcDeferred, RequestsWhileTheLogDoesNotRunAreReplayedOnceItRuns) {
  GcLog g;
  g.t.force_state(QOR_LOG_SCANNING);
  // The scan request reports an error although it is remembered, while the groom request answers
  // 0. In both cases only a flag in the LEB's row is set, and the processing state stays as it is.
  EXPECT_EQ(qor_leb_request_scan(g.gc, 2, 0), -EINVAL);
  EXPECT_EQ(qor_leb_request_groom(g.gc, 3), 0);
  EXPECT_EQ(g.row_flags(2) & QOR_EB_ROW_SCAN_DEFERRED, QOR_EB_ROW_SCAN_DEFERRED);
  EXPECT_EQ(g.row_flags(3) & QOR_EB_ROW_GROOM_DEFERRED, QOR_EB_ROW_GROOM_DEFERRED);
  EXPECT_EQ(g.rec(2).proc_state, N);
  // Not attached yet, or not running: nothing is replayed.
  qor_gc_replay_deferred_requests(g.gc);
  // Running alone is not enough: the replay does nothing until the client is attached as well.
  g.run();
  qor_gc_replay_deferred_requests(g.gc);
  EXPECT_EQ(g.rec(2).proc_state, N);
  g.t.pipe.client = QOR_CLIENT_ATTACHED;
  qor_gc_replay_deferred_requests(g.gc);
  // The deferred request was a normal one, so its urgency is not kept over the deferral.
  EXPECT_EQ(g.rec(2).proc_state, PUS); // replayed as an urgent scan
  EXPECT_EQ(g.rec(3).proc_state, PUG);
  // The replay clears the flags, so a request is not replayed a second time.
  EXPECT_EQ(g.row_flags(2) & (QOR_EB_ROW_SCAN_DEFERRED | QOR_EB_ROW_GROOM_DEFERRED), 0u);
  EXPECT_EQ(g.row_flags(3) & (QOR_EB_ROW_SCAN_DEFERRED | QOR_EB_ROW_GROOM_DEFERRED), 0u);
  // The row's own bits are left alone.
  EXPECT_EQ(g.row_flags(2) & ~(QOR_EB_ROW_SCAN_DEFERRED | QOR_EB_ROW_GROOM_DEFERRED),
            g.row_flags(4) & ~(QOR_EB_ROW_SCAN_DEFERRED | QOR_EB_ROW_GROOM_DEFERRED));
  // Without a scanner a scan request is deferred and answers 0.
  g.gc->scanner = nullptr;
  // The log runs here, so the answer is 0 and not the -EINVAL of a log that does not run, though
  // the request is deferred in both cases.
  EXPECT_EQ(qor_leb_request_scan(g.gc, 5, 1), 0);
  EXPECT_NE(g.row_flags(5) & QOR_EB_ROW_SCAN_DEFERRED, 0u);
}

TEST(GcFailedLebs, FiveSlowWritesNineFailTheDevice) {
  // Twelve LEBs in use leave room for nine failures and for LEB 11, which stays NORMAL for the
  // last check.
  GcLog g(24, 12);
  std::vector<size_t> integrity, retard;
  for (uint16_t i = 0; i < 9; i++) {
    const uint16_t eb = (uint16_t)(1 + i);
    put_in(g, eb, GR);
    // Taken after put_in, so that only the lines of the failure itself are counted.
    const uint64_t m = platform_klog_mark();
    qor_leb_groom_failed(g.gc, eb);
    integrity.push_back(platform_klog_count_since(m, "must be overwritten before reboot"));
    retard.push_back(platform_klog_count_since(m, "Turning on write retardation"));
    EXPECT_EQ(g.rec(eb).proc_state, DIF);
  }
  // The ninth failure fails the device instead, so neither the integrity line nor the retardation
  // line appears for it.
  EXPECT_EQ(integrity, (std::vector<size_t>{1, 1, 1, 1, 1, 1, 1, 1, 0}));
  // The line is repeated for failures 5 to 8, although the write mode is set only once.
  EXPECT_EQ(retard, (std::vector<size_t>{0, 0, 0, 0, 1, 1, 1, 1, 0}));
  // Reduced-write mode was entered once (at the 5th), the 9th failed the device.
  EXPECT_EQ(g.world.mode_sets, (std::vector<std::pair<int, int>>{{1, QOR_GC_WRITE_MODE_REASON_FAILED_LEBS}}));
  EXPECT_EQ(g.world.channel_failed.load(), 1);
  EXPECT_EQ(qor_log_state_of(g.log()), (int32_t)QOR_LOG_UNRECOVERABLE_ERROR);
  EXPECT_EQ(g.gc->failed_lebs, 9u);
  // A LEB not under groom is not counted.
  qor_leb_groom_failed(g.gc, 11);
  EXPECT_EQ(g.gc->failed_lebs, 9u);
  EXPECT_EQ(g.rec(11).proc_state, N);
}

TEST(GcFailedLebs, EmptiedFailedLebsReturnAndTheLastEndsTheSlowWrites) {
  GcLog g(24, 12);
  for (uint16_t eb = 1; eb <= 5; eb++) {
    put_in(g, eb, GR);
    // The LEB must hold valid units, otherwise the first call below could not show that a LEB with
    // data is refused.
    g.set_valid(eb, 7);
    qor_leb_groom_failed(g.gc, eb);
  }
  ASSERT_EQ(g.world.mode, 1);
  EXPECT_EQ(qor_gc_failed_leb_emptied(g.gc, 1), 0); // still holds data
  for (uint16_t eb = 1; eb <= 5; eb++) {
    g.set_valid(eb, 0);
    const uint64_t m = platform_klog_mark();
    EXPECT_EQ(qor_gc_failed_leb_emptied(g.gc, eb), 1);
    EXPECT_EQ(platform_klog_count_since(m, ("EB " + std::to_string(eb) + " emptied of failed data").c_str()), 1u);
    // The count of failed LEBs falls from 5 to 0 over the loop, and the slow writes end only when
    // it reaches 0, here with LEB 5.
    EXPECT_EQ(platform_klog_count_since(m, "removing write throttling"), eb == 5 ? 1u : 0u);
    EXPECT_EQ(g.rec(eb).proc_state, N);
  }
  EXPECT_EQ(g.gc->failed_lebs, 0u);
  EXPECT_EQ(g.world.mode, 0);
  // A slowed-write mode with another reason is left alone.
  put_in(g, 6, GR);
  qor_leb_groom_failed(g.gc, 6);
  // Sets the mode by hand with a reason other than the failed LEBs. Emptying LEB 6 brings the
  // count back to 0, yet the mode must stay, since the gc ends only slow writes that carry its own
  // reason.
  g.world.mode = 1;
  g.world.mode_reason = 5;
  g.set_valid(6, 0);
  EXPECT_EQ(qor_gc_failed_leb_emptied(g.gc, 6), 1);
  EXPECT_EQ(g.world.mode, 1);
}

TEST(GcLife, InitStartHaltAndTheDisabledLog) {
  logtest::ObjLog t(16);
  t.attach({1, 2, 3});
  FakeWorld w;
  qor_gc *gc = nullptr;
  // Allocation also links the gc to the log through agents.ctx, and freeing it clears that link.
  ASSERT_EQ(qor_gc_alloc(&t.log, &w.ops, &gc), 0);
  EXPECT_EQ(t.log.agents.ctx, gc);
  EXPECT_EQ(qor_gc_state(gc), 0);
  ASSERT_EQ(qor_gc_init(gc, 0), 0);
  // Init is accepted only in state 0; after a halt has reset the state it works again, as below.
  EXPECT_EQ(qor_gc_init(gc, 0), -EINVAL);
  EXPECT_EQ(qor_gc_state(gc), (int32_t)QOR_GCS_INIT);
  EXPECT_EQ(gc->enabled, 1u);
  EXPECT_EQ(gc->oldest_count, 0u);
  EXPECT_EQ(gc->oldest_interval_ms, 30000u);
  // The averages start at 5000, which is 50 % in hundredths of a percent, before any sample is
  // recorded.
  EXPECT_EQ(gc->effect_avg[3], 5000u);
  // Halting a gc that never ran only resets the state.
  const uint64_t m = platform_klog_mark();
  qor_gc_halt(gc);
  EXPECT_EQ(qor_gc_state(gc), 0);
  EXPECT_EQ(platform_klog_count_since(m, "gc halted"), 0u);
  ASSERT_EQ(qor_gc_init(gc, QOR_GC_ATTACH_NO_GROOM), 0);
  // With grooming off the gc still starts and halts normally; only `enabled` differs.
  EXPECT_EQ(gc->enabled, 0u);
  EXPECT_EQ(qor_gc_start(gc), 0);
  // Starting a gc that already runs is no error: it answers 1 instead of 0.
  EXPECT_EQ(qor_gc_start(gc), 1);
  qor_gc_halt(gc);
  // The mark dates from before the first halt, so the single line belongs to the halt of the
  // started gc.
  EXPECT_EQ(platform_klog_count_since(m, "wyc0: data gc halted."), 1u);
  EXPECT_EQ(qor_gc_state(gc), 0);
  qor_gc_free(&gc);
  EXPECT_EQ(gc, nullptr);
  EXPECT_EQ(t.log.agents.ctx, nullptr);
}

TEST(GcLife, NoFreeLebDisablesGroomingButStillStarts) {
  logtest::ObjLog t(8);
  // EB 0 is never used for data, so seven attached LEBs take up all of an 8-EB log. The check that
  // follows makes sure no erased LEB is left, which is what the case depends on.
  t.attach({1, 2, 3, 4, 5, 6, 7});
  ASSERT_EQ(t.log.lebs.erased_count, 0u);
  FakeWorld w;
  qor_gc *gc = nullptr;
  ASSERT_EQ(qor_gc_alloc(&t.log, &w.ops, &gc), 0);
  const uint64_t m = platform_klog_mark();
  ASSERT_EQ(qor_gc_init(gc, 0), 0);
  EXPECT_EQ(platform_klog_count_since(m, "<6>qorinf wyc0: not enough free space in data log, gc is disabled."), 1u);
  EXPECT_EQ(gc->enabled, 0u);
  // Lack of space is not a start error: the gc runs with grooming disabled.
  EXPECT_EQ(qor_gc_start(gc), 0);
  qor_gc_halt(gc);
  qor_gc_free(&gc);
}

TEST(GcLife, AFailingSelectorStartStopsTheGroomerAgain) {
  logtest::ObjLog t(16);
  t.attach({1, 2});
  struct Threads {
    // `groomer` goes up on start and down on stop, so 0 after the failed start means the groomer
    // was started and then stopped once. A missing stop would leave 1, a double stop -1.
    int groomer = 0, selector_fail = -ENOMEM;
  } th;
  // Zeroed, so the callbacks not set below are null, among them the one that would stop the
  // selector.
  qor_gc_ops ops{};
  ops.ctx = &th;
  ops.start_groomer = [](void *c, qor_gc *) -> int { return ((Threads *)c)->groomer++, 0; };
  ops.stop_groomer = [](void *c, qor_gc *) { ((Threads *)c)->groomer--; };
  ops.start_selector = [](void *c, qor_gc *) -> int { return ((Threads *)c)->selector_fail; };
  qor_gc *gc = nullptr;
  ASSERT_EQ(qor_gc_alloc(&t.log, &ops, &gc), 0);
  ASSERT_EQ(qor_gc_init(gc, 0), 0);
  // The selector's own error is passed on, and the state is INIT again afterwards, not running.
  EXPECT_EQ(qor_gc_start(gc), -ENOMEM);
  EXPECT_EQ(th.groomer, 0);
  EXPECT_EQ(qor_gc_state(gc), (int32_t)QOR_GCS_INIT);
  qor_gc_halt(gc);
  qor_gc_free(&gc);
}

TEST(GcLife, TheLogsChannelSlotsReachTheGc) {
  GcLog g;
  // Slot 4 (groom), as the pipeline calls it through the log.
  EXPECT_EQ(qor_log_channel_table.request_groom(g.log(), 2, 0), 0);
  EXPECT_EQ(g.rec(2).proc_state, PUG);
  // The channel's scan request carries no urgency argument; it arrives as an urgent scan.
  EXPECT_EQ(qor_log_channel_table.request_scan(g.log(), 3), 0);
  EXPECT_EQ(g.rec(3).proc_state, PUS);
}

} // namespace
