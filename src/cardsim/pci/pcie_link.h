// PCI Express link, error latches and error reporting capability of the
// card function: the part of its configuration space that a bus checker
// reads and changes.
//
// Component `pcie_link`. It adds an Advanced Error Reporting capability at
// 0x100 (uncorrectable status +0x04 and correctable status +0x10, both
// write-1-to-clear; their masks and the severity register writable) and
// acts on writes of the PCI Express capability's Link Control register:
// - Link Disable (bit 4) set takes the link down: Link Status reads 0 (no
//   speed, no width) until the bit is cleared, which brings the link back
//   at the profile's negotiated speed and width;
// - Retrain Link (bit 5) retrains at once: the retrain count goes up, the
//   bit reads back as 0 and Link Status shows the negotiated values (unless
//   the link is disabled).
// Device Status error bits are write-1-to-clear in the frame (card.cpp).
//
// Errors arrive as hardware events: latch() sets Device Status and AER
// status bits. For a card in a directory (a host's card) a test can latch
// them from outside the process: a file `pcie-inject` in the card directory
// with lines "device_status V", "aer_uncorrectable V", "aer_correctable V"
// (numbers decimal or 0x-hex) is applied and removed at the next
// configuration read of the function. After every configuration write the
// component rewrites `pcie-state` in the card directory (written to a
// temporary file and renamed): "link = up|disabled", "retrains = N",
// "config_writes = N", one per line. All methods are thread-safe.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "cardsim/core/component.h"

namespace cardsim {

class Card;

constexpr uint32_t kAerCap = 0x100;
constexpr uint32_t kAerUncorrectableMask = 0x07FFF030u;  // status bits that exist
constexpr uint32_t kAerCorrectableMask = 0x0000F1C1u;

class PcieLink : public Component {
 public:
  explicit PcieLink(Card &card);
  void start() override;

  bool link_up() const;
  uint64_t retrains() const;
  // Configuration writes of the function seen so far (every offset).
  uint64_t config_writes() const;
  void latch(uint16_t device_status, uint32_t aer_uncorrectable, uint32_t aer_correctable);

 private:
  void on_access(bool write, uint32_t offset, unsigned width, uint32_t value);
  void link_control_written();
  void take_inject_file();
  void save_state_locked();

  Card &card_;
  mutable std::mutex mu_;
  bool disabled_ = false;
  uint64_t retrains_ = 0, writes_ = 0;
  std::string inject_path_, state_path_;
};

}  // namespace cardsim
