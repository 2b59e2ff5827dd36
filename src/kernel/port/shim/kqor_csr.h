// Register (CSR) access on the card's mapped register window.
//
// kqor_ioremap_nocache maps a range of a register BAR (uncached); the
// answer is an address token, not memory: every access goes through the
// accessors below and is dispatched to the card. The write forms with a
// barrier issue a full memory barrier after the write, ordering it before
// later memory accesses; kqor_csr_write_nobarrier does not. None takes a
// lock. An access by these accessors outside a live mapping, misaligned or
// of the wrong width is a driver bug: it is refused (reads answer all ones)
// and reported loudly by the platform.
//
// Offsets that come from outside the driver (the control protocol's CSR
// requests) go through the checked forms: the width must be 4 or 8, the
// offset a multiple of the width, and the whole access inside the mapping
// that starts at `base`; otherwise -EINVAL (-22) and nothing is accessed.
#pragma once

#include <cstddef>
#include <cstdint>

void *kqor_ioremap_nocache(uint64_t bus_address, uint64_t length);
void kqor_iounmap(void *address);

uint32_t kqor_csr_read_direct(const volatile void *address);
uint64_t kqor_csr_read_direct_64(const volatile void *address);
void kqor_csr_write(uint32_t value, volatile void *address);
void kqor_csr_write_64(uint64_t value, volatile void *address);
void kqor_csr_write_nobarrier(uint32_t value, volatile void *address);

// Length of the register mapping that starts at `base`, 0 when none does.
uint64_t kqor_csr_mapping_len(const volatile void *base);
// 0 when an access of `width` bytes at base + offset is valid, else -EINVAL.
int kqor_csr_check(const volatile void *base, uint64_t offset, unsigned width);
int kqor_csr_read_checked(volatile void *base, uint64_t offset, unsigned width, uint64_t *value);
int kqor_csr_write_checked(volatile void *base, uint64_t offset, unsigned width, uint64_t value);
