// The programmers' register access over the library's register object.
//
// csr_reg_port implements reg_port with csr_read32 and csr_write32 on a
// register object the caller set up (and ends). The driver performs the
// windowed read of an indirect card itself, so the port is never paged. A
// read or write the driver refuses is counted: a read then answers
// 0xFFFFFFFF (what a card that fell off the bus reads), and failures()
// tells the caller that the run cannot be trusted. One thread at a time.
#pragma once

#include <cstdint>

#include "lib/qor/csr/qor_csr.h"
#include "lib/rux/handles/update/reg_port.h"

namespace rux {

class csr_reg_port : public reg_port {
 public:
  explicit csr_reg_port(csr_t *csr) : csr_(csr) {}
  uint32_t read32(uint32_t reg) override;
  void write32(uint32_t reg, uint32_t value) override;
  uint64_t failures() const { return failures_; }

 private:
  csr_t *csr_;
  uint64_t failures_ = 0;
};

}  // namespace rux
