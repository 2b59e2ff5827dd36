// The register access the firmware programmers are written against.
//
// A reg_port reads and writes the card's 32-bit controller registers by
// register number (the controller-window offset). The library's register
// object implements it over the mapped window or control requests; tests
// implement it in process over the card model. `paged()` tells that the
// card answers some firmware registers only through the indirect window
// (select at 0xFFC, data at 0x3C); read_fw_register applies that rule.
// A port is used by one thread at a time.
#pragma once

#include <cstdint>

namespace rux {

class reg_port {
 public:
  virtual ~reg_port() = default;
  virtual uint32_t read32(uint32_t reg) = 0;
  virtual void write32(uint32_t reg, uint32_t value) = 0;
  virtual bool paged() const { return false; }
};

constexpr uint32_t kIndirectSelectRegister = 0xFFC;
constexpr uint32_t kIndirectDataRegister = 0x3C;
// The image-done register: 0 while a controller image is written or
// played, 1 after it was written or played without error.
constexpr uint32_t kImageDoneRegister = 0x88;

// A firmware register read: through the indirect window when the port is
// paged, else directly.
inline uint32_t read_fw_register(reg_port &port, uint32_t reg) {
  if (!port.paged()) return port.read32(reg);
  port.write32(kIndirectSelectRegister, reg);
  return port.read32(kIndirectDataRegister);
}

}  // namespace rux
