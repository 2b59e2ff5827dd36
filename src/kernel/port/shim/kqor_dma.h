// Streaming DMA mappings of the driver.
//
// A mapping makes host memory reachable by a device at a bus address for
// one direction until it is unmapped; the platform checks every device
// transfer against the live mappings, so a transfer to memory that is not
// (or no longer) mapped, or against the direction, fails loudly instead of
// touching memory. Directions: KQOR_DMA_TO_DEVICE (the device reads: a
// write to the card), KQOR_DMA_FROM_DEVICE (the device writes: a read).
// A failed mapping answers KQOR_DMA_BAD_ADDRESS.
//
// kqor_dma_install_coherent_ops() connects the coherent allocator of the
// memory layer (kqor_mem.h) to the platform, so coherent areas get a bus
// address of their own; driver registration calls it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel/port/shim/kqor_pci.h"

#define KQOR_DMA_BIDIRECTIONAL 0
#define KQOR_DMA_TO_DEVICE 1
#define KQOR_DMA_FROM_DEVICE 2
#define KQOR_DMA_BAD_ADDRESS (~0ull)

uint64_t kqor_dma_map_single(kqor_pci_dev *dev, void *address, size_t length, int direction);
// A piece of one page (page number as kqor_mem.h gives it).
uint64_t kqor_dma_map_page(kqor_pci_dev *dev, uint64_t page, uint32_t offset, uint32_t length, int direction);
void kqor_dma_unmap(kqor_pci_dev *dev, uint64_t bus, size_t length, int direction);
int kqor_dma_mapping_error(uint64_t bus);
// Host address behind a live mapping of `dev` covering [bus, bus + length), or NULL.
void *kqor_dma_bus_to_virt(kqor_pci_dev *dev, uint64_t bus, size_t length);

void kqor_dma_install_coherent_ops(void);
