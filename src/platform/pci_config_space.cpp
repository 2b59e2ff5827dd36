/*
 * Models a PCI configuration space as a byte array with a write mask and a clear mask of the same
 * size beside it. A model fills contents and masks and links its capabilities; read and write then
 * serve configuration accesses. The private helpers take no lock: get and put expect mu_ to be
 * held and the range already checked.
 */
#include "platform/pci_config_space.h"

namespace platform {

ConfigSpace::ConfigSpace(uint32_t size)
    : size_(size), bytes_(size, 0), wmask_(size, 0), w1c_(size, 0) {}

bool ConfigSpace::valid(uint32_t offset, unsigned width) const {
  if (width != 1 && width != 2 && width != 4) return false;
  if (offset % width) return false;
  // Subtracting instead of adding keeps an offset near 0xFFFFFFFF from wrapping past the test.
  return offset < size_ && width <= size_ - offset;
}

uint32_t ConfigSpace::get(uint32_t offset, unsigned width) const {
  uint32_t v = 0;
  for (unsigned i = 0; i < width; i++) v |= uint32_t(bytes_[offset + i]) << (8 * i);
  return v;
}

void ConfigSpace::put(std::vector<uint8_t> &vec, uint32_t offset, unsigned width, uint32_t value) {
  for (unsigned i = 0; i < width; i++) vec[offset + i] = uint8_t(value >> (8 * i));
}

uint32_t ConfigSpace::read(uint32_t offset, unsigned width) const {
  std::lock_guard<std::mutex> g(mu_);
  // A refused read of width 2 gives (1 << 16) - 1 = 0xFFFF. Width 4 is handled apart because
  // shifting a 32-bit value by 32 is undefined.
  if (!valid(offset, width)) return width >= 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
  return get(offset, width);
}

void ConfigSpace::write(uint32_t offset, unsigned width, uint32_t value) {
  std::lock_guard<std::mutex> g(mu_);
  if (!valid(offset, width)) return;
  for (unsigned i = 0; i < width; i++) {
    uint8_t in = uint8_t(value >> (8 * i));
    uint8_t &b = bytes_[offset + i];
    uint8_t wm = wmask_[offset + i], cm = w1c_[offset + i];
    // With b = 0x91, wm = 0x0F, cm = 0x80 and in = 0x8A, this line gives 0x90 | 0x0A = 0x9A; the
    // next one clears 0x80 and leaves 0x1A.
    b = uint8_t((b & ~wm) | (in & wm));
    b = uint8_t(b & ~(in & cm));
  }
}

void ConfigSpace::init8(uint32_t offset, uint8_t value) {
  std::lock_guard<std::mutex> g(mu_);
  if (valid(offset, 1)) put(bytes_, offset, 1, value);
}
void ConfigSpace::init16(uint32_t offset, uint16_t value) {
  std::lock_guard<std::mutex> g(mu_);
  if (valid(offset, 2)) put(bytes_, offset, 2, value);
}
void ConfigSpace::init32(uint32_t offset, uint32_t value) {
  std::lock_guard<std::mutex> g(mu_);
  if (valid(offset, 4)) put(bytes_, offset, 4, value);
}
void ConfigSpace::set_write_mask(uint32_t offset, unsigned width, uint32_t mask) {
  std::lock_guard<std::mutex> g(mu_);
  if (valid(offset, width)) put(wmask_, offset, width, mask);
}
void ConfigSpace::set_clear_mask(uint32_t offset, unsigned width, uint32_t mask) {
  std::lock_guard<std::mutex> g(mu_);
  if (valid(offset, width)) put(w1c_, offset, width, mask);
}
void ConfigSpace::set_bits(uint32_t offset, unsigned width, uint32_t bits) {
  std::lock_guard<std::mutex> g(mu_);
  if (valid(offset, width)) put(bytes_, offset, width, get(offset, width) | bits);
}
void ConfigSpace::clear_bits(uint32_t offset, unsigned width, uint32_t bits) {
  std::lock_guard<std::mutex> g(mu_);
  if (valid(offset, width)) put(bytes_, offset, width, get(offset, width) & ~bits);
}

void ConfigSpace::add_capability(uint8_t id, uint32_t offset, uint32_t length) {
  std::lock_guard<std::mutex> g(mu_);
  if (offset < 0x40 || offset % 4 || offset + length > 256 || length < 2) return;
  bytes_[offset] = id;
  bytes_[offset + 1] = 0;
  // Capabilities at 0x40 and then 0x50 leave 0x40 in byte 0x34 and 0x50 in byte 0x41. A later init
  // call over these bytes would break the chain.
  if (last_cap_)
    bytes_[last_cap_ + 1] = uint8_t(offset);
  else
    bytes_[0x34] = uint8_t(offset);
  last_cap_ = offset;
  bytes_[0x06] |= 0x10;  // status: capability list present
}

void ConfigSpace::add_ext_capability(uint16_t id, uint8_t version, uint32_t offset, uint32_t length) {
  std::lock_guard<std::mutex> g(mu_);
  if (offset < 0x100 || offset % 4 || offset + length > size_ || length < 4) return;
  put(bytes_, offset, 4, uint32_t(id) | (uint32_t(version & 0xF) << 16));
  if (last_ext_cap_) {
    uint32_t h = get(last_ext_cap_, 4);
    // Keeps id and version and replaces the next pointer in bits 20 to 31: header 0x00020001
    // followed by a capability at 0x148 becomes 0x14820001.
    put(bytes_, last_ext_cap_, 4, (h & 0x000FFFFFu) | (offset << 20));
  } else if (offset != 0x100) {
    // The list starts at 0x100: an empty header there points at the first.
    put(bytes_, 0x100, 4, offset << 20);
  }
  last_ext_cap_ = offset;
}

uint32_t ConfigSpace::find_capability(uint8_t id) const {
  std::lock_guard<std::mutex> g(mu_);
  uint32_t p = bytes_[0x34];
  // The step limit ends the walk when the pointers form a loop; 48 steps cover the dword-aligned
  // positions from 0x40 up to 256.
  for (int steps = 0; p >= 0x40 && p < 256 && steps < 48; steps++) {
    if (bytes_[p] == id) return p;
    p = bytes_[p + 1];
  }
  return 0;
}

}  // namespace platform
