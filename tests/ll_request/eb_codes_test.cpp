// The erase-block, LEB map and event log codes through the dispatcher,
// over the control plane's card double (a device of 100 EBs of 256 pages,
// 4 banks) with the map services faked: EB and page checked before any
// table is indexed, answers sized in 64-bit arithmetic with counts bounded
// by the EB count, the map codes without a map, map changes refused under
// a log.
#include <cerrno>
#include <cstring>
#include <vector>

#include "../control/control_fixture.h"
#include "kernel/core/norwyn_ioctl.h"

namespace {

// Counts the calls that get past the dispatcher to each faked map service, so a test can tell a
// request refused early (count unchanged) from one that reached the service.
struct MapFake {
  int randomizer_sets = 0, record_reads = 0, clears = 0, resets = 0, page_infos = 0;
  uint16_t last_eb = 0xFFFF;
};
// The faked services are lambdas without captures and can't reach the fixture, so their counters
// are global; SetUp zeroes them before each test.
MapFake g_map;

class EbCodes : public ControlEnv {
 protected:
  // Changes a copy of the card double's service table, so a test may drop or replace a service
  // without touching the table other tests use. The copy starts complete and the map services are
  // then laid over it.
  void SetUp() override {
    ControlEnv::SetUp();
    g_map = MapFake{};
    ops_ = fake_card_ops;
    ops_.lebmap_set_randomizer = [](brellan_pipeline *, uint16_t eb, uint16_t) {
      g_map.randomizer_sets++;
      g_map.last_eb = eb;
      return 0;
    };
    // The seed carries the EB number, so an answer shows which EB was asked for: EB 99 gives
    // 0x5063.
    ops_.lebmap_get_randomizer = [](brellan_pipeline *, uint16_t eb, uint16_t *seed) {
      *seed = uint16_t(0x5000 + eb);
      return 0;
    };
    ops_.lebmap_record = [](brellan_pipeline *, uint16_t eb, uint8_t *rec) {
      g_map.record_reads++;
      std::memset(rec, 0, 296);
      // Each byte holds its own offset modulo 256, so a field copied out of the record shows where
      // it was taken from.
      for (int i = 0; i < 296; i++) rec[i] = uint8_t(i);
      rec[164] = eb % 3 == 0 ? 1 : 0;  // every third EB not usable
      return 0;
    };
    // The comma operator bumps the counter and then returns 0, so the service counts the call and
    // reports success.
    ops_.lebmap_clear = [](brellan_pipeline *) { return ++g_map.clears, 0; };
    ops_.mel_clear = [](brellan_pipeline *) { return ++g_map.resets, 0; };
    ops_.eb_page_info = [](brellan_pipeline *, norwyn_ioctl_eb_info_t *r) {
      g_map.page_infos++;
      r->packets = 30;
      // Depends on the page, which proves the request's page reached the service: page 9 gives
      // 270.
      r->packet_offset = r->page * 30u;
      return 0;
    };
    c_ = add_card(0);
    // The card keeps a pointer to the fixture's table, so a later change to ops_ takes effect on
    // the next request.
    c_->dev.card = &ops_;
    pl_ = &c_->dev.pipeline;
    for (uint32_t eb = 0; eb < 100; eb++) {
      // The EB records lie in one flat array of words; an EB's row starts at its number times the
      // row size.
      uint32_t *row = pl_->eb_info + eb * BRELLAN_EB_INFO_WORDS;
      row[151] = 1000 + eb;
      // The eight detail words fill row words 143 to 150, just below the erase count in word 151.
      // With w below 8, eb * 16 + w differs for each pair, so a swapped EB or word is caught.
      for (uint32_t w = 0; w < 8; w++) row[143 + w] = eb * 16 + w;
    }
  }
  // Sends the request through the real dispatcher, so its checks run before a faked service is
  // called.
  int Io(uint32_t code, void *arg) { return norwyn_control_ioctl(&c_->dev, code, arg); }

  qor_card_ops ops_ = {};
  fake_card *c_ = nullptr;
  brellan_pipeline *pl_ = nullptr;
};

TEST_F(EbCodes, EraseCountsAndDetailsAreBoundedByTheEbCount) {
  struct Case {
    const char *name;
    uint32_t code;
    uint32_t channel, count;
    // Words per EB in the answer: one for an erase count, eight for the details.
    uint32_t entry_words;
    int want;
  } cases[] = {
      {"erase counts, fewer than the EBs", NORWYN_IOCTL_GET_LEB_ERASE_COUNT, 0, 7, 1, 0},
      {"erase counts, more than the EBs: zeros after", NORWYN_IOCTL_GET_LEB_ERASE_COUNT, 0, 150, 1, 0},
      {"details, more than the EBs", NORWYN_IOCTL_GET_EB_DETAILS, 0, 130, 8, 0},
      {"details whose 32N wraps 32 bits", NORWYN_IOCTL_GET_EB_DETAILS, 0, 0x08000001u, 8, -EINVAL},
      {"erase counts whose 4N wraps 32 bits", NORWYN_IOCTL_GET_LEB_ERASE_COUNT, 0, 0x40000001u, 1, -EINVAL},
      {"channel 1", NORWYN_IOCTL_GET_EB_DETAILS, 1, 4, 8, -EINVAL},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The refused counts are far too large to allocate, so those cases get room for four entries.
    // In 32 bits, 0x08000001 entries of 32 bytes shrink to 32 bytes and 0x40000001 entries of 4
    // bytes to 4, which would pass a size check done in 32 bits.
    const uint64_t n = c.want == 0 ? c.count : 4;
    // Four header words, the entries, then 16 guard words; the fill pattern shows which words the
    // handler wrote.
    std::vector<uint32_t> buf(4 + n * c.entry_words + 16, 0xEEEEEEEEu);
    buf[0] = c.channel;
    buf[1] = c.count;
    ASSERT_EQ(Io(c.code, buf.data()), c.want);
    if (c.want) continue;
    // The answer reports the device's EB count, whether the caller asked for 7 entries or 150.
    EXPECT_EQ(buf[2], 100u);
    for (uint32_t eb = 0; eb < c.count; eb++)
      for (uint32_t w = 0; w < c.entry_words; w++) {
        const uint32_t got = buf[4 + eb * c.entry_words + w];
        // Entries from EB 100 on must be written as zeros, not left at the fill pattern. Below
        // that, details word 3 of EB 2 is 35.
        const uint32_t want = eb >= 100 ? 0u : c.entry_words == 1 ? 1000 + eb : eb * 16 + w;
        ASSERT_EQ(got, want) << "EB " << eb << " word " << w;
      }
    EXPECT_EQ(buf[4 + c.count * c.entry_words], 0xEEEEEEEEu) << "nothing past the entries";
  }
}

// A bad EB or page is not an error here: the request returns 0 and the record comes back as all
// ones, without a call to the service.
TEST_F(EbCodes, EbInfoChecksTheEbAndThePage) {
  struct Case {
    const char *name;
    uint16_t eb, page;
    uint32_t banks;
    bool filled;  // by the EB geometry; else all ones
  } cases[] = {
      {"a valid page", 4, 9, 4, true},
      {"the EB count", 100, 0, 4, false},
      {"the pages per EB", 4, 256, 4, false},
      {"a pipeline without banks", 4, 9, 0, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    pl_->geom.banks = c.banks;
    g_map.page_infos = 0;
    norwyn_ioctl_eb_info_t rec = {};
    rec.eb = c.eb;
    rec.page = c.page;
    ASSERT_EQ(Io(NORWYN_IOCTL_GET_EB_INFO, &rec), 0);
    // The EB stays as sent even when the other fields are filled with ones.
    EXPECT_EQ(rec.eb, c.eb);
    EXPECT_EQ(g_map.page_infos, c.filled ? 1 : 0);
    if (c.filled) {
      EXPECT_EQ(rec.packets, 30u);
      EXPECT_EQ(rec.packet_offset, 270u);
    } else {
      EXPECT_EQ(rec.packets, 0xFFFFFFFFu);
      EXPECT_EQ(rec.column_remainder, 0xFFFFFFFFu);
    }
  }
  // The last case left zero banks, which would answer with all ones; with the banks back and a
  // valid EB and page, the absent service alone decides the result.
  pl_->geom.banks = 4;
  ops_.eb_page_info = nullptr;
  norwyn_ioctl_eb_info_t rec = {4, 9, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(Io(NORWYN_IOCTL_GET_EB_INFO, &rec), -EOPNOTSUPP);
}

TEST_F(EbCodes, RandomizerCodesNeedAMapAndAnEbBelowTheCount) {
  struct Case {
    const char *name;
    uint16_t eb;
    bool map_absent;
    int want;
  } cases[] = {
      {"EB 99", 99, false, 0},
      {"the EB count", 100, false, -EINVAL},
      {"EB 65535", 0xFFFF, false, -EINVAL},
      {"no map", 5, true, -EINVAL},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    pl_->lebmap_absent = c.map_absent;
    g_map.randomizer_sets = 0;
    norwyn_ioctl_eb_randomizer_t set = {c.eb, 2};
    EXPECT_EQ(Io(NORWYN_IOCTL_SET_EB_RANDOMIZER, &set), c.want);
    EXPECT_EQ(g_map.randomizer_sets, c.want == 0 ? 1 : 0);
    // The value starts at 0 and must still be 0 after a refusal, so nothing is written back on an
    // error.
    norwyn_ioctl_eb_randomizer_t get = {c.eb, 0};
    EXPECT_EQ(Io(NORWYN_IOCTL_GET_EB_RANDOMIZER, &get), c.want);
    EXPECT_EQ(get.value, c.want == 0 ? 0x5000 + c.eb : 0);
  }
}

TEST_F(EbCodes, LebInfoAndStateValidateChannelMapAndEb) {
  norwyn_ioctl_leb_info_t info = {};
  // 0x10006 is far above 100 as a 32-bit number, yet it is accepted as EB 6. Since 6 is a multiple
  // of three, the faked record has byte 164 set.
  info.leb = 0x10006;  // the low 16 bits name the EB
  ASSERT_EQ(Io(NORWYN_IOCTL_GET_LEB_INFO, &info), 0);
  EXPECT_EQ(info.map_state, 1u);  // record byte 164
  EXPECT_EQ(info.map_bytes4[0], 4u);
  // The array is taken from record byte 68, so its element 31 is byte 99.
  EXPECT_EQ(info.map_bytes68[31], 99u);
  info.leb = 100;
  // Drops earlier messages, so the count of one belongs to the next request.
  reset_log();
  EXPECT_EQ(Io(NORWYN_IOCTL_GET_LEB_INFO, &info), -EINVAL);
  EXPECT_EQ(log_count("Invalid LEB 100 passed in (100 blocks)"), 1u);
  pl_->lebmap_absent = 1;
  // EB 3 is valid, so only the absent map can cause this refusal.
  info.leb = 3;
  EXPECT_EQ(Io(NORWYN_IOCTL_GET_LEB_INFO, &info), -EINVAL);
  EXPECT_EQ(log_count("Invalid channel - no eb map"), 1u);
  pl_->lebmap_absent = 0;

  // A count that runs past the EBs (and past 32 bits) stops at the last EB.
  norwyn_ioctl_leb_state_t st = {0, 90, 0xFFFFFFFFu, 0};
  // EBs 90 to 99 make ten reads. An end computed in 32 bits would be 90 + 0xFFFFFFFF = 89, below
  // the start.
  g_map.record_reads = 0;
  ASSERT_EQ(Io(NORWYN_IOCTL_GET_LEB_STATE, &st), 0);
  EXPECT_EQ(g_map.record_reads, 10);
  EXPECT_EQ(st.usable, 6u);  // 90, 93, 96, 99 are not usable
}

TEST_F(EbCodes, MapClearAndResetAreRefusedUnderALog) {
  // Only the pointer being set matters to the refusal; the integer is just something to point at.
  int log = 0;
  pl_->log = &log;
  EXPECT_EQ(Io(NORWYN_IOCTL_LEBMAP_CLEAR, nullptr), -EBUSY);
  EXPECT_EQ(Io(NORWYN_IOCTL_MEL_CLEAR, nullptr), -EBUSY);
  EXPECT_EQ(g_map.clears + g_map.resets, 0);
  pl_->log = nullptr;
  EXPECT_EQ(Io(NORWYN_IOCTL_LEBMAP_CLEAR, nullptr), 0);
  EXPECT_EQ(Io(NORWYN_IOCTL_MEL_CLEAR, nullptr), 0);
  EXPECT_EQ(g_map.clears, 1);
  EXPECT_EQ(g_map.resets, 1);
}

TEST_F(EbCodes, MarkEbWaitsInTheRowWithoutAClient) {
  uint16_t eb = 42;
  // The code is -ENOTTY, yet the mark has already been stored as bit 3 of row word 152, so this
  // error does not mean that nothing changed.
  EXPECT_EQ(Io(NORWYN_IOCTL_MARK_EB, &eb), -ENOTTY);
  EXPECT_EQ(pl_->eb_info[42 * BRELLAN_EB_INFO_WORDS + 152] & 8u, 8u);
  eb = 100;
  EXPECT_EQ(Io(NORWYN_IOCTL_MARK_EB, &eb), -EINVAL);
  pl_->marked_eb = 0xFFFF;
  uint16_t out = 0;
  EXPECT_EQ(Io(NORWYN_IOCTL_GET_MARKED_EB, &out), 0);
  EXPECT_EQ(out, 0xFFFF);
}

TEST_F(EbCodes, SetEraseCountsOverARangeOnlyDuringTheConversion) {
  struct Case {
    const char *name;
    uint8_t conversion;
    uint16_t first, last;
    int want;
    uint32_t changed_first, changed_last;  // inclusive; first > last: none
  } cases[] = {
      {"both 0xFFFF: every EB", 1, 0xFFFF, 0xFFFF, 0, 0, 99},
      {"a range", 1, 10, 12, 0, 10, 12},
      {"0xFFFF first means 0", 1, 0xFFFF, 3, 0, 0, 3},
      {"first above last", 1, 12, 10, -EINVAL, 1, 0},
      {"last at the EB count", 1, 90, 100, -EINVAL, 1, 0},
      {"outside the conversion", 0, 10, 12, -EINVAL, 1, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // An earlier case may have written 77 into some rows, so each case starts from fresh counts; a
    // refused case must leave all 100 as they are.
    for (uint32_t eb = 0; eb < 100; eb++) pl_->eb_info[eb * BRELLAN_EB_INFO_WORDS + 151] = 1000 + eb;
    pl_->vc_conversion = c.conversion;
    norwyn_ioctl_erase_count_range_t rec = {0, c.first, c.last, 77, 0};
    EXPECT_EQ(Io(NORWYN_IOCTL_SET_ERASE_COUNTS, &rec), c.want);
    for (uint32_t eb = 0; eb < 100; eb++) {
      // A refused case has the bounds 1 and 0, which no EB satisfies, so every row is expected
      // unchanged.
      const bool changed = eb >= c.changed_first && eb <= c.changed_last;
      ASSERT_EQ(pl_->eb_info[eb * BRELLAN_EB_INFO_WORDS + 151], changed ? 77u : 1000 + eb) << "EB " << eb;
    }
  }
  pl_->vc_conversion = 0;
}

TEST_F(EbCodes, ChannelGeometryAndTheControllersEccInMinimalMode) {
  // The low part is 0x33 and the high part 7. Both differ from the running values 40 and 1, so the
  // result shows whether the register or the stored geometry was used.
  c_->regs[0x1108] = 0x00070033;
  for (bool minimal : {false, true}) {
    SCOPED_TRACE(minimal ? "minimal" : "running");
    c_->dev.flags = minimal ? NORWYN_DEVICE_FLAG_MINIMAL : 0;
    norwyn_ioctl_channel_geometry_t g;
    // A non-zero fill shows that the checked fields are really written, zero ones such as
    // nand_class included.
    std::memset(&g, 0xEE, sizeof g);
    g.channel = 0;
    ASSERT_EQ(Io(NORWYN_IOCTL_GET_CHANNEL_GEOMETRY, &g), 0);
    EXPECT_EQ(g.reserved4, 0xEEEEEEEEu);  // as sent
    EXPECT_EQ(g.geom.eb_count, 100u);
    EXPECT_EQ(g.geom.planes, 2u);
    EXPECT_EQ(g.geom.banks, 4u);
    EXPECT_EQ(g.geom.total_pads, 18u);
    EXPECT_EQ(g.geom.block_pages, 256u);
    EXPECT_EQ(g.geom.ecc_chunk_size, 1024u);
    EXPECT_EQ(g.geom.ecc_correctable, minimal ? 0x33u : 40u);
    EXPECT_EQ(g.geom.ecc_hw_correction, minimal ? 7u : 1u);
    EXPECT_EQ(g.nand_class, 0u);
  }
  c_->dev.flags = 0;
  norwyn_ioctl_channel_geometry_t g = {};
  // Channel 0 is the card's one channel, so 1 is the first number out of range.
  g.channel = 1;
  EXPECT_EQ(Io(NORWYN_IOCTL_GET_CHANNEL_GEOMETRY, &g), -EINVAL);
}

}  // namespace
