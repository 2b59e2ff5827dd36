// The XMEGA programmer against the card model: directly over the PDI
// channel and relayed by the board microcontroller over the board link.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cardsim/mcu/pdi_channel.h"
#include "cardsim/mcu/xmega_relay.h"
#include "lib/rux/handles/update/pdi.h"
#include "lib/rux/handles/update/xmega_image.h"
#include "model_port.h"
#include "pdi_images.h"

namespace {

using cardsim::Xmega;
using rux::link_route;

enum path { kDirect, kRelayed };
const char *name_of(path p) { return p == kDirect ? "direct" : "relayed"; }

rux::xmega_options fast() {
  rux::xmega_options o;
  o.pdi.byte_deadline_ms = 50;
  o.pdi.erase_settle_ms = 1;
  o.pdi.fuse_settle_ms = 0;
  o.pdi.page_settle_ms = 0;
  o.link.wait_ms = 20;
  o.link.reset_settle_ms = 0;
  o.relay_settle_ms = 1;
  return o;
}

struct PdiCard {
  explicit PdiCard(std::vector<std::pair<std::string, std::string>> keys = {}) {
    keys.push_back({"pmp.address", "1 1"});
    card = make_model_card(keys);
    port = std::make_unique<model_port>(*card);
    channel = card->find_component<cardsim::PdiChannel>();
    relay = card->find_component<cardsim::XmegaRelay>();
  }
  Xmega &chip(path p) { return p == kDirect ? channel->chip() : relay->adapter(); }
  int program(path p, const std::vector<uint8_t> &img, const rux_progress_t *progress = nullptr,
              const rux::xmega_options &o = fast()) {
    const link_route controller = link_route::of({1, 1});
    return rux::xmega_program_image(*port, p == kRelayed ? &controller : nullptr, img.data(), img.size(), progress, 0,
                                    o);
  }
  // Nothing reached the chip: no PDI byte, no relayed request.
  bool untouched() const { return channel->bytes_sent == 0 && relay->relayed_writes + relay->relayed_operations == 0; }
  std::unique_ptr<cardsim::Card> card;
  std::unique_ptr<model_port> port;
  cardsim::PdiChannel *channel = nullptr;
  cardsim::XmegaRelay *relay = nullptr;
};

bool holds(const std::vector<uint8_t> &mem, const std::vector<uint8_t> &data, uint8_t rest) {
  if (!std::equal(data.begin(), data.end(), mem.begin())) return false;
  return std::all_of(mem.begin() + long(data.size()), mem.end(), [rest](uint8_t b) { return b == rest; });
}

void record_percent(uint32_t, uint32_t, uint16_t percent, void *ctx) {
  static_cast<std::vector<uint16_t> *>(ctx)->push_back(percent);
}

TEST(PdiProgrammer, ProgramsEveryMemoryWithTheFuseSegmentFirst) {
  const std::vector<uint8_t> app = bytes(1000, 1), boot = bytes(100, 2), sig = bytes(10, 3), fuses = bytes(6, 4);
  // The fuse segment comes last in the table; an unknown type is skipped.
  const std::vector<uint8_t> img = xmega_container({{rux::kMcu_application, app},
                                                    {rux::kMcu_boot, boot},
                                                    {9, bytes(50, 5)},
                                                    {rux::kMcu_user_signature, sig},
                                                    {rux::kMcu_fuses, fuses}});
  struct run {
    path p;
    uint32_t lost_acks;
  } runs[] = {{kDirect, 0}, {kRelayed, 0}, {kRelayed, 5}};
  for (const run &r : runs) {
    SCOPED_TRACE(std::string(name_of(r.p)) + ", lost acknowledgements " + std::to_string(r.lost_acks));
    PdiCard m;
    m.chip(r.p).fill(0x00);  // a programmed chip: the erase must show
    m.relay->drop_acks = r.lost_acks;
    std::vector<uint16_t> percents;
    rux_progress_t progress = {0, 0, record_percent, 0, &percents};
    ASSERT_EQ(m.program(r.p, img, &progress), 0);
    const Xmega &chip = m.chip(r.p);
    EXPECT_TRUE(holds(chip.app(), app, 0xFF));
    EXPECT_TRUE(holds(chip.boot(), boot, 0xFF));
    EXPECT_TRUE(holds(chip.user_sig(), sig, 0xFF));
    EXPECT_TRUE(holds(chip.fuses(), fuses, 0x00));  // fuses past the segment are not written
    // Fuses, then the chip erase and the signature-row erase, then pages (a
    // relayed operation whose answer was lost is done again).
    std::vector<Xmega::Op> ops;
    for (const auto &e : chip.events()) ops.push_back(e.op);
    EXPECT_TRUE(std::is_sorted(ops.begin(), ops.end()));
    for (Xmega::Op op : {Xmega::Op::FuseWrite, Xmega::Op::ChipErase, Xmega::Op::UserSigErase, Xmega::Op::PageWrite})
      EXPECT_NE(std::find(ops.begin(), ops.end(), op), ops.end());
    if (r.lost_acks == 0) {
      EXPECT_EQ(std::count(ops.begin(), ops.end(), Xmega::Op::FuseWrite), long(fuses.size()));
    }
    ASSERT_FALSE(percents.empty());
    EXPECT_EQ(percents.back(), 100);
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
    if (r.p == kDirect) {
      EXPECT_FALSE(m.channel->on());  // left: channel off, reset released
      EXPECT_FALSE(chip.in_reset());
    } else {
      EXPECT_FALSE(m.relay->programming());  // ended with the relayed "end"
      EXPECT_EQ(m.relay->programming_runs, 1u);
      EXPECT_EQ(m.channel->bytes_sent, 0u);
    }
  }
}

// Every damage is found before the first fuse write or erase: the chip keeps
// what it held and no byte or request reaches it.
TEST(PdiProgrammer, DamagedContainersChangeNothingOnTheChip) {
  const std::vector<xmega_part> good = {{rux::kMcu_fuses, bytes(4, 9)}, {rux::kMcu_application, bytes(600, 1)}};
  auto with = [](std::vector<xmega_part> parts, std::function<void(std::vector<uint8_t> &)> damage) {
    std::vector<uint8_t> img = xmega_container(parts);
    if (damage) damage(img);
    return img;
  };
  const size_t last = 12 + 12 * 1;  // table entry of the second segment
  struct damaged {
    const char *name;
    std::vector<uint8_t> img;
  } cases[] = {
      {"131 bytes", with(good, [](std::vector<uint8_t> &v) { v.resize(131); })},
      {"format 2", with(good, [](std::vector<uint8_t> &v) { put32(v, 0, 2); })},
      {"no segments", with(good, [](std::vector<uint8_t> &v) { put32(v, 8, 0); })},
      {"ten segments", with(good, [](std::vector<uint8_t> &v) { put32(v, 8, 10); })},
      {"no fuse segment", with({{rux::kMcu_application, bytes(600, 1)}}, nullptr)},
      {"the page segment runs one byte past the end",
       with(good, [&](std::vector<uint8_t> &v) { put32(v, last + 8, 601); })},
      {"offset and length wrap around 32 bits", with(good,
                                                     [&](std::vector<uint8_t> &v) {
                                                       put32(v, last + 4, 0xFFFFFF00);
                                                       put32(v, last + 8, 0x180);
                                                     })},
      {"an application segment larger than the flash",
       with({good[0], {rux::kMcu_application, bytes(0x20001, 1)}}, nullptr)},
      {"a user signature segment larger than its row",
       with({good[0], {rux::kMcu_user_signature, bytes(513, 1)}}, nullptr)},
      {"nine fuse bytes", with({{rux::kMcu_fuses, bytes(9, 1)}}, nullptr)},
  };
  for (path p : {kDirect, kRelayed})
    for (const damaged &c : cases) {
      SCOPED_TRACE(std::string(name_of(p)) + ": " + c.name);
      PdiCard m;
      m.chip(p).fill(0x00);
      testing::internal::CaptureStderr();
      EXPECT_EQ(m.program(p, c.img), -1);
      EXPECT_NE(testing::internal::GetCapturedStderr().find("Invalid XMEGA image"), std::string::npos);
      EXPECT_TRUE(m.chip(p).events().empty());
      EXPECT_TRUE(holds(m.chip(p).app(), {}, 0x00));
      EXPECT_TRUE(holds(m.chip(p).fuses(), {}, 0x00));
      EXPECT_TRUE(m.untouched());
    }
}

TEST(PdiProgrammer, RefusesAChannelThatCannotBeUsed) {
  const std::vector<uint8_t> img = xmega_container({{rux::kMcu_fuses, bytes(2, 1)}});
  struct channel_case {
    const char *mode;
    const char *message;
  } cases[] = {
      {"absent", "Error: Unable to update SMP, can't communicate with device (Firmware Version "},
      {"unavailable", "Error: Unable to update SMP, PDI unavailable in current firmware (Firmware Version "},
  };
  for (path p : {kDirect, kRelayed})
    for (const channel_case &c : cases) {
      SCOPED_TRACE(std::string(name_of(p)) + ": " + c.mode);
      PdiCard m(std::vector<std::pair<std::string, std::string>>{{"pdi.channel", c.mode}});
      testing::internal::CaptureStderr();
      EXPECT_EQ(m.program(p, img), -1);
      EXPECT_NE(testing::internal::GetCapturedStderr().find(c.message), std::string::npos);
      EXPECT_TRUE(m.untouched());
      EXPECT_TRUE(m.chip(p).events().empty());
    }
}

// Failed page attempts count against one budget of 16 for the whole
// segment, wherever they fall.
TEST(PdiProgrammer, PageVerifyFailuresShareOneBudget) {
  struct budget_case {
    const char *name;
    size_t app_bytes;
    uint32_t failures, every;
    int result;
  } cases[] = {
      {"fifteen failures on the first page", 1024, 15, 1, 0},
      {"sixteen failures on the first page", 1024, 16, 1, -1},
      {"eight pages failing once each", 8 * 512, 100, 2, 0},
      {"sixteen of eighteen pages failing once each", 18 * 512, 100, 2, -1},
  };
  for (const budget_case &c : cases) {
    SCOPED_TRACE(c.name);
    PdiCard m;
    const std::vector<uint8_t> app = bytes(c.app_bytes, 3);
    m.channel->chip().fail_page_writes(c.failures, c.every);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(m.program(kDirect, xmega_container({{rux::kMcu_fuses, bytes(1, 1)}, {rux::kMcu_application, app}})),
              c.result);
    std::string out = testing::internal::GetCapturedStdout(), err = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("verify failed 00800000"), std::string::npos);
    EXPECT_EQ(err.find("Too many AVR flash page verification failures") != std::string::npos, c.result != 0);
    if (c.result == 0) {
      EXPECT_TRUE(holds(m.channel->chip().app(), app, 0xFF));
    }
  }
}

// A byte that cannot be sent, or an answer that never comes, fails the step.
TEST(PdiProgrammer, ChannelTimeoutsFailTheStep) {
  struct timeout_case {
    const char *name;
    std::function<void(cardsim::PdiChannel &)> setup;
    const char *message;
    bool reached_chip;
  } cases[] = {
      {"the transmitter stays busy", [](cardsim::PdiChannel &c) { c.tx_busy = true; }, "PDI send timed out", false},
      {"the transmitter stalls for good inside the first page load", [](cardsim::PdiChannel &c) { c.stall(600, 0); },
       "PDI send timed out", true},
      // The chip takes the first fuse write but its status never comes back.
      {"the chip answers nothing", [](cardsim::PdiChannel &c) { c.chip().silent = true; }, "fuse write", true},
  };
  const std::vector<uint8_t> app = bytes(1024, 5);
  const std::vector<uint8_t> img = xmega_container({{rux::kMcu_fuses, bytes(2, 1)}, {rux::kMcu_application, app}});
  for (const timeout_case &c : cases) {
    SCOPED_TRACE(c.name);
    PdiCard m;
    c.setup(*m.channel);
    testing::internal::CaptureStderr();
    EXPECT_EQ(m.program(kDirect, img), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(c.message), std::string::npos);
    const auto &ev = m.channel->chip().events();
    EXPECT_EQ(!ev.empty(), c.reached_chip);
    for (const auto &e : ev) {
      EXPECT_NE(e.op, Xmega::Op::PageWrite);
    }
    EXPECT_FALSE(m.channel->on());  // left even after the failure
  }
}

// A byte that times out fails the page load at once: the page is tried
// again whole, and no page is ever written from a stream that lost a byte.
TEST(PdiProgrammer, ASendTimeoutInsideAPageLoadRetriesThePage) {
  PdiCard m;
  const std::vector<uint8_t> app = bytes(1024, 6);
  m.channel->stall(600, 120);  // well inside the first page's data, longer than a byte's deadline
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(m.program(kDirect, xmega_container({{rux::kMcu_fuses, bytes(2, 1)}, {rux::kMcu_application, app}})), 0);
  std::string out = testing::internal::GetCapturedStdout(), err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("PDI send timed out"), std::string::npos);
  EXPECT_EQ(out.find("verify failed"), std::string::npos);
  EXPECT_EQ(m.channel->chip().page_writes, 2u);
  EXPECT_TRUE(holds(m.channel->chip().app(), app, 0xFF));
}

TEST(PdiProgrammer, PageAddressesChooseTheirReadCommand) {
  struct target {
    uint32_t address;
    uint8_t read;
  } cases[] = {{0x7FFFFF, 0},    {0x800000, 0x43}, {0x81FFFF, 0x43}, {0x821FFF, 0x43}, {0x822000, 0},    {0x8E03FF, 0},
               {0x8E0400, 0x01}, {0x8E05FF, 0x01}, {0x8E0600, 0},    {0x8F0020, 0x07}, {0x8F0027, 0x07}, {0x8F0028, 0}};
  for (const target &t : cases) {
    EXPECT_EQ(rux::pdi_read_command_for(t.address), t.read) << std::hex << t.address;
  }
  // Past the fuses: refused before any byte goes out.
  PdiCard m;
  rux::pdi_programmer pdi(*m.port);
  const uint8_t b = 0;
  testing::internal::CaptureStderr();
  EXPECT_EQ(pdi.program_pages(&b, 1, 0x8F0028, rux::kNvmEraseWriteAppPage, nullptr), -1);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(m.channel->bytes_sent, 0u);
}

// A short page goes out as one page-buffer load of exactly its bytes and
// reads back the same.
TEST(PdiProgrammer, ReadsBackWhatItWrote) {
  PdiCard m;
  rux::pdi_programmer pdi(*m.port, fast().pdi);
  ASSERT_EQ(pdi.enter(), 0);
  EXPECT_TRUE(m.channel->chip().nvm_enabled());
  const std::vector<uint8_t> page = bytes(10, 7);
  ASSERT_EQ(pdi.program_pages(page.data(), page.size(), rux::kPdiUserSig, rux::kNvmWriteUserSig, nullptr), 0);
  uint8_t back[16] = {};
  EXPECT_EQ(pdi.read_nvm(rux::kNvmReadUserSig, rux::kPdiUserSig, back, 16), 16);
  EXPECT_TRUE(std::equal(page.begin(), page.end(), back));
  EXPECT_EQ(back[10], 0xFF);
  pdi.leave();
  EXPECT_FALSE(m.channel->chip().in_reset());
  EXPECT_FALSE(m.channel->chip().nvm_enabled());
}

}  // namespace

namespace {

// Counts the register accesses a programmer makes.
class counting_port : public rux::reg_port {
 public:
  explicit counting_port(rux::reg_port &inner) : inner_(inner) {}
  uint32_t read32(uint32_t reg) override {
    accesses++;
    return inner_.read32(reg);
  }
  void write32(uint32_t reg, uint32_t value) override {
    accesses++;
    inner_.write32(reg, value);
  }
  uint64_t accesses = 0;

 private:
  rux::reg_port &inner_;
};

// What a byte of image costs in register accesses (each one is a control
// request when the window is not mapped), direct and relayed.
TEST(PdiProgrammer, RegisterAccessesPerImageByte) {
  const std::vector<uint8_t> app = bytes(16 * 1024, 4);
  const std::vector<uint8_t> img = xmega_container({{rux::kMcu_fuses, bytes(2, 1)}, {rux::kMcu_application, app}});
  struct cost {
    path p;
    double at_most;  // accesses per image byte
  } cases[] = {{kDirect, 12.0}, {kRelayed, 4.5}};
  for (const cost &c : cases) {
    SCOPED_TRACE(name_of(c.p));
    PdiCard m;
    counting_port port(*m.port);
    const link_route controller = link_route::of({1, 1});
    ASSERT_EQ(rux::xmega_program_image(port, c.p == kRelayed ? &controller : nullptr, img.data(), img.size(), nullptr,
                                       0, fast()),
              0);
    const double per_byte = double(port.accesses) / double(app.size());
    RecordProperty(std::string(name_of(c.p)) + "_accesses_per_byte", std::to_string(per_byte));
    printf("%s: %llu register accesses for %zu bytes (%.2f per byte)\n", name_of(c.p),
           (unsigned long long)port.accesses, app.size(), per_byte);
    EXPECT_LE(per_byte, c.at_most);
  }
}

}  // namespace
