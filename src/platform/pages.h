// Page-aligned memory.
//
// platform_pages_alloc() answers `count` pages of PLATFORM_PAGE_SIZE bytes,
// aligned to a page, zero-filled, or NULL; platform_pages_free() gives them
// back (the same count). platform_vm_reserve() maps a large region of
// address space that takes memory only where it is touched (for heaps that
// grow by regions); platform_vm_release() unmaps it. Counters report pages
// and reserved bytes in use. Fault injection: the fault points "pages.alloc"
// and "pages.reserve" (fault_point.h) make a request answer NULL.
#pragma once

#include <cstddef>
#include <cstdint>

#define PLATFORM_PAGE_SHIFT 12
#define PLATFORM_PAGE_SIZE (1UL << PLATFORM_PAGE_SHIFT)

void *platform_pages_alloc(size_t count);
void platform_pages_free(void *addr, size_t count);
uint64_t platform_pages_in_use(void);

void *platform_vm_reserve(size_t bytes);
void platform_vm_release(void *addr, size_t bytes);
uint64_t platform_vm_reserved_bytes(void);
