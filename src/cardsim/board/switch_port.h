// A port of the board's PCIe switch, as the card model puts it above the
// card function: a type-1 (bridge) configuration space of 4 KiB with a power
// management capability and a PCI Express capability (upstream or downstream
// port). A downstream port has the slot-implemented bit set and reports the
// slot power limit and physical slot number in its slot capabilities. The
// device status error bits (low four bits) are write-1-to-clear. Bus
// numbers (dword 0x18) are writable; the platform sets them.
#pragma once

#include <cstdint>

#include "platform/pci_config_space.h"
#include "platform/pci_model.h"

namespace cardsim {

struct Profile;

class SwitchPort : public platform::PciFunction {
 public:
  enum Kind { UPSTREAM = 5, DOWNSTREAM = 6 };  // PCI Express port types
  static constexpr uint32_t kPcieCap = 0x68;

  SwitchPort(Kind kind, const Profile &profile);

  uint32_t config_size() const override { return cfg_.size(); }
  uint32_t config_read(uint32_t offset, unsigned width) override { return cfg_.read(offset, width); }
  void config_write(uint32_t offset, unsigned width, uint32_t value) override {
    cfg_.write(offset, width, value);
  }

  platform::ConfigSpace &config() { return cfg_; }
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
  platform::ConfigSpace cfg_;
};

// Encodes milliwatts as the 8-bit value and 2-bit scale of a PCI Express
// slot power field (value x {1000, 100, 10, 1}[scale] mW), most precise first.
void encode_slot_power(uint32_t milliwatts, uint32_t *value, uint32_t *scale);

}  // namespace cardsim
