// Register mappings of the platform stand-in.
//
// Registers are not memory: platform_ioremap answers an address token for a
// range of a device BAR (backed by inaccessible pages, so a plain pointer
// dereference crashes at once), and every access through the accessors
// below is dispatched by offset to the device model on the caller's thread.
// An access that does not lie wholly inside a live mapping, is not naturally
// aligned or has a width other than 1, 2, 4 or 8 is a bus fault (bus_fault.h)
// and is not performed; a read then answers all ones. platform_mmio_check
// answers whether an access would be valid, without reporting anything.
#pragma once

#include <cstddef>
#include <cstdint>

struct platform_pci_dev;

// Maps [bus_addr, bus_addr + len) of one BAR; NULL when the range is not
// inside a single BAR of a present device or len is 0.
void *platform_ioremap(uint64_t bus_addr, size_t len);
// Unmapping an address that is not the start of a mapping is a fault.
void platform_iounmap(void *addr);

// 0 when an access of `width` bytes at `addr` is valid, else -EINVAL.
int platform_mmio_check(const volatile void *addr, unsigned width);
// Start and length of the mapping holding `addr`: 0, or -EINVAL when none.
int platform_mmio_mapping(const volatile void *addr, void **start, size_t *len);

uint8_t platform_mmio_read8(const volatile void *addr);
uint16_t platform_mmio_read16(const volatile void *addr);
uint32_t platform_mmio_read32(const volatile void *addr);
uint64_t platform_mmio_read64(const volatile void *addr);
void platform_mmio_write8(uint8_t value, volatile void *addr);
void platform_mmio_write16(uint16_t value, volatile void *addr);
void platform_mmio_write32(uint32_t value, volatile void *addr);
void platform_mmio_write64(uint64_t value, volatile void *addr);
