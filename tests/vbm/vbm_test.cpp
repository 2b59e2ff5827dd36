// Validity bitmaps on media: the record as bytes (decoded here from the
// record table, not with the driver's struct), the writer's steps, the
// completion, invalidation of one EB's slot, and the round trip of random
// bitmaps through records, the tree rebuild and the rescan's loading.
#include <algorithm>
#include <map>
#include <random>
#include <vector>

#include "../log/log_test_support.h"
#include "kernel/log/bitmap/qor_log_vbm.h"
#include "kernel/log/vbm/qor_vbm.h"
#include "kernel/log/vbm/qor_vbm_record.h"
#include "kernel/log/vbm/qor_vbm_scan.h"

using namespace logtest;

namespace {

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new ObjEnvironment);

constexpr uint64_t kBase = 0xfffffffef70000ull;

// The record as the table gives it.
struct Decoded {
  uint16_t zero0, eb;
  uint32_t zero4;
  uint64_t position;
  bool padding_zero;
  std::vector<bool> bits;
};
Decoded decode(const std::vector<uint8_t> &rec, uint32_t sector, uint32_t blocks) {
  Decoded d{};
  d.zero0 = (uint16_t)get_le(&rec[0], 2);
  d.eb = (uint16_t)get_le(&rec[2], 2);
  d.zero4 = (uint32_t)get_le(&rec[4], 4);
  d.position = get_le(&rec[8], 8);
  d.padding_zero = true;
  for (uint32_t i = 16; i < sector; i++)
    if (rec[i]) d.padding_zero = false;
  d.bits.resize((size_t)blocks * 32768);
  for (size_t u = 0; u < d.bits.size(); u++) {
    const uint32_t word = (uint32_t)get_le(&rec[sector + (u >> 5) * 4], 4);
    d.bits[u] = (word >> (u & 31)) & 1;
  }
  return d;
}

// The tree (one entry per mapped sector), the device (sectors written),
// and the pipeline (writes started, completed on request).
struct Fake {
  qor_log_lebs *lebs = nullptr;
  std::map<uint64_t, uint64_t> tree;  // lba -> log address
  std::map<uint64_t, std::vector<uint8_t>> media;
  std::vector<qor_vbm_write *> started;
  std::vector<std::vector<uint8_t>> images;  // what each start carried
  std::vector<std::pair<uint64_t, uint64_t>> unmaps;
  std::vector<int> fails;
  uint16_t at_eb = 0;
  uint32_t at_unit = 0;
  int start_rc = 0;
  int unmap_rc = 0;
  int map_rc = 0;
  uint16_t fail_start_eb = 0xFFFF;

  static Fake *F(void *c) { return (Fake *)c; }
  static int append_point(void *c, uint16_t *eb, uint32_t *unit) {
    *eb = F(c)->at_eb;
    *unit = F(c)->at_unit;
    return 0;
  }
  static int start_write(void *c, qor_vbm_write *w) {
    Fake *f = F(c);
    if (f->start_rc < 0 || w->eb == f->fail_start_eb) return f->start_rc < 0 ? f->start_rc : -EIO;
    std::vector<uint8_t> img;
    const uint8_t *h = (const uint8_t *)&w->header;
    img.insert(img.end(), h, h + 16);
    const uint8_t *p = (const uint8_t *)w->padding;
    img.insert(img.end(), p, p + w->padding_bytes);
    for (uint32_t i = 0; i < w->blocks; i++) {
      const uint8_t *b = (const uint8_t *)w->block[i];
      img.insert(img.end(), b, b + 4096);
    }
    f->started.push_back(w);
    f->images.push_back(img);
    return 0;
  }
  static int tree_unmap(void *c, uint64_t lba, uint64_t n) {
    Fake *f = F(c);
    f->unmaps.push_back({lba, n});
    if (f->unmap_rc < 0) return f->unmap_rc;
    for (uint64_t k = 0; k < n; k++) f->tree.erase(lba + k);
    return 0;
  }
  static int tree_map(void *c, uint64_t lba, uint64_t n, uint64_t addr) {
    Fake *f = F(c);
    if (f->map_rc < 0) return f->map_rc;
    for (uint64_t k = 0; k < n; k++) f->tree[lba + k] = qor_log_lebs_addr_advance(f->lebs, addr, k);
    return 0;
  }
  // Runs of sectors whose log addresses follow each other one by one.
  static int enumerate(void *c, uint64_t lba, uint64_t n,
                       int (*on_extent)(void *, uint64_t, uint64_t, uint64_t), void (*on_empty)(void *),
                       void *arg) {
    Fake *f = F(c);
    auto it = f->tree.lower_bound(lba);
    uint64_t expect = lba;
    while (it != f->tree.end() && it->first < lba + n) {
      if (it->first != expect) on_empty(arg);
      uint64_t start = it->first, addr = it->second, len = 1;
      auto nx = std::next(it);
      while (nx != f->tree.end() && nx->first == start + len && nx->second == addr + len) {
        len++;
        nx++;
      }
      int rc = on_extent(arg, start, len, addr);
      if (rc < 0) return rc;
      expect = start + len;
      it = nx;
    }
    return 0;
  }
  static int read_sectors(void *c, uint64_t lba, uint32_t n, void *buf) {
    Fake *f = F(c);
    const uint32_t s = f->lebs->layout.sector_size;
    for (uint32_t k = 0; k < n; k++) {
      auto it = f->media.find(lba + k);
      if (it == f->media.end()) memset((uint8_t *)buf + (size_t)k * s, 0, s);
      else memcpy((uint8_t *)buf + (size_t)k * s, it->second.data(), s);
    }
    return 0;
  }
  static void fail_log(void *c, int reason) { F(c)->fails.push_back(reason); }

  // Completes started write i: its sectors reach the device and the
  // completion runs with the landing place given.
  void complete(qor_vbm *v, size_t i, int status, uint16_t eb, uint32_t unit) {
    qor_vbm_write *w = started[i];
    const uint32_t s = lebs->layout.sector_size;
    if (status == 0)
      for (uint32_t k = 0; k < w->packets; k++)
        media[w->lba + k] = std::vector<uint8_t>(images[i].begin() + (size_t)k * s, images[i].begin() + (size_t)(k + 1) * s);
    qor_vbm_write_done(v, w, status, eb, unit, lebs->layout.opener_area + unit * lebs->layout.unit_size);
  }
};

const qor_vbm_ops kOps = {Fake::append_point, Fake::start_write, Fake::tree_unmap, Fake::tree_map,
                          Fake::enumerate,    Fake::read_sectors, Fake::fail_log, nullptr};

// A log of 16 EBs whose order is `order` (the last one still written),
// with bitmaps on media and four writer contexts.
struct VbmLog : LebLog {
  Fake fake;
  qor_vbm_ops ops = kOps;
  qor_vbm vbm{};
  qor_vbm_write ctx[4]{};
  std::vector<uint16_t> ebs;

  explicit VbmLog(std::vector<uint16_t> order_, uint8_t enabled = 1) : LebLog(16), ebs(order_) {
    lebs.info.persistent_trim = 1;
    order(ebs);
    lebs.lebs[ebs.back()].func_state = QOR_LEB_FUNC_WRITING;
    EXPECT_EQ(qor_log_vbm_create(&lebs), 0);
    fake.lebs = &lebs;
    fake.at_eb = ebs.back();
    ops.ctx = &fake;
    EXPECT_EQ(qor_vbm_init(&vbm, &lebs, &ops, enabled), 0);
    for (auto &c : ctx) qor_vbm_add_context(&vbm, &c);
    qor_vbm_attach_lebs(&vbm);
  }
  ~VbmLog() {
    qor_vbm_destroy(&vbm);
    qor_log_vbm_destroy(&lebs);
  }
  uint64_t seq(uint16_t eb) const { return lebs.lebs[eb].sequence; }
  std::vector<uint16_t> list() const {
    std::vector<uint16_t> out;
    for (uint16_t e = vbm.list_head; e != QOR_VBM_NO_EB && out.size() < 20; e = vbm.leb[e].list_next) out.push_back(e);
    return out;
  }
  void randomize(uint16_t eb, std::mt19937_64 &rng, std::vector<bool> &bits) {
    bits.assign(kUnits, false);
    for (uint32_t u = 0; u < kUnits; u++) {
      bits[u] = rng() % 3 == 0;
      qor_log_vbm_assign(&lebs, eb, u, bits[u]);
    }
  }
};

TEST(VbmRecord, GeometryAndSlots) {
  struct Case {
    uint32_t units, sector, blocks, slot;
  } cases[] = {{450, 512, 1, 10}, {32768, 512, 1, 10}, {32769, 512, 2, 18}, {65536, 4096, 2, 4}, {70000, 4096, 3, 5}};
  for (const Case &c : cases) {
    const uint32_t b = qor_vbm_blocks(c.units);
    EXPECT_EQ(b, c.blocks) << c.units;
    EXPECT_EQ(qor_vbm_slot_sectors(b, c.sector), c.slot) << c.units << "/" << c.sector;
  }
  EXPECT_EQ(qor_vbm_slot_lba(10, 3), kBase + 30);
  EXPECT_EQ(qor_vbm_position(0x1c0, 0x1234567), (0x1c0ull << 24) | 0x234567);
}

TEST(VbmRecord, HeaderBytesAndCheck) {
  qor_vbm_record_header h;
  qor_vbm_header_fill(&h, 0x0a0b, 0x1122334455667788ull);
  uint8_t b[16];
  memcpy(b, &h, 16);
  const uint8_t want[16] = {0, 0, 0x0b, 0x0a, 0, 0, 0, 0, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
  EXPECT_EQ(memcmp(b, want, 16), 0);
  EXPECT_EQ(qor_vbm_header_check(&h, 0x0a0b), 0);
  EXPECT_EQ(qor_vbm_header_check(&h, 0x0a0c), -EIO);
  b[5] = 1;  // a nonzero reserved byte is no record
  memcpy(&h, b, 16);
  EXPECT_EQ(qor_vbm_header_check(&h, 0x0a0b), -EIO);
}

// The target lies used / 2 LEBs behind the tail: whole LEBs for an even
// count, half a LEB more for an odd one, never past the tail's record.
TEST(VbmTarget, HalfwayAlongTheUsedLog) {
  std::vector<uint16_t> order{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  VbmLog t(order);
  EXPECT_EQ(t.vbm.cursor, 6);  // the sixth LEB from the head
  EXPECT_EQ(t.vbm.target, (t.seq(6) << 24) | ((kUnits + 1) / 2));
  VbmLog e({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  EXPECT_EQ(e.vbm.target, e.seq(6) << 24);
  VbmLog one({4});  // the only LEB is the tail: the target is its own position
  EXPECT_EQ(one.vbm.target, one.seq(4) << 24);
  EXPECT_EQ(one.list(), std::vector<uint16_t>{4});
}

// The writer's steps over eleven LEBs (target in the sixth): each step
// starts at most two writes, oldest first, skips LEBs with a write started
// at the target, stops without free contexts, and ends at the first LEB
// whose record is current.
TEST(VbmWriter, StepsAsATable) {
  VbmLog t({3, 5, 7, 9, 11, 13, 2, 4, 6, 8, 10});
  t.fake.at_unit = 40;
  const uint64_t now = (t.seq(10) << 24) | 40;
  struct Step {
    std::vector<size_t> complete;  // writes completed before the step
    std::vector<uint16_t> writes;  // EBs whose records it starts
  } steps[] = {
      {{}, {3, 5}}, {{}, {7, 9}}, {{}, {}}, {{0, 1}, {11, 13}}, {{2, 3, 4, 5}, {}},
  };
  size_t seen = 0;
  for (size_t s = 0; s < std::size(steps); s++) {
    for (size_t i : steps[s].complete) t.fake.complete(&t.vbm, i, 0, 10, 100 + 9 * (uint32_t)i);
    const int n = qor_vbm_writer_step(&t.vbm);
    ASSERT_EQ((size_t)n, steps[s].writes.size()) << "step " << s;
    for (size_t k = 0; k < steps[s].writes.size(); k++) {
      qor_vbm_write *w = t.fake.started[seen + k];
      const uint16_t eb = steps[s].writes[k];
      EXPECT_EQ(w->eb, eb) << "step " << s;
      EXPECT_EQ(w->lba, kBase + eb * 10u);
      EXPECT_EQ(w->packets, 9u);
      Decoded d = decode(t.fake.images[seen + k], kSector, 1);
      EXPECT_EQ(d.eb, eb);
      EXPECT_EQ(d.position, now);
      EXPECT_EQ(d.zero0 | d.zero4, 0);
      EXPECT_TRUE(d.padding_zero);
      EXPECT_EQ(t.vbm.leb[eb].started_pos, now);
      EXPECT_EQ(t.vbm.leb[eb].in_flight, 1u);
    }
    seen += steps[s].writes.size();
  }
  // Completed records moved behind the LEBs still old, oldest first.
  EXPECT_EQ(t.list(), (std::vector<uint16_t>{2, 4, 6, 8, 10, 3, 5, 7, 9, 11, 13}));
  EXPECT_EQ(t.vbm.leb[3].media_pos, now);
  EXPECT_EQ(t.vbm.leb[3].location.eb, 10);
  EXPECT_EQ(t.vbm.leb[3].location.offset, kOpenerArea + 100 * kUnit);
  EXPECT_EQ(t.vbm.leb[3].in_flight, 0u);
  // The records' own units are valid, and the slots map to them.
  for (uint32_t u = 100; u < 100 + 6 * 9; u++) EXPECT_EQ(qor_log_vbm_test(&t.lebs, 10, u), 1) << u;
  EXPECT_EQ(t.fake.tree.at(kBase + 50), 16 + 10ull * t.lebs.layout.stride + 109);
  EXPECT_TRUE(t.fake.fails.empty());
  EXPECT_EQ(qor_vbm_pending_before(&t.vbm, now), 1);  // EB 2 is still old
}

// A write whose start fails leaves nothing behind; the next step retries.
TEST(VbmWriter, FailedStartIsUndone) {
  VbmLog t({3, 5, 7, 9, 11});
  t.fake.fail_start_eb = 3;
  const uint64_t before = t.vbm.leb[3].started_pos;
  EXPECT_EQ(qor_vbm_writer_step(&t.vbm), 1);  // EB 3 fails, EB 5 starts
  EXPECT_EQ(t.fake.started.size(), 1u);
  EXPECT_EQ(t.fake.started[0]->eb, 5);
  EXPECT_EQ(t.vbm.leb[3].started_pos, before);
  EXPECT_EQ(t.vbm.leb[3].in_flight, 0u);
  t.fake.fail_start_eb = 0xFFFF;
  EXPECT_EQ(qor_vbm_writer_step(&t.vbm), 2);  // EB 3 again, then EB 7
  EXPECT_EQ(t.fake.started[1]->eb, 3);
  EXPECT_EQ(t.fake.started[2]->eb, 7);
  // The failed start gave its context back: three in use, one free.
  int free_count = 0;
  for (qor_vbm_write *w = t.vbm.free; w; w = w->next_free) free_count++;
  EXPECT_EQ(free_count, 1);
}

// A record write that fails, or whose tree update fails, fails the log and
// keeps the LEB's record as it was; the context is free again.
TEST(VbmWriter, FailedCompletionFailsTheLog) {
  for (int which = 0; which < 2; which++) {
    VbmLog t({3, 5, 7, 9, 11});
    ASSERT_EQ(qor_vbm_writer_step(&t.vbm), 2);
    if (which == 1) t.fake.map_rc = -ENOMEM;
    t.fake.complete(&t.vbm, 0, which == 0 ? -EIO : 0, 11, 0);
    EXPECT_EQ(t.fake.fails, std::vector<int>{7}) << which;
    EXPECT_EQ(t.vbm.leb[3].media_pos, t.seq(3) << 24);
    EXPECT_EQ(t.vbm.leb[3].location.eb, QOR_VBM_NO_EB);
    EXPECT_EQ(t.vbm.leb[3].in_flight, 0u);
    EXPECT_EQ(t.list().front(), 3);
    EXPECT_EQ(qor_log_vbm_test(&t.lebs, 11, 0), 0);
  }
}

// Invalidation unmaps exactly the EB's slot; a failure fails the log.
TEST(VbmInvalidate, ClearsExactlyItsSlot) {
  VbmLog t({3, 5, 7, 9, 11});
  for (uint64_t s = kBase; s < kBase + 16 * 10; s++) t.fake.tree[s] = 16 + s - kBase;
  ASSERT_EQ(qor_vbm_invalidate_eb(&t.vbm, 5), 0);
  ASSERT_EQ(t.fake.unmaps.size(), 1u);
  EXPECT_EQ(t.fake.unmaps[0], (std::pair<uint64_t, uint64_t>{kBase + 50, 9}));
  for (uint64_t s = kBase; s < kBase + 16 * 10; s++) {
    const bool gone = s >= kBase + 50 && s < kBase + 59;
    EXPECT_EQ(t.fake.tree.count(s), gone ? 0u : 1u) << s - kBase;
  }
  t.fake.unmap_rc = -EIO;
  EXPECT_EQ(qor_vbm_forget_eb(&t.vbm, 7), -EIO);
  EXPECT_EQ(t.fake.fails, std::vector<int>{7});
  t.fake.unmap_rc = 0;
  t.vbm.leb[7].location = qor_vbm_location{1, 3, 0};
  EXPECT_EQ(qor_vbm_forget_eb(&t.vbm, 7), 0);
  EXPECT_EQ(t.vbm.leb[7].location.eb, QOR_VBM_NO_EB);
  EXPECT_EQ(t.vbm.leb[7].media_pos, 0u);
}

// With the bitmaps off nothing reaches the tree, the device or the pipeline.
TEST(VbmOff, EveryOperationReturnsAtOnce) {
  VbmLog t({3, 5, 7}, 0);
  EXPECT_EQ(qor_vbm_writer_step(&t.vbm), 0);
  EXPECT_EQ(qor_vbm_invalidate_eb(&t.vbm, 3), 0);
  EXPECT_EQ(qor_vbm_rebuild(&t.vbm, 0), 0);
  EXPECT_EQ(qor_vbm_remove_eb(&t.vbm, 3, 1), 0);
  EXPECT_EQ(qor_vbm_pending_before(&t.vbm, ~0ull), 0);
  qor_vbm_scan sc;
  qor_vbm_scan_begin(&sc, &t.vbm);
  EXPECT_EQ(sc.staging_eb, QOR_VBM_NO_EB);
  EXPECT_EQ(qor_vbm_read_block(&sc, 3), 0);
  EXPECT_EQ(qor_vbm_scan_test_packet(&sc, kOpenerArea), 1);
  EXPECT_TRUE(t.fake.started.empty() && t.fake.unmaps.empty());
}

// Removal moves the cursor on and keeps the distance counted from the head.
TEST(VbmRemove, CursorAndList) {
  VbmLog t({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
  ASSERT_EQ(t.vbm.cursor, 6);
  ASSERT_EQ(t.vbm.distance, 5u);
  // One LEB before the cursor goes: the distance drops, and the target for
  // one LEB fewer moves the cursor on by one again.
  ASSERT_EQ(qor_vbm_remove_eb(&t.vbm, 1, 0), 0);
  EXPECT_EQ(t.vbm.cursor, 7);
  EXPECT_EQ(t.vbm.distance, 5u);
  // The cursor LEB itself goes: the cursor moves to its successor.
  ASSERT_EQ(qor_vbm_remove_eb(&t.vbm, 7, 0), 0);
  EXPECT_EQ(t.vbm.cursor, 8);
  EXPECT_EQ(t.vbm.distance, 5u);
  auto l = t.list();
  EXPECT_EQ(std::count(l.begin(), l.end(), 1), 0);
  EXPECT_EQ(std::count(l.begin(), l.end(), 7), 0);
  EXPECT_EQ(l.size(), 9u);
}

// A record taken while the append point was inside the EB it describes
// speaks only for the units before that point: the later ones test valid
// whatever its bits say (they were written after it), the earlier ones
// answer from its bits.
TEST(VbmScan, RecordSpeaksOnlyForUnitsBeforeItsPosition) {
  VbmLog t({3, 5, 7});
  constexpr uint32_t kAt = 100;
  for (uint32_t u = 0; u < kUnits; u++) qor_log_vbm_assign(&t.lebs, 5, u, u < kAt && u % 2 == 0);
  t.fake.at_eb = 5;
  t.fake.at_unit = kAt;
  qor_vbm_write w{};
  ASSERT_EQ(qor_vbm_write_eb(&t.vbm, &w, 5), 0);
  ASSERT_EQ(t.fake.started.size(), 1u);
  t.fake.complete(&t.vbm, 0, 0, 7, 10);
  ASSERT_EQ(t.vbm.leb[5].media_pos, qor_vbm_position(t.seq(5), kAt));

  qor_vbm fresh{};
  ASSERT_EQ(qor_vbm_init(&fresh, &t.lebs, &t.ops, 1), 0);
  qor_vbm_attach_lebs(&fresh);
  ASSERT_EQ(qor_vbm_rebuild(&fresh, 0), 0);
  ASSERT_EQ(fresh.leb[5].location.eb, 7);
  qor_vbm_scan sc;
  qor_vbm_scan_begin(&sc, &fresh);
  ASSERT_NE(sc.staging_eb, QOR_VBM_NO_EB);
  ASSERT_EQ(qor_vbm_read_block(&sc, 5), 0);
  ASSERT_EQ(sc.loaded, 1);
  for (uint32_t u = 0; u < kUnits; u++) {
    const int want = u >= kAt || u % 2 == 0;
    ASSERT_EQ(qor_vbm_scan_test_packet(&sc, kOpenerArea + u * kUnit), want) << u;
  }
  qor_vbm_destroy(&fresh);
}

// Random bitmaps written as records, then a fresh start: the rebuild finds
// the records in the tree and their positions on the device, and the
// rescan's loading puts each record's bits into the staging EB equal to
// the original, leaving the described EB's own bitmap alone.
TEST(VbmRoundTrip, RandomBitmapsThroughRecordsAndRebuild) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 4; round++) {
    VbmLog t({3, 5, 7, 9, 11, 13, 2, 4, 6, 8, 10});
    std::map<uint16_t, std::vector<bool>> orig;
    for (uint16_t eb : t.ebs)
      if (eb != 10) t.randomize(eb, rng, orig[eb]);
    // Write records of six LEBs, landing in EB 10 one after another; the
    // last one crosses from EB 8 into EB 10 (the next in log order).
    std::vector<uint16_t> wrote;
    uint32_t unit = 5;  // EB 10's first units take the record that crosses into it
    t.fake.at_unit = 7;
    while (qor_vbm_writer_step(&t.vbm) > 0) {
      while (wrote.size() < t.fake.started.size()) {
        const size_t i = wrote.size();
        wrote.push_back(t.fake.started[i]->eb);
        if (i == 5) t.fake.complete(&t.vbm, i, 0, 8, kUnits - 4);
        else t.fake.complete(&t.vbm, i, 0, 10, unit);
        unit += 9;
      }
    }
    ASSERT_EQ(wrote, (std::vector<uint16_t>{3, 5, 7, 9, 11, 13}));
    // The EB records landed on were marked valid: refresh what they hold.
    for (auto &[eb, bits] : orig)
      for (uint32_t u = 0; u < kUnits; u++) bits[u] = qor_log_vbm_test(&t.lebs, eb, u);
    // A stale mapping in the slot of a LEB without record, and a record
    // of the LEB being written: both leave the tree.
    t.fake.tree[kBase + 2 * 10] = 16 + 5;
    for (uint64_t k = 0; k < 9; k++) t.fake.tree[kBase + 10 * 10 + k] = 16 + 10ull * t.lebs.layout.stride + 300 + k;

    qor_vbm fresh{};
    ASSERT_EQ(qor_vbm_init(&fresh, &t.lebs, &t.ops, 1), 0);
    qor_vbm_attach_lebs(&fresh);
    ASSERT_EQ(qor_vbm_rebuild(&fresh, 0), 0);
    for (uint16_t eb : t.ebs) {
      const bool has = std::count(wrote.begin(), wrote.end(), eb) > 0;
      EXPECT_EQ(fresh.leb[eb].location.eb, has ? t.vbm.leb[eb].location.eb : QOR_VBM_NO_EB) << eb;
      EXPECT_EQ(fresh.leb[eb].location.offset, has ? t.vbm.leb[eb].location.offset : 0u) << eb;
      EXPECT_EQ(fresh.leb[eb].media_pos, t.vbm.leb[eb].media_pos) << eb;
      if (!has) {
        EXPECT_EQ(t.fake.tree.count(qor_vbm_slot_lba(10, eb)), 0u) << eb;
      }
    }
    EXPECT_EQ(t.fake.tree.count(kBase + 20), 0u);
    // Sorted by media position: the LEBs without record first, in log order.
    std::vector<uint16_t> l;
    for (uint16_t e = fresh.list_head; e != QOR_VBM_NO_EB && l.size() < 20; e = fresh.leb[e].list_next) l.push_back(e);
    EXPECT_EQ(l, (std::vector<uint16_t>{2, 4, 6, 8, 10, 3, 5, 7, 9, 11, 13}));
    EXPECT_EQ(fresh.list_tail, 13);

    qor_vbm_scan sc;
    qor_vbm_scan_begin(&sc, &fresh);
    ASSERT_EQ(sc.staging_eb, 1);  // the first erased EB
    for (uint16_t eb : t.ebs) {
      if (eb == 10) continue;
      ASSERT_EQ(qor_vbm_scan_drop_eb_blocks(&sc), 0);
      ASSERT_EQ(qor_vbm_read_block(&sc, eb), 0);
      const bool has = std::count(wrote.begin(), wrote.end(), eb) > 0;
      EXPECT_EQ(sc.loaded, has ? 1 : 0) << eb;
      for (uint32_t u = 0; u < kUnits; u++) {
        const int want = has ? (int)orig[eb][u] : 1;
        ASSERT_EQ(qor_vbm_scan_test_packet(&sc, kOpenerArea + u * kUnit + 3), want) << eb << ":" << u;
        ASSERT_EQ(qor_log_vbm_test(&t.lebs, eb, u), (int)orig[eb][u]);
      }
    }
    qor_vbm_destroy(&fresh);
  }
}

}  // namespace
