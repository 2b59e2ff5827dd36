// Configuration space of a model PCI function.
//
// A byte array (256 bytes for a conventional function, 4 KiB for a PCI
// Express one) with two masks per byte: the write mask says which bits a
// configuration write may change, the clear mask which bits are
// write-1-to-clear (a 1 written clears them, a 0 leaves them). Bits in
// neither mask are read-only. The model sets initial contents and masks with
// the init_* calls (which ignore the masks), builds the capability list with
// add_capability / add_ext_capability, and can raise read-only or status bits
// with set_bits (hardware events such as an error being detected).
// Accesses are 1, 2 or 4 bytes, naturally aligned and inside the space;
// others read all ones and write nothing (the platform refuses them before
// they get here). Little-endian, thread-safe.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

namespace platform {

class ConfigSpace {
 public:
  explicit ConfigSpace(uint32_t size = 4096);

  uint32_t size() const { return size_; }

  uint32_t read(uint32_t offset, unsigned width) const;
  void write(uint32_t offset, unsigned width, uint32_t value);

  // Initial contents and masks (bypass the write rules).
  void init8(uint32_t offset, uint8_t value);
  void init16(uint32_t offset, uint16_t value);
  void init32(uint32_t offset, uint32_t value);
  void set_write_mask(uint32_t offset, unsigned width, uint32_t mask);
  void set_clear_mask(uint32_t offset, unsigned width, uint32_t mask);
  // Hardware sets or clears bits regardless of the masks.
  void set_bits(uint32_t offset, unsigned width, uint32_t bits);
  void clear_bits(uint32_t offset, unsigned width, uint32_t bits);

  // Appends a standard capability of `length` bytes (id and next pointer
  // included) at `offset` (>= 0x40, dword aligned) to the list headed by
  // 0x34 and sets the capability-list bit of the status register.
  void add_capability(uint8_t id, uint32_t offset, uint32_t length);
  // Appends an extended capability (offset >= 0x100) to the list at 0x100.
  void add_ext_capability(uint16_t id, uint8_t version, uint32_t offset, uint32_t length);
  // Offset of the first capability with this id, 0 when absent.
  uint32_t find_capability(uint8_t id) const;

 private:
  bool valid(uint32_t offset, unsigned width) const;
  uint32_t get(uint32_t offset, unsigned width) const;
  void put(std::vector<uint8_t> &v, uint32_t offset, unsigned width, uint32_t value);

  uint32_t size_;
  mutable std::mutex mu_;
  std::vector<uint8_t> bytes_, wmask_, w1c_;
  uint32_t last_cap_ = 0;      // last standard capability (0: none yet)
  uint32_t last_ext_cap_ = 0;  // last extended capability
};

}  // namespace platform
