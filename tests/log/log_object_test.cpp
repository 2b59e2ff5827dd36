// The data log object over a fake pipeline: creation and its range, the
// table of state moves, the attach steps, opening append EBs (order,
// sequence, opener bytes, the free list when it runs dry or the old EB
// cannot close), append-point moves, failure told once, and the channel
// table's slots.
#include <set>
#include <type_traits>

#include "kernel/brellan/issue/brellan_issue.h"
#include "kernel/log/leb/qor_log_free_list.h"
#include "kernel/log/object/qor_log_hold.h"
#include "kernel/log/object/qor_log_state.h"
#include "log_object_support.h"
#include "platform/klog.h"

using namespace logtest;

namespace {

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new ObjEnvironment);

// Slot 1 fills the issue path's "open the next append EB" service as is.
static_assert(std::is_same_v<decltype(brellan_issue_log_ops::open_append_eb), decltype(&qor_log_open_append_eb)>);

TEST(LogObject, CreationRangeLayoutAndRegistration) {
  struct Case {
    std::vector<uint16_t> unusable;
    uint16_t first, last;
  } cases[] = {{{}, 1, 15}, {{0, 1, 15}, 2, 14}, {{1, 2, 3, 14, 15}, 4, 13}};
  for (const Case &c : cases) {
    const uint64_t m = platform_klog_mark();
    ObjLog t(16, c.unusable);
    ASSERT_EQ(t.rc, 0);
    EXPECT_EQ(t.log.lebs.first_eb, c.first);
    EXPECT_EQ((uint32_t)t.log.lebs.first_eb + t.log.lebs.eb_count - 1, c.last);
    const std::string line =
        "<6>qorinf wyc0: setting channel range data to [" + std::to_string(c.first) + " .. " + std::to_string(c.last) + "]";
    EXPECT_EQ(platform_klog_count_since(m, line.c_str()), 1u) << line;
    EXPECT_EQ(qor_log_state_of(&t.log), QOR_LOG_SETUP);
    EXPECT_EQ(t.pipe.table, &qor_log_channel_table);
    EXPECT_EQ(t.pipe.registered, &t.log);
    const uint32_t want[4] = {kOpenerArea, kFooterArea, kSector, kUnit};
    EXPECT_EQ(std::vector<uint32_t>(t.pipe.layout, t.pipe.layout + 4), std::vector<uint32_t>(want, want + 4));
    EXPECT_EQ(t.log.units_per_eb, kUnits);
    EXPECT_EQ(t.log.last_addr, kUnits - 1 + (uint64_t)(kUnits + 1) * c.last + 16);
  }
  // Destruction sets the append point to none and unlinks the log.
  FakePipe *seen;
  {
    auto t = std::make_unique<ObjLog>();
    seen = &t->pipe;
    ASSERT_EQ(qor_log_destroy(&t->log), 0);
    EXPECT_EQ(seen->append_points, std::vector<uint64_t>{0xFFFFull << 32});
    EXPECT_EQ(seen->registered, nullptr);
    EXPECT_EQ(qor_log_destroy(&t->log), 0); // twice is harmless
  }
}

TEST(LogObject, SectorSizeZeroTakesThePipelineDefault) {
  FakePipe pipe;
  std::vector<qor_eb_row> rows(16, qor_eb_row_with(kEbBytes, 0, 0));
  qor_log_info info{};
  info.fast_rescan = 1; // its capacity term divides by the sector size
  info.capacity_sectors = 1000;
  qor_log log{};
  ASSERT_EQ(qor_log_create(&log, "data", &pipe.ch, rows.data(), &info, nullptr), 0);
  EXPECT_EQ(log.sector_size, kSector);
  EXPECT_EQ(pipe.layout[2], kSector);
  EXPECT_GT(log.reduced_threshold, 1000u);
  qor_log_destroy(&log);
}

// The in-flight table is built with the log: for its capacity, or for
// every LBA below 2^48 on a cache- or sparse-formatted log; destruction
// frees it.
TEST(LogObject, TheInflightTableCoversTheLogsSectors) {
  struct Case {
    uint8_t cache, sparse;
    uint64_t capacity;
    uint32_t buckets;
    uint64_t span;
  } cases[] = {
      {0, 0, 1000, 1, 1000},
      {0, 0, 1ull << 30, 4096, 262144},
      {1, 0, 1000, 4096, (1ull << 48) / 4096},
      {0, 1, 1000, 4096, (1ull << 48) / 4096},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.cache) + std::to_string(c.sparse) + " " + std::to_string(c.capacity));
    FakePipe pipe;
    std::vector<qor_eb_row> rows(16, qor_eb_row_with(kEbBytes, 0, 0));
    qor_log_info info{};
    info.sector_size = kSector;
    info.capacity_sectors = c.capacity;
    info.cache_format = c.cache;
    info.sparse_format = c.sparse;
    qor_log log{};
    ASSERT_EQ(qor_log_create(&log, "data", &pipe.ch, rows.data(), &info, nullptr), 0);
    EXPECT_EQ(log.inflight.bucket_count, c.buckets);
    EXPECT_EQ(log.inflight.span, c.span);
    qor_log_destroy(&log);
    EXPECT_EQ(log.inflight.buckets, nullptr);
  }
}

// Every state against every target: the moves allowed are exactly the
// log's life (attach, run, compaction, stopping the agents, stop).
TEST(LogObject, StateMovesTable) {
  const std::set<std::pair<int, int>> allowed = {
      {QOR_LOG_SETUP, QOR_LOG_READING_EBS},
      {QOR_LOG_READING_EBS, QOR_LOG_LINKING_EBS},
      {QOR_LOG_LINKING_EBS, QOR_LOG_SCANNING},
      {QOR_LOG_SCANNING, QOR_LOG_RUNNING},
      {QOR_LOG_COMPACTING, QOR_LOG_RUNNING},
      {QOR_LOG_RUNNING, QOR_LOG_COMPACTING},
      {QOR_LOG_RUNNING, QOR_LOG_AGENTS_QUIESCING},
      {QOR_LOG_COMPACTING, QOR_LOG_AGENTS_QUIESCING},
      {QOR_LOG_AGENTS_QUIESCING, QOR_LOG_AGENTS_STOPPED},
      {QOR_LOG_AGENTS_STOPPED, QOR_LOG_STOPPED},
  };
  ObjLog t;
  for (int from = QOR_LOG_SETUP; from <= QOR_LOG_UNRECOVERABLE_ERROR; from++)
    for (int to = QOR_LOG_SETUP; to <= QOR_LOG_UNRECOVERABLE_ERROR; to++) {
      t.force_state(from);
      const int ok = allowed.count({from, to}) ? 1 : 0;
      EXPECT_EQ(qor_log_move(&t.log, to), ok) << qor_log_state_name(from) << " -> " << qor_log_state_name(to);
      EXPECT_EQ(qor_log_state_of(&t.log), ok ? to : from);
    }
}

// Failure from every state: the owner hears once, with the state already
// failed, the client becomes FAILED, the groomer is woken only after the
// early states; a second failure changes nothing.
TEST(LogObject, FailFromEveryStateTellsTheOwnerOnce) {
  for (int from = QOR_LOG_SETUP; from < QOR_LOG_UNRECOVERABLE_ERROR; from++) {
    ObjLog t;
    int wakes = 0;
    t.log.agents.ctx = &wakes;
    t.log.agents.wake_groomer = [](void *c) { ++*(int *)c; };
    t.force_state(from);
    EXPECT_EQ(qor_log_fail(&t.log, 7, 11, 22), 0);
    EXPECT_EQ(qor_log_fail(&t.log, 9, 0, 0), 0);
    EXPECT_TRUE(qor_log_failed(&t.log));
    EXPECT_EQ(t.owner.failed.load(), 1) << from;
    EXPECT_EQ(t.owner.reason, 7);
    EXPECT_EQ(t.owner.a, 11u);
    EXPECT_EQ(t.owner.b, 22u);
    EXPECT_EQ(t.owner.state_seen, QOR_LOG_UNRECOVERABLE_ERROR);
    EXPECT_EQ(t.log.fail_reason, 7);
    EXPECT_EQ(t.pipe.client.load(), QOR_CLIENT_FAILED);
    EXPECT_EQ(t.pipe.client_sets.load(), 1);
    EXPECT_EQ(wakes, from <= QOR_LOG_SCANNING ? 0 : 1) << qor_log_state_name(from);
    // A failed log stays failed: no move leaves it.
    for (int to = QOR_LOG_SETUP; to <= QOR_LOG_UNRECOVERABLE_ERROR; to++) EXPECT_EQ(qor_log_move(&t.log, to), 0);
  }
  // Without an owner the failure is printed.
  ObjLog t;
  qor_log_set_callbacks(&t.log, nullptr);
  const uint64_t m = platform_klog_mark();
  qor_log_fail(&t.log, 3, 0, 0);
  EXPECT_EQ(platform_klog_count_since(m, "<3>qorerr wyc0:data: log failed (software)"), 1u);
}

TEST(LogObject, AttachStepsRelinkAndLinkErased) {
  ObjLog t;
  // Erase counts choose the free-list order.
  for (uint16_t eb = 1; eb < 16; eb++) t.rows[eb].erase_count = 100 - eb;
  t.attach({5, 3, 9});
  EXPECT_EQ(qor_log_state_of(&t.log), QOR_LOG_LINKING_EBS);
  EXPECT_EQ(t.order(), (std::vector<uint16_t>{5, 3, 9}));
  EXPECT_EQ(t.free_list(), (std::vector<uint16_t>{15, 14, 13, 12, 11, 10, 8, 7, 6, 4, 2, 1}));
  // The core record follows: addresses advance from EB 5 into EB 3.
  const uint64_t a = 16 + (uint64_t)t.log.stride * 5 + kUnits - 1;
  EXPECT_EQ(qor_log_addr_advance(&t.log, a, 1), 16 + (uint64_t)t.log.stride * 3);
  EXPECT_EQ(qor_log_leb_sequence(&t.log, 9), 192u);
  // Relink runs once: a second try is refused by the state.
  EXPECT_EQ(qor_log_attach_relink(&t.log), -EINVAL);
  EXPECT_EQ(qor_log_state_of(&t.log), QOR_LOG_LINKING_EBS);
}

TEST(LogObject, RelinkFailureIsReportedAndKeepsReadingEbs) {
  ObjLog t;
  qor_log_lebs *l = &t.log.lebs;
  for (uint32_t e = l->first_eb; e < (uint32_t)l->first_eb + l->eb_count; e++) l->lebs[e].func_state = QOR_LEB_FUNC_ERASED;
  // A LEB of another format refuses an attach that is not tolerant.
  l->lebs[4].func_state = QOR_LEB_FUNC_CLOSED;
  l->lebs[4].sequence = 64;
  l->lebs[4].format_number = 99;
  const uint64_t m = platform_klog_mark();
  EXPECT_EQ(qor_log_attach_relink(&t.log), -EINVAL);
  EXPECT_EQ(platform_klog_count_since(m, "<3>qorerr wyc0: Failed attach for data due to qor_relink_leb_headers"), 1u);
  EXPECT_EQ(qor_log_state_of(&t.log), QOR_LOG_READING_EBS);
}

uint64_t le_at(const uint8_t *p, int n) { return get_le(p, n); }

TEST(LogObject, OpenAppendEbTakesTheLeastWornAndWritesItsOpener) {
  ObjLog t;
  for (uint16_t eb = 1; eb < 16; eb++) t.rows[eb].erase_count = eb == 7 ? 1 : eb == 12 ? 2 : 50;
  t.attach({2, 3});
  t.log.lebs.lebs[3].func_state = QOR_LEB_FUNC_WRITING;
  __atomic_store_n(&t.log.lebs.lebs[3].valid_units, 17u, __ATOMIC_RELAXED);
  t.log.eb_under_reclaim = 9;
  std::vector<uint8_t> area(kOpenerArea, 0xEE);
  uint64_t point = 0;
  uint32_t len = 0;
  ASSERT_EQ(qor_log_open_append_eb(&t.log, &point, area.data(), &len), 0);
  EXPECT_EQ(point, 7ull << 32);
  EXPECT_EQ(len, kOpenerArea);
  EXPECT_EQ(t.order(), (std::vector<uint16_t>{2, 3, 7}));
  EXPECT_EQ(t.log.lebs.lebs[3].func_state, (uint32_t)QOR_LEB_FUNC_CLOSED);
  EXPECT_EQ(t.log.lebs.lebs[3].closed_units, 17u);
  EXPECT_EQ(t.log.lebs.lebs[7].func_state, (uint32_t)QOR_LEB_FUNC_WRITING);
  EXPECT_EQ(t.log.lebs.lebs[7].sequence, 192u);
  EXPECT_EQ(t.log.lebs.leb_count, 3u);
  EXPECT_EQ(qor_log_leb_sequence(&t.log, 7), 192u);
  EXPECT_EQ(t.pipe.layout_updates, std::vector<uint16_t>{7}); // first open since start
  EXPECT_EQ(t.pipe.eq_resets, std::vector<uint16_t>{7});
  EXPECT_EQ(t.rows[7].time_stamp, 1000u);
  // The opener area, read by the record table: lead chunk, then the opener.
  const uint8_t *o = &area[kChunk];
  for (uint32_t i = 0; i < kChunk; i++) ASSERT_EQ(area[i], 0xFA) << i;
  EXPECT_EQ(o[0], 0x84);
  EXPECT_EQ(le_at(o + 4, 4), (uint32_t)(0xfffffffffe0000ull + 7));
  EXPECT_EQ(le_at(o + 10, 2), 0x0500u);
  EXPECT_EQ(le_at(o + 12, 4), kOpenerArea);
  EXPECT_EQ(le_at(o + 16, 4), 1u);    // erase count
  EXPECT_EQ(le_at(o + 20, 4), 1000u); // time stamp
  EXPECT_EQ(le_at(o + 24, 4), 9u);    // EB under reclaim
  EXPECT_EQ(le_at(o + 108, 4), 7u);   // format number
  EXPECT_EQ(le_at(o + 132, 4), kFooterArea);
  EXPECT_EQ(le_at(o + 176, 8), 192u); // sequence
  EXPECT_EQ(o[200], 0x3C);            // NV data
  for (uint32_t i = kChunk + 16584; i < kOpenerArea; i++) ASSERT_EQ(area[i], 0) << i;
  // The next open continues from 7 with the next least worn; a second
  // open of 7 later would not recompute its bank layout again.
  ASSERT_EQ(qor_log_open_append_eb(&t.log, &point, area.data(), &len), 0);
  EXPECT_EQ(point, 12ull << 32);
  EXPECT_EQ(t.log.lebs.lebs[12].sequence, 256u);
  EXPECT_EQ(t.order(), (std::vector<uint16_t>{2, 3, 7, 12}));
}

TEST(LogObject, OpenAppendEbFailuresLeaveOrderAndFreeListAsTheyWere) {
  struct Case {
    const char *name;
    uint32_t old_func, old_proc;
    bool drain;
    int rc;
    const char *message;
  } cases[] = {
      {"free list empty", QOR_LEB_FUNC_WRITING, QOR_LEB_PROC_NORMAL, true, -ENOSPC,
       "<3>qorerr wyc0: Unable to allocate erased EB"},
      {"old append EB not writing", QOR_LEB_FUNC_CORRUPT, QOR_LEB_PROC_NORMAL, false, -EIO,
       "<3>qorerr wyc0: Unable to transition old append EB (3) to closed state from state QOR_LEB_FUNC_CORRUPT"},
      {"old append EB under groom", QOR_LEB_FUNC_CORRUPT, QOR_LEB_PROC_GROOM, false, 0, nullptr},
      // Closed already (the append point moved away, as after attach or a
      // checkpoint's close): appends must not stop for good.
      {"old append EB already closed", QOR_LEB_FUNC_CLOSED, QOR_LEB_PROC_NORMAL, false, 0, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ObjLog t;
    t.attach({2, 3});
    if (c.drain) {
      qor_log_lebs *l = &t.log.lebs;
      while (l->free_head != QOR_LEB_NONE) {
        norwyn_spin_lock(&l->lock);
        qor_log_take_erased_eb(l);
        norwyn_spin_unlock(&l->lock);
      }
    }
    t.log.lebs.lebs[3].func_state = c.old_func;
    t.log.lebs.lebs[3].proc_state = c.old_proc;
    const auto order = t.order();
    const auto free_list = t.free_list();
    const uint32_t erased = t.log.lebs.erased_count;
    const uint64_t free_units = t.log.lebs.free_units;
    const uint64_t m = platform_klog_mark();
    std::vector<uint8_t> area(kOpenerArea);
    uint64_t point = 0;
    uint32_t len = 0;
    EXPECT_EQ(qor_log_open_append_eb(&t.log, &point, area.data(), &len), c.rc);
    if (c.rc) {
      EXPECT_EQ(platform_klog_count_since(m, c.message), 1u);
      EXPECT_EQ(t.order(), order);
      EXPECT_EQ(t.free_list(), free_list);
      EXPECT_EQ(t.log.lebs.erased_count, erased);
      EXPECT_EQ(t.log.lebs.free_units, free_units);
      EXPECT_EQ(t.log.lebs.lebs[3].func_state, c.old_func);
    } else {
      EXPECT_EQ(t.order().size(), 3u);
      // A groomed EB keeps its state (the groomer owns it); a closed one stays closed.
      EXPECT_EQ(t.log.lebs.lebs[3].func_state, c.old_func);
    }
    EXPECT_FALSE(qor_log_failed(&t.log));
  }
}

TEST(LogObject, EmptyLogNeverReusesASequence) {
  ObjLog t;
  t.attach({});
  t.log.lebs.lebs[6].sequence = 640; // an EB that once held data, since erased
  std::vector<uint8_t> area(kOpenerArea);
  uint64_t point = 0;
  uint32_t len = 0;
  ASSERT_EQ(qor_log_open_append_eb(&t.log, &point, area.data(), &len), 0);
  EXPECT_EQ(t.log.lebs.lebs[point >> 32].sequence, 704u);
  EXPECT_EQ(t.order(), std::vector<uint16_t>{(uint16_t)(point >> 32)});
}

TEST(LogObject, AppendPointMovesAndRefusals) {
  struct Case {
    const char *name;
    uint32_t prev_func, new_func;
    int rc;
    uint32_t prev_after, new_after;
    bool fails;
  } cases[] = {
      {"writing to closed", QOR_LEB_FUNC_WRITING, QOR_LEB_FUNC_CLOSED, 0, QOR_LEB_FUNC_CLOSED, QOR_LEB_FUNC_WRITING, false},
      {"old not writing", QOR_LEB_FUNC_CLOSED, QOR_LEB_FUNC_CLOSED, -EIO, QOR_LEB_FUNC_CLOSED, QOR_LEB_FUNC_CLOSED, true},
      {"new erased", QOR_LEB_FUNC_WRITING, QOR_LEB_FUNC_ERASED, -EIO, QOR_LEB_FUNC_CLOSED, QOR_LEB_FUNC_ERASED, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ObjLog t;
    t.attach({2, 3});
    t.log.lebs.lebs[2].func_state = c.prev_func;
    t.log.lebs.lebs[3].func_state = c.new_func;
    t.pipe.appending = 2;
    EXPECT_EQ(qor_log_set_append_point(&t.log, 3ull << 32), c.rc);
    EXPECT_EQ(t.log.lebs.lebs[2].func_state, c.prev_after);
    EXPECT_EQ(t.log.lebs.lebs[3].func_state, c.new_after);
    EXPECT_EQ(qor_log_failed(&t.log), c.fails);
    if (c.fails) {
      EXPECT_EQ(t.owner.reason, QOR_LOG_FAIL_APPEND_EB_STATE);
    }
  }
  // A refused request changes nothing; moving to none only closes.
  ObjLog t;
  t.attach({2});
  t.log.lebs.lebs[2].func_state = QOR_LEB_FUNC_WRITING;
  t.pipe.set_point_error = -EIO;
  EXPECT_EQ(qor_log_set_append_point(&t.log, 2ull << 32), -EIO);
  t.pipe.set_point_error = 0;
  t.pipe.appending = 2;
  EXPECT_EQ(qor_log_set_append_point(&t.log, 0xFFFFull << 32), 0);
  EXPECT_EQ(t.log.lebs.lebs[2].func_state, (uint32_t)QOR_LEB_FUNC_CLOSED);
  EXPECT_FALSE(qor_log_failed(&t.log));
}

TEST(LogObject, ChannelNextEbAndProgressSlots) {
  ObjLog t;
  t.attach({4, 2, 8});
  const qor_log_channel_ops *ops = t.pipe.table;
  ASSERT_NE(ops, nullptr);
  EXPECT_EQ(ops->reserved_2, nullptr);
  uint16_t next = 0;
  uint32_t start = 0;
  EXPECT_EQ(ops->next_eb(&t.log, 4, &next, &start), 0);
  EXPECT_EQ(next, 2);
  EXPECT_EQ(start, kOpenerArea);
  EXPECT_EQ(ops->next_eb(&t.log, 8, &next, &start), -EIO);
  EXPECT_EQ(next, QOR_LEB_NONE);
  EXPECT_EQ(ops->next_eb(&t.log, 200, &next, &start), -EIO);
  EXPECT_EQ(ops->next_eb(nullptr, 4, &next, &start), -EINVAL);
  struct P {
    int32_t client;
    uint32_t done, total;
    int pct;
  } cases[] = {{QOR_CLIENT_ATTACHING, 1, 4, 25},       {QOR_CLIENT_SCANNING_DATA, 9, 4, 100},
               {QOR_CLIENT_SCANNING_METADATA, 0, 3, 0}, {QOR_CLIENT_DETACHING, 2, 3, 66},
               {QOR_CLIENT_ATTACHED, 1, 4, -1},        {QOR_CLIENT_ATTACHING, 1, 0, -1}};
  for (const P &c : cases) {
    t.pipe.client = c.client;
    t.log.progress_done = c.done;
    t.log.progress_total = c.total;
    EXPECT_EQ(ops->progress(&t.log), c.pct) << c.client << " " << c.done << "/" << c.total;
  }
  // The write mode goes to the owner device; without one the answer is -1.
  // Without agents a scan is refused.
  EXPECT_EQ(ops->set_write_mode(&t.log, 1, 4), 0);
  EXPECT_EQ(t.owner.write_modes, (std::vector<std::pair<int, int>>{{1, 4}}));
  t.log.owner = nullptr;
  EXPECT_EQ(ops->set_write_mode(&t.log, 1, 5), -1);
  t.log.owner = &t.owner;
  EXPECT_EQ(ops->request_scan(&t.log, 4), -ENOTTY);
  EXPECT_EQ(ops->flush_vbm(&t.log), 0);
  EXPECT_EQ(ops->groom_credit(&t.log), 0);
}

// A read held on a LEB records how it was resumed.
struct Read {
  qor_held_read r{};
  int code = 1;
  int resumed = 0;
  Read() {
    r.resume = [](qor_held_read *h, int code) {
      Read *self = (Read *)h;
      self->code = code;
      self->resumed++;
    };
  }
};

TEST(LogObject, GroomWithFreezeHoldsReadsOnlyWhileAGroomerTakesIt) {
  ObjLog t;
  t.attach({4, 2});
  const qor_log_channel_ops *ops = t.pipe.table;
  // Nobody grooms: the LEB is not left frozen, a read goes on at once.
  EXPECT_EQ(ops->request_groom(&t.log, 4, 1), -ENOTTY);
  Read a;
  EXPECT_EQ(qor_log_hold_read(&t.log, 4, &a.r), 0);
  // A groomer takes it: reads wait until the thaw, then run again.
  std::vector<uint16_t> groomed;
  t.log.agents.ctx = &groomed;
  t.log.agents.request_groom = [](void *c, uint16_t eb) -> int {
    ((std::vector<uint16_t> *)c)->push_back(eb);
    return 0;
  };
  EXPECT_EQ(ops->request_groom(&t.log, 4, 1), 0);
  EXPECT_EQ(groomed, std::vector<uint16_t>{4});
  Read b, c;
  EXPECT_EQ(qor_log_hold_read(&t.log, 4, &b.r), 1);
  EXPECT_EQ(qor_log_hold_read(&t.log, 4, &c.r), 1);
  EXPECT_EQ(qor_log_hold_read(&t.log, 2, &a.r), 0);
  EXPECT_EQ(b.resumed, 0);
  EXPECT_EQ(qor_leb_thaw(&t.log, 4), 0);
  EXPECT_EQ(b.resumed, 1);
  EXPECT_EQ(b.code, 0);
  EXPECT_EQ(c.resumed, 1);
  EXPECT_EQ(qor_log_hold_read(&t.log, 200, &a.r), -EINVAL);
}

TEST(LogObject, HardwareFailureActsOnlyOnABadChannelAndReleasesHeldReads) {
  ObjLog t;
  t.attach({4, 2});
  ASSERT_EQ(qor_log_move(&t.log, QOR_LOG_SCANNING), 1);
  ASSERT_EQ(qor_log_move(&t.log, QOR_LOG_RUNNING), 1);
  ASSERT_EQ(qor_log_freeze_leb(&t.log, 4), 0);
  ASSERT_EQ(qor_log_freeze_leb(&t.log, 2), 0);
  Read a, b;
  ASSERT_EQ(qor_log_hold_read(&t.log, 4, &a.r), 1);
  ASSERT_EQ(qor_log_hold_read(&t.log, 2, &b.r), 1);
  qor_log_hw_failure(&t.log); // channel still running
  EXPECT_FALSE(qor_log_failed(&t.log));
  EXPECT_EQ(a.resumed, 0);
  t.pipe.channel = NORWYN_CHANNEL_BAD;
  t.pipe.table->hardware_failure(&t.log);
  EXPECT_TRUE(qor_log_failed(&t.log));
  EXPECT_EQ(t.owner.reason, QOR_LOG_FAIL_HARDWARE);
  EXPECT_EQ(t.owner.hw.load(), 1);
  EXPECT_EQ(a.resumed, 1);
  EXPECT_EQ(a.code, -EIO);
  EXPECT_EQ(b.resumed, 1);
  EXPECT_EQ(b.code, -EIO);
  EXPECT_EQ(t.pipe.client.load(), QOR_CLIENT_FAILED);
}

TEST(LogObject, DestructionResumesReadsStillHeld) {
  Read a;
  {
    ObjLog t;
    t.attach({4});
    ASSERT_EQ(qor_log_freeze_leb(&t.log, 4), 0);
    ASSERT_EQ(qor_log_hold_read(&t.log, 4, &a.r), 1);
  }
  EXPECT_EQ(a.resumed, 1);
  EXPECT_EQ(a.code, -EIO);
}

// The reserve check against the wear thresholds and the hold-off limit.
TEST(LogObject, ReserveAsksForWriteModesWarnsOnceAndHoldsOffWrites) {
  struct Case {
    const char *name;
    int64_t readonly_gap, reduced_gap, warn_gap; // threshold - capacity
    uint8_t cache_format;
    std::vector<std::pair<int, int>> modes;
    size_t warnings;
  } cases[] = {
      {"below read-only", 1, 1, 1, 0, {{1, 5}, {1, 5}}, 0},
      {"below reduced-write", 0, 1, 1, 0, {{0, 5}, {0, 5}}, 0},
      {"below the warning", 0, 0, 1, 0, {}, 1},
      {"above every threshold", 0, 0, 0, 0, {}, 0},
      {"cache format asks nothing", 1, 1, 1, 1, {}, 0},
  };
  const char *warning = "<6>qorinf wyc0: WARNING: The Halvoria is close to wearing out - reduced-write mode is "
                        "triggered when reserve is depleted.  Formatting to a smaller size will free up reserve.";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ObjLog t;
    t.attach({2});
    t.log.info.cache_format = c.cache_format;
    const int64_t cap = (int64_t)qor_log_capacity(&t.log.lebs);
    t.log.readonly_threshold = cap + c.readonly_gap;
    t.log.reduced_threshold = cap + c.reduced_gap;
    t.log.warn_threshold = cap + c.warn_gap;
    t.owner.write_modes.clear();
    const uint64_t m = platform_klog_mark();
    qor_log_update_reserve(&t.log);
    qor_log_update_reserve(&t.log);
    EXPECT_EQ(t.owner.write_modes, c.modes);
    EXPECT_EQ(platform_klog_count_since(m, warning), c.warnings);
  }
  // Hold-off: only while the device runs; raised at or below 5 EBs of
  // units, cleared above, each callback once per change.
  ObjLog t;
  t.attach({2});
  std::vector<uint64_t> urgency;
  t.log.agents.ctx = &urgency;
  t.log.agents.update_urgency = [](void *c, uint64_t units) { ((std::vector<uint64_t> *)c)->push_back(units); };
  const uint64_t limit = 5ull * kUnits;
  struct Step {
    int32_t device;
    uint64_t free_units;
    int sets, clears;
  } steps[] = {{QOR_DEV_ATTACHING, 1, 0, 0},       {QOR_DEV_RUNNING, limit, 1, 0},
               {QOR_DEV_RUNNING, limit - 1, 1, 0}, {QOR_DEV_QUIESCING_BDEV, limit + 1, 1, 1},
               {QOR_DEV_RUNNING, limit + 9, 1, 1}, {QOR_DEV_STOPPED, 0, 1, 1}};
  for (const Step &s : steps) {
    t.owner.device = s.device;
    t.log.lebs.free_units = s.free_units;
    qor_log_update_reserve(&t.log);
    EXPECT_EQ(t.owner.holdoff_sets, s.sets) << s.free_units;
    EXPECT_EQ(t.owner.holdoff_clears, s.clears) << s.free_units;
    EXPECT_EQ(urgency.back(), s.free_units);
  }
}

// The pipeline's total and the log's capacity count the data units of an
// EB the same way: the log covers every usable EB but EB 0.
TEST(LogObject, TotalCapacityAgreesWithTheLogsCapacity) {
  ObjLog t(16, {5});
  t.rows[3].usable_bytes = kEbBytes - 7 * kPageBytes; // a worn EB
  t.rows[9].usable_bytes = kOpenerArea + kFooterArea - 1; // no unit at all
  t.attach({2});
  const uint64_t eb0 = qor_log_layout_data_units(&t.log.layout, t.rows[0].usable_bytes);
  EXPECT_EQ(qor_eb_total_capacity(&t.pipe.ch, t.rows.data(), 0), qor_log_capacity(&t.log.lebs) + eb0);
  EXPECT_EQ(qor_eb_total_capacity(&t.pipe.ch, t.rows.data(), kSector),
            (uint64_t)kUnits * 13 + (kEbBytes - 7 * kPageBytes - kOpenerArea - kFooterArea) / kUnit);
  EXPECT_EQ(qor_eb_total_capacity(&t.pipe.ch, t.rows.data(), kEbBytes), 0u); // no unit fits
}

} // namespace
