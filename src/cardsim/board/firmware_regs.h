// Firmware, identity and control registers of the model card's controller.
//
// The frame keeps the identity registers (0x1208 version, 0x120C revision,
// 0xD0 controller revision, 0x1200 kind) as plain registers from the
// profile. This component adds what the probe and the device start-up act
// on, with a profile knob for each situation a test needs:
//
//   firmware.pipeline_register  raw value of 0x1240 on every pipeline
//                               (default: firmware.pipelines); lets a card
//                               claim more pipelines than the driver holds
//                               or answer 0xCAFECAFE
//   firmware.incomplete_reset   1: 0xC88 bit 0 (incomplete reset) stays set
//                               until 1 is written to 0xC84 (reset flush)
//   sysmon.temperature          die temperature code of 0x510 (both halves)
//   sysmon.core_voltage         core voltage code 0x514 (and its extremes)
//   sysmon.aux_voltage          auxiliary voltage code 0x518 (and extremes)
//   board.pmp                   1: bit 28 of 0x1204 (board has a power
//                               management processor)
//   board.config0/1/2           board configuration words 0x122C/0x1234/0x1230
//
// Writes to the reset control register 0x84 of each pipeline are recorded
// in order (reset_writes); one with bit 0 set also clears the NAND
// controller's mode registers 0x41C, 0x424 and 0x434 (ending a raw mode), and writes of 1 to 0xC84 counted (flushes), so a
// test can check the start-up reset sequence the driver ran. The user-tool
// busy word 0x1264 reads what was last written (a tool sets and clears it;
// 0, free, at first); a tool that holds the card for a while or for good
// is a fault rule on its reads (e.g. "reg_read ctrl+0x1264 1x3 value 1").
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "cardsim/core/card.h"

namespace cardsim {

class FirmwareRegs : public Component {
 public:
  explicit FirmwareRegs(Card &card);

  // Writes to register 0x84 of `pipeline`, oldest first.
  std::vector<uint32_t> reset_writes(int pipeline) const;
  // Writes of 1 to 0xC84 (reset flush) on `pipeline`.
  uint32_t flushes(int pipeline) const { return flushes_[pipeline & 1].load(); }
  // Reads of 0x1264 seen so far (all pipelines).
  uint64_t tool_busy_polls() const { return busy_polls_.load(); }
  // Sets the user-tool busy word as a tool would (0 frees the card).
  void set_tool_busy(uint32_t value) { busy_word_.store(value); }
  uint32_t pipeline_register() const { return pipeline_reg_; }

  // Register handlers (BAR offsets).
  uint32_t read(int pipeline, uint32_t reg);
  void write(int pipeline, uint32_t reg, uint32_t value);

 private:
  Card &card_;
  uint32_t pipeline_reg_;
  std::atomic<uint32_t> busy_word_{0};
  std::atomic<uint64_t> busy_polls_{0};
  std::atomic<uint32_t> incomplete_reset_[2];
  std::atomic<uint32_t> flushes_[2];
  std::atomic<uint32_t> flush_reg_[2];
  mutable std::mutex mu_;
  std::vector<uint32_t> resets_[2];
};

}  // namespace cardsim
