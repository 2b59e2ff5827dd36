// Direct NAND mode and the DRP clock port of the NAND channel (see nand.h).
//
// Direct mode: every write of 0x1784 sets the bus's control lines, value =
// chip enable field << 28 | byte << 16 | control. Control bit 0 is the
// write strobe, bit 1 the read strobe, bit 4 address latch, bit 5 command
// latch. A byte is taken on the rising edge of the write strobe (command,
// address or data by the latches); a rising read strobe puts one byte of
// every pad into the lanes (pad p in byte p mod 4 of 0x1788 + 4 x (p / 4)).
// The chip enable field counts from 1.
#include <cstdio>

#include "cardsim/nand/nand.h"

namespace cardsim {

namespace {
constexpr uint32_t kWrite = 1, kRead = 2, kAle = 0x10, kCle = 0x20;
constexpr uint32_t kLanes = 30;
constexpr uint8_t kReadStatus = 0x70, kReadId = 0x90, kGetFeatures = 0xEE, kSetFeatures = 0xEF;
constexpr uint8_t kStatusReady = 0xE0;
constexpr uint32_t kDrpHold = 1u << 23, kDrpEnable = 1u << 24, kDrpWrite = 1u << 25;
}  // namespace

// mu_ held.
void Nand::direct_cycle(int p, uint32_t value) {
  Pipe &pp = pipes_[p];
  const uint32_t ctrl = value & 0xFFFF, field = value >> 28;
  const uint8_t byte = uint8_t(value >> 16);
  const bool write_edge = (ctrl & kWrite) && !(pp.last_ctrl & kWrite);
  const bool read_edge = (ctrl & kRead) && !(pp.last_ctrl & kRead);
  pp.last_ctrl = ctrl;
  if (!write_edge && !read_edge) return;
  if (!pp.direct) {
    checker_.fail(NandCheck::direct_mode_off, "bus word " + std::to_string(value));
    return;
  }
  if (field == 0 || field > chip_enables_ || field > pp.ce.size()) {
    checker_.fail(NandCheck::direct_bank_bad, "chip enable field " + std::to_string(field) + " of " +
                                                  std::to_string(chip_enables_));
    return;
  }
  const uint32_t ce = field - 1;
  Direct &d = pp.ce[ce];
  if (read_edge) {
    direct_output(p, ce);
    return;
  }
  if (ctrl & kCle) {
    d = Direct{};
    d.cmd = byte;
    pp.commands.emplace_back(ce, byte);
    return;
  }
  if (d.cmd < 0) {
    checker_.fail(NandCheck::direct_sequence_bad, std::string(ctrl & kAle ? "address" : "data") +
                                                      " cycle with no command on chip enable " + std::to_string(ce));
    return;
  }
  if (ctrl & kAle) {
    d.addr.push_back(byte);
    return;
  }
  if (d.cmd != kSetFeatures || d.addr.size() != 1 || d.data.size() >= 4) {
    checker_.fail(NandCheck::direct_sequence_bad, "data cycle after command " + std::to_string(d.cmd) + " on chip enable " +
                                                      std::to_string(ce));
    return;
  }
  d.data.push_back(byte);
  if (d.data.size() == 4) pp.features[{ce, d.addr[0]}] = {d.data[0], d.data[1], d.data[2], d.data[3]};
}

// mu_ held. One read strobe on chip enable `ce`: a byte of every pad.
void Nand::direct_output(int p, uint32_t ce) {
  Pipe &pp = pipes_[p];
  Direct &d = pp.ce[ce];
  const NandGeometry &g = geometry();
  const uint32_t bank = global_bank(p, ce);
  const uint32_t k = d.strobes++;
  for (auto &w : pp.lanes) w = 0;
  for (uint32_t pad = 0; pad < kLanes; pad++) {
    uint8_t v = 0xFF;  // an absent pad leaves the lane floating high
    if (pad < g.pads && ce < g.banks && powered_) {
      FaultHit hit;
      const bool faults = card_.faults().any();
      if (dead(bank, pad)) {
        v = 0x00;
      } else if (d.cmd == kReadStatus) {
        v = last_status_[g.chip(bank, pad)] == kStatusOk ? kStatusReady : last_status_[g.chip(bank, pad)];
        if (faults && card_.faults().check(FaultOp::nand_status, FaultEvent{pad, bank}, &hit) &&
            hit.action == FaultAction::value)
          v = uint8_t(hit.arg);
      } else if (d.cmd == kReadId) {
        v = id_[k % 8];
        if (faults && card_.faults().check(FaultOp::nand_id, FaultEvent{pad, bank}, &hit))
          v = hit.action == FaultAction::value ? uint8_t(hit.arg) : 0xFF;
      } else if (d.cmd == kGetFeatures && d.addr.size() == 1) {
        auto it = pp.features.find({ce, d.addr[0]});
        v = it == pp.features.end() ? 0 : it->second[k % 4];
      }
    }
    pp.lanes[pad / 4] |= uint32_t(v) << (8 * (pad % 4));
  }
}

// mu_ held. DRP control: data bits 0-15, address 16-22, hold 23, enable 24,
// write 25. An enabled access reads or writes the port's register file;
// ready shows after nand.drp_ready_after status reads. Holding the clock
// manager unlocks it; releasing it (hold clear after hold) relocks after
// nand.drp_lock_after status reads.
void Nand::drp_write(int p, uint32_t value) {
  Pipe &pp = pipes_[p];
  const uint32_t before = pp.drp_ctrl;
  pp.drp_ctrl = value;
  if ((value & kDrpEnable) && !(before & kDrpEnable)) {
    const uint8_t address = uint8_t((value >> 16) & 0x7F);
    if (value & kDrpWrite)
      pp.drp[address] = uint16_t(value);
    else
      pp.drp_out = pp.drp[address];
    pp.drp_ready_wait = drp_ready_after_;
  }
  if (value & kDrpHold) pp.drp_locked = false;
  if ((before & kDrpHold) && !(value & kDrpHold)) pp.drp_lock_wait = drp_lock_after_ + 1;
}

// mu_ held.
uint32_t Nand::drp_status(int p) {
  Pipe &pp = pipes_[p];
  bool ready = true;
  if (pp.drp_ready_wait) {
    pp.drp_ready_wait--;
    ready = false;
  }
  if (pp.drp_lock_wait && --pp.drp_lock_wait == 0) pp.drp_locked = true;
  return uint32_t(pp.drp_out) | (ready ? 1u << 16 : 0) | (pp.drp_locked ? 1u << 17 : 0);
}

}  // namespace cardsim
