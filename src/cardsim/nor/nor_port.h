// The three-register flash port through which the host reaches the NOR
// flash, and the card component that owns both.
//
// Registers (pipeline 0's controller window; always answered directly, also
// on a card that reads its controller registers through the indirect
// window):
//   0x1400 address: the 16-bit word address (bits 0-23)
//   0x1404 data: the value a write strobe drives; after a read strobe its
//          low 16 bits hold the word read
//   0x1408 control: 0 off, 1 enabled and idle, 3 write strobe, 5 read strobe
// A bus cycle happens on the change into 3 (write) or into 5 (read) while
// the port is enabled; writing the same strobe value again is no new cycle,
// so the host may hold a strobe for several register writes. A strobe from
// the off state (0) does nothing.
//
// Profile keys: nor.device_id (0x8919), nor.locked (1: every block locked
// at power-up), nor.busy_reads (2). The contents persist in the card
// directory's "nor.img" (nor_flash.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "cardsim/core/component.h"
#include "cardsim/nor/nor_flash.h"

namespace cardsim {

class Card;

class NorPort : public Component {
 public:
  static constexpr uint32_t kAddress = 0x1400, kData = 0x1404, kControl = 0x1408;

  NorPort(const NorSettings &settings, const std::string &image_path);
  NorFlash &flash() { return flash_; }
  uint32_t read(uint32_t reg);
  void write(uint32_t reg, uint32_t value);
  // Register accesses the port has served (a cost figure for tests).
  uint64_t accesses() const { return accesses_; }

 private:
  NorFlash flash_;
  std::mutex mu_;
  uint32_t address_ = 0, data_ = 0, control_ = 0;
  uint64_t accesses_ = 0;
};

// The settings a card profile gives.
NorSettings nor_settings_from(const Card &card);

}  // namespace cardsim
