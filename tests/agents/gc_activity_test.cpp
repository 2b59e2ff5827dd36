// Host I/O as the groomer sees it, over the whole driver on a model card:
// every host read and write adds its bytes to the groomer's activity
// counter and every completed host write earns the groomer its pacing
// credit; a card left alone once host writes stop is measured idle and
// its selector grooms at the idle rate (an EB whose data was overwritten
// is reclaimed without any space pressure).
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "attached_card.h"
#include "kernel/agents/gc/qor_gc_water.h"
#include "kernel/agents/groomer/qor_groomer.h"
#include "kernel/log/qor_log.h"

namespace {

using agents_test::attached_card;
using agents_test::wait_for;

uint64_t activity(const qor_gc *gc) { return __atomic_load_n(&gc->idle_bytes, __ATOMIC_ACQUIRE); }

uint32_t free_leb_pct(const qor_log_lebs *l) {
  norwyn_spin_lock(const_cast<norwyn_spinlock *>(&l->lock));
  const uint32_t pct = l->eb_count ? uint32_t(uint64_t(l->erased_count) * 100 / l->eb_count) : 0;
  norwyn_spin_unlock(const_cast<norwyn_spinlock *>(&l->lock));
  return pct;
}

TEST(GcActivity, HostIoFeedsTheCounterAndTheCreditAndAnIdleCardGroomsAtTheIdleRate) {
  attached_card c("gc-activity");
  ASSERT_NO_FATAL_FAILURE(c.up());
  qor_gc *gc = c.gc();
  ASSERT_NE(gc, nullptr);
  qor_groomer *g = c.groomer();
  ASSERT_NE(g, nullptr);
  // A fresh card has most of its LEBs free: the selector does not measure
  // (nor take the counter) yet.
  ASSERT_GT(free_leb_pct(&c.d->log.lebs), 50u);

  // Writes and reads count their bytes.
  const uint64_t before = activity(gc);
  ASSERT_EQ(c.write_tagged(0, 2048, 'A'), 0);
  EXPECT_EQ(activity(gc) - before, 2048ull * crash::kSectorBytes) << "host writes feed the counter";
  std::vector<uint8_t> buf(64 * crash::kSectorBytes);
  ASSERT_EQ(c.rig.read(0, 64, buf.data()), 0);
  EXPECT_EQ(activity(gc) - before, 2112ull * crash::kSectorBytes) << "host reads feed it too";

  // A completed host write earns rate x units while the credit is not
  // positive (nothing is groomed on this card now, so rate and credit are
  // the test's).
  __atomic_store_n(&gc->rate, 50u, __ATOMIC_RELEASE);
  __atomic_store_n(&gc->credit, int64_t(0), __ATOMIC_RELEASE);
  ASSERT_EQ(c.write_tagged(4096, 64, 'C'), 0);
  EXPECT_EQ(__atomic_load_n(&gc->credit, __ATOMIC_ACQUIRE), 50 * 64);
  EXPECT_EQ(qor_gc_pace_value(gc), 50);
  ASSERT_EQ(c.write_tagged(4096, 64, 'C'), 0);
  EXPECT_EQ(__atomic_load_n(&gc->credit, __ATOMIC_ACQUIRE), 50 * 64) << "a positive credit earns nothing more";
  __atomic_store_n(&gc->rate, 0u, __ATOMIC_RELEASE);
  __atomic_store_n(&gc->credit, int64_t(0), __ATOMIC_RELEASE);

  // Fill the card past half of its LEBs, then overwrite the first part:
  // the LEBs that held it are left without valid data.
  const uint64_t per_eb = c.d->log.stride - 1;
  uint64_t lba = 0;
  while (free_leb_pct(&c.d->log.lebs) > 48) {
    ASSERT_EQ(c.write_tagged(lba, per_eb, 'F'), 0);
    lba += per_eb;
    ASSERT_LT(lba, c.d->log.lebs.info.capacity_sectors) << "the card never got below half of its LEBs free";
  }
  ASSERT_EQ(c.write_tagged(0, per_eb * 3, 'G'), 0);
  ASSERT_FALSE(qor_gc_needs_space(gc)) << "the test wants grooming for idleness, not for space";

  // Left alone, the card is measured idle within a few rounds and the
  // selector queues a LEB at the idle pace, which the groomer reclaims.
  const uint64_t reclaimed = __atomic_load_n(&g->lebs_reclaimed, __ATOMIC_ACQUIRE);
  EXPECT_TRUE(wait_for(
      [&] {
        return __atomic_load_n(&gc->idle, __ATOMIC_ACQUIRE) == 1 &&
               __atomic_load_n(&g->lebs_reclaimed, __ATOMIC_ACQUIRE) > reclaimed;
      },
      std::chrono::seconds(60)))
      << "idle " << int(gc->idle) << ", reclaimed " << g->lebs_reclaimed - reclaimed << "\n"
      << c.rig.log();
  // The data is what was written last.
  for (uint64_t at = 0; at < per_eb * 3; at += 97) EXPECT_EQ(c.read_tag(at), 'G') << at;
  for (uint64_t at = per_eb * 3; at < lba; at += 97) EXPECT_EQ(c.read_tag(at), 'F') << at;
}

}  // namespace
