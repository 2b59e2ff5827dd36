// The NAND model behind the driver's command and completion rings: bank
// commands queued through the ring, their records read by the driver's
// completion service, an injected program failure arriving as the failure
// mask the driver builds, and a stuck bank whose count never arrives.
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../ring/ring_fixture.h"
#include "cardsim/nand/nand.h"
#include "kernel/brellan/ring/brellan_cring.h"
#include "kernel/port/shim/kqor_irq.h"
#include "nand_codec.h"

namespace {

struct Seen {
  std::vector<std::pair<uint32_t, uint32_t>> progress;  // bank, count
  int failures = 0;
  uint32_t first_word = 0;
  uint8_t mask[BRELLAN_FAIL_MASK_LEN] = {};
};

class NandRing : public RingTest {
 public:
  // Default card: 2 banks of 8 pads, data pads 0-6, header pad 7.
  static constexpr uint32_t kPads = 8, kDataMask = 0x7F, kHeader = 7, kAll = 0xFF;

  void SetUp() override {
    RingTest::SetUp();
    nand_ = card_->find_component<cardsim::Nand>();
    ASSERT_NE(nand_, nullptr);
    OpenCompletions(2, kPads, 2);
    c_.ops.ctx = &seen_;
    c_.ops.bank_progress = [](void *x, uint32_t b, uint32_t s) {
      static_cast<Seen *>(x)->progress.emplace_back(b, s);
    };
    c_.ops.nand_failure = [](void *x, uint32_t, uint32_t first, const uint8_t m[BRELLAN_FAIL_MASK_LEN]) {
      auto *k = static_cast<Seen *>(x);
      k->failures++;
      k->first_word = first;
      std::memcpy(k->mask, m, BRELLAN_FAIL_MASK_LEN);
      return 1;
    };
  }
  void TearDown() override {
    if (nand_) {
      EXPECT_EQ(nand_->total_errors(), 0u) << nand_->first_error();
    }
    RingTest::TearDown();
  }
  void Queue(const nandt::Entries &e) {
    for (const auto &x : e) Entry(x.value, cardsim::Card::windows(0).ctrl + x.reg);
    Doorbell();
  }
  cardsim::Nand *nand_ = nullptr;
  Seen seen_;
};

TEST_F(NandRing, BankCommandsCompleteThroughTheRings) {
  Queue(nandt::bank_reset(0));
  Queue(nandt::bank_reset(1));
  Queue(nandt::erase(1, 3 << 6, kAll));
  ASSERT_TRUE(Drained());
  EXPECT_EQ(seen_.progress, (std::vector<std::pair<uint32_t, uint32_t>>{{0, 1}, {1, 1}, {1, 2}}));
  EXPECT_EQ(seen_.failures, 0);
  EXPECT_EQ(nand_->array().page_state(1, 7, 3, 0), cardsim::PageState::erased);
}

TEST_F(NandRing, ProgramFailureArrivesAsTheDriversFailureMask) {
  std::string err;
  ASSERT_GT(card_->faults().add("nand_program 3 1 fail", &err), 0) << err;  // bank 0, pad 3
  std::vector<uint8_t> data(7 * 64);
  for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i);
  nand_->feed_write_buffer(0, data);
  Queue(nandt::erase(0, 5 << 6, kAll));
  Queue(nandt::program(0, 5 << 6 | 9, kAll, kDataMask, kHeader, uint32_t(data.size())));
  ASSERT_TRUE(Drained());
  EXPECT_EQ(seen_.failures, 1);
  EXPECT_EQ(seen_.first_word, 5u | 9u << 16);
  // Bit (bank x dies x planes + plane x dies + die): bank 0, plane 0, pad 3.
  uint8_t want[BRELLAN_FAIL_MASK_LEN] = {};
  want[0] = 1u << 3;
  EXPECT_EQ(std::memcmp(seen_.mask, want, sizeof want), 0);
  EXPECT_EQ(seen_.progress, (std::vector<std::pair<uint32_t, uint32_t>>{{0, 1}, {0, 2}}));
}

TEST_F(NandRing, StuckBankNeverReports) {
  std::string err;
  ASSERT_GT(card_->faults().add("nand_bank 0 1+ drop", &err), 0) << err;
  Queue(nandt::bank_reset(0));
  Queue(nandt::bank_reset(1));
  ASSERT_TRUE(Drained());
  EXPECT_EQ(seen_.progress, (std::vector<std::pair<uint32_t, uint32_t>>{{1, 1}}));
}

}  // namespace
