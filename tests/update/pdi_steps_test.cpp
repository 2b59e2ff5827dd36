// The XMEGA update steps against the card model: the controller board's
// chip over the PDI channel with the reset pulse after it, the adapter's
// chip relayed over the board link, their status words and the PDI lock.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cardsim/board/firmware_regs.h"
#include "cardsim/mcu/pdi_channel.h"
#include "cardsim/mcu/xmega_relay.h"
#include "lib/rux/handles/update/xmega_steps.h"
#include "model_port.h"
#include "pdi_images.h"

namespace {

using cardsim::Xmega;

rux::xmega_step_options fast() {
  rux::xmega_step_options o;
  o.image.pdi.byte_deadline_ms = 50;
  o.image.pdi.erase_settle_ms = 1;
  o.image.pdi.fuse_settle_ms = 0;
  o.image.pdi.page_settle_ms = 0;
  o.image.link.wait_ms = 20;
  o.image.link.reset_settle_ms = 0;
  o.image.relay_settle_ms = 1;
  o.reset_settle_ms = 0;
  return o;
}

// One fresh card for each case. The key list is taken by value because the constructor adds the
// link address "1 1" to it; the adapter checks below use that path.
struct StepCard {
  explicit StepCard(std::vector<std::pair<std::string, std::string>> keys) {
    keys.push_back({"pmp.address", "1 1"});
    card = make_model_card(keys);
    port = std::make_unique<model_port>(*card);
    channel = card->find_component<cardsim::PdiChannel>();
    relay = card->find_component<cardsim::XmegaRelay>();
    pmp = card->find_component<cardsim::PmpNode>();
    fw = card->find_component<cardsim::FirmwareRegs>();
  }
  // The card is declared before the port that refers to it, so the port is destroyed first. The
  // plain pointers are borrowed from the card and must not be used after it is gone.
  std::unique_ptr<cardsim::Card> card;
  std::unique_ptr<model_port> port;
  cardsim::PdiChannel *channel;
  cardsim::XmegaRelay *relay;
  cardsim::PmpNode *pmp;
  cardsim::FirmwareRegs *fw;
};

// The steps refuse to run without the lock, so each test starts with it initialized and gives it
// up at the end.
class PdiSteps : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(rux::pdi_lock_init(), 0); }
  void TearDown() override { rux::pdi_lock_fini(); }
};

// Both are built at start-up in the order written here, so kApp is ready when kImage copies it.
// The two-entry table ends at 36, which is padded to 132: the application data lies at 132 to 831
// and the three fuse bytes at 832 to 834, 835 bytes in all.
const std::vector<uint8_t> kApp = bytes(700, 2);
const std::vector<uint8_t> kImage = xmega_container({{rux::kMcu_application, kApp}, {rux::kMcu_fuses, bytes(3, 8)}});

TEST_F(PdiSteps, ProgramBothChipsAndReportTheirStatus) {
  enum step { kCtrl, kAdapter };
  std::vector<uint8_t> damaged = kImage;
  // Offset 20 is the length field of the first table entry. The data starts at 132, so a length of
  // 704 ends at 836 in an image of 835 bytes.
  put32(damaged, 12 + 8, 704);  // the page segment runs one byte past the end
  struct step_case {
    const char *name;
    step which;
    std::vector<std::pair<std::string, std::string>> keys;
    std::function<void(StepCard &)> setup;
    const std::vector<uint8_t> *image;
    int result;
    int32_t status;
    const char *message;
  } cases[] = {
      {"controller board", kCtrl, {}, nullptr, &kImage, 0, 0, nullptr},
      {"controller board, damaged image", kCtrl, {}, nullptr, &damaged, -1, 18, "Invalid XMEGA image"},
      {"controller board, no channel",
       kCtrl,
       {{"pdi.channel", "absent"}},
       nullptr,
       &kImage,
       -1,
       18,
       "can't communicate with device"},
      {"adapter", kAdapter, {}, nullptr, &kImage, 0, 0, nullptr},
      {"adapter, damaged image", kAdapter, {}, nullptr, &damaged, -1, 18, "Invalid XMEGA image"},
      {"adapter, no address on the link",
       kAdapter,
       {{"pmp.refuse_address", "100"}},
       nullptr,
       &kImage,
       -1,
       16,
       "Failed to initialize PMP."},
      {"adapter, no controller board microcontroller on the path",
       kAdapter,
       {},
       [](StepCard &m) {
         // This change to the node at 1 1 leaves the link address usable, so the case expects the
         // detection message and status 18, not the 16 of a link that failed to start.
         m.pmp->space({1, 1}, 1)[1] = 2;
       },
       &kImage,
       -1,
       18,
       "Unable to detect Controller AVR."},
  };
  for (const step_case &c : cases) {
    SCOPED_TRACE(c.name);
    StepCard m(c.keys);
    if (c.setup) c.setup(m);
    // No case expects -7, so a step that returns without setting its status fails the comparison.
    int32_t status = -7;
    testing::internal::CaptureStderr();
    const std::vector<uint8_t> &img = *c.image;
    int r = c.which == kCtrl ? rux::program_ctrl_pdi(*m.port, img.data(), img.size(), nullptr, &status, fast())
                             : rux::program_adapter_pdi(*m.port, img.data(), img.size(), nullptr, &status, fast());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(status, c.status);
    if (c.message) {
      EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
    Xmega &chip = c.which == kCtrl ? m.channel->chip() : m.relay->adapter();
    // The chip that the step was not meant for must see no event at all, also when the step
    // succeeds.
    Xmega &other = c.which == kCtrl ? m.relay->adapter() : m.channel->chip();
    EXPECT_TRUE(other.events().empty());
    // Checked in both directions: the application bytes are in the chip after a success and must
    // not be there after a failure.
    EXPECT_EQ(std::equal(kApp.begin(), kApp.end(), chip.app().begin()), c.result == 0);
    if (c.result != 0) {
      EXPECT_TRUE(chip.events().empty());
    }
    // The controller board's microcontroller restarts only after its own
    // chip was programmed; the adapter run resets the nodes on the path.
    const std::vector<uint32_t> pulse = {0x8000000, 0};
    // The whole list of writes is compared, so a successful controller run has to set the bit and
    // clear it once, with no further write in between.
    EXPECT_EQ(m.fw->reset_writes(0) == pulse, c.which == kCtrl && c.result == 0);
    if (c.which == kAdapter && c.result == 0) {
      // Both nodes on the way to the adapter are reset exactly once, the one at 1 and the one at 1
      // 1.
      EXPECT_EQ(m.relay->resets({1}), 1u);
      EXPECT_EQ(m.relay->resets({1, 1}), 1u);
      EXPECT_FALSE(m.relay->programming());
    }
  }
}

TEST_F(PdiSteps, RefuseToRunWithoutTheLock) {
  // Undoes the init from SetUp, to reach the state where both steps must refuse.
  rux::pdi_lock_fini();
  StepCard m({});
  int32_t status = -7;
  testing::internal::CaptureStderr();
  EXPECT_EQ(rux::program_ctrl_pdi(*m.port, kImage.data(), kImage.size(), nullptr, &status, fast()), -1);
  EXPECT_EQ(rux::program_adapter_pdi(*m.port, kImage.data(), kImage.size(), nullptr, &status, fast()), -1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("PDI lock not initialized, can't synchronize."),
            std::string::npos);
  // The refusal comes before the status is written and before any byte goes to the chip, so a
  // caller has to look at the return value first.
  EXPECT_EQ(status, -7);
  EXPECT_EQ(m.channel->bytes_sent, 0u);
  // A second init does nothing; the lock is free again after each run.
  ASSERT_EQ(rux::pdi_lock_init(), 0);
  ASSERT_EQ(rux::pdi_lock_init(), 0);
  EXPECT_EQ(rux::program_ctrl_pdi(*m.port, kImage.data(), kImage.size(), nullptr, &status, fast()), 0);
  EXPECT_EQ(rux::program_adapter_pdi(*m.port, kImage.data(), kImage.size(), nullptr, &status, fast()), 0);
}

}  // namespace
