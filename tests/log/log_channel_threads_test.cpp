// The data log's channel under concurrency: metadata block writes recorded
// by a fake channel and completed from another thread (the writer waits for
// all of them and hears the first failure), failures racing from several
// threads (the owner hears once, waiters wake), and reads held on frozen
// LEBs racing a hardware failure (every read is either never held or
// resumed exactly once).
#include <thread>

#include "kernel/log/object/qor_log_hold.h"
#include "kernel/log/object/qor_log_state.h"
#include "kernel/log/qor_mblk.h"
#include "log_object_support.h"

using namespace logtest;

namespace {

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new ObjEnvironment);

TEST(LogChannel, BlockWritesAreRecordsThroughTheChannel) {
  ObjLog t;
  std::vector<uint64_t> addrs = {0xFFFFFFFFFF6E30ull, 0xEFFFFF00000010ull, 0xfffffffff90000ull};
  for (size_t i = 0; i < addrs.size(); i++) {
    qor_mblk *b = nullptr;
    ASSERT_EQ(qor_mblk_lookup(&b, &t.log, 1, addrs[i], QOR_MBLK_CREATE), 0);
    memset(qor_mblk_data(b), 0x40 + (int)i, 4096);
    qor_mblk_put(&t.log, b);
  }
  ASSERT_EQ(qor_mblk_for_each(&t.log, qor_mblk_write, nullptr), 0);
  EXPECT_EQ(qor_log_wait_block_writes(&t.log), 0);
  ASSERT_EQ(t.pipe.records.size(), addrs.size());
  for (size_t i = 0; i < addrs.size(); i++) {
    EXPECT_EQ(t.pipe.records[i].opcode, 0x8A);
    EXPECT_EQ(t.pipe.records[i].addr, addrs[i]);
    EXPECT_EQ(t.pipe.records[i].data, std::vector<uint8_t>(4096, (uint8_t)(0x40 + i)));
  }
  // A refused append is the walk's answer and leaves nothing counted.
  t.pipe.append_error = -ENOSPC;
  EXPECT_EQ(qor_mblk_for_each(&t.log, qor_mblk_write, nullptr), -ENOSPC);
  EXPECT_EQ(qor_log_wait_block_writes(&t.log), 0);
  for (uint64_t a : addrs) EXPECT_EQ(qor_mblk_evict_addr(&t.log, a), 0);
}

// Completions from another thread, one of them failed: the block stays
// referenced until its write completes, the wait returns only after the
// last completion, and answers the failure.
TEST(LogChannel, WaitForBlockWritesHearsTheFirstFailure) {
  ObjLog t;
  t.pipe.hold_completions = true;
  for (uint64_t a = 100; a < 104; a++) {
    qor_mblk *b = nullptr;
    ASSERT_EQ(qor_mblk_lookup(&b, &t.log, 1, a, QOR_MBLK_CREATE), 0);
    qor_mblk_put(&t.log, b);
  }
  ASSERT_EQ(qor_mblk_for_each(&t.log, qor_mblk_write, nullptr), 0);
  EXPECT_EQ(qor_mblk_evict_addr(&t.log, 101), -EBUSY); // still being written
  std::atomic<bool> waited{false};
  int rc = 1;
  std::thread writer([&] {
    rc = qor_log_wait_block_writes(&t.log);
    waited = true;
  });
  std::thread completer([&] {
    std::vector<std::pair<void (*)(void *, int), void *>> done;
    {
      std::lock_guard<std::mutex> g(t.pipe.mu);
      done.swap(t.pipe.pending);
    }
    for (size_t i = 0; i < done.size(); i++) {
      EXPECT_FALSE(waited.load());
      done[i].first(done[i].second, i == 1 ? -EIO : 0);
    }
  });
  completer.join();
  writer.join();
  EXPECT_EQ(rc, -EIO);
  EXPECT_EQ(qor_log_wait_block_writes(&t.log), 0); // the failure was handed over once
  for (uint64_t a = 100; a < 104; a++) EXPECT_EQ(qor_mblk_evict_addr(&t.log, a), 0) << a;
}

TEST(LogChannel, RacingFailuresTellTheOwnerOnceAndWakeWaiters) {
  for (int round = 0; round < 20; round++) {
    ObjLog t;
    t.attach({3});
    ASSERT_EQ(qor_log_move(&t.log, QOR_LOG_SCANNING), 1);
    std::atomic<int> woke{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; i++)
      waiters.emplace_back([&] {
        // Waits for the log to run or to fail; it must not hang.
        if (qor_wait_on_states(&t.log.state, 2, QOR_LOG_RUNNING, QOR_LOG_UNRECOVERABLE_ERROR))
          norwyn_spin_unlock_irqrestore(&t.log.state.lock);
        woke++;
      });
    std::vector<std::thread> failers;
    for (int i = 0; i < 4; i++) failers.emplace_back([&, i] { qor_log_fail(&t.log, 20 + i, i, 0); });
    for (auto &f : failers) f.join();
    for (auto &w : waiters) w.join();
    EXPECT_EQ(woke.load(), 2);
    EXPECT_EQ(t.owner.failed.load(), 1);
    EXPECT_EQ(t.log.fail_reason, t.owner.reason);
    EXPECT_TRUE(qor_log_failed(&t.log));
    EXPECT_EQ(qor_log_move(&t.log, QOR_LOG_RUNNING), 0);
  }
}

struct CountedRead {
  qor_held_read r{};
  std::atomic<int> resumed{0};
  std::atomic<int> code{1};
  CountedRead() {
    r.resume = [](qor_held_read *h, int c) {
      CountedRead *self = (CountedRead *)h;
      self->code = c;
      self->resumed++;
    };
  }
};

TEST(LogChannel, HeldReadsRacingAHardwareFailureAreNeverLost) {
  ObjLog t;
  t.attach({2, 4, 6});
  ASSERT_EQ(qor_log_move(&t.log, QOR_LOG_SCANNING), 1);
  for (uint16_t eb : {2, 4, 6}) ASSERT_EQ(qor_log_freeze_leb(&t.log, eb), 0);
  constexpr int kReads = 300;
  std::vector<CountedRead> reads(kReads);
  std::vector<int> held(kReads, -1);
  std::thread readers([&] {
    for (int i = 0; i < kReads; i++) held[i] = qor_log_hold_read(&t.log, (uint16_t)(2 + 2 * (i % 3)), &reads[i].r);
  });
  std::thread thawer([&] { qor_leb_thaw(&t.log, 4); });
  t.pipe.channel = NORWYN_CHANNEL_BAD;
  std::thread failer([&] { qor_log_hw_failure(&t.log); });
  readers.join();
  thawer.join();
  failer.join();
  // What is still held goes at destruction: release once more here.
  qor_log_release_frozen(&t.log, -EIO);
  for (int i = 0; i < kReads; i++) {
    ASSERT_GE(held[i], 0);
    EXPECT_EQ(reads[i].resumed.load(), held[i]) << i;
    if (held[i]) {
      EXPECT_TRUE(reads[i].code == 0 || reads[i].code == -EIO) << i;
    }
  }
  EXPECT_EQ(t.owner.hw.load(), 1);
}

} // namespace
