// Log space reservation: admission and refusal as a table of free space,
// reservations already held, write modes and log states (the test is "at
// least the runway"), the counters an admission and a release leave, the
// block disk told the writes in progress, a writer that waits until an EB
// is erased, a waiting writer ended by the log's failure, and the
// transaction a reserved request carries.
#include <atomic>
#include <thread>

#include "kernel/log/object/qor_log_state.h"
#include "kernel/log/space/qor_log_space.h"
#include "log_test_support.h"

using namespace logtest;

namespace {

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new ObjEnvironment);

// Free space of a case: relative to the runway, to 3 EBs, or none.
enum Base { kZero, kRunwayPlus, kThreeEbsPlus };

struct Space : FullLog {
  qor_write_account acct{};
  std::vector<uint64_t> told;  // in-flight counts the block disk was told
  Space() {
    qor_write_account_init(&acct);
    acct.set_in_flight = [](void *ctx, uint64_t n) { static_cast<Space *>(ctx)->told.push_back(n); };
    acct.ctx = this;
    qor_log_set_write_account(&log, &acct);
  }
  ~Space() { qor_write_account_destroy(&acct); }
  void set_free(uint64_t units, uint32_t erased) {
    norwyn_spin_lock(&log.lebs.lock);
    log.lebs.free_units = units;
    log.lebs.erased_count = erased;
    norwyn_spin_unlock(&log.lebs.lock);
  }
  void force_state(int32_t s) {
    norwyn_spin_lock_irqsave(&log.state.lock);
    __atomic_store_n(&log.state.value, s, __ATOMIC_RELEASE);
    norwyn_spin_unlock_irqrestore(&log.state.lock);
  }
};

TEST(Space, ReservationLimits) {
  struct Case {
    const char *what;
    Base base;
    uint64_t plus, reserved, units;
    uint32_t mode, erased;
    int32_t state;
    int rc;
  } cases[] = {
      {"room past the runway", kRunwayPlus, 9, 0, 8, QOR_WRITE_MODE_NORMAL, 10, QOR_LOG_RUNNING, 0},
      {"free exactly runway + held: no", kRunwayPlus, 8, 0, 8, QOR_WRITE_MODE_NORMAL, 10, QOR_LOG_RUNNING, -ENOSPC},
      {"reservations held count", kRunwayPlus, 9, 1, 8, QOR_WRITE_MODE_NORMAL, 10, QOR_LOG_RUNNING, -ENOSPC},
      {"empty free list", kZero, 0, 0, 1, QOR_WRITE_MODE_NORMAL, 0, QOR_LOG_RUNNING, -ENOSPC},
      {"reduced-write mode below the runway", kThreeEbsPlus, 9, 0, 8, QOR_WRITE_MODE_REDUCED, 10, QOR_LOG_RUNNING, 0},
      {"read-only mode likewise", kThreeEbsPlus, 9, 0, 8, QOR_WRITE_MODE_READ_ONLY, 10, QOR_LOG_RUNNING, 0},
      {"reduced-write mode, exactly 3 EBs + held", kThreeEbsPlus, 8, 0, 8, QOR_WRITE_MODE_REDUCED, 10,
       QOR_LOG_RUNNING, -ENOSPC},
      {"normal mode, 3 EBs + more", kThreeEbsPlus, 9, 0, 8, QOR_WRITE_MODE_NORMAL, 10, QOR_LOG_RUNNING, -ENOSPC},
      {"a failed log", kZero, 0, 0, 8, QOR_WRITE_MODE_NORMAL, 10, QOR_LOG_UNRECOVERABLE_ERROR, -EIO},
      {"a failed log with room", kRunwayPlus, 100, 0, 8, QOR_WRITE_MODE_NORMAL, 10, QOR_LOG_UNRECOVERABLE_ERROR, 0},
      {"agents stopping, 3 erased LEBs", kZero, 0, 0, 8, QOR_WRITE_MODE_NORMAL, 3, QOR_LOG_AGENTS_QUIESCING, 0},
      {"agents stopped, 3 erased LEBs", kZero, 0, 0, 8, QOR_WRITE_MODE_NORMAL, 3, QOR_LOG_AGENTS_STOPPED, 0},
      {"agents stopped, 2 erased LEBs", kZero, 0, 0, 8, QOR_WRITE_MODE_NORMAL, 2, QOR_LOG_AGENTS_STOPPED, -EIO},
      {"compacting, no room", kZero, 0, 0, 8, QOR_WRITE_MODE_NORMAL, 10, QOR_LOG_COMPACTING, -ENOSPC},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Space t;
    const uint64_t base = c.base == kZero ? 0 : c.base == kRunwayPlus ? qor_log_runway(&t.log) : 3ull * kUnits;
    // The runway counts the log's cached metadata blocks (its bitmap's).
    ASSERT_GT(qor_log_runway(&t.log), 5ull * kUnits);
    t.set_free(base + c.plus, c.erased);
    t.acct.reserved_units = c.reserved;
    t.acct.write_mode = c.mode;
    t.force_state(c.state);
    EXPECT_EQ(qor_log_space_reserve(&t.log, c.units, 0), c.rc);
    const bool in = c.rc == 0;
    EXPECT_EQ(t.acct.reserved_units, c.reserved + (in ? c.units : 0));
    EXPECT_EQ(t.acct.write_requests, in ? 1u : 0u);
    EXPECT_EQ(t.acct.writes_in_progress, in ? 1u : 0u);
    EXPECT_EQ(t.told, in ? std::vector<uint64_t>{1} : std::vector<uint64_t>{});
  }
}

TEST(Space, ReleaseGivesBackTheUnitsAndCountsTheWrite) {
  Space t;
  t.set_free(qor_log_runway(&t.log) * 4, 10);
  ASSERT_EQ(qor_log_space_reserve(&t.log, 8, 0), 0);
  ASSERT_EQ(qor_log_space_reserve(&t.log, 16, 0), 0);
  EXPECT_EQ(t.acct.reserved_units, 24u);
  qor_log_space_release(&t.log, 8, 8);  // written
  EXPECT_EQ(t.acct.reserved_units, 16u);
  EXPECT_EQ(t.acct.sectors_written, 8u);
  EXPECT_EQ(t.acct.write_requests, 2u);
  qor_log_space_release(&t.log, 16, 0);  // never happened
  EXPECT_EQ(t.acct.reserved_units, 0u);
  EXPECT_EQ(t.acct.sectors_written, 8u);
  EXPECT_EQ(t.acct.write_requests, 1u);
  EXPECT_EQ(t.acct.writes_in_progress, 0u);
  EXPECT_EQ(t.told, (std::vector<uint64_t>{1, 2, 1, 0}));
  // A log without an account reserves nothing.
  FullLog bare;
  EXPECT_EQ(qor_log_space_reserve(&bare.log, 1, 0), -EINVAL);
}

// A waiting writer is admitted once an EB is erased (the free list grows
// and the log's condition variable is broadcast under the device lock),
// and a waiting writer is sent away when the log fails.
TEST(Space, WaitingWritersEndWithAnErasedEbOrTheLogsFailure) {
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "the log fails" : "an EB is erased");
    Space t;
    t.set_free(qor_log_runway(&t.log), 10);
    std::atomic<int> rc{1};
    std::thread writer([&] { rc.store(qor_log_space_reserve(&t.log, 8, 1)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(rc.load(), 1) << "admitted without room";
    norwyn_spin_lock(&t.acct.lock);
    if (fail)
      t.force_state(QOR_LOG_UNRECOVERABLE_ERROR);
    else
      t.set_free(qor_log_runway(&t.log) + kUnits, 11);
    norwyn_condvar_broadcast(&t.log.leb_avail);
    norwyn_spin_unlock(&t.acct.lock);
    writer.join();
    EXPECT_EQ(rc.load(), fail ? -EIO : 0);
    EXPECT_EQ(t.acct.reserved_units, fail ? 0u : 8u);
  }
}

TEST(Space, AReservedRequestCarriesItsTransaction) {
  Space t;
  t.set_free(qor_log_runway(&t.log) * 4, 10);
  qor_write_txn txn;
  memset(&txn, 0xA5, sizeof txn);
  ASSERT_EQ(qor_log_space_reserve_request(&txn, &t.log, 4096, 8, 0), 0);
  EXPECT_EQ(txn.log, &t.log);
  EXPECT_EQ(txn.first_sector, 4096u);
  EXPECT_EQ(txn.orig_first_sector, 4096u);
  EXPECT_EQ(txn.units, 8u);
  EXPECT_EQ(txn.orig_units, 8u);
  EXPECT_EQ(txn.write_kind, 0u);
  EXPECT_EQ(txn.cache_ctx, nullptr);
  EXPECT_EQ(txn.inflight.start, 4096u);
  EXPECT_EQ(txn.inflight.length, 8u);
  EXPECT_EQ(txn.inflight.link.next, &txn.inflight.link);
  // No room: the reservation's error, nothing held.
  t.set_free(0, 0);
  EXPECT_EQ(qor_log_space_reserve_request(&txn, &t.log, 0, 8, 0), -ENOSPC);
  EXPECT_EQ(t.acct.reserved_units, 8u);
}

}  // namespace
