// Channel bring-up against the register double: one case per accepted
// part (geometry computed by hand from the part table and the card's
// shape), one case per failure of the bring-up table (its result and
// message), and the edge cases of pads, powercut flush and block range.
#include <gtest/gtest.h>

#include <functional>

#include "kernel/brellan/nand/brellan_bringup.h"
#include "kernel/brellan/nand/brellan_identify.h"
#include "kernel/port/shim/kqor_config.h"
#include "nand_fixture.h"
#include "platform/fault_point.h"

namespace {

// With two planes in use the bring-up counts half of these blocks, so the range tests below work
// against 2048 blocks: 4096 / 2.
const uint8_t kSlc[5] = {0x2C, 0x68, 0x00, 0x27, 0xA9};  // 8192 + 448, 7 page bits, 4096 blocks
// Used where a test needs 8 page bits instead of the 7 of kSlc, for the clash of paired pages with
// mapped-out pages.
const uint8_t kMlc[5] = {0x2C, 0x88, 0x04, 0x4B, 0xA9};

// The card of these tests: 8 pads (7 data, 1 parity), 2 chip enables of 2
// supported banks, 1 MiB transfers, ECC chunks of 896 + 64 bytes, firmware
// configuration 1.
class Bringup : public NandTest {
 protected:
  // use_modules, bypass_ecc and strict_sync are globals that outlive the channel, so their values
  // are kept here before a test changes them. The base class runs first because ch_ and d_ are
  // configured right after it.
  void SetUp() override {
    NandTest::SetUp();
    saved_modules_ = use_modules;
    saved_bypass_ = bypass_ecc;
    saved_strict_ = strict_sync;
    ch_.prom.fw_config = 1;
    d_.set_id(kSlc, 8);
  }
  // Puts the driver globals back and disarms the fault points before the base class cleans up. A
  // fault left armed, or a changed use_modules, would otherwise alter the next test in the same
  // process.
  void TearDown() override {
    use_modules = saved_modules_;
    bypass_ecc = saved_bypass_;
    strict_sync = saved_strict_;
    platform_fault_disarm_all();
    NandTest::TearDown();
  }
  // Runs the whole bring-up on the fixture's channel and double. Tests that need a fresh channel
  // attach a local double and call the driver function themselves.
  int run() { return brellan_reset_and_configure_channel(&ch_); }
  int saved_modules_ = -1, saved_bypass_ = 0, saved_strict_ = -1;
};

// One accepted ID with the geometry expected for it. The numbers are written out, not derived in
// code, so an error in the driver's arithmetic can't repeat itself in the expectation.
struct part_case {
  uint8_t id[5];
  uint32_t kind;  // 3 programs the clock; 2 for parts without clock parameters
  // row_data is rounded down to whole ECC chunks. For kSlc, 7 data pads x 2 planes x 8640 bytes =
  // 120960, which is 126 chunks of 960, and 126 x 896 = 112896. With 8832-byte pages the division
  // leaves a remainder: 123648 / 960 gives 128 chunks, so 114688.
  uint32_t planes, mode, blocks, block_bits, page_bits, pages_per_leb, row_data;
  // Row data times pages per LEB, for example 112896 x 256 = 28901376. It is 64 bits wide in the
  // table and in the comparison.
  uint64_t leb_data;
};

// Row data = floor(7 data pads x planes x (page + spare) / 960) x 896;
// pages per LEB = 2 banks << page bits; dies multiply blocks and add to the
// block bits; two-plane parts halve their blocks.
const part_case kParts[] = {
    {{0x2C, 0x88, 0x05, 0xC6, 0x89}, 3, 2, 1, 4096, 13, 8, 512, 56448, 28901376ull},
    {{0x2C, 0x68, 0x04, 0x46, 0x89}, 3, 2, 1, 2048, 12, 8, 512, 56448, 28901376ull},
    {{0x2C, 0x68, 0x01, 0xA6, 0x89}, 3, 2, 1, 4096, 13, 7, 256, 56448, 14450688ull},
    {{0x2C, 0x88, 0x04, 0x4B, 0xA9}, 3, 2, 1, 2048, 12, 8, 512, 112896, 57802752ull},
    {{0x2C, 0x68, 0x00, 0x27, 0xA9}, 3, 2, 1, 2048, 12, 7, 256, 112896, 28901376ull},
    {{0x2C, 0x88, 0x01, 0xA7, 0xA9}, 3, 2, 1, 4096, 13, 7, 256, 112896, 28901376ull},
    {{0x2C, 0xA8, 0x05, 0xCB, 0xA9}, 3, 2, 1, 4096, 13, 8, 512, 112896, 57802752ull},
    {{0x89, 0x68, 0x24, 0x46, 0xA9}, 3, 2, 1, 2048, 12, 8, 512, 56448, 28901376ull},
    {{0x89, 0x88, 0x25, 0xC6, 0xA9}, 3, 2, 1, 4096, 13, 8, 512, 56448, 28901376ull},
    {{0x89, 0x88, 0x24, 0x48, 0xA9}, 3, 2, 1, 2048, 12, 8, 512, 112896, 57802752ull},
    {{0x89, 0x88, 0x24, 0x4B, 0xA9}, 3, 2, 1, 2048, 12, 8, 512, 112896, 57802752ull},
    {{0x89, 0xA8, 0x25, 0xCB, 0xA9}, 3, 2, 1, 4096, 13, 8, 512, 112896, 57802752ull},
    {{0x89, 0x68, 0x20, 0x27, 0xA9}, 3, 2, 1, 2048, 12, 7, 256, 112896, 28901376ull},
    {{0x89, 0x88, 0x21, 0xA7, 0xA9}, 3, 2, 1, 4096, 13, 7, 256, 112896, 28901376ull},
    {{0x89, 0x68, 0x21, 0xA6, 0xA9}, 3, 2, 1, 4096, 13, 7, 256, 56448, 14450688ull},
    {{0x89, 0x48, 0x20, 0x26, 0xA9}, 3, 2, 1, 2048, 12, 7, 256, 56448, 14450688ull},
    {{0x98, 0xD5, 0x91, 0x26, 0x76}, 2, 1, 0, 8192, 13, 6, 128, 27776, 3555328ull},
    {{0x98, 0xDE, 0x95, 0x32, 0x7A}, 2, 1, 0, 8200, 14, 7, 256, 56448, 14450688ull},
    {{0x98, 0xD7, 0xD1, 0x22, 0x7A}, 3, 2, 3, 4164, 14, 8, 512, 114688, 58720256ull},
    {{0x98, 0x3A, 0xA5, 0x82, 0x7A}, 3, 1, 0, 8296, 14, 6, 128, 56448, 7225344ull},
    {{0xEC, 0xDE, 0xD5, 0x7A, 0x58}, 2, 2, 3, 4152, 14, 7, 256, 114688, 29360128ull},
    {{0xEC, 0xD7, 0x51, 0x6A, 0x58}, 3, 1, 0, 8304, 14, 6, 128, 57344, 7340032ull},
    {{0xEC, 0xD3, 0x51, 0x95, 0x58}, 2, 1, 0, 8192, 13, 6, 128, 13440, 1720320ull},
    {{0xEC, 0xD3, 0x10, 0xA6, 0x64}, 2, 1, 0, 4096, 12, 6, 128, 26880, 3440640ull},
    {{0xEC, 0xD5, 0x51, 0xA6, 0x68}, 2, 1, 0, 8192, 13, 6, 128, 26880, 3440640ull},
    {{0xEC, 0xD7, 0x55, 0xB6, 0x78}, 2, 2, 2, 4096, 13, 7, 256, 54656, 13991936ull},
    {{0xEC, 0xD5, 0x14, 0xB6, 0x74}, 2, 2, 2, 2048, 12, 7, 256, 54656, 13991936ull},
    {{0xEC, 0xDE, 0x00, 0x15, 0x10}, 2, 1, 0, 128, 7, 6, 128, 13440, 1720320ull},
};

// Brings the same channel structure up once per table row, each time zeroed and attached to a new
// double, so that no geometry of the previous part can satisfy the checks for the next one.
TEST_F(Bringup, EveryAcceptedPartComesUpWithItsGeometry) {
  uint32_t accepted = 0;
  // Counts the driver's own accepted parts, so a part added to or removed from the driver's table
  // without a matching row in kParts stops the test here.
  for (uint32_t i = 0; i < brellan_nand_part_count(); i++)
    if (!(brellan_nand_part_at(i)->flags & BRELLAN_PART_REFUSED)) accepted++;
  ASSERT_EQ(accepted, sizeof kParts / sizeof kParts[0]) << "every accepted part has its case";
  for (const part_case &c : kParts) {
    SCOPED_TRACE(::testing::Message() << std::hex << int(c.id[0]) << " " << int(c.id[1]) << " " << int(c.id[2]) << " "
                                      << int(c.id[3]) << " " << int(c.id[4]));
    // The release has to come before the memset: zeroing the structure first would lose the table
    // pointers it still holds from the previous round. The init and the attach must follow the
    // memset, which wipes what they set up.
    brellan_nand_release(&ch_);
    std::memset(static_cast<void *>(&ch_), 0, sizeof ch_);
    brellan_nand_init(&ch_, "wyc0", nullptr);
    nand_test::Double d;
    d.attach(&ch_);
    ch_.prom.fw_config = 1;
    d.set_id(c.id, 8);
    // The kind has to be set before the bring-up, since a part without clock parameters fails
    // there with clock period 0 when the double is left at its default kind; the failure test
    // below uses that.
    d.set_kind(c.kind);
    ASSERT_EQ(brellan_reset_and_configure_channel(&ch_), 0);
    EXPECT_EQ(std::memcmp(ch_.nand_id, c.id, 5), 0);
    EXPECT_EQ(ch_.total_pads, 8u);
    EXPECT_EQ(ch_.data_pads, 7u);
    EXPECT_EQ(ch_.parity_pads, 1u);
    EXPECT_EQ(ch_.banks, 2u);
    EXPECT_EQ(ch_.bank_log2, 1u);
    EXPECT_EQ(ch_.planes, c.planes);
    EXPECT_EQ(ch_.two_plane_mode, c.mode);
    EXPECT_EQ(ch_.blocks, c.blocks);
    EXPECT_EQ(ch_.block_bits, c.block_bits);
    EXPECT_EQ(ch_.page_bits, c.page_bits);
    EXPECT_EQ(ch_.pages_per_leb, c.pages_per_leb);
    EXPECT_EQ(ch_.chunk_data, 896u);
    EXPECT_EQ(ch_.chunk_ecc, 64u);
    EXPECT_EQ(ch_.chunk_bytes, 960u);
    EXPECT_EQ(ch_.row_data, c.row_data);
    // The same number of chunks counted with their ECC bytes: 112896 / 896 = 126 chunks, and 126 x
    // 960 = 120960.
    EXPECT_EQ(ch_.row_raw, c.row_data / 896 * 960);
    EXPECT_EQ(ch_.leb_data, c.leb_data);
    // No block range is requested in prom, so the usable range is the whole part.
    EXPECT_EQ(ch_.block_count, c.blocks);
    EXPECT_EQ(d.reg(0x124), 3u);  // both banks enabled
    EXPECT_EQ(d.reg(0x1538), 8u);
    EXPECT_EQ(d.reg(0x153C), 1u);
    // The count, one past the last row of the error table, stands for no error.
    EXPECT_EQ(brellan_bringup_last_error(&ch_), BRELLAN_BRINGUP_ERROR_COUNT);
  }
}

// One way to make the bring-up fail. The knob gets the double and the channel after the defaults
// are in place and may also change driver globals or arm a fault point. The error names the
// expected row of the bring-up table.
struct failure_case {
  const char *what;
  std::function<void(nand_test::Double &, brellan_nand &)> knob;
  brellan_bringup_error error;
  int result;
  const char *message;  // null: none
};

// Each case starts from a setup that would come up and spoils one thing, then checks the returned
// value, the recorded error, the log and that no table is left behind. Cases share globals and
// fault points, so these are reset around each round.
TEST_F(Bringup, EveryFailureHasItsResultAndMessage) {
  const uint8_t unknown[5] = {0x11, 0x22, 0x33, 0x44, 0x55};
  // This ID is accepted in kParts with kind 2. Here the kind is left at the double's default, so
  // the part is identified but ends up with a clock period of 0.
  const uint8_t mlc_no_clock[5] = {0xEC, 0xD7, 0x55, 0xB6, 0x78};
  const failure_case cases[] = {
      {"power good clear", [](auto &d, auto &) { d.reg(0x73C) = 0x80010000u; }, BRELLAN_BRINGUP_POWER_GOOD, -4096,
       "Power Good signal invalid : PG=0x00000000 PGR1=0x00000001"},
      {"no ECC code", [](auto &d, auto &) { d.reg(0x1104) = 0; }, BRELLAN_BRINGUP_ECC_INIT, -22, "cannot initialize ECC."},
      {"correction table", [](auto &, auto &) { platform_fault_arm("nand.ecc_table", 0, 1, -12); },
       BRELLAN_BRINGUP_ECC_TABLE, -12, "out of memory allocating soft_ecc_corrections."},
      {"parity width 3", [](auto &d, auto &) { d.set_pads(8, 5); }, BRELLAN_BRINGUP_PAD_GEOMETRY, -22,
       "unsupported pad geometry (parity_width=3)"},
      {"more data pads than pads", [](auto &d, auto &) { d.set_pads(8, 9); }, BRELLAN_BRINGUP_PAD_GEOMETRY, -22,
       "unsupported pad geometry (parity_width=-1)"},
      {"33 pads", [](auto &d, auto &) { d.set_pads(33, 32); }, BRELLAN_BRINGUP_TOO_MANY_PADS, -22,
       "Too many pads for driver 33 > 32"},
      {"16 banks", [](auto &d, auto &) { d.set_banks(16, 16); }, BRELLAN_BRINGUP_TOO_MANY_BANKS, -22,
       "Too many banks for driver 16 > 8"},
      {"no pads", [](auto &d, auto &) { d.set_pads(0, 0); }, BRELLAN_BRINGUP_NO_PADS_REPORTED, -22,
       "no data pads reported (0 pads, 0 data pads)"},
      {"one pad", [](auto &d, auto &) { d.set_pads(1, 1); }, BRELLAN_BRINGUP_NO_PADS_REPORTED, -22,
       "no data pads reported (1 pads, 0 data pads)"},
      {"no data pads", [](auto &d, auto &) { d.set_pads(8, 0); }, BRELLAN_BRINGUP_PAD_GEOMETRY, -22,
       "unsupported pad geometry (parity_width=8)"},
      {"DCM unlocked", [](auto &d, auto &) { d.reg(0x73C) = 8; }, BRELLAN_BRINGUP_DCM_UNLOCKED, -4096,
       "Nand DCM not locked (0)...exiting"},
      {"probe record", [](auto &, auto &) { platform_fault_arm("nand.probe_record", 0, 1, -12); },
       BRELLAN_BRINGUP_PROBE_MEMORY, -12, "reset and configure channel: out of memory"},
      {"no bank answers", [](auto &d, auto &) { d.stuck_banks = 3; }, BRELLAN_BRINGUP_NO_BANKS, -4096,
       "Failed to successfully initialize any banks"},
      {"zero banks", [](auto &d, auto &) { d.set_banks(0, 0); }, BRELLAN_BRINGUP_NO_BANKS, -4096,
       "Failed to successfully initialize any banks"},
      {"bank 0 silent", [](auto &d, auto &) { d.stuck_banks = 1; }, BRELLAN_BRINGUP_SOME_BANKS, -4096,
       "Not all banks initialized"},
      {"write-protected pad", [](auto &d, auto &) { d.ce(0).status[2] = 0x60; }, BRELLAN_BRINGUP_WRITE_PROTECTED,
       -4096, "  pad 2 is write protected"},
      {"no canonical pad",
       [](auto &d, auto &) {
         // Gives the pads the second ID bytes 0x40 to 0x47, so no two pads agree and there is no
         // common value to compare them with.
         for (uint32_t p = 0; p < 8; p++) d.ce(0).id[p][1] = uint8_t(0x40 + p);
       },
       BRELLAN_BRINGUP_NO_CANONICAL, -4096, "could not find canonical value across 8 pads"},
      {"module count 0", [](auto &, auto &) { use_modules = 0; }, BRELLAN_BRINGUP_BAD_MODULES, -22,
       "Requested module count value (0) is invalid"},
      {"differing ID byte", [](auto &d, auto &) { d.ce(1).id[5][2] = 0x55; }, BRELLAN_BRINGUP_BAD_PAD, -1,
       "bad pad found: pad 5 bank 1 byte 2 exp: 0x00 act: 0x55"},
      {"three modules on one", [](auto &, auto &) { use_modules = 3; }, BRELLAN_BRINGUP_FEW_MODULES, -22,
       "Requested 3 nand modules, only 1 nand modules installed."},
      {"12 pads on configuration 1",
       [](auto &d, auto &) {
         // The ID is set on all 12 pads so that they answer alike; the run then gets past the pad
         // comparison and reaches the check of the pad count against the firmware configuration.
         d.set_pads(12, 11);
         d.set_id(kSlc, 12);
       }, BRELLAN_BRINGUP_PAD_CONFIG, -4096,
       "UNKNOWN PAD CONFIGURATION -- pads = 12"},
      {"configuration 3", [](auto &, auto &ch) { ch.prom.fw_config = 3; }, BRELLAN_BRINGUP_FW_CONFIG, -4096,
       "Unsupported firmware configuration"},
      {"modules with configuration 0",
       [](auto &, auto &ch) {
         // The same module count of 1 is accepted with firmware configuration 1, as
         // ModuleLimitDisablesPadsBeyondIt shows. It is the combination with configuration 0 that
         // is refused.
         ch.prom.fw_config = 0;
         use_modules = 1;
       },
       BRELLAN_BRINGUP_FW_CONFIG, -4096, "Unsupported firmware configuration"},
      {"unknown maker", [&](auto &d, auto &) { d.set_id(unknown, 8); }, BRELLAN_BRINGUP_PART, -1024,
       "unknown NAND manufacturer ID 0x11."},
      {"clock period 0", [&](auto &d, auto &) { d.set_id(mlc_no_clock, 8); }, BRELLAN_BRINGUP_PART, -1024,
       "Invalid NAND clock period - 0"},
      {"two planes required",
       [](auto &d, auto &ch) {
         ch.prom.two_plane = 1;
         d.reg(0x1524) = 0x10000;
       },
       BRELLAN_BRINGUP_TWO_PLANE, -4, "Failed to enable two plane mode"},
      {"three banks", [](auto &d, auto &) { d.set_banks(3, 3); }, BRELLAN_BRINGUP_BANKS_POWER, -22,
       "Number of banks 3 is not an even power of 2"},
      {"block range base", [](auto &, auto &ch) { ch.prom.block_base = 5000; }, BRELLAN_BRINGUP_BLOCK_BASE, -1,
       "block range base greater than num blocks 5000 > 2048"},
      {"nine blocks", [](auto &, auto &ch) { ch.prom.block_count = 9; }, BRELLAN_BRINGUP_BLOCK_COUNT, -22,
       "Block range num 9 less than minimum 10"},
      {"range past the end",
       [](auto &, auto &ch) {
         // The base itself is valid, but only 2048 - 2040 = 8 blocks follow it. The requested 100
         // are cut to 8 before the minimum of 10 is applied, which is why the message reports 8.
         ch.prom.block_base = 2040;
         ch.prom.block_count = 100;
       },
       BRELLAN_BRINGUP_BLOCK_COUNT, -22, "Block range num 8 less than minimum 10"},
      {"paired pages with mapped-out pages",
       [](auto &d, auto &ch) {
         // Either option alone is not the point here: paired_page together with a nonzero
         // lwl_count is what gets refused.
         d.set_id(kMlc, 8);
         ch.prom.paired_page = 1;
         ch.prom.lwl_count = 1;
       },
       BRELLAN_BRINGUP_PAIRED_LWL, -22, "SLC emulation mode and incompatible mid option"},
      {"page-skip table",
       [](auto &, auto &ch) {
         // A mapped-out page makes the bring-up build the page-skip table, where the armed fault
         // returns -12. This failure is checked by its result and error alone, without a message.
         ch.prom.lwl_count = 1;
         platform_fault_arm("nand.skip_table", 0, 1, -12);
       },
       BRELLAN_BRINGUP_SKIP_TABLE, -12, nullptr},
  };
  // Indexed by error number and filled in as cases run; the loop at the end uses it to find rows
  // of the error table that have no case.
  std::vector<bool> seen(BRELLAN_BRINGUP_ERROR_COUNT, false);
  for (const failure_case &c : cases) {
    SCOPED_TRACE(c.what);
    brellan_nand_release(&ch_);
    std::memset(static_cast<void *>(&ch_), 0, sizeof ch_);
    brellan_nand_init(&ch_, "wyc0", nullptr);
    nand_test::Double d;
    d.attach(&ch_);
    ch_.prom.fw_config = 1;
    d.set_id(kSlc, 8);
    // Earlier cases leave 0, 3 or 1 here. Without this reset a later case would stop at the module
    // checks instead of at its own failure.
    use_modules = -1;
    // Taken before the knob and the run, so a message logged by an earlier case can't satisfy this
    // one. Several cases share the same text.
    const uint64_t mark = platform_klog_mark();
    // Must come after the defaults above, because knobs overwrite fw_config, the ID and the pad
    // counts.
    c.knob(d, ch_);
    EXPECT_EQ(brellan_reset_and_configure_channel(&ch_), c.result);
    EXPECT_EQ(brellan_bringup_last_error(&ch_), c.error);
    // Ties the table's own result to the expected one, so the table and the value the function
    // returns can't drift apart.
    EXPECT_EQ(brellan_bringup_error_of(c.error)->result, c.result);
    if (c.message) {
      EXPECT_GT(platform_klog_count_since(mark, c.message), 0u) << c.message;
    }
    // A failed bring-up keeps no table.
    EXPECT_EQ(ch_.soft_ecc_corrections, nullptr);
    EXPECT_EQ(ch_.page_skip, nullptr);
    // Some knobs arm a fault; if the run stopped before reaching it, it would fire in a later
    // case.
    platform_fault_disarm_all();
    seen[c.error] = true;
  }
  use_modules = -1;
  // Every row but "no pads found" (a bank counts as found only with an
  // enabled pad, so the probe cannot report banks without pads) has a case.
  for (uint32_t e = 0; e < BRELLAN_BRINGUP_ERROR_COUNT; e++)
    if (e != BRELLAN_BRINGUP_NO_PADS) {
      EXPECT_TRUE(seen[e]) << brellan_bringup_error_of(brellan_bringup_error(e))->name;
    }
}

// Covers two kinds of silence. Pad 8 answers in no bank and lies at the end, so it is trimmed from
// the pad count; pad 3 answers in bank 0 but not in bank 1, so it stays in the geometry and is
// masked for bank 1 alone.
TEST_F(Bringup, PadsThatAnswerNothingAreDisabledAndTrailingOnesTrimmed) {
  d_.set_pads(9, 9);  // 8 data + 1 parity, pad 8 silent in every bank
  d_.set_id(kSlc, 8);
  for (uint32_t c = 0; c < 2; c++) d_.ce(c).id[3].fill(0xFF);  // pad 3 silent in bank 1 only below
  // Copies a good ID back to pad 3 of chip enable 0, which undoes the fill above for that bank.
  d_.ce(0).id[3] = d_.ce(0).id[2];
  ASSERT_EQ(run(), 0);
  EXPECT_EQ(ch_.total_pads, 8u);
  EXPECT_EQ(ch_.data_pads, 7u);
  // The mask has one bit per bank and pad, at bank x 8 + pad: pad 3 is bit 3 in bank 0 and bit 11
  // in bank 1.
  EXPECT_FALSE(brellan_mask_test(ch_.disabled_chip_mask, 0 * 8 + 3));
  EXPECT_TRUE(brellan_mask_test(ch_.disabled_chip_mask, 1 * 8 + 3));
  // A pad that reads all 0xFF counts as absent. The bad pad error is for a pad that answers with a
  // different ID, as in the differing ID byte case above.
  EXPECT_FALSE(logged("bad pad found"));
}

// Tests both ends of the accepted range of register 0x550, 20928 and 27136, and the values one
// step outside. A reading outside the range turns the flush off but does not fail the bring-up.
TEST_F(Bringup, PowercutFlushWindowIsInclusive) {
  struct row {
    uint32_t raw;
    uint32_t on;
  };
  for (const row &r : {row{20928, 1}, row{27136, 1}, row{20927, 0}, row{27137, 0}}) {
    brellan_nand_release(&ch_);
    std::memset(static_cast<void *>(&ch_), 0, sizeof ch_);
    brellan_nand_init(&ch_, "wyc0", nullptr);
    nand_test::Double d;
    d.attach(&ch_);
    d.set_id(kSlc, 8);
    ch_.prom.fw_config = 1;
    ch_.prom.powercut_mode = 1;
    d.reg(0x550) = r.raw;
    ASSERT_EQ(brellan_reset_and_configure_channel(&ch_), 0);
    EXPECT_EQ(ch_.powercut_flush, r.on) << r.raw;
    EXPECT_TRUE(ch_.strict_sync) << r.raw;  // strict sync follows mode 1, not the voltage
  }
}

// From base 2038 there are 2048 - 2038 = 10 blocks left, so the request for 500 is cut to 10. That
// is exactly the minimum, one case past the refused 8 and 9 above.
TEST_F(Bringup, BlockRangeOfTenIsAcceptedAndCutAtTheEnd) {
  ch_.prom.block_base = 2038;
  ch_.prom.block_count = 500;
  ASSERT_EQ(run(), 0);
  EXPECT_EQ(ch_.block_base, 2038u);
  EXPECT_EQ(ch_.block_count, 10u);
}

// The skip table lists the usable rows in order, with the two banks of a page next to each other:
// page 3 sits at 3 x 2 = 6 and 7. Removing it moves the later entries down by two, and naming the
// page twice is logged but does no further removal.
TEST_F(Bringup, MappedOutPagesLeaveTheSkipTable) {
  ch_.prom.lwl_count = 2;
  ch_.prom.lwl_pages[0] = 3;
  ch_.prom.lwl_pages[1] = 3;  // already gone
  ASSERT_EQ(run(), 0);
  ASSERT_NE(ch_.page_skip, nullptr);
  // One page in two banks; the repeated entry adds nothing.
  EXPECT_EQ(ch_.pages_skipped, 2u);
  EXPECT_EQ(ch_.page_skip[5], 5u);
  EXPECT_EQ(ch_.page_skip[6], 8u);  // entries 6 and 7 (page 3 of both banks) removed
  EXPECT_TRUE(logged("Page 3 already mapped out for last word line"));
}

TEST_F(Bringup, ModuleLimitDisablesPadsBeyondIt) {
  use_modules = 1;  // 8 pads on configuration 1: every pad stays
  ASSERT_EQ(run(), 0);
  EXPECT_TRUE(brellan_mask_empty(ch_.disabled_chip_mask));
}

// In kParts this part has 8 page bits, 256 pages per block. With cell_mode 1 it comes up with 7
// bits, 128 pages, and the timing of the SLC row. The second half repeats the request on a part
// without that ability and expects the refusal code of a part error.
TEST_F(Bringup, SlcRequestOnAnSlcCapablePartHalvesItsPages) {
  const uint8_t capable[5] = {0x2C, 0xA8, 0x05, 0xCB, 0xA9};
  d_.set_id(capable, 8);
  ch_.prom.cell_mode = 1;
  ASSERT_EQ(run(), 0);
  EXPECT_EQ(ch_.cell, 0u);
  EXPECT_EQ(ch_.page_bits, 7u);
  EXPECT_EQ(ch_.part_timing->tread_ns, 24000u);  // the SLC row
  EXPECT_EQ(d_.ce(0).features[0x91], 0);
  // A part that is not SLC-capable is refused.
  brellan_nand_release(&ch_);
  std::memset(static_cast<void *>(&ch_), 0, sizeof ch_);
  brellan_nand_init(&ch_, "wyc0", nullptr);
  nand_test::Double d;
  d.attach(&ch_);
  ch_.prom.fw_config = 1;
  ch_.prom.cell_mode = 1;
  const uint8_t plain[5] = {0x2C, 0x88, 0x05, 0xC6, 0x89};
  d.set_id(plain, 8);
  EXPECT_EQ(brellan_reset_and_configure_channel(&ch_), -1024);
}

// Calls the identification directly, without a bring-up. The wording differs by maker, down to the
// punctuation after "unsupported part", so matching the full text also shows which maker's branch
// handled the ID.
TEST_F(Bringup, RefusedIdsAndTheirMessages) {
  struct row {
    uint8_t id[5];
    const char *message;
  };
  const row rows[] = {
      {{0x2C, 0x68, 0x00, 0x27, 0xAA}, nullptr},
      {{0x89, 0x11, 0x22, 0x33, 0x44}, "unsupported part. ID = 0x89 0x11 0x22 0x33 0x44."},
      {{0x98, 0x11, 0x22, 0x33, 0x44}, "unsupported part, ID = 0x98 0x11 0x22 0x33 0x44."},
      {{0xEC, 0xD7, 0xD5, 0x29, 0x38}, nullptr},
      {{0xEC, 0xD5, 0x80, 0x00, 0x00}, "unsupported spare area size encoding (0x0)"},
      {{0xEC, 0xD5, 0x80, 0x48, 0x00}, "spare area size (640) too large for firmware.  Setting to 448."},
      {{0x45, 0x58, 0x95, 0x32, 0x7A}, nullptr},
      {{0x45, 0x11, 0x22, 0x33, 0x44}, "unsupported part: ID = 0x45 0x11 0x22 0x33 0x44."},
      {{0xAD, 0xDE, 0x95, 0x30, 0x78}, "unsupported block size encoding (0x3)"},
      {{0xAD, 0xDE, 0x95, 0x0C, 0x78}, "unsupported spare area size encoding (0x3)"},
  };
  for (const row &r : rows) {
    const uint64_t mark = platform_klog_mark();
    // Cleared for each row so that the bits checked below were set by this call.
    ch_.mode_shadow = 0;
    EXPECT_EQ(brellan_identify_nand_part(&ch_, r.id), -1024) << std::hex << int(r.id[0]);
    if (r.message) {
      EXPECT_GT(platform_klog_count_since(mark, r.message), 0u) << r.message;
    }
    // Bit 1 is set even though the part is refused; for maker byte 0x98 bit 2 is set as well.
    // Callers can't take a changed mode_shadow as a sign of success.
    EXPECT_EQ(ch_.mode_shadow & 2u, 2u);
    if (r.id[0] == 0x98) {
      EXPECT_EQ(ch_.mode_shadow & 6u, 6u);
    }
  }
}

// One part, four settings: all ones gives 14000 ps, 2 gives 13000 and 0 gives 15000. The unknown
// setting 3 is logged and falls back to the same 15000 instead of failing.
TEST_F(Bringup, TurboBoostChoosesTheClockOfItsPart) {
  const uint8_t id[5] = {0x98, 0x3A, 0xA5, 0x82, 0x7A};
  const uint32_t saved = brellan_turbo_boost;
  struct row {
    uint32_t setting, period;
  };
  for (const row &r : {row{0xFFFFFFFFu, 14000}, row{2, 13000}, row{0, 15000}, row{3, 15000}}) {
    brellan_turbo_boost = r.setting;
    // These three fields are inputs of the identification. They are filled in by hand because it
    // is called here without the bring-up steps that come before it.
    ch_.prom.two_plane = 2;
    ch_.max_transfer = 0x100000;
    ch_.layout_pads = 8;
    ASSERT_EQ(brellan_identify_nand_part(&ch_, id), 0);
    EXPECT_EQ(ch_.clock_period_ps, r.period) << r.setting;
  }
  brellan_turbo_boost = saved;
  EXPECT_TRUE(logged("bad brellan_turbo_boost setting 3."));
}

// Asking for two planes where they can't be used is no error at this level: the identification
// still returns 0 and reports mode 0, so the mode has to be checked, not the result.
TEST_F(Bringup, TwoPlanePermissionOfTwoOnlyForThePartsThatTakeIt) {
  const uint8_t allowed[5] = {0x98, 0xD7, 0xD1, 0x22, 0x7A};
  const uint8_t not_allowed[5] = {0x98, 0xDE, 0x95, 0x32, 0x7A};
  ch_.max_transfer = 0x100000;
  ch_.layout_pads = 8;
  ch_.prom.two_plane = 2;
  ASSERT_EQ(brellan_identify_nand_part(&ch_, allowed), 0);
  EXPECT_EQ(ch_.two_plane_mode, 3u);
  ASSERT_EQ(brellan_identify_nand_part(&ch_, not_allowed), 0);
  EXPECT_EQ(ch_.two_plane_mode, 0u);
  // A transfer limit below two pages of every pad leaves it off.
  ch_.max_transfer = 2 * 8 * 8832 - 1;
  ch_.prom.two_plane = 1;
  ASSERT_EQ(brellan_identify_nand_part(&ch_, allowed), 0);
  // Two planes x 8 pads x 8832 bytes = 141312, one byte more than the limit of 141311, so the part
  // that took mode 3 above now stays at mode 0.
  EXPECT_EQ(ch_.two_plane_mode, 0u);
}

// Checks the two page maps, chosen by the last argument, and the block numbering across dies.
TEST(NandPairedPages, MapAndBlockRemap) {
  // From page 4 on, each pair of pages moves ahead by four: 4 and 5 go to 6 and 7, 6 and 7 to 10
  // and 11, 8 to 14. The skipped numbers belong to the other map, which sends 0 to 4 and 3 to 9.
  const uint32_t lower[][2] = {{0, 0}, {3, 3}, {4, 6}, {5, 7}, {6, 10}, {7, 11}, {8, 14}};
  for (auto &r : lower) EXPECT_EQ(brellan_paired_page_map(r[0], 256, 0), r[1]) << r[0];
  EXPECT_EQ(brellan_paired_page_map(0, 256, 1), 4u);
  EXPECT_EQ(brellan_paired_page_map(3, 256, 1), 9u);
  // Near the end the step of four no longer applies: the last page is moved by half the count, 255
  // + 128 = 383.
  EXPECT_EQ(brellan_paired_page_map(255, 256, 1), 383u);
  EXPECT_EQ(brellan_block_remap(4099, 4100), 4099u);
  // A die of 4100 blocks needs 13 address bits, so the next die starts at 1 << 13 = 8192 and not
  // at 4100. Block 4099 is still in the first die and keeps its number; a die size of 0 turns the
  // remapping off.
  EXPECT_EQ(brellan_block_remap(4100, 4100), 8192u);
  EXPECT_EQ(brellan_block_remap(5000, 0), 5000u);
}

}  // namespace
