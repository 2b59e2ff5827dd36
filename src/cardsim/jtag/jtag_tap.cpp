// The JTAG TAP and its configurable device (see jtag_tap.h).
#include "cardsim/jtag/jtag_tap.h"

namespace cardsim {

namespace {

// The standard state machine: next state for TMS 0 and TMS 1.
struct tap_edge {
  const char *name;
  uint8_t next[2];
};
// The row is the current state's number and the index into next is the TMS level. Five clocks with
// TMS 1 reach row 0 from any row, for example 4, 5, 8, 2, 9, 0.
constexpr tap_edge kTap[16] = {
    {"RESET", {1, 0}},        {"RUNTEST/IDLE", {1, 2}}, {"DRSELECT", {3, 9}},   {"DRCAPTURE", {4, 5}},
    {"DRSHIFT", {4, 5}},      {"DREXIT1", {6, 8}},      {"DRPAUSE", {6, 7}},    {"DREXIT2", {4, 8}},
    {"DRUPDATE", {1, 2}},     {"IRSELECT", {10, 0}},    {"IRCAPTURE", {11, 12}}, {"IRSHIFT", {11, 12}},
    {"IREXIT1", {13, 15}},    {"IRPAUSE", {13, 14}},    {"IREXIT2", {11, 15}},  {"IRUPDATE", {1, 2}},
};

}  // namespace

const char *jtag_state_name(uint8_t state) { return state < 16 ? kTap[state].name : "?"; }

int JtagTap::dr_length() const {
  switch (ir_) {
    case kIdcode:
    case kStatus:
      return 32;
    default:
      return 1;
  }
}

void JtagTap::capture_dr() {
  switch (ir_) {
    case kIdcode:
      dr_shift_ = idcode_;
      break;
    case kStatus: {
      bool done = done_;
      // Counts down on captures that would have shown DONE, so polling before the start uses none
      // of the delay. done_ itself stays set: with a count of 2, the third capture reports it.
      if (done && slow_start_ > 0) {
        slow_start_--;
        done = false;
      }
      // A started device holding 100 bits reads 0x6403: 100 is 0x64 in the upper field, and both
      // flags are set.
      dr_shift_ = (done ? 1u : 0u) | (config_.empty() ? 0u : 2u) | (uint32_t(config_.size() & 0xFFFFFF) << 8);
      break;
    }
    default:
      dr_shift_ = 0;
      break;
  }
}

void JtagTap::rising_edge(int tms, int tdi) {
  edges_++;
  uint8_t bit = tdi ? 1 : 0;
  switch (state_) {
    case 1:  // RUNTEST/IDLE
      // started_ lets one JSTART selection judge the configuration once; entering IRUPDATE with
      // JSTART again rearms it. The clock that moves from IRUPDATE to idle does not count, as the
      // state is still 15 then.
      if (ir_ == kJstart && !started_) {
        started_ = true;
        done_ = !config_.empty();
      }
      break;
    case 3:  // DRCAPTURE
      capture_dr();
      break;
    case 4:  // DRSHIFT
      if (ir_ == kCfgIn) config_.push_back(bit != 0);
      {
        int n = dr_length();
        // The new bit enters at the top of the selected length: bit 31 for a 32-bit register, bit
        // 0 for a 1-bit one.
        dr_shift_ = (dr_shift_ >> 1) | (uint64_t(bit) << (n - 1));
      }
      break;
    case 10:  // IRCAPTURE
      ir_shift_ = 0x01;
      break;
    case 11:  // IRSHIFT
      ir_shift_ = uint8_t((ir_shift_ >> 1) | (bit << (kIrLength - 1)));
      break;
    default:
      break;
  }
  // The move comes last, so the actions above belong to the state before the edge. The clock that
  // leaves DRSHIFT or IRSHIFT with TMS 1 therefore still shifts a bit.
  enter(kTap[state_].next[tms ? 1 : 0]);
}

void JtagTap::enter(uint8_t next) {
  state_ = next;
  if (trace_.size() < kTraceLimit) trace_.push_back(next);
  if (next == 0) {
    ir_ = kIdcode;
  } else if (next == 15) {
    ir_ = ir_shift_ & ((1u << kIrLength) - 1);
    if (ir_ == kJprogram) {
      config_.clear();
      done_ = false;
    }
    if (ir_ == kJstart) started_ = false;
  }
}

int JtagTap::tdo() const {
  if (state_ == 4) return int(dr_shift_ & 1);
  if (state_ == 11) return ir_shift_ & 1;
  return 1;
}

std::vector<uint8_t> JtagTap::configuration_bytes() const {
  // Rounds up to whole bytes: 9 bits give 2 bytes, with the unused high bits left 0.
  std::vector<uint8_t> out((config_.size() + 7) / 8, 0);
  for (size_t i = 0; i < config_.size(); i++)
    if (config_[i]) out[i / 8] |= uint8_t(1u << (i % 8));
  return out;
}

}  // namespace cardsim
