// Update planning as a table of card facts and requests against the NOR
// archive fixture, and the run of a plan over the card model's NOR flash.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "archive_fixtures.h"
#include "cardsim/nor/nor_boot.h"
#include "lib/rux/handles/update/nor_programmer.h"
#include "lib/rux/handles/update/update_programmers.h"
#include "lib/rux/handles/update/update_run.h"
#include "model_port.h"

namespace {

using rux::card_facts;
using rux::update_plan;
using rux::update_request;

// The parts are in order of weight, and the planner prints them with dots: v4(7, 1, 17, 109500)
// appears below as "7.1.17.109500".
rux::fw_version v4(uint32_t a, uint32_t b, uint32_t c, uint32_t r) {
  rux::fw_version v;
  v.major = a, v.minor = b, v.micro = c, v.revision = r, v.format = 1;
  return v;
}

// The starting point that each case copies and changes. Its version 7.1.16.109400 is older than
// the archive's 7.1.17.109500 and its ECC level matches, so without changes the controller image
// is planned with no error.
card_facts model_facts() {
  card_facts f;
  f.part_number = "QRNOR-1";
  f.has_version = true;
  f.current = v4(7, 1, 16, 109400);
  f.ecc = 39;
  f.optrom_base = 0;  // the model card: option ROM where the archive says
  return f;
}

// A port that counts what it is asked and answers erased flash.
struct counting_port : rux::reg_port {
  uint64_t reads = 0, writes = 0;
  // The comma operator counts the read first and then returns all ones, which is what erased flash
  // reads as.
  uint32_t read32(uint32_t) override { return reads++, 0xFFFFFFFFu; }
  void write32(uint32_t, uint32_t) override { writes++; }
};

// Opens the NOR archive anew for each test. If an assertion fails here, the test body is not run.
class nor_archive : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(archive_dir().empty());
    ASSERT_EQ(archive_.init(archive("nor.ozk").c_str()), 0);
  }
  rux::ozk_archive archive_;
};

// Each case changes one or two facts or wishes and names the expected error, the planned
// components and whether the plan counts as forced. In this table a plan with an error has no
// component planned.
TEST_F(nor_archive, PlanningTable) {
  struct plan_case {
    const char *name;
    std::function<void(card_facts &, update_request &)> set;
    qor_error_code_t error;
    bool controller, optrom, forcing;
  } cases[] = {
      {"newer image", [](card_facts &, update_request &) {}, 0, true, false, false},
      {"equal version", [](card_facts &f, update_request &) { f.current = v4(7, 1, 17, 109500); }, 53, false, false, false},
      {"older image", [](card_facts &f, update_request &) { f.current = v4(7, 1, 18, 0); }, 53, false, false, false},
      {"older image forced",
       [](card_facts &f, update_request &r) {
         f.current = v4(7, 1, 18, 0);
         // The bits add up: the cases below use 1 for the version check, 2 for the ECC check and 4
         // for the barrier, so 7 passes all three. Forcing is expected only where an image that is
         // not newer gets through, not for the ECC or barrier bits alone.
         r.bypass = 7;
       },
       0, true, false, true},
      {"equal version, up-to-date check bypassed",
       [](card_facts &f, update_request &r) {
         f.current = v4(7, 1, 17, 109500);
         r.bypass = 1;
       },
       0, true, false, true},
      {"part matches no section", [](card_facts &f, update_request &) { f.part_number = "QX9"; }, 52, false, false, false},
      {"part pattern shorter than the part only as a prefix",
       [](card_facts &f, update_request &) { f.part_number = "QRNO"; }, 52, false, false, false},
      {"override part matches",
       [](card_facts &f, update_request &r) {
         f.part_number = "QX9";
         // The override replaces the card's own part number in the search. It is in lower case and
         // ends in another digit than QRNOR-1, yet it finds the section, so the match ignores case
         // and goes by pattern.
         r.part_override = "qrnor-7";
       },
       0, true, false, false},
      {"ECC level differs", [](card_facts &f, update_request &) { f.ecc = 11; }, 55, false, false, false},
      {"ECC check bypassed",
       [](card_facts &f, update_request &r) {
         f.ecc = 11;
         r.bypass = 2;
       },
       0, true, false, false},
      {"barrier above the card",
       [](card_facts &f, update_request &) {
         f.has_barrier = true;
         // Same 7.1.16 as the card, so the revision decides: 109400 is below 109450 and the update
         // is stopped with 54.
         f.barrier = v4(7, 1, 16, 109450);
       },
       54, false, false, false},
      {"barrier reached",
       [](card_facts &f, update_request &) {
         f.has_barrier = true;
         // A card exactly at the barrier has reached it; the comparison is not strict.
         f.barrier = v4(7, 1, 16, 109400);
       },
       0, true, false, false},
      {"barrier bypassed",
       [](card_facts &f, update_request &r) {
         f.has_barrier = true;
         f.barrier = v4(7, 1, 16, 109450);
         r.bypass = 4;
       },
       0, true, false, false},
      {"option ROM asked for", [](card_facts &, update_request &r) { r.program_optrom = 1; }, 0, true, true, false},
      {"card boots an option ROM", [](card_facts &f, update_request &) { f.optrom_enabled = true; }, 0, true, true,
       false},
      // A component selection without the option ROM leaves it out also on a
      // card that boots one.
      {"option ROM explicitly not asked for",
       [](card_facts &f, update_request &r) {
         f.optrom_enabled = true;
         // The wish has three states: left unset it follows optrom_enabled of the card, 0 leaves
         // the option ROM out and 1 plans it.
         r.program_optrom = 0;
       },
       0, true, false, false},
      {"controller not asked for, option ROM only",
       [](card_facts &, update_request &r) {
         // The controller is asked for by default, so an option ROM run on its own has to switch
         // it off.
         r.program[rux::UPDATE_controller] = false;
         r.program_optrom = 1;
       },
       0, false, true, false},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Facts and request are made new for each case, so no change leaks into the next one.
    card_facts f = model_facts();
    update_request r;
    c.set(f, r);
    update_plan plan;
    // The null port means that there is no flash to read, so the decision rests on the facts, the
    // request and the archive alone.
    rux::plan_update(f, r, &archive_, nullptr, &plan);
    EXPECT_EQ(plan.error, c.error);
    EXPECT_EQ(plan.c[rux::UPDATE_controller].planned, c.controller);
    EXPECT_EQ(plan.c[rux::UPDATE_optrom].planned, c.optrom);
    EXPECT_EQ(plan.forcing, c.forcing);
    if (c.controller) {
      EXPECT_EQ(plan.c[rux::UPDATE_controller].after, "7.1.17.109500");
      EXPECT_EQ(plan.c[rux::UPDATE_controller].part.data.size(), 256u);
    }
    if (c.optrom) { EXPECT_EQ(plan.optrom_address, rux::kOptromDefaultAddress); }
  }
}

// A change to a single virtual controller: the wear test, the image kind a
// card configured for two takes, and the controller image programmed again
// at the card's own version only for the change.
TEST_F(nor_archive, VirtualControllerPlanningTable) {
  // 10 TB are 10^13 bytes, so a tenth is 10^12. Exactly that much written is still accepted; one
  // byte more gives error 93.
  const uint64_t tenth = 10ull * 1000000000000ull / 10;  // of the rated 10 TB
  struct vc_case {
    const char *name;
    uint32_t configured, active, convert;
    bool has_wear;
    uint64_t written;
    bool same_version;
    // An error here does not always empty the plan: with the wear figures missing 12 is reported,
    // while the controller image and the change stay planned.
    qor_error_code_t error;
    bool controller, change;
  } cases[] = {
      {"two configured: the dual image the archive lacks", 2, 1, 0, true, 0, false, 92, false, false},
      {"two configured, changed to one", 2, 1, 1, true, 0, false, 0, true, true},
      {"changed to one at the card's own version", 2, 1, 1, true, 0, true, 0, true, true},
      {"written up to a tenth of the endurance", 2, 1, 1, true, tenth, false, 0, true, true},
      {"written past a tenth of the endurance", 2, 1, 1, true, tenth + 1, false, 93, false, false},
      {"wear figures missing", 2, 1, 1, false, 0, false, 12, true, true},
      {"two active: the partner cannot be found", 2, 2, 1, true, 0, false, 94, false, false},
      {"one configured: nothing to change", 1, 1, 1, true, 0, false, 0, true, false},
      {"one configured at its own version", 1, 1, 1, true, 0, true, 53, false, false},
  };
  for (const vc_case &c : cases) {
    SCOPED_TRACE(c.name);
    card_facts f = model_facts();
    f.vc_configured = c.configured;
    f.vc_active = c.active;
    f.has_wear = c.has_wear;
    f.bytes_written = c.written;
    f.rated_tbytes = 10;
    // The archive's own version would normally end in 53. A change from two to one needs the image
    // programmed again, so it is planned all the same; with one configured there is no change and
    // 53 comes back.
    if (c.same_version) f.current = v4(7, 1, 17, 109500);
    update_request r;
    r.vc_convert = uint8_t(c.convert);
    update_plan plan;
    rux::plan_update(f, r, &archive_, nullptr, &plan);
    EXPECT_EQ(plan.error, c.error);
    EXPECT_EQ(plan.c[rux::UPDATE_controller].planned, c.controller);
    EXPECT_EQ(plan.vc_change, c.change);
  }
}

TEST_F(nor_archive, OptionRomAddressOutsideItsRangeStopsBeforeAnyFlashRead) {
  for (uint32_t address : {0x100u, 0x9FFFFEu, 0x10000000u}) {
    SCOPED_TRACE(address);
    update_request r;
    r.program_optrom = 1;
    r.optrom_nor_address = address;
    // A real port is passed here, unlike in the tables above, so a flash read made before the
    // address check would be counted.
    counting_port port;
    update_plan plan;
    rux::plan_update(model_facts(), r, &archive_, &port, &plan);
    EXPECT_EQ(plan.error, QOR_ERR_UEFI_NOT_SUPPORTED);
    EXPECT_EQ(port.reads + port.writes, 0u);
  }
}

// This part has both a controller and an SMP image in the archive. Without a port the card can't
// be asked whether it supports the SMP update, so the image is planned and not marked unsupported.
TEST_F(nor_archive, EveryKindOfThePartIsPlannedWithoutACardToAsk) {
  card_facts f = model_facts();
  f.part_number = "QRMIX-1";
  update_plan plan;
  rux::plan_update(f, update_request{}, &archive_, nullptr, &plan);
  ASSERT_EQ(plan.error, 0u);
  EXPECT_TRUE(plan.c[rux::UPDATE_controller].planned);
  EXPECT_TRUE(plan.c[rux::UPDATE_smp].planned);
  EXPECT_FALSE(plan.c[rux::UPDATE_smp].unsupported);
  EXPECT_EQ(plan.c[rux::UPDATE_smp].after, "1.2.4.66052");
}

// The flash image is the ROM data, a 24-byte trailer and 0xFF up to the next multiple of 16384.
// Here the data ends at 1000 and the trailer at 1024.
TEST(UpdatePlan, OptionRomFlashImageCarriesTheTrailerAndErasedPadding) {
  rux::ozk_part part;
  part.data.assign(1000, 0x11);
  part.version = v4(1, 0, 0, 6);
  std::vector<uint8_t> img = rux::optrom_flash_image(part);
  ASSERT_EQ(img.size(), 16384u);
  // The revision 6 of the part sits at offset 16 as a little-endian 32-bit word.
  const uint8_t trailer[24] = {0x01, 0xB0, 0x10, 0xEF, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 6, 0, 0, 0, 1, 0, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(img.begin() + 1000, img.begin() + 1024), std::vector<uint8_t>(trailer, trailer + 24));
  for (size_t i = 1024; i < img.size(); i++) ASSERT_EQ(img[i], 0xFF) << i;
  // The trailer counts toward the size: 16360 bytes of data and 24 of trailer just fill one unit,
  // and one more byte of data takes a second.
  part.data.assign(16384 - 24, 0x22);
  EXPECT_EQ(rux::optrom_flash_image(part).size(), 16384u);
  part.data.push_back(0x22);
  EXPECT_EQ(rux::optrom_flash_image(part).size(), 32768u);
}

TEST(UpdatePlan, PercentGivesEachPlannedStepAnEqualShare) {
  update_plan plan;
  plan.c[rux::UPDATE_controller].planned = true;
  plan.c[rux::UPDATE_smp].planned = true;
  plan.c[rux::UPDATE_optrom].planned = true;  // with the version record: four steps of 25
  EXPECT_EQ(rux::update_percent(plan, 0, 0), 0);
  // Step 1 at 40 percent is 40 percent of the first share, so 10. Step 2 starts the second share
  // at 25, step 6 finishes the third at 75, and the version record takes the last one to 100.
  // Steps of components that are not planned add nothing.
  EXPECT_EQ(rux::update_percent(plan, 1, 40), 10);
  EXPECT_EQ(rux::update_percent(plan, 2, 0), 25);
  EXPECT_EQ(rux::update_percent(plan, 6, 100), 75);
  EXPECT_EQ(rux::update_percent(plan, rux::kStepVersionRecord, 100), 100);
}

// ---- the run over the model card's flash ----

bool flash_holds(const cardsim::NorFlash &f, uint32_t at, const std::vector<uint8_t> &img) {
  // Compares 16-bit words at even byte offsets, low byte first: the bytes 0x34 0x12 must read as
  // 0x1234. A last odd byte is not compared, and an empty image always matches.
  for (uint32_t i = 0; i + 1 < img.size(); i += 2)
    if (f.peek(at + i) != uint16_t(img[i] | img[i + 1] << 8)) return false;
  return true;
}

// The range runs from the first address up to, but not including, the second.
bool erased(const cardsim::NorFlash &f, uint32_t from, uint32_t to) {
  for (uint32_t a = from; a < to; a += 2)
    if (f.peek(a) != 0xFFFF) return false;
  return true;
}

// Adds a model card with its own flash to the archive. The card is declared before the port that
// refers to it, and the flash pointer is borrowed from the card.
class nor_run : public nor_archive {
 protected:
  void SetUp() override {
    nor_archive::SetUp();
    card_ = make_model_card({{"nor.busy_reads", "0"}});
    ASSERT_TRUE(card_);
    flash_ = &card_->find_component<cardsim::NorPort>()->flash();
    port_ = std::make_unique<model_port>(*card_);
  }
  // Plans with the card's port and runs the plan at once. The run writes its results into the
  // caller's plan, which the tests read afterwards. Without a lock function the run goes ahead
  // with no lock check.
  rux::run_outcome run(update_request &r, update_plan *plan, rux::lock_held_fn held = nullptr) {
    rux::plan_update(model_facts(), r, &archive_, port_.get(), plan);
    EXPECT_EQ(plan->error, 0u);
    rux::run_context ctx{*port_, r, *plan};
    rux::step_progress progress;
    return rux::run_update(ctx, &progress, held, nullptr);
  }
  std::unique_ptr<cardsim::Card> card_;
  cardsim::NorFlash *flash_ = nullptr;
  std::unique_ptr<model_port> port_;
};

TEST_F(nor_run, ControllerAndOptionRomLandInFlashAndTheCardBootsTheNewVersion) {
  update_request r;
  r.program_optrom = 1;
  update_plan plan;
  rux::run_outcome out = run(r, &plan);
  EXPECT_EQ(out.error, 0u);
  EXPECT_EQ(plan.c[rux::UPDATE_controller].result, 1u);
  EXPECT_EQ(plan.c[rux::UPDATE_optrom].result, 1u);
  const rux::component_plan &ctl = plan.c[rux::UPDATE_controller];
  EXPECT_TRUE(flash_holds(*flash_, rux::kNorLowTarget, ctl.part.data));
  // Built again with the function tested above, so the trailer and the padding are compared in
  // flash as well as the ROM data.
  std::vector<uint8_t> rom = rux::optrom_flash_image(plan.c[rux::UPDATE_optrom].part);
  EXPECT_TRUE(flash_holds(*flash_, rux::kOptromDefaultAddress, rom));
  cardsim::NorBootVersion boot = cardsim::nor_boot_version(*flash_);
  ASSERT_TRUE(boot.found);
  // The version is packed with the major number from bit 20, the minor from bit 10 and the micro
  // below: 7.1.17 gives 7340032 + 1024 + 17 = 7341073.
  EXPECT_EQ(boot.version, (7u << 20) | (1u << 10) | 17u);
  EXPECT_EQ(boot.revision, 109500u);
  EXPECT_EQ(port_->read32(rux::kFwUpdateFlagRegister) & 1, 0u);
  // The installed option ROM is found again: planning it a second time
  // finds it up to date.
  update_request again;
  again.program_optrom = 1;
  // model_facts() still reports the old controller version, so with the controller left in, an
  // update would be planned and the up-to-date error would not show.
  again.program[rux::UPDATE_controller] = false;
  update_plan second;
  // The port lets the planner read the installed option ROM from flash; the version it finds there
  // is the one reported as before.
  rux::plan_update(model_facts(), again, &archive_, port_.get(), &second);
  EXPECT_EQ(second.error, QOR_ERR_FW_UP_TO_DATE);
  EXPECT_EQ(second.c[rux::UPDATE_optrom].before, "1.0.0.6");
}

TEST_F(nor_run, PretendAndALostLockWriteNothing) {
  struct {
    const char *name;
    bool pretend;
    rux::lock_held_fn held;
    qor_error_code_t error;
    // A result of 1 means done and 0 means not attempted; the tests below expect 2 for a failed
    // step. A pretended run reports 1 as a real one would, though the flash stays as it was.
    uint64_t result;
  } cases[] = {
      {"pretend", true, nullptr, 0, 1},
      {"lock lost before programming", false, [](void *) { return false; }, QOR_ERR_IOCTL_LOCK_FAILED, 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    update_request r;
    r.program_optrom = 1;
    r.pretend = c.pretend;
    update_plan plan;
    rux::run_outcome out = run(r, &plan, c.held);
    EXPECT_EQ(out.error, c.error);
    EXPECT_EQ(plan.c[rux::UPDATE_controller].result, c.result);
    EXPECT_EQ(plan.c[rux::UPDATE_optrom].result, c.result);
    // The cases share one card, so these counts also show that no earlier case touched the flash.
    EXPECT_EQ(flash_->total_erases(), 0u);
    EXPECT_EQ(flash_->programs(rux::kNorLowTarget), 0u);
    EXPECT_EQ(flash_->programs(rux::kOptromDefaultAddress), 0u);
    EXPECT_TRUE(erased(*flash_, rux::kNorLowTarget, rux::kNorLowTarget + 4096));
    EXPECT_EQ(port_->read32(rux::kFwUpdateFlagRegister) & 1, 0u);
  }
}

TEST_F(nor_run, RawAddressOverTheReservedWindowNeedsForce) {
  struct {
    uint32_t address;
    bool force;
    qor_error_code_t error;
  } cases[] = {
      {rux::kNorReservedStart, false, QOR_ERR_FW_PROGRAMMING_FAILED},
      {rux::kNorReservedEnd - 0x400, false, QOR_ERR_FW_PROGRAMMING_FAILED},
      {rux::kNorBytes - 0x400, true, QOR_ERR_FW_PROGRAMMING_FAILED},  // past the end, forced or not
      {rux::kNorReservedStart, true, 0},
  };
  // The cases share one card. The forced one that writes into the window has to come last, because
  // the refused ones expect it to be erased.
  for (auto &c : cases) {
    SCOPED_TRACE(c.address);
    update_request r;
    r.nor_address = c.address;
    r.force = c.force;
    r.bypass = 1;  // the same image again after the forced case
    update_plan plan;
    testing::internal::CaptureStderr();
    rux::run_outcome out = run(r, &plan);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.error, c.error);
    EXPECT_EQ(plan.c[rux::UPDATE_controller].result, c.error ? 2u : 1u);
    if (c.error) {
      // The start is rounded down to a multiple of 0x20000, so the words ahead of the address are
      // checked too.
      EXPECT_TRUE(erased(*flash_, c.address & ~0x1FFFFu, rux::kNorReservedEnd));
    }
  }
}

// The JTAG fixture's controller image is not a valid XSVF stream: the
// player refuses it and the step fails with 57.
TEST_F(nor_run, ABrokenJtagProgramFailsTheControllerStep) {
  // The helper run() plans for the standard model part, so this test plans and runs by itself to
  // use another part number.
  card_facts f = model_facts();
  f.part_number = "QRJTAG-1";
  update_request r;
  update_plan plan;
  rux::plan_update(f, r, &archive_, port_.get(), &plan);
  ASSERT_EQ(plan.error, 0u);
  ASSERT_TRUE(plan.c[rux::UPDATE_controller].planned);
  rux::run_context ctx{*port_, r, plan};
  testing::internal::CaptureStdout();
  rux::run_outcome out = rux::run_update(ctx, nullptr);
  std::string said = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.error, QOR_ERR_FW_PROGRAMMING_FAILED);
  EXPECT_EQ(plan.c[rux::UPDATE_controller].result, 2u);
  EXPECT_NE(said.find("ERROR"), std::string::npos) << said;
  // A failed step must not leave traces of success: the done register stays 0 and the new version
  // is not recorded.
  EXPECT_EQ(port_->read32(rux::kImageDoneRegister), 0u);
  EXPECT_NE(port_->read32(rux::kFwNewRevisionRegister), 1u) << "no new version recorded for a failed image";
}

}  // namespace
