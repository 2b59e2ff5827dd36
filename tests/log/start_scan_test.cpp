// The EB opener scan at pipeline start over hand-built EB images: openers of
// both versions, worn EBs, erased EBs (nothing written, or an erased
// opener), EBs whose header or opener area cannot be read, other opcodes,
// EBs the LEB map excludes; the seeding by the first EB read; and the two
// erase-count fix-ups.
#include <map>
#include <set>

#include "eb_image.h"
#include "kernel/log/scan/qor_eb_start_scan.h"
#include "log_object_support.h"

using namespace logtest;

namespace {

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new ObjEnvironment);

constexpr uint32_t kBanks = 4;

// The pipeline's side of the scan over an image.
struct ScanRig {
  Image image;
  std::vector<qor_eb_row> rows;
  std::set<uint16_t> unusable;
  std::multiset<uint16_t> resets, eq_resets, layout_updates, size_changes;
  std::map<std::pair<uint16_t, uint32_t>, std::vector<uint8_t>> bank_values;
  std::vector<uint16_t> opener_reads;
  qor_eb_start_source src{};

  explicit ScanRig(uint32_t ebs) : rows(ebs) {
    src.ctx = this;
    src.eb_count = ebs;
    src.ecc_chunk = kChunk;
    src.banks = kBanks;
    src.wear_limit = 3000;
    src.rows = rows.data();
    src.eb_usable = [](void *c, uint16_t eb) -> int { return self(c)->unusable.count(eb) ? 0 : 1; };
    src.read_first_header = [](void *c, uint16_t eb) -> int {
      std::vector<uint8_t> page(kPageBytes);
      int r = self(c)->image.copy(eb, 0, page.data());
      if (r) return r;
      return page[0] == 0xFF ? -ENOENT : 0;
    };
    src.read_sync = [](void *c, uint16_t eb, void *buf, uint32_t len) -> int {
      ScanRig *s = self(c);
      s->opener_reads.push_back(eb);
      std::vector<uint8_t> page(kPageBytes);
      for (uint32_t off = 0; off < len; off += kPageBytes) {
        int r = s->image.copy(eb, off / kPageBytes, page.data());
        if (r) return r;
        memcpy((uint8_t *)buf + off, page.data(), std::min(kPageBytes, len - off));
      }
      return 0;
    };
    src.reset_error_stats = [](void *c, uint16_t eb) { self(c)->resets.insert(eb); };
    src.eq_reset = [](void *c, uint16_t eb) { self(c)->eq_resets.insert(eb); };
    src.sizes_changed = [](void *c, uint16_t eb) { self(c)->size_changes.insert(eb); };
    src.update_bank_layout = [](void *c, uint16_t eb) { self(c)->layout_updates.insert(eb); };
    src.set_bank_values = [](void *c, uint16_t eb, uint32_t bank, const uint8_t v[8]) {
      self(c)->bank_values[{eb, bank}] = std::vector<uint8_t>(v, v + 8);
    };
  }
  static ScanRig *self(void *c) { return (ScanRig *)c; }

  // An EB written with an opener of these fields (and bank values 0xB0+EB).
  void opener(uint16_t eb, uint32_t erase_count, uint32_t time_stamp, uint16_t version, uint8_t flags) {
    EbWriter w(eb);
    OpenerFields f;
    f.ebo_eb = eb;
    f.erase_count = erase_count;
    f.time_stamp = time_stamp;
    f.version = version;
    auto o = encode_opener(f);
    o[9] = flags;
    for (uint32_t i = 0; i < 64; i++) o[28 + i] = (uint8_t)(0xB0 + eb + i / 8);
    memcpy(&w.bytes[kChunk], o.data(), o.size());
    w.entry(0x90, 5);
    image.ebs[eb] = w.bytes;
  }
  // An EB whose opener byte is `op` (0xFF: an erased opener after a written lead chunk).
  void opcode(uint16_t eb, uint8_t op) {
    EbWriter w(eb);
    w.bytes[kChunk] = op;
    image.ebs[eb] = w.bytes;
  }
};

TEST(StartScan, EveryKindOfEb) {
  ScanRig s(9);
  for (auto &r : s.rows) r = qor_eb_row_with(kEbBytes, 1, 2);
  s.unusable = {0};
  s.opener(1, 300, 30, 0x0500, 2);  // damaged header: skipped
  s.image.bad.insert({1, 0});
  s.opener(2, 500, 77, 0x0500, 3);  // worn, first open: seeds the others
  // EB 3 has nothing written.
  s.opener(4, 900, 88, 0x0300, 3);  // older version: counts only
  s.opener(5, 700, 99, 0x0500, 2);  // opener area unreadable
  s.image.bad.insert({5, 2});
  s.opcode(6, 0x90);                // not an opener
  s.opcode(7, 0xFF);                // erased opener
  s.opener(8, 800, 66, 0x0500, 2);
  ASSERT_EQ(qor_eb_read_openers_at_start(&s.src, 0), 0);

  const uint32_t ec[9] = {500, 500, 500, 500, 900, 500, 500, 500, 800};
  const uint32_t ts[9] = {77, 77, 77, 77, 88, 77, 77, 77, 66};
  for (uint16_t eb = 0; eb < 9; eb++) {
    EXPECT_EQ(s.rows[eb].erase_count, ec[eb]) << eb;
    EXPECT_EQ(s.rows[eb].time_stamp, ts[eb]) << eb;
    EXPECT_EQ((s.rows[eb].flags & QOR_EB_ROW_WORN) != 0, eb == 2) << eb;
  }
  EXPECT_EQ(s.resets, (std::multiset<uint16_t>{1, 3, 3, 7}));
  EXPECT_EQ(s.size_changes, std::multiset<uint16_t>{2});
  EXPECT_EQ(s.layout_updates, (std::multiset<uint16_t>{2, 8}));
  // Bank values only from new openers, bank b from opener bytes 28 + 8b.
  std::set<std::pair<uint16_t, uint32_t>> banks;
  for (auto &[k, v] : s.bank_values) {
    banks.insert(k);
    EXPECT_EQ(v, std::vector<uint8_t>(8, (uint8_t)(0xB0 + k.first + k.second)));
  }
  std::set<std::pair<uint16_t, uint32_t>> want;
  for (uint16_t eb : {2, 8})
    for (uint32_t b = 0; b < kBanks; b++) want.insert({eb, b});
  EXPECT_EQ(banks, want);
  // The excluded EB and the EB with a damaged header are never read.
  EXPECT_EQ(s.opener_reads, (std::vector<uint16_t>{2, 4, 5, 6, 7, 8}));
  // The first open is remembered: a second scan recomputes no layout.
  s.layout_updates.clear();
  ASSERT_EQ(qor_eb_read_openers_at_start(&s.src, 0), 0);
  EXPECT_TRUE(s.layout_updates.empty());
}

TEST(StartScan, FirstUsableEbErasedSeedsItsOwnValues) {
  struct Case {
    const char *name;
    uint32_t wear_limit;
    bool worn;
  } cases[] = {{"wear limit", 3000, true}, {"no wear limit", 0, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ScanRig s(5);
    s.src.wear_limit = c.wear_limit;
    s.unusable = {0}; // never read, but seeded
    for (auto &r : s.rows) r = qor_eb_row_with(kEbBytes, 9, 9);
    s.rows[1].erase_count = 42;
    s.rows[1].time_stamp = 5;
    // EB 1 erased (nothing written), EB 3 worn.
    s.opener(3, 7, 8, 0x0500, 3);
    ASSERT_EQ(qor_eb_read_openers_at_start(&s.src, 0), 0);
    const uint32_t ec[5] = {42, 42, 42, 7, 42};
    for (uint16_t eb = 0; eb < 5; eb++) EXPECT_EQ(s.rows[eb].erase_count, ec[eb]) << eb;
    EXPECT_EQ(s.rows[4].time_stamp, 5u);
    EXPECT_EQ((s.rows[3].flags & QOR_EB_ROW_WORN) != 0, c.worn);
  }
  ScanRig s(3);
  EXPECT_EQ(qor_eb_read_openers_at_start(&s.src, 1), -EINVAL); // no merge in this system
}

TEST(StartScan, UnknownErasecountsTakeTheAverageOfTheKnown) {
  const uint32_t U = QOR_EB_ERASE_COUNT_UNKNOWN;
  struct Case {
    std::vector<uint32_t> before, after;
  } cases[] = {
      {{U, 10, 21, U, 1000}, {15, 10, 21, 15, 1000}}, // EB 4 is excluded: not counted, not filled
      {{U, U, U, U, U}, {U, U, U, U, U}},             // nothing known: nothing changes
      {{3, 4, 5, 6, U}, {3, 4, 5, 6, U}},
  };
  for (const Case &c : cases) {
    ScanRig s(5);
    s.unusable = {4};
    for (uint16_t eb = 0; eb < 5; eb++) s.rows[eb].erase_count = c.before[eb];
    qor_eb_fill_unknown_erase_counts(&s.src);
    for (uint16_t eb = 0; eb < 5; eb++) EXPECT_EQ(s.rows[eb].erase_count, c.after[eb]) << eb;
  }
}

TEST(StartScan, ErasedAndCorruptLebsGetUnknownCounts) {
  ObjLog t;
  for (uint16_t eb = 1; eb < 16; eb++) t.rows[eb].erase_count = eb;
  t.attach({2, 3});
  t.log.lebs.lebs[5].func_state = QOR_LEB_FUNC_CORRUPT;
  t.log.lebs.lebs[6].func_state = QOR_LEB_FUNC_RETIRED;
  qor_log_mark_erase_counts_unknown(&t.log);
  for (uint16_t eb = 1; eb < 16; eb++) {
    const bool unknown = eb != 2 && eb != 3 && eb != 6;
    EXPECT_EQ(t.rows[eb].erase_count, unknown ? QOR_EB_ERASE_COUNT_UNKNOWN : eb) << eb;
  }
}

} // namespace
