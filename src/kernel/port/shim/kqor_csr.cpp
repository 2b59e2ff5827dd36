// Register access; see kqor_csr.h.
#include "kernel/port/shim/kqor_csr.h"

#include <atomic>
#include <cerrno>

#include "platform/mmio.h"

// Forwards register mapping and access to the platform and adds a checked path for offsets that
// may be wrong. The direct accessors take a finished address and test nothing here. The checked
// read and write first ask kqor_csr_check, which gets the window's size from kqor_csr_mapping_len,
// and touch the register only when it answers 0.
void *kqor_ioremap_nocache(uint64_t bus_address, uint64_t length) {
  return platform_ioremap(bus_address, size_t(length));
}

void kqor_iounmap(void *address) { platform_iounmap(address); }

uint32_t kqor_csr_read_direct(const volatile void *address) { return platform_mmio_read32(address); }
uint64_t kqor_csr_read_direct_64(const volatile void *address) { return platform_mmio_read64(address); }

void kqor_csr_write(uint32_t value, volatile void *address) {
  platform_mmio_write32(value, address);
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

void kqor_csr_write_64(uint64_t value, volatile void *address) {
  platform_mmio_write64(value, address);
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

void kqor_csr_write_nobarrier(uint32_t value, volatile void *address) { platform_mmio_write32(value, address); }

uint64_t kqor_csr_mapping_len(const volatile void *base) {
  void *start = nullptr;
  size_t len = 0;
  // A base inside a mapping but not at its start also answers 0, because offsets are bounded from
  // the start.
  if (!base || platform_mmio_mapping(base, &start, &len) || start != (const void *)base) return 0;
  return len;
}

int kqor_csr_check(const volatile void *base, uint64_t offset, unsigned width) {
  if (width != 4 && width != 8) return -EINVAL;
  if (offset % width) return -EINVAL;
  uint64_t len = kqor_csr_mapping_len(base);
  // Subtracting avoids the overflow that offset + width could hit, and testing offset >= len first
  // keeps len - offset from wrapping. With len 4100, offset 4096 passes for width 4 but fails for
  // width 8, as only 4 bytes remain.
  if (!len || offset >= len || width > len - offset) return -EINVAL;
  const volatile char *a = static_cast<const volatile char *>(base) + offset;
  return platform_mmio_check(a, width);
}

int kqor_csr_read_checked(volatile void *base, uint64_t offset, unsigned width, uint64_t *value) {
  if (!value) return -EINVAL;
  int rc = kqor_csr_check(base, offset, width);
  if (rc) return rc;
  const volatile char *a = static_cast<const volatile char *>(base) + offset;
  *value = width == 8 ? kqor_csr_read_direct_64(a) : kqor_csr_read_direct(a);
  return 0;
}

// With width 4 only the low 32 bits of value are written; the upper half is dropped silently.
int kqor_csr_write_checked(volatile void *base, uint64_t offset, unsigned width, uint64_t value) {
  int rc = kqor_csr_check(base, offset, width);
  if (rc) return rc;
  volatile char *a = static_cast<volatile char *>(base) + offset;
  if (width == 8)
    kqor_csr_write_64(value, a);
  else
    kqor_csr_write(uint32_t(value), a);
  return 0;
}
