// Loud failures of the PCI-side stand-in.
//
// A register access outside every mapped window, a DMA transfer outside the
// live mappings, in the wrong direction or past a mapping's end, and an
// unmap that matches no mapping are driver or model bugs, never ordinary
// errors. They are reported here: the default reaction prints the report to
// stderr and aborts, so a test that triggers one fails loudly. A test that
// provokes such a fault on purpose installs a handler, which receives the
// kind and the one-line report and returns; the faulting call is then
// refused (nothing is read, written or unmapped) and answers its error.
#pragma once

#include <cstdint>

enum platform_bus_fault_kind {
  PLATFORM_FAULT_MMIO = 0,        // register access outside a mapping, bad width or alignment
  PLATFORM_FAULT_DMA_UNMAPPED = 1,   // transfer at a bus address that was never mapped
  PLATFORM_FAULT_DMA_STALE = 2,      // transfer at a bus address that was unmapped already
  PLATFORM_FAULT_DMA_DIRECTION = 3,  // transfer against the mapping's direction
  PLATFORM_FAULT_DMA_BOUNDS = 4,     // transfer running past the end of its mapping
  PLATFORM_FAULT_DMA_UNMAP = 5,      // unmap or free matching no live mapping
  PLATFORM_FAULT_DMA_MASTER = 6,     // transfer by a device whose bus mastering is off
  PLATFORM_FAULT_IRQ = 7,            // interrupt misuse (free from inside the handler, ...)
  PLATFORM_FAULT_KINDS = 8
};

typedef void (*platform_bus_fault_fn)(platform_bus_fault_kind kind, const char *report);

// Reports a fault (printf-style report). Returns only when a handler is set.
void platform_bus_fault(platform_bus_fault_kind kind, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));

// Installs a handler (NULL puts back print-and-abort); answers the previous one.
platform_bus_fault_fn platform_set_bus_fault_handler(platform_bus_fault_fn fn);

// Faults of one kind reported since start (counted with or without handler).
uint64_t platform_bus_faults(platform_bus_fault_kind kind);
