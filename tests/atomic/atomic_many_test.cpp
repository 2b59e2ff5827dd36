// Many atomic writes at once over the in-process driver: 160 threads, each
// with its own group of two write vectors, all complete and read back,
// never more than the log's 128 atomic I/O contexts in flight, and the
// groups' bytes reach the groomer's activity counter.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "crash_driver.h"
#include "kernel/core/atomic/qor_atomic.h"
#include "kernel/core/device/qor_device.h"
#include "kernel/log/atomic/qor_atomic_copybuf.h"
#include "kernel/log/atomic/qor_atomic_ioctx.h"
#include "temp_root.h"

namespace {

constexpr uint32_t kThreads = 160, kSectors = 8;

std::atomic<uint64_t> g_counted{0};
void (*g_next)(void *, uint32_t) = nullptr;
void counting(void *ctx, uint32_t bytes) {
  g_counted += bytes;
  if (g_next) g_next(ctx, bytes);
}

uint8_t fill(uint32_t thread, uint32_t vec, uint32_t byte) { return uint8_t(thread * 7 + vec * 131 + byte / 512 + 1); }

TEST(AtomicMany, MoreWritersThanContextsAllCompleteAndWaitTheirTurn) {
  rux_test::temp_root root("atomic-many");
  crash::driver_rig rig;
  std::string err;
  ASSERT_TRUE(rig.start(root.path("/card"), &err)) << err;
  rig.want_atomic_writes(true);
  ASSERT_EQ(rig.format(), 0) << rig.log();
  if (!rig.atomic_writes()) GTEST_SKIP() << "the card takes no format with atomic writes";
  ASSERT_EQ(rig.attach(), 0) << rig.attach_log();
  qor_device *d = rig.device();
  ASSERT_NE(d, nullptr);
  ASSERT_NE(d->log.atomic_pool, nullptr) << "a log whose format offers atomic writes has its pool";
  // With the copy buffers' free list on (it ships off): 160 writers over
  // 128 contexts share a bounded set of buffers.
  const uint32_t shipped_keep = qor_atomic_copybuf_keep;
  qor_atomic_copybuf_keep = 8;
  g_next = d->log.agents.groom_credit_account;
  d->log.agents.groom_credit_account = counting;

  const uint32_t bytes = kSectors * crash::kSectorBytes;
  std::vector<std::vector<uint8_t>> data(kThreads * 2, std::vector<uint8_t>(bytes));
  for (uint32_t t = 0; t < kThreads; t++)
    for (uint32_t v = 0; v < 2; v++)
      for (uint32_t b = 0; b < bytes; b++) data[t * 2 + v][b] = fill(t, v, b);
  std::vector<int> rcs(kThreads, 1);
  std::atomic<bool> go{false};
  std::vector<std::thread> ts;
  for (uint32_t t = 0; t < kThreads; t++)
    ts.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      qor_atomic_vec vecs[2];
      for (uint32_t v = 0; v < 2; v++)
        vecs[v] = {uint64_t(uintptr_t(data[t * 2 + v].data())), bytes, QOR_ATOMIC_WRITE_DATA,
                   uint64_t(t) * 64 + v * 32};
      uint32_t written = 0;
      rcs[t] = rig.atomic_write(vecs, 2, &written);
      if (rcs[t] == 0 && written != 2 * bytes) rcs[t] = 2;
    });
  go = true;
  for (std::thread &t : ts) t.join();
  d->log.agents.groom_credit_account = g_next;

  for (uint32_t t = 0; t < kThreads; t++) EXPECT_EQ(rcs[t], 0) << "writer " << t;
  EXPECT_LE(qor_atomic_ioctx_peak(&d->log), QOR_ATOMIC_IOCTX_COUNT);
  EXPECT_GT(qor_atomic_ioctx_peak(&d->log), 1u) << "the writers ran side by side";
  EXPECT_EQ(qor_atomic_ioctx_in_use(&d->log), 0u) << "every context came back";
  {
    // The copy buffers: one per write, reused once writers had to wait for
    // a context, never more kept than the bound however many ran at once.
    const qor_atomic_copybuf_cache &cb = d->log.atomic_pool->copybufs;
    EXPECT_EQ(cb.made + cb.reused, uint64_t(kThreads));
    EXPECT_GT(cb.reused, 0u);
    EXPECT_LE(cb.kept, qor_atomic_copybuf_keep);
  }
  qor_atomic_copybuf_keep = shipped_keep;
  EXPECT_EQ(g_counted.load(), uint64_t(kThreads) * 2 * bytes) << "each group's bytes count once as activity";
  std::vector<uint8_t> buf(bytes);
  for (uint32_t t = 0; t < kThreads; t++)
    for (uint32_t v = 0; v < 2; v++) {
      ASSERT_EQ(rig.read(uint64_t(t) * 64 + v * 32, kSectors, buf.data()), 0);
      EXPECT_EQ(buf, data[t * 2 + v]) << "writer " << t << " vector " << v;
    }
  ASSERT_EQ(rig.detach(), 0);
}

}  // namespace
