// Recognising and salvaging media of the older format, over the media the
// model lays down for a profile with old_media keys: the old LEB map is
// found in either header layout and only in its two EBs; its event stream
// gives the chip table (replacement actions of every type, an entity
// across a page boundary, a page-end marker, the impossible chips 480 and
// 481); the newest valid usage record and the erase counts are recovered;
// the chip table becomes one chip-replacement event per EB.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cardsim/core/profile.h"
#include "cardsim/oldmedia/old_media.h"
#include "kernel/brellan/card/brellan_upgrade.h"
#include "kernel/brellan/monitor/qor_nv_data.h"
#include "kernel/port/shim/kqor_mem.h"
#include "platform/klog.h"

namespace {

// Counts log lines that contain the text, at most one per line however often it occurs there, so
// an expected 1 means the message was printed exactly once.
size_t count(const std::vector<std::string> &lines, const std::string &what) {
  size_t n = 0;
  for (const std::string &l : lines) n += l.find(what) != std::string::npos;
  return n;
}

// The pipeline's media as the upgrade reads it, served from the model's
// old-format pages: page 0 as stored, later pages only with the seed the
// old map header named (a read with another seed would give noise).
struct Media {
  cardsim::OldMedia old;
  std::set<uint32_t> unusable;
  // Each entry is (EB, seed passed). read_page records the mismatch and still serves the page, so
  // a bad seed shows up as its own failure instead of as a decoding error.
  std::vector<std::pair<uint32_t, uint32_t>> wrong_seed_reads;

  // A range that runs past the stored page is refused with -EINVAL, unlike read_page, which
  // shortens the copy.
  static int read_page0(void *ctx, uint16_t eb, uint32_t offset, void *buf, uint32_t len) {
    auto *m = static_cast<Media *>(ctx);
    const std::vector<uint8_t> p = m->old.page0(eb);
    if (offset + len > p.size()) return -EINVAL;
    std::memcpy(buf, p.data() + offset, len);
    return 0;
  }
  // Copies the smaller of len and the page size and returns 0 either way, so with a short page the
  // rest of buf keeps what the caller had there.
  static int read_page(void *ctx, uint16_t eb, uint16_t page, uint32_t seed, void *buf, uint32_t len) {
    auto *m = static_cast<Media *>(ctx);
    if (seed != m->old.seed_of(eb)) m->wrong_seed_reads.push_back({eb, seed});
    const std::vector<uint8_t> p = m->old.page(eb, page);
    std::memcpy(buf, p.data(), len < p.size() ? len : p.size());
    return 0;
  }
  static uint32_t page_bytes(void *ctx, uint16_t, uint16_t) { return static_cast<Media *>(ctx)->old.page_bytes(); }
  static bool usable(void *ctx, uint16_t eb) { return !static_cast<Media *>(ctx)->unusable.count(eb); }
};

class Upgrade : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A function-local static is initialised once per process, so the memory setup does not run
    // again if the suite is set up a second time.
    static bool once = [] {
      iqor_init_memory();
      return true;
    }();
    (void)once;
  }
  // An old-format card of the default shape (2 banks, 2 planes, 25 pads:
  // 100 chips) with the given extra profile keys.
  void build(const std::map<std::string, std::string> &keys) {
    cardsim::Profile p = cardsim::Profile::defaults(0);
    p.set("old_media.enabled", "1");
    for (const auto &k : keys) p.set(k.first, k.second);
    std::string error;
    ASSERT_TRUE(media_.old.load(p, &error)) << error;
    // Release has to come before the zeroing: tests call build once per case, and clearing u_
    // first would lose the chip table pointer left by the previous recovery.
    brellan_upgrade_release(&u_);
    u_ = brellan_upgrade{};
    u_.name = "wyc0";
    u_.g = {media_.old.eb_count(), p.pages_per_eb, 2, 2, 25};
    // The context is the fixture's own media_, so changes a test makes to it after build, such as
    // filling unusable, are seen by the callbacks.
    u_.media = {&media_, Media::read_page0, Media::read_page, Media::page_bytes, Media::usable};
    // Marks the point from which lines() reads, so each build starts its message counts from zero.
    gen_ = platform_klog_begin_load();
  }
  void TearDown() override { brellan_upgrade_release(&u_); }
  std::vector<std::string> lines() const { return platform_klog_lines(gen_); }

  // Finds the map in its EB and recovers the chip table.
  int recover() {
    uint32_t seed = 0;
    int rc = brellan_upgrade_find_old_leb_map(&u_, uint16_t(media_.old.map_eb()), &seed);
    // Keeps a failed search apart from a failed recovery: -EINVAL (-22) from the search comes back
    // as 978, which no case expects, while the same code from processing is returned unchanged.
    if (rc) return 1000 + rc;
    return brellan_upgrade_process_old_leb_map(&u_, uint16_t(media_.old.map_eb()), seed);
  }

  Media media_;
  brellan_upgrade u_{};
  uint64_t gen_ = 0;
};

TEST_F(Upgrade, OldMapFoundInEitherLayoutAndOnlyInItsEbs) {
  for (const char *layout : {"randomized", "plain"}) {
    SCOPED_TRACE(layout);
    build({{"old_media.layout", layout}, {"old_media.map_eb", "5"}, {"old_media.shadow_eb", "9"},
           {"old_media.revision", "12"}});
    if (std::string(layout) == "randomized") {
      // The fields are scrambled on the media: the magic is not in the clear.
      const std::vector<uint8_t> raw = media_.old.page0(5);
      uint64_t magic = 0;
      // Page 0 holds the magic in the eight bytes from offset 64; memcpy reads them without
      // needing alignment.
      std::memcpy(&magic, raw.data() + 64, 8);
      EXPECT_NE(magic, BRELLAN_UPGRADE_MAP_MAGIC);
    }
    // EB 5 holds the map and EB 9 its shadow, so both must answer; EB 4 is the direct neighbour of
    // the map and must not.
    struct { uint16_t eb; int rc; } cases[] = {{0, -EINVAL}, {4, -EINVAL}, {5, 0}, {9, 0}, {127, -EINVAL}};
    for (const auto &c : cases) {
      SCOPED_TRACE(c.eb);
      // Cleared for each EB, since otherwise the success at EB 9 would still show when EB 127 is
      // tried. The 77 put into seed below proves that a failed search writes 0 and does not just
      // leave the value alone.
      u_.old_map_found = 0;
      uint32_t seed = 77;
      EXPECT_EQ(brellan_upgrade_find_old_leb_map(&u_, c.eb, &seed), c.rc);
      EXPECT_EQ(u_.old_map_found, c.rc == 0 ? 1 : 0);
      if (c.rc == 0) {
        EXPECT_EQ(u_.old_map_revision, 12u);
        EXPECT_EQ(seed, media_.old.seed_of(c.eb));
      } else {
        EXPECT_EQ(seed, 0u);
      }
    }
    EXPECT_EQ(count(lines(), "Upgrade: Found old LEB map revision 12 in EB 5."), 1u);
  }
}

TEST_F(Upgrade, ChipTableFromTheOldEventStream) {
  std::string many = "1";
  // Entity i is chip i at block 2 * (i + 40), which lands in EB i + 40: the last one, 59/198,
  // marks chip 59 in EB 99. Sixty of them outgrow a 352-byte page.
  for (uint32_t i = 0; i < 60; i++) many += " " + std::to_string(i) + "/" + std::to_string(2 * (i + 40));
  struct Case {
    const char *name;
    std::map<std::string, std::string> keys;
    int rc;
    // For the long cases this is a sample; the total taken over the whole table catches marks that
    // are not listed.
    std::vector<std::pair<uint32_t, uint32_t>> marked;  // (EB, chip)
    size_t invalid_chip_messages;
  };
  // An action reads "type chip/block", and the block is halved because an EB spans two planes:
  // 5/20 marks chip 5 in EB 10, and 7/3 marks chip 7 in EB 1. In type 3 the pair is a pad and a
  // bank mask, with chip = (bank * 2 + plane) * 25 + pad. So 4/0x5 names banks 0 and 2 and gives
  // chips 4, 29, 104 and 129. Block 60000 becomes EB 30000, past the EB count, while 6/8 after it
  // still marks EB 4.
  const Case cases[] = {
      {"types 1 and 2, block over planes", {{"old_media.action.0", "1 5/20 7/3"}, {"old_media.action.1", "2 9/40"}},
       0, {{10, 5}, {1, 7}, {20, 9}}, 0},
      {"type 3 marks the pad in every plane of the named banks in every EB",
       {{"old_media.action.0", "3 4/0x5"}}, 0, {{0, 4}, {0, 29}, {0, 104}, {127, 129}, {60, 104}}, 0},
      {"type 4 is not processed", {{"old_media.action.0", "4 1/1"}}, 0, {}, 0},
      {"a page-end marker moves the stream to the next page",
       {{"old_media.action.0", "1 5/20 page_end"}, {"old_media.action.1", "1 6/22"}}, 0, {{10, 5}, {11, 6}}, 0},
      {"an entity across a page boundary", {{"old_media.page_bytes", "352"}, {"old_media.action.0", many}}, 0,
       {{40, 0}, {41, 1}, {99, 59}}, 0},
      {"an EB past the EB count marks nothing", {{"old_media.action.0", "1 5/60000 6/8"}}, 0, {{4, 6}}, 0},
      {"chip 481 is reported and fails the recovery, chip 480 is silent",
       {{"old_media.action.0", "1 481/40 480/42 7/2"}}, -EINVAL, {}, 1},
      {"chip 481 in an entity across a page boundary is reported once",
       {{"old_media.page_bytes", "352"}, {"old_media.action.0", many + " 481/4"}}, -EINVAL, {}, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    build(c.keys);
    EXPECT_EQ(recover(), c.rc);
    EXPECT_TRUE(media_.wrong_seed_reads.empty()) << "pages read without the map EB's seed";
    const std::vector<std::string> l = lines();
    EXPECT_EQ(count(l, "invalid chip 481 in replacement action record."), c.invalid_chip_messages);
    EXPECT_EQ(count(l, "invalid chip 480"), 0u);
    if (c.rc) {
      // One impossible chip discards the whole table, including the valid 7/2 that follows it in
      // the same action.
      EXPECT_EQ(u_.chips, nullptr);
      EXPECT_EQ(count(l, "could not recover old LEB map. Formatting may result in unusable device."), 1u);
      continue;
    }
    EXPECT_EQ(count(l, "old LEB map recovered successfully."), 1u);
    ASSERT_NE(u_.chips, nullptr);
    size_t total = 0;
    // Visits every EB and chip, so a stray mark anywhere raises the total.
    for (uint32_t eb = 0; eb < u_.g.eb_count; eb++)
      for (uint32_t chip = 0; chip < BRELLAN_UPGRADE_CHIPS; chip++) total += brellan_upgrade_chip_marked(&u_, eb, chip);
    for (const auto &m : c.marked) EXPECT_TRUE(brellan_upgrade_chip_marked(&u_, m.first, m.second)) << m.first << ":" << m.second;
    // rfind with position 0 is a prefix test on the case name. Type 3 gives one pad times two
    // banks times two planes, hence four marks in each EB.
    if (std::string(c.name).rfind("type 3", 0) == 0) {
      EXPECT_EQ(total, 4u * u_.g.eb_count);
    } else if (std::string(c.name).rfind("an entity across", 0) == 0) {
      EXPECT_EQ(total, 60u);
    } else {
      EXPECT_EQ(total, c.marked.size());
    }
  }
}

TEST_F(Upgrade, NewestValidUsageRecordAndErasesCarriedOver) {
  const std::string limit_plus_one = std::to_string(QOR_NV_COUNTER_LIMIT + 1);
  // Each value is "EB magic sequence". EB 12 wins with sequence 9: EB 10 is older at 5, EB 22 is
  // accepted but older at 8, and the higher sequences in EBs 16, 18 and 20 are passed over for a
  // counter above the limit, flags of 16 and record version 02.
  build({{"old_media.usage.0", "10 0xC0FFEE04 5"},
         {"old_media.usage.1", "12 0xC0FFEE04 9"},
         {"old_media.usage.2", "14 0xC0FFEE04 9"},  // equal sequence, later EB: not taken
         {"old_media.usage.3", "16 0xC0FFEE04 20 phys_written=" + limit_plus_one},
         {"old_media.usage.4", "18 0xC0FFEE05 30 flags=16"},
         {"old_media.usage.5", "20 0xC0FFEE02 40"},
         {"old_media.usage.6", "22 0xC0FFEE03 8 flags=99"}});  // flags not checked before 04
  media_.unusable = {30, 127};
  // 4242 is a filler that shows which entries the call left untouched.
  std::vector<uint32_t> erases(u_.g.eb_count, 4242);
  brellan_upgrade_nv nv{};
  ASSERT_EQ(brellan_upgrade_retrieve_old_nv_data(&u_, erases.data(), &nv), 0);
  EXPECT_EQ(u_.old_nv_found, 1);
  EXPECT_EQ(count(lines(), "Upgrade: Retrieving old NV data from block 12"), 1u);
  // The model derives a record's values from its sequence, so these sums also prove which record
  // was read: sequence 9 gives 9000000000 for phys_written, where sequence 8 would give
  // 8000000000.
  const uint64_t seq = 9;
  EXPECT_EQ(nv.origin, 1600000000ull);
  EXPECT_EQ(nv.update, 1600000000ull + seq * 60);
  EXPECT_EQ(nv.phys_written, seq * 1000000000ull);
  EXPECT_EQ(nv.logical_written, seq * 800000000ull);
  EXPECT_EQ(nv.phys_read, seq * 500000000ull);
  EXPECT_EQ(nv.logical_read, seq * 400000000ull);
  EXPECT_EQ(nv.attach_seconds, seq * 100);
  EXPECT_EQ(nv.target_time, 1600000000ull + 94608000ull);
  EXPECT_EQ(nv.first_use, 1600000000ull + 10);
  // Data EBs (each holds a usage record) keep their own counts; the
  // others (and the map EBs) get the data EBs' average; unusable EBs are
  // left alone.
  uint64_t sum = 0, n = 0;
  // Leaves out EBs 30 and 127, the unusable ones, because their counts must not enter the average.
  // The division below truncates, and the logged figure must match it.
  for (uint32_t eb = 0; eb < 127; eb++)
    if (media_.old.data_eb(eb) && eb != 30) sum += media_.old.erase_count(eb), n++;
  const uint32_t average = uint32_t(sum / n);
  EXPECT_EQ(count(lines(), "Upgrade: Average erase count is " + std::to_string(average)), 1u);
  for (uint32_t eb = 0; eb < u_.g.eb_count; eb++) {
    SCOPED_TRACE(eb);
    if (eb == 30 || eb == 127)
      EXPECT_EQ(erases[eb], 4242u);
    else
      EXPECT_EQ(erases[eb], media_.old.data_eb(eb) ? media_.old.erase_count(eb) : average);
  }
}

TEST_F(Upgrade, UsageRecordVersionsAndAbsence) {
  // The cases that expect no record switch usage_everywhere off, since data EBs otherwise carry
  // records of their own; the version 3 header case can leave it on. The version 01 case expects 0
  // for logical_read, which is not among that version's five values.
  struct { const char *name; std::map<std::string, std::string> keys; int rc; uint64_t logical_read; } cases[] = {
      {"version 01 gives five values", {{"old_media.usage.0", "10 0xC0FFEE01 3"}}, 0, 0},
      {"version 03 gives all nine", {{"old_media.usage.0", "10 0xC0FFEE03 3"}}, 0, 3 * 400000000ull},
      {"only version 02 records", {{"old_media.usage.0", "10 0xC0FFEE02 3"}, {"old_media.usage_everywhere", "0"}}, -2, 0},
      {"headers of version 3 carry no usage record",
       {{"old_media.usage.0", "10 0xC0FFEE04 3"}, {"old_media.header_version", "3"}}, -2, 0},
      {"no record", {{"old_media.usage_everywhere", "0"}}, -2, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    build(c.keys);
    std::vector<uint32_t> erases(u_.g.eb_count, 0);
    brellan_upgrade_nv nv{};
    EXPECT_EQ(brellan_upgrade_retrieve_old_nv_data(&u_, erases.data(), &nv), c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(nv.phys_written, 3 * 1000000000ull);
      EXPECT_EQ(nv.logical_read, c.logical_read);
    } else {
      EXPECT_EQ(count(lines(), "Upgrade: No old NV data available"), 1u);
    }
  }
}

TEST_F(Upgrade, ChipTableBecomesOneReplacementEventPerEb) {
  // Blocks 20 and 6 halve to EBs 10 and 3, so four entities make two events, and they come out in
  // EB order although EB 10 is named first.
  build({{"old_media.action.0", "1 5/20 7/20 99/20 3/6"}});
  ASSERT_EQ(recover(), 0);
  std::vector<std::vector<uint8_t>> events;
  // The callback takes no captures so that it converts to a plain function pointer; the vector
  // travels through ctx, and the bytes are copied out to be compared after the call.
  auto emit = [](void *ctx, const uint8_t *ev) {
    static_cast<std::vector<std::vector<uint8_t>> *>(ctx)->emplace_back(ev, ev + BRELLAN_UPGRADE_EVENT_BYTES);
    return 0;
  };
  ASSERT_EQ(brellan_upgrade_chip_events(&u_, emit, &events), 0);
  ASSERT_EQ(events.size(), 2u);  // EBs 3 and 10
  auto u32 = [](const std::vector<uint8_t> &e, size_t at) { uint32_t v; std::memcpy(&v, e.data() + at, 4); return v; };
  auto u16 = [](const std::vector<uint8_t> &e, size_t at) { uint16_t v; std::memcpy(&v, e.data() + at, 2); return v; };
  EXPECT_EQ(u32(events[0], 0), 3u);
  EXPECT_EQ(u32(events[1], 0), 10u);
  for (const auto &e : events) {
    EXPECT_EQ(u32(e, 4), BRELLAN_UPGRADE_EVENT_KIND);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(e.data() + 992), 7), "upgrade");
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(e.data() + 1000), 8), "preserve");
  }
  for (uint32_t chip = 0; chip < BRELLAN_UPGRADE_CHIPS; chip++) {
    SCOPED_TRACE(chip);
    // After the EB number and the kind comes a table of 16-bit slots from byte 8, indexed by chip.
    // A marked chip's slot holds the event's own EB number and the others 0xFFFF: chip 5 of EB 10
    // puts 10 at byte 18.
    EXPECT_EQ(u16(events[0], 8 + 2 * chip), chip == 3 ? 3 : 0xFFFF);
    EXPECT_EQ(u16(events[1], 8 + 2 * chip), chip == 5 || chip == 7 || chip == 99 ? 10 : 0xFFFF);
  }
  // An emit failure is answered after every EB was tried.
  int calls = 0;
  // This second pass over the same u_ also shows that sending the events does not use up the chip
  // table: both EBs are offered again.
  auto failing = [](void *ctx, const uint8_t *) { ++*static_cast<int *>(ctx); return -EIO; };
  EXPECT_EQ(brellan_upgrade_chip_events(&u_, failing, &calls), -EIO);
  EXPECT_EQ(calls, 2);
}

}  // namespace
