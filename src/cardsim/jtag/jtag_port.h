// The card's JTAG port registers and the component that puts the TAP
// (jtag_tap.h) on the card.
//
// Registers (pipeline 0's controller window):
//   0x800 port enable (1 on, 0 off); line writes while off are ignored
//   0x804 TCK, 0x808 TMS, 0x80C TDI: bit 0 is the level driven
//   0x810 TDO: bit 0 the level the device presents (read only)
// The TAP advances on the change of TCK from 0 to 1 while the port is
// enabled. TDO is also answered through the indirect window (0xFFC/0x3C)
// on a card that reads its registers that way.
//
// Profile keys: jtag.idcode (0x13631093), jtag.slow_start (0).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "cardsim/core/component.h"
#include "cardsim/jtag/jtag_tap.h"

namespace cardsim {

class JtagPort : public Component {
 public:
  static constexpr uint32_t kEnable = 0x800, kTck = 0x804, kTms = 0x808, kTdi = 0x80C, kTdo = 0x810;

  explicit JtagPort(uint32_t idcode) : tap_(idcode) {}
  // Keeps a started device's configuration in `path` (written when the port
  // is switched off and at stop) and boots the card from the one kept there.
  void keep_configuration(Card *card, const std::string &path);
  // The configuration kept from an earlier start (empty: none).
  const std::vector<uint8_t> &kept_configuration() const { return kept_; }
  void start() override;
  void stop() override;
  uint32_t read(uint32_t reg);
  void write(uint32_t reg, uint32_t value);
  JtagTap &tap() { return tap_; }
  uint64_t accesses() const { return accesses_; }
  bool enabled() const { return enable_; }
  // Number of times the port was switched on.
  uint32_t enables() const { return enables_; }

 private:
  void save_locked();

  std::mutex mu_;
  JtagTap tap_;
  Card *card_ = nullptr;
  std::string path_;
  std::vector<uint8_t> kept_;
  bool enable_ = false;
  int tck_ = 1, tms_ = 1, tdi_ = 1;
  uint64_t accesses_ = 0;
  uint32_t enables_ = 0;
};

}  // namespace cardsim
