// The card's PDI channel onto the controller board's XMEGA.
//
// Registers (controller window of pipeline 0; other pipelines read
// 0xFFFFFFFF there and drop writes):
//   0x880  control and status: write 0x300 switches the channel on, 0 off;
//          read bit 0 transmitter busy, bit 1 a received byte waits
//   0x884  data: a write sends one byte to the chip; a read takes the
//          oldest byte the chip answered (the last one again when none)
//
// Profile key `pdi.channel` [present]: `absent` makes 0x880 read
// 0xFFFFFFFF (no device), `unavailable` 0xCAFECAFE (a firmware without the
// channel); neither passes any byte.
//
// Sent bytes are not echoed. Switching the channel off drops the chip's
// PDI link: pending answers are discarded, the chip leaves programming
// mode and its reset is released. Tests reach the chip through chip(), set
// `tx_busy` to keep the transmitter busy for good, or stall() it once a
// number of further bytes was sent, for a time or for good.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>

#include "cardsim/core/card.h"
#include "cardsim/mcu/xmega.h"

namespace cardsim {

class PdiChannel : public Component {
 public:
  explicit PdiChannel(Card &card);

  uint32_t read(uint32_t reg);
  void write(uint32_t reg, uint32_t value);

  // The chip; hold lock() while touching it from another thread than the
  // programmer's.
  Xmega &chip() { return chip_; }
  std::mutex &lock() { return mu_; }
  bool on() const { return on_; }
  // After `after_bytes` more bytes the transmitter reads busy for `ms`
  // milliseconds (0: for good).
  void stall(uint64_t after_bytes, uint32_t ms);
  // Keeps the chip's memories in the card directory.
  void stop() override;

  std::atomic<bool> tx_busy{false};
  std::atomic<uint64_t> bytes_sent{0};

 private:
  std::mutex mu_;
  Xmega chip_;
  std::deque<uint8_t> rx_;
  uint8_t last_ = 0;
  bool on_ = false;
  uint64_t stall_after_ = 0;
  uint32_t stall_ms_ = 0;
  std::chrono::steady_clock::time_point stall_until_{};
  std::string path_;  // the chip's memories (empty: not kept)
  uint32_t fixed_ = 0;  // nonzero: what 0x880 reads (no usable channel)
};

}  // namespace cardsim
