// A JTAG test access port with one device on its chain that accepts a
// configuration stream.
//
// The TAP follows the standard sixteen-state machine, advancing on each
// rising TCK edge with the TMS level of that moment; states carry the
// stream format's numbers (0 RESET, 1 RUNTEST/IDLE, 2 DRSELECT ... 15
// IRUPDATE). Capture and shift happen on the rising edge in the capture
// and shift states; TDO presents bit 0 of the selected shift register in
// the shift states (1 elsewhere: the line is pulled up). The instruction
// takes effect on entering IRUPDATE; RESET selects IDCODE.
//
// The device (IR length 6):
//   0x09 IDCODE  32-bit identifier
//   0x3F BYPASS  1 bit, captures 0
//   0x05 CFG_IN  every bit shifted in DRSHIFT is appended to the
//                configuration (in arrival order); captures 0
//   0x0C JSTART  1 bit; a TCK in RUNTEST/IDLE with JSTART selected starts
//                the device: DONE when the configuration is not empty
//   0x07 STATUS  32 bits: bit 0 DONE, bit 1 configuration received,
//                bits 8-31 the number of configuration bits (low 24)
//   0x0B JPROGRAM clears the configuration and DONE (at IRUPDATE)
// Any other instruction behaves as BYPASS. IR capture is 0b000001.
//
// Test knobs: set_slow_start(n) makes the first n STATUS captures after a
// start read DONE 0 (a device that needs more run-test time), and the
// trace records every state the TAP enters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace cardsim {

class JtagTap {
 public:
  enum Instruction : uint8_t {
    kCfgIn = 0x05, kStatus = 0x07, kIdcode = 0x09, kJprogram = 0x0B, kJstart = 0x0C, kBypass = 0x3F,
  };
  static constexpr int kIrLength = 6;
  static constexpr size_t kTraceLimit = 1u << 22;

  explicit JtagTap(uint32_t idcode) : idcode_(idcode) {}

  // A rising TCK edge with the given TMS and TDI levels.
  void rising_edge(int tms, int tdi);
  int tdo() const;
  uint8_t state() const { return state_; }
  uint8_t instruction() const { return ir_; }

  uint32_t idcode() const { return idcode_; }
  bool done() const { return done_; }
  // The configuration bits packed in arrival order, lowest bit first.
  std::vector<uint8_t> configuration_bytes() const;
  size_t configuration_bits() const { return config_.size(); }
  void set_slow_start(uint32_t status_captures) { slow_start_ = status_captures; }

  // Every state entered, in order (at most kTraceLimit entries).
  const std::vector<uint8_t> &trace() const { return trace_; }
  void clear_trace() { trace_.clear(); }
  uint64_t rising_edges() const { return edges_; }

 private:
  void enter(uint8_t next);
  void capture_dr();
  int dr_length() const;

  uint32_t idcode_;
  uint8_t state_ = 0;
  uint8_t ir_ = kIdcode;
  uint8_t ir_shift_ = 0;
  uint64_t dr_shift_ = 0;
  std::vector<bool> config_;
  bool done_ = false;
  bool started_ = false;
  uint32_t slow_start_ = 0;
  std::vector<uint8_t> trace_;
  uint64_t edges_ = 0;
};

// The state names the trace uses.
const char *jtag_state_name(uint8_t state);

}  // namespace cardsim
