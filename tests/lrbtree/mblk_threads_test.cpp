// Concurrent use of one log's metadata block cache: creators racing for the
// same addresses, finders, reference holders and evictors.
#include <atomic>
#include <thread>

#include "lrb_test_support.h"

using namespace lrbtest;

namespace {

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new ObjEnvironment);

TEST(MblkThreads, RacingCreatorsMakeOneBlockPerAddress) {
  TestLog tl;
  qor_log *log = &tl.log;
  constexpr int kThreads = 6;
  constexpr uint64_t kAddrs = 2000;
  std::atomic<int> created{0}, found{0};
  std::vector<std::thread> th;
  for (int t = 0; t < kThreads; t++)
    th.emplace_back([&, t] {
      for (uint64_t i = 0; i < kAddrs; i++) {
        // 7919 and 2000 share no factor, so each thread visits every address exactly once; the
        // offset of 13 per thread makes them meet the same address at different moments.
        uint64_t a = (i * 7919 + (uint64_t)t * 13) % kAddrs;
        qor_mblk *b = nullptr;
        int r = qor_mblk_lookup(&b, log, 1, a, t % 2 ? QOR_MBLK_CREATE : QOR_MBLK_FIND_OR_CREATE);
        if (r == 0) {
          ASSERT_EQ(qor_mblk_addr(b), a);
          qor_mblk_mark_dirty(b);
          if (t % 2) created++;
          else found++;
          qor_mblk_put(log, b);
        } else {
          ASSERT_EQ(r, -EEXIST);
        }
      }
    });
  for (auto &x : th) x.join();
  EXPECT_EQ(qor_mblk_count(log), kAddrs);
  // The three even threads use find-or-create, which must succeed at every address: 3 x 2000. The
  // odd threads succeed only where they came first, so their total has just an upper bound.
  EXPECT_EQ(found.load(), (kThreads / 2) * (int)kAddrs);
  EXPECT_LE(created.load(), (int)kAddrs);
  for (uint64_t a = 0; a < kAddrs; a++) {
    qor_mblk *b = nullptr;
    ASSERT_EQ(qor_mblk_lookup(&b, log, 1, a, QOR_MBLK_FIND), 0);
    // The one reference is this lookup's own, so every racing thread's put matched its lookup.
    EXPECT_EQ(qor_mblk_refs(b), 1u);
    qor_mblk_put(log, b);
  }
}

TEST(MblkThreads, EvictionNeverTakesAReferencedBlock) {
  TestLog tl;
  qor_log *log = &tl.log;
  constexpr uint64_t kAddrs = 64;
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread holder([&] {
    while (!stop) {
      for (uint64_t a = 0; a < kAddrs; a++) {
        qor_mblk *b = nullptr;
        // A failed lookup gives no reference, so there is nothing to put.
        if (qor_mblk_lookup(&b, log, 1, a, QOR_MBLK_FIND_OR_CREATE) != 0) continue;
        // While referenced the block must stay and keep its page.
        ((volatile uint8_t *)qor_mblk_data(b))[a] = 1;
        if (qor_mblk_addr(b) != a) bad++;
        qor_mblk_put(log, b);
      }
    }
  });
  std::thread evictor([&] {
    for (int round = 0; round < 2000; round++)
      for (uint64_t a = 0; a < kAddrs; a++) {
        // Evicted, still referenced and already gone are the three legitimate outcomes of this
        // race.
        int r = qor_mblk_evict_addr(log, a);
        if (r != 0 && r != -EBUSY && r != -ENOENT) bad++;
      }
    stop = true;
  });
  // The evictor is joined first because it sets the flag that ends the holder's loop.
  evictor.join();
  holder.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_LE(qor_mblk_count(log), kAddrs);
}

} // namespace
