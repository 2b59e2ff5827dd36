// The media event log over the request engine's synchronous operations
// and a NAND array (nand_pipe.h): retirement as a table of cases over the
// map's masks; the stream appended to a map EB, found again by its tail
// and loaded into a fresh log whose replay retires the same pads; damaged
// streams refused; errors on map EBs recorded only for the map's own
// reads; the export record and its too-small answer; the upset cap.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

#include "kernel/brellan/engine/brellan_request_flags.h"
#include "kernel/brellan/mel/brellan_mel.h"
#include "nand_pipe.h"

namespace {

// Exercises the media event log from single retirements up to streams written to and reloaded from
// an in-memory NAND. A fake map stands behind the log's callbacks, so the tests see each decision
// twice: as entities in the log and as changed pad masks, EB statuses or flags in the fake.
// Retirements and injected events add entities, append writes them to a map EB, and load replays
// them into a second log with its own fake map. The geometry is four banks of two planes with four
// pads each, and a bank may not drop below two good pads.
constexpr uint32_t kBanks = 4, kPlanes = 2, kPads = 4, kK = 2;

// The LEB map's side: a good-pad mask per EB and bank, EB statuses and the
// EB information rows' failure masks.
struct FakeMap {
  // Bit p set means pad p is still good. There is one mask for both planes, so losing a chip in
  // either plane costs the pad in both.
  uint32_t mask[kTestEngineEbs][kBanks];
  uint32_t status[kTestEngineEbs] = {};
  uint8_t failure[kTestEngineEbs][BRELLAN_MEL_CHIP_BITMAP_BYTES] = {};
  // Counts per map copy how often an ECC event was reported: index 0 belongs to EB 1 and index 1
  // to EB 2, the shadow, as Make assigns them.
  int ecc_flags[2] = {};
  uint32_t page_len = 0;  // bytes of a stream page (0: the geometry's)
  FakeMap() {
    // Four pads give the full mask 0xF, which the tests compare against for banks that must stay
    // untouched.
    for (auto &eb : mask)
      for (auto &b : eb) b = (1u << kPads) - 1;
  }
  static FakeMap *Of(void *c) { return static_cast<FakeMap *>(c); }
  // The table carries this object's address as its context, so the fake has to stay in place for
  // as long as a log uses it. Masks and failure bits are read live through it, which lets a test
  // change them after Make.
  brellan_mel_map_ops Ops() {
    brellan_mel_map_ops o = {};
    o.ctx = this;
    o.base_mask = [](void *c, uint16_t eb, uint32_t bank) { return Of(c)->mask[eb][bank]; };
    o.clear_pads = [](void *c, uint16_t eb, uint32_t bank, uint32_t pads) { Of(c)->mask[eb][bank] &= ~pads; };
    o.set_eb_status = [](void *c, uint16_t eb, uint32_t s) { Of(c)->status[eb] = s; };
    o.failure_mask = [](void *c, uint16_t eb, uint8_t *m) {
      std::memcpy(m, Of(c)->failure[eb], BRELLAN_MEL_CHIP_BITMAP_BYTES);
    };
    // The count encodes the chip number, so a recorded value shows which chip it was fetched for:
    // chip 11 reports 111 errors.
    o.chip_errors = [](void *, uint16_t, uint32_t chip) { return 100 + chip; };
    o.copy_ecc_event = [](void *c, uint32_t copy) { Of(c)->ecc_flags[copy]++; };
    // Distinct per EB, so the context test can tell that the count of EB 9, 509, was asked for and
    // not that of another EB.
    o.erase_count = [](void *, uint16_t eb) { return uint64_t(500 + eb); };
    // Exactly 3 GiB, which the export header and the context entity must both show as 3.
    o.bytes_written = [](void *) { return uint64_t(3) << 30; };
    o.raise_chip_error = [](void *c, uint16_t eb, uint32_t chip, uint8_t) {
      Of(c)->failure[eb][chip / 8] |= uint8_t(1u << (chip % 8));
    };
    o.reset_error_stats = [](void *c, uint16_t eb) { std::memset(Of(c)->failure[eb], 0, BRELLAN_MEL_CHIP_BITMAP_BYTES); };
    // Installed only when a length is set, so page_len has to be assigned before Make; setting it
    // later would leave the log on the geometry's page size.
    if (page_len) o.page_len = [](void *c, uint16_t, uint32_t) { return Of(c)->page_len; };
    return o;
  }
};

class Mel : public NandPipe {
 public:
  void SetUp() override {
    // The base comes first because Make hands the log the base's engine, and both locks must be
    // initialised before the log receives their addresses.
    NandPipe::SetUp();
    norwyn_mutex_init(&mutex_, "qor_iemh");
    norwyn_init_spin(&retire_, "qor_retire");
    Make(&mel_, &map_);
  }
  void TearDown() override {
    // Entities are freed while the locks still exist, and the base goes down last. The second log
    // is freed even in tests that never made it, which relies on its zero-initialised state.
    brellan_mel_free_entities(&mel_);
    brellan_mel_free_entities(&other_);
    norwyn_destroy_spin(&retire_);
    norwyn_mutex_destroy(&mutex_);
    NandPipe::TearDown();
  }
  // Prepares a log over the shared engine and locks but with the given map, so several logs can be
  // compared side by side. The two map EBs are not among the init arguments and are assigned
  // afterwards: copy 0 lives on EB 1 and copy 1 on EB 2.
  void Make(brellan_mel *m, FakeMap *map) {
    brellan_mel_geometry g = {kTestEngineEbs, kBanks, kPlanes, kPads, kK, kPageBytes, kPages};
    brellan_mel_map_ops ops = map->Ops();
    brellan_mel_init(m, &e_, &g, &ops, &mutex_, &retire_);
    m->map_eb[0] = 1;
    m->map_eb[1] = 2;
  }
  // Lists the entity types in log order, so one vector comparison checks which entities were
  // added, how many and in what sequence.
  std::vector<uint16_t> Types(const brellan_mel *m) {
    std::vector<uint16_t> v;
    brellan_mel_for_each(
        m, [](void *a, const brellan_mel_entity *en) {
          static_cast<std::vector<uint16_t> *>(a)->push_back(en->type);
          return 0;
        },
        &v);
    return v;
  }
  // Numbers chips by bank, then plane, then pad. Chip(1, 0, 1) is 8 + 0 + 1 = 9 and Chip(1, 1, 3)
  // is 8 + 4 + 3 = 15; the first number outside the geometry is 32.
  static uint32_t Chip(uint32_t bank, uint32_t plane, uint32_t pad) {
    return bank * kPlanes * kPads + plane * kPads + pad;
  }

  norwyn_mutex mutex_;
  norwyn_spinlock retire_;
  FakeMap map_, other_map_;
  brellan_mel mel_ = {}, other_ = {};
};

// The answer is 1 when the pad is out of use, including one that was retired before, and 0 when
// the whole EB had to go. With mask 0x7, dropping pad 1 leaves 0x5, two good pads; with 0x3 no pad
// can be spared, so the mask stays and the status becomes 2.
TEST_F(Mel, RetiringAChipFollowsTheGoodPadsLeftInItsBank) {
  struct Case {
    const char *name;
    uint32_t good_before;  // bank 1's mask before
    uint32_t chip;
    int want;
    std::vector<uint16_t> entities;
    uint32_t good_after;
    uint32_t status_after;
  } cases[] = {
      {"K+1 good pads: the pad goes, K stay", 0x7, Chip(1, 0, 1), 1, {BRELLAN_MEL_CHIPS_RETIRED}, 0x5, 0},
      {"a plane-1 chip retires the same pad", 0xF, Chip(1, 1, 3), 1, {BRELLAN_MEL_CHIPS_RETIRED}, 0x7, 0},
      {"only K good pads: the EB is retired", 0x3, Chip(1, 0, 0), 0, {BRELLAN_MEL_EB_RETIRED}, 0x3, 2},
      {"a retired pad named again", 0x5, Chip(1, 0, 1), 1, {}, 0x5, 0},
      {"a chip beyond the geometry", 0xF, kBanks * kPlanes * kPads, -EINVAL, {}, 0xF, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    FakeMap map;
    brellan_mel m;
    Make(&m, &map);
    // Set after Make on purpose, as the log asks the map for the mask at the time of the
    // retirement.
    map.mask[5][1] = c.good_before;
    EXPECT_EQ(brellan_mel_retire_chip(&m, 5, c.chip), c.want);
    EXPECT_EQ(Types(&m), c.entities);
    EXPECT_EQ(map.mask[5][1], c.good_after);
    EXPECT_EQ(map.status[5], c.status_after);
    for (uint32_t b = 0; b < kBanks; b++)
      if (b != 1) { EXPECT_EQ(map.mask[5][b], 0xFu) << "bank " << b; }
    brellan_mel_free_entities(&m);
  }
  // EBs count from 0, so the number of EBs is itself the first invalid index.
  EXPECT_EQ(brellan_mel_retire_chip(&mel_, kTestEngineEbs, 0), -EINVAL);
}

TEST_F(Mel, ChipsRetiredEntityMarksThePadInEveryPlane) {
  ASSERT_EQ(brellan_mel_retire_chip(&mel_, 7, Chip(2, 1, 2)), 1);
  const brellan_mel_entity *en = reinterpret_cast<const brellan_mel_entity *>(mel_.head->data);
  ASSERT_EQ(en->type, BRELLAN_MEL_CHIPS_RETIRED);
  // Four bytes of type and size, two of EB number and a 60-byte bitmap, one bit for each of 480
  // possible chips.
  ASSERT_EQ(en->size, 66);
  uint16_t eb;
  std::memcpy(&eb, en->payload, 2);
  EXPECT_EQ(eb, 7);
  std::vector<uint32_t> bits;
  for (uint32_t i = 0; i < 480; i++)
    if (en->payload[2 + i / 8] & (1u << (i % 8))) bits.push_back(i);
  // The chip named was number 22, yet bits 18 and 22 are both set: pad 2 of bank 2 in each plane.
  EXPECT_EQ(bits, (std::vector<uint32_t>{Chip(2, 0, 2), Chip(2, 1, 2)}));
}

TEST_F(Mel, AppendedStreamReloadsIntoAFreshLogAndRetiresTheSamePads) {
  // Enough retirements that the first batch crosses a page boundary.
  uint32_t want_entities = 0;
  // Thirteen EBs of four banks give 52 retirements. One pad per bank leaves three good ones, so
  // each call answers 1 and adds a single entity.
  for (uint16_t eb = 3; eb < 16; eb++)
    for (uint32_t bank = 0; bank < kBanks; bank++) {
      ASSERT_EQ(brellan_mel_retire_chip(&mel_, eb, Chip(bank, 0, 0)), 1);
      want_entities++;
    }
  for (int i = 0; i < 600; i++) ASSERT_EQ(brellan_mel_add_upset_counts(&mel_, 1000 + i, 1, 2, 3), 0);
  want_entities += 600;
  ASSERT_GT(brellan_mel_bytes(&mel_), kPageBytes);
  // Pages can be programmed only after an erase, and append does not get the EB erased here by
  // itself, so the test does it first.
  ASSERT_EQ(brellan_sync_erase_block(&e_, 1, nullptr, 0), 0);
  ASSERT_EQ(brellan_mel_append(&mel_, 0, nullptr), 0);
  // The stream begins on page 1, so the next free page minus one is the number of pages used.
  const uint32_t first_pages = mel_.cursor[0].next_page - 1;
  // Eight bytes for the end marker are added to the entities before rounding up to whole pages.
  EXPECT_EQ(first_pages, uint32_t((brellan_mel_bytes(&mel_) + 8 + kPageBytes - 1) / kPageBytes));
  // Nothing new: nothing written.
  const uint32_t programs_before = programs;
  ASSERT_EQ(brellan_mel_append(&mel_, 0, nullptr), 0);
  EXPECT_EQ(programs, programs_before);
  // A second batch starts on the next page.
  ASSERT_EQ(brellan_mel_retire_chip(&mel_, 4, Chip(3, 0, 1)), 1);
  // Pad 0 went in the loop above and pad 1 just now, so the mask is 0xC. Two pads are the minimum,
  // and naming a third retires the EB, which also adds one entity.
  ASSERT_EQ(brellan_mel_retire_chip(&mel_, 4, Chip(3, 0, 2)), 0);  // bank 3 of EB 4 is down to K
  want_entities += 2;
  ASSERT_EQ(brellan_mel_append(&mel_, 0, nullptr), 0);
  // The first batch left the cursor at first_pages + 1; the two new entities fit on one page and
  // move it one further.
  EXPECT_EQ(mel_.cursor[0].next_page, first_pages + 2);

  uint32_t count = 0, next = 0;
  ASSERT_EQ(brellan_mel_find_tail(&mel_, 1, &count, &next), 0);
  EXPECT_EQ(count, want_entities);
  EXPECT_EQ(next, first_pages + 2);

  Make(&other_, &other_map_);
  // Load answers the number of entities it replayed. The replay goes through the second map's
  // callbacks, which is why the masks and statuses below can be compared byte for byte.
  ASSERT_EQ(brellan_mel_load(&other_, 1, &next), int(want_entities));
  EXPECT_EQ(next, first_pages + 2);
  EXPECT_EQ(Types(&other_), Types(&mel_));
  EXPECT_EQ(brellan_mel_bytes(&other_), brellan_mel_bytes(&mel_));
  EXPECT_EQ(0, std::memcmp(other_map_.mask, map_.mask, sizeof map_.mask));
  EXPECT_EQ(0, std::memcmp(other_map_.status, map_.status, sizeof map_.status));
  EXPECT_EQ(other_map_.status[4], BRELLAN_MEL_EB_STATUS_RETIRED);
  EXPECT_EQ(other_.upset_entities, 600u);
  // The counters are rebuilt from the stream as well: 600 entities with a third count of 3 make
  // 1800.
  EXPECT_EQ(other_.upset_counts[2], 1800u);
  // Every read of the load was the map's own.
  ASSERT_FALSE(read_flags.empty());
  for (uint64_t f : read_flags) EXPECT_TRUE(f & REQ_MAP_OWNED);
}

// A map EB that lost pads has smaller pages: the stream fills only what
// each page holds, and the tail and the load read it back the same way.
TEST_F(Mel, StreamOnSmallerPagesReloadsAndCountsItsPages) {
  // Any length below the real page works as long as reader and writer agree on it; the loop
  // further down checks that the rest of each page was not programmed.
  const uint32_t small = kPageBytes / 2 + 8;
  map_.page_len = other_map_.page_len = small;
  brellan_mel_free_entities(&mel_);
  // The log has to be made again so that its callback table includes the page length set just
  // above.
  Make(&mel_, &map_);
  for (int i = 0; i < 900; i++) ASSERT_EQ(brellan_mel_add_upset_counts(&mel_, 1000 + i, 1, 2, 3), 0);
  ASSERT_GT(brellan_mel_bytes(&mel_), 2 * small);
  ASSERT_EQ(brellan_sync_erase_block(&e_, 1, nullptr, 0), 0);
  ASSERT_EQ(brellan_mel_append(&mel_, 0, nullptr), 0);
  const uint32_t pages = mel_.cursor[0].next_page - 1;
  EXPECT_EQ(pages, uint32_t((brellan_mel_bytes(&mel_) + 8 + small - 1) / small));
  // Past each page's bytes the page stays erased.
  for (uint32_t p = 1; p <= pages; p++)
    for (uint32_t i = small; i < kPageBytes; i++) ASSERT_EQ(Page(1, p)[i], 0xFF) << p << " " << i;
  uint32_t count = 0, next = 0;
  ASSERT_EQ(brellan_mel_find_tail(&mel_, 1, &count, &next), 0);
  EXPECT_EQ(count, 900u);
  EXPECT_EQ(next, pages + 1);
  Make(&other_, &other_map_);
  ASSERT_EQ(brellan_mel_load(&other_, 1, &next), 900);
  EXPECT_EQ(next, pages + 1);
  EXPECT_EQ(brellan_mel_bytes(&other_), brellan_mel_bytes(&mel_));
  EXPECT_EQ(other_.upset_counts[2], 2700u);
}

TEST_F(Mel, TailOfAnEmptyStreamIsPageOne) {
  ASSERT_EQ(brellan_sync_erase_block(&e_, 2, nullptr, 0), 0);
  // Both results start at 7 so that the check fails if the call leaves them unwritten.
  uint32_t count = 7, next = 7;
  ASSERT_EQ(brellan_mel_find_tail(&mel_, 2, &count, &next), 0);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(next, 1u);
  EXPECT_EQ(brellan_mel_load(&mel_, 2, &next), 0);
}

// The tail search and the load look at different things. Bytes after the end marker make the tail
// search fail, while load stops at the marker and still returns the one entity. A bad entity size,
// either 2 or 0x1000 = 4096, passes the tail search and is refused by load.
TEST_F(Mel, DamagedStreamsAreRefused) {
  ASSERT_EQ(brellan_mel_retire_chip(&mel_, 9, Chip(0, 0, 3)), 1);
  ASSERT_EQ(brellan_sync_erase_block(&e_, 1, nullptr, 0), 0);
  ASSERT_EQ(brellan_mel_append(&mel_, 0, nullptr), 0);
  struct Case {
    const char *name;
    // The only entity is 66 bytes long and its marker takes eight, so byte 74 is the first one
    // past the marker. Byte 2 is where the entity's size field begins.
    uint32_t at;  // byte of page 1 to overwrite
    std::vector<uint8_t> bytes;
    int tail, load;
  } cases[] = {
      {"last page ends in bytes after its marker", 66 + 8, {0x55}, -EBADMSG, 1},
      {"entity smaller than its header", 2, {0x02, 0x00}, 0, -EINVAL},
      {"entity larger than any", 2, {0x00, 0x10}, 0, -EINVAL},
  };
  std::vector<uint8_t> good(Page(1, 1), Page(1, 1) + kPageBytes);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The page is restored from the saved copy first, so each case carries only its own damage.
    std::memcpy(Page(1, 1), good.data(), kPageBytes);
    std::memcpy(Page(1, 1) + c.at, c.bytes.data(), c.bytes.size());
    uint32_t count = 0, next = 0;
    EXPECT_EQ(brellan_mel_find_tail(&mel_, 1, &count, &next), c.tail);
    // On failure the count is set to all ones, so it cannot be mistaken for an empty stream.
    if (c.tail) { EXPECT_EQ(count, 0xFFFFFFFFu); }
    FakeMap map;
    brellan_mel m;
    Make(&m, &map);
    EXPECT_EQ(brellan_mel_load(&m, 1, &next), c.load);
    brellan_mel_free_entities(&m);
  }
  // A read error ends the walk with -EIO.
  FailReads(1, -EIO, 0);
  uint32_t count = 0, next = 0;
  EXPECT_EQ(brellan_mel_find_tail(&mel_, 1, &count, &next), -EIO);
}

TEST_F(Mel, AppendPastTheLastPageAnswersNoSpaceAndKeepsTheCursor) {
  ASSERT_EQ(brellan_sync_erase_block(&e_, 1, nullptr, 0), 0);
  ASSERT_EQ(brellan_mel_retire_chip(&mel_, 9, Chip(0, 0, 3)), 1);
  // Pages run from 0 to kPages - 1, so this value leaves no page to write.
  mel_.cursor[0].next_page = kPages;  // the stream has used every page
  const brellan_mel_cursor before = mel_.cursor[0];
  EXPECT_EQ(brellan_mel_append(&mel_, 0, nullptr), -ENOSPC);
  EXPECT_EQ(mel_.cursor[0].chunk, before.chunk);
  EXPECT_EQ(mel_.cursor[0].next_page, before.next_page);
  // After a failed append the cursor is unchanged and the entities stay in the log, so a rewind is
  // enough to write them all from the start.
  brellan_mel_rewind(&mel_, 0);
  EXPECT_EQ(brellan_mel_append(&mel_, 0, nullptr), 0);
}

// EB 2 is the shadow copy. Errors are handled at once only if the read is marked as the map's and
// the map mutex is held; otherwise they are noted, and record_deferred picks them up later under
// the mutex.
TEST_F(Mel, MapEbErrorsAreRecordedOnlyForTheMapsOwnReads) {
  map_.failure[2][Chip(1, 0, 2) / 8] |= uint8_t(1u << (Chip(1, 0, 2) % 8));
  // Not a map EB.
  EXPECT_EQ(brellan_mel_record_map_eb_errors(&mel_, 5, REQ_MAP_OWNED), -EINVAL);
  // A tool's read of the shadow: noted, the store and masks untouched.
  EXPECT_EQ(brellan_mel_record_map_eb_errors(&mel_, 2, REQ_NO_RETRY), 0);
  EXPECT_TRUE(Types(&mel_).empty());
  EXPECT_EQ(map_.mask[2][1], 0xFu);
  EXPECT_EQ(mel_.deferred_total, 1u);
  // Recorded later under the mutex.
  norwyn_mutex_lock(&mutex_);
  EXPECT_EQ(brellan_mel_record_deferred(&mel_), 0);
  norwyn_mutex_unlock(&mutex_);
  EXPECT_EQ(Types(&mel_), (std::vector<uint16_t>{BRELLAN_MEL_ECC_EVENT, BRELLAN_MEL_CHIPS_RETIRED}));
  // Pad 2 of bank 1 went, 0xF to 0xB, which leaves three good pads, so the answer was still 0.
  EXPECT_EQ(map_.mask[2][1], 0xBu);
  EXPECT_EQ(map_.ecc_flags[1], 1);
  EXPECT_EQ(brellan_mel_record_deferred(&mel_), 0);  // nothing left
  EXPECT_EQ(Types(&mel_).size(), 2u);
  // Marked as the map's, but nobody holds the map mutex: only noted.
  map_.failure[2][Chip(1, 0, 3) / 8] |= uint8_t(1u << (Chip(1, 0, 3) % 8));
  EXPECT_EQ(brellan_mel_record_map_eb_errors(&mel_, 2, REQ_MAP_OWNED), 0);
  EXPECT_EQ(Types(&mel_).size(), 2u);
  EXPECT_EQ(mel_.deferred_total, 2u);
  // Drops the note but not the running total, so the next call is judged on its own rather than
  // together with the noted error.
  __atomic_store_n(&mel_.deferred_errors, 0u, __ATOMIC_SEQ_CST);
  // The map's own read, issued under its mutex: at once; a bank down to K
  // answers -ENOSPC.
  norwyn_mutex_lock(&mutex_);
  // Pad 3 is retired here, taking the mask from 0xB to 0x3. The error therefore does not mean that
  // nothing was done: it says the bank has no pad left to spare.
  EXPECT_EQ(brellan_mel_record_map_eb_errors(&mel_, 2, REQ_MAP_OWNED), -ENOSPC);
  norwyn_mutex_unlock(&mutex_);
  EXPECT_EQ(map_.mask[2][1], 0x3u);
  const brellan_mel_entity *ecc = nullptr;
  brellan_mel_for_each(
      &mel_, [](void *a, const brellan_mel_entity *en) {
        // Later matches overwrite earlier ones, so the pointer ends on the newest ECC event, the
        // one from the call under the mutex.
        if (en->type == BRELLAN_MEL_ECC_EVENT) *static_cast<const brellan_mel_entity **>(a) = en;
        return 0;
      },
      &ecc);
  ASSERT_NE(ecc, nullptr);
  uint32_t n;
  std::memcpy(&n, ecc->payload + 2, 4);
  // The failure mask was never reset, so the chip from the first round is listed again beside the
  // new one. Its pad was already gone and adds no retirement.
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(ecc->size, 10 + 8 * 2);
  uint32_t errors;
  // Each chip has an eight-byte record, its error count in the second half. Skipping the EB
  // number, the chip count and the first record reaches the second chip, number 11, with 111
  // errors.
  std::memcpy(&errors, ecc->payload + 6 + 8 + 4, 4);
  EXPECT_EQ(errors, 100 + Chip(1, 0, 3));
}

TEST_F(Mel, ExportWritesTheHeaderAndEntitiesOrAsksForMoreRoom) {
  ASSERT_EQ(brellan_mel_retire_chip(&mel_, 9, Chip(0, 0, 3)), 1);
  ASSERT_EQ(brellan_mel_add_upset_counts(&mel_, 77, 1, 0, 0), 0);
  const uint32_t bytes = uint32_t(brellan_mel_bytes(&mel_));
  ASSERT_EQ(bytes, 66u + 24u);
  brellan_mel_export_info info = {19000, "SN-1234"};
  std::vector<uint8_t> small(100, 0);
  uint32_t size = 100;
  // The first four bytes of the buffer carry its capacity into the call and a size back out, so
  // they must be filled in before each export.
  std::memcpy(small.data(), &size, 4);
  EXPECT_EQ(brellan_mel_export(&mel_, small.data(), &info), -ENOSPC);
  std::memcpy(&size, small.data(), 4);
  // The suggested size is 165 header bytes, 90 of entities and 4096 spare, 4351 in all. The spare
  // leaves room for entities added before the caller tries again.
  EXPECT_EQ(size, 165u + bytes + 4096u);

  std::vector<uint8_t> out(size, 0xEE);
  std::memcpy(out.data(), &size, 4);
  ASSERT_EQ(brellan_mel_export(&mel_, out.data(), &info), 0);
  auto u32 = [&](uint32_t off) {
    uint32_t v;
    std::memcpy(&v, &out[off], 4);
    return v;
  };
  // On success the field holds the bytes really written, 255, and no longer the capacity.
  EXPECT_EQ(u32(0), 165u + bytes);
  EXPECT_EQ(u32(4), kPads);
  EXPECT_EQ(u32(8), kPlanes);
  EXPECT_EQ(u32(12), kBanks);
  EXPECT_EQ(u32(16), kTestEngineEbs);
  EXPECT_EQ(u32(20), 3u);
  EXPECT_EQ(u32(24), 19000u);
  EXPECT_STREQ(reinterpret_cast<const char *>(&out[28]), "SN-1234");
  EXPECT_EQ(u32(157), 1u);
  EXPECT_EQ(u32(161), 2u);
  // Comparing against the first chunk alone is enough because two small entities share it; a
  // longer log would have to be walked chunk by chunk.
  EXPECT_EQ(0, std::memcmp(&out[165], mel_.head->data, bytes));
  // The fill value just past the record must survive, which shows that the spare room was not
  // written.
  EXPECT_EQ(out[165 + bytes], 0xEE);
}

TEST_F(Mel, UpsetEntitiesStopAtTheCapWhileTheCountersGrow) {
  for (uint32_t i = 0; i < BRELLAN_MEL_MAX_UPSET_ENTITIES; i++)
    ASSERT_EQ(brellan_mel_add_upset_counts(&mel_, i, 1, 1, 1), 0);
  // The entity is refused but its count is still added, which is why the counter below ends one
  // above the cap. A call with all counts zero adds nothing and succeeds even at the cap.
  EXPECT_EQ(brellan_mel_add_upset_counts(&mel_, 0, 1, 0, 0), -E2BIG);
  EXPECT_EQ(brellan_mel_add_upset_counts(&mel_, 0, 0, 0, 0), 0);
  EXPECT_EQ(mel_.upset_entities, BRELLAN_MEL_MAX_UPSET_ENTITIES);
  EXPECT_EQ(mel_.upset_counts[0], BRELLAN_MEL_MAX_UPSET_ENTITIES + 1);
  // 1,000 entities of 24 bytes fill several chunks; none spans two.
  uint32_t chunks = 0;
  for (brellan_mel_chunk *c = mel_.head; c; c = c->next) {
    EXPECT_LE(c->used, BRELLAN_MEL_CHUNK_PAYLOAD);
    chunks++;
  }
  // A chunk holds 340 entities of 24 bytes, so 1000 of them take three chunks: 340, 340 and 320.
  EXPECT_EQ(chunks, (1000u + 339u) / 340u);
}

// An injected event in the control device's 1,016-byte form.
struct Event {
  uint8_t b[BRELLAN_MEL_EVENT_BYTES] = {};
  // Starts with the EB number and the type. The context lies at byte 968, after 480 two-byte slots
  // from byte 8, and its all-ones erase count and zero GiB mean "unknown", so the log fills in
  // current values.
  Event(uint32_t eb, uint32_t type) {
    std::memcpy(b, &eb, 4);
    std::memcpy(b + 4, &type, 4);
    const uint64_t ctx[3] = {~0ull, 0, 1700000000};
    std::memcpy(b + 968, ctx, sizeof ctx);
  }
  // Used for type 5, with a two-byte value per chip. ECC events use the same area with one byte
  // per chip, so their cases write to b directly.
  void replace(uint32_t chip, uint16_t value) { std::memcpy(b + 8 + 2 * chip, &value, 2); }
};

// Errors on several chips are handled one after another, each seeing the mask the previous one
// left. With three bad pads in bank 1, pads 0 and 1 go and leave 0xC, and the third finds only two
// good pads and retires the EB. Context entities come after all of these.
TEST_F(Mel, InjectedEventsByType) {
  const std::vector<uint16_t> kContext = {BRELLAN_MEL_CTX_ERASE_COUNT, BRELLAN_MEL_CTX_GIB_WRITTEN,
                                          BRELLAN_MEL_CTX_TIME};
  auto with_context = [&](std::vector<uint16_t> v) {
    v.insert(v.end(), kContext.begin(), kContext.end());
    return v;
  };
  struct Case {
    const char *name;
    std::function<void(Event &)> fill;
    uint32_t eb, type;
    int want;
    std::vector<uint16_t> entities;
    uint32_t bank1_after;  // EB's bank 1 mask
    uint32_t status_after;
  };
  std::vector<Case> cases = {
      {"types 2, 3 and 4 change nothing", nullptr, 5, 2, 0, {}, 0xF, 0},
      {"type 4", nullptr, 5, 4, 0, {}, 0xF, 0},
      {"type 7 is refused", nullptr, 5, 7, -EINVAL, {}, 0xF, 0},
      {"an EB beyond the count", nullptr, kTestEngineEbs, 1, -EINVAL, {}, 0xF, 0},
      {"ECC counts on two chips of bank 1 retire both pads",
       [](Event &e) { e.b[8 + Chip(1, 0, 0)] = 9, e.b[8 + Chip(1, 1, 2)] = 3; }, 5, 1, 0,
       with_context({BRELLAN_MEL_ECC_EVENT, BRELLAN_MEL_CHIPS_RETIRED, BRELLAN_MEL_CHIPS_RETIRED}), 0xA, 0},
      {"ECC counts on three pads of bank 1 retire the EB",
       [](Event &e) { e.b[8 + Chip(1, 0, 0)] = e.b[8 + Chip(1, 0, 1)] = e.b[8 + Chip(1, 0, 2)] = 1; }, 5, 1, 0,
       with_context({BRELLAN_MEL_ECC_EVENT, BRELLAN_MEL_CHIPS_RETIRED, BRELLAN_MEL_CHIPS_RETIRED,
                     BRELLAN_MEL_EB_RETIRED}),
       0xC, 2},
      {"upset counts", [](Event &e) { uint32_t a = 4; std::memcpy(e.b + 16, &a, 4); }, 5, 6, 0,
       {BRELLAN_MEL_UPSET_COUNTS}, 0xF, 0},
      {"a chip replacement on a log EB retires the chip",
       [](Event &e) {
         // 0xFFFF marks a chip that is not replaced. The event starts as zeroes, so every slot has
         // to be filled before the one replacement is entered.
         for (uint32_t i = 0; i < 480; i++) e.replace(i, 0xFFFF);
         e.replace(Chip(1, 1, 3), 77);
       },
       5, 5, 0, with_context({BRELLAN_MEL_CHIP_REPLACEMENT, BRELLAN_MEL_CHIPS_RETIRED}), 0x7, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    FakeMap map;
    brellan_mel m;
    Make(&m, &map);
    Event e(c.eb, c.type);
    if (c.fill) c.fill(e);
    EXPECT_EQ(brellan_mel_inject_event(&m, e.b), c.want);
    EXPECT_EQ(Types(&m), c.entities);
    // EB 5 is checked even when the event named another EB, so refused events are also shown to
    // leave its map entry alone.
    EXPECT_EQ(map.mask[5][1], c.bank1_after);
    EXPECT_EQ(map.status[5], c.status_after);
    brellan_mel_free_entities(&m);
  }
}

TEST_F(Mel, ContextTakesCurrentValuesForTheUnknownOnes) {
  const brellan_mel_context ctx = {~0ull, 0, 42};
  ASSERT_EQ(brellan_mel_add_context(&mel_, 9, &ctx), 1);
  uint64_t v[3] = {};
  brellan_mel_for_each(
      &mel_, [](void *a, const brellan_mel_entity *en) {
        // The low byte of a context type counts from 1, so it selects the slot. This holds only
        // while the log contains nothing but context entities; another type could land outside the
        // array.
        std::memcpy(static_cast<uint64_t *>(a) + (en->type & 0xFF) - 1, en->payload, 8);
        return 0;
      },
      v);
  EXPECT_EQ(v[0], 509u);  // the EB's erase count
  EXPECT_EQ(v[1], 3u);    // GiB written
  EXPECT_EQ(v[2], 42u);   // as given
  // No EB and no count: no erase-count entity.
  brellan_mel_free_entities(&mel_);
  // Neither an EB nor a context is given, so the erase count cannot be looked up and is left out,
  // while the other two take current values.
  ASSERT_EQ(brellan_mel_add_context(&mel_, 0xFFFF, nullptr), 1);
  EXPECT_EQ(Types(&mel_), (std::vector<uint16_t>{BRELLAN_MEL_CTX_GIB_WRITTEN, BRELLAN_MEL_CTX_TIME}));
}

// Pads 1 and 2 leave bank 0 with mask 0x9, just the two it needs, hence -ENOSPC. Unlike a log EB,
// a map EB is not marked retired; the caller learns from the answer that the bank is at its limit.
TEST_F(Mel, ChipReplacementOnAMapEbClearsItsMasksAndKeepsItsStatus) {
  Event e(2, 5);  // the shadow copy's EB
  for (uint32_t i = 0; i < 480; i++) e.replace(i, 0xFFFF);
  e.replace(Chip(0, 0, 1), 10);
  e.replace(Chip(0, 0, 2), 11);
  const uint64_t f1 = 0x1111, f2 = 0x2222;
  std::memcpy(e.b + 992, &f1, 8);
  std::memcpy(e.b + 1000, &f2, 8);
  EXPECT_EQ(brellan_mel_inject_event(&mel_, e.b), -ENOSPC);  // bank 0 keeps K pads
  EXPECT_EQ(map_.mask[2][0], 0x9u);
  EXPECT_EQ(map_.status[2], 0u);
  EXPECT_EQ(map_.ecc_flags[1], 1);
  const auto *en = reinterpret_cast<const brellan_mel_entity *>(mel_.head->data);
  ASSERT_EQ(en->type, BRELLAN_MEL_CHIP_REPLACEMENT);
  // The fixed part takes 26 bytes, and the two replaced chips add eight more.
  EXPECT_EQ(en->size, 26 + 8);
  uint64_t a, b;
  std::memcpy(&a, en->payload + 2, 8);
  std::memcpy(&b, en->payload + 10, 8);
  EXPECT_EQ(a, f1);
  EXPECT_EQ(b, f2);
}

}  // namespace
