// The NOR programmer against the card model's flash behind its port.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "lib/rux/handles/update/nor_programmer.h"
#include "model_port.h"

namespace {

using cardsim::NorFlash;

// Since 7 is odd, 256 neighbouring bytes take different values within a 512-byte stretch, and i >>
// 9 raises each following stretch by one, so data written one stretch off is noticed.
std::vector<uint8_t> pattern(uint32_t length, uint8_t seed) {
  std::vector<uint8_t> v(length);
  for (uint32_t i = 0; i < length; i++) v[i] = uint8_t(seed + i * 7 + (i >> 9));
  return v;
}

// Whether the flash holds the image at `at` (an odd last byte pairs with 0xFF).
bool flash_holds(const NorFlash &f, uint32_t at, const std::vector<uint8_t> &img) {
  // Flash words are little-endian. Seven bytes give words at offsets 0, 2, 4 and 6, the last one
  // being 0xFF00 | img[6]. An empty image always matches.
  for (uint32_t i = 0; i < img.size(); i += 2) {
    uint16_t want = uint16_t(img[i] | ((i + 1 < img.size() ? img[i + 1] : 0xFF) << 8));
    if (f.peek(at + i) != want) return false;
  }
  return true;
}

// Checks the half-open range from `from` up to but not including `to`, one 16-bit word at a time.
bool erased(const NorFlash &f, uint32_t from, uint32_t to) {
  for (uint32_t a = from; a < to; a += 2)
    if (f.peek(a) != 0xFFFF) return false;
  return true;
}

struct nor_case {
  const char *name;
  uint16_t device_id;
  uint32_t length;
  uint32_t target;
  // Prepares the part before programming (preloads, fault knobs).
  std::function<void(NorFlash &, const std::vector<uint8_t> &)> setup;
  // 0 is success, -1 a refusal or a failed run, and 1 a word that differed in the verify pass.
  int result;
  const char *message;  // a piece of standard error, or null for none
  // Checks the part afterwards.
  std::function<void(NorFlash &, const std::vector<uint8_t> &)> check;
};

// Also the default target for small images, which is why the paged-card test below looks for its
// image here.
const uint32_t kLow = 0x800000;
// Block sizes in bytes: 128 KiB for the big blocks and 32 KiB for the four small ones at one end
// of the part.
const uint32_t kBig = 0x20000, kSmall = 0x8000;

void nothing(NorFlash &, const std::vector<uint8_t> &) {}

// Each case runs on its own card: setup prepares the flash, the image is programmed through the
// port, then the result, standard error, the image-done register and the flash itself are checked.
// The fault knobs count failures, so the numbers in a case pin down how many retries the
// programmer allows.
TEST(NorProgrammer, ProgramsVerifiesRetriesAndRefusesAgainstTheModel) {
  const std::vector<nor_case> cases = {
      {"erased part: every block unlocked, erased once and written; the block tail stays erased", 0x8919,
       kBig + 0x100, kLow, nothing, 0, nullptr,
       [](NorFlash &f, const std::vector<uint8_t> &img) {
         EXPECT_TRUE(flash_holds(f, kLow, img));
         EXPECT_EQ(f.erases(kLow), 1u);
         EXPECT_EQ(f.erases(kLow + kBig), 1u);
         // The image is 0x100 bytes longer than one big block, so it touches exactly two.
         EXPECT_EQ(f.unlocks(), 2u);
         EXPECT_TRUE(erased(f, kLow + kBig + 0x100, kLow + 2 * kBig));
       }},
      {"image already in flash: no erase, no data written", 0x8919, kBig + 0x40, kLow,
       [](NorFlash &f, const std::vector<uint8_t> &img) { f.load(kLow, img.data(), img.size()); }, 0, nullptr,
       [](NorFlash &f, const std::vector<uint8_t> &) {
         EXPECT_EQ(f.total_erases(), 0u);
         EXPECT_EQ(f.data_bus_writes(), 0u);
       }},
      {"version record: the whole 128 KiB block is erased and only 84 words written", 0x8919, 168, 0x1DC0000,
       [](NorFlash &f, const std::vector<uint8_t> &) {
         // Filling the whole block with 0x12 means the tail behind the 168 bytes can read 0xFFFF
         // only if the entire block was erased.
         std::vector<uint8_t> junk(kBig, 0x12);
         f.load(0x1DC0000, junk.data(), junk.size());
       },
       0, nullptr,
       [](NorFlash &f, const std::vector<uint8_t> &img) {
         EXPECT_TRUE(flash_holds(f, 0x1DC0000, img));
         EXPECT_EQ(f.erases(0x1DC0000), 1u);
         EXPECT_EQ(f.data_bus_writes(), 84u);
         EXPECT_TRUE(erased(f, 0x1DC0000 + 168, 0x1DC0000 + kBig));
       }},
      {"odd length: the last word is padded with 0xFF", 0x8919, 7, kLow, nothing, 0, nullptr,
       [](NorFlash &f, const std::vector<uint8_t> &img) {
         EXPECT_EQ(f.peek(kLow + 6), uint16_t(0xFF00 | img[6]));
       }},
      {"small top block of a 0x8919 part is a block start", 0x8919, 0x100, 0x1FE0000 + kSmall, nothing, 0,
       nullptr, [](NorFlash &f, const std::vector<uint8_t> &) { EXPECT_EQ(f.erases(0x1FE0000 + kSmall), 1u); }},
      {"the same address is inside a big block of a 0x891C part", 0x891C, 0x100, 0x1FE0000 + kSmall, nothing, -1,
       "Error: Target address 0x01fe8000 is not block aligned.",
       [](NorFlash &f, const std::vector<uint8_t> &) { EXPECT_EQ(f.total_erases(), 0u); }},
      {"0x891C small bottom blocks", 0x891C, 3 * kSmall, 0, nothing, 0, nullptr,
       [](NorFlash &f, const std::vector<uint8_t> &img) {
         // Three small blocks end at 0x18000, which is where the fourth begins, so that one must
         // keep an erase count of 0.
         EXPECT_TRUE(flash_holds(f, 0, img));
         EXPECT_EQ(f.erases(kSmall * 2), 1u);
         EXPECT_EQ(f.erases(kSmall * 3), 0u);
       }},
      {"image past the flash's end: refused before any erase", 0x8919, kSmall + 2, 0x1FF8000, nothing, -1,
       "runs past the end of the flash",
       [](NorFlash &f, const std::vector<uint8_t> &) {
         // 0x1FF8000 + 0x8002 ends two bytes past the 0x2000000 bytes of the flash.
         EXPECT_EQ(f.total_erases(), 0u);
         EXPECT_EQ(f.bus_writes(), 2u);  // identify (0x90) and back to read array
       }},
      {"empty image", 0x8919, 0, kLow, nothing, -1, "Error: NOR image at 0x00800000 is empty.",
       [](NorFlash &f, const std::vector<uint8_t> &) { EXPECT_EQ(f.total_erases(), 0u); }},
      {"unknown part", 0x1234, 0x100, kLow, nothing, -1, "Error: Unknown flash part.  Device ID=0x1234", nothing},
      {"a block that will not unlock", 0x8919, 0x100, kLow,
       [](NorFlash &f, const std::vector<uint8_t> &) { f.fail_unlocks(true); }, -1,
       "Error: unlock failed addr 00800000  status 0x90",
       [](NorFlash &f, const std::vector<uint8_t> &) { EXPECT_EQ(f.total_erases(), 0u); }},
      {"three failed erases are retried", 0x8919, 0x100, kLow,
       [](NorFlash &f, const std::vector<uint8_t> &) { f.fail_erases(3); }, 0, "Error: erase failed: block 00800000",
       [](NorFlash &f, const std::vector<uint8_t> &img) {
         EXPECT_TRUE(flash_holds(f, kLow, img));
         // The three failed erases do not count; only the one that succeeded does.
         EXPECT_EQ(f.erases(kLow), 1u);
       }},
      {"an erase that always fails ends the run, image-done unwritten", 0x8919, 0x100, kLow,
       [](NorFlash &f, const std::vector<uint8_t> &) { f.fail_erases(1000); }, -1,
       "Error: erase failed: block 00800000  status 0xa0", nothing},
      {"four failed programs: the fifth pass succeeds", 0x8919, 0x100, kLow,
       [](NorFlash &f, const std::vector<uint8_t> &) { f.fail_programs(4); }, 0, nullptr,
       [](NorFlash &f, const std::vector<uint8_t> &img) {
         EXPECT_TRUE(flash_holds(f, kLow, img));
         // Each failed program costs a whole pass, erase included: four failures and the pass that
         // succeeds make five erases.
         EXPECT_EQ(f.erases(kLow), 5u);
       }},
      {"a sixth erase-and-program pass fails the run; later blocks untouched", 0x8919, kBig + 0x100, kLow,
       [](NorFlash &f, const std::vector<uint8_t> &) { f.fail_programs(5); }, -1, nullptr,
       [](NorFlash &f, const std::vector<uint8_t> &) {
         // Five failures use up the passes allowed for a block. The sixth erase still happens, but
         // the run ends with -1 before it reaches the second block.
         EXPECT_EQ(f.erases(kLow), 6u);
         EXPECT_EQ(f.erases(kLow + kBig), 0u);
       }},
      {"a word that reads back wrong in the verify pass", 0x8919, 0x100, kLow,
       [](NorFlash &f, const std::vector<uint8_t> &img) {
         // The image is already in flash, so nothing is erased or written. The compare pass uses
         // up the one good read of the word at 0x20 and the verify pass sees it flipped, which
         // gives 1 and not -1.
         f.load(kLow, img.data(), img.size());
         f.flip_after_reads(kLow + 0x20, 1);
       },
       1, "Error: NOR comparison error: BUF", nothing},
  };
  for (const nor_case &c : cases) {
    SCOPED_TRACE(c.name);
    // The key is passed in decimal here, 0x8919 as 35097; the identity test passes its id in
    // hexadecimal.
    auto card = make_model_card({{"nor.device_id", std::to_string(c.device_id)}});
    ASSERT_NE(card, nullptr);
    auto *port = card->find_component<cardsim::NorPort>();
    ASSERT_NE(port, nullptr);
    NorFlash &flash = port->flash();
    std::vector<uint8_t> img = pattern(c.length, uint8_t(c.length));
    // Setup needs the image because some cases preload it, and it must run before programming so
    // the faults are armed in time.
    c.setup(flash, img);
    model_port regs(*card);
    testing::internal::CaptureStderr();
    // The port has to be enabled first: while it is off, strobes do not reach the flash.
    rux::nor_access_enable(regs);
    int r = rux::nor_program_image(regs, img.data(), c.length, c.target, nullptr);
    rux::nor_access_disable(regs);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r, c.result);
    if (c.message) {
      EXPECT_NE(err.find(c.message), std::string::npos) << err;
    } else {
      // A case without a message must run silently, so a retry that succeeds after failed programs
      // may print nothing.
      EXPECT_EQ(err, "");
    }
    // The image-done register is written on full success only.
    EXPECT_EQ(card->peek_ctrl(0, rux::kImageDoneRegister), r == 0 ? 1u : 0u);
    c.check(flash, img);
    // The part is left readable: a plain read gives the array.
    if (r >= 0 && c.length > 1) {
      // Access was switched off after programming, so this read needs it enabled again.
      rux::nor_access_enable(regs);
      // The default constant stands for an address chosen from the image length and has to be
      // resolved before it can be read.
      uint32_t at = c.target == rux::kNorDefaultTarget ? rux::nor_default_target(c.length) : c.target;
      EXPECT_EQ(rux::nor_read_word(regs, at), flash.peek(at));
      rux::nor_access_disable(regs);
    }
  }
}

// Holds the part busy in two places. A status that never turns ready stops the run before any
// erase, while a write buffer that never frees lets the one erase finish and stops the programming
// after it.
TEST(NorProgrammer, APartThatStaysBusyFailsWithinThePollLimit) {
  for (bool status_stuck : {true, false}) {
    SCOPED_TRACE(status_stuck ? "status never ready" : "write buffer never free");
    auto card = make_model_card();
    NorFlash &flash = card->find_component<cardsim::NorPort>()->flash();
    model_port regs(*card);
    std::vector<uint8_t> img = pattern(0x80, 1);
    if (status_stuck) flash.stay_busy(true);
    else flash.hold_buffer(true);
    rux::nor_options opt;
    // Lowers the limit so the test ends quickly; the value also appears in the expected messages.
    opt.poll_limit_ms = 50;
    testing::internal::CaptureStderr();
    auto t0 = std::chrono::steady_clock::now();
    rux::nor_access_enable(regs);
    int r = rux::nor_program_image(regs, img.data(), uint32_t(img.size()), kLow, nullptr, opt);
    auto took = std::chrono::steady_clock::now() - t0;
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r, -1);
    EXPECT_NE(err.find(status_stuck ? "NOR flash busy for more than 50 ms" : "NOR write buffer busy for more than 50 ms"),
              std::string::npos)
        << err;
    // Far above the 50 ms limit, so a slow machine passes and only a wait that ignores the limit
    // fails.
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_EQ(card->peek_ctrl(0, rux::kImageDoneRegister), 0u);
    EXPECT_EQ(flash.erases(kLow), status_stuck ? 0u : 1u);
  }
}

TEST(NorProgrammer, ProgressStaysAtHalfWhileProgrammingAndEndsAtOneHundred) {
  auto card = make_model_card();
  model_port regs(*card);
  // Two big blocks and 0x40 bytes more touch three blocks, which gives three reports for
  // programming and three for verifying.
  std::vector<uint8_t> img = pattern(2 * kBig + 0x40, 3);
  std::vector<uint16_t> seen;
  rux_progress_t p = {0, 0,
                      [](uint32_t, uint32_t, uint16_t percent, void *ctx) {
                        // The context is the address of `seen`, handed back with every report, so
                        // the vector must outlive the programming call.
                        static_cast<std::vector<uint16_t> *>(ctx)->push_back(percent);
                      },
                      -1, &seen};
  rux::nor_access_enable(regs);
  ASSERT_EQ(rux::nor_program_image(regs, img.data(), uint32_t(img.size()), kLow, &p), 0);
  // Three blocks programmed, three verified: one report after each.
  ASSERT_EQ(seen.size(), 6u);
  // Programming fills the first half of the scale and reaches 50 with its third block; verifying
  // covers the rest up to 100, and the value never goes back.
  for (size_t i = 0; i < 3; i++) EXPECT_LE(seen[i], 50u);
  EXPECT_EQ(seen[2], 50u);
  EXPECT_EQ(seen.back(), 100u);
  for (size_t i = 1; i < seen.size(); i++) EXPECT_GE(seen[i], seen[i - 1]);
  // The notification clamps what it is given.
  uint16_t last = 0;
  rux_progress_t q = {0, 0, [](uint32_t, uint32_t, uint16_t v, void *ctx) { *static_cast<uint16_t *>(ctx) = v; },
                      0, &last};
  // 250 is delivered as 100.
  rux_progress_notify(&q, 250);
  EXPECT_EQ(last, 100u);
  // A null progress pointer is accepted, as in the many programming calls here that pass none.
  rux_progress_notify(nullptr, 5);
}

TEST(NorProgrammer, ThePortIsReachedDirectlyAlsoOnAPagedCard) {
  cardsim::Profile p = cardsim::Profile::defaults(0);
  p.indirect = true;
  auto card = cardsim::Card::create(p, "", 0);
  NorFlash &flash = card->find_component<cardsim::NorPort>()->flash();
  // The port's paged flag is set to agree with the profile, so the programmer sees a paged card.
  model_port regs(*card, true);
  std::vector<uint8_t> img = pattern(0x300, 9);
  rux::nor_access_enable(regs);
  EXPECT_EQ(rux::nor_program_image(regs, img.data(), uint32_t(img.size()), rux::kNorDefaultTarget, nullptr), 0);
  rux::nor_access_disable(regs);
  EXPECT_TRUE(flash_holds(flash, kLow, img));
  // Zero refusals mean that the card turned away none of the direct accesses made while
  // programming.
  EXPECT_EQ(card->indirect_refusals(), 0u);
}

TEST(NorProgrammer, AMatchingImageCostsOnlyWordReads) {
  auto card = make_model_card();
  auto *port = card->find_component<cardsim::NorPort>();
  model_port regs(*card);
  std::vector<uint8_t> img = pattern(0x1000, 5);
  port->flash().load(kLow, img.data(), img.size());
  rux::nor_access_enable(regs);
  // Sampled after the enable call, so its accesses stay out of the difference. The 0x1000 bytes
  // are 2048 words, which makes 46 + 2 * 23 * 2048 = 94254 accesses.
  const uint64_t before = port->accesses();
  ASSERT_EQ(rux::nor_program_image(regs, img.data(), uint32_t(img.size()), kLow, nullptr), 0);
  // Identify (46 accesses), then every word read twice (compare and
  // verify) at 23 accesses each; the image-done write is not a port access.
  EXPECT_EQ(port->accesses() - before, 46u + 2u * 23u * (img.size() / 2));
}

TEST(NorProgrammer, DefaultTargetsAndRawRanges) {
  struct {
    // The choice is no plain size threshold: 7694092 goes to 0x1000000 although the larger 9232443
    // goes to 0x800000, and one byte more than that goes high again.
    uint32_t length, target;
  } targets[] = {{7694092, 0x1000000}, {9232444, 0x1000000}, {9232443, 0x800000}, {100, 0x800000}};
  for (auto &t : targets) EXPECT_EQ(rux::nor_default_target(t.length), t.target) << t.length;

  struct {
    // Ranges are half-open: 0x1D00000 + 0xC0000 ends exactly at the record and passes, two bytes
    // more does not. Force lifts the protection around the record but not the end of the flash.
    // 0xFFFFFF00 + 0x200 wraps to 0x100 in 32 bits and must still be refused, and so must an empty
    // range.
    uint32_t target, length;
    bool force;
    int result;
  } ranges[] = {
      {0x800000, 0x100000, false, 0},     {0x1D00000, 0xC0000, false, 0},   // ends at the record
      {0x1D00000, 0xC0002, false, -1},    {0x1DC0000, 168, false, -1},       // over the record
      {0x1DE0000, 0x20000, false, -1},    {0x1DE0000, 0x20000, true, 0},     // forced
      {0x1E00000, 0x200000, false, 0},    {0x1E00000, 0x200002, true, -1},   // past the end, even forced
      {0xFFFFFF00, 0x200, true, -1},      {0x800000, 0, false, -1},
  };
  for (auto &r : ranges) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(rux::nor_check_raw_range(r.target, r.length, r.force), r.result) << std::hex << r.target;
    std::string err = testing::internal::GetCapturedStderr();
    // A refusal must explain itself on standard error, and an accepted range must print nothing.
    EXPECT_EQ(err.empty(), r.result == 0) << err;
  }
}

TEST(NorProgrammer, BlockTablesCoverTheFlash) {
  for (uint16_t id : {uint16_t(0x8919), uint16_t(0x891C)}) {
    auto t = rux::nor_block_table(id);
    // 255 blocks of 128 KiB and four of 32 KiB add up to 259 blocks and 0x2000000 bytes.
    ASSERT_EQ(t.size(), 259u);
    uint32_t next = 0;
    for (auto &b : t) {
      // Each block must begin where the one before ended, so the table has neither gaps nor
      // overlaps. Sizes are in 16-bit words, offsets in bytes.
      EXPECT_EQ(b.offset, next);
      next += b.words * 2;
    }
    EXPECT_EQ(next, rux::kNorBytes);
  }
  auto t = rux::nor_block_table(0x8919);
  // On a 0x8919 part the small blocks are at the top: entry 255 is the first, with 0x4000 words or
  // 32 KiB.
  EXPECT_EQ(t[255].offset, 0x1FE0000u);
  EXPECT_EQ(t[255].words, 0x4000u);
}

TEST(NorProgrammer, ReadsIdentityWordsAndTheVersionRecord) {
  auto card = make_model_card({{"nor.device_id", "0x891C"}});
  NorFlash &flash = card->find_component<cardsim::NorPort>()->flash();
  model_port regs(*card);
  rux::nor_access_enable(regs);
  EXPECT_EQ(rux::nor_read_device_id(regs), 0x891C);
  EXPECT_FALSE(rux::nor_version_record_present(regs));
  const uint8_t magic[] = {0x0D, 0xD0, 0xFE, 0xCA, 0x34, 0x12};
  // Loads the cells directly, without erase or program commands. The same check reported no record
  // on the erased part just before.
  flash.load(rux::kNorVersionRecord, magic, sizeof magic);
  EXPECT_TRUE(rux::nor_version_record_present(regs));
  uint16_t words[3] = {};
  // The length is in bytes, but whole words are stored: 5 bytes fill three words, so the buffer
  // must be rounded up, and the last word holds both of its bytes.
  EXPECT_EQ(rux::nor_read(regs, rux::kNorVersionRecord, 5, words), 5u);
  EXPECT_EQ(words[0], 0xD00D);
  EXPECT_EQ(words[1], 0xCAFE);
  EXPECT_EQ(words[2], 0x1234);
  rux::nor_access_disable(regs);
  // With the port off, strobes do nothing.
  regs.write32(rux::kNorDataRegister, 0);
  regs.write32(rux::kNorControlRegister, 5);
  // With the port on, this strobe would put a flash word in the data register; the 0 written above
  // is still there.
  EXPECT_EQ(regs.read32(rux::kNorDataRegister) & 0xFFFF, 0u);
}

TEST(NorProgrammer, FirmwareRevisionRules) {
  // 12000 is reported unchanged, 105900 becomes 209400 and 0xcafecafe gives 109400. The last three
  // cases repeat these on a paged card and expect the same results.
  struct {
    const char *controller_revision;
    bool indirect;
    uint32_t expect;
  } cases[] = {
      {"12000", false, 12000},      {"105900", false, 109400 + 100000},
      {"0xcafecafe", false, 109400}, {"12000", true, 12000},
      {"105900", true, 209400},      {"0xcafecafe", true, 109400},
  };
  for (auto &c : cases) {
    cardsim::Profile p = cardsim::Profile::defaults(0);
    // Base 0 lets the table mix decimal and 0x values.
    p.controller_revision = uint32_t(strtoul(c.controller_revision, nullptr, 0));
    p.indirect = c.indirect;
    auto k = cardsim::Card::create(p, "", 0);
    model_port regs(*k, c.indirect);
    EXPECT_EQ(rux::fw_get_revision(regs), c.expect) << c.controller_revision << (c.indirect ? " paged" : "");
  }
  auto card = make_model_card();
  model_port regs(*card);
  rux::fw_update_flag_set(regs);
  // Read through the card instead of the port object, and only bit 0 is compared, so the other
  // bits of the register are left open.
  EXPECT_EQ(card->bar_read32(cardsim::Card::windows(0).ctrl + rux::kFwUpdateFlagRegister) & 1, 1u);
  rux::fw_update_flag_clear(regs);
  EXPECT_EQ(card->bar_read32(cardsim::Card::windows(0).ctrl + rux::kFwUpdateFlagRegister) & 1, 0u);
}

}  // namespace
