// The ring fixture's model card (on the bus, DMA started) with helpers for
// the packet engines: controller-window entries, host buffers with write
// and read descriptors, the NAND array image of a page row, and the
// completion ring's words. TearDown also checks that the packet engines
// and the NAND model saw no violation the test did not expect.
#pragma once

#include <cstring>
#include <vector>

#include "../cardsim_nand/nand_codec.h"
#include "../ring/ring_fixture.h"
#include "cardsim/coding/coding.h"
#include "cardsim/nand/nand.h"
#include "cardsim/packet/packet.h"
#include "packet_codec.h"

class PacketTest : public RingTest {
 public:
  // Default geometry: 8 pads per bank, pads 0-6 carry data, pad 7 the parity.
  static constexpr uint32_t kDataMask = 0x7F, kHeader = 7, kAllPads = 0xFF, kPageBits = 6;
  static constexpr uint32_t kChunk = 960;  // ECC chunk of the default code: 896 + 64

  void SetUp() override {
    RingTest::SetUp();
    packet_ = card_->find_component<cardsim::Packet>();
    nand_ = card_->find_component<cardsim::Nand>();
    ASSERT_NE(packet_, nullptr);
    ASSERT_NE(nand_, nullptr);
  }
  void TearDown() override {
    Flush();
    EXPECT_EQ(packet_->total_errors(), expected_packet_errors_) << packet_->first_error();
    EXPECT_EQ(nand_->total_errors(), expected_nand_errors_) << nand_->first_error();
    for (auto &m : maps_) kqor_dma_unmap(dev_, m.bus, m.len, m.dir);
    RingTest::TearDown();
  }

  static uint32_t Ctrl(uint32_t reg) { return cardsim::Card::windows(0).ctrl + reg; }
  void Ctl(uint32_t reg, uint32_t value) { Entry(value, Ctrl(reg)); }
  void Run(const nandt::Entries &e) {
    for (const auto &x : e) Ctl(x.reg, x.value);
  }
  void Flush() {
    Doorbell();
    ASSERT_TRUE(model_->wait_idle(0));
  }
  static uint32_t Row(uint32_t block, uint32_t page) { return block << kPageBits | page; }

  struct Host {
    uint8_t *data;
    uint64_t bus;
  };
  // A host buffer mapped for the card to read (to_card) or write.
  Host HostBuffer(size_t len, bool to_card) {
    auto *p = static_cast<uint8_t *>(Buffer(len));
    const int dir = to_card ? KQOR_DMA_TO_DEVICE : KQOR_DMA_FROM_DEVICE;
    uint64_t bus = kqor_dma_map_single(dev_, p, len, dir);
    EXPECT_FALSE(kqor_dma_mapping_error(bus));
    maps_.push_back({bus, len, dir});
    return {p, bus};
  }
  void Descriptor(int queue, uint64_t bus, uint32_t len, bool interrupt = false) {
    auto reg = [queue](uint32_t r) { return queue == 0 ? WriteEngine(r) : ReadEngine(r); };
    Entry(len | (interrupt ? cardsim::kDescInterrupt : 0u), reg(cardsim::kDescLength));
    Entry(uint32_t(bus), reg(cardsim::kDescAddrLow));
    Entry(uint32_t(bus >> 32), reg(cardsim::kDescAddrHigh));
  }
  // Host bytes the card reads: a buffer with `bytes`, one write descriptor.
  void HostData(const std::vector<uint8_t> &bytes) {
    Host h = HostBuffer(bytes.size(), true);
    std::memcpy(h.data, bytes.data(), bytes.size());
    Descriptor(0, h.bus, uint32_t(bytes.size()));
  }
  static std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) v[i] = uint8_t(seed + i * 11 + (i >> 5));
    return v;
  }
  void Program(uint32_t block, uint32_t page, uint32_t bytes) {
    Run(nandt::program(0, Row(block, page), kAllPads, kDataMask, kHeader, bytes));
  }
  // One-plane read of `x` bytes from logical byte `offset` of the row.
  void ReadNand(uint32_t block, uint32_t page, uint32_t offset, uint32_t x) {
    const uint32_t n = 7;
    Run(nandt::read(0, Row(block, page), offset / n, offset % n, kAllPads, kDataMask, x));
  }
  // The first n logical bytes of a row as the array stores them (data pads
  // interleaved) and whether the parity pad holds their XOR.
  std::vector<uint8_t> ArrayRow(uint32_t block, uint32_t page, size_t n, bool *parity_ok = nullptr) {
    cardsim::NandArray &a = nand_->array();
    const size_t per = (n + 6) / 7;
    std::vector<std::vector<uint8_t>> lanes(8, std::vector<uint8_t>(per));
    for (uint32_t pad = 0; pad < 8; pad++) a.read(0, pad, block, page, lanes[pad].data(), 0, per);
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; i++) out[i] = lanes[i % 7][i / 7];
    if (parity_ok) {
      *parity_ok = true;
      for (size_t j = 0; j < per; j++) {
        uint8_t x = 0;
        for (uint32_t pad = 0; pad < 7; pad++) x ^= lanes[pad][j];
        if (x != lanes[7][j]) *parity_ok = false;
      }
    }
    return out;
  }
  // Completion-ring words written from `from` on.
  std::vector<uint32_t> RingWords(uint64_t from) {
    std::vector<uint32_t> w;
    for (uint64_t i = from; i < model_->completion_words(0); i++) w.push_back(ring_.cring[i]);
    return w;
  }

  struct Map {
    uint64_t bus;
    size_t len;
    int dir;
  };
  cardsim::Packet *packet_ = nullptr;
  cardsim::Nand *nand_ = nullptr;
  std::vector<Map> maps_;
  uint64_t expected_packet_errors_ = 0, expected_nand_errors_ = 0;
};
