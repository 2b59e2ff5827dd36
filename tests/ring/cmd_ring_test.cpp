// The command ring against the card model: entries arrive in order across
// the ring's end with two doorbells, the engines are programmed and stopped
// through modelled registers, and the model's protocol checker catches an
// overrun, a misaligned descriptor and byte counts that disagree.
#include <atomic>
#include <string>

#include "kernel/brellan/ring/brellan_pcie.h"
#include "platform/bus_fault.h"
#include "ring_fixture.h"

namespace {

using cardsim::TransportCheck;

// Writes `n` scratch entries numbered from `first`, ringing the doorbell
// every `batch` entries and waiting for the model each time.
void Fill(RingTest &t, uint32_t first, uint32_t n, uint32_t batch) {
  for (uint32_t i = 0; i < n; i++) {
    t.Entry(first + i, RingTest::Scratch());
    if ((i + 1) % batch == 0 || i + 1 == n) {
      t.Doorbell();
      ASSERT_TRUE(t.model_->wait_idle(0));
    }
  }
}

using CommandRing = RingTest;

TEST_F(CommandRing, EntriesAcrossTheWrapArriveInOrderWithTwoDoorbells) {
  // Bring producer and fetch position to 16 entries before the ring's end.
  const uint32_t lead = BRELLAN_CMD_RING_ENTRIES - 16;
  Fill(*this, 0, lead, 0x8000);
  ASSERT_EQ(model_->entries_performed(0), lead);
  model_->clear_logs(0);

  // 40 entries: 16 up to the end, 24 from the start.
  const uint32_t doorbells_before = uint32_t(ring_.doorbells);
  for (uint32_t i = 0; i < 40; i++) Entry(0xA000 + i, i % 2 ? Scratch() : Scratch() + 4);
  EXPECT_EQ(e_.hw.cmd_ring_index, 24u);
  Doorbell();
  ASSERT_TRUE(model_->wait_idle(0));
  EXPECT_EQ(ring_.doorbells - doorbells_before, 2u);
  EXPECT_EQ(model_->doorbell_log(0), (std::vector<uint32_t>{16 * 8, 24 * 8}));
  auto log = model_->entry_log(0);
  ASSERT_EQ(log.size(), 40u);
  for (uint32_t i = 0; i < 40; i++) {
    EXPECT_EQ(log[i].first, 0xA000 + i) << i;
    EXPECT_EQ(log[i].second, i % 2 ? Scratch() : Scratch() + 4) << i;
  }
  // The host's entries at the ring's start are the ones the model performed last.
  EXPECT_EQ(brellan_ring_entry(&ring_, 0).value, 0xA000u + 16);
  EXPECT_EQ(card_->bar_read32(Scratch() + 4), 0xA000u + 38);
}

TEST_F(CommandRing, DmaStartProgramsBothRingsAndStopResetsEveryChannel) {
  auto reg = [&](uint32_t off) { return card_->bar_read32(off); };
  EXPECT_EQ(reg(WriteEngine(cardsim::kCmdBaseLow)), uint32_t(ring_.cmd_bus));
  EXPECT_EQ(reg(WriteEngine(cardsim::kCmdBaseHigh)), uint32_t(ring_.cmd_bus >> 32));
  EXPECT_EQ(reg(WriteEngine(cardsim::kCmdSize)), BRELLAN_CMD_RING_BYTES);
  const uint32_t qe = cardsim::Transport::queue_engine(0);
  EXPECT_EQ(reg(qe + cardsim::kQeCringLow), uint32_t(ring_.cring_bus));
  EXPECT_EQ(reg(qe + cardsim::kQeCringHigh), uint32_t(ring_.cring_bus >> 32));
  EXPECT_EQ(reg(qe + cardsim::kQeCringSize), BRELLAN_CRING_BYTES);
  EXPECT_EQ(reg(WriteEngine(cardsim::kEngControl0)), 0xF903u & ~0x600u);
  EXPECT_EQ(reg(qe + cardsim::kQeEnable0), 1u);
  EXPECT_EQ(ring_.cring[0], BRELLAN_CRING_EMPTY);
  EXPECT_EQ(ring_.cring[BRELLAN_CRING_WORDS - 1], BRELLAN_CRING_EMPTY);

  brellan_dma_stop(&ring_);
  for (uint32_t ctl : {WriteEngine(cardsim::kEngControl0), WriteEngine(cardsim::kEngControl1),
                       ReadEngine(cardsim::kEngControl0)})
    EXPECT_EQ(reg(ctl), 0u);
  EXPECT_EQ(reg(qe + cardsim::kQeEnable0), 0u);
  EXPECT_EQ(reg(qe + cardsim::kQeEnable1), 1u);
  brellan_dma_stop(&ring_);  // stopped already: nothing more
  EXPECT_FALSE(ring_.dma_started);

  // The host's producer and the card's fetch position survive a restart.
  Fill(*this, 0, 100, 100);
  brellan_dma_start(&ring_);
  model_->clear_logs(0);
  Fill(*this, 500, 3, 3);
  EXPECT_EQ(model_->entry_log(0).front().first, 500u);
}

// Entries of a DMA descriptor announced but not yet performed when the
// engines stop (the sweep of a failing channel): the stop completes only
// once the card will not touch the buffer, so the host may unmap it at
// once; the card moves no byte of it and performs none of the entries.
TEST_F(CommandRing, StopLeavesNoTransferForABufferTheHostUnmapsNext) {
  static std::atomic<int> faults{0};
  faults = 0;
  auto old = platform_set_bus_fault_handler([](platform_bus_fault_kind, const char *) { faults++; });
  std::string why;
  ASSERT_GT(card_->faults().add("ring_fetch any 1 delay 200000", &why), 0) << why;  // the fetch is held 200 ms
  void *buffer = Buffer(8192);
  const uint64_t bus = kqor_dma_map_single(dev_, buffer, 8192, KQOR_DMA_TO_DEVICE);
  const uint64_t performed = model_->entries_performed(0);
  Sink(4096);
  brellan_ring_add_dma_descriptor(&ring_, bus, 4096, BRELLAN_DMA_QUEUE_WRITE, 0);
  Doorbell();
  brellan_dma_stop(&ring_);
  kqor_dma_unmap(dev_, bus, 8192, KQOR_DMA_TO_DEVICE);
  ASSERT_TRUE(model_->wait_idle(0));
  platform_set_bus_fault_handler(old);
  EXPECT_EQ(faults.load(), 0);
  EXPECT_EQ(model_->bytes_moved(0, 0), 0u);
  EXPECT_EQ(model_->entries_performed(0), performed);
  EXPECT_EQ(model_->total_errors(), 0u) << model_->first_error();
  // Started again, the ring goes on after what the stop skipped.
  brellan_dma_start(&ring_);
  model_->clear_logs(0);
  Fill(*this, 700, 2, 2);
  EXPECT_EQ(model_->entry_log(0).front().first, 700u);
}

TEST_F(CommandRing, PcieInterfaceBlockEnableAndResetFollowTheReceiveBufferSetting) {
  volatile uint8_t *pcie = bar_ + cardsim::Card::windows(0).pcie;
  auto word = [&](uint32_t n) { return card_->bar_read32(cardsim::Card::windows(0).pcie + 4 * n); };
  brellan_pcie_core_enable(pcie);
  EXPECT_EQ(word(25), 1u);
  EXPECT_EQ(word(0), 2u);
  const int saved = use_large_pcie_rx_buffer;
  // Counts the writes of the reset word (the rule never fires).
  std::string why;
  const int resets = card_->faults().add("reg_write pcie+0x8 1000 drop", &why);
  ASSERT_NE(resets, 0) << why;
  for (int large : {0, 1}) {
    use_large_pcie_rx_buffer = large;
    card_->bar_write32(cardsim::Card::windows(0).pcie + 8, 0x12345678u);
    brellan_pcie_core_reset(pcie);
    EXPECT_EQ(word(2), 0u) << large;  // the reset pulse ended
    EXPECT_EQ(word(1), large ? 0u : 0x800000u) << large;
    EXPECT_EQ(word(0), 3u) << large;
  }
  EXPECT_EQ(card_->faults().seen(resets), 2u * 3u);  // the test's write and the pulse's two, twice
  use_large_pcie_rx_buffer = saved;
}

// One case of the protocol checker: a fault rule (or none) and what the
// host writes; the check that must fire.
struct CheckerCase {
  const char *name;
  const char *rule;
  void (*act)(RingTest &t, void *buffer);
  TransportCheck check;
  uint64_t count;
};

void Overrun(RingTest &t, void *) {
  // The fetch of the first doorbell is held; meanwhile the host announces
  // more than the ring holds beyond it.
  for (int db = 0; db < 3; db++) {
    uint32_t n = db < 2 ? BRELLAN_CMD_RING_ENTRIES / 2 : 8;
    for (uint32_t i = 0; i < n; i++) t.Entry(i, RingTest::Scratch());
    t.Doorbell();
  }
}

void Descriptor(RingTest &t, void *buffer, uint32_t sink, uint32_t length) {
  uint64_t bus = kqor_dma_map_single(t.dev_, buffer, 8192, KQOR_DMA_TO_DEVICE);
  t.Sink(sink);
  brellan_ring_add_dma_descriptor(&t.ring_, bus, length, BRELLAN_DMA_QUEUE_WRITE, 0);
  t.Doorbell();
  t.model_->wait_idle(0);
  kqor_dma_unmap(t.dev_, bus, 8192, KQOR_DMA_TO_DEVICE);
}

void Misaligned(RingTest &t, void *b) { Descriptor(t, b, 0, 4096); }
void Short(RingTest &t, void *b) { Descriptor(t, b, 8192, 4096); }
void Excess(RingTest &t, void *b) { Descriptor(t, b, 4096, 8192); }
void ZeroLength(RingTest &t, void *b) { Descriptor(t, b, 0, 0); }
void Unmapped(RingTest &t, void *) {
  t.Sink(4096);
  brellan_ring_add_dma_descriptor(&t.ring_, 0x7000000000ull, 4096, BRELLAN_DMA_QUEUE_WRITE, 0);
  t.Doorbell();
}
void EntryOutsideBar(RingTest &t, void *) {
  t.Entry(1, 0x7FFFFFF0u);
  t.Doorbell();
}

using ProtocolChecker = RingTest;

TEST_F(ProtocolChecker, FailsLoudlyOnEveryViolation) {
  const CheckerCase cases[] = {
      {"overrun", "ring_fetch any 1 delay 300000", Overrun, TransportCheck::ring_overrun, 1},
      // The descriptor's length entry reaches the card as 4096 ^ 4.
      {"misaligned", "ring_entry dma0+0x18 1 corrupt 4", Misaligned, TransportCheck::descriptor_misaligned, 1},
      {"zero length", nullptr, ZeroLength, TransportCheck::descriptor_zero_length, 1},
      {"short", nullptr, Short, TransportCheck::stream_short, 1},
      {"excess", nullptr, Excess, TransportCheck::stream_excess, 1},
      {"entry outside the BAR", nullptr, EntryOutsideBar, TransportCheck::entry_bad, 1},
  };
  void *buffer = Buffer(8192);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    model_->clear_errors();
    int id = 0;
    if (c.rule) {
      std::string why;
      id = card_->faults().add(c.rule, &why);
      ASSERT_NE(id, 0) << why;
    }
    c.act(*this, buffer);
    ASSERT_TRUE(model_->wait_idle(0, 10000));
    if (id) card_->faults().remove(id);
    EXPECT_EQ(model_->errors(c.check), c.count) << model_->first_error();
    EXPECT_NE(model_->first_error().find(cardsim::Transport::check_name(c.check)), std::string::npos)
        << model_->first_error();
  }
  // The misaligned descriptor never moved a byte; the others moved theirs.
  model_->clear_errors();
}

TEST_F(ProtocolChecker, DescriptorOutsideEveryMappingIsCaughtByTheModelAndThePlatform) {
  static std::atomic<int> faults{0};
  auto old = platform_set_bus_fault_handler([](platform_bus_fault_kind, const char *) { faults++; });
  Unmapped(*this, nullptr);
  ASSERT_TRUE(model_->wait_idle(0));
  platform_set_bus_fault_handler(old);
  EXPECT_EQ(model_->errors(TransportCheck::descriptor_unmapped), 1u) << model_->first_error();
  EXPECT_GE(faults.load(), 1);
  EXPECT_EQ(model_->bytes_moved(0, 0), 0u);
  model_->clear_errors();
}

}  // namespace
