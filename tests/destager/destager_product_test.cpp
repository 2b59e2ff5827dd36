// The destager of a cache-format model card driven by a stand-in caching
// product through the registration and the driver's destaging entries:
// data written is dirty, a destage job hands every dirty sector over with
// its data, the buffers come back through the entry, the dirty count falls
// to 0 and stays there across a clean detach and attach. With the groomer
// urgent, returned data of the log's oldest LEB whose storage unit is at
// its limit is dropped from the map instead of cleaned. A card formatted
// otherwise runs no destager: the requests are refused and the entries
// say so.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "../agents/attached_card.h"
#include "kernel/agents/destager/qor_destager_thread.h"
#include "kernel/agents/gc/qor_gc_queue.h"
#include "kernel/core/bio/qor_block_ioctl.h"
#include "kernel/core/device/qor_device_agents.h"
#include "kernel/core/device/qor_device_ambryl.h"
#include "kernel/core/hooks/qor_ambryl_hooks.h"
#include "kernel/log/extent/qor_log_extent.h"
#include "kernel/log/qor_log.h"

namespace {

using agents_test::attached_card;
using agents_test::tag_of;
using agents_test::wait_for;

template <class F> F entry(const qor_ambryl_registration &r, qor_ambryl_entry e) {
  return reinterpret_cast<F>(static_cast<uintptr_t>(r.entries[e]));
}

// The stand-in product: what it is handed goes to its "slower storage"
// (a map), and a thread of its own gives each buffer back through the
// complete entry, as a product does once its write finished.
struct Product {
  qor_ambryl_registration rec{};
  qor_device *d = nullptr;
  std::mutex mu;
  std::condition_variable cv;
  std::map<uint64_t, std::vector<uint8_t>> stored;
  std::deque<void *> to_return;
  uint32_t handed = 0;
  std::atomic<int> finished{0}, returned_bad{0};
  bool quit = false;
  std::thread returner;

  static Product *&current() {
    static Product *p = nullptr;
    return p;
  }
  static uint32_t destage(void *buffer) {
    Product *p = current();
    auto *b = static_cast<qor_destage_buffer *>(buffer);
    std::lock_guard<std::mutex> l(p->mu);
    p->handed++;
    for (uint32_t i = 0; i < b->used; i++) {
      if (b->addr[i] == ~0ull) continue;
      const uint8_t *s = b->data + size_t(i) * crash::kSectorBytes;
      p->stored[b->addr[i]] = std::vector<uint8_t>(s, s + crash::kSectorBytes);
    }
    p->to_return.push_back(buffer);
    p->cv.notify_all();
    return 0;
  }
  static void job_finished(void *) { current()->finished++; }

  int register_on(qor_device *dev) {
    d = dev;
    current() = this;
    std::memset(&rec, 0, sizeof rec);
    rec.handlers[1] = uint64_t(reinterpret_cast<uintptr_t>(&destage));
    rec.handlers[3] = uint64_t(reinterpret_cast<uintptr_t>(&job_finished));
    // Through the device's block requests, as the product reaches it.
    const int rc = qor_ioctl(dev, QOR_AMBRYL_IOC_REGISTER, &rec);
    if (rc == 0 && !returner.joinable()) returner = std::thread([this] { give_back(); });
    return rc;
  }
  void give_back() {
    std::unique_lock<std::mutex> l(mu);
    for (;;) {
      cv.wait(l, [&] { return quit || !to_return.empty(); });
      if (to_return.empty()) return;
      void *b = to_return.front();
      to_return.pop_front();
      l.unlock();
      if (entry<qor_ambryl_device_record_fn>(rec, QOR_AMBRYL_ENTRY_DESTAGE_COMPLETE)(d, b) != 0) returned_bad++;
      l.lock();
    }
  }
  uint64_t dirty() { return entry<qor_ambryl_dirty_fn>(rec, QOR_AMBRYL_ENTRY_DIRTY_PACKETS)(d); }
  int start(qor_destage_job *job) { return entry<qor_ambryl_device_record_fn>(rec, QOR_AMBRYL_ENTRY_DESTAGE_START)(d, job); }
  ~Product() {
    {
      std::lock_guard<std::mutex> l(mu);
      quit = true;
      cv.notify_all();
    }
    if (returner.joinable()) returner.join();
    kqor_ambryl_unregister_handlers();
    current() = nullptr;
  }
};

// The LEB holding `lba` becomes the log's oldest: earlier ones (the
// format's notes only) are groomed and reclaimed first.
void make_oldest(attached_card &c, uint64_t lba, qor_media_addr *where) {
  qor_log_lebs *l = &c.d->log.lebs;
  ASSERT_EQ(qor_log_lookup_sector(c.d->md, lba, where), 0);
  qor_groomer *g = c.groomer();
  ASSERT_NE(g, nullptr);
  for (int i = 0; i < 4; i++) {
    norwyn_spin_lock(&l->lock);
    const uint16_t head = l->head;
    norwyn_spin_unlock(&l->lock);
    if (head == where->eb) break;
    const uint64_t reclaimed = __atomic_load_n(&g->lebs_reclaimed, __ATOMIC_ACQUIRE);
    ASSERT_EQ(c.d->log.agents.request_groom(c.d->log.agents.ctx, head), 0);
    ASSERT_TRUE(wait_for([&] { return __atomic_load_n(&g->lebs_reclaimed, __ATOMIC_ACQUIRE) > reclaimed; },
                         std::chrono::seconds(20)))
        << c.rig.log();
  }
  norwyn_spin_lock(&l->lock);
  const uint16_t head = l->head;
  norwyn_spin_unlock(&l->lock);
  ASSERT_EQ(head, where->eb) << "the data's LEB is not the oldest";
}

constexpr uint64_t kLba = 1000;
constexpr uint32_t kCount = 700;  // several buffers' worth

TEST(DestagerProduct, DirtyDataIsDestagedCleanedAndStaysCleanAcrossADetach) {
  attached_card c("destager-product");
  ASSERT_NO_FATAL_FAILURE(c.up(true));
  ASSERT_TRUE(c.d->format.cache_format);
  ASSERT_NE(qor_device_agents_destager(c.d), nullptr) << "a cache-format attach runs the destager";
  Product p;
  ASSERT_EQ(p.register_on(c.d), 0);
  // The attach wrote records of the driver's own (the parameter store,
  // the storage unit's descriptor): they carry no packet state.
  EXPECT_EQ(p.dirty(), 0u);
  ASSERT_EQ(c.write_tagged(kLba, kCount, 'D'), 0);
  EXPECT_GE(p.dirty(), uint64_t(kCount)) << "every sector written is dirty";

  qor_destage_job job{};
  job.kind = 0;
  job.lebs_to_go = QOR_DSTG_ENDLESS;
  ASSERT_EQ(p.start(&job), 0);
  qor_destage_job second{};
  EXPECT_EQ(p.start(&second), -EBUSY) << "one job at a time";
  const bool all_clean = wait_for([&] { return p.dirty() == 0; }, std::chrono::seconds(30));
  std::string where;
  for (uint32_t eb = 0; !all_clean && eb < c.d->log.lebs.eb_span; eb++)
    if (const uint64_t n = qor_destager_dirty_packets(&c.d->log.lebs, uint16_t(eb)))
      where += "EB " + std::to_string(eb) + ": " + std::to_string(n) + " dirty\n";
  ASSERT_TRUE(all_clean) << p.dirty() << " dirty packets left\n" << where << c.rig.log();
  EXPECT_EQ(p.returned_bad.load(), 0);
  {
    std::lock_guard<std::mutex> l(p.mu);
    uint32_t right = 0;
    for (uint64_t lba = kLba; lba < kLba + kCount; lba++) {
      auto it = p.stored.find(lba);
      if (it != p.stored.end() && tag_of(it->second, lba) == 'D') right++;
    }
    EXPECT_EQ(right, kCount) << "the product holds every sector with its data";
    EXPECT_GE(p.handed, 3u);
  }
  EXPECT_GE(job.destaged, uint64_t(kCount));

  // A clean detach and attach keeps the sectors clean (the packet states
  // go with the checkpoint), and the data.
  kqor_ambryl_unregister_handlers();
  ASSERT_NO_FATAL_FAILURE(c.reattach());
  ASSERT_EQ(p.register_on(c.d), 0);
  EXPECT_EQ(p.dirty(), 0u) << "clean after the attach";
  for (uint64_t lba = kLba; lba < kLba + kCount; lba += 37) EXPECT_EQ(c.read_tag(lba), 'D') << lba;
  // New writes are dirty again.
  ASSERT_EQ(c.write_tagged(kLba, 8, 'E'), 0);
  EXPECT_EQ(p.dirty(), 8u);
}

// With the groomer urgent, what comes back of the log's oldest LEB is
// unmapped (its storage unit holds no reservation, so it is at its limit)
// rather than cleaned; data of later LEBs is cleaned and stays.
TEST(DestagerProduct, UnderPressureReturnedDataOfTheOldestLebIsDitched) {
  attached_card c("destager-ditch");
  ASSERT_NO_FATAL_FAILURE(c.up(true));
  qor_log_lebs *l = &c.d->log.lebs;
  const uint64_t per_eb = c.d->log.stride - 1;
  // Enough to fill the first data LEB and go on into the next ones.
  const uint64_t total = per_eb * 2 + 64;
  ASSERT_EQ(c.write_tagged(0, total, 'O'), 0);
  qor_media_addr first{};
  ASSERT_NO_FATAL_FAILURE(make_oldest(c, 0, &first));
  ASSERT_NE(c.d->vsus, nullptr);

  const uint32_t valid_before = __atomic_load_n(&l->lebs[first.eb].valid_units, __ATOMIC_ACQUIRE);
  Product p;
  ASSERT_EQ(p.register_on(c.d), 0);
  qor_gc *gc = c.gc();
  __atomic_store_n(&gc->urgent, 1u, __ATOMIC_RELEASE);
  qor_destage_job job{};
  job.lebs_to_go = 1;  // the oldest LEB only
  ASSERT_EQ(p.start(&job), 0);
  ASSERT_TRUE(wait_for([&] { return p.finished.load() > 0; }, std::chrono::seconds(30))) << c.rig.log();
  __atomic_store_n(&gc->urgent, 0u, __ATOMIC_RELEASE);
  // Every sector of the oldest LEB is gone from the map; the others stay.
  uint64_t ditched = 0, kept = 0, wrong = 0;
  for (uint64_t lba = 0; lba < total; lba++) {
    const char t = c.read_tag(lba);
    if (t == '0') ditched++;
    else if (t == 'O') kept++;
    else wrong++;
  }
  EXPECT_EQ(wrong, 0u);
  EXPECT_GT(ditched, per_eb / 2) << "the oldest LEB's data was not ditched";
  EXPECT_GE(kept, total - per_eb) << "data of other LEBs was dropped";
  EXPECT_EQ(qor_destager_dirty_packets(l, first.eb), 0u);
  EXPECT_EQ(__atomic_load_n(&l->lebs[first.eb].valid_units, __ATOMIC_ACQUIRE), valid_before - ditched)
      << "the ditched units are no longer valid";
}

// The groomer's ditch mode: a LEB of the oldest-LEB pass, claimed from the
// destager, drops its clean data of a storage unit at its limit from the
// map instead of copying it, and copies its dirty data; a LEB the
// selector chose is copied in full, clean or not.
TEST(DestagerProduct, OldestLebGroomedInDitchModeDropsCleanDataAndCopiesDirtyData) {
  attached_card c("groomer-ditch");
  ASSERT_NO_FATAL_FAILURE(c.up(true));
  qor_log_lebs *l = &c.d->log.lebs;
  const uint64_t per_eb = c.d->log.stride - 1;
  const uint64_t total = per_eb * 3 + 64;
  ASSERT_EQ(c.write_tagged(0, total, 'O'), 0);
  qor_media_addr first{};
  ASSERT_NO_FATAL_FAILURE(make_oldest(c, 0, &first));
  // The sectors of each LEB, in log order from the oldest.
  std::map<uint16_t, std::vector<uint64_t>> of_leb;
  std::vector<uint16_t> order;
  for (uint64_t lba = 0; lba < total; lba++) {
    qor_media_addr a{};
    ASSERT_EQ(qor_log_lookup_sector(c.d->md, lba, &a), 0);
    if (of_leb[a.eb].empty()) order.push_back(a.eb);
    of_leb[a.eb].push_back(lba);
  }
  ASSERT_GE(order.size(), 3u);
  ASSERT_EQ(order[0], first.eb);
  // The two oldest LEBs destaged (clean), the third left dirty.
  Product p;
  ASSERT_EQ(p.register_on(c.d), 0);
  qor_destage_job job{};
  job.lebs_to_go = 2;
  ASSERT_EQ(p.start(&job), 0);
  ASSERT_TRUE(wait_for([&] { return p.finished.load() > 0; }, std::chrono::seconds(30))) << c.rig.log();
  auto dirty_of = [&](uint64_t lba, uint16_t eb) {
    qor_media_addr a{};
    if (qor_log_lookup_sector(c.d->md, lba, &a) != 0 || a.eb != eb) return -1;
    return qor_destager_packet_dirty(l, eb, (a.offset - l->layout.opener_area) / l->layout.unit_size);
  };

  qor_gc *gc = c.gc();
  qor_groomer *g = c.groomer();
  ASSERT_NE(g, nullptr);
  struct Case {
    const char *what;
    uint16_t eb;
    uint32_t reason;
    bool clean;     // the LEB's data is clean
    bool ditching;  // groomed in ditch mode
  } cases[] = {
      {"the selector's clean LEB: copied in full", order[1], QOR_GROOM_REASON_SELECTED, true, false},
      {"the oldest-LEB pass over dirty data: copied", order[2], QOR_GROOM_REASON_OLDEST, false, true},
      {"the oldest-LEB pass over clean data: dropped", order[0], QOR_GROOM_REASON_OLDEST, true, true},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    const std::vector<uint64_t> &lbas = of_leb[k.eb];
    uint64_t dirty = 0;
    for (uint64_t lba : lbas) dirty += dirty_of(lba, k.eb) == 1;
    ASSERT_EQ(dirty, k.clean ? 0u : lbas.size()) << "the LEB's data is not as the case wants";
    const uint64_t reclaimed = __atomic_load_n(&g->lebs_reclaimed, __ATOMIC_ACQUIRE);
    const uint64_t ditched = __atomic_load_n(&g->units_ditched, __ATOMIC_ACQUIRE);
    ASSERT_EQ(qor_gc_queue_groom_leb(gc, k.eb, k.reason), 0);
    qor_gc_kick(gc);
    ASSERT_TRUE(wait_for([&] { return __atomic_load_n(&g->lebs_reclaimed, __ATOMIC_ACQUIRE) > reclaimed; },
                         std::chrono::seconds(30)))
        << c.rig.log();
    const bool dropped = k.clean && k.ditching;
    uint64_t right = 0;
    for (uint64_t lba : lbas) right += c.read_tag(lba) == (dropped ? '0' : 'O');
    EXPECT_EQ(right, lbas.size()) << (dropped ? "clean data of a full unit stays mapped" : "data was lost");
    EXPECT_EQ(__atomic_load_n(&g->units_ditched, __ATOMIC_ACQUIRE) - ditched, dropped ? lbas.size() : 0u);
  }
}

// A card formatted without the cache format: no destager, the product's
// requests are refused and its entries (reached through a registration
// made elsewhere) answer that no destager runs.
TEST(DestagerProduct, AnotherFormatRunsNoDestagerAndTheEntriesSaySo) {
  attached_card c("destager-plain");
  ASSERT_NO_FATAL_FAILURE(c.up(false));
  EXPECT_EQ(qor_device_agents_destager(c.d), nullptr);
  qor_ambryl_version_record v{};
  EXPECT_EQ(qor_ioctl(c.d, QOR_AMBRYL_IOC_VERSION, &v), -ENOTTY);
  qor_ambryl_registration rec{};
  EXPECT_EQ(qor_ioctl(c.d, QOR_AMBRYL_IOC_REGISTER, &rec), -ENOTTY);
  ASSERT_EQ(qor_ambryl_ioctl(1, QOR_AMBRYL_IOC_REGISTER, &rec), 0);
  ASSERT_EQ(c.write_tagged(10, 8, 'P'), 0);
  qor_destage_job job{};
  EXPECT_EQ(entry<qor_ambryl_device_record_fn>(rec, QOR_AMBRYL_ENTRY_DESTAGE_START)(c.d, &job), -EOPNOTSUPP);
  EXPECT_EQ(entry<qor_ambryl_device_record_fn>(rec, QOR_AMBRYL_ENTRY_DESTAGE_UPDATE)(c.d, &job), -EOPNOTSUPP);
  EXPECT_EQ(entry<qor_ambryl_device_record_fn>(rec, QOR_AMBRYL_ENTRY_DESTAGE_COMPLETE)(c.d, &job), -EOPNOTSUPP);
  qor_clean_range_record none{nullptr, 0};
  EXPECT_EQ(entry<qor_ambryl_device_record_fn>(rec, QOR_AMBRYL_ENTRY_CLEAN_RANGE)(c.d, &none), -EOPNOTSUPP);
  EXPECT_EQ(entry<qor_ambryl_dirty_fn>(rec, QOR_AMBRYL_ENTRY_DIRTY_PACKETS)(c.d), 0u);
  kqor_ambryl_unregister_handlers();
}

}  // namespace
