// The card's JTAG lines as four write registers and one read register.
//
// 0x800 enables the port (1 on, 0 off); 0x804 TCK, 0x808 TMS and 0x80C
// TDI take the line level (0 or 1); bit 0 of 0x810 is the TDO level. The
// line registers are written directly in every mode; TDO is read through
// the indirect window when the port is paged (read_fw_register). Every
// line change is one register write, every TDO sample one register read:
// the electrical timing comes from the accesses themselves.
#pragma once

#include <cstdint>

#include "lib/rux/handles/update/reg_port.h"

namespace rux {

class jtag_port {
 public:
  static constexpr uint32_t kEnable = 0x800, kTck = 0x804, kTms = 0x808, kTdi = 0x80C, kTdo = 0x810;

  explicit jtag_port(reg_port &port) : port_(port) {}
  void enable(bool on) { port_.write32(kEnable, on ? 1 : 0); }
  void tck(int level) { port_.write32(kTck, level ? 1 : 0); }
  void tms(int level) { port_.write32(kTms, level ? 1 : 0); }
  void tdi(int level) { port_.write32(kTdi, level ? 1 : 0); }
  int tdo() { return int(read_fw_register(port_, kTdo) & 1); }
  // TCK low, then high: the TAP advances on the rising edge.
  void pulse() {
    tck(0);
    tck(1);
  }
  // TMS to `level`, then one clock pulse.
  void tms_transition(int level) {
    tms(level);
    pulse();
  }

 private:
  reg_port &port_;
};

}  // namespace rux
