// DMA of the platform stand-in: bus addresses and the device's transfers.
//
// Bus addresses are not host addresses. platform_dma_map enters a host
// buffer into the DMA table and answers a fresh bus address (keeping the
// buffer's offset within its 4 KiB page, so alignment is preserved, and
// below the device's DMA mask); the entry lives until platform_dma_unmap.
// Addresses are not handed out again soon after an unmap, so a late use of
// one is recognised as stale. A model moves data only with
// platform_dma_to_host / platform_dma_from_host, which check the transfer
// against the table: it must lie inside one live mapping of that device,
// agree with the mapping's direction, and the device must be bus master.
// Anything else is a bus fault (bus_fault.h): loud, and nothing is copied.
//
// Coherent memory (platform_dma_alloc_coherent) is zeroed, page aligned,
// mapped both ways for its whole life, and freed with
// platform_dma_free_coherent (a mismatched free is a fault). Copies run
// under the table lock, so an unmap never races a transfer.
#pragma once

#include <cstddef>
#include <cstdint>

struct platform_pci_dev;

enum platform_dma_direction {
  PLATFORM_DMA_BIDIRECTIONAL = 0,
  PLATFORM_DMA_TO_DEVICE = 1,    // the device reads host memory
  PLATFORM_DMA_FROM_DEVICE = 2,  // the device writes host memory
};

// Answered by a failed mapping.
#define PLATFORM_DMA_ERROR_ADDR (~0ull)

uint64_t platform_dma_map(platform_pci_dev *dev, void *cpu, size_t len, int direction);
int platform_dma_mapping_error(uint64_t bus);
// The range and direction must be exactly those of a live mapping.
void platform_dma_unmap(platform_pci_dev *dev, uint64_t bus, size_t len, int direction);

void *platform_dma_alloc_coherent(platform_pci_dev *dev, size_t size, uint64_t *bus);
void platform_dma_free_coherent(platform_pci_dev *dev, size_t size, void *cpu, uint64_t bus);
// The same for memory the caller allocated (page aligned, zeroed): enters it
// as a coherent mapping (0, or -ENOMEM when no bus address is left) and
// removes it again (the memory stays the caller's).
int platform_dma_map_coherent(platform_pci_dev *dev, void *cpu, size_t size, uint64_t *bus);
void platform_dma_unmap_coherent(platform_pci_dev *dev, void *cpu, size_t size, uint64_t bus);

// Host address behind a live mapping of `dev` covering [bus, bus + len), or
// NULL (no fault is reported: callers use it to translate given addresses).
void *platform_dma_bus_to_virt(platform_pci_dev *dev, uint64_t bus, size_t len);

// Device side: 0, or -EFAULT after reporting the fault.
int platform_dma_from_host(platform_pci_dev *dev, uint64_t bus, void *dst, size_t len);
int platform_dma_to_host(platform_pci_dev *dev, uint64_t bus, const void *src, size_t len);

// Live mappings of a device (streaming, coherent).
size_t platform_dma_live_mappings(platform_pci_dev *dev);
size_t platform_dma_live_coherent(platform_pci_dev *dev);

// A platform scatter list entry, as the SCSI layer hands commands over: the
// host piece and, once mapped, its bus address.
struct platform_sg_entry {
  void *addr;
  uint32_t length;
  uint64_t dma_address;
  uint32_t dma_length;
};
// Maps every entry; answers the count, or 0 (nothing left mapped) on failure.
int platform_dma_map_sg(platform_pci_dev *dev, platform_sg_entry *sg, int count, int direction);
void platform_dma_unmap_sg(platform_pci_dev *dev, platform_sg_entry *sg, int count, int direction);
