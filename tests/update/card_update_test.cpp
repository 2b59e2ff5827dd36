// A whole-card update in one process: every component of the card archive
// planned against the model card (JTAG device, both SMPs, both XMEGAs, NOR
// flash), programmed into it, and what the card reports after its next
// power-up.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "archive_fixtures.h"
#include "cardsim/board/smp_node.h"
#include "cardsim/jtag/jtag_port.h"
#include "cardsim/mcu/pdi_channel.h"
#include "cardsim/mcu/xmega_relay.h"
#include "cardsim/nor/nor_boot.h"
#include "lib/rux/handles/update/board_link.h"
#include "lib/rux/handles/update/i2c_master.h"
#include "lib/rux/handles/update/nor_programmer.h"
#include "lib/rux/handles/update/update_programmers.h"
#include "lib/rux/handles/update/update_run.h"
#include "model_port.h"
#include "temp_root.h"

namespace {

using rux::card_facts;
using rux::update_plan;
using rux::update_request;

std::vector<uint8_t> member(const char *name) {
  std::string bytes = rux_test::read_file(archive_dir() + "/card." + name);
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

rux::programmer_options fast_options() {
  rux::programmer_options o;
  o.smp.sleep_ms = [](uint32_t, void *) {};
  o.i2c_delay = [](uint32_t) {};
  o.xsvf.sleep_us = [](uint64_t, void *) {};
  rux::pdi_options &pdi = o.xmega.image.pdi;
  pdi.byte_deadline_ms = 50;
  pdi.erase_settle_ms = 1;
  pdi.fuse_settle_ms = 0;
  pdi.page_settle_ms = 0;
  o.xmega.image.link.wait_ms = 20;
  o.xmega.image.link.reset_settle_ms = 0;
  o.xmega.image.relay_settle_ms = 1;
  o.xmega.reset_settle_ms = 0;
  o.link.wait_ms = 20;
  o.link.reset_settle_ms = 0;
  o.bus_settle_ms = 0;
  return o;
}

// The model card with every programmable part on it: both SMPs, the
// adapter's node above the controller board's (the host on port 1, so its
// link address 1.1.1 may program the adapter), the JTAG device, the PDI
// channel, the NOR flash.
std::vector<std::pair<std::string, std::string>> card_keys() {
  return {{"smp.node", "1"},          {"smp_base.node", "1"}, {"smp.page_size", "16"},
          {"smp_base.page_size", "16"}, {"pmp.address", "1 1"}, {"pmp.port", "1"},
          {"nor.busy_reads", "0"}};
}

card_facts facts_of(cardsim::Card &card) {
  card_facts f;
  f.part_number = "QRCARD-01";
  f.has_version = true;
  const uint32_t v = card.peek_ctrl(0, 0x1208);
  f.current.major = v >> 20 & 0x3FF;
  f.current.minor = v >> 10 & 0x3FF;
  f.current.micro = v & 0x3FF;
  f.current.revision = card.peek_ctrl(0, 0x120C);
  f.current.format = 1;
  f.ecc = 39;
  f.optrom_base = 0;  // the archive names the option ROM's address
  return f;
}

std::vector<uint8_t> head(const std::vector<uint8_t> &v, size_t n) { return {v.begin(), v.begin() + long(n)}; }

class card_update : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(archive_dir().empty());
    ASSERT_EQ(archive_.init(archive("card.ozk").c_str()), 0);
    ASSERT_EQ(rux::pdi_lock_init(), 0);
  }
  void TearDown() override { rux::pdi_lock_fini(); }

  std::unique_ptr<cardsim::Card> build(const std::string &dir) {
    cardsim::Profile p = cardsim::Profile::defaults(0);
    for (auto &k : card_keys()) p.set(k.first, k.second);
    return cardsim::Card::create(p, dir, 0);
  }
  void plan(cardsim::Card &card, model_port &port, const update_request &r, update_plan *out) {
    rux::plan_update(facts_of(card), r, &archive_, &port, out, &options_);
  }
  rux::run_outcome run(model_port &port, const update_request &r, update_plan &plan) {
    rux::run_context ctx{port, r, plan, &options_};
    rux::step_progress progress;
    return rux::run_update(ctx, &progress);
  }

  rux::ozk_archive archive_;
  rux::programmer_options options_ = fast_options();
};

TEST_F(card_update, EveryComponentIsPlannedAndLandsInTheModel) {
  auto card = build("");
  ASSERT_TRUE(card);
  model_port port(*card);
  update_request r;
  r.program_optrom = 1;
  update_plan p;
  plan(*card, port, r, &p);
  ASSERT_EQ(p.error, 0u);
  struct {
    rux::update_component c;
    const char *before, *after;
  } expected[] = {
      {rux::UPDATE_controller, "7.1.16.109400", "7.1.17.109500"},
      {rux::UPDATE_smpbase, "1.2.3.66051", "1.3.0.66304"},  // compared with the SMP application's version
      {rux::UPDATE_smp, "1.2.3.66051", "1.3.0.66304"},
      {rux::UPDATE_ctrlpdi, "0.0.0.0", "1.2.3.7"},
      {rux::UPDATE_adaptpdi, "0.0.0", "1.2.4"},
      {rux::UPDATE_optrom, "", "1.0.0.6"},
  };
  for (auto &e : expected) {
    SCOPED_TRACE(rux::component(e.c).symbol);
    EXPECT_TRUE(p.c[e.c].planned);
    EXPECT_FALSE(p.c[e.c].unsupported);
    EXPECT_EQ(p.c[e.c].before, e.before);
    EXPECT_EQ(p.c[e.c].after, e.after);
  }

  rux::run_outcome out = run(port, r, p);
  EXPECT_EQ(out.error, 0u);
  for (auto &e : expected) EXPECT_EQ(p.c[e.c].result, 1u) << rux::component(e.c).symbol;

  // The JTAG device took the configuration and started; the new version is
  // in the pending registers.
  cardsim::JtagTap &tap = card->find_component<cardsim::JtagPort>()->tap();
  EXPECT_TRUE(tap.done());
  std::vector<uint8_t> cfg = tap.configuration_bytes();
  ASSERT_EQ(cfg.size(), 16u);
  EXPECT_EQ(std::string(cfg.begin(), cfg.begin() + 8), "QORFWIMG");
  EXPECT_EQ(card->peek_ctrl(0, rux::kImageDoneRegister), 1u);
  // Both SMPs hold their images; the application runs again.
  auto *smp = card->find_component<cardsim::SmpComponent>();
  for (uint8_t app : {uint8_t(0x88), uint8_t(0x8C)}) {
    cardsim::SmpNode *n = smp->node(app);
    ASSERT_TRUE(n);
    std::vector<uint8_t> img = member(app == 0x88 ? "smp_1.3.0.bin" : "smpbase_1.3.0.bin");
    EXPECT_EQ(head(n->flash(), img.size()), img) << int(app);
    EXPECT_FALSE(n->in_boot());
    EXPECT_EQ(n->version(), 0x010203u) << "the new version shows only after a restart";
  }
  // Both XMEGAs: the application page and the fuses of their containers.
  cardsim::Xmega &ctrl = card->find_component<cardsim::PdiChannel>()->chip();
  cardsim::Xmega &adapt = card->find_component<cardsim::XmegaRelay>()->adapter();
  const std::vector<uint8_t> ctrl_img = member("ctrl_1.2.3.7.xmg"), adapt_img = member("adapt_1.2.4.xmg");
  // The containers' application segment starts at byte 132, 64 bytes long.
  EXPECT_EQ(head(ctrl.app(), 64), std::vector<uint8_t>(ctrl_img.begin() + 132, ctrl_img.begin() + 196));
  EXPECT_EQ(head(adapt.app(), 64), std::vector<uint8_t>(adapt_img.begin() + 132, adapt_img.begin() + 196));
  EXPECT_EQ(head(ctrl.fuses(), 3), (std::vector<uint8_t>{0xFF, 0x00, 0xFE}));
  EXPECT_EQ(head(adapt.fuses(), 3), (std::vector<uint8_t>{0xFF, 0x01, 0xFD}));
  // The option ROM in the NOR flash.
  const cardsim::NorFlash &flash = card->find_component<cardsim::NorPort>()->flash();
  std::vector<uint8_t> rom = rux::optrom_flash_image(p.c[rux::UPDATE_optrom].part);
  for (uint32_t i = 0; i + 1 < rom.size(); i += 2)
    ASSERT_EQ(flash.peek(rux::kOptromDefaultAddress + i), uint16_t(rom[i] | rom[i + 1] << 8)) << i;
}

// What the card runs after its next power-up: the JTAG device's stamped
// configuration sets the controller firmware, the SMPs their application's
// version, the XMEGAs the versions in their link nodes' information. A
// second plan then finds every component up to date.
TEST_F(card_update, TheNewVersionsShowAfterTheNextPowerUp) {
  rux_test::temp_root root("card-update");
  const std::string dir = root.dir() + "/card";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  update_request r;
  r.program_optrom = 1;
  {
    auto card = build(dir);
    ASSERT_TRUE(card);
    model_port port(*card);
    update_plan p;
    plan(*card, port, r, &p);
    ASSERT_EQ(p.error, 0u);
    EXPECT_EQ(run(port, r, p).error, 0u);
  }
  auto card = build(dir);
  ASSERT_TRUE(card);
  EXPECT_EQ(card->peek_ctrl(0, 0x1208), (7u << 20) | (1u << 10) | 16u) << "not before the card starts";
  card->find_component<cardsim::JtagPort>()->start();  // the card comes onto the bus
  EXPECT_EQ(card->peek_ctrl(0, 0x1208), (7u << 20) | (1u << 10) | 17u);
  EXPECT_EQ(card->peek_ctrl(0, 0x120C), 109500u);
  auto *smp = card->find_component<cardsim::SmpComponent>();
  EXPECT_EQ(smp->node(0x88)->version(), 0x010300u);
  EXPECT_EQ(smp->node(0x8C)->version(), 0x010300u);
  auto *pmp = card->find_component<cardsim::PmpNode>();
  const std::vector<uint8_t> &ctrl_info = pmp->space({1, 1}, 1), &adapt_info = pmp->space({1}, 1);
  EXPECT_EQ((std::vector<uint8_t>(ctrl_info.begin() + 15, ctrl_info.begin() + 19)), (std::vector<uint8_t>{7, 3, 2, 1}));
  EXPECT_EQ((std::vector<uint8_t>(adapt_info.begin() + 15, adapt_info.begin() + 19)), (std::vector<uint8_t>{0, 4, 2, 1}));

  model_port port(*card);
  update_plan again;
  plan(*card, port, r, &again);
  EXPECT_EQ(again.error, QOR_ERR_FW_UP_TO_DATE);
  for (uint32_t i = 0; i < rux::UPDATE_COMPONENT_COUNT; i++)
    EXPECT_FALSE(again.c[i].planned) << rux::component(i).symbol;
  EXPECT_EQ(again.c[rux::UPDATE_smp].before, "1.3.0.66304");
  EXPECT_EQ(again.c[rux::UPDATE_ctrlpdi].before, "1.2.3.7");
  EXPECT_EQ(again.c[rux::UPDATE_adaptpdi].before, "1.2.4");
}

// The SMP's status byte (the application's register 4) may ask to leave its
// images alone; an SMP that does not answer at all is left out; a board
// microcontroller that does not answer is still programmed (its step then
// reports the failure).
TEST_F(card_update, SmpStatusAndSilentPartsShapeThePlan) {
  struct plan_case {
    const char *name;
    std::vector<std::pair<std::string, std::string>> keys;
    bool smp, smpbase, ctrlpdi, adaptpdi = true;
  } cases[] = {
      {"status asks nothing", {}, true, true, true},
      {"status: leave the SMP image", {{"i2c.position", "0x01"}}, false, true, true},
      {"status: leave the SMP base image", {{"i2c.position", "0x10"}}, true, false, true},
      {"no SMP on the bus", {{"smp.node", "0"}, {"i2c.sensor_mcu", "0"}}, false, false, true},
      {"SMP waits in its boot loader", {{"smp.in_boot", "1"}}, true, true, true},
      {"no PDI channel: the controller board's XMEGA is still planned", {{"pdi.channel", "absent"}}, true, true, true},
      {"host on link port 2: the adapter's XMEGA is left alone", {{"pmp.port", "2"}}, true, true, true, false},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    cardsim::Profile prof = cardsim::Profile::defaults(0);
    for (auto &k : card_keys()) prof.set(k.first, k.second);
    for (auto &k : c.keys) prof.set(k.first, k.second);
    auto card = cardsim::Card::create(prof, "", 0);
    ASSERT_TRUE(card);
    model_port port(*card);
    update_plan p;
    plan(*card, port, update_request{}, &p);
    EXPECT_EQ(p.error, 0u);
    EXPECT_EQ(p.c[rux::UPDATE_smp].planned, c.smp);
    EXPECT_EQ(p.c[rux::UPDATE_smpbase].planned, c.smpbase);
    EXPECT_EQ(p.c[rux::UPDATE_ctrlpdi].planned, c.ctrlpdi);
    EXPECT_EQ(p.c[rux::UPDATE_adaptpdi].planned, c.adaptpdi);
  }
}

// The driver keeps off the board's bus while the firmware-update flag is
// up: planning raises it before its first bus or link access and lowers it
// again, and leaves a flag that was up already as it was.
struct flag_watch_port : model_port {
  explicit flag_watch_port(cardsim::Card &card) : model_port(card) {}
  void write32(uint32_t reg, uint32_t value) override {
    const bool board = reg == rux::i2c_master::kLineRegister || reg == rux::kLinkDataRegister;
    if (board) board_writes++;
    if (board && !(model_port::read32(rux::kFwUpdateFlagRegister) & 1)) without_flag++;
    model_port::write32(reg, value);
  }
  uint32_t board_writes = 0, without_flag = 0;
};

TEST_F(card_update, PlanningHoldsTheFirmwareUpdateFlagWhileItAsksTheBoard) {
  for (bool already : {false, true}) {
    SCOPED_TRACE(already ? "flag up before" : "flag down before");
    auto card = build("");
    ASSERT_TRUE(card);
    flag_watch_port port(*card);
    if (already) rux::fw_update_flag_set(port);
    update_plan p;
    plan(*card, port, update_request{}, &p);
    EXPECT_EQ(p.error, 0u);
    EXPECT_GT(port.board_writes, 0u);
    EXPECT_EQ(port.without_flag, 0u);
    EXPECT_EQ(port.read32(rux::kFwUpdateFlagRegister) & 1, already ? 1u : 0u);
  }
}

// A failing component fails its own step with its code; the others still
// run and the run answers the first failure.
TEST_F(card_update, AFailedStepLeavesTheOthersRunning) {
  auto card = build("");
  ASSERT_TRUE(card);
  model_port port(*card);
  update_request r;
  update_plan p;
  plan(*card, port, r, &p);
  ASSERT_EQ(p.error, 0u);
  card->find_component<cardsim::PdiChannel>()->chip().silent = true;  // the controller board's XMEGA stops answering
  testing::internal::CaptureStderr();
  rux::run_outcome out = run(port, r, p);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.error, QOR_ERR_SMP_PROGRAMMING_FAILED);
  EXPECT_EQ(p.c[rux::UPDATE_controller].result, 1u);
  EXPECT_EQ(p.c[rux::UPDATE_smp].result, 1u);
  EXPECT_EQ(p.c[rux::UPDATE_ctrlpdi].result, 2u);
  EXPECT_EQ(p.c[rux::UPDATE_adaptpdi].result, 1u);
}

}  // namespace
