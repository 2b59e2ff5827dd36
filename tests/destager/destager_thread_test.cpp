// The destager's reading thread over the whole driver in process on a
// model card: the dirty packets of a LEB (a test map of dirty positions
// stands for the packet-state map) are read from the card, handed to a
// test caching product and cleaned when it gives the buffers back; a hold
// job does nothing; a stop is bounded even while the product holds the
// thread inside its handler or the card hangs in a read.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "../agents/attached_card.h"
#include "kernel/agents/destager/qor_destager_thread.h"
#include "kernel/brellan/card/brellan_card.h"
#include "kernel/brellan/engine/brellan_pool.h"
#include "kernel/core/device/qor_device.h"
#include "kernel/core/hooks/qor_ambryl_hooks.h"
#include "kernel/log/extent/qor_log_extent.h"
#include "kernel/log/qor_log.h"

namespace {

constexpr uint64_t kLba = 5000;
constexpr uint32_t kCount = 600;  // more than two buffers' worth

using agents_test::wait_for;
std::vector<uint8_t> sector_of(uint64_t lba) { return agents_test::tagged('T', lba); }

// The test's caching product and dirty map.
struct Product {
  std::mutex mu;
  std::set<std::pair<uint16_t, uint32_t>> dirty;  // (EB, position)
  std::map<uint64_t, std::vector<uint8_t>> got;   // lba -> data handed over
  uint32_t handed = 0, duplicates = 0, misordered = 0;
  std::atomic<int> finished{0};
  std::atomic<int> mode{0};  // 0 return at once, 1 keep and say no more, 2 block a while
  std::atomic<bool> in_hook{false};
  std::vector<qor_destage_buffer *> kept;
};
Product *g_p = nullptr;

uint32_t destage(void *buffer) {
  auto *b = static_cast<qor_destage_buffer *>(buffer);
  {
    std::lock_guard<std::mutex> lock(g_p->mu);
    g_p->handed++;
    uint32_t prev = 0;
    for (uint32_t i = 0; i < b->used; i++) {
      uint32_t pos = 0;
      std::memcpy(&pos, b->headers + size_t(i) * 16 + 8, 4);
      if (i && pos <= prev) g_p->misordered++;
      prev = pos;
    }
    for (uint32_t i = 0; i < b->used; i++) {
      if (b->addr[i] == ~0ull) continue;
      const uint8_t *d = b->data + size_t(i) * crash::kSectorBytes;
      if (!g_p->got.emplace(b->addr[i], std::vector<uint8_t>(d, d + crash::kSectorBytes)).second)
        g_p->duplicates++;
    }
  }
  if (g_p->mode == 1) {
    std::lock_guard<std::mutex> lock(g_p->mu);
    g_p->kept.push_back(b);
    return QOR_AMBRYL_NO_MORE_BUFFERS;
  }
  if (g_p->mode == 2) {
    g_p->in_hook = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    g_p->in_hook = false;
  }
  qor_destager_return_buffer(b);
  return 0;
}
void job_finished(void *) { g_p->finished++; }

struct Rig {
  agents_test::attached_card card{"destager-thread"};
  crash::driver_rig &rig = card.rig;
  Product product;
  qor_device *d = nullptr;
  uint16_t eb = 0;
  uint32_t dirty_in_eb = 0;
  std::map<uint32_t, uint64_t> lba_at;  // dirty position of `eb` -> its sector
  qor_destager *ds = nullptr;
  std::function<void(qor_destager_ops &)> more_ops;  // a case's own reads

  void SetUp() {
    g_p = &product;
    ASSERT_NO_FATAL_FAILURE(card.up());
    d = card.d;
    ASSERT_EQ(card.write_tagged(kLba, kCount, 'T'), 0);
    // Every second written sector is dirty.
    for (uint64_t l = kLba; l < kLba + kCount; l += 2) {
      qor_media_addr at{};
      ASSERT_EQ(qor_log_lookup_sector(d->md, l, &at), 0);
      const qor_log_layout *ly = &d->log.lebs.layout;
      product.dirty.emplace(at.eb, (at.offset - ly->opener_area) / ly->unit_size);
    }
    qor_media_addr first{};
    ASSERT_EQ(qor_log_lookup_sector(d->md, kLba, &first), 0);
    eb = first.eb;
    for (auto &p : product.dirty) dirty_in_eb += p.first == eb;
    for (uint64_t l = kLba; l < kLba + kCount; l += 2) {
      qor_media_addr at{};
      ASSERT_EQ(qor_log_lookup_sector(d->md, l, &at), 0);
      const qor_log_layout *ly = &d->log.lebs.layout;
      if (at.eb == eb) lba_at[(at.offset - ly->opener_area) / ly->unit_size] = l;
    }
    qor_ambryl_registration r{};
    r.handlers[1] = uint64_t(reinterpret_cast<uintptr_t>(&destage));
    r.handlers[3] = uint64_t(reinterpret_cast<uintptr_t>(&job_finished));
    ASSERT_EQ(kqor_ambryl_register_handlers(&r), 0);
    qor_destager_ops ops{};
    ops.ctx = &product;
    ops.packet_dirty = [](void *c, uint16_t e, uint32_t pos) -> int {
      auto *p = static_cast<Product *>(c);
      std::lock_guard<std::mutex> lock(p->mu);
      return p->dirty.count({e, pos}) ? 1 : 0;
    };
    ops.dirty_packets = [](void *c, uint16_t e) -> uint64_t {
      auto *p = static_cast<Product *>(c);
      std::lock_guard<std::mutex> lock(p->mu);
      uint64_t n = 0;
      for (auto &x : p->dirty) n += x.first == e;
      return n;
    };
    ops.clear_dirty = [](void *c, uint16_t e, uint32_t pos, uint32_t n) -> int {
      auto *p = static_cast<Product *>(c);
      std::lock_guard<std::mutex> lock(p->mu);
      for (uint32_t i = 0; i < n; i++) p->dirty.erase({e, pos + i});
      return 0;
    };
    if (more_ops) more_ops(ops);
    ASSERT_EQ(qor_destager_start(&d->log, &ops, d->name, &ds), 0);
  }
  ~Rig() {
    if (ds) {
      EXPECT_EQ(qor_destager_stop(ds, QOR_DSTG_STOP_LIMIT_US), 0);
    }
    kqor_ambryl_unregister_handlers();
    g_p = nullptr;
  }
  uint32_t dirty_left_in_eb() {
    std::lock_guard<std::mutex> lock(product.mu);
    uint32_t n = 0;
    for (auto &x : product.dirty) n += x.first == eb;
    return n;
  }
};

TEST(DestagerThread, ADestageJobReadsHandsOverAndCleansTheDirtyPacketsOfALeb) {
  Rig r;
  ASSERT_NO_FATAL_FAILURE(r.SetUp());
  ASSERT_GT(r.dirty_in_eb, 2 * QOR_DSTG_BUFFER_UNITS / 2) << "the test wants several buffers of dirty data";
  // A hold job does nothing.
  qor_destage_job hold{};
  hold.kind = 1;
  ASSERT_EQ(qor_destager_install_job(r.ds, &hold), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(r.product.handed, 0u);
  // The hold job is replaced by a destage job of one LEB.
  norwyn_spin_lock(&r.ds->lock);
  r.ds->job = nullptr;
  norwyn_spin_unlock(&r.ds->lock);
  qor_destage_job job{};
  job.kind = 0;
  job.lebs_to_go = 1;
  ASSERT_EQ(qor_destager_install_job(r.ds, &job), 0);
  ASSERT_TRUE(wait_for([&] { return r.product.finished.load() > 0; }, std::chrono::seconds(20))) << r.rig.log();
  EXPECT_EQ(job.lebs_finished, 1u);
  EXPECT_EQ(r.dirty_left_in_eb(), 0u) << "every dirty packet of EB " << r.eb << " is clean";
  std::lock_guard<std::mutex> lock(r.product.mu);
  EXPECT_EQ(r.product.duplicates, 0u);
  EXPECT_GE(r.product.handed, 2u);
  // Exactly the dirty sectors of that EB, each with the data written.
  uint32_t seen = 0;
  for (auto &[lba, data] : r.product.got) {
    ASSERT_GE(lba, kLba);
    ASSERT_LT(lba, kLba + kCount);
    EXPECT_EQ((lba - kLba) % 2, 0u) << "clean sector " << lba << " was handed over";
    EXPECT_EQ(data, sector_of(lba)) << "sector " << lba;
    seen++;
  }
  EXPECT_EQ(seen, r.dirty_in_eb);
  EXPECT_EQ(job.destaged, uint64_t(r.dirty_in_eb));
}

// The product keeps what it gets and says it takes no more: hand-overs
// stop, nothing is cleaned, and the stop still ends at once.
TEST(DestagerThread, NoMoreBuffersStopsHandOversAndTheStopIsPrompt) {
  Rig r;
  ASSERT_NO_FATAL_FAILURE(r.SetUp());
  r.product.mode = 1;
  qor_destage_job job{};
  job.lebs_to_go = QOR_DSTG_ENDLESS;
  ASSERT_EQ(qor_destager_install_job(r.ds, &job), 0);
  ASSERT_TRUE(wait_for([&] { std::lock_guard<std::mutex> l(r.product.mu); return r.product.handed > 0; },
                       std::chrono::seconds(10)));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  {
    std::lock_guard<std::mutex> lock(r.product.mu);
    EXPECT_EQ(r.product.handed, 1u) << "handed over after the product said it takes no more";
  }
  EXPECT_EQ(r.dirty_left_in_eb(), r.dirty_in_eb);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(qor_destager_stop(r.ds, QOR_DSTG_STOP_LIMIT_US), 0);
  r.ds = nullptr;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
}

// The product holds the thread inside its handler: the stop gives up at
// its limit, and the thread frees the destager itself once it is out.
TEST(DestagerThread, AStopIsBoundedWhileTheProductHoldsTheThread) {
  Rig r;
  ASSERT_NO_FATAL_FAILURE(r.SetUp());
  r.product.mode = 2;
  qor_destage_job job{};
  job.lebs_to_go = QOR_DSTG_ENDLESS;
  ASSERT_EQ(qor_destager_install_job(r.ds, &job), 0);
  ASSERT_TRUE(wait_for([&] { return r.product.in_hook.load(); }, std::chrono::seconds(10)));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(qor_destager_stop(r.ds, 300000), -ETIMEDOUT);
  r.ds = nullptr;
  const auto spent = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(spent, std::chrono::milliseconds(250));
  EXPECT_LT(spent, std::chrono::milliseconds(1200));
  // The thread leaves the handler, returns its buffer and goes.
  ASSERT_TRUE(wait_for([&] { return !r.product.in_hook.load(); }, std::chrono::seconds(5)));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

// The card hangs in its reads: the thread lets the reads in flight go
// as soon as it is asked to stop, so the stop ends well within its limit
// with everything freed; the late completions write only into memory the
// reads own (the sanitizer builds check that).
TEST(DestagerThread, AStopIsBoundedWhileTheCardHangsInARead) {
  Rig r;
  ASSERT_NO_FATAL_FAILURE(r.SetUp());
  std::string err;
  const int hang = r.rig.card().faults().add("nand_read any 1+ delay 1500000", &err);
  ASSERT_GT(hang, 0) << err;
  qor_destage_job job{};
  job.lebs_to_go = QOR_DSTG_ENDLESS;
  ASSERT_EQ(qor_destager_install_job(r.ds, &job), 0);
  // The thread has chosen the LEB and is reading it.
  ASSERT_TRUE(wait_for([&] {
    norwyn_spin_lock(&r.ds->lock);
    const bool reading = r.ds->mode == QOR_DSTG_READING;
    norwyn_spin_unlock(&r.ds->lock);
    return reading;
  }, std::chrono::seconds(10)));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto t0 = std::chrono::steady_clock::now();
  const int rc = qor_destager_stop(r.ds, 300000);
  const auto spent = std::chrono::steady_clock::now() - t0;
  r.ds = nullptr;
  EXPECT_EQ(rc, 0) << "the thread stopped without waiting for the hung read";
  EXPECT_LT(spent, std::chrono::milliseconds(1000)) << "the stop waited for the hung read";
  r.rig.card().faults().remove(hang);
  // The reads come back (every request returns to the pool); nothing was
  // handed over.
  brellan_req_engine *e = &r.d->pipeline->reqs;
  EXPECT_TRUE(wait_for([&] {
    brellan_pool_stats st{};
    brellan_pool_get_stats(e, &st);
    return st.requests_free == st.requests_total;
  }, std::chrono::seconds(20)));
  std::lock_guard<std::mutex> lock(r.product.mu);
  EXPECT_EQ(r.product.handed, 0u);
}

// Reads of the destager that complete newest first, from a thread of
// their own (the device's own read does the work); one launch may fail at
// its completion or be refused when it is submitted.
struct LateReads {
  struct Pending {
    int index;
    uint16_t eb;
    uint32_t pos, n;
    uint8_t *buf;
    void (*done)(void *, int);
    void *cookie;
  };
  qor_device *d = nullptr;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Pending> pending;
  bool quit = false;
  int launched = 0, out_of_order = 0;
  int fail_at = -1, refuse_at = -1;
  uint32_t failed_pos = 0, failed_n = 0;
  std::thread completer;

  static inline LateReads *me = nullptr;
  static int launch(void *, uint16_t eb, uint32_t pos, uint32_t n, uint8_t *buf, void (*done)(void *, int),
                    void *cookie) {
    LateReads *l = me;
    std::lock_guard<std::mutex> lock(l->mu);
    const int i = l->launched++;
    if (i == l->refuse_at) {
      l->failed_pos = pos, l->failed_n = n;
      return -EIO;
    }
    l->pending.push_back({i, eb, pos, n, buf, done, cookie});
    l->cv.notify_all();
    return 0;
  }
  void run() {
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      // The newest first once two are in flight; a lone read waits a
      // little for company.
      cv.wait_for(lock, std::chrono::milliseconds(5), [&] { return pending.size() >= 2 || quit; });
      if (pending.empty()) {
        if (quit) return;
        continue;
      }
      Pending p = pending.back();
      pending.pop_back();
      for (const Pending &o : pending) out_of_order += o.index < p.index;
      if (p.index == fail_at) failed_pos = p.pos, failed_n = p.n;
      lock.unlock();
      const qor_log_layout *ly = &d->log.lebs.layout;
      int rc = d->channel.ops->read_eb(d->channel.pipe, p.eb, ly->opener_area + p.pos * ly->unit_size, p.buf,
                                       p.n * ly->unit_size);
      if (p.index == fail_at) rc = -EIO;
      p.done(p.cookie, rc);
      lock.lock();
    }
  }
  void start(Rig &r) {
    me = this;
    r.more_ops = [this, &r](qor_destager_ops &ops) {
      d = r.d;
      ops.read_units_async = launch;
      completer = std::thread([this] { run(); });
    };
  }
  ~LateReads() {
    {
      std::lock_guard<std::mutex> lock(mu);
      quit = true;
      cv.notify_all();
    }
    if (completer.joinable()) completer.join();
    me = nullptr;
  }
};

// Runs are read side by side and complete newest first: each buffer still
// holds its packets in position order with the data written, every dirty
// packet of the LEB is handed over once, and a run whose read failed (at
// its completion, or refused at submit) is left dirty for a later pass.
TEST(DestagerThread, RunsReadSideBySideAreTakenInPositionOrderWhateverOrderTheyComplete) {
  struct Case {
    const char *name;
    int fail_at, refuse_at;
  } cases[] = {{"newest first", -1, -1}, {"the second read fails at completion", 1, -1},
               {"the second read is refused at submit", -1, 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    LateReads late;
    late.fail_at = c.fail_at;
    late.refuse_at = c.refuse_at;
    Rig r;
    late.start(r);
    ASSERT_NO_FATAL_FAILURE(r.SetUp());
    qor_destage_job job{};
    job.lebs_to_go = 1;
    ASSERT_EQ(qor_destager_install_job(r.ds, &job), 0);
    ASSERT_TRUE(wait_for([&] { return r.product.finished.load() > 0; }, std::chrono::seconds(20))) << r.rig.log();
    std::lock_guard<std::mutex> lock(r.product.mu);
    std::lock_guard<std::mutex> l2(late.mu);
    EXPECT_GT(late.out_of_order, 0) << "no read completed before an older one";
    EXPECT_EQ(r.product.misordered, 0u);
    EXPECT_EQ(r.product.duplicates, 0u);
    const bool failing = c.fail_at >= 0 || c.refuse_at >= 0;
    uint32_t left = 0;
    for (auto &[pos, lba] : r.lba_at) {
      const bool lost = failing && pos >= late.failed_pos && pos < late.failed_pos + late.failed_n;
      auto got = r.product.got.find(lba);
      if (lost) {
        EXPECT_EQ(got, r.product.got.end()) << "sector " << lba << " of a failed read was handed over";
        EXPECT_EQ(r.product.dirty.count({r.eb, pos}), 1u) << "sector " << lba << " was cleaned unread";
        left++;
      } else {
        ASSERT_NE(got, r.product.got.end()) << "sector " << lba << " was not handed over";
        EXPECT_EQ(got->second, sector_of(lba)) << "sector " << lba;
      }
    }
    if (failing) {
      EXPECT_GT(left, 0u) << "the failed read held no dirty packet";
    }
    EXPECT_EQ(job.destaged, uint64_t(r.dirty_in_eb - left));
  }
}

}  // namespace
