// LEB records and log order: the log layout and its one count of data
// units, reading openers and relinking by sequence (foreign, older and newer
// format numbers, unreadable and bogus openers), the free list by erase
// count, append, unlink, the sequence index, counts and address advance.
#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>

#include "kernel/log/bitmap/qor_log_vbm.h"
#include "kernel/log/digest/qor_digest.h"
#include "kernel/log/leb/qor_eb_headers.h"
#include "kernel/log/leb/qor_leb_seq_index.h"
#include "kernel/log/leb/qor_log_free_list.h"
#include "log_test_support.h"

using namespace logtest;

namespace {

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new ObjEnvironment);

// Each row is worked out by hand and compared with what the layout derives. For 512-byte sectors
// the opener of 16,584 bytes rounds up to 33 chunks, 16,896 bytes, and one more chunk makes
// 17,408. A unit is a sector plus 8 bytes, so the 64 MiB row holds 67,081,056 / 520 = 129,002
// units, which need 4 bitmap blocks of 32,768 and 16 digest blocks of 8,192.
TEST(LogLayout, SizesFollowTheGeometry) {
  struct Case {
    uint32_t eb_bytes, chunk, sector, fast, cache;
    uint32_t opener, footer, units, vbm_blocks, digest_blocks;
  } cases[] = {
      {kEbBytes, 512, 512, 0, 0, 17408, 10400, kUnits, 1, 0},
      {kEbBytes, 512, 512, 0, 1, 17408, 10400, kUnits, 1, 1},
      // 1 MiB EBs of 4 KiB sectors: opener 16,584 rounded to 2 KiB chunks + one chunk.
      {1u << 20, 2048, 4096, 0, 1, 20480, 12312, (1048576 - 20480 - 12312) / 4104, 1, 1},
      // 64 MiB EBs: more than 32,768 and 8,192 units.
      {64u << 20, 512, 512, 0, 1, 17408, 10400, (67108864u - 27808) / 520, 4, 16},
  };
  for (const Case &c : cases) {
    qor_log_layout l;
    ASSERT_EQ(qor_log_layout_init(&l, c.eb_bytes, c.chunk, c.sector, c.fast, (uint8_t)c.cache), 0);
    EXPECT_EQ(l.opener_area, c.opener);
    EXPECT_EQ(l.footer_area, c.footer);
    EXPECT_EQ(l.units_per_eb, c.units);
    // The stride is one larger than the unit count, so an address built as EB times stride plus
    // unit never runs into the next EB's addresses.
    EXPECT_EQ(l.stride, c.units + 1);
    EXPECT_EQ(l.vbm_blocks_per_eb, c.vbm_blocks);
    EXPECT_EQ(l.vbm_stride, c.vbm_blocks * 32768u);
    EXPECT_EQ(l.digest_blocks_per_eb, c.digest_blocks);
  }
  qor_log_layout l;
  // With 512-byte chunks and sectors the opener and footer areas alone take 17,408 + 10,400 =
  // 27,808 bytes, more than the 20,000 given.
  EXPECT_EQ(qor_log_layout_init(&l, 20000, 512, 512, 0, 0), -EINVAL); // no room for a unit
  EXPECT_EQ(qor_log_layout_init(&l, kEbBytes, 0, 512, 0, 0), -EINVAL);
}

// Every place that counts the data units of an EB agrees, also for worn
// EBs with fewer usable bytes: capacity, address advance, bitmap and
// packet-state range ends all stop at the same unit.
TEST(LogLayout, OneCountOfDataUnits) {
  LebLog t(8, 1);
  ASSERT_EQ(qor_log_vbm_create(&t.lebs), 0);
  // Four sizes: a full EB, one worn by three pages, one a byte short of two units, and one with
  // exactly two. The third must round down to a single unit, which makes unit 0 also the last unit
  // of the EB.
  for (uint32_t usable : {kEbBytes, kEbBytes - 3 * kPageBytes, kOpenerArea + kFooterArea + 2 * kUnit - 1,
                          kOpenerArea + kFooterArea + 2 * kUnit}) {
    SCOPED_TRACE(usable);
    t.rows[3].usable_bytes = usable;
    const uint32_t units = (usable - kOpenerArea - kFooterArea) / kUnit;
    EXPECT_EQ(qor_log_eb_data_units(&t.lebs, 3), units);
    EXPECT_EQ(qor_log_eb_capacity(&t.lebs, 3), units);
    EXPECT_EQ(qor_log_layout_data_units(&t.lebs.layout, usable), units);
    // EB 4 has to follow EB 3 in the log order, since every crossing checked below goes by that
    // order and not by EB number.
    t.order({3, 4});
    // Advancing from unit 0 of EB 3 by its unit count lands on unit 0 of EB 4.
    const uint64_t stride = t.lebs.layout.stride;
    EXPECT_EQ(qor_log_lebs_addr_advance(&t.lebs, 16 + 3 * stride, units), 16 + 4 * stride);
    // A bitmap range and a packet-state write from the last unit of EB 3
    // go on at unit 0 of EB 4, and nothing beyond the last unit is touched.
    ASSERT_EQ(qor_log_vbm_clear_range(&t.lebs, 3, 0, units), 0);
    // The round before set unit 0 of EB 4. Without this clear the check that the range reached EB
    // 4 would pass on the old bit.
    ASSERT_EQ(qor_log_vbm_clear_range(&t.lebs, 4, 0, 4), 0);
    ASSERT_EQ(qor_log_vbm_set_range(&t.lebs, 3, units - 1, 2), 0);
    EXPECT_EQ(qor_log_vbm_test(&t.lebs, 3, units - 1), 1);
    // The bitmap has room for more bits than the EB has units, so a range that ran on inside EB 3
    // instead of moving to EB 4 would show up in this bit.
    EXPECT_EQ(qor_log_vbm_test(&t.lebs, 3, units), 0);
    EXPECT_EQ(qor_log_vbm_test(&t.lebs, 4, 0), 1);
    // All rounds share one table and each adds to this count, so the expected value is relative.
    // Two units written from the last unit of EB 3 must put exactly one of them in EB 4.
    const uint64_t before = t.lebs.lebs[4].hist[7];
    ASSERT_EQ(qor_digest_record_write(&t.lebs, 3, units - 1, 2, 0), 0);
    EXPECT_EQ(t.lebs.lebs[4].hist[7], before + 1);
  }
  // Too small for a unit: nothing, never a negative count.
  t.rows[3].usable_bytes = 1000;
  // 1,000 bytes is less than the opener and footer areas together, so an unsigned subtraction
  // without a check would wrap to a huge count.
  EXPECT_EQ(qor_log_eb_data_units(&t.lebs, 3), 0u);
  qor_log_vbm_destroy(&t.lebs);
}

// The index takes units away from the capacity but not from the data unit count: an EB still has
// 450 units, of which 442 count as capacity. Code that needs the end of the EB and code that needs
// the usable space therefore ask different functions.
TEST(LogLayout, FastRescanCapacityLeavesRoomForTheIndex) {
  LebLog t(4, 0, {}, 1);
  // ceil(450 x 8 / 512) = 8 units hold the index entries.
  const uint64_t per_eb = kUnits - (kUnits * 8 + 511) / 512;
  EXPECT_EQ(qor_log_eb_data_units(&t.lebs, 2), kUnits);
  EXPECT_EQ(qor_log_eb_capacity(&t.lebs, 2), per_eb);
  t.order({2});
  // The log capacity covers erased EBs as well as those in the log order. Of the 4 EBs, EB 0 is
  // never used, one is in the log and two join the free list here, which gives the factor 3 below.
  ASSERT_EQ(qor_link_erased_lebs(&t.lebs), 0);
  // The product comes before the division, so only the final result is rounded down: 3 x 442 x 512
  // / 504 = 1,347.
  EXPECT_EQ(qor_log_capacity(&t.lebs), 3 * per_eb * 512 / 504);
  LebLog plain(4);
  plain.order({2});
  ASSERT_EQ(qor_link_erased_lebs(&plain.lebs), 0);
  EXPECT_EQ(qor_log_capacity(&plain.lebs), 3ull * kUnits);
}

TEST(LebLog, RangeNeverHoldsEbZero) {
  struct Case {
    std::vector<uint16_t> bad;
    uint16_t first, count;
  } cases[] = {
      {{}, 1, 15}, {{0}, 1, 15}, {{1}, 2, 14}, {{1, 15}, 2, 13}, {{1, 2, 14, 15}, 3, 11},
  };
  // Bad EBs at either end shrink the range. With 1, 2, 14 and 15 bad out of 16, it runs from 3 to
  // 13, which is 11 EBs.
  for (const Case &c : cases) {
    LebLog t(16, 0, c.bad);
    EXPECT_EQ(t.lebs.first_eb, c.first);
    EXPECT_EQ(t.lebs.eb_count, c.count);
  }
  // The callback accepts EB 0 only. As EB 0 can't belong to the range, nothing is left and the
  // init must refuse.
  std::vector<qor_eb_row> rows(4);
  qor_log_lebs lebs;
  qor_log_layout layout;
  ASSERT_EQ(qor_log_layout_init(&layout, kEbBytes, kChunk, kSector, 0, 0), 0);
  EXPECT_EQ(qor_log_lebs_init(&lebs, nullptr, "wyc0", &layout, nullptr, rows.data(), 4,
                              [](void *, uint16_t eb) { return eb == 0 ? 1 : 0; }, nullptr),
            -EINVAL);
  // The record is declared without an initialiser and its init failed, so this call relies on the
  // init having left it in a state that destroy can handle.
  qor_log_lebs_destroy(&lebs);
}

// ---- openers and relink ----

enum EbKind { ERASED, OPENER, UNREADABLE, UNUSABLE, BOGUS };
// What one EB shows to the opener read. The defaults describe an opener that is accepted, so a
// case names only the field it wants to be different.
struct EbSetup {
  EbKind kind = ERASED;
  uint64_t seq = 0;
  uint32_t format = 7;
  uint16_t version = 0x0500;
  int ebo_shift = 0; // the opener names EB + shift
  uint16_t log_id = 1;
  uint64_t capacity = 1000;
};

// Stands in for the flash: the read asks usable() about an EB and read() for its opener. An EB
// missing from the map is usable and reads as erased.
struct Source {
  std::map<uint16_t, EbSetup> ebs;
  static int usable(void *ctx, uint16_t eb) {
    auto *s = (Source *)ctx;
    auto it = s->ebs.find(eb);
    return it == s->ebs.end() || it->second.kind != UNUSABLE;
  }
  static int read(void *ctx, uint16_t eb, qor_eb_opener *out) {
    auto *s = (Source *)ctx;
    EbSetup setup;
    auto it = s->ebs.find(eb);
    if (it != s->ebs.end()) setup = it->second;
    if (setup.kind == UNREADABLE) return -EIO;
    // Erased flash reads as all ones, so an EB without an opener keeps this fill. Only the OPENER
    // and BOGUS kinds replace it.
    std::vector<uint8_t> bytes(16584, 0xFF);
    if (setup.kind == OPENER || setup.kind == BOGUS) {
      OpenerFields f;
      f.opcode = setup.kind == BOGUS ? 0x90 : 0x84;
      f.ebo_eb = (uint32_t)(eb + setup.ebo_shift);
      f.version = setup.version;
      f.format_number = setup.format;
      f.sequence = setup.seq;
      f.log_id = setup.log_id;
      f.capacity = setup.capacity;
      // The erase count and time stamp are derived from the EB number, so a value stored in the
      // wrong EB's row would be noticed.
      f.erase_count = 10 + eb;
      f.time_stamp = 1000 + eb;
      bytes = encode_opener(f);
    }
    // The image is built at full opener size and only the part that the header structure covers is
    // handed out.
    memcpy(out, bytes.data(), sizeof(*out));
    return 0;
  }
};

EbSetup op(uint64_t seq, uint32_t format = 7) {
  EbSetup s;
  s.kind = OPENER;
  s.seq = seq;
  s.format = format;
  return s;
}
EbSetup kind(EbKind k) {
  EbSetup s;
  s.kind = k;
  return s;
}
EbSetup version(uint64_t seq, uint16_t v) {
  EbSetup s = op(seq);
  s.version = v;
  return s;
}
EbSetup shifted(uint64_t seq, int shift) {
  EbSetup s = op(seq);
  s.ebo_shift = shift;
  return s;
}

// Each case runs the mount steps in order: read the openers, relink by sequence, then build the
// free list. It ends at the first step that is expected to fail.
TEST(LebRelink, TableOfOpenerSets) {
  struct Case {
    const char *what;
    std::map<uint16_t, EbSetup> ebs; // EBs 1..9; unlisted EBs are erased
    // Decides what the relink does with LEBs of another format number: 0 refuses the whole log, 1
    // leaves them out and links the rest.
    int tolerant;
    int read_rc;
    // The format number left in slot 0 after the read. An older number met later does not change
    // it, a newer one takes its place: 5, 9, 9 ends at 9.
    uint32_t slot_format;
    uint8_t unsupported;
    int relink_rc;
    std::vector<uint16_t> order;
    // Holds erased EBs only. Corrupt, unusable and skipped foreign EBs appear neither here nor in
    // the log order.
    std::vector<uint16_t> free_list; // after qor_link_erased_lebs
  } cases[] = {
      {"sequence order, not EB order", {{2, op(192)}, {5, op(64)}, {7, op(128)}}, 0, 0, 7, 0, 0, {5, 7, 2},
       {1, 3, 4, 6, 8, 9}},
      {"gaps in the sequence", {{3, op(64)}, {4, op(1024)}, {6, op(640)}}, 0, 0, 7, 0, 0, {3, 6, 4},
       {1, 2, 5, 7, 8, 9}},
      {"empty log", {}, 0, 0, 0, 0, 0, {}, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"one unreadable opener is CORRUPT", {{2, op(64)}, {3, kind(UNREADABLE)}, {4, op(128)}}, 0, 0, 7, 0, 0,
       {2, 4}, {1, 5, 6, 7, 8, 9}},
      {"a second unreadable opener stops the read", {{2, kind(UNREADABLE)}, {3, kind(UNREADABLE)}}, 0, -EINVAL,
       0, 0, 0, {}, {}},
      {"bogus opcode", {{2, op(64)}, {3, kind(BOGUS)}}, 0, -EINVAL, 7, 0, 0, {}, {}},
      {"version 0x0004 refused", {{2, version(64, 0x0004)}}, 0, -EBADF, 0, 0, 0, {}, {}},
      {"version 0x0600 refused", {{2, version(64, 0x0600)}}, 0, -EBADF, 0, 0, 0, {}, {}},
      {"versions 0x0005 and 0x05FF accepted", {{2, version(64, 0x0005)}, {3, version(128, 0x05FF)}}, 0, 0, 7, 0,
       0, {2, 3}, {1, 4, 5, 6, 7, 8, 9}},
      {"opener naming another EB", {{2, op(64)}, {3, shifted(128, 1)}}, 0, -EINVAL, 7, 0, 0, {}, {}},
      {"older format number marks for reformat and stays foreign", {{2, op(64, 7)}, {3, op(128, 5)}}, 0, 0, 7, 1,
       -EINVAL, {}, {}},
      {"newer format number replaces the description", {{2, op(64, 5)}, {3, op(128, 9)}, {4, op(192, 9)}}, 0, 0,
       9, 0, -EINVAL, {}, {}},
      {"foreign LEBs are skipped when tolerant", {{2, op(64, 5)}, {3, op(128, 9)}, {4, op(192, 9)}}, 1, 0, 9, 0,
       0, {3, 4}, {1, 5, 6, 7, 8, 9}},
      {"unusable EBs are retired", {{2, op(64)}, {3, kind(UNUSABLE)}, {4, op(128)}}, 0, 0, 7, 0, 0, {2, 4},
       {1, 5, 6, 7, 8, 9}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    LebLog t(10);
    Source src{c.ebs};
    qor_eb_opener_source os{&Source::usable, &Source::read, &src};
    qor_log_info slots[4];
    uint8_t unsupported = 0;
    int rc = qor_log_read_eb_headers(&t.lebs, &os, slots, 4, &unsupported);
    ASSERT_EQ(rc, c.read_rc);
    // After a refused read nothing further is compared, so the remaining columns of such a case
    // carry no expectation.
    if (rc) continue;
    EXPECT_EQ(slots[0].format_number, c.slot_format);
    EXPECT_EQ(unsupported, c.unsupported);
    // The read reports the format in the slots, while the relink works on the LEB table, so the
    // number is carried over between the two steps.
    t.lebs.info.format_number = slots[0].format_number;
    ASSERT_EQ(qor_relink_leb_headers(&t.lebs, c.tolerant), c.relink_rc);
    if (c.relink_rc) {
      EXPECT_TRUE(t.lebs.unsupported_format);
      continue;
    }
    EXPECT_EQ(t.walk(), c.order);
    EXPECT_EQ(qor_log_used_lebs(&t.lebs), c.order.size());
    EXPECT_EQ(t.lebs.capacity_units, c.order.size() * (uint64_t)kUnits);
    // A relinked log has no LEB open for writing; even the one with the highest sequence comes
    // back closed.
    for (uint16_t eb : c.order) EXPECT_EQ(t.lebs.lebs[eb].func_state, (uint32_t)QOR_LEB_FUNC_CLOSED) << eb;
    // front() and back() are undefined on an empty vector, and the empty log is one of the cases.
    if (!c.order.empty()) {
      EXPECT_EQ(t.lebs.head, c.order.front());
      EXPECT_EQ(t.lebs.tail, c.order.back());
      EXPECT_EQ(t.lebs.lebs[c.order.front()].prev, QOR_LEB_NONE);
    }
    // The free list uses the same LEB links as the log order, so it is built only once the order
    // has been checked.
    ASSERT_EQ(qor_link_erased_lebs(&t.lebs), 0);
    EXPECT_EQ(t.free_list(), c.free_list);
    EXPECT_EQ(qor_log_total_lebs(&t.lebs), c.order.size() + c.free_list.size());
    // The opener's time stamp reached the EB's row.
    for (uint16_t eb : c.order) EXPECT_EQ(t.rows[eb].time_stamp, 1000u + eb);
  }
}

// Random sets of openers against the order a sort by sequence gives.
TEST(LebRelink, RandomSetsFollowTheSequenceNumbers) {
  // A fixed seed gives the same 200 sets on each run, so a failing round can be repeated.
  std::mt19937 rng(11);
  for (int round = 0; round < 200; round++) {
    LebLog t(40);
    Source src;
    std::vector<std::pair<uint64_t, uint16_t>> want;
    std::vector<uint16_t> erased;
    std::set<uint64_t> used;
    // At most one unreadable opener per set, because a second one makes the read refuse. Later
    // picks of 8 fall through to the unusable kind.
    bool corrupt = false;
    for (uint16_t eb = 1; eb < 40; eb++) {
      const int pick = rng() % 10;
      if (pick < 5) {
        uint64_t seq;
        // Drawn again until unused: two openers with the same sequence number would have no
        // defined order to compare with.
        do seq = 64ull * (1 + rng() % 1000); while (!used.insert(seq).second);
        src.ebs[eb] = op(seq);
        want.push_back({seq, eb});
      } else if (pick < 8) {
        erased.push_back(eb);
      } else if (pick == 8 && !corrupt) {
        src.ebs[eb] = kind(UNREADABLE);
        corrupt = true;
      } else {
        src.ebs[eb] = kind(UNUSABLE);
      }
    }
    qor_eb_opener_source os{&Source::usable, &Source::read, &src};
    qor_log_info slots[4];
    uint8_t unsupported = 0;
    ASSERT_EQ(qor_log_read_eb_headers(&t.lebs, &os, slots, 4, &unsupported), 0);
    ASSERT_EQ(qor_relink_leb_headers(&t.lebs, 0), 0);
    std::sort(want.begin(), want.end());
    std::vector<uint16_t> order;
    for (auto &w : want) order.push_back(w.second);
    ASSERT_EQ(t.walk(), order) << round;
    // The backward links give the same order reversed.
    std::vector<uint16_t> back;
    // At most 39 EBs can be in the order, so the size limit ends the walk if the backward links
    // form a loop. The test then fails on the comparison instead of hanging.
    for (uint16_t eb = t.lebs.tail; eb != QOR_LEB_NONE && back.size() <= 40; eb = t.lebs.lebs[eb].prev) back.push_back(eb);
    std::reverse(back.begin(), back.end());
    ASSERT_EQ(back, order);
    ASSERT_EQ(qor_link_erased_lebs(&t.lebs), 0);
    ASSERT_EQ(t.free_list(), erased);
    ASSERT_EQ(qor_log_total_lebs(&t.lebs), order.size() + erased.size());
  }
}

// Openers with the same format number must describe the same log. A different capacity, and then a
// different log id, each make the read refuse, unlike a different format number, which the read
// accepts.
TEST(LebRelink, DisagreeingOpenersOfOneFormatRefuse) {
  LebLog t(10);
  EbSetup a = op(64), b = op(128);
  b.capacity = 2000;
  Source src{{{2, a}, {3, b}}};
  qor_eb_opener_source os{&Source::usable, &Source::read, &src};
  qor_log_info slots[4];
  uint8_t unsupported = 0;
  EXPECT_EQ(qor_log_read_eb_headers(&t.lebs, &os, slots, 4, &unsupported), -EINVAL);
  EbSetup c = op(128);
  c.log_id = 2;
  Source src2{{{2, a}, {3, c}}};
  qor_eb_opener_source os2{&Source::usable, &Source::read, &src2};
  EXPECT_EQ(qor_log_read_eb_headers(&t.lebs, &os2, slots, 4, &unsupported), -EINVAL);
}

TEST(LebRelink, TwoCorruptLebsRefuseAndKeepWhatWasFound) {
  LebLog t(10);
  t.order({2, 3});
  // The state is set directly because an opener read would already stop at the second unreadable
  // EB. This way the relink's own limit of one corrupt LEB is tested.
  t.lebs.lebs[5].func_state = QOR_LEB_FUNC_CORRUPT;
  EXPECT_EQ(qor_relink_leb_headers(&t.lebs, 0), 0);
  t.lebs.lebs[6].func_state = QOR_LEB_FUNC_CORRUPT;
  EXPECT_EQ(qor_relink_leb_headers(&t.lebs, 0), -EINVAL);
  // Being tolerant covers foreign formats only and does not lift the limit on corrupt LEBs.
  EXPECT_EQ(qor_relink_leb_headers(&t.lebs, 1), -EINVAL);
}

// ---- free list ----

TEST(LebFreeList, OrderedByEraseCountThenArrival) {
  struct Case {
    std::vector<std::pair<uint16_t, uint32_t>> adds; // EB, erase count, in order of arrival
    std::vector<uint16_t> want;
  } cases[] = {
      {{{1, 5}, {2, 3}, {3, 9}, {4, 1}}, {4, 2, 1, 3}},
      {{{1, 4}, {2, 4}, {3, 4}}, {1, 2, 3}},          // equal counts keep EB order
      {{{3, 4}, {1, 4}, {2, 2}}, {2, 3, 1}},          // equal counts keep arrival order
      {{{5, 0}}, {5}},
  };
  for (const Case &c : cases) {
    LebLog t(8);
    for (auto [eb, count] : c.adds) {
      // The erase count has to be in the row before the add, since the add picks the place in the
      // list from it. Adding counts 5, 3, 9, 1 for EBs 1 to 4 gives 1, then 2 1, then 2 1 3, then
      // 4 2 1 3.
      t.rows[eb].erase_count = count;
      t.lebs.lebs[eb].func_state = QOR_LEB_FUNC_ERASED;
      qor_log_free_list_add(&t.lebs, eb);
    }
    EXPECT_EQ(t.free_list(), c.want);
    EXPECT_EQ(t.lebs.erased_count, c.want.size());
    EXPECT_EQ(t.lebs.free_units, c.want.size() * (uint64_t)kUnits);
    // Backward links agree with forward ones.
    uint16_t prev = QOR_LEB_NONE;
    for (uint16_t eb : t.free_list()) {
      EXPECT_EQ(t.lebs.lebs[eb].prev, prev);
      prev = eb;
    }
    EXPECT_EQ(t.lebs.free_tail, prev);
    // Taking empties the list from the head.
    for (uint16_t eb : c.want) EXPECT_EQ(qor_log_take_erased_eb(&t.lebs), eb);
    EXPECT_EQ(qor_log_take_erased_eb(&t.lebs), QOR_LEB_NONE);
    EXPECT_EQ(t.lebs.free_units, 0u);
    EXPECT_EQ(t.lebs.free_tail, QOR_LEB_NONE);
  }
}

TEST(LebFreeList, ATakenEbThatIsNotErasedBecomesUseless) {
  LebLog t(8);
  t.lebs.lebs[3].func_state = QOR_LEB_FUNC_ERASED;
  qor_log_free_list_add(&t.lebs, 3);
  // The state changes while the EB is still on the list. The take must check it again, hand out
  // nothing and retire the EB, so that an EB holding data is not reused.
  t.lebs.lebs[3].func_state = QOR_LEB_FUNC_CLOSED;
  EXPECT_EQ(qor_log_take_erased_eb(&t.lebs), QOR_LEB_NONE);
  EXPECT_EQ(t.lebs.lebs[3].func_state, (uint32_t)QOR_LEB_FUNC_USELESS);
  EXPECT_EQ(t.lebs.lebs[3].proc_state, (uint32_t)QOR_LEB_PROC_BRICK);
}

TEST(LebLog, AppendUnlinkAndCounts) {
  LebLog t(10);
  t.order({4, 2});
  ASSERT_EQ(qor_link_erased_lebs(&t.lebs), 0);
  const uint16_t eb = qor_log_take_erased_eb(&t.lebs);
  ASSERT_EQ(eb, 1);
  __atomic_store_n(&t.lebs.lebs[2].valid_units, 17u, __ATOMIC_RELAXED);
  // Makes EB 2 the append EB, so that the append below has one to close.
  t.lebs.lebs[2].func_state = QOR_LEB_FUNC_WRITING;
  ASSERT_EQ(qor_log_append_leb(&t.lebs, eb), 0);
  EXPECT_EQ(t.walk(), (std::vector<uint16_t>{4, 2, 1}));
  // Sequence numbers go up in steps of 64: EBs 4 and 2 have 64 and 128, and the appended EB gets
  // 192.
  EXPECT_EQ(t.lebs.lebs[1].sequence, t.lebs.lebs[2].sequence + 64);
  EXPECT_EQ(t.lebs.lebs[2].closed_units, 17u); // the old append EB closed with its valid count
  EXPECT_EQ(t.lebs.lebs[2].func_state, (uint32_t)QOR_LEB_FUNC_CLOSED);
  uint32_t usable = 0, total = 0, used = 0;
  // Three LEBs are in the log and six are still free after the take, which makes nine; EB 0 is not
  // counted.
  qor_log_count_usable_lebs(&t.lebs, &usable, &total, &used);
  EXPECT_EQ(usable, 9u);
  EXPECT_EQ(used, 3u);
  EXPECT_EQ(total, 9u);

  struct Case {
    uint16_t eb;
    int rc;
    std::vector<uint16_t> order;
    uint16_t head, tail;
  } cases[] = {
      {0, -EINVAL, {4, 2, 1}, 4, 1},
      {QOR_LEB_NONE, -EINVAL, {4, 2, 1}, 4, 1},
      {12, -EINVAL, {4, 2, 1}, 4, 1},
      {2, 0, {4, 1}, 4, 1}, // middle
      {4, 0, {1}, 1, 1},    // head
      {1, 0, {}, QOR_LEB_NONE, QOR_LEB_NONE},
  };
  // The cases run on the same log one after another, so their order matters: each expects what the
  // earlier unlinks left. A refused unlink must leave links and counts as they were.
  for (const Case &c : cases) {
    EXPECT_EQ(qor_log_unlink_leb(&t.lebs, c.eb), c.rc) << c.eb;
    EXPECT_EQ(t.walk(), c.order) << c.eb;
    EXPECT_EQ(t.lebs.head, c.head);
    EXPECT_EQ(t.lebs.tail, c.tail);
    EXPECT_EQ(qor_log_used_lebs(&t.lebs), c.order.size());
    EXPECT_EQ(t.lebs.capacity_units, c.order.size() * (uint64_t)kUnits);
  }
}

// The four LEBs have sequences 64, 128, 192 and 256. A search gives the first position whose
// sequence is not below the one asked for, so 65 gives 128 and 200 gives 256; anything past the
// end gives the last position.
TEST(LebLog, SequenceIndex) {
  LebLog t(10);
  t.order({6, 3, 8, 1});
  ASSERT_EQ(qor_log_seq_index_build(&t.lebs), 0);
  struct Case {
    uint64_t seq;
    uint32_t pos;
    uint64_t found;
  } cases[] = {{0, 0, 64}, {64, 0, 64}, {65, 1, 128}, {128, 1, 128}, {200, 3, 256}, {256, 3, 256}, {9999, 3, 256}};
  for (const Case &c : cases) {
    uint64_t found = 0;
    EXPECT_EQ(qor_log_seq_index_find(&t.lebs, c.seq, &found), c.pos) << c.seq;
    EXPECT_EQ(found, c.found) << c.seq;
  }
  EXPECT_EQ(t.lebs.seq_pos_by_eb[8], 2);
  EXPECT_EQ(t.lebs.seq_eb_by_pos[2], 8);
  // EB 2 is not in the log, so it must have no position rather than position 0, which belongs to
  // EB 6.
  EXPECT_EQ(t.lebs.seq_pos_by_eb[2], QOR_LEB_NONE);
  qor_log_seq_index_free(&t.lebs);
}

TEST(LebLog, ChannelNextEb) {
  LebLog t(10);
  t.order({5, 2});
  uint16_t next = 0;
  uint32_t start = 0;
  EXPECT_EQ(qor_log_channel_next_eb(&t.lebs, 5, &next, &start), 0);
  EXPECT_EQ(next, 2);
  EXPECT_EQ(start, kOpenerArea);
  EXPECT_EQ(qor_log_channel_next_eb(&t.lebs, 2, &next, &start), -EIO);
  // The output still held 2 from the call before, so this shows that the failing call overwrites
  // it and a caller can't go on with an old EB.
  EXPECT_EQ(next, QOR_LEB_NONE);
  EXPECT_EQ(qor_log_channel_next_eb(&t.lebs, 12, &next, &start), -EIO);
  EXPECT_EQ(qor_log_channel_next_eb(nullptr, 5, &next, &start), -EINVAL);
}

TEST(LebLog, AddressAdvanceAlongTheLogOrder) {
  LebLog t(10);
  t.order({5, 2, 7});
  // Wearing EB 2 after the order is set shows that the advance takes the unit count from the row
  // of each LEB it crosses, not from the layout.
  t.rows[2].usable_bytes = kEbBytes - 8 * kPageBytes; // a worn EB holds fewer units
  const uint32_t u2 = qor_log_eb_data_units(&t.lebs, 2);
  ASSERT_LT(u2, kUnits);
  const uint64_t s = t.lebs.layout.stride;
  // Builds a log address the way the advance reads it: 16 for the values that map nothing, then
  // one stride per EB, then the unit.
  auto A = [&](uint64_t eb, uint64_t unit) { return 16 + eb * s + unit; };
  struct Case {
    uint64_t from, n, want;
  } cases[] = {
      {3, 100, 3},                                 // below 16: no position
      {A(5, 10), 0, A(5, 10)},
      {A(5, 10), kUnits - 11, A(5, kUnits - 1)},
      {A(5, 10), kUnits - 10, A(2, 0)},            // into the next LEB of the order
      {A(5, 0), kUnits + u2, A(7, 0)},             // across the worn EB
      {A(5, 0), kUnits + u2 + 5, A(7, 5)},
      {A(7, 0), kUnits - 1, A(7, kUnits - 1)},
      {A(7, 0), kUnits, ~0ull},                    // past the last LEB
  };
  for (const Case &c : cases) EXPECT_EQ(qor_log_lebs_addr_advance(&t.lebs, c.from, c.n), c.want) << c.from << "+" << c.n;
}

// The core record that the range tree reads follows the relinked order.
TEST(LebLog, PublishedOrderDrivesTheCoreRecord) {
  LebLog t(10);
  t.order({5, 2, 7});
  ASSERT_EQ(qor_link_erased_lebs(&t.lebs), 0); // free-list links are not log order
  qor_log_lebs_publish_order(&t.lebs);
  const uint64_t s = t.lebs.layout.stride;
  EXPECT_EQ(t.core.stride, s);
  // Steps within the first LEB, onto its last unit, just over its end, over two LEBs, and past the
  // end of the log, where both functions must give the same answer.
  for (uint64_t n : std::vector<uint64_t>{0, 1, kUnits - 1, kUnits, 2ull * kUnits + 3, 3ull * kUnits}) {
    const uint64_t a = 16 + 5 * s + 0;
    EXPECT_EQ(qor_log_addr_advance(&t.core, a, n), qor_log_lebs_addr_advance(&t.lebs, a, n)) << n;
  }
  EXPECT_EQ(qor_log_leb_sequence(&t.core, 2), 128u);
  // EB 3 is on the free list and not in the log, so its sequence reads as 0.
  EXPECT_EQ(qor_log_leb_sequence(&t.core, 3), 0u);
  EXPECT_EQ(t.core.next_eb[1], QOR_LEB_NONE); // EB 1 heads the free list
  EXPECT_EQ(t.core.next_eb[7], QOR_LEB_NONE);
  EXPECT_EQ(t.core.next_eb[5], 2);
}

TEST(LebLog, StateNamesComeFromTheList) {
  EXPECT_STREQ(qor_leb_func_name(QOR_LEB_FUNC_CLOSED), "QOR_LEB_FUNC_CLOSED");
  // Numbers without a state still give a string and not null, so the result can be printed without
  // a check.
  EXPECT_STREQ(qor_leb_func_name(0), "INVALID");
  EXPECT_STREQ(qor_leb_func_name(8), "INVALID");
  EXPECT_STREQ(qor_leb_proc_name(QOR_LEB_PROC_BRICK), "QOR_LEB_PROC_BRICK");
}

} // namespace
