// Internal interface between the PCI bus, the register mappings and the DMA
// table of the platform stand-in (not for drivers or models).
#pragma once

#include <cstdint>

#include "platform/pci_model.h"

namespace platform_pci_internal {

// Register accesses dispatched to the model; false (and nothing done) when
// the device has left its bus.
bool model_mmio_read(platform_pci_dev *dev, int bar, uint64_t offset, unsigned width, uint64_t *value);
bool model_mmio_write(platform_pci_dev *dev, int bar, uint64_t offset, unsigned width, uint64_t value);
// The BAR holding bus range [start, start + len), or -1.
int bar_of_range(platform_pci_dev *dev, uint64_t start, uint64_t len);
// Every live device whose BAR holds the bus range; takes a reference.
platform_pci_dev *device_of_range(uint64_t start, uint64_t len, int *bar);
bool device_present(platform_pci_dev *dev);

}  // namespace platform_pci_internal

// Called by the PCI bus when a device leaves: answers the number of DMA
// mappings (streaming and coherent) it still has and drops them.
int platform_dma_forget_device(platform_pci_dev *dev);
// Number of register mappings of a device still live.
int platform_mmio_mappings_of(platform_pci_dev *dev);
