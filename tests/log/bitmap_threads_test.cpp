// Concurrent setters and clearers of bits that share 32-bit words: every
// change takes effect (no lost bit) and the valid-unit counts stay the
// popcount of each EB's bits.
#include <atomic>
#include <thread>
#include <vector>

#include "kernel/log/bitmap/qor_log_vbm.h"
#include "kernel/log/bitmap/qor_sparse_bitmap.h"
#include "log_test_support.h"

using namespace logtest;

namespace {

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new ObjEnvironment);

TEST(SparseBitmapThreads, SettersAndClearersOfOneWordLoseNothing) {
  LebLog t(4);
  const uint64_t nbits = 2 * 32768;
  qor_sparse_bitmap *bm = nullptr;
  ASSERT_EQ(qor_sparse_bitmap_create(&bm, nbits, &t.core, 1, 0), 0);
  for (uint64_t b = 1; b < nbits; b += 2) qor_sparse_bitmap_assign(bm, b, 1);
  std::atomic<int> go{0};
  // Thread k of 4 owns bits b with b % 4 == k: even owners set, odd clear.
  std::vector<std::thread> threads;
  for (int k = 0; k < 4; k++)
    threads.emplace_back([&, k] {
      while (!go.load()) {
      }
      for (int pass = 0; pass < 4; pass++)
        for (uint64_t b = (uint64_t)k; b < nbits; b += 4) {
          if (k % 2 == 0)
            qor_sparse_bitmap_set_range(bm, b, 1);
          else
            qor_sparse_bitmap_assign(bm, b, 0);
        }
    });
  go = 1;
  for (auto &th : threads) th.join();
  for (uint64_t b = 0; b < nbits; b++) ASSERT_EQ(qor_sparse_bitmap_test(bm, b), (int)(b % 2 == 0)) << b;
  qor_sparse_bitmap_destroy(&bm);
}

// A write completion marks new units of the append EB while invalidations
// clear older units of the same EB, interleaved within the same words.
TEST(LogVbmThreads, CompletionAndInvalidationOfOneEb) {
  for (uint8_t cache : {0, 1}) {
    LebLog t(4, cache);
    t.order({2});
    ASSERT_EQ(qor_log_vbm_create(&t.lebs), 0);
    // The units with u % 3 == 0 are valid at the start.
    for (uint32_t u = 0; u < kUnits; u += 3) ASSERT_EQ(qor_log_vbm_set_range(&t.lebs, 2, u, 1), 0);
    std::atomic<int> go{0};
    std::thread writer([&] {
      while (!go.load()) {
      }
      for (uint32_t u = 1; u < kUnits; u += 3) qor_log_vbm_set_range(&t.lebs, 2, u, 1);
    });
    std::thread invalidator([&] {
      while (!go.load()) {
      }
      for (uint32_t u = 0; u < kUnits; u += 3) qor_log_vbm_clear_range(&t.lebs, 2, u, 1);
    });
    go = 1;
    writer.join();
    invalidator.join();
    uint32_t pop = 0;
    for (uint32_t u = 0; u < kUnits; u++) {
      ASSERT_EQ(qor_log_vbm_test(&t.lebs, 2, u), (int)(u % 3 == 1)) << u;
      pop += qor_log_vbm_test(&t.lebs, 2, u);
    }
    EXPECT_EQ(t.lebs.lebs[2].valid_units, pop);
    qor_log_vbm_destroy(&t.lebs);
  }
}

} // namespace
