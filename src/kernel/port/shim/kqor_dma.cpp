// Streaming DMA mappings; see kqor_dma.h.
#include "kernel/port/shim/kqor_dma.h"

#include <cerrno>

#include "kernel/port/shim/kqor_mem.h"
#include "platform/dma.h"

// Passes streaming DMA mappings through to the platform and supplies the callbacks that give
// coherent areas their bus addresses. kqor_dma_install_coherent_ops hands those callbacks to the
// memory layer, which can use them only after that call.
uint64_t kqor_dma_map_single(kqor_pci_dev *dev, void *address, size_t length, int direction) {
  return platform_dma_map(dev, address, length, direction);
}

uint64_t kqor_dma_map_page(kqor_pci_dev *dev, uint64_t page, uint32_t offset, uint32_t length, int direction) {
  // Page number 0 means no page, so it is answered as a failed mapping before any address is
  // computed from it.
  if (!page) return KQOR_DMA_BAD_ADDRESS;
  return platform_dma_map(dev, static_cast<char *>(kqor_page_address(page)) + offset, length, direction);
}

void kqor_dma_unmap(kqor_pci_dev *dev, uint64_t bus, size_t length, int direction) {
  platform_dma_unmap(dev, bus, length, direction);
}

int kqor_dma_mapping_error(uint64_t bus) { return platform_dma_mapping_error(bus); }

void *kqor_dma_bus_to_virt(kqor_pci_dev *dev, uint64_t bus, size_t length) {
  return platform_dma_bus_to_virt(dev, bus, length);
}

namespace {
int coherent_map(void *, void *pci_dev, void *vaddr, size_t size, uint64_t *bus) {
  // The host address doubles as the bus address here, and nothing is registered with the platform.
  if (!pci_dev) {  // no device: the area is only used by the host
    *bus = uint64_t(uintptr_t(vaddr));
    return 0;
  }
  return platform_dma_map_coherent(static_cast<kqor_pci_dev *>(pci_dev), vaddr, size, bus);
}
void coherent_unmap(void *, void *pci_dev, void *vaddr, size_t size, uint64_t bus) {
  // Mirrors the test in coherent_map: an area without a device was never mapped, so there is
  // nothing to undo.
  if (pci_dev) platform_dma_unmap_coherent(static_cast<kqor_pci_dev *>(pci_dev), vaddr, size, bus);
}
const kqor_dma_coherent_ops g_coherent_ops = {coherent_map, coherent_unmap};
}  // namespace

void kqor_dma_install_coherent_ops(void) { kqor_dma_set_coherent_ops(&g_coherent_ops, nullptr); }
