// The block front end end to end over the card model: a storage device
// built by hand (the pipeline of tests/e2e_pipeline, a data log whose
// layout is the pipeline's packet grid, a metadata tree, an in-flight
// table, write counters) without the attach. Writes become tagged
// appends, reads are planned over the tree (holes read zeros, an extent
// across an EB's end is two requests), discards unmap, flushes are
// barriers; the checks on size, mode and space, and the sector range
// query's paging, are tables of cases.
#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <random>
#include <vector>

#include "../e2e_pipeline/pipeline_rig.h"
#include "../log/log_test_support.h"
#include "kernel/brellan/engine/brellan_pool.h"
#include "kernel/core/bio/kqor_bio.h"
#include "kernel/core/bio/qor_bio_sync.h"
#include "kernel/core/bio/qor_block_ioctl.h"
#include "kernel/core/device/qor_device.h"
#include "kernel/log/bitmap/qor_log_vbm.h"
#include "kernel/log/extent/qor_log_extent.h"
#include "kernel/log/qor_obj.h"
#include "kernel/qor-lrbtree/qor_mdtree.h"

namespace {

using namespace e2e;

constexpr uint32_t kSector = 512;
constexpr uint16_t kFirstEb = 10, kLogEbs = 20;
constexpr uint64_t kCapacity = 1u << 20;

class Bio : public PipelineRig {
 public:
  void SetUp() override {
    PipelineRig::SetUp();
    if (HasFatalFailure()) return;
    if (getenv("BIO_KLOG")) platform_klog_set_mirror(true);
    // The EB opener buffers an append needs when it runs into the next EB.
    ASSERT_EQ(brellan_req_engine_alloc_ioc(&e_), 0);
    static bool once = [] {
      init_qor_obj();
      qor_lrbtree_module_init();
      return true;
    }();
    (void)once;
    // The log's layout is the pipeline's packet grid: a 64-byte opener
    // area, 520-byte units up to the EB's data end, no footer.
    const uint32_t cap = brellan_media_eb_capacity(&e_, kFirstEb);
    units_ = (cap - kH) / kS;
    qor_log_layout ly{};
    ly.ecc_chunk = kChunkData;
    ly.eb_bytes = cap;
    ly.sector_size = kSector;
    ly.unit_size = kS;
    ly.opener_area = kH;
    ly.footer_area = cap - kH - units_ * kS;
    ly.units_per_eb = units_;
    ly.stride = units_ + 1;
    ly.vbm_stride = (units_ + 32767) / 32768 * 32768;
    ly.vbm_blocks_per_eb = ly.vbm_stride / 32768;
    dev_ = new qor_device();
    qor_log *log = &dev_->log;
    ASSERT_EQ(qor_log_basic_init(log, "data", "wyc3", kFirstEb, kLogEbs, units_), 0);
    log_up_ = true;
    log->sector_size = kSector;
    log->layout = ly;
    qor_log_info info{};
    info.format_number = 7;
    info.sector_size = kSector;
    info.capacity_sectors = kCapacity;
    info.log_id = 1;
    log->info = info;
    rows_.assign(kFirstEb + kLogEbs, qor_eb_row{});
    for (auto &r : rows_) r.usable_bytes = cap;
    ASSERT_EQ(qor_log_lebs_init(&log->lebs, log, "wyc3", &ly, &info, rows_.data(), uint32_t(rows_.size()), nullptr,
                                nullptr),
              0);
    lebs_up_ = true;
    ASSERT_EQ(qor_log_vbm_create(&log->lebs), 0);
    ASSERT_EQ(qor_inflight_init(&log->inflight, kCapacity), 0);
    ASSERT_EQ(qor_log_hold_init(log), 0);
    std::vector<uint16_t> order;
    for (uint16_t eb = kFirstEb; eb < kFirstEb + kLogEbs; eb++) order.push_back(eb);
    ASSERT_NO_FATAL_FAILURE(logtest::order_lebs(&log->lebs, order));
    qor_log_lebs_publish_order(&log->lebs);
    ASSERT_EQ(qor_mdtree_create(&dev_->md, log, kCapacity, kCapacity), 0);
    ASSERT_EQ(qor_mdtree_attach_roots(dev_->md), 0);
    qor_mdtree_set_release(dev_->md, qor_log_release_extent, log);

    // What the attach fills.
    snprintf(dev_->name, sizeof dev_->name, "qorhvl0");
    norwyn_init_spin(&dev_->stats_lock, "qor_stats");
    qor_state_init(&dev_->state, "qor_dev_state", QOR_DEV_RUNNING);
    dev_->engine = &e_;
    dev_->format.sector_size = kSector;
    dev_->format.sector_count = kCapacity;
    qor_write_account_init(&dev_->account);
    qor_log_set_write_account(log, &dev_->account);
    dev_->write_target.md = dev_->md;
    dev_->write_target.vsu_account = [](void *, uint64_t, int64_t) { return -ENXIO; };
    // Room for the tests' writes beyond the runway.
    log->lebs.free_units = qor_log_runway(log) + 64 * KQOR_BIO_MAX_SECTORS;

    OpenEb(kFirstEb);
    next_eb_ = kFirstEb + 1;
  }

  void TearDown() override {
    if (dev_) {
      if (dev_->md) qor_mdtree_destroy(&dev_->md);
      qor_log_hold_destroy(&dev_->log);
      qor_inflight_destroy(&dev_->log.inflight);
      if (lebs_up_) {
        qor_log_vbm_destroy(&dev_->log.lebs);
        qor_log_lebs_destroy(&dev_->log.lebs);
      }
      qor_write_account_destroy(&dev_->account);
      if (log_up_) qor_log_basic_destroy(&dev_->log);
      qor_state_destroy(&dev_->state);
      delete dev_;
    }
    PipelineRig::TearDown();
  }

  uint32_t Max() { return uint32_t(kqor_bio_max_sectors(dev_)); }
  // Writes `n` sectors at `lba` of pattern `seed` (in writes of at most
  // Max() sectors), and notes them.
  int Write(uint64_t lba, uint32_t n, uint32_t seed) {
    uint8_t *buf = Bytes(n * kSector);
    for (uint32_t s = 0; s < n; s++) Sector(buf + s * kSector, lba + s, seed);
    for (uint32_t done = 0; done < n;) {
      const uint32_t k = std::min(n - done, Max());
      int rc = qor_device_write_blocks_sync(dev_, lba + done, k, buf + done * kSector);
      if (rc) return rc;
      for (uint32_t s = 0; s < k; s++) shadow_[lba + done + s] = seed;
      done += k;
    }
    return 0;
  }
  static void Sector(uint8_t *p, uint64_t lba, uint32_t seed) {
    for (uint32_t i = 0; i < kSector; i++) p[i] = uint8_t(lba * 131 + seed * 17 + i * 7 + (i >> 8));
  }
  // Reads [lba, lba + n) and checks it against what was written (zeros
  // where nothing was).
  void Check(uint64_t lba, uint32_t n) {
    uint8_t *buf = Bytes(n * kSector);
    std::memset(buf, 0xEE, n * kSector);
    ASSERT_EQ(qor_device_read_blocks_sync(dev_, lba, n, buf), 0);
    std::vector<uint8_t> want(kSector);
    for (uint32_t s = 0; s < n; s++) {
      auto it = shadow_.find(lba + s);
      if (it == shadow_.end()) std::fill(want.begin(), want.end(), 0);
      else Sector(want.data(), lba + s, it->second);
      ASSERT_TRUE(std::equal(want.begin(), want.end(), buf + s * kSector)) << "sector " << lba + s;
    }
  }
  // Media reads the dispatcher issued (its read counts include zero fills).
  uint64_t Reads() {
    return __atomic_load_n(&e_.dstats.single_bank_reads, __ATOMIC_RELAXED) +
           __atomic_load_n(&e_.dstats.multi_bank_reads, __ATOMIC_RELAXED) - ZeroReads();
  }
  uint64_t ZeroReads() { return __atomic_load_n(&e_.dstats.zero_reads, __ATOMIC_RELAXED); }

  // An asynchronous bio over `buf` (freed by its completion), its
  // completions counted in `done`.
  struct Seen {
    std::atomic<int> calls{0};
    std::atomic<int> status{1};
    static void done(kqor_bio *bio, uint64_t, int status) {
      auto *c = reinterpret_cast<Seen *>(bio->done_arg);
      c->status.store(status);
      c->calls.fetch_add(1);
    }
  };
  kqor_bio *Async(uint8_t command, uint64_t lba, uint32_t n, uint8_t *buf, Seen *seen) {
    kqor_bio *bio = kqor_bio_alloc(dev_);
    EXPECT_NE(bio, nullptr);
    if (!bio) return nullptr;
    EXPECT_EQ(kqor_sgl_map_bytes(bio->sgl, buf, n * kSector), 0);
    EXPECT_GT(kqor_sgl_dma_map(bio->sgl, bio->dma_map,
                               command == KQOR_BIO_READ ? KQOR_SGL_DIR_FROM_DEVICE : KQOR_SGL_DIR_TO_DEVICE),
              0);
    bio->command = command;
    bio->sector = lba;
    bio->size = uint64_t(n) * kSector;
    bio->done = Seen::done;
    bio->done_arg = reinterpret_cast<uint64_t>(seen);
    return bio;
  }
  static bool WaitSeen(const std::vector<Seen *> &all, int ms = 10000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (Seen *d : all)
      while (d->calls.load() == 0) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    return true;
  }
  bool InflightEmpty() {
    uint64_t off = 0;
    return qor_inflight_find_overlap(&dev_->log.inflight, 0, ~0ull >> 8, &off) == 0;
  }

  qor_device *dev_ = nullptr;
  std::vector<qor_eb_row> rows_;
  uint32_t units_ = 0;
  bool log_up_ = false, lebs_up_ = false;
  std::map<uint64_t, uint32_t> shadow_;
};

// Random extents, some over earlier ones, read back exactly; sectors
// never written read zeros.
TEST_F(Bio, RandomExtentsReadBackAndHolesReadZeros) {
  std::mt19937 rng(7);
  for (int i = 0; i < 40; i++) {
    uint64_t lba = rng() % 6000;
    uint32_t n = 1 + rng() % 300;
    ASSERT_EQ(Write(lba, n, uint32_t(i + 1)), 0) << i;
  }
  for (uint64_t lba = 0; lba < 6400; lba += 1600) ASSERT_NO_FATAL_FAILURE(Check(lba, 1600));
  ASSERT_NO_FATAL_FAILURE(Check(100000, 64));  // never written
  // A hole, an extent and a hole: two zero fills and one media read.
  ASSERT_EQ(Write(200000, 16, 77), 0);
  const uint64_t reads = Reads(), zeros = ZeroReads();
  ASSERT_NO_FATAL_FAILURE(Check(199990, 40));
  EXPECT_EQ(Reads() - reads, 1u);
  EXPECT_EQ(ZeroReads() - zeros, 2u);
  EXPECT_FALSE(qor_log_failed(&dev_->log));
  EXPECT_TRUE(InflightEmpty());
  EXPECT_EQ(dev_->account.reserved_units, 0u);
  EXPECT_EQ(dev_->account.writes_in_progress, 0u);
}

// With only a few requests left in the pool a read of many extents and
// holes goes out in several passes and still reads back whole.
TEST_F(Bio, AReadProceedsInPassesWhenRequestsRunOut) {
  for (uint64_t i = 0; i < 12; i++) ASSERT_EQ(Write(i * 20, 10, uint32_t(i + 1)), 0);
  // 24 pieces (12 extents, 12 holes) with three requests to spare.
  std::vector<norwyn_ioctx *> held;
  brellan_pool_stats st{};
  brellan_pool_get_stats(&e_, &st);
  for (uint32_t i = 0; i + 4 < st.requests_free; i++) held.push_back(brellan_alloc_request(&e_, 0));
  for (norwyn_ioctx *io : held) ASSERT_NE(io, nullptr);
  const uint64_t passes = __atomic_load_n(&e_.tstats[BRELLAN_REQ_READ].completed, __ATOMIC_RELAXED);
  ASSERT_NO_FATAL_FAILURE(Check(0, 240));
  EXPECT_GE(__atomic_load_n(&e_.tstats[BRELLAN_REQ_READ].completed, __ATOMIC_RELAXED) - passes, 6u);
  for (norwyn_ioctx *io : held) brellan_free_request(io->request);
  brellan_pool_get_stats(&e_, &st);
  EXPECT_EQ(st.requests_free, st.requests_total);
}

// A read of a frozen LEB waits until the LEB thaws, then reads its data;
// a release of the frozen LEBs fails the held read, once.
TEST_F(Bio, ReadsOfAFrozenLebWaitForTheThaw) {
  ASSERT_EQ(Write(500, 32, 4), 0);
  for (int release : {0, 1}) {
    SCOPED_TRACE(release);
    ASSERT_EQ(qor_log_freeze_leb(&dev_->log, kFirstEb), 0);
    Seen seen;
    uint8_t *buf = Bytes(32 * kSector);
    kqor_bio *bio = Async(KQOR_BIO_READ, 500, 32, buf, &seen);
    ASSERT_NE(bio, nullptr);
    EXPECT_EQ(kqor_bio_submit(bio), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(seen.calls.load(), 0) << "read past a frozen LEB";
    if (release) qor_log_release_frozen(&dev_->log, -EIO);
    else ASSERT_EQ(qor_leb_thaw(&dev_->log, kFirstEb), 0);
    ASSERT_TRUE(WaitSeen({&seen}));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(seen.calls.load(), 1);
    if (release) {
      EXPECT_EQ(seen.status.load(), -EIO);
      ASSERT_EQ(qor_leb_thaw(&dev_->log, kFirstEb), 0);
    } else {
      EXPECT_EQ(seen.status.load(), 0);
      std::vector<uint8_t> want(kSector);
      for (uint32_t s = 0; s < 32; s++) {
        Sector(want.data(), 500 + s, 4);
        EXPECT_TRUE(std::equal(want.begin(), want.end(), buf + s * kSector)) << s;
      }
    }
  }
}

// A thaw racing the read that is being held on the LEB: every read
// completes exactly once with its data, whichever side wins.
TEST_F(Bio, AThawRacingAHeldReadCompletesItOnce) {
  ASSERT_EQ(Write(500, 8, 4), 0);
  std::vector<uint8_t> want(8 * kSector);
  for (uint32_t s = 0; s < 8; s++) Sector(want.data() + s * kSector, 500 + s, 4);
  constexpr int kRounds = 200;
  for (int i = 0; i < kRounds; i++) {
    ASSERT_EQ(qor_log_freeze_leb(&dev_->log, kFirstEb), 0);
    Seen seen;
    uint8_t *buf = Bytes(8 * kSector);
    kqor_bio *bio = Async(KQOR_BIO_READ, 500, 8, buf, &seen);
    ASSERT_NE(bio, nullptr);
    std::thread thaw([&] {
      std::this_thread::sleep_for(std::chrono::microseconds(i % 50));
      qor_leb_thaw(&dev_->log, kFirstEb);
    });
    EXPECT_EQ(kqor_bio_submit(bio), 0);
    thaw.join();
    ASSERT_TRUE(WaitSeen({&seen})) << "round " << i;
    EXPECT_EQ(seen.calls.load(), 1) << i;
    EXPECT_EQ(seen.status.load(), 0) << i;
    EXPECT_TRUE(std::equal(want.begin(), want.end(), buf)) << i;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// On a format that keeps trims persistent a discard of mapped sectors
// appends a trim note first; one of an unmapped, idle range writes none.
TEST_F(Bio, PersistentTrimNotesOnlyWhereSomethingIsMapped) {
  dev_->format.persistent_trim = 1;
  ASSERT_EQ(Write(3000, 16, 6), 0);
  struct Case {
    const char *what;
    uint64_t lba, count;
    bool note;
  } cases[] = {
      {"an unmapped, idle range", 9000, 64, false},
      {"a range with mapped sectors", 2990, 20, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    brellan_append_point before, after;
    brellan_get_append_point(&e_, &before);
    ASSERT_EQ(qor_device_discard(dev_, nullptr, c.lba, c.count, 1), 0);
    brellan_get_append_point(&e_, &after);
    EXPECT_EQ(after.offset != before.offset || after.eb != before.eb, c.note);
  }
  for (uint64_t s = 2990; s < 3010; s++) shadow_.erase(s);
  ASSERT_NO_FATAL_FAILURE(Check(2980, 40));
  EXPECT_TRUE(InflightEmpty());
}

// Reduced-write mode: a no-wait write within a millisecond of the one
// before is handed back busy.
TEST_F(Bio, ReducedWriteModePacesNoWaitWrites) {
  dev_->write_mode = QOR_WRITE_MODE_REDUCED;
  ASSERT_EQ(Write(10, 8, 1), 0);
  Seen seen;
  kqor_bio *bio = Async(KQOR_BIO_WRITE, 20, 8, Bytes(8 * kSector), &seen);
  ASSERT_NE(bio, nullptr);
  bio->flags |= KQOR_BIO_NOWAIT;
  dev_->last_reduced_write_us = norwyn_getmicrotime();
  EXPECT_EQ(kqor_bio_submit_handle_retryable(bio), -EBUSY);
  EXPECT_EQ(seen.calls.load(), 0);
  dev_->last_reduced_write_us -= 1000;  // a millisecond later
  EXPECT_EQ(kqor_bio_submit_handle_retryable(bio), 0);
  ASSERT_TRUE(WaitSeen({&seen}));
  EXPECT_EQ(seen.status.load(), 0);
  EXPECT_EQ(seen.calls.load(), 1);
}

// The card stops performing its commands while writes are in flight: the
// watchdog sends the channel BAD, and every write completes exactly once
// with an error, its reservation given back and its range out of the
// in-flight table; nothing was recorded in the tree.
TEST_F(Bio, AFailureDuringWritesCompletesEveryBioOnceWithAnError) {
  FailToBad();
  constexpr int kWrites = 12;
  Seen seen[kWrites];
  kqor_bio *bios[kWrites];
  for (int i = 0; i < kWrites; i++) {
    bios[i] = Async(KQOR_BIO_WRITE, uint64_t(i) * 100, 100, Bytes(100 * kSector), &seen[i]);
    ASSERT_NE(bios[i], nullptr);
  }
  std::string error;
  ASSERT_GT(card_->faults().add("ring_entry any 1+ drop", &error), 0) << error;
  for (kqor_bio *bio : bios) EXPECT_EQ(kqor_bio_submit(bio), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  platform_clock_advance(301ull * 1000000ull);
  brellan_kick_worker(&w_);
  std::vector<Seen *> all;
  for (Seen &s : seen) all.push_back(&s);
  ASSERT_TRUE(WaitSeen(all));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (Seen &s : seen) {
    EXPECT_EQ(s.calls.load(), 1);
    EXPECT_LT(s.status.load(), 0);
  }
  EXPECT_TRUE(brellan_engine_channel_bad(&e_));
  EXPECT_EQ(dev_->account.reserved_units, 0u);
  EXPECT_EQ(dev_->account.writes_in_progress, 0u);
  EXPECT_TRUE(InflightEmpty());
  EXPECT_EQ(qor_mdtree_mapped_sectors(dev_->md), 0u);
  // A BAD channel gives no bio.
  EXPECT_EQ(kqor_bio_try_alloc(dev_), nullptr);
  EXPECT_TRUE(kqor_bio_should_fail_requests(dev_));
}

// One extent written over the end of its EB reads back as two requests.
TEST_F(Bio, AnExtentAcrossAnEbEndIsTwoRequests) {
  // Fill the first EB up to a little before its end, then write one
  // extent that runs into the next EB.
  // The tree keeps an extent in pieces of at most 64 sectors, and its
  // enumeration merges pieces only within one EB: one piece of 40 sectors
  // over the EB's end.
  // A page whose data waited past the flush deadline is padded, which
  // moves what follows (a slow machine pads more): the room left in the
  // EB is taken from where the last write ended, and a try whose extent
  // did not cross (a pad came between) is made again further on.
  const uint32_t n = 40;
  ASSERT_EQ(Write(0, units_ - n / 2, 3), 0);
  uint64_t last = units_ - n / 2 - 1, lba = 50000;
  qor_media_addr a{}, b{};
  bool crossed = false;
  for (int attempt = 0; attempt < 8 && !crossed; attempt++) {
    qor_media_addr end{};
    ASSERT_EQ(qor_log_lookup_sector(dev_->md, last, &end), 0);
    const uint32_t room = units_ - 1 - (end.offset - kH) / kS;
    if (room == 0 || room >= n) {
      // Fill up to n / 2 units before the EB's end (or the next EB's).
      const uint32_t fill = room == 0 ? units_ - n / 2 : room - n / 2;
      ASSERT_EQ(Write(lba, fill, 4), 0);
      last = lba + fill - 1;
      lba += fill;
      continue;
    }
    ASSERT_EQ(Write(lba, n, 9), 0);
    ASSERT_EQ(qor_log_lookup_sector(dev_->md, lba, &a), 0);
    ASSERT_EQ(qor_log_lookup_sector(dev_->md, lba + n - 1, &b), 0);
    crossed = b.eb == a.eb + 1 && a.eb == end.eb;
    if (crossed) {
      EXPECT_EQ(b.offset, kH + (n - room - 1) * kS);
    }
    last = lba + n - 1;
    lba += n;
  }
  ASSERT_TRUE(crossed) << "no extent crossed an EB's end in eight tries";
  const uint64_t across = lba - n;
  const uint64_t before = Reads();
  ASSERT_NO_FATAL_FAILURE(Check(across, n));
  EXPECT_EQ(Reads() - before, 2u);
  ASSERT_NO_FATAL_FAILURE(Check(0, 2048));
  ASSERT_NO_FATAL_FAILURE(Check(units_ - 2048, 2048));
}

// A discard unmaps: the range reads zeros; a flush completes with 0.
TEST_F(Bio, DiscardReadsZerosAndFlushCompletes) {
  ASSERT_EQ(Write(1000, 200, 5), 0);
  ASSERT_EQ(qor_device_discard(dev_, nullptr, 1050, 100, 1), 0);
  for (uint64_t s = 1050; s < 1150; s++) shadow_.erase(s);
  ASSERT_NO_FATAL_FAILURE(Check(1000, 200));
  uint64_t in_use = ~0ull;
  ASSERT_EQ(qor_count_sectors_inuse(dev_->md, 0, kCapacity, &in_use), 0);
  EXPECT_EQ(in_use, 100u);

  kqor_bio *bio = kqor_bio_alloc(dev_);
  ASSERT_NE(bio, nullptr);
  bio->command = KQOR_BIO_FLUSH;
  bio->flags = KQOR_BIO_SYNC;
  EXPECT_EQ(kqor_bio_submit(bio), 0);
  EXPECT_EQ(kqor_bio_wait(bio), 0);
  kqor_bio_free(bio);
}

// Counts of completions of asynchronous bios.
struct Completions {
  int calls = 0;
  int status = 1;
  static void done(kqor_bio *bio, uint64_t, int status) {
    auto *c = reinterpret_cast<Completions *>(bio->done_arg);
    c->calls++;
    c->status = status;
  }
};

// Checks before anything reaches the pipeline: sizes, modes, space.
TEST_F(Bio, RefusalsBeforeThePipeline) {
  const uint32_t max = Max();
  const uint32_t pkt_cmd = e_.geo.pkt_cmd_bytes;
  struct Case {
    const char *what;
    uint32_t sectors;
    uint32_t bio_flags;
    int read_only, write_mode, no_space;
    uint32_t pkt_cmd_bytes;  // the pipeline's largest append command (0: the rig's)
    int submit;              // what the retryable submission answers
    int completed;           // completions seen
    int status;
  } cases[] = {
      {"the largest append the pipeline takes is accepted", max, 0, 0, 0, 0, 0, 0, 1, 0},
      {"one sector more is too large", max + 1, 0, 0, 0, 0, 0, -E2BIG, 1, -E2BIG},
      {"2048 sectors where the pipeline takes them", 2048, 0, 0, 0, 0, 4u << 20, 0, 1, 0},
      {"2049 sectors where the pipeline would take them", 2049, 0, 0, 0, 0, 4u << 20, -E2BIG, 1, -E2BIG},
      {"a size of part of a sector", 0, 0, 0, 0, 0, 0, -EINVAL, 1, -EINVAL},
      {"read-only flag", 8, 0, 1, 0, 0, 0, -EROFS, 1, -EROFS},
      {"read-only write mode", 8, 0, 0, 2, 0, 0, -EROFS, 1, -EROFS},
      {"no space, no wait: handed back", 8, KQOR_BIO_NOWAIT, 0, 0, 1, 0, -ENOSPC, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.pkt_cmd_bytes) e_.geo.pkt_cmd_bytes = c.pkt_cmd_bytes;
    if (c.read_only) __atomic_fetch_or(&dev_->flags, 1u << QOR_DEVF_READ_ONLY, __ATOMIC_SEQ_CST);
    dev_->write_mode = c.write_mode;
    const uint64_t saved_free = dev_->log.lebs.free_units;
    if (c.no_space) dev_->log.lebs.free_units = qor_log_runway(&dev_->log);
    kqor_bio *bio = kqor_bio_alloc(dev_);
    ASSERT_NE(bio, nullptr);
    const uint32_t bytes = c.sectors ? c.sectors * kSector : kSector + 100;
    uint8_t *buf = Bytes(bytes);
    ASSERT_EQ(kqor_sgl_map_bytes(bio->sgl, buf, bytes), 0);
    ASSERT_GT(kqor_sgl_dma_map(bio->sgl, bio->dma_map, KQOR_SGL_DIR_TO_DEVICE), 0);
    Completions seen;
    bio->command = KQOR_BIO_WRITE;
    bio->flags = KQOR_BIO_SYNC | c.bio_flags;
    bio->sector = 700;
    bio->size = bytes;
    bio->done = Completions::done;
    bio->done_arg = reinterpret_cast<uint64_t>(&seen);
    EXPECT_EQ(kqor_bio_submit_handle_retryable(bio), c.submit);
    if (c.completed) EXPECT_EQ(kqor_bio_wait(bio), c.status);
    else EXPECT_EQ(bio->status, c.submit);
    EXPECT_EQ(seen.calls, c.completed);
    if (c.completed) { EXPECT_EQ(seen.status, c.status); }
    kqor_sgl_dma_unmap(bio->sgl);
    kqor_bio_free(bio);
    __atomic_fetch_and(&dev_->flags, ~(1u << QOR_DEVF_READ_ONLY), __ATOMIC_SEQ_CST);
    dev_->write_mode = 0;
    dev_->log.lebs.free_units = saved_free;
    e_.geo.pkt_cmd_bytes = pkt_cmd;
    EXPECT_EQ(dev_->account.reserved_units, 0u);
  }
  // Reads and discards of part of a sector are refused, completed once.
  for (uint8_t command : {KQOR_BIO_READ, KQOR_BIO_DISCARD}) {
    SCOPED_TRACE(int(command));
    kqor_bio *bio = kqor_bio_alloc(dev_);
    ASSERT_NE(bio, nullptr);
    Completions seen;
    bio->command = command;
    bio->flags = KQOR_BIO_SYNC;
    bio->sector = 64;
    bio->size = kSector + 100;
    bio->done = Completions::done;
    bio->done_arg = reinterpret_cast<uint64_t>(&seen);
    EXPECT_EQ(kqor_bio_submit(bio), -EINVAL);
    EXPECT_EQ(kqor_bio_wait(bio), -EINVAL);
    EXPECT_EQ(seen.calls, 1);
    kqor_bio_free(bio);
  }
  // A read-only device refuses discards too; a zero-length read completes
  // at once with 0 while its submission answers -EIO.
  __atomic_fetch_or(&dev_->flags, 1u << QOR_DEVF_READ_ONLY, __ATOMIC_SEQ_CST);
  EXPECT_EQ(qor_device_discard(dev_, nullptr, 0, 8, 1), -EROFS);
  __atomic_fetch_and(&dev_->flags, ~(1u << QOR_DEVF_READ_ONLY), __ATOMIC_SEQ_CST);
  kqor_bio *bio = kqor_bio_alloc(dev_);
  ASSERT_NE(bio, nullptr);
  Completions seen;
  bio->command = KQOR_BIO_READ;
  bio->flags = KQOR_BIO_SYNC;
  bio->done = Completions::done;
  bio->done_arg = reinterpret_cast<uint64_t>(&seen);
  EXPECT_EQ(kqor_bio_submit(bio), -EIO);
  EXPECT_EQ(kqor_bio_wait(bio), 0);
  EXPECT_EQ(seen.calls, 1);
  kqor_bio_free(bio);
}

// The TRIM ioctl keeps to the user capacity.
TEST_F(Bio, TrimIoctlRefusesRangesBeyondTheCapacity) {
  struct Case {
    uint64_t lba, count;
    int rc;
  } cases[] = {
      {0, 8, 0},
      {kCapacity - 8, 8, 0},
      {kCapacity - 8, 9, -EINVAL},
      {0xFFFFFFFFF70000ull, 8, -EINVAL},  // the driver's own records
      {8, ~0ull - 4, -EINVAL},            // wraps around
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.lba);
    uint8_t rec[24] = {};
    std::memcpy(rec, &c.lba, 8);
    std::memcpy(rec + 8, &c.count, 8);
    rec[16] = 1;
    EXPECT_EQ(qor_ioctl(dev_, QOR_BLKIOC_TRIM, rec), c.rc);
  }
  EXPECT_EQ(qor_ioctl(dev_, 0x12345678u, nullptr), -ENOTTY);
}

// The sector range query pages through a range.
TEST_F(Bio, SectorRangeQueryPages) {
  // Mapped [100, 110), [200, 210), [300, 310) in [0, 400).
  for (uint64_t lba : {100u, 200u, 300u}) ASSERT_EQ(Write(lba, 10, 1), 0);
  struct Rec {
    qor_range_query_header h;
    qor_range_query_entry e[101];
  };
  auto *rec = new Rec();
  rec->h.count = 101;
  rec->h.flags = QOR_RANGE_MAPPED | QOR_RANGE_UNMAPPED | QOR_RANGE_MERGE;
  rec->h.start = 0;
  rec->h.length = 400;
  rec->h.rewind = 1;
  EXPECT_EQ(qor_ioctl(dev_, QOR_BLKIOC_SECTOR_RANGES, rec), -EINVAL);
  rec->h.count = 4;
  rec->h.flags = 0;
  EXPECT_EQ(qor_ioctl(dev_, QOR_BLKIOC_SECTOR_RANGES, rec), -EINVAL);
  rec->h.flags = QOR_RANGE_MAPPED | QOR_RANGE_UNMAPPED | QOR_RANGE_MERGE;
  ASSERT_EQ(qor_ioctl(dev_, QOR_BLKIOC_SECTOR_RANGES, rec), 0);
  EXPECT_EQ(rec->h.cursor, 0u);
  EXPECT_EQ(rec->h.left, 400u);
  rec->h.rewind = 0;
  ASSERT_EQ(qor_ioctl(dev_, QOR_BLKIOC_SECTOR_RANGES, rec), 0);
  struct Want {
    uint64_t start, length;
    uint8_t mapped;
  };
  const Want first[] = {{0, 100, 0}, {100, 10, 1}, {110, 90, 0}, {200, 10, 1}};
  ASSERT_EQ(rec->h.filled, 4u);
  for (int i = 0; i < 4; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rec->e[i].start, first[i].start);
    EXPECT_EQ(rec->e[i].length, first[i].length);
    EXPECT_EQ(rec->e[i].mapped, first[i].mapped);
  }
  EXPECT_EQ(rec->h.cursor, 210u);
  ASSERT_EQ(qor_ioctl(dev_, QOR_BLKIOC_SECTOR_RANGES, rec), 0);
  const Want second[] = {{210, 90, 0}, {300, 10, 1}, {310, 90, 0}};
  ASSERT_EQ(rec->h.filled, 3u);
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rec->e[i].start, second[i].start);
    EXPECT_EQ(rec->e[i].length, second[i].length);
    EXPECT_EQ(rec->e[i].mapped, second[i].mapped);
  }
  EXPECT_EQ(rec->h.left, 0u);
  // A range past the user capacity is refused.
  rec->h.rewind = 0;
  rec->h.cursor = kCapacity - 4;
  rec->h.left = 8;
  EXPECT_EQ(qor_ioctl(dev_, QOR_BLKIOC_SECTOR_RANGES, rec), -EINVAL);
  delete rec;
}

}  // namespace
