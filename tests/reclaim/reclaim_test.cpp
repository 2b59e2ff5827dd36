// Erase-block reclaim as a table of cases over a created log and a fake
// pipeline that keeps every record appended and every erase: where the EB
// ends (free list, retired, left alone), which notes the stream holds in
// which order with which erase counts, what the LEB map was asked, and
// whether the log failed. A failed bitmap invalidation fails the log and
// leaves the EB unerased and not under reclaim.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../log/log_object_support.h"
#include "kernel/log/entry/qor_log_entry.h"
#include "kernel/log/reclaim/qor_leb_reclaim.h"
#include "kernel/log/reclaim/qor_log_notes.h"
#include "kernel/log/vbm/qor_vbm.h"

namespace {

using namespace logtest;

constexpr uint16_t kEb = 5;
constexpr uint64_t kErased = ~0ull;

// What the pipeline's reclaim services do, set per case.
struct Media {
  int erase_rc = 0;
  uint8_t erase_mask[60] = {};
  std::vector<int> retire_answers;  // one per call; 1 when run out
  uint32_t header_pads = 0;         // header-pad chips found in a mask
  int fail_append_no = -1;          // the n-th record append (0-based) fails
  int appends = 0;
  uint32_t state_after_erase = 0;   // the LEB's state is forced to this by the erase
  bool open_during_erase = false;   // a new append EB is opened while the EB is erased
  uint32_t opener_names = 0;        // the EB under reclaim that its opener names
  qor_log *log = nullptr;
  // What was asked.
  std::vector<uint16_t> erased, failed_banks, reset_errors;
  int retire_calls = 0;
  int under_reclaim_at_erase = -1;
};
Media *g_media;

void add_reclaim_slots(qor_log_pipe_ops *o) {
  o->erase_eb = [](void *, uint16_t eb, uint8_t *mask) {
    Media *m = g_media;
    m->erased.push_back(eb);
    m->under_reclaim_at_erase = m->log->eb_under_reclaim;
    std::memcpy(mask, m->erase_mask, 60);
    if (m->state_after_erase) m->log->lebs.lebs[eb].func_state = m->state_after_erase;
    if (m->open_during_erase) {
      // The append path opens an EB on another thread meanwhile.
      std::thread t([m] {
        std::vector<uint8_t> area(kOpenerArea);
        uint64_t point = 0;
        uint32_t len = 0;
        EXPECT_EQ(qor_log_open_append_eb(m->log, &point, area.data(), &len), 0);
        qor_eb_opener o;
        std::memcpy(&o, area.data() + kChunk, sizeof o);
        m->opener_names = o.eb_under_reclaim;
      });
      t.join();
    }
    return m->erase_rc;
  };
  o->lebmap_values = [](void *, uint16_t eb, uint8_t banks[64], uint32_t words[8]) {
    for (int i = 0; i < 64; i++) banks[i] = uint8_t(eb + i);
    for (int i = 0; i < 8; i++) words[i] = 0x100u * eb + i;
  };
  o->mark_failed_banks = [](void *, uint16_t eb) { g_media->failed_banks.push_back(eb); };
  o->mark_header_pad_failures = [](void *, uint16_t, const uint8_t *) { return g_media->header_pads; };
  o->retire_failed_chips = [](void *, uint16_t) {
    Media *m = g_media;
    const int i = m->retire_calls++;
    return i < int(m->retire_answers.size()) ? m->retire_answers[i] : 1;
  };
  o->reset_eb_errors = [](void *, uint16_t eb) { g_media->reset_errors.push_back(eb); };
}

// A note as the stream holds it: header, then the record's sector.
struct Note {
  std::string kind;  // "EN+map", "EN", "EB"
  uint16_t eb;
  uint32_t erase_count;
};
std::vector<Note> notes_of(const std::vector<Record> &records) {
  std::vector<Note> out;
  for (const Record &r : records) {
    EXPECT_EQ(r.opcode, 0xA0);
    EXPECT_EQ(r.data.size(), kSector) << "a note is one unit";
    uint8_t bytes[88] = {};
    std::memcpy(bytes + 8, r.data.data(), 80);
    if (r.addr == QOR_LOG_ADDR_ERASE_NOTE) {
      qor_erase_note n;
      std::memcpy(&n, bytes, sizeof n);
      out.push_back({n.with_map ? "EN+map" : "EN", n.eb, n.erase_count});
      if (n.with_map) { EXPECT_EQ(n.bank_values[3], uint8_t(n.eb + 3)); }
    } else if (r.addr >= QOR_LOG_ADDR_EB_NOTE && r.addr <= QOR_LOG_ADDR_EB_NOTE + 0xFFFF) {
      qor_eb_note n;
      std::memcpy(&n, bytes, sizeof n);
      out.push_back({"EB", uint16_t(r.addr - QOR_LOG_ADDR_EB_NOTE), n.erase_count});
      EXPECT_EQ(n.pairs[2][0], 0x100u * kEb + 2);
    } else {
      ADD_FAILURE() << "record at " << std::hex << r.addr;
    }
  }
  return out;
}
std::string render(const std::vector<Note> &v) {
  std::string s;
  for (const Note &n : v) s += n.kind + "(" + std::to_string(n.eb) + "," + std::to_string(n.erase_count) + ") ";
  return s;
}

using AppendFn = int (*)(void *, uint8_t, uint64_t, const void *, uint32_t, void (*)(void *, int), void *);
AppendFn g_base;

// A log of 16 EBs whose order is 3, 4, 5, 6 (the rest of the range
// erased), with the reclaim's services on its fake pipeline.
struct Rig {
  ObjLog t{16};
  Media media;
  qor_reclaim rc{};
  Rig() {
    g_media = &media;
    media.log = &t.log;
    add_reclaim_slots(&t.pipe.ops);
    // Erase counts: the free list orders by them.
    for (uint16_t e = 0; e < 16; e++) t.rows[e].erase_count = 10 + e;
    t.rows[kEb].erase_count = 7;
    t.rows[kEb].time_stamp = 4242;
    t.rows[kEb].extra = 99;
    t.attach({3, 4, 5, 6});
    qor_reclaim_init(&rc, &t.log, nullptr);
    // Appends go through the fake pipe, failing at the chosen one.
    g_base = t.pipe.ops.append_record;
    t.pipe.ops.append_record = [](void *p, uint8_t op, uint64_t addr, const void *d, uint32_t len,
                                  void (*done)(void *, int), void *c) -> int {
      Media *m = g_media;
      if (m->appends++ == m->fail_append_no) return -EIO;
      return g_base(p, op, addr, d, len, done, c);
    };
  }
  bool on_free_list(uint16_t eb) {
    auto f = t.free_list();
    return std::find(f.begin(), f.end(), eb) != f.end();
  }
  bool in_order(uint16_t eb) {
    auto o = t.order();
    return std::find(o.begin(), o.end(), eb) != o.end();
  }
};

// Where a reclaimed EB ends and which notes record it, by what the erase,
// the LEB map and the stream answer.
TEST(Reclaim, OutcomesAndNotes) {
  struct Case {
    const char *what;
    void (*set)(Media &);
    int rc;
    uint32_t state;         // the LEB's functional state after
    bool free_list;         // on the free list, counted as erased
    bool log_failed;
    const char *notes;      // the stream, in order
    int erased;             // erases issued
    int retire_calls;
  } cases[] = {
      {"clean erase: free list", [](Media &) {}, 0, QOR_LEB_FUNC_ERASED, true, false,
       "EN+map(5,7) EN(5,8) EB(5,8) ", 1, 1},
      {"chip failures retire the EB", [](Media &m) { m.erase_mask[2] = 0x10; m.retire_answers = {0}; }, 0,
       QOR_LEB_FUNC_RETIRED, false, false, "EN+map(5,7) EN(5,8) EB(5,8) ", 1, 1},
      {"failed erase whose chips retire the EB",
       [](Media &m) { m.erase_rc = -EIO; m.erase_mask[0] = 1; m.retire_answers = {0}; }, 0, QOR_LEB_FUNC_RETIRED,
       false, false, "EN+map(5,7) EN(5,8) EB(5,8) ", 1, 1},
      {"failed erase absorbed by retiring pads", [](Media &m) { m.erase_rc = -EIO; m.erase_mask[0] = 1; }, 0,
       QOR_LEB_FUNC_ERASED, true, false, "EN+map(5,7) EN(5,8) EB(5,8) ", 1, 1},
      {"failed header-pad chips are applied again and the EB stays usable",
       [](Media &m) { m.erase_mask[1] = 2; m.header_pads = 1; }, 0, QOR_LEB_FUNC_ERASED, true, false,
       "EN+map(5,7) EN(5,8) EB(5,8) ", 1, 2},
      {"failed header-pad chips whose second pass retires the EB",
       [](Media &m) { m.erase_mask[1] = 2; m.header_pads = 1; m.retire_answers = {1, 0}; }, 0,
       QOR_LEB_FUNC_RETIRED, false, false, "EN+map(5,7) EN(5,8) EB(5,8) ", 1, 2},
      {"the LEB map's retirement fails", [](Media &m) { m.retire_answers = {-ENOSPC}; }, -ENOSPC,
       QOR_LEB_FUNC_CLOSED, false, false, "EN+map(5,7) EN(5,8) ", 1, 1},
      {"no erase request", [](Media &m) { m.erase_rc = -ENOMEM; }, -ENOMEM, QOR_LEB_FUNC_CLOSED, false, true,
       "EN+map(5,7) ", 1, 0},
      {"first erase note lost", [](Media &m) { m.fail_append_no = 0; }, -EIO, QOR_LEB_FUNC_CLOSED, false, true, "",
       0, 0},
      {"second erase note lost", [](Media &m) { m.fail_append_no = 1; }, -EIO, QOR_LEB_FUNC_CLOSED, false, true,
       "EN+map(5,7) ", 1, 0},
      {"EB note lost", [](Media &m) { m.fail_append_no = 2; }, -EIO, QOR_LEB_FUNC_CLOSED, false, true,
       "EN+map(5,7) EN(5,8) ", 1, 1},
      {"the LEB left CLOSED meanwhile", [](Media &m) { m.state_after_erase = QOR_LEB_FUNC_WRITING; }, -EINVAL,
       QOR_LEB_FUNC_WRITING, false, true, "EN+map(5,7) EN(5,8) EB(5,8) ", 1, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Rig r;
    ObjLog &t_ = r.t;
    Media &media_ = r.media;
    qor_reclaim &rc_ = r.rc;
    auto in_order = [&](uint16_t eb) { return r.in_order(eb); };
    auto on_free_list = [&](uint16_t eb) { return r.on_free_list(eb); };
    c.set(media_);
    const uint32_t free_before = t_.log.lebs.erased_count;
    const int rc = qor_leb_reclaim(&rc_, kEb);
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(t_.log.lebs.lebs[kEb].func_state, c.state) << qor_leb_func_name(t_.log.lebs.lebs[kEb].func_state);
    EXPECT_FALSE(in_order(kEb)) << "the EB left the log order";
    EXPECT_EQ(t_.order(), (std::vector<uint16_t>{3, 4, 6}));
    EXPECT_EQ(on_free_list(kEb), c.free_list);
    EXPECT_EQ(t_.log.lebs.erased_count, free_before + (c.free_list ? 1 : 0));
    EXPECT_EQ(rc_.erased_ebs, c.free_list ? 1u : 0u);
    EXPECT_EQ(rc_.erased_bytes, c.free_list ? uint64_t(kEbBytes) : 0u);
    EXPECT_EQ(qor_log_failed(&t_.log) != 0, c.log_failed);
    if (c.log_failed) { EXPECT_EQ(t_.owner.reason, QOR_LOG_FAIL_RECLAIM); }
    EXPECT_EQ(render(notes_of(t_.pipe.records)), c.notes);
    EXPECT_EQ(int(media_.erased.size()), c.erased);
    if (c.erased) { EXPECT_EQ(media_.under_reclaim_at_erase, kEb) << "the EB is under reclaim while it is erased"; }
    EXPECT_EQ(t_.log.eb_under_reclaim, QOR_LOG_NO_EB) << "never left under reclaim";
    EXPECT_EQ(media_.retire_calls, c.retire_calls);
    EXPECT_EQ(media_.failed_banks, std::vector<uint16_t>{kEb});
    if (c.free_list) {
      EXPECT_EQ(media_.reset_errors, std::vector<uint16_t>{kEb});
      EXPECT_EQ(t_.rows[kEb].extra, 0u);
      // The least-worn EB (count 8 now) heads the free list.
      EXPECT_EQ(t_.free_list().front(), kEb);
    }
  }
}

// An append EB opened while the EB is being erased names it in its opener,
// so an erase cut short can be recognised at the next attach; one opened
// after the reclaim names none.
TEST(Reclaim, AnOpenerWrittenDuringTheEraseNamesTheEb) {
  Rig r;
  r.media.open_during_erase = true;
  ASSERT_EQ(qor_leb_reclaim(&r.rc, kEb), 0);
  EXPECT_EQ(r.media.opener_names, kEb);
  r.media.open_during_erase = false;
  std::vector<uint8_t> area(kOpenerArea);
  uint64_t point = 0;
  uint32_t len = 0;
  ASSERT_EQ(qor_log_open_append_eb(&r.t.log, &point, area.data(), &len), 0);
  qor_eb_opener o;
  std::memcpy(&o, area.data() + kChunk, sizeof o);
  EXPECT_EQ(o.eb_under_reclaim, 0xFFFFu);
}

// EBs that are not in the log order are refused before anything changes:
// the free list's and the append EB's links would break.
TEST(Reclaim, OnlyLogOrderLebsAreReclaimed) {
  Rig r;
  ObjLog &t_ = r.t;
  qor_reclaim &rc_ = r.rc;
  Media &media_ = r.media;
  auto on_free_list = [&](uint16_t eb) { return r.on_free_list(eb); };
  const uint16_t erased = t_.free_list().front();
  EXPECT_EQ(qor_leb_reclaim(&rc_, erased), -EINVAL);
  t_.log.lebs.lebs[6].func_state = QOR_LEB_FUNC_WRITING;
  EXPECT_EQ(qor_leb_reclaim(&rc_, 6), -EINVAL);
  EXPECT_EQ(qor_leb_reclaim(&rc_, 0), -EINVAL);
  EXPECT_TRUE(t_.pipe.records.empty());
  EXPECT_TRUE(media_.erased.empty());
  EXPECT_EQ(t_.order(), (std::vector<uint16_t>{3, 4, 5, 6}));
  EXPECT_TRUE(on_free_list(erased));
  EXPECT_FALSE(qor_log_failed(&t_.log));
}

// Reclaiming every LEB of the log empties the order and fills the free
// list least worn first.
TEST(Reclaim, ReclaimingEveryLebRefillsTheFreeList) {
  Rig r;
  ObjLog &t_ = r.t;
  qor_reclaim &rc_ = r.rc;
  const uint32_t before = t_.log.lebs.erased_count;
  for (uint16_t eb : {3, 4, 5, 6}) ASSERT_EQ(qor_leb_reclaim(&rc_, eb), 0) << eb;
  EXPECT_TRUE(t_.order().empty());
  EXPECT_EQ(t_.log.lebs.leb_count, 0u);
  EXPECT_EQ(t_.log.lebs.erased_count, before + 4);
  const auto f = t_.free_list();
  for (size_t i = 1; i < f.size(); i++) EXPECT_LE(t_.rows[f[i - 1]].erase_count, t_.rows[f[i]].erase_count);
  EXPECT_EQ(rc_.erased_ebs, 4u);
  EXPECT_EQ(t_.pipe.records.size(), 12u);
}

// With bitmaps on media, the EB's bitmap slot is unmapped before the erase.
// When that fails the log fails and the EB is left as it was: not erased,
// not on the free list, not under reclaim, its state CLOSED so the next
// attach links it again from its opener.
struct Tree {
  int unmap_rc = 0;
  std::vector<std::pair<uint64_t, uint64_t>> unmapped;
  qor_log *log = nullptr;
};
Tree g_tree;

class ReclaimVbm : public ::testing::Test {
 protected:
  void SetUp() override {
    t_.log.lebs.info.persistent_trim = 1;
    g_tree = Tree{};
    g_tree.log = &t_.log;
    ops_.tree_unmap = [](void *, uint64_t lba, uint64_t n) {
      g_tree.unmapped.push_back({lba, n});
      return g_tree.unmap_rc;
    };
    ops_.fail_log = [](void *, int reason) {
      if (!qor_log_failed(g_tree.log)) qor_log_fail(g_tree.log, reason, 0, 0);
    };
    ASSERT_EQ(qor_vbm_init(&vbm_, &t_.log.lebs, &ops_, 1), 0);
    qor_vbm_attach_lebs(&vbm_);
    qor_reclaim_init(&rc_, &t_.log, &vbm_);
  }
  void TearDown() override { qor_vbm_destroy(&vbm_); }
  bool on_free_list(uint16_t eb) { return r_.on_free_list(eb); }
  Rig r_;
  ObjLog &t_ = r_.t;
  Media &media_ = r_.media;
  qor_reclaim &rc_ = r_.rc;
  qor_vbm_ops ops_{};
  qor_vbm vbm_{};
};

TEST_F(ReclaimVbm, TheSlotIsUnmappedBeforeTheErase) {
  ASSERT_EQ(qor_leb_reclaim(&rc_, kEb), 0);
  ASSERT_EQ(g_tree.unmapped.size(), 1u);
  EXPECT_EQ(g_tree.unmapped[0].first, qor_vbm_slot_lba(vbm_.slot_sectors, kEb));
  EXPECT_EQ(g_tree.unmapped[0].second, vbm_.slot_sectors - 1u);
  EXPECT_EQ(vbm_.leb[kEb].location.eb, QOR_VBM_NO_EB);
  EXPECT_TRUE(on_free_list(kEb));
}

TEST_F(ReclaimVbm, AFailedInvalidationFailsTheLogAndLeavesTheEbUnerased) {
  g_tree.unmap_rc = -ENOMEM;
  EXPECT_EQ(qor_leb_reclaim(&rc_, kEb), -ENOMEM);
  EXPECT_TRUE(qor_log_failed(&t_.log));
  EXPECT_EQ(t_.owner.failed.load(), 1) << "the owner is told once";
  EXPECT_EQ(t_.owner.reason, QOR_LOG_FAIL_RECLAIM);
  EXPECT_TRUE(media_.erased.empty()) << "never erased";
  EXPECT_EQ(t_.log.eb_under_reclaim, QOR_LOG_NO_EB);
  EXPECT_EQ(t_.log.lebs.lebs[kEb].func_state, uint32_t(QOR_LEB_FUNC_CLOSED));
  EXPECT_FALSE(on_free_list(kEb));
  EXPECT_EQ(render(notes_of(t_.pipe.records)), "EN+map(5,7) ");
  EXPECT_EQ(t_.rows[kEb].erase_count, 7u) << "no erase, no count";
}

}  // namespace
