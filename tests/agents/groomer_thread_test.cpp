// The groomer thread's work on one LEB over a created log, its forward map
// and a fake pipeline that keeps EB images in memory: reads come from the
// images, the groomer's appends land in the open EB's image and complete
// from another thread right away (or are held), erases wipe an image. Host writes are simulated
// the way their completion records them (tree insert, then the bitmap).
//
// Checked: a LEB with valid data is copied, re-recorded and reclaimed with
// the data readable at its new place; a LEB with no valid data is
// reclaimed without any read or write; a host write or trim that lands
// while the copy is in flight wins (the copy is not recorded over it, the
// skipped run is counted); read errors retry one packet at a time and
// fail the LEB after the third pass; the thread grooms what is queued and
// stops within its I/O limit with a write that never completes; the
// copies map exactly their slots' sectors, and a copy let go on hung
// hardware keeps the slot data it maps until it completes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "agents_fixture.h"
#include "kernel/agents/selector/qor_gc_idle.h"
#include "kernel/agents/gc/qor_gc_water.h"
#include "kernel/agents/selector/qor_groom_selector.h"
#include "kernel/agents/groomer/qor_groomer.h"
#include "kernel/agents/groomer/qor_groomer_data.h"
#include "kernel/agents/groomer/qor_groomer_thread.h"
#include "kernel/agents/groomer/qor_groomer_tune.h"
#include "kernel/log/bitmap/qor_log_vbm.h"
#include "kernel/log/entry/qor_log_entry.h"
#include "kernel/log/extent/qor_log_extent.h"
#include "kernel/log/inflight/qor_inflight.h"
#include "kernel/log/reclaim/qor_leb_reclaim.h"
#include "kernel/log/space/qor_log_space.h"
#include "kernel/qor-lrbtree/qor_lrbtree.h"
#include "kernel/qor-lrbtree/qor_mdtree.h"
#include "platform/klog.h"

namespace {

using namespace agentstest;
using logtest::kOpenerArea;
using logtest::kSector;
using logtest::kUnit;

class Env : public logtest::ObjEnvironment {
 public:
  void SetUp() override {
    logtest::ObjEnvironment::SetUp();
    qor_lrbtree_module_init();
  }
};
::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new Env);

constexpr uint16_t kOpenEb = 7;  // where every write lands
constexpr uint64_t kCapacity = 1u << 20;

struct Rig;

// One prepared append of the fake pipeline.
struct Append {
  Rig *rig;
  uint8_t opcode;
  uint64_t lba;
  uint32_t count;
  const void *payload;  // null: gathered from `pieces`
  std::vector<qor_append_segment> pieces;
  void (*done)(void *, int, uint16_t, uint32_t);
  void *cookie;
  // The sectors as the card takes them: from the payload, or gathered
  // from the pieces in order.
  std::vector<uint8_t> gather() const {
    if (payload) {
      const auto *p = static_cast<const uint8_t *>(payload);
      return std::vector<uint8_t>(p, p + size_t(count) * kSector);
    }
    std::vector<uint8_t> v;
    for (const qor_append_segment &q : pieces) {
      const auto *p = static_cast<const uint8_t *>(q.data);
      v.insert(v.end(), p, p + q.bytes);
    }
    EXPECT_EQ(v.size(), size_t(count) * kSector) << "the pieces add up to the packets' sectors";
    v.resize(size_t(count) * kSector);
    return v;
  }
};
// One submitted append as the rig saw it.
struct Submitted {
  uint64_t lba;
  uint32_t count;
  uint32_t at;  // first unit in the open EB
  std::vector<qor_append_segment> pieces;
};
Rig *g_rig;

struct Rig {
  GcLog gl{16, 7};  // EBs 1..7 in log order
  qor_mdtree *md = nullptr;
  qor_reclaim reclaim{};
  qor_groomer_io io{};
  qor_groomer *g = nullptr;
  std::mutex mu;
  std::map<uint16_t, std::vector<uint8_t>> image;
  std::vector<uint16_t> erased;
  uint32_t cursor = 0;  // next unit of the open EB
  // Reads: count, packets per read, and units whose reads fail (by pass).
  std::atomic<int> reads{0};
  std::vector<uint32_t> read_sizes;
  std::vector<std::pair<uint32_t, uint32_t>> read_ranges;  // {EB byte, length} of each read
  // Page lengths the channel tells (repeated over the EB); empty: the
  // channel does not tell its pages.
  std::vector<uint32_t> page_lens;
  std::set<uint32_t> bad_units;  // of the EB under test
  int bad_reads_left = 1 << 30;  // reads touching a bad unit that fail
  uint16_t bad_eb = 0;
  // Appends.
  std::atomic<int> appends{0};
  bool hold = false;
  std::vector<std::function<void()>> held;
  std::function<void()> before_complete;  // runs between the copy's write and its completion
  // The card takes a copy's sectors when it completes it (as a DMA that
  // runs late), not when it is submitted.
  bool late_dma = false;
  std::vector<Submitted> submitted;
  std::vector<std::thread> completers;    // the fake pipeline's completions

  Rig() {
    g_rig = this;
    qor_log *log = gl.log();
    EXPECT_EQ(qor_log_vbm_create(&log->lebs), 0);
    EXPECT_EQ(qor_mdtree_create(&md, log, kCapacity, kCapacity), 0);
    EXPECT_EQ(qor_mdtree_attach_roots(md), 0);
    qor_mdtree_set_release(md, qor_log_release_extent, log);
    auto &ops = gl.t.pipe.ops;
    ops.read_eb = [](void *, uint16_t eb, uint32_t off, void *buf, uint32_t len) -> int {
      Rig *r = g_rig;
      r->reads++;
      std::lock_guard<std::mutex> l(r->mu);
      r->read_sizes.push_back(len / kUnit);
      if (eb == r->bad_eb) r->read_ranges.emplace_back(off, len);
      if (eb == r->bad_eb && r->bad_reads_left > 0) {
        // Every unit the read touches, a part of one too.
        for (uint32_t u = (off - kOpenerArea) / kUnit; u < (off - kOpenerArea + len + kUnit - 1) / kUnit; u++)
          if (r->bad_units.count(u)) {
            r->bad_reads_left--;
            return -1024;
          }
      }
      auto &img = r->img(eb);
      std::memcpy(buf, img.data() + off, len);
      return 0;
    };
    ops.erase_eb = [](void *, uint16_t eb, uint8_t *mask) -> int {
      Rig *r = g_rig;
      std::lock_guard<std::mutex> l(r->mu);
      std::memset(mask, 0, 60);
      r->erased.push_back(eb);
      std::fill(r->img(eb).begin(), r->img(eb).end(), 0xFF);
      return 0;
    };
    ops.retire_failed_chips = [](void *, uint16_t) { return 1; };
    qor_reclaim_init(&reclaim, log, nullptr);
    io.ctx = this;
    io.md = md;
    io.reclaim = &reclaim;
    io.append_prepare = [](void *ctx, uint8_t opcode, uint64_t lba, uint32_t count, const void *payload,
                           void (*done)(void *, int, uint16_t, uint32_t), void *cookie, void **handle) -> int {
      *handle = new Append{static_cast<Rig *>(ctx), opcode, lba, count, payload, {}, done, cookie};
      return 0;
    };
    io.append_prepare_segments = [](void *ctx, uint8_t opcode, uint64_t lba, uint32_t count,
                                  const qor_append_segment *pieces, uint32_t npieces,
                                  void (*done)(void *, int, uint16_t, uint32_t), void *cookie, void **handle) -> int {
      *handle = new Append{static_cast<Rig *>(ctx), opcode, lba, count, nullptr,
                           std::vector<qor_append_segment>(pieces, pieces + npieces), done, cookie};
      return 0;
    };
    io.append_cancel = [](void *, void *handle) { delete static_cast<Append *>(handle); };
    io.append_submit = [](void *, void *handle) {
      const Append a = *static_cast<Append *>(handle);
      delete static_cast<Append *>(handle);
      Rig *r = a.rig;
      r->appends++;
      uint32_t at;
      {
        std::lock_guard<std::mutex> l(r->mu);
        at = r->cursor;
        r->cursor += a.count;
        r->submitted.push_back(Submitted{a.lba, a.count, at, a.pieces});
      }
      if (!r->late_dma) {
        const std::vector<uint8_t> data = a.gather();
        r->put(kOpenEb, a.opcode, a.lba, a.count, data.data(), at);
      }
      auto complete = [a, at, r] {
        if (r->late_dma) {
          const std::vector<uint8_t> data = a.gather();
          r->put(kOpenEb, a.opcode, a.lba, a.count, data.data(), at);
        }
        a.done(a.cookie, 0, kOpenEb, kOpenerArea + at * kUnit);
      };
      // The submission runs under the groomer's locks and never completes
      // anything itself: what lands before the completion, and the
      // completion, come from another thread.
      std::function<void()> before = std::move(r->before_complete);
      r->before_complete = nullptr;
      if (!before && r->hold) {
        std::lock_guard<std::mutex> l(r->mu);
        r->held.push_back(complete);
        return;
      }
      std::lock_guard<std::mutex> l(r->mu);
      r->completers.emplace_back([r, before, complete] {
        if (before) before();
        if (r->hold) {
          std::lock_guard<std::mutex> held(r->mu);
          r->held.push_back(complete);
          return;
        }
        complete();
      });
    };
    EXPECT_EQ(qor_gc_start(gl.gc), 0);
    // The fixture's counted selector token makes way for the real one.
    gl.gc->selector = nullptr;
  }
  // The channel's page geometry: page_lens repeated over the EB.
  static int eb_page_of(void *, uint16_t, uint32_t off, uint32_t *page, uint32_t *start, uint32_t *bytes) {
    const std::vector<uint32_t> &lens = g_rig->page_lens;
    if (lens.empty()) return -EINVAL;
    uint32_t p = 0, at = 0;
    for (;; p++) {
      const uint32_t n = lens[p % lens.size()];
      if (at + n > logtest::kEbBytes) return -EINVAL;
      if (off < at + n) break;
      at += n;
    }
    *page = p;
    *start = at;
    *bytes = lens[p % lens.size()];
    return 0;
  }
  // Wake-ups reach the real agents: the selector through its own wake, the
  // groomer through the gc's default.
  void real_wakeups() {
    gl.gc->ops.ctx = gl.gc;
    gl.gc->ops.wake_selector = [](void *c) { qor_groom_selector_wake(static_cast<qor_gc *>(c)); };
    gl.gc->ops.wake_groomer = nullptr;
  }
  void join_completers() {
    std::vector<std::thread> t;
    {
      std::lock_guard<std::mutex> l(mu);
      t.swap(completers);
    }
    for (auto &c : t) c.join();
  }
  ~Rig() {
    qor_groom_selector_stop(gl.gc);
    if (gl.gc->groomer[0]) qor_groomer_stop(gl.gc, 0);
    join_completers();  // no groomer is left to start more
    qor_mdtree_destroy(&md);
    qor_log_vbm_destroy(&gl.log()->lebs);
  }
  std::vector<uint8_t> &img(uint16_t eb) {
    auto &v = image[eb];
    if (v.empty()) v.assign(logtest::kEbBytes, 0xFF);
    return v;
  }
  // Lays packets into an EB image at the open cursor (the EB's own cursor
  // for the open EB); answers the first unit.
  uint32_t put(uint16_t eb, uint8_t opcode, uint64_t lba, uint32_t count, const uint8_t *payload, uint32_t at = ~0u) {
    std::lock_guard<std::mutex> l(mu);
    if (at == ~0u) {
      at = cursor;
      cursor += count;
    }
    auto &v = img(eb);
    for (uint32_t i = 0; i < count; i++) {
      qor_packet_header h;
      qor_packet_header_set(&h, opcode, lba + i);
      uint8_t *p = v.data() + kOpenerArea + (at + i) * kUnit;
      std::memcpy(p, &h, 8);
      std::memcpy(p + 8, payload + size_t(i) * kSector, kSector);
    }
    return at;
  }
  static std::vector<uint8_t> pattern(uint64_t lba, uint32_t count, uint8_t gen) {
    std::vector<uint8_t> v(size_t(count) * kSector);
    for (uint32_t i = 0; i < count; i++)
      for (uint32_t b = 0; b < kSector; b++) v[size_t(i) * kSector + b] = uint8_t((lba + i) * 7 + b + gen * 31);
    return v;
  }
  uint64_t addr_of(uint16_t eb, uint32_t unit) const { return uint64_t(eb) * gl.t.log.stride + unit + 16; }
  // A host write recorded as its completion records it.
  void host_write(uint16_t eb, uint32_t unit, uint64_t lba, uint32_t count, uint8_t gen) {
    auto data = pattern(lba, count, gen);
    put(eb, 0x90, lba, count, data.data(), unit);
    int64_t mapped = 0;
    ASSERT_EQ(qor_mdtree_insert_range(md, lba, count, addr_of(eb, unit), &mapped, nullptr), 0);
    ASSERT_EQ(qor_log_vbm_set_range(&gl.t.log.lebs, eb, unit, count), 0);
  }
  // The host write at the open cursor.
  void host_write_open(uint64_t lba, uint32_t count, uint8_t gen) {
    uint32_t at;
    {
      std::lock_guard<std::mutex> l(mu);
      at = cursor;
      cursor += count;
    }
    host_write(kOpenEb, at, lba, count, gen);
  }
  // What a read of the sector returns through the map (empty: unmapped).
  std::vector<uint8_t> read_sector(uint64_t lba) {
    struct C {
      uint64_t addr = 0;
    } c;
    static const qor_mdtree_enum_ops ops = {
        [](uint64_t, uint64_t, void *ctx, uint64_t addr, qor_lrbtree_extent *) -> int {
          static_cast<C *>(ctx)->addr = addr;
          return 0;
        },
        nullptr, nullptr};
    EXPECT_EQ(qor_mdtree_enumerate(md, lba, 1, &ops, &c, 0), 0);
    if (c.addr < 16) return {};
    const uint64_t u = c.addr - 16;
    const uint16_t eb = uint16_t(u / gl.t.log.stride);
    const uint32_t unit = uint32_t(u % gl.t.log.stride);
    std::lock_guard<std::mutex> l(mu);
    auto &v = img(eb);
    const uint8_t *p = v.data() + kOpenerArea + unit * kUnit;
    qor_packet_header h;
    std::memcpy(&h, p, 8);
    EXPECT_EQ(qor_packet_addr(&h), lba) << "the map points at another sector's packet";
    return std::vector<uint8_t>(p + 8, p + 8 + kSector);
  }
  void expect_sector(uint64_t lba, uint8_t gen) {
    auto want = pattern(lba, 1, gen);
    EXPECT_EQ(read_sector(lba), want) << "sector " << lba << " generation " << int(gen);
  }
  uint32_t valid(uint16_t eb) { return gl.rec(eb).valid_units; }
  // Queues the LEB urgently and hands it to the groomer (the thread's
  // step, driven here).
  int groom(uint16_t eb) {
    if (!g) {
      EXPECT_EQ(qor_groomer_start(gl.gc, 0, &io, nullptr), 0);
      g = gl.gc->groomer[0];
    }
    EXPECT_EQ(qor_leb_request_groom(gl.gc, eb), 0);
    int urgent = 0;
    EXPECT_EQ(qor_gc_take_groom_leb(gl.gc, &urgent), eb);
    return qor_groomer_groom_leb(g, eb, urgent);
  }
};

// EB 3 holds sectors 0..99; 0..49 are rewritten in EB 4, so half of EB 3
// is still valid.
void half_valid(Rig &r) {
  r.host_write(3, 0, 0, 100, 1);
  r.host_write(4, 0, 0, 50, 2);
  ASSERT_EQ(r.valid(3), 50u);
}

// Copies of `lba` with generation `gen` in the open EB's image from unit
// `from` on.
uint32_t copies_in_open_eb(Rig &r, uint64_t lba, uint8_t gen, uint32_t from) {
  const auto want = Rig::pattern(lba, 1, gen);
  std::lock_guard<std::mutex> l(r.mu);
  auto &v = r.img(kOpenEb);
  uint32_t n = 0;
  for (uint32_t u = from; u < r.cursor; u++) {
    const uint8_t *p = v.data() + kOpenerArea + size_t(u) * kUnit;
    qor_packet_header h;
    std::memcpy(&h, p, 8);
    if (qor_packet_addr(&h) == lba && std::memcmp(p + 8, want.data(), kSector) == 0) n++;
  }
  return n;
}

// A host write of part of a run is in flight (entered and submitted, so
// its place in the log is taken, not yet recorded) when the groomer checks
// the run: the groomer waits for it instead of copying (a copy submitted
// now would lie after the host's write in the log and win at a rescan),
// and once it is recorded that part of the run is not copied. The rest of
// the run is still moved and the EB empties.
TEST(GroomerThread, WriteInFlightOverTheRunIsWaitedForAndWins) {
  Rig r;
  half_valid(r);
  // Entered and submitted: its place in the log is taken now.
  qor_inflight_range in_flight;
  qor_inflight_range_init(&in_flight, 60, 5);
  qor_inflight_insert(&r.gl.t.log.inflight, &in_flight);
  uint32_t host_at;
  {
    std::lock_guard<std::mutex> l(r.mu);
    host_at = r.cursor;
    r.cursor += 5;
  }
  std::thread host([&] {
    // The groomer has planned the EB's reads (so it counts the run's
    // sectors as valid) once it reads; the write is recorded some time
    // after that, while the groomer waits for it or before it checks the
    // run: either way the run is skipped, not copied over the newer data.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (r.reads.load() == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    r.host_write(kOpenEb, host_at, 60, 5, 9);  // recorded, then out of the table
    qor_inflight_remove(&r.gl.t.log.inflight, &in_flight);
  });
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(r.groom(3), 0);
  host.join();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(40)) << "the groomer did not wait";
  EXPECT_GE(r.g->runs_skipped, 1u);
  EXPECT_EQ(r.valid(3), 0u);
  EXPECT_EQ(r.erased, std::vector<uint16_t>{3});
  for (uint64_t lba = 50; lba < 100; lba++) {
    const bool newer = lba >= 60 && lba < 65;
    r.expect_sector(lba, newer ? 9 : 1);
    if (newer) {
      EXPECT_EQ(copies_in_open_eb(r, lba, 1, host_at + 5), 0u) << "stale copy of " << lba << " after the host's";
    }
  }
}

TEST(GroomerThread, ValidDataIsCopiedReRecordedAndReclaimed) {
  Rig r;
  half_valid(r);
  EXPECT_EQ(r.groom(3), 0);
  EXPECT_EQ(r.appends.load(), 1) << "one run of 50 consecutive sectors";
  EXPECT_EQ(r.valid(3), 0u);
  EXPECT_EQ(r.valid(kOpenEb), 50u);
  EXPECT_EQ(r.erased, std::vector<uint16_t>{3});
  EXPECT_EQ(r.gl.rec(3).func_state, uint32_t(QOR_LEB_FUNC_ERASED));
  EXPECT_EQ(r.gl.rec(3).proc_state, uint32_t(QOR_LEB_PROC_NORMAL));
  EXPECT_EQ(r.g->runs_skipped, 0u);
  for (uint64_t lba = 0; lba < 100; lba++) r.expect_sector(lba, lba < 50 ? 2 : 1);
  EXPECT_EQ(r.gl.gc->data_copied, 50ull * kUnit);
}

TEST(GroomerThread, LebWithoutValidDataIsReclaimedWithoutIo) {
  Rig r;
  r.host_write(3, 0, 0, 40, 1);
  r.host_write(4, 0, 0, 40, 2);
  ASSERT_EQ(r.valid(3), 0u);
  EXPECT_EQ(r.groom(3), 0);
  EXPECT_EQ(r.reads.load(), 0);
  EXPECT_EQ(r.appends.load(), 0);
  EXPECT_EQ(r.erased, std::vector<uint16_t>{3});
  for (uint64_t lba = 0; lba < 40; lba++) r.expect_sector(lba, 2);
}

// A host write or a trim of part of the run lands after the groomer read
// the data and before its copy is recorded: the newer state wins, the
// copy is not recorded over it, and the EB still empties.
TEST(GroomerThread, NewerWriteDuringTheCopyWins) {
  struct Case {
    const char *name;
    bool trim;
    uint64_t lba;
    uint32_t count;
    uint32_t skipped_runs;
  } cases[] = {
      {"host write inside the run", false, 60, 5, 1},
      {"host write at the run's start", false, 50, 3, 1},
      {"host write over the whole run", false, 50, 50, 1},
      {"trim inside the run", true, 70, 4, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    half_valid(r);
    r.before_complete = [&] {
      if (c.trim) {
        int64_t mapped = 0;
        ASSERT_EQ(qor_mdtree_update_range(r.md, c.lba, c.count, 0, 0, &mapped, nullptr), 0);
      } else {
        r.host_write_open(c.lba, c.count, 9);
      }
    };
    EXPECT_EQ(r.groom(3), 0);
    EXPECT_EQ(r.g->runs_skipped, c.skipped_runs);
    EXPECT_EQ(r.valid(3), 0u);
    EXPECT_EQ(r.erased, std::vector<uint16_t>{3});
    for (uint64_t lba = 50; lba < 100; lba++) {
      const bool newer = lba >= c.lba && lba < c.lba + c.count;
      if (newer && c.trim) EXPECT_TRUE(r.read_sector(lba).empty()) << lba;
      else r.expect_sector(lba, newer ? 9 : 1);
    }
    // Only live data counts as valid in the open EB: the copies the newer
    // write replaced stay invalid.
    EXPECT_EQ(r.valid(kOpenEb), 50u - (c.trim ? c.count : 0));
  }
}

// Read errors: the data stays, the next pass reads one packet at a time;
// after the third pass the LEB fails. A transient error recovers.
// The start of the page holding EB byte `off`: the channel's pages, or
// pages of the pipeline's page size.
uint32_t page_start_of(const Rig &r, uint32_t off) {
  if (r.page_lens.empty()) return off / logtest::kPageBytes * logtest::kPageBytes;
  uint32_t at = 0;
  for (size_t p = 0;; p++) {
    const uint32_t n = r.page_lens[p % r.page_lens.size()];
    if (off < at + n) return at;
    at += n;
  }
}

uint32_t page_end_of(const Rig &r, uint32_t off) {
  if (r.page_lens.empty()) return page_start_of(r, off) + logtest::kPageBytes;
  uint32_t at = 0;
  for (size_t p = 0;; p++) {
    const uint32_t n = r.page_lens[p % r.page_lens.size()];
    if (off < at + n) return at + n;
    at += n;
  }
}

// Reads are planned page by page: in the first pass each read is the valid
// bytes of one page (a packet that crosses a page end read in two parts),
// in the retry passes each read is one packet or one part of it; a failed
// read leaves the packets it touched for the next pass, and a packet that
// fails every pass fails the LEB. Over the pipeline's page size and over
// uneven pages the channel tells.
TEST(GroomerThread, ReadErrorsRetryThenFailTheLeb) {
  struct Case {
    const char *name;
    int failing_reads;
    std::vector<uint32_t> pages;
    int result;
    uint32_t proc_state;
    uint32_t left_valid;
  } cases[] = {
      {"transient", 1, {}, 0, QOR_LEB_PROC_NORMAL, 0},
      {"persistent", 1 << 30, {}, 1, QOR_LEB_PROC_DATA_INTEGRITY_FAIL, 1},
      // Unit 70 (bytes 53808..54327) crosses the end of a page at 54000.
      {"transient, uneven pages", 1, {6000, 3000}, 0, QOR_LEB_PROC_NORMAL, 0},
      {"persistent, uneven pages", 1 << 30, {6000, 3000}, 1, QOR_LEB_PROC_DATA_INTEGRITY_FAIL, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.page_lens = c.pages;
    if (!c.pages.empty()) r.gl.t.pipe.ops.eb_page = Rig::eb_page_of;
    half_valid(r);
    r.bad_eb = 3;
    r.bad_units = {70};
    r.bad_reads_left = c.failing_reads;
    EXPECT_EQ(r.groom(3), c.result);
    EXPECT_EQ(r.gl.rec(3).proc_state, c.proc_state);
    EXPECT_EQ(r.valid(3), c.left_valid);
    // The reads, split into passes where the offset goes back.
    std::vector<std::vector<std::pair<uint32_t, uint32_t>>> passes;
    for (size_t i = 0; i < r.read_ranges.size(); i++) {
      if (i == 0 || r.read_ranges[i].first <= r.read_ranges[i - 1].first) passes.emplace_back();
      passes.back().push_back(r.read_ranges[i]);
    }
    ASSERT_EQ(passes.size(), c.result == 0 ? 2u : 3u);
    for (size_t p = 0; p < passes.size(); p++) {
      uint32_t at = passes[p].front().first;
      for (const auto &[off, len] : passes[p]) {
        EXPECT_EQ(page_start_of(r, off), page_start_of(r, off + len - 1)) << "pass " << p << " read " << off;
        EXPECT_EQ(off, at) << "pass " << p << ": the reads follow each other";
        at = off + len;
        if (p > 0) {
          EXPECT_LE(len, kUnit) << "pass " << p << ": one packet per read";
        } else if (off + len < kOpenerArea + 100 * kUnit) {
          EXPECT_EQ(off + len, page_end_of(r, off)) << "a read of the first pass ends at its page end";
        }
      }
    }
    EXPECT_EQ(passes[0].front().first, kOpenerArea + 50 * kUnit) << "the first pass reads the valid run";
    EXPECT_EQ(passes[0].back().first + passes[0].back().second, kOpenerArea + 100 * kUnit);
    // The second pass reads again exactly the packets the failed read touched.
    const uint32_t bad = kOpenerArea + 70 * kUnit;
    uint32_t failed_from = ~0u, failed_to = 0;
    for (const auto &[off, len] : passes[0])
      if (off < bad + kUnit && off + len > bad && (c.failing_reads > 1 || failed_to == 0)) {
        failed_from = std::min(failed_from, off);
        failed_to = off + len;
      }
    const uint32_t first_unit = (failed_from - kOpenerArea) / kUnit;
    const uint32_t end_unit = (failed_to - kOpenerArea + kUnit - 1) / kUnit;
    EXPECT_EQ(passes[1].front().first, kOpenerArea + first_unit * kUnit);
    EXPECT_EQ(passes[1].back().first + passes[1].back().second, kOpenerArea + end_unit * kUnit);
    if (c.result == 0) {
      EXPECT_EQ(r.erased, std::vector<uint16_t>{3});
    } else {
      // Pass three reads the one packet left (in two parts when it crosses a page end).
      EXPECT_EQ(passes[2].front().first, bad);
      EXPECT_EQ(passes[2].back().first + passes[2].back().second, bad + kUnit);
      EXPECT_TRUE(r.erased.empty());
      EXPECT_EQ(r.gl.rec(3).valid_units, 1u);
      EXPECT_EQ(r.gl.gc->failed_lebs, 1u);
    }
    for (uint64_t lba = 50; lba < 100; lba++) r.expect_sector(lba, 1);
  }
}

// A valid packet of a kind the groomer cannot move is corruption: the log
// fails and nothing is erased.
TEST(GroomerThread, UnknownOpcodeFailsTheLog) {
  Rig r;
  r.host_write(3, 0, 0, 10, 1);
  auto data = Rig::pattern(0, 1, 1);
  r.put(3, 0x31, 5, 1, data.data(), 5);
  EXPECT_LT(r.groom(3), 0);
  EXPECT_TRUE(qor_log_failed(r.gl.log()));
  EXPECT_TRUE(r.erased.empty());
}

// The EB the append point left last is not groomed while host writes are
// in progress (some may still be recorded there); once they are done it is.
TEST(GroomerThread, JustClosedEbWaitsForWritesInProgress) {
  Rig r;
  qor_write_account acc;
  qor_write_account_init(&acc);
  qor_log_set_write_account(r.gl.log(), &acc);
  // EB 6 lies right before the append EB 7.
  r.host_write(6, 0, 0, 20, 1);
  r.host_write(5, 0, 0, 20, 2);
  acc.writes_in_progress = 1;
  EXPECT_EQ(r.groom(6), 1);
  EXPECT_TRUE(r.erased.empty());
  EXPECT_EQ(r.gl.rec(6).proc_state, uint32_t(QOR_LEB_PROC_NORMAL));
  acc.writes_in_progress = 0;
  EXPECT_EQ(r.groom(6), 0);
  EXPECT_EQ(r.erased, std::vector<uint16_t>{6});
  qor_log_set_write_account(r.gl.log(), nullptr);
  qor_write_account_destroy(&acc);
}

// The take of the append EB closes it first (the append point moves on):
// it is then the EB the append point left last, and with host writes in
// progress it waits like one (their units are not valid yet, so an EB
// that shows no valid data would be erased under them).
uint16_t g_append_at = kOpenEb;
TEST(GroomerThread, AppendEbIsClosedThenWaitsForWritesInProgress) {
  Rig r;
  qor_write_account acc;
  qor_write_account_init(&acc);
  qor_log_set_write_account(r.gl.log(), &acc);
  qor_log_lebs *l = &r.gl.log()->lebs;
  l->lebs[kOpenEb].func_state = QOR_LEB_FUNC_WRITING;
  ASSERT_EQ(l->lebs[8].func_state, uint32_t(QOR_LEB_FUNC_ERASED));
  g_append_at = kOpenEb;
  auto &ops = r.gl.t.pipe.ops;
  ops.append_eb = [](void *) -> uint16_t { return g_append_at; };
  ops.advance_append_point = [](void *, uint16_t, uint16_t *now_at) -> int {
    const int rc = qor_log_append_leb(&g_rig->gl.log()->lebs, 8);
    if (rc == 0) g_append_at = 8;
    *now_at = g_append_at;
    return rc;
  };
  // The append EB holds sectors written again elsewhere: no valid data.
  r.host_write(kOpenEb, 0, 0, 20, 1);
  r.host_write(5, 0, 0, 20, 2);
  ASSERT_EQ(r.valid(kOpenEb), 0u);
  acc.writes_in_progress = 1;
  EXPECT_EQ(r.groom(kOpenEb), 1);
  EXPECT_EQ(g_append_at, 8) << "the append point moved on";
  EXPECT_EQ(l->lebs[kOpenEb].func_state, uint32_t(QOR_LEB_FUNC_CLOSED));
  EXPECT_TRUE(r.erased.empty()) << "erased under the writes in progress";
  EXPECT_EQ(r.gl.rec(kOpenEb).proc_state, uint32_t(QOR_LEB_PROC_NORMAL));
  acc.writes_in_progress = 0;
  EXPECT_EQ(r.groom(kOpenEb), 0);
  EXPECT_EQ(r.erased, std::vector<uint16_t>{kOpenEb});
  for (uint64_t lba = 0; lba < 20; lba++) r.expect_sector(lba, 2);
  qor_log_set_write_account(r.gl.log(), nullptr);
  qor_write_account_destroy(&acc);
}

bool wait_for(const std::function<bool()> &cond, int ms = 5000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return cond();
}

TEST(GroomerThread, ThreadGroomsWhatIsQueued) {
  Rig r;
  half_valid(r);
  r.host_write(5, 0, 200, 30, 1);
  r.host_write(6, 0, 200, 30, 2);
  r.real_wakeups();
  ASSERT_EQ(qor_groomer_start(r.gl.gc, 0, &r.io, qor_groomer_thread), 0);
  ASSERT_EQ(qor_leb_request_groom(r.gl.gc, 3), 0);
  ASSERT_EQ(qor_leb_request_groom(r.gl.gc, 5), 0);
  qor_gc_wake_groomer(r.gl.gc);
  EXPECT_TRUE(wait_for([&] {
    std::lock_guard<std::mutex> l(r.mu);
    return r.erased.size() == 2;
  }));
  qor_groomer_stop(r.gl.gc, 0);
  EXPECT_EQ(r.erased, (std::vector<uint16_t>{3, 5}));
  for (uint64_t lba = 0; lba < 100; lba++) r.expect_sector(lba, lba < 50 ? 2 : 1);
  for (uint64_t lba = 200; lba < 230; lba++) r.expect_sector(lba, 2);
}

// A write that never completes (hung hardware): the stop still returns
// within the I/O limit, and the late completion afterwards touches only
// what the groomer left for it.
TEST(GroomerThread, StopsWithinItsLimitWithAHungWrite) {
  Rig r;
  half_valid(r);
  r.hold = true;
  r.io.io_timeout_usec = 300000;
  r.real_wakeups();
  ASSERT_EQ(qor_groomer_start(r.gl.gc, 0, &r.io, qor_groomer_thread), 0);
  ASSERT_EQ(qor_leb_request_groom(r.gl.gc, 3), 0);
  qor_gc_wake_groomer(r.gl.gc);
  ASSERT_TRUE(wait_for([&] { return r.appends.load() == 1; }));
  const auto t0 = std::chrono::steady_clock::now();
  qor_groomer_stop(r.gl.gc, 0);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(ms, 250);
  EXPECT_LT(ms, 3000);
  EXPECT_TRUE(r.erased.empty());
  EXPECT_EQ(r.gl.rec(3).proc_state, uint32_t(QOR_LEB_PROC_NORMAL)) << "given back";
  for (uint64_t lba = 50; lba < 100; lba++) r.expect_sector(lba, 1);
  // The hardware answers late.
  std::vector<std::function<void()>> late;
  {
    std::lock_guard<std::mutex> l(r.mu);
    late.swap(r.held);
  }
  for (auto &f : late) f();
  for (uint64_t lba = 50; lba < 100; lba++) r.expect_sector(lba, 1);
}

// ---- the slot ring over asynchronous reads ----

// Reads through the rig's asynchronous read: each completes from its own
// thread after a delay that shrinks with every read, so younger reads
// complete before older ones; `hold_reads` keeps them all unanswered.
struct AsyncReads {
  static Rig *rig;
  static std::atomic<int> launched;
  static std::atomic<bool> hold_reads;
  static std::vector<std::function<void()>> held;
  static int launch(void *, uint16_t eb, uint32_t off, void *buf, uint32_t len, void (*done)(void *, int),
                    void *cookie) {
    Rig *r = rig;
    const int n = launched++;
    auto complete = [r, eb, off, buf, len, done, cookie] {
      const int rc = r->gl.t.pipe.ops.read_eb(nullptr, eb, off, buf, len);
      done(cookie, rc);
    };
    std::lock_guard<std::mutex> l(r->mu);
    if (hold_reads) {
      held.push_back(complete);
      return 0;
    }
    const int delay_us = n < 8 ? (8 - n) * 300 : 0;
    r->completers.emplace_back([complete, delay_us] {
      std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
      complete();
    });
    return 0;
  }
  // The channel's read (the device's road): the groomer may wait for a
  // request there, so it must say so.
  static std::atomic<int> channel_no_wait;
  static int channel_launch(void *, uint16_t eb, uint32_t off, void *buf, uint32_t len, int may_wait,
                            void (*done)(void *, int), void *cookie) {
    if (!may_wait) channel_no_wait++;
    return launch(nullptr, eb, off, buf, len, done, cookie);
  }
  // Reads through the groomer's own hook, or (`channel`) through the log
  // channel's read without waiting.
  AsyncReads(Rig &r, bool channel = false) {
    rig = &r;
    launched = 0;
    channel_no_wait = 0;
    hold_reads = false;
    held.clear();
    if (channel)
      r.gl.t.pipe.ops.read_eb_async = channel_launch;
    else
      r.io.read_async = launch;
  }
};
std::atomic<int> AsyncReads::channel_no_wait;
Rig *AsyncReads::rig;
std::atomic<int> AsyncReads::launched;
std::atomic<bool> AsyncReads::hold_reads;
std::vector<std::function<void()>> AsyncReads::held;

// Many short runs (every fourth sector rewritten elsewhere) over a ring
// far smaller than the EB's valid data: the ring wraps many times, reads
// complete out of order, and every sector still reads its latest data
// after the EB was reclaimed. Each ring size is a case (the smallest the
// tunable allows holds little more than two read batches).
TEST(GroomerRing, AsyncReadsThroughASmallRingMoveEveryRunIntact) {
  for (const bool channel : {false, true})
  for (uint32_t kib : {12u, 20u, 64u}) {
    SCOPED_TRACE(std::string(channel ? "channel's read, " : "groomer's hook, ") + std::to_string(kib));
    Rig r;
    AsyncReads reads(r, channel);
    r.host_write(3, 0, 1000, 400, 1);
    for (uint64_t lba = 1000; lba < 1400; lba += 4) r.host_write_open(lba, 1, 2);
    ASSERT_EQ(r.valid(3), 300u);
    ASSERT_EQ(qor_groomer_start(r.gl.gc, 0, &r.io, nullptr), 0);
    r.g = r.gl.gc->groomer[0];
    ASSERT_EQ(qor_groomer_set_buffer_kib(r.g, kib), 0);
    ASSERT_EQ(r.g->buffer_kib, kib) << "a size the tunable accepts";
    EXPECT_EQ(r.groom(3), 0);
    EXPECT_GT(reads.launched.load(), 4);
    EXPECT_EQ(r.valid(3), 0u);
    EXPECT_EQ(r.erased, std::vector<uint16_t>{3});
    EXPECT_EQ(r.g->units_copied, 300u);
    EXPECT_EQ(reads.channel_no_wait.load(), 0) << "the thread asked the channel not to wait";
    r.join_completers();
    for (uint64_t lba = 1000; lba < 1400; lba++) r.expect_sector(lba, (lba - 1000) % 4 == 0 ? 2 : 1);
  }
}

// Read failures through the asynchronous road: an error answered by the
// completion and one refused at launch both leave the data in place; the
// retry passes read one packet at a time and the LEB fails after the
// third.
TEST(GroomerRing, AsyncReadErrorsRetryThenFailTheLeb) {
  struct Case {
    const char *name;
    bool at_launch;
    bool channel;
  } cases[] = {{"completion", false, false}, {"launch", true, false}, {"channel, completion", false, true},
               {"channel, launch", true, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    AsyncReads reads(r, c.channel);
    half_valid(r);
    if (c.at_launch && c.channel)
      r.gl.t.pipe.ops.read_eb_async = [](void *, uint16_t, uint32_t, void *, uint32_t, int, void (*)(void *, int),
                                         void *) -> int { return -EAGAIN; };
    else if (c.at_launch)
      r.io.read_async = [](void *, uint16_t, uint32_t, void *, uint32_t, void (*)(void *, int), void *) -> int {
        return -ENOMEM;
      };
    else
      r.bad_eb = 3, r.bad_units = {70};
    EXPECT_EQ(r.groom(3), 1);
    EXPECT_EQ(r.gl.rec(3).proc_state, uint32_t(QOR_LEB_PROC_DATA_INTEGRITY_FAIL));
    EXPECT_TRUE(r.erased.empty());
    EXPECT_EQ(r.valid(3), c.at_launch ? 50u : 1u);
    EXPECT_GE(r.g->read_errors, 3u);
    r.join_completers();
    for (uint64_t lba = 50; lba < 100; lba++) r.expect_sector(lba, 1);
  }
}

// A read that never completes (hung hardware): the stop returns within
// the I/O limit, the LEB is given back untouched, and the late completion
// writes only into what the groomer left for it.
TEST(GroomerRing, StopsWithinItsLimitWithAHungRead) {
  for (const bool channel : {false, true}) {
  SCOPED_TRACE(channel ? "channel's read" : "groomer's hook");
  Rig r;
  AsyncReads reads(r, channel);
  half_valid(r);
  AsyncReads::hold_reads = true;
  r.io.io_timeout_usec = 300000;
  r.real_wakeups();
  ASSERT_EQ(qor_groomer_start(r.gl.gc, 0, &r.io, qor_groomer_thread), 0);
  ASSERT_EQ(qor_leb_request_groom(r.gl.gc, 3), 0);
  qor_gc_wake_groomer(r.gl.gc);
  ASSERT_TRUE(wait_for([&] { return reads.launched.load() >= 1; }));
  const auto t0 = std::chrono::steady_clock::now();
  qor_groomer_stop(r.gl.gc, 0);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(ms, 250);
  EXPECT_LT(ms, 3000);
  EXPECT_EQ(r.appends.load(), 0);
  EXPECT_TRUE(r.erased.empty());
  EXPECT_EQ(r.gl.rec(3).proc_state, uint32_t(QOR_LEB_PROC_NORMAL)) << "given back";
  std::vector<std::function<void()>> late;
  {
    std::lock_guard<std::mutex> l(r.mu);
    late.swap(AsyncReads::held);
  }
  for (auto &f : late) f();
  for (uint64_t lba = 50; lba < 100; lba++) r.expect_sector(lba, 1);
  }
}

// ---- the copies mapped from the slots ----

// The copies map their slots' sectors into the append as pieces, one a
// slot, each behind the slot's old packet header; the append builds the
// headers for the new place. Over a table of slot layouts: packets that
// cross page cuts (read in two parts into one slot), runs that cross the
// ring's end (their pieces from both ends of the buffer), and a run whose
// slots were invalidated while their read was in flight (not written).
// Each append's pieces must be exactly its slots' sectors inside the ring,
// and the new place must hold exactly the live sectors, once each.
Rig *g_skip_rig;
std::atomic<bool> g_skip_done{false};
int skip_read_async(void *, uint16_t eb, uint32_t off, void *buf, uint32_t len, void (*done)(void *, int),
                    void *cookie) {
  Rig *r = g_skip_rig;
  if (!g_skip_done.exchange(true)) {
    // A host write of 60..64 recorded while the first read is out: its
    // lookup marks their slots overwritten, as the write path's does.
    r->host_write(4, 0, 60, 5, 9);
    qor_groomer *g = r->gl.gc->groomer[0];
    norwyn_spin_lock_irqsave(&g->lock);
    qor_groomer_invalidate_range(g, 60, 5);
    norwyn_spin_unlock_irqrestore(&g->lock);
  }
  done(cookie, r->gl.t.pipe.ops.read_eb(nullptr, eb, off, buf, len));
  return 0;
}

TEST(GroomerMappedCopy, WritesExactlyTheSlotsSectorsToTheNewPlace) {
  struct Case {
    const char *name;
    std::vector<uint32_t> pages;  // the channel's pages (empty: the pipeline's)
    uint32_t ring_kib;            // 0: the default buffer
    bool skip;                    // 60..64 invalidated during the read
    bool expect_wrap;             // some copy's pieces cross the ring's end
  } cases[] = {
      {"packets across page cuts", {6000, 3000}, 0, false, false},
      {"runs across the ring's end", {}, 12, false, true},
      {"uneven pages over a small ring", {6000, 3000}, 20, false, true},
      {"a run invalidated during its read", {}, 0, true, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.page_lens = c.pages;
    if (!c.pages.empty()) r.gl.t.pipe.ops.eb_page = Rig::eb_page_of;
    r.host_write(3, 0, 0, 100, 1);
    ASSERT_EQ(r.valid(3), 100u);
    ASSERT_EQ(qor_groomer_start(r.gl.gc, 0, &r.io, nullptr), 0);
    r.g = r.gl.gc->groomer[0];
    if (c.ring_kib) {
      ASSERT_EQ(qor_groomer_set_buffer_kib(r.g, c.ring_kib), 0);
    }
    if (c.skip) {
      g_skip_rig = &r;
      g_skip_done = false;
      r.io.read_async = skip_read_async;
      r.g->io.read_async = skip_read_async;
    }
    EXPECT_EQ(r.groom(3), 0);
    EXPECT_EQ(r.valid(3), 0u);
    EXPECT_EQ(r.erased, std::vector<uint16_t>{3});
    r.join_completers();
    const uint8_t *ring = r.g->data;
    const uint32_t slots = r.g->ring;
    ASSERT_NE(ring, nullptr);
    std::map<uint64_t, int> written;
    bool wrapped = false;
    for (const Submitted &s : r.submitted) {
      ASSERT_EQ(s.pieces.size(), s.count) << "one piece a slot";
      for (uint32_t i = 0; i < s.count; i++) {
        const auto *p = static_cast<const uint8_t *>(s.pieces[i].data);
        EXPECT_EQ(s.pieces[i].bytes, kSector);
        ASSERT_GE(p, ring + 8) << "mapped from the ring, not copied";
        ASSERT_LE(p + kSector, ring + size_t(slots) * kUnit);
        EXPECT_EQ((p - ring) % kUnit, 8u) << "a slot's sector, behind its header";
        if (i && p < static_cast<const uint8_t *>(s.pieces[i - 1].data)) wrapped = true;
        // The new place holds the packet of that sector, its header built
        // for it and its sector the slot's.
        std::lock_guard<std::mutex> l(r.mu);
        const uint8_t *at = r.img(kOpenEb).data() + kOpenerArea + size_t(s.at + i) * kUnit;
        qor_packet_header h;
        std::memcpy(&h, at, 8);
        EXPECT_EQ(qor_packet_addr(&h), s.lba + i);
        EXPECT_EQ(h.opcode, 0x90);
        EXPECT_EQ(std::memcmp(at + 8, Rig::pattern(s.lba + i, 1, 1).data(), kSector), 0) << "sector " << s.lba + i;
        written[s.lba + i]++;
      }
    }
    EXPECT_EQ(wrapped, c.expect_wrap);
    for (uint64_t lba = 0; lba < 100; lba++) {
      const bool skipped = c.skip && lba >= 60 && lba < 65;
      EXPECT_EQ(written.count(lba) ? written[lba] : 0, skipped ? 0 : 1) << "sector " << lba;
      r.expect_sector(lba, skipped ? 9 : 1);
    }
    EXPECT_EQ(r.g->units_copied, c.skip ? 95u : 100u);
    EXPECT_EQ(qor_groomer_data_refs(r.g->data_buf), 1) << "every copy let its slots go";
    g_skip_rig = nullptr;
  }
}

// A copy the card takes its sectors for only when it completes (a late
// DMA), on hardware that hangs: the stop returns within the I/O limit and
// frees the groomer, yet the slot data the copy maps stays allocated and
// unchanged until the late completion has read it, and goes with it (the
// sanitizer builds see any read of freed memory, and any leak).
TEST(GroomerMappedCopy, HungCopyKeepsItsSlotsUntilTheCardIsDone) {
  Rig r;
  half_valid(r);
  r.hold = true;
  r.late_dma = true;
  r.io.io_timeout_usec = 300000;
  r.real_wakeups();
  ASSERT_EQ(qor_groomer_start(r.gl.gc, 0, &r.io, qor_groomer_thread), 0);
  qor_groomer_data *buf = r.gl.gc->groomer[0]->data_buf;
  ASSERT_EQ(qor_leb_request_groom(r.gl.gc, 3), 0);
  qor_gc_wake_groomer(r.gl.gc);
  ASSERT_TRUE(wait_for([&] { return r.appends.load() == 1; }));
  EXPECT_EQ(qor_groomer_data_refs(buf), 2) << "the groomer's and the copy's";
  qor_groomer_stop(r.gl.gc, 0);
  EXPECT_EQ(r.gl.gc->groomer[0], nullptr);
  EXPECT_EQ(qor_groomer_data_refs(buf), 1) << "the copy still holds the slots";
  EXPECT_TRUE(r.erased.empty());
  std::vector<std::function<void()>> late;
  {
    std::lock_guard<std::mutex> l(r.mu);
    late.swap(r.held);
  }
  ASSERT_EQ(late.size(), 1u);
  for (auto &f : late) f();  // reads the slots now, then lets them go
  // The copy landed whole, though nothing records it: the old copies stay
  // the mapped ones.
  ASSERT_EQ(r.submitted.size(), 1u);
  EXPECT_EQ(copies_in_open_eb(r, 50, 1, 0), 1u);
  EXPECT_EQ(copies_in_open_eb(r, 99, 1, 0), 1u);
  for (uint64_t lba = 50; lba < 100; lba++) r.expect_sector(lba, 1);
}

// A pass that gave up on a hung copy, on a groomer driven by hand that
// then grooms another EB: that pass fills a fresh buffer, so the late copy
// still writes the sectors it was given, not the next EB's.
TEST(GroomerMappedCopy, PassAfterAHungCopyFillsAFreshBuffer) {
  Rig r;
  half_valid(r);
  r.host_write(5, 0, 200, 60, 3);
  r.hold = true;
  r.late_dma = true;
  r.io.io_timeout_usec = 300000;
  ASSERT_EQ(qor_groomer_start(r.gl.gc, 0, &r.io, nullptr), 0);
  r.g = r.gl.gc->groomer[0];
  qor_groomer_data *first = r.g->data_buf;
  int hung_rc = 0;
  std::thread t([&] { hung_rc = r.groom(3); });
  ASSERT_TRUE(wait_for([&] { return r.appends.load() == 1; }));
  __atomic_or_fetch(&r.g->control, QOR_GROOMER_STOP, __ATOMIC_RELEASE);
  t.join();
  EXPECT_NE(hung_rc, 0);
  EXPECT_TRUE(r.erased.empty());
  EXPECT_EQ(qor_groomer_data_refs(first), 1) << "retired: only the copy holds it";
  std::vector<std::function<void()>> late;
  {
    std::lock_guard<std::mutex> l(r.mu);
    late.swap(r.held);
  }
  ASSERT_EQ(late.size(), 1u);
  // The next EB, while the copy is still out.
  __atomic_and_fetch(&r.g->control, ~QOR_GROOMER_STOP, __ATOMIC_RELEASE);
  r.hold = false;
  EXPECT_EQ(r.groom(5), 0);
  r.join_completers();
  EXPECT_NE(r.g->data_buf, nullptr);
  EXPECT_NE(r.g->data_buf, first);
  EXPECT_EQ(r.erased, std::vector<uint16_t>{5});
  for (uint64_t lba = 200; lba < 260; lba++) r.expect_sector(lba, 3);
  // The card gets to the hung copy at last: the sectors it was given.
  for (auto &f : late) f();
  const Submitted &hung = r.submitted.front();
  ASSERT_EQ(hung.lba, 50u);
  std::lock_guard<std::mutex> l(r.mu);
  for (uint32_t i = 0; i < hung.count; i++) {
    const uint8_t *at = r.img(kOpenEb).data() + kOpenerArea + size_t(hung.at + i) * kUnit;
    EXPECT_EQ(std::memcmp(at + 8, Rig::pattern(50 + i, 1, 1).data(), kSector), 0) << "sector " << 50 + i;
  }
}

// One round of the selector at a chosen time, as a table: what it
// queues, whether it wakes the groomer, and when it looks again.
TEST(GroomSelector, StepChoosesByUrgencyIdlenessAndTheOldestPass) {
  struct Case {
    const char *name;
    bool urgent;
    uint32_t idle_rate;
    uint32_t oldest_count;
    bool queued_before;      // groom work already queued
    int64_t queued_eb;       // -1: nothing new queued
    uint32_t reason;
    uint64_t next_after_us;  // next round, from now
  } cases[] = {
      {"space short, nothing queued: the fewest-valid LEB", true, 1, 0, false, 1, QOR_GROOM_REASON_SELECTED,
       QOR_SELECTOR_SPACE_US},
      {"space short, work queued: no new choice", true, 1, 0, true, -1, 0, QOR_SELECTOR_SPACE_US},
      {"not short, idle grooming off", false, 0, 0, false, -1, 0, QOR_GC_PERIOD_BUSY_US},
      {"not short, oldest pass due", false, 0, 1, false, 1, QOR_GROOM_REASON_OLDEST, QOR_GC_PERIOD_BUSY_US},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    half_valid(r);
    qor_gc *gc = r.gl.gc;
    qor_groom_selector *s = nullptr;
    ASSERT_EQ(qor_groom_selector_install(gc, &s), 0);
    gc->idle_groom_rate = c.idle_rate;
    gc->oldest_count = c.oldest_count;
    gc->urgent = c.urgent;
    if (c.queued_before) { ASSERT_EQ(qor_gc_queue_groom_leb(gc, 4, QOR_GROOM_REASON_SELECTED), 0); }
    const uint64_t now = 50000000;
    s->next_select = now;
    s->next_oldest = c.oldest_count ? now : now + 30000000;
    const int wakes = r.gl.world.groomer_wakes.load();
    const uint64_t next = qor_groom_selector_step(s, now);
    auto normal = r.gl.queue(QOR_GC_Q_NORMAL_GROOM);
    if (c.queued_eb < 0) {
      EXPECT_EQ(normal.size(), c.queued_before ? 1u : 0u);
    } else {
      ASSERT_EQ(normal.size(), 1u);
      EXPECT_EQ(normal[0], uint16_t(c.queued_eb));
      EXPECT_EQ(gc->reason[c.queued_eb], c.reason);
    }
    EXPECT_EQ(r.gl.world.groomer_wakes.load() - wakes, normal.empty() ? 0 : 1);
    EXPECT_EQ(next, now + c.next_after_us);
  }
}

// Space runs short: the selector thread wakes, chooses, and the groomer
// thread empties and reclaims what it chose, until nothing is left to
// gain.
TEST(GroomSelector, ThreadsReclaimWhenSpaceRunsShort) {
  Rig r;
  half_valid(r);
  r.real_wakeups();
  ASSERT_EQ(qor_groomer_start(r.gl.gc, 0, &r.io, qor_groomer_thread), 0);
  ASSERT_EQ(qor_groom_selector_start(r.gl.gc), 0);
  // Free space stays below the high-water mark whatever is reclaimed.
  r.gl.gc->high_water_delta = 1ull << 40;
  qor_gc_update_urgency(r.gl.gc, 0);
  EXPECT_TRUE(wait_for([&] {
    std::lock_guard<std::mutex> l(r.mu);
    return std::count(r.erased.begin(), r.erased.end(), 3) == 1;
  })) << ::testing::PrintToString(r.erased) << " rounds " << static_cast<qor_groom_selector *>(r.gl.gc->selector)->rounds;
  qor_groom_selector_stop(r.gl.gc);
  qor_groomer_stop(r.gl.gc, 0);
  for (uint64_t lba = 0; lba < 100; lba++) r.expect_sector(lba, lba < 50 ? 2 : 1);
}

}  // namespace
