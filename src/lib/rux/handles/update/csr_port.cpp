// The programmers' register access over csr_t (see csr_port.h).
#include "lib/rux/handles/update/csr_port.h"

namespace rux {

uint32_t csr_reg_port::read32(uint32_t reg) {
  uint32_t value = 0;
  if (csr_read32(csr_, reg, &value) != 0) {
    failures_++;
    return 0xFFFFFFFFu;
  }
  return value;
}

void csr_reg_port::write32(uint32_t reg, uint32_t value) {
  if (csr_write32(csr_, reg, value) != 0) failures_++;
}

}  // namespace rux
