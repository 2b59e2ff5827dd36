// PCI bus of the platform stand-in: the model's side.
//
// A device model implements platform::PciFunction and is put on a bus with
// platform_pci_add_device (an endpoint) or platform_pci_add_bridge (a
// bridge, which gets a new secondary bus numbered by the platform). The
// model must outlive its device: platform_pci_remove_device first removes
// the driver (remove is called when the device is bound), waits until no
// reference remains, and only then returns.
//
// The platform assigns bus addresses to the BARs the model declares (32-bit
// memory BARs, aligned to their power-of-two size) and tells the model with
// set_bar_address so its configuration space can show them. Register
// accesses through an ioremap of a BAR arrive at mmio_read / mmio_write with
// the offset inside that BAR; they are always naturally aligned, of width 1,
// 2, 4 or 8, and inside the BAR. They run on the caller's thread and must
// never call back into the driver: a model that wants the driver's attention
// raises its interrupt (platform_pci_raise_irq), which the device's
// interrupt thread delivers later.
#pragma once

#include <cstdint>

#include "platform/pci.h"

namespace platform {

class PciFunction {
 public:
  virtual ~PciFunction() = default;
  // 256 for a conventional function, 4096 for a PCI Express one.
  virtual uint32_t config_size() const = 0;
  virtual uint32_t config_read(uint32_t offset, unsigned width) = 0;
  virtual void config_write(uint32_t offset, unsigned width, uint32_t value) = 0;
  // Size of a memory BAR (a power of two, at least 4 KiB) or 0 when absent.
  virtual uint64_t bar_size(int bar) const { return 0; }
  virtual void set_bar_address(int bar, uint64_t address) {}
  virtual uint64_t mmio_read(int bar, uint64_t offset, unsigned width) { return ~0ull; }
  virtual void mmio_write(int bar, uint64_t offset, unsigned width, uint64_t value) {}
  // The device record exists (called before any driver is probed), and it
  // is about to go (after the driver was removed, before the model is let go).
  virtual void attached(platform_pci_dev *dev) {}
  virtual void detached() {}
};

}  // namespace platform

// The root bus of a PCI domain (created on first use).
platform_pci_bus *platform_pci_root_bus(int domain);
// Puts a model on `bus` at slot and function `devfn` (slot << 3 | function).
// NULL when the position is taken or out of range. Matching registered
// drivers are probed before this returns. `slot_number` (1..255, 0 none) is
// the physical slot the machine's firmware table reports for the device.
platform_pci_dev *platform_pci_add_device(platform_pci_bus *bus, unsigned devfn,
                                          platform::PciFunction *model, int slot_number);
// Puts a bridge model on `bus` and answers its secondary bus (the bridge is
// platform_pci_bus_self of that bus). The platform writes the bus numbers
// into the bridge's configuration dword 0x18. `slot_number` as above.
platform_pci_bus *platform_pci_add_bridge(platform_pci_bus *bus, unsigned devfn,
                                          platform::PciFunction *model, int slot_number);
// Takes a device (or a bridge, with everything behind it) off its bus.
void platform_pci_remove_device(platform_pci_dev *dev);
// Removes the driver bound to a device (remove is called), leaving the
// device on its bus; no driver is probed for it again until it is re-added.
void platform_pci_unbind_device(platform_pci_dev *dev);
// The model of a device.
platform::PciFunction *platform_pci_model(platform_pci_dev *dev);
// Raises the device's interrupt; see irq.h for delivery.
void platform_pci_raise_irq(platform_pci_dev *dev);
