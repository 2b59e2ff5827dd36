// The LEB map over an in-memory media double that keeps what each page was
// programmed with (erased pages read as 0xFF), can make an EB unreadable
// and counts programs and erases per EB. The media event log's stream is a
// double too: a tail entity count per EB (negative = unreadable) and a
// load result per EB.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kernel/brellan/lebmap/brellan_lebmap.h"
#include "kernel/brellan/lebmap/brellan_lebmap_copy.h"
#include "kernel/brellan/lebmap/brellan_lebmap_header.h"
#include "kernel/brellan/lebmap/brellan_lebmap_probe.h"
#include "kernel/brellan/lebmap/brellan_lebmap_store.h"
#include "kernel/port/shim/kqor_mem.h"
#include "platform/klog.h"

namespace {

constexpr uint32_t kEbs = 64, kPage = 36864, kC = 512, kPages = 16;

struct Media {
  std::map<std::pair<uint16_t, uint16_t>, std::vector<uint8_t>> pages;
  std::set<uint16_t> unreadable;    // until the EB is erased
  std::set<uint16_t> fail_program;  // every program fails
  std::map<uint16_t, int> programs, erases;
  bool attached = false, bad = false;
  int reduced = 0;
  uint64_t now = 100ull * 86400;
  // The event log's double.
  std::map<uint16_t, int> tail;  // absent: 0
  std::map<uint16_t, int> load_result;
  std::vector<uint16_t> loaded;
  int appends = 0;
  int noted = 0;    // errors the event log noted on map EBs, not yet recorded
  int recorded = 0;  // record_noted calls that recorded some

  static Media *of(void *c) { return static_cast<Media *>(c); }
  brellan_lebmap_media_ops ops() {
    brellan_lebmap_media_ops o{};
    o.ctx = this;
    o.read = [](void *c, uint16_t eb, uint16_t pg, uint32_t off, void *buf, uint32_t len) {
      Media *m = of(c);
      if (m->unreadable.count(eb)) return -1024;
      auto it = m->pages.find({eb, pg});
      for (uint32_t i = 0; i < len; i++)
        static_cast<uint8_t *>(buf)[i] = it == m->pages.end() || off + i >= it->second.size() ? 0xFF : it->second[off + i];
      return 0;
    };
    o.program = [](void *c, uint16_t eb, uint16_t pg, const void *buf, uint32_t len) {
      Media *m = of(c);
      m->programs[eb]++;
      if (m->fail_program.count(eb)) return -5;
      auto &v = m->pages[{eb, pg}];
      if (!v.empty()) return -5;  // programming a page twice without an erase
      v.assign(static_cast<const uint8_t *>(buf), static_cast<const uint8_t *>(buf) + len);
      return 0;
    };
    o.erase = [](void *c, uint16_t eb) {
      Media *m = of(c);
      m->erases[eb]++;
      m->unreadable.erase(eb);
      for (auto it = m->pages.begin(); it != m->pages.end();)
        it = it->first.first == eb ? m->pages.erase(it) : std::next(it);
      return 0;
    };
    o.page_bytes = [](void *, uint16_t, uint16_t) { return kPage; };
    o.channel_bad = [](void *c) { return of(c)->bad; };
    o.attached = [](void *c) { return of(c)->attached; };
    o.wall_seconds = [](void *c) { return of(c)->now; };
    o.reduced_write = [](void *c, int) { of(c)->reduced++; };
    return o;
  }
  brellan_lebmap_mel_ops mel() {
    brellan_lebmap_mel_ops o{};
    o.ctx = this;
    o.find_tail = [](void *c, brellan_lebmap *, uint16_t eb, uint16_t *next) {
      *next = 1;
      auto it = of(c)->tail.find(eb);
      return it == of(c)->tail.end() ? 0 : it->second;
    };
    o.load = [](void *c, brellan_lebmap *, uint16_t eb) {
      of(c)->loaded.push_back(eb);
      auto it = of(c)->load_result.find(eb);
      return it == of(c)->load_result.end() ? 0 : it->second;
    };
    o.append = [](void *c, brellan_lebmap *, uint32_t, bool) {
      of(c)->appends++;
      return 0;
    };
    o.record_noted = [](void *c, brellan_lebmap *) {
      if (of(c)->noted == 0) return 0;
      of(c)->noted = 0;
      of(c)->recorded++;
      return 1;
    };
    return o;
  }
  // Byte of the copy page of eb (page 0, after the header chunk).
  uint8_t *copy_byte(uint16_t eb, uint32_t off) { return &pages[{eb, 0}][kC + off]; }
  void put32(uint16_t eb, uint32_t off, uint32_t v) {
    for (int i = 0; i < 4; i++) copy_byte(eb, off)[i] = uint8_t(v >> (8 * i));
  }
};

brellan_lebmap_geom geometry(uint32_t banks = 2) {
  brellan_lebmap_geom g{};
  g.eb_count = kEbs;
  g.banks = banks;
  g.planes = 1;
  g.pads = 8;
  g.data_pads = 7;
  g.header_pads = 1;
  g.pad_page_bytes = 4608;
  g.chunk_media = 520;
  g.chunk_data = kC;
  g.align = 8;
  g.min_good_pads = 4;
  g.pages_per_eb = kPages;
  g.split_mode = 2;
  return g;
}

class LebMap : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { iqor_init_memory(); }
  void TearDown() override {
    for (auto *m : maps_) brellan_lebmap_free(m);
  }
  brellan_lebmap *Map(Media &md, uint32_t banks = 2) {
    brellan_lebmap *m = nullptr;
    auto g = geometry(banks);
    auto ops = md.ops();
    auto mel = md.mel();
    EXPECT_EQ(brellan_lebmap_alloc(&m, &g, "wyc0", &ops, &mel), 0);
    if (m) maps_.push_back(m);
    return m;
  }
  // A media with both copies written by a fresh map whose event-log image
  // starts with `tag`.
  void Persisted(Media &md, uint8_t tag = 0x5A) {
    brellan_lebmap *m = Map(md);
    std::memset(m->image[0] + BRELLAN_LEBMAP_OFF_MEL, tag, BRELLAN_LEBMAP_MEL_IMAGE_BYTES);
    std::memset(m->image[1] + BRELLAN_LEBMAP_OFF_MEL, tag, BRELLAN_LEBMAP_MEL_IMAGE_BYTES);
    ASSERT_EQ(brellan_lebmap_persist(m, true), 0);
    ASSERT_EQ(md.reduced, 0);
    ASSERT_EQ(m->copy_eb[0], 0);
    ASSERT_EQ(m->copy_eb[1], 1);
  }
  std::vector<brellan_lebmap *> maps_;
};

TEST_F(LebMap, PersistedCopiesLoadBackWithTheirImageAndStatus) {
  Media md;
  Persisted(md, 0xA7);
  EXPECT_EQ(md.erases[0], 1);
  EXPECT_EQ(md.erases[1], 1);
  md.programs.clear();
  md.erases.clear();
  brellan_lebmap *m = Map(md);
  ASSERT_EQ(brellan_lebmap_load(m), 0);
  EXPECT_EQ(m->copy_eb[0], 0);
  EXPECT_EQ(m->copy_eb[1], 1);
  EXPECT_EQ(m->valid[0], 1u);
  EXPECT_EQ(m->valid[1], 1u);
  EXPECT_EQ(m->next_page[0], 1);
  EXPECT_EQ(brellan_lebmap_get_eb_status(m, 0), BRELLAN_EB_MAP_COPY);
  EXPECT_EQ(brellan_lebmap_get_eb_status(m, 1), BRELLAN_EB_MAP_COPY);
  EXPECT_EQ(brellan_lebmap_get_eb_status(m, 2), BRELLAN_EB_USABLE);
  EXPECT_EQ(brellan_lebmap_get_eb_status(m, kEbs), BRELLAN_EB_RETIRED);
  EXPECT_EQ(m->image[1][BRELLAN_LEBMAP_OFF_MEL + 100], 0xA7);
  EXPECT_EQ(brellan_lebmap_le32(m->image[0] + BRELLAN_LEBMAP_OFF_VERSION), BRELLAN_LEBMAP_VERSION);
  EXPECT_EQ(brellan_lebmap_le32(m->image[0] + BRELLAN_LEBMAP_OFF_DAY), 100u);
  // The randomizer seed of the copy EB came back from its header chunk.
  EXPECT_NE(m->rec[0][BRELLAN_LEBMAP_W_SEED], 0u);
  EXPECT_EQ(md.programs.size(), 0u) << "a load of two agreeing copies writes nothing";
  EXPECT_EQ(md.erases.size(), 0u);
  EXPECT_EQ(md.loaded, std::vector<uint16_t>{0});
}

// How the load treats the two copies: which copy's stream is loaded, which
// copy is rewritten, the result and the message.
struct LoadCase {
  const char *name;
  void (*damage)(Media &);
  int result;
  int selected_eb;          // the EB whose stream is loaded (-1: none)
  std::set<uint16_t> rewritten;
  const char *message;
};

const LoadCase kLoadCases[] = {
    {"both_good", [](Media &) {}, 0, 0, {}, nullptr},
    {"primary_unreadable", [](Media &m) { m.unreadable.insert(0); }, 0, 1, {0},
     "first located copy of LEB map @ 1 is *not* primary, assuming primary @ 0 is corrupted."},
    {"primary_bad_magic", [](Media &m) { *m.copy_byte(0, 0) ^= 1; }, 0, 1, {0}, "is *not* primary"},
    {"shadow_unreadable", [](Media &m) { m.unreadable.insert(1); }, 0, 0, {1},
     "primary LEB block @ 0 points to invalid shadow LEB @ 1"},
    {"shadow_erased", [](Media &m) { m.pages.erase({1, 0}); }, 0, 0, {1}, "points to invalid shadow"},
    {"copies_disagree",
     [](Media &m) {
       m.put32(1, BRELLAN_LEBMAP_OFF_PRIMARY, 1);
       m.put32(1, BRELLAN_LEBMAP_OFF_SHADOW, 0);
     },
     0, 0, {1}, "disagree as to LEB block locations; trusting primary."},
    {"primary_has_more_events",
     [](Media &m) {
       m.tail[0] = 6;
       m.tail[1] = 4;
     },
     0, 0, {1}, "map sizes differ, selected 0"},
    {"shadow_has_more_events",
     [](Media &m) {
       m.tail[0] = 4;
       m.tail[1] = 6;
     },
     0, 1, {0}, "map sizes differ, selected 1"},
    {"primary_stream_unreadable", [](Media &m) { m.tail[0] = -5; }, 0, 1, {0}, "map sizes differ, selected 1"},
    {"both_streams_unreadable",
     [](Media &m) {
       m.tail[0] = -5;
       m.tail[1] = -5;
     },
     -5, -1, {}, "failed to read either copy of the LEB map."},
    {"selected_stream_fails_to_load_other_taken", [](Media &m) { m.load_result[0] = -22; }, 0, 1, {0}, nullptr},
    {"both_streams_fail_to_load",
     [](Media &m) {
       m.load_result[0] = -22;
       m.load_result[1] = -22;
     },
     -22, -1, {}, "error loading mel from any valid lebmap."},
    {"no_copy", [](Media &m) { m.pages.clear(); }, -2, -1, {}, "Error: no LEB map found."},
    {"old_version",
     [](Media &m) {
       m.put32(0, BRELLAN_LEBMAP_OFF_VERSION, 4);
       m.put32(1, BRELLAN_LEBMAP_OFF_VERSION, 4);
     },
     -22, -1, {}, nullptr},
    {"geometry_mismatch",
     [](Media &m) {
       m.put32(0, 24, 4);
       m.put32(1, 24, 4);
     },
     -2, -1, {}, "LEB Map has geometry mismatch num banks 4 != 2"},
    {"copy_names_eb_outside_map",
     [](Media &m) {
       m.put32(0, BRELLAN_LEBMAP_OFF_SHADOW, kEbs + 3);
       m.put32(1, BRELLAN_LEBMAP_OFF_PRIMARY, kEbs + 3);
     },
     -2, -1, {}, "EB mismatch!"},
};

class LoadTable : public LebMap, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(LoadTable, ChoosesAndRepairsCopies) {
  const LoadCase &c = GetParam();
  Media md;
  Persisted(md);
  c.damage(md);
  md.programs.clear();
  md.erases.clear();
  md.loaded.clear();
  brellan_lebmap *m = Map(md);
  const uint64_t mark = platform_klog_mark();
  EXPECT_EQ(brellan_lebmap_load(m), c.result);
  if (c.message) {
    EXPECT_GE(platform_klog_count_since(mark, c.message), 1u) << c.message;
  }
  std::set<uint16_t> rewritten;
  for (auto &[eb, n] : md.erases) rewritten.insert(eb);
  EXPECT_EQ(rewritten, c.rewritten);
  if (c.selected_eb >= 0) {
    ASSERT_FALSE(md.loaded.empty());
    EXPECT_EQ(md.loaded.back(), c.selected_eb);
    EXPECT_EQ(m->valid[0], 1u);
    EXPECT_EQ(m->valid[1], 1u);
    EXPECT_EQ(brellan_lebmap_get_eb_status(m, 0), BRELLAN_EB_MAP_COPY);
    EXPECT_EQ(brellan_lebmap_get_eb_status(m, 1), BRELLAN_EB_MAP_COPY);
    // The repaired media loads again without writing.
    md.unreadable.clear();
    md.tail.clear();
    md.load_result.clear();
    md.erases.clear();
    brellan_lebmap *again = Map(md);
    EXPECT_EQ(brellan_lebmap_load(again), 0);
    EXPECT_TRUE(md.erases.empty());
    EXPECT_EQ(again->image[0][BRELLAN_LEBMAP_OFF_MEL + 7], 0x5A) << "the event-log image travels with the copy";
  } else {
    EXPECT_EQ(m->copy_eb[0], BRELLAN_LEBMAP_NO_EB) << "a failed load leaves no half-loaded map";
    EXPECT_EQ(m->valid[0] | m->valid[1], 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, LoadTable, ::testing::ValuesIn(kLoadCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(LebMapChoice, PicksTheCopyWithMoreEventsOrCopyZero) {
  struct Row {
    bool use0, use1;
    int c0, c1;
    int selected;
    bool r0, r1, differ;
    int error;
  } rows[] = {
      {true, true, 3, 3, 0, true, true, false, 0},     {true, true, 6, 4, 0, true, false, true, 0},
      {true, true, 4, 6, 1, false, true, true, 0},     {true, true, -5, 0, 1, false, true, true, 0},
      {true, true, 0, -5, 0, true, false, true, 0},    {false, true, 9, 2, 1, false, true, true, 0},
      {true, false, 2, 9, 0, true, false, true, 0},    {true, true, -1, -1, 0, false, false, false, -5},
      {false, false, 1, 1, 0, false, false, false, -5},
  };
  for (const Row &r : rows) {
    const bool use[2] = {r.use0, r.use1};
    const int count[2] = {r.c0, r.c1};
    auto c = brellan_lebmap_choose_copy(use, count);
    SCOPED_TRACE(testing::Message() << r.use0 << r.use1 << " " << r.c0 << "/" << r.c1);
    EXPECT_EQ(c.error, r.error);
    if (r.error) continue;
    EXPECT_EQ(c.selected, r.selected);
    EXPECT_EQ(c.readable[0], r.r0);
    EXPECT_EQ(c.readable[1], r.r1);
    EXPECT_EQ(c.differ, r.differ);
  }
}

TEST_F(LebMap, ResetAndClearAreRefusedWhileALogIsAttached) {
  Media md;
  Persisted(md);
  brellan_lebmap *m = Map(md);
  ASSERT_EQ(brellan_lebmap_load(m), 0);
  brellan_lebmap_set_status(m, 9, BRELLAN_EB_RETIRED);
  md.attached = true;
  EXPECT_EQ(brellan_lebmap_reset(m), -EBUSY);
  EXPECT_EQ(brellan_lebmap_clear(m), -EBUSY);
  EXPECT_EQ(brellan_lebmap_get_eb_status(m, 9), BRELLAN_EB_RETIRED) << "retired media stays out of service";
  EXPECT_EQ(m->copy_eb[0], 0);
  EXPECT_EQ(m->valid[0], 1u);
  md.attached = false;
  EXPECT_EQ(brellan_lebmap_clear(m), 0);
  EXPECT_EQ(m->copy_eb[0], BRELLAN_LEBMAP_NO_EB);
}

TEST_F(LebMap, CopiesAfterAClearGoToTwoEbsWhoseStatusAllows) {
  Media md;
  brellan_lebmap *m = Map(md);
  // EB 0 retired, EB 1 down to K good pads in bank 1: neither may hold a copy.
  brellan_lebmap_set_status(m, 0, BRELLAN_EB_RETIRED);
  m->rec[1][BRELLAN_LEBMAP_W_BASE(1)] = 0x0F;
  ASSERT_EQ(brellan_lebmap_clear(m), 0);
  ASSERT_EQ(brellan_lebmap_persist(m, true), 0);
  EXPECT_EQ(m->copy_eb[0], 2);
  EXPECT_EQ(m->copy_eb[1], 3);
  EXPECT_EQ(md.erases.count(0) + md.erases.count(1), 0u) << "nothing is written over a retired or worn-out EB";
  // A later clear puts the copies back on the EBs that held them.
  ASSERT_EQ(brellan_lebmap_clear(m), 0);
  ASSERT_EQ(brellan_lebmap_persist(m, true), 0);
  EXPECT_EQ(m->copy_eb[0], 2);
  EXPECT_EQ(m->copy_eb[1], 3);
  // One copy lost: it gets an EB of its own, never the other copy's.
  m->copy_eb[1] = BRELLAN_LEBMAP_NO_EB;
  m->valid[1] = 0;
  m->full_rewrite = 1;
  ASSERT_EQ(brellan_lebmap_persist(m, true), 0);
  EXPECT_NE(m->copy_eb[1], m->copy_eb[0]);
  EXPECT_NE(m->copy_eb[1], BRELLAN_LEBMAP_NO_EB);
}

TEST_F(LebMap, TheOnlyValidCopyIsNeverErased) {
  Media md;
  Persisted(md);
  brellan_lebmap *m = Map(md);
  ASSERT_EQ(brellan_lebmap_load(m), 0);
  m->valid[1] = 0;
  md.erases.clear();
  const uint64_t mark = platform_klog_mark();
  EXPECT_EQ(brellan_lebmap_write_copy(m, 0), -EROFS);
  EXPECT_EQ(platform_klog_count_since(mark, "too few valid copies of EB map -- not erasing"), 1u);
  EXPECT_TRUE(md.erases.empty());
  // A copy EB whose bank is down to K pads is never rewritten.
  m->valid[1] = 1;
  m->rec[0][BRELLAN_LEBMAP_W_BASE(0)] = 0x0F;
  EXPECT_EQ(brellan_lebmap_write_copy(m, 0), -ENOSPC);
  EXPECT_TRUE(md.erases.empty());
}

TEST_F(LebMap, AFailingCopySendsTheLogToReducedWriteAndKeepsTheMap) {
  Media md;
  Persisted(md);
  brellan_lebmap *m = Map(md);
  ASSERT_EQ(brellan_lebmap_load(m), 0);
  md.erases.clear();
  md.fail_program.insert(1);
  EXPECT_EQ(brellan_lebmap_persist(m, true), 0);
  EXPECT_EQ(md.reduced, 1);
  EXPECT_EQ(md.erases[1], BRELLAN_LEBMAP_ATTEMPTS);
  EXPECT_EQ(m->valid[0], 1u);
}

TEST_F(LebMap, HoldDefersPersistAndPeriodicRefreshesAfterSevenDays) {
  Media md;
  Persisted(md);
  brellan_lebmap *m = Map(md);
  ASSERT_EQ(brellan_lebmap_load(m), 0);
  md.erases.clear();
  md.appends = 0;
  ASSERT_EQ(brellan_lebmap_hold(m, 1), 0);
  EXPECT_EQ(md.appends, 0);
  ASSERT_EQ(brellan_lebmap_hold(m, 0), 0);
  EXPECT_EQ(md.appends, 2) << "the release appends to both copies once";
  EXPECT_TRUE(md.erases.empty());
  md.now += 6 * 86400;
  EXPECT_EQ(brellan_lebmap_periodic(m), 0);
  EXPECT_TRUE(md.erases.empty());
  md.now += 86400;
  EXPECT_EQ(brellan_lebmap_periodic(m), 0);
  EXPECT_EQ(md.erases[0], 1);
  EXPECT_EQ(md.erases[1], 1);
}

// Errors the event log only noted on a map EB (another reader's) are
// recorded before every persist, and the periodic refresh persists them
// unless the map is held, long before the weekly rewrite.
TEST_F(LebMap, NotedMapEbErrorsAreRecordedBeforeAPersistAndByTheRefresh) {
  Media md;
  Persisted(md);
  brellan_lebmap *m = Map(md);
  ASSERT_EQ(brellan_lebmap_load(m), 0);
  md.appends = 0;
  md.erases.clear();
  EXPECT_EQ(brellan_lebmap_periodic(m), 0);
  EXPECT_EQ(md.appends, 0) << "nothing noted: the refresh waits for its week";
  md.noted = 1;
  ASSERT_EQ(brellan_lebmap_persist(m, false), 0);
  EXPECT_EQ(md.recorded, 1);
  EXPECT_EQ(md.appends, 2);
  md.noted = 1;
  ASSERT_EQ(brellan_lebmap_hold(m, 1), 0);
  EXPECT_EQ(brellan_lebmap_periodic(m), 0);
  EXPECT_EQ(md.recorded, 2) << "recorded in memory while held";
  EXPECT_EQ(md.appends, 2) << "held: nothing written";
  ASSERT_EQ(brellan_lebmap_hold(m, 0), 0);
  EXPECT_EQ(md.appends, 4);
  md.noted = 1;
  EXPECT_EQ(brellan_lebmap_periodic(m), 0);
  EXPECT_EQ(md.recorded, 3);
  EXPECT_EQ(md.appends, 6) << "the refresh persists what it recorded";
  EXPECT_TRUE(md.erases.empty()) << "appended, not rewritten: the week is not over";
}

TEST_F(LebMap, ProbePassesBlankMediaAndRefusesAnotherSplitMode) {
  Media md;
  brellan_lebmap *m = Map(md);
  EXPECT_EQ(brellan_probe_media_headers(m), 0) << "blank media";
  Persisted(md);
  EXPECT_EQ(brellan_probe_media_headers(m), 0);
  m->g.split_mode = 1;  // a merge: the second bitmap must reach pads 4..7
  const uint64_t mark = platform_klog_mark();
  EXPECT_EQ(brellan_probe_media_headers(m), 0) << "headers with all pads pass a merge";
  // Headers written with only pads 0-3 come from the other half of a split.
  brellan_lebmap *half = Map(md);
  for (uint32_t eb = 0; eb < 3; eb++) {
    half->rec[eb][BRELLAN_LEBMAP_W_BASE(0)] = 0x0F;
    std::vector<uint8_t> chunk(kC);
    brellan_lebmap_write_header_chunk(half, chunk.data(), eb);
    md.pages[{uint16_t(10 + eb), 0}] = chunk;
  }
  md.pages.erase({0, 0});
  md.pages.erase({1, 0});
  EXPECT_EQ(brellan_probe_media_headers(m), BRELLAN_PROBE_SPLIT_MISMATCH);
  EXPECT_EQ(platform_klog_count_since(mark, "Detected virtual controller merge in progress, please format channel."),
            1u);
  md.unreadable.insert(10);
  md.unreadable.insert(11);
  md.unreadable.insert(12);
  EXPECT_EQ(brellan_probe_media_headers(m), 0) << "unreadable EBs are skipped";
}

TEST(LebMapArithmetic, AlignDownCommonAndBankLayout) {
  struct Row {
    uint32_t v, u, w, want;
  } rows[] = {{1000, 100, 300, 900}, {1000, 100, 0, 1000}, {100, 100, 1, 0},  {250, 100, 300, 0},
              {32256, 520, 8, 32240}, {5000, 520, 16, 4160}, {0, 520, 8, 0}, {1000, 0, 8, 0}};
  for (const Row &r : rows) EXPECT_EQ(brellan_align_down_common(r.v, r.u, r.w), r.want) << r.v << "/" << r.u << "/" << r.w;
}

TEST_F(LebMap, BankLayoutFollowsTheGoodPads) {
  Media md;
  brellan_lebmap *m = Map(md);
  uint32_t *r = brellan_lebmap_get_eb_record(m, 5);
  ASSERT_NE(r, nullptr);
  // 8 good pads, one of them the header pad: 7 x 4608 = 32256 raw bytes,
  // 62 chunks of 520 (32240), 62 x 512 packet bytes.
  EXPECT_EQ(brellan_lebmap_get_bank_data_bytes(m, 5, 0), 32240u);
  EXPECT_EQ(brellan_lebmap_get_bank_packet_bytes(m, 5, 0), 62u * 512);
  EXPECT_EQ(brellan_lebmap_get_page_packet_bytes(m, 5), 2u * 62 * 512);
  const uint32_t hp = brellan_lebmap_get_header_pad(m, 5, 0);
  ASSERT_LT(hp, 8u);
  EXPECT_EQ(r[BRELLAN_LEBMAP_W_DATA_PADS(0)], 0xFFu & ~(1u << hp));
  // Three pads retired: 4 data pads left.
  r[BRELLAN_LEBMAP_W_BASE(1)] = 0x1F;
  brellan_lebmap_reset_eb_stats(m, 5);
  EXPECT_EQ(brellan_lebmap_get_bank_data_bytes(m, 5, 1), brellan_align_down_common(4 * 4608, 520, 8));
  EXPECT_EQ(brellan_lebmap_get_bank_plane_mask(m, 5, 1), 0x1Fu);
  EXPECT_EQ(brellan_lebmap_get_bank_data_bytes(m, kEbs, 0), 0u) << "no record past the map";
  uint32_t pct = 0;
  ASSERT_EQ(brellan_lebmap_health_percent(m, &pct), 0);
  EXPECT_EQ(pct, 99u);
}

// An erase a power loss cut short is done again with the plane masks its
// erase note carried: they go back into the record within the pads the
// base masks still hold, and the layout follows them; once erased the
// header flag is cleared and the masks are the base masks again.
TEST_F(LebMap, ReeraseRestoresTheNotedMasksWithinTheBaseMasks) {
  Media md;
  brellan_lebmap *m = Map(md);
  uint32_t *r = brellan_lebmap_get_eb_record(m, 6);
  ASSERT_NE(r, nullptr);
  r[BRELLAN_LEBMAP_W_BASE(1)] = 0x7F;  // pad 7 of bank 1 retired since the note
  struct Case {
    const char *name;
    uint32_t noted[2];  // bank 0, bank 1 (plane 0)
    uint32_t want[2];
  };
  const Case cases[] = {
      {"the masks the EB had", {0xFF, 0x7F}, {0xFF, 0x7F}},
      {"two failed pads in bank 0", {0x3F, 0x7F}, {0x3F, 0x7F}},
      {"a pad retired since stays out", {0xFF, 0xFF}, {0xFF, 0x7F}},
      {"bits past the pads stay out", {0xFFFFFFFF, 0x1F}, {0xFF, 0x1F}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t values[64] = {};
    for (uint32_t b = 0; b < 2; b++) std::memcpy(values + 8 * b, &c.noted[b], 4);
    std::memset(values + 16, 0xAB, 48);  // banks the geometry lacks are not read
    const uint32_t before[2] = {r[BRELLAN_LEBMAP_W_MASK(2, 0)], r[BRELLAN_LEBMAP_W_MASK(3, 1)]};
    brellan_lebmap_restore_plane_masks(m, 6, values);
    for (uint32_t b = 0; b < 2; b++) {
      EXPECT_EQ(brellan_lebmap_get_bank_plane_mask(m, 6, b), c.want[b]) << "bank " << b;
      const uint32_t hp = brellan_lebmap_get_header_pad(m, 6, b);
      const uint32_t data = __builtin_popcount(c.want[b]) - 1;
      EXPECT_EQ(brellan_lebmap_get_bank_data_bytes(m, 6, b), brellan_align_down_common(data * 4608, 520, 8))
          << "bank " << b;
      EXPECT_EQ(r[BRELLAN_LEBMAP_W_DATA_PADS(b)] & (1u << hp), 0u) << "the header pad carries no data";
    }
    EXPECT_EQ(r[BRELLAN_LEBMAP_W_MASK(2, 0)], before[0]);
    EXPECT_EQ(r[BRELLAN_LEBMAP_W_MASK(3, 1)], before[1]);
  }
  // The EB's header could not be read before the erase.
  r[BRELLAN_LEBMAP_W_STATUS] |= BRELLAN_LEBMAP_F_HEADER_BAD << 8;
  brellan_lebmap_eb_reerased(m, 6);
  EXPECT_EQ(brellan_lebmap_get_flags(m, 6) & BRELLAN_LEBMAP_F_HEADER_BAD, 0u);
  EXPECT_EQ(brellan_lebmap_get_bank_plane_mask(m, 6, 0), 0xFFu);
  EXPECT_EQ(brellan_lebmap_get_bank_plane_mask(m, 6, 1), 0x7Fu);
  EXPECT_EQ(brellan_lebmap_get_bank_data_bytes(m, 6, 1), brellan_align_down_common(6 * 4608, 520, 8));
  // No record past the map: nothing written.
  uint8_t values[64] = {};
  brellan_lebmap_restore_plane_masks(m, kEbs, values);
  brellan_lebmap_eb_reerased(m, kEbs);
}

// Without a header pad the pads past the data pads hold parity: a plane's
// bytes are those of the data pads only (the default part: 7 of 8 pads of
// 2112 bytes, 960-byte chunks, so 15 chunks).
TEST_F(LebMap, PlaneBytesCountOnlyTheDataPads) {
  Media md;
  auto g = geometry();
  g.header_pads = 0;
  g.pad_page_bytes = 2112;
  g.chunk_media = 960;
  g.chunk_data = 896;
  auto ops = md.ops();
  auto mel = md.mel();
  brellan_lebmap *m = nullptr;
  ASSERT_EQ(brellan_lebmap_alloc(&m, &g, "wyc0", &ops, &mel), 0);
  maps_.push_back(m);
  const uint32_t *r = brellan_lebmap_get_eb_record(m, 5);
  ASSERT_NE(r, nullptr);
  for (uint32_t b = 0; b < 2; b++) {
    EXPECT_EQ(r[BRELLAN_LEBMAP_W_DATA_PADS(b)], 0x7Fu);
    EXPECT_EQ(r[BRELLAN_LEBMAP_W_PLANE_BYTES(b, 0)], 15u * 960) << "bank " << b;
    EXPECT_EQ(brellan_lebmap_get_bank_data_bytes(m, 5, b), 15u * 960);
    EXPECT_EQ(brellan_lebmap_get_bank_packet_bytes(m, 5, b), 15u * 896);
  }
}

}  // namespace
