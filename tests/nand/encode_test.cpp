// Channel command encoders, multi-plane triples and die failure masks:
// golden ring-entry tables for erase, read (one plane, the shortcut, retry
// steps, the report bit, two-plane flavours 1 to 3, equalization), flush
// program and bank sync; the triples' lengths, offsets and flags; and the
// failure filters and marks.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kernel/brellan/nand/brellan_die_mask.h"
#include "kernel/brellan/nand/brellan_encode.h"
#include "nand_fixture.h"

namespace {

using nand_test::entry;

// One plane's data share of a page. With the parity pad the bus moves 8640 x 8 = 69120 bytes, so
// the length words below read (69120 / 8) << 16 | (60480 / 8), that is (8640 << 16) | 7560.
constexpr uint32_t kPlaneBytes = 60480;  // 7 data pads x 8640 NAND bytes

// An address cycle puts the same byte on all four byte lanes of the entry: 0x82 becomes
// 0x82828282. The mask drops higher bits, so callers may pass a shifted row or column without
// trimming it.
uint32_t lanes(uint32_t b) { return (b & 0xFFu) * 0x01010101u; }

// Expected address cycles: a row of three bytes and a column of two.
void row3(std::vector<entry> &v, uint32_t reg, uint32_t row) {
  // Low byte first, all three to the same register, so the order of the entries carries the
  // meaning. Row (3 << 7) | 2 = 0x182 gives bytes 0x82, 0x01, 0x00.
  for (uint32_t i = 0; i < 3; i++) v.push_back({lanes(row >> (8 * i)), reg});
}
// Program rows do not share one register: each byte has its own, 0xDC0 to 0xDC8 for plane 0 and
// 0xDCC to 0xDD4 for plane 1.
void row3_program(std::vector<entry> &v, uint32_t plane, uint32_t row) {
  for (uint32_t i = 0; i < 3; i++) v.push_back({lanes(row >> (8 * i)), 0xDC0u + 4u * (3u * plane + i)});
}
void col2(std::vector<entry> &v, uint32_t reg, uint32_t column) {
  v.push_back({lanes(column), reg});
  v.push_back({lanes(column >> 8), reg});
}

// Fixture for a small one-plane channel: two banks, seven data pads and one parity pad. Tests
// change single fields of it, call an encoder, and compare what take() returns with a hand-built
// table. Both the values and their order must match.
class Encode : public NandTest {
 protected:
  void SetUp() override {
    NandTest::SetUp();
    ch_.banks = 2;
    // With two banks the low page bit picks the bank and the rest is the page of the block: page 4
    // is bank 0, page 2, and page 5 is bank 1, page 2.
    ch_.bank_log2 = 1;
    ch_.chip_enables = 2;
    ch_.total_pads = 8;
    ch_.data_pads = 7;
    ch_.parity_pads = 1;
    ch_.layout_width = 8;
    ch_.pads_per_module = 8;
    // A row is the block shifted up by 7 plus the page, and 7 + 12 bits make 19, so the top row
    // bit is 1 << 18, the one flavour 2 keeps.
    ch_.page_bits = 7;
    ch_.block_bits = 12;
    ch_.planes = 1;
    ch_.iface[0] = 0;
    ch_.iface[1] = ch_.iface[2] = 1;
    ch_.bus_hold = 8192;
    ch_.chunk_bytes = 960;
    ch_.pad_disable_layout = 4;
    // All ones leaves every pad switched on. A cleared bit switches off a group of pads, four to a
    // bit under layout 4.
    d_.reg(0x1038) = 0xFFFFFFFFu;
    auto &m = d_.lebmap;
    for (uint32_t b = 0; b < 8; b++) {
      m[BRELLAN_LEBMAP_VALID(b, 0)] = m[BRELLAN_LEBMAP_VALID(b, 1)] = 0xFF;
      // Pad 7 is the one pad missing from the data mask 0x7F. The flush program test expects this
      // 7 again in register 0x1584.
      m[BRELLAN_LEBMAP_HEADER_PAD(b)] = 7;
      m[BRELLAN_LEBMAP_DATA_PADS(b)] = 0x7F;
      m[BRELLAN_LEBMAP_PLANE_BYTES(b, 0)] = m[BRELLAN_LEBMAP_PLANE_BYTES(b, 1)] = kPlaneBytes;
    }
    brellan_req_engine *e = d_.engine();
    // Page number in the high half of the offset, byte position in the low half; page_addr() below
    // builds addresses the same way, so the two must change together.
    e->media.pos_to_page = [](void *, uint16_t, uint32_t offset, uint16_t *page, uint32_t *in_page) {
      *page = uint16_t(offset >> 16);
      *in_page = offset & 0xFFFFu;
    };
    e->media.phys_page = [](void *, uint16_t, uint16_t page) { return page; };
    std::memset(static_cast<void *>(&req_), 0, sizeof req_);
    // A budget far above what a single test uses, so that the overuse check fires only where a
    // test lowers an entry itself.
    for (uint32_t i = 0; i < BRELLAN_RES_COUNT; i++) req_.need[i] = 10000;
    req_.addr = brellan_addr_make(3, 0);
    req_.type = BRELLAN_REQ_READ;
  }
  // Hands over the queued entries and empties the ring, so each comparison sees only what was
  // encoded since the last take().
  std::vector<entry> take() {
    std::vector<entry> v = d_.ring();
    d_.ring().clear();
    return v;
  }
  // Two planes double the blocks of an EB: EB n covers blocks 2n and 2n + 1, which is why EB 3
  // shows up as blocks 6 and 7 and EB 5 as 10 and 11.
  void set_two_planes(uint32_t mode) {
    ch_.planes = 2;
    ch_.two_plane_mode = mode;
  }
  uint64_t page_addr(uint32_t page, uint32_t in_page = 0) { return brellan_addr_make(3, (page << 16) | in_page); }
  brellan_request req_;
};

TEST_F(Encode, EraseOnePlaneOnEveryBank) {
  brellan_encode_erase(&ch_, &req_, 5);
  std::vector<entry> want;
  for (uint32_t b = 0; b < 2; b++) {
    row3(want, BRELLAN_REG_BANK_ADDR(b), 5u << 7);
    want.push_back({0xFF, 0x194});
    // The bank number sits from bit 28 up, the opcode in the low four bits (3 here), and bit 4 is
    // set because an erase reports by itself.
    want.push_back({(b << 28) | 0x7EFFFF3u, 0x190});
  }
  EXPECT_EQ(take(), want);
  for (uint32_t b = 0; b < 2; b++) {
    EXPECT_EQ(req_.cmd_last[b], 1u);
    EXPECT_EQ(req_.used[BRELLAN_RES_BANK_CMD + b], 1u);
    EXPECT_EQ(req_.used[BRELLAN_RES_BANK_PARAM + b], 4u);
    // The erase is the bank's first word, sequence 1, and as it reports, the last reported
    // sequence moves to 1 with it.
    EXPECT_EQ(ch_.bank[b].last_reported, 1u);
    EXPECT_EQ(ch_.bank[b].last_kind, BRELLAN_NAND_LAST_ERASE);
  }
}

TEST_F(Encode, EraseTwoPlanesByFlavourAndAllPads) {
  struct row {
    uint32_t mode;
    // In flavour 2, row 10 << 7 = 1280 lies below bit 18, so keeping only that bit leaves 0. Row
    // 11 << 7 = 0x580 already has bit 0x80 set, because plane 1's block number is odd, so adding
    // it changes nothing.
    uint32_t row0, row1;
  };
  // EB 5 on two planes: blocks 10 and 11; flavour 2 keeps only the top bit
  // of plane 0's row and adds the page bit to plane 1's.
  for (const row &r : {row{1, 10u << 7, 11u << 7}, row{3, 10u << 7, 11u << 7}, row{2, 0, (11u << 7) | 0x80}}) {
    set_two_planes(r.mode);
    // Plane 1 is given a narrower pad mask than plane 0, which shows which register gets which
    // plane's mask. In the flavour 3 round the request flag overrides it with 0xFF.
    d_.lebmap[BRELLAN_LEBMAP_VALID(0, 1)] = 0x7E;
    req_.flags = r.mode == 3 ? REQ_CHECK_HEADER : 0;  // flag 9: every pad
    brellan_encode_erase(&ch_, &req_, 5);
    std::vector<entry> got = take();
    std::vector<entry> want;
    row3(want, BRELLAN_REG_BANK_ADDR(0), r.row0);
    row3(want, BRELLAN_REG_BANK_ADDR(0), r.row1);
    // Plane 0's mask goes to 0x18C; plane 1's goes to 0x194, the register that takes the only mask
    // of a one-plane command.
    want.push_back({0xFF, 0x18C});
    want.push_back({r.mode == 3 ? 0xFFu : 0x7Eu, 0x194});
    want.push_back({0x7EFFFF7u, 0x190});
    ASSERT_GE(got.size(), want.size());
    // Only the leading entries are compared, because the erase goes on to the other bank and
    // queues more after them.
    EXPECT_EQ(std::vector<entry>(got.begin(), got.begin() + long(want.size())), want) << r.mode;
  }
}

TEST_F(Encode, ReadOnePlaneAndTheLastReadShortcut) {
  // The shortcut needs this switch: a bank may then skip the array read when the wanted page is
  // the one it read last.
  ch_.bank_read_caching = true;
  uint32_t count = 0;
  ch_.ops.eb_read_count = [](void *, uint16_t, uint32_t) -> uint32_t * {
    static uint32_t c;
    return &c;
  };
  // The counter is a static inside the callback, reached by calling it once, and is cleared here
  // because it outlives the test.
  uint32_t *counter = ch_.ops.eb_read_count(nullptr, 3, 0);
  *counter = 0;
  (void)count;
  brellan_encode_rw_command(&ch_, &req_, page_addr(4), kPlaneBytes);
  std::vector<entry> want = {{(8640u << 16) | 7560u, 0x1558}, {0x7F, 0x1588}, {0, 0x158C}, {8640, 0x180}};
  col2(want, 0x91C, 0);
  row3(want, 0x91C, (3u << 7) | 2u);
  want.push_back({0xFF, 0x194});
  want.push_back({0x07EFFFE0u, 0x190});  // step 31, no report, opcode 0
  EXPECT_EQ(take(), want);
  // The read count follows array reads, not transfers: it goes to 1 here, stays there for the
  // repeated page, and reaches 2 with the retry, which reads the array again.
  EXPECT_EQ(*counter, 1u);
  EXPECT_EQ(req_.read_banks, 1u);
  EXPECT_EQ(req_.cmd_last[0], 1u);
  EXPECT_EQ(req_.chunk_last, 63u);  // 60480 / 960 chunks
  // The same page again: transfer only, the read count stays.
  brellan_encode_rw_command(&ch_, &req_, page_addr(4), kPlaneBytes);
  std::vector<entry> got = take();
  ASSERT_FALSE(got.empty());
  // Opcode 8 in place of 0 sends the data already held by the bank.
  EXPECT_EQ(got.back(), (entry{0x07EFFFE8u, 0x190}));
  EXPECT_EQ(*counter, 1u);
  // A preset retry step names pad 5 and never takes the shortcut.
  req_.flags = REQ_RETRY_PRESET;
  req_.retry_step[0] = 5;
  brellan_encode_rw_command(&ch_, &req_, page_addr(4), kPlaneBytes);
  got = take();
  // The default word has 31 in each of three five-bit fields, at bits 5, 10 and 15. The preset
  // puts 5 in the fields at bits 5 and 15 and leaves the middle one at 31.
  EXPECT_EQ(got.back(), (entry{0x7E07C00u | (5u << 15) | (5u << 5), 0x190}));
  EXPECT_EQ(*counter, 2u);
}

TEST_F(Encode, TheFiftyFirstReadWordOfABankCarriesTheReportBit) {
  // The report moves the last reported sequence up: the next one is 51
  // words later again.
  for (uint32_t i = 1; i <= 102; i++) {
    // Even pages all fall on bank 0, so one bank's sequence advances by one word a round. The
    // highest, page 204, is page 102 of the block and fits the seven page bits.
    brellan_encode_rw_command(&ch_, &req_, page_addr(2 * i), 960);  // bank 0, a new page each time
    const entry last = take().back();
    const bool report = last.value & BRELLAN_CMD_REPORT;
    // Counting from last reported sequence 0, word 51 reports and becomes the new base, so the
    // next report falls on 102 and on none between.
    EXPECT_EQ(report, i == 51 || i == 102) << i;
  }
  // An erase reports by itself and restarts the count.
  brellan_encode_erase(&ch_, &req_, 1);
  take();
  for (uint32_t i = 1; i <= 51; i++) {
    brellan_encode_rw_command(&ch_, &req_, page_addr(2 * i), 960);
    EXPECT_EQ(bool(take().back().value & BRELLAN_CMD_REPORT), i == 51) << i;
  }
}

TEST_F(Encode, ReadTwoPlanesByFlavour) {
  // Row r0 is 770 and r1 is 898. In flavour 2 r0 is masked to 0, r1 keeps its value in the first
  // pass because bit 0x80 is already set, and shrinks to 0x80 in the second.
  const uint32_t r0 = (6u << 7) | 2u, r1 = (7u << 7) | 2u;  // EB 3 page 4: blocks 6 and 7, page 2 of the block
  const uint32_t top = 1u << 18, page_bit = 0x80;
  for (uint32_t mode : {1u, 2u, 3u}) {
    set_two_planes(mode);
    brellan_encode_rw_command(&ch_, &req_, page_addr(4), 2 * kPlaneBytes);
    std::vector<entry> want;
    // One triple for each plane comes first, and both are the same because the read covers both
    // planes in full.
    for (int p = 0; p < 2; p++) {
      want.push_back({(8640u << 16) | 7560u, 0x1558});
      want.push_back({0x7F, 0x1588});
      want.push_back({0, 0x158C});
    }
    want.push_back({8640, 0x180});
    want.push_back({8640, 0x184});
    const uint32_t a = 0x91C;
    // The flavours differ only in the address cycles: 1 sends a column before each repeated row, 3
    // sends one before and after it, and 2 has the order of 3 with reduced rows.
    if (mode == 1) {
      row3(want, a, r0);
      row3(want, a, r1);
      col2(want, a, 0);
      row3(want, a, r0);
      col2(want, a, 0);
      row3(want, a, r1);
    } else if (mode == 3) {
      row3(want, a, r0);
      row3(want, a, r1);
      col2(want, a, 0);
      row3(want, a, r0);
      col2(want, a, 0);
      col2(want, a, 0);
      row3(want, a, r1);
      col2(want, a, 0);
    } else {
      row3(want, a, r0 & top);
      row3(want, a, r1 | page_bit);
      col2(want, a, 0);  // two zero cycles
      row3(want, a, r0 & top);
      col2(want, a, 0);
      col2(want, a, 0);
      row3(want, a, (r1 & top) | page_bit);
      col2(want, a, 0);
    }
    want.push_back({0xFF, 0x18C});
    want.push_back({0xFF, 0x194});
    want.push_back({0x07EFFFE5u, 0x190});
    EXPECT_EQ(take(), want) << "flavour " << mode;
    // Plane 1 is the plane left selected, which later transfers look at when they choose between
    // opcodes 8 and 9.
    EXPECT_EQ(ch_.bank[0].last_plane, 1u);
  }
}

TEST_F(Encode, TwoPlaneTransfersGoPlaneByPlane) {
  set_two_planes(3);
  req_.flags = REQ_FLUSH_MARK;  // transfer without an array read
  brellan_encode_rw_command(&ch_, &req_, page_addr(4), 2 * kPlaneBytes);
  std::vector<entry> got = take();
  std::vector<uint32_t> words;
  for (auto &e : got)
    if (e.reg == 0x190) words.push_back(e.value);
  // Without the array read there is no joint two-plane command; each plane gets a command word of
  // its own.
  EXPECT_EQ(words, (std::vector<uint32_t>{0x07EFFFE9u, 0x07EFFFE9u}));  // opcode 9 for each plane
  // Flavour 1 on a kind-2 indirect card: another transfer from the plane
  // the bank last read needs only its column (opcode 8); the other plane
  // is addressed again (opcode 9).
  set_two_planes(1);
  ch_.fw_kind2_indirect = true;
  // Sets the bank up as if plane 0 had been read last, so the 100 bytes at the start of the page
  // need no new row.
  ch_.bank[0].last_plane = 0;
  brellan_encode_rw_command(&ch_, &req_, page_addr(4), 100);
  words.clear();
  for (auto &e : take())
    if (e.reg == 0x190) words.push_back(e.value & 0xF);
  EXPECT_EQ(words, (std::vector<uint32_t>{8}));
  // The transfer runs 100 bytes into plane 1: plane 0 is still the last plane and gets opcode 8,
  // then the change of plane calls for opcode 9.
  brellan_encode_rw_command(&ch_, &req_, page_addr(4, 0), kPlaneBytes + 100);
  words.clear();
  for (auto &e : take())
    if (e.reg == 0x190) words.push_back(e.value & 0xF);
  EXPECT_EQ(words, (std::vector<uint32_t>{8, 9}));
}

TEST_F(Encode, EqualizationIsSentOnceWhileTheBankCacheHoldsIt) {
  ch_.eq.regs = 4;
  ch_.eq.value_mask = 0x7F;
  // Values are laid out 30 to a register. Bit 0x80 is set in each one on purpose: it must be gone
  // from the queued words, as the value mask is 0x7F.
  ch_.ops.eq_values = [](void *, uint16_t, uint32_t, uint8_t *out) {
    for (uint32_t i = 0; i < 4 * 30; i++) out[i] = uint8_t(0x80 | i);
    return true;
  };
  // The equalization's bank cache (one bank's worth is enough here).
  static std::vector<uint8_t> cache;
  cache.clear();
  ch_.ops.eq_cache_hit = [](void *, uint32_t, const uint8_t *v) {
    // An empty cache has to miss explicitly, since comparing zero bytes would count as a match.
    return !cache.empty() && std::memcmp(cache.data(), v, cache.size()) == 0;
  };
  ch_.ops.eq_cache_store = [](void *, uint32_t, const uint8_t *v) { cache.assign(v, v + 4 * 30); };
  brellan_encode_rw_command(&ch_, &req_, page_addr(4), 960);
  std::vector<entry> got = take();
  std::vector<entry> want;
  for (uint32_t r = 0; r < 4; r++) {
    // Eight pads fill two words of four values. Register 1 at k = 4 holds values 34 to 37, packed
    // as 0x25242322 and sent to 0x1828.
    for (uint32_t k = 0; k < 8; k += 4) {
      uint32_t v = 0;
      for (uint32_t j = 0; j < 4; j++) v |= ((r * 30 + k + j) & 0x7Fu) << (8 * j);
      want.push_back({v, 0x1824 + k});
    }
    // Each register's two data words are closed by a write to 0x1820, so the second read can be
    // checked for leftovers by looking for that register alone.
    want.push_back({0, 0x1820});
  }
  want.push_back({0x07EFFFEDu, 0x190});  // the equalization set, opcode 0xD
  ASSERT_GE(got.size(), want.size());
  EXPECT_EQ(std::vector<entry>(got.begin(), got.begin() + long(want.size())), want);
  EXPECT_EQ(req_.used[BRELLAN_RES_BANK_EQ], 4u);
  // Page 6 is on bank 0 as well, so the stored set matches and the charge stays at 4, one for each
  // equalization register.
  brellan_encode_rw_command(&ch_, &req_, page_addr(6), 960);
  for (auto &e : take()) EXPECT_NE(e.reg, 0x1820u);
  EXPECT_EQ(req_.used[BRELLAN_RES_BANK_EQ], 4u);
}

TEST_F(Encode, ReadDisturbNotifiesAtTheLimitAndAtElevenTenths) {
  static uint32_t count;
  static std::vector<int> levels;
  // Starts two below the limit, so the five reads take the counter past 10 and past 11.
  count = 8;
  levels.clear();
  ch_.read_disturb_limit = 10;
  ch_.ops.eb_read_count = [](void *, uint16_t, uint32_t) { return &count; };
  ch_.ops.read_disturb = [](void *, uint16_t, int level) {
    levels.push_back(level);
    return 0;
  };
  for (uint32_t i = 0; i < 5; i++) brellan_encode_rw_command(&ch_, &req_, page_addr(2 * i), 960);
  EXPECT_EQ(count, 13u);
  // Level 0 belongs to the limit, 10, and level 1 to 10 x 11 / 10 = 11. Each is sent once; going
  // on to 13 adds nothing.
  EXPECT_EQ(levels, (std::vector<int>{0, 1}));
  // Without a client callback the EB's state word is marked.
  static uint32_t state;
  state = 0;
  ch_.ops.read_disturb = nullptr;
  ch_.ops.eb_state = [](void *, uint16_t) { return &state; };
  // The missing callback is still returned as an error, -25, although the state word has been
  // marked.
  EXPECT_EQ(brellan_read_disturb_notify(&ch_, 3, 0), -25);
  EXPECT_EQ(state, BRELLAN_EB_STATE_READ_DISTURB);
}

TEST_F(Encode, FlushProgramOneAndTwoPlanes) {
  brellan_flush_record rec{};
  for (uint32_t i = 0; i < BRELLAN_RES_COUNT; i++) rec.charged[i] = 100;
  // The position has the EB in the low 16 bits and the page in the high 16, so this is EB 3, page
  // 4.
  brellan_encode_flush_program(&ch_, &rec, 3u | (4u << 16));
  std::vector<entry> want = {{(8640u << 16) | 7560u, 0x1548}, {0x7F, 0x1580}, {7, 0x1584}, {8640, 0xD04}};
  row3_program(want, 0, (3u << 7) | 2u);
  want.push_back({0xFF, 0xDB8});
  want.push_back({0x07EFFFF1u, 0xD00});
  EXPECT_EQ(take(), want);
  EXPECT_EQ(rec.used[BRELLAN_RES_BANK_CMD], 1u);
  EXPECT_EQ(rec.used[BRELLAN_RES_BANK_PARAM], 8u);
  EXPECT_EQ(d_.engine()->hw.cmd_seq[0], 0u);  // the trigger, not the program word, advances the bank
  rec.mark = 1;
  brellan_encode_flush_program(&ch_, &rec, 3u | (5u << 16));
  // Page 5 moves the command to bank 1, hence the 1 at bit 28, and the record's mark turns opcode
  // 1 into 0xE.
  EXPECT_EQ(take().back(), (entry{0x17EFFFFEu, 0xD00}));
  set_two_planes(1);
  d_.lebmap[BRELLAN_LEBMAP_VALID(0, 0)] = 0xFE;
  brellan_encode_flush_program(&ch_, &rec, 3u | (4u << 16));
  want.clear();
  for (int p = 0; p < 2; p++) {
    want.push_back({(8640u << 16) | 7560u, 0x1548});
    want.push_back({0x7F, 0x1580});
    want.push_back({7, 0x1584});
  }
  want.push_back({8640, 0xD04});
  want.push_back({8640, 0xD08});
  row3_program(want, 0, (6u << 7) | 2u);
  row3_program(want, 1, (7u << 7) | 2u);
  // As for erase, plane 0's mask has a register of its own, 0xDBC, and plane 1's uses the
  // one-plane register 0xDB8.
  want.push_back({0xFE, 0xDBC});
  want.push_back({0xFF, 0xDB8});
  want.push_back({0x07EFFFF6u, 0xD00});
  EXPECT_EQ(take(), want);
}

TEST_F(Encode, BankSyncAndOveruse) {
  brellan_encode_bank_sync(&ch_, &req_, 1);
  EXPECT_EQ(take(), (std::vector<entry>{{0xFFFFFFFFu, 0x194}, {0x17EFFFFBu, 0x190}}));
  EXPECT_EQ(req_.cmd_last[1], 1u);
  EXPECT_EQ(ch_.bank[1].last_reported, 1u);
  EXPECT_EQ(d_.channel_failed, 0u);
  // One unit is already used, so a budget of 1 makes the next sync fail the channel. The charge is
  // still booked, which is why used ends at 2.
  req_.need[BRELLAN_RES_BANK_CMD + 1] = 1;  // the second sync is one too many
  brellan_encode_bank_sync(&ch_, &req_, 1);
  EXPECT_EQ(d_.channel_failed, 1u);
  EXPECT_TRUE(logged("used too many resources 1+1 of type"));
  EXPECT_EQ(req_.used[BRELLAN_RES_BANK_CMD + 1], 2u);
}

// One row of the triple table. Here g is the granule in columns, len counts NAND bytes with
// parity, off counts data bytes inside the plane, and flags holds one value for each triple
// queued, so its size also checks how many planes took part.
struct triple_case {
  const char *what;
  uint32_t planes, iface0, g, hold, offset, bytes;
  bool report;
  uint32_t len[2], off[2];
  std::vector<uint32_t> flags;
  uint32_t first_len_word;
};

TEST_F(Encode, ReadTriples) {
  // Lengths round up to whole granules over seven data pads and then scale to eight: 1000 bytes
  // need 143 columns, 143 x 8 = 1144. With granule 2 the unit is 14 bytes: offset 100 starts at 98
  // with 2 left over, and 702 bytes take 51 units of 16, 816. With hold 100, 735 bytes need 105
  // columns, which is past the hold and is raised to 120, 960 bytes.
  const triple_case cases[] = {
      {"ends inside plane 0", 2, 0, 1, 8192, 0, 1000, false, {1144, 0}, {0, 0}, {0}, (143u << 16) | 125u},
      {"granule of 2", 1, 2, 2, 8192, 100, 700, false, {816, 0}, {98, 0}, {2}, (102u << 16) | 87u},
      {"odd pad offset", 1, 2, 2, 8192, 105, 700, false, {816, 0}, {98, 0}, {7}, (102u << 16) | 87u},
      {"raised to 20 past the hold", 1, 1, 1, 100, 0, 735, false, {960, 0}, {0, 0}, {0}, (120u << 16) | 91u},
      {"reports bit flips", 2, 0, 1, 8192, 0, kPlaneBytes + 16, true, {69120, 24}, {0, 0},
       {BRELLAN_MP_REPORT, BRELLAN_MP_REPORT_LAST}, (8640u << 16) | 7560u},
      {"starts in plane 1", 2, 0, 1, 8192, kPlaneBytes + 14, 14, false, {0, 16}, {0, 14}, {0},
       (2u << 16) | 1u},
  };
  for (const triple_case &c : cases) {
    ch_.planes = c.planes;
    ch_.iface[0] = c.iface0;
    ch_.iface[2] = c.g;
    ch_.bus_hold = c.hold;
    // Taken before the call because the sequence carries on from case to case; a reporting request
    // moves it by one even when it queues two triples.
    const uint32_t rber = d_.engine()->hw.rber_seq;
    uint32_t len[2], off[2];
    ASSERT_EQ(brellan_mp_rw_params(&ch_, 3, 4, c.offset, c.bytes, len, off, c.report), 0) << c.what;
    EXPECT_EQ(len[0], c.len[0]) << c.what;
    EXPECT_EQ(len[1], c.len[1]) << c.what;
    EXPECT_EQ(off[0], c.off[0]) << c.what;
    EXPECT_EQ(off[1], c.off[1]) << c.what;
    std::vector<entry> got = take();
    std::vector<uint32_t> flags;
    for (auto &e : got)
      if (e.reg == 0x158C) flags.push_back(e.value);
    EXPECT_EQ(flags, c.flags) << c.what;
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0], (entry{c.first_len_word, 0x1558})) << c.what;
    EXPECT_EQ(d_.engine()->hw.rber_seq - rber, c.report ? 1u : 0u) << c.what;
  }
  // A record without data pads is refused before anything is queued.
  d_.lebmap[BRELLAN_LEBMAP_DATA_PADS(0)] = 0;
  uint32_t len[2], off[2];
  EXPECT_EQ(brellan_mp_rw_params(&ch_, 3, 4, 0, 100, len, off, false), -22);
  EXPECT_EQ(brellan_mp_flush_params(&ch_, 3, 4, len), -22);
  EXPECT_TRUE(take().empty());
}

// Adds failure masks to the fixture. A bit is bank x total pads + pad, so with eight pads bit 13
// is bank 1, pad 5.
class DieMask : public Encode {
 protected:
  uint8_t mask_[BRELLAN_NAND_MASK_BYTES] = {};
  void set(std::initializer_list<uint32_t> bits) {
    // The filters and the failure calls work on the mask in place, so it is rebuilt from nothing
    // before each use.
    std::memset(mask_, 0, sizeof mask_);
    for (uint32_t b : bits) brellan_mask_set(mask_, b);
  }
  std::vector<uint32_t> bits(const uint8_t *m) {
    std::vector<uint32_t> v;
    for (uint32_t i = 0; i < BRELLAN_NAND_MASK_BITS; i++)
      if (brellan_mask_test(m, i)) v.push_back(i);
    return v;
  }
};

TEST_F(DieMask, SwitchedOffAndInvalidPadsDoNotCount) {
  d_.reg(0x1038) = 0xFFFFFFFEu;  // pads 0-3 switched off
  set({1, 9, 13});               // bank 0 pad 1, bank 1 pads 1 and 5
  EXPECT_FALSE(brellan_mask_drop_padmask(&ch_, mask_));
  EXPECT_EQ(bits(mask_), (std::vector<uint32_t>{13}));
  set({2, 10});
  // True means that no failure is left: bits 2 and 10 are pad 2 of each bank, and both are
  // switched off.
  EXPECT_TRUE(brellan_mask_drop_padmask(&ch_, mask_));
  d_.lebmap[BRELLAN_LEBMAP_VALID(1, 0)] = 0xDF;  // bank 1 no longer uses pad 5
  set({13, 14});
  EXPECT_FALSE(brellan_mask_drop_invalid_pads(&ch_, 3, mask_));
  EXPECT_EQ(bits(mask_), (std::vector<uint32_t>{14}));
}

TEST_F(DieMask, RequestFailuresAccumulate) {
  req_.type = BRELLAN_REQ_ERASE;
  d_.reg(0x1038) = 0xFFFFFFFEu;
  set({0, 1});  // only switched-off pads: the request is untouched
  // The return value is 1 whether or not anything was marked, so the flag and the status tell the
  // two cases apart.
  EXPECT_EQ(brellan_request_nand_failure(&ch_, mask_, &req_), 1);
  EXPECT_FALSE(req_.flags & REQ_FAILED);
  set({4});
  EXPECT_EQ(brellan_request_nand_failure(&ch_, mask_, &req_), 1);
  EXPECT_TRUE(req_.flags & REQ_FAILED);
  EXPECT_EQ(req_.status, -5);
  req_.status = -5;
  set({12});
  brellan_request_nand_failure(&ch_, mask_, &req_);
  // The second call adds pad 4 of bank 1 to the earlier pad 4 of bank 0 rather than replacing it.
  EXPECT_EQ(bits(req_.fail_mask), (std::vector<uint32_t>{4, 12}));
  EXPECT_EQ(req_.status, -5);
  // Reads are not filtered.
  brellan_request rd{};
  rd.type = BRELLAN_REQ_READ;
  set({0});
  brellan_request_nand_failure(&ch_, mask_, &rd);
  EXPECT_EQ(bits(rd.fail_mask), (std::vector<uint32_t>{0}));
}

TEST_F(DieMask, HeaderPadFailuresMarkTheEbOn24PlusOneKind2Cards) {
  static uint8_t status[480];
  static uint32_t failed[15], eb_flags;
  std::memset(status, 0, sizeof status);
  std::memset(failed, 0, sizeof failed);
  eb_flags = 0;
  ch_.ops.eb_die_status = [](void *, uint16_t) { return status; };
  ch_.ops.eb_failed_dies = [](void *, uint16_t) { return failed; };
  ch_.ops.eb_flags = [](void *, uint16_t) { return &eb_flags; };
  ch_.total_pads = 25;
  ch_.data_pads = 24;
  ch_.parity_pads = 1;
  // 25 ones, so that pad 24 counts as a pad in use; the fixture's 0xFF stops at pad 7.
  for (uint32_t b = 0; b < 2; b++) d_.lebmap[BRELLAN_LEBMAP_VALID(b, 0)] = 0x1FFFFFF;
  req_.type = BRELLAN_REQ_PAGE_PROGRAM;
  set({24, 25 + 24});
  brellan_request_nand_failure(&ch_, mask_, &req_);
  EXPECT_EQ(status[24], 0) << "not a kind-2 card";
  EXPECT_EQ(flags_, 0u);
  ch_.fw_kind2 = true;
  // One short of the ceiling, so three more failures show that the counter stops at 255 and does
  // not wrap.
  ch_.pad_failures[1][24] = 254;
  for (int i = 0; i < 3; i++) {
    set({24, 25 + 24, 3});
    brellan_request_nand_failure(&ch_, mask_, &req_);
  }
  EXPECT_EQ(status[24], BRELLAN_DIE_FAILED);
  EXPECT_EQ(status[49], BRELLAN_DIE_FAILED);
  EXPECT_EQ(status[3], 0);
  EXPECT_EQ(failed[0], 1u << 24);
  // The failed dies form a bitmap of 32-bit words: bit 49 is bit 17 of word 1.
  EXPECT_EQ(failed[1], 1u << (49 - 32));
  // Three and not four: the first call, made before the card became kind 2, was not counted.
  EXPECT_EQ(ch_.pad_failures[0][24], 3u);
  EXPECT_EQ(ch_.pad_failures[1][24], 255u);  // saturates
  EXPECT_EQ(eb_flags, BRELLAN_EB_FLAG_FAILURES);
  EXPECT_EQ(flags_, BRELLAN_PF_EB_FAILURES);
}

TEST_F(DieMask, FlushRecordFailuresFindTheirRecord) {
  brellan_req_engine *e = d_.engine();
  e->flush_done = 126;
  e->flush_open = 1;  // the ring wraps: records 126, 127, 0, 1
  e->flush[0].eb = 3;
  // 0x3000005 cut to 24 bits is 5, the same tag as record 127. Only the EB tells the two records
  // apart, so the lookup has to compare both.
  e->flush[0].cmd_seq = 0x3000005;  // the tag is compared in 24 bits
  e->flush[127].eb = 4;
  e->flush[127].cmd_seq = 5;
  set({4});
  EXPECT_EQ(brellan_flush_record_failure(&ch_, 3, 5, mask_), 1);
  EXPECT_TRUE(e->flush[0].has_failures);
  EXPECT_FALSE(e->flush[127].has_failures);
  set({12});
  EXPECT_EQ(brellan_flush_record_failure(&ch_, 3, 5, mask_), 1);
  EXPECT_EQ(bits(e->flush[0].fail_mask), (std::vector<uint32_t>{4, 12}));
  set({4});
  // A real failure with a tag that no open record carries returns 0.
  EXPECT_EQ(brellan_flush_record_failure(&ch_, 3, 6, mask_), 0);
  d_.reg(0x1038) = 0xFFFFFFFEu;
  set({1});
  EXPECT_EQ(brellan_flush_record_failure(&ch_, 9, 9, mask_), 1);  // only switched-off pads: handled
}

// A channel whose bank count lies beyond the per-bank arrays (a record
// left by a failed bring-up) is never indexed past them.
TEST_F(DieMask, BanksBeyondTheArraysAreRefused) {
  // Bit 81 below is bank 10, pad 1. It must be dropped without a look at bank 10's records, while
  // bit 3 of bank 0 stays.
  ch_.banks = 12;
  set({10 * 8 + 1, 3});
  EXPECT_FALSE(brellan_mask_drop_invalid_pads(&ch_, 3, mask_));
  EXPECT_EQ(bits(mask_), (std::vector<uint32_t>{3}));
  uint32_t len[2], off[2];
  EXPECT_EQ(brellan_mp_rw_params(&ch_, 3, 11, 0, 100, len, off, false), -22);
  EXPECT_EQ(brellan_mp_flush_params(&ch_, 3, 11, len), -22);
  brellan_encode_rw_command(&ch_, &req_, page_addr(11), 960);
  EXPECT_EQ(d_.channel_failed, 1u);
  EXPECT_TRUE(take().empty());
}

}  // namespace

namespace {

// A read addressed by media position: its offset inside the page is
// logical and becomes a NAND offset by whole chunks (896 logical bytes are
// 960 NAND bytes); the bytes within a chunk keep their place.
TEST_F(Encode, MediaOffsetInsideThePageBecomesItsNandOffset) {
  ch_.chunk_data = 896;
  ch_.chunk_ecc = 64;
  ch_.chunk_bytes = 960;
  struct row {
    // Whole chunks scale from 896 to 960 and the remainder is added unchanged: 904 is one chunk
    // and 8 bytes, giving 968.
    uint32_t logical, nand;
  } rows[] = {{0, 0}, {896, 960}, {2 * 896, 2 * 960}, {7 * 896, 7 * 960}, {896 + 8, 960 + 8}};
  for (const row &k : rows) {
    SCOPED_TRACE(k.logical);
    EXPECT_EQ(brellan_nand_offset_of(&ch_, k.logical), k.nand);
    brellan_encode_rw_command(&ch_, &req_, page_addr(4, k.logical), 960);
    std::vector<entry> got = take();
    // The triple's byte offset is the NAND offset mod the data pads, the
    // column the rest.
    uint32_t e = ~0u, column = ~0u;
    for (size_t i = 0; i < got.size(); i++) {
      if (got[i].reg == 0x158C) e = got[i].value & 0x7Fu;
      // The two entries after the 0x180 length are the column cycles, low byte first. One lane is
      // enough, since all four carry the same byte.
      if (got[i].reg == 0x180 && i + 2 < got.size()) column = (got[i + 1].value & 0xFFu) | (got[i + 2].value & 0xFFu) << 8;
    }
    // For 968 the column is 138 and the byte offset 2, as 138 x 7 + 2 = 968. If either entry were
    // missing, the all-ones start value would make the sum fail.
    EXPECT_EQ(column * 7 + e, k.nand);
  }
  ch_.chunk_data = 0;  // no chunk geometry: the offset is used as it is
  EXPECT_EQ(brellan_nand_offset_of(&ch_, 1000), 1000u);
}

}  // namespace
