// PCI bus of the platform stand-in: the driver's side.
//
// Model devices (pci_model.h) sit on buses: a root bus per domain, and a
// secondary bus behind every bridge. A registered driver is probed once for
// every matching device that no driver holds (at registration, and when a
// matching device is added later); a probe answering 0 binds the device.
// Unregistering calls remove for every bound device (last bound first) and
// returns when all are unbound. Probe and remove run on the caller's thread,
// one device at a time; they may call every function of this header.
//
// Configuration accesses are 1, 2 or 4 bytes, naturally aligned and inside
// the function's configuration space; anything else answers -EINVAL and
// touches nothing. Identity values are read from configuration space when a
// device is added. BAR addresses are assigned by the platform; register BARs
// are reached only through platform_ioremap (mmio.h).
//
// A device handed out by platform_pci_get_device holds a reference that
// platform_pci_dev_put drops; other device pointers are valid while the
// device is on its bus (for a driver: from probe until remove returns).
#pragma once

#include <cstddef>
#include <cstdint>

struct platform_pci_dev;
struct platform_pci_bus;

#define PLATFORM_PCI_ANY_ID 0xFFFFFFFFu
#define PLATFORM_PCI_NUM_BARS 6

struct platform_pci_device_id {
  uint32_t vendor, device, subvendor, subdevice;  // PLATFORM_PCI_ANY_ID matches all
};

// Verdicts of the error handlers.
enum {
  PLATFORM_PCI_ERS_RESULT_NONE = 1,
  PLATFORM_PCI_ERS_RESULT_CAN_RECOVER = 2,
  PLATFORM_PCI_ERS_RESULT_NEED_RESET = 3,
  PLATFORM_PCI_ERS_RESULT_DISCONNECT = 4,
  PLATFORM_PCI_ERS_RESULT_RECOVERED = 5,
};
// Channel states given to error_detected.
enum {
  PLATFORM_PCI_CHANNEL_NORMAL = 1,
  PLATFORM_PCI_CHANNEL_FROZEN = 2,
  PLATFORM_PCI_CHANNEL_PERM_FAILURE = 3,
};

struct platform_pci_error_handlers {
  int (*error_detected)(platform_pci_dev *dev, int state);
  int (*link_reset)(platform_pci_dev *dev);
  int (*slot_reset)(platform_pci_dev *dev);
};

struct platform_pci_driver {
  const char *name;
  const platform_pci_device_id *id_table;  // ends with an all-zero entry
  int (*probe)(platform_pci_dev *dev, const platform_pci_device_id *id);
  void (*remove)(platform_pci_dev *dev);
  void (*shutdown)(platform_pci_dev *dev);
  const platform_pci_error_handlers *err_handler;
};

// ---- drivers ----
// 0, or -EBUSY when the driver is registered already, -EINVAL without a
// name, id table or probe. Probe failures do not fail the registration.
int platform_pci_register_driver(platform_pci_driver *drv);
void platform_pci_unregister_driver(platform_pci_driver *drv);
// The driver bound to a device (NULL when none).
platform_pci_driver *platform_pci_bound_driver(platform_pci_dev *dev);

// System shutdown: calls shutdown of the driver of every bound device.
void platform_pci_shutdown_all(void);
// Error events, as the platform's error recovery would raise them: each calls
// the bound driver's handler and answers its verdict (NONE when the driver
// has no such handler or the device no driver). A DISCONNECT verdict marks
// the device disconnected (see platform_pci_is_disconnected).
int platform_pci_report_error(platform_pci_dev *dev, int state);
int platform_pci_report_link_reset(platform_pci_dev *dev);
int platform_pci_report_slot_reset(platform_pci_dev *dev);
int platform_pci_is_disconnected(platform_pci_dev *dev);

// ---- device state ----
int platform_pci_enable_device(platform_pci_dev *dev);  // sets memory-space decode
void platform_pci_disable_device(platform_pci_dev *dev);  // clears decode and bus mastering
int platform_pci_is_enabled(platform_pci_dev *dev);
void platform_pci_set_master(platform_pci_dev *dev);
void platform_pci_clear_master(platform_pci_dev *dev);
int platform_pci_is_master(platform_pci_dev *dev);
// 0, or -EIO for a mask below 32 bits.
int platform_pci_set_dma_mask(platform_pci_dev *dev, uint64_t mask);
uint64_t platform_pci_dma_mask(platform_pci_dev *dev);
// Claims every present BAR under `owner`: 0, or -EBUSY when claimed already.
int platform_pci_request_regions(platform_pci_dev *dev, const char *owner);
void platform_pci_release_regions(platform_pci_dev *dev);
// Owner of the regions, or NULL when unclaimed.
const char *platform_pci_regions_owner(platform_pci_dev *dev);

// ---- configuration space ----
int platform_pci_read_config(platform_pci_dev *dev, uint32_t offset, unsigned width, uint32_t *value);
int platform_pci_write_config(platform_pci_dev *dev, uint32_t offset, unsigned width, uint32_t value);
uint32_t platform_pci_config_size(platform_pci_dev *dev);

// ---- BARs ----
// Start and end (inclusive) bus addresses; both 0 for an absent BAR.
uint64_t platform_pci_resource_start(platform_pci_dev *dev, int bar);
uint64_t platform_pci_resource_end(platform_pci_dev *dev, int bar);

// ---- identity and location ----
uint16_t platform_pci_vendor(platform_pci_dev *dev);
uint16_t platform_pci_device(platform_pci_dev *dev);
uint16_t platform_pci_subsystem_vendor(platform_pci_dev *dev);
uint16_t platform_pci_subsystem_device(platform_pci_dev *dev);
int platform_pci_domain(platform_pci_dev *dev);
unsigned platform_pci_devfn(platform_pci_dev *dev);  // slot << 3 | function
// "dddd:bb:ss.f", valid while the device exists.
const char *platform_pci_name(platform_pci_dev *dev);
platform_pci_bus *platform_pci_dev_bus(platform_pci_dev *dev);
void *platform_pci_get_drvdata(platform_pci_dev *dev);
void platform_pci_set_drvdata(platform_pci_dev *dev, void *data);
int platform_pci_irq(platform_pci_dev *dev);  // interrupt number of the device

// ---- buses ----
platform_pci_bus *platform_pci_bus_parent(platform_pci_bus *bus);  // NULL for a root bus
platform_pci_dev *platform_pci_bus_self(platform_pci_bus *bus);    // bridge owning it; NULL for a root
int platform_pci_bus_number(platform_pci_bus *bus);

// Next device after `from` (NULL: the first) whose ids match (ANY matches
// all), in bus order. Drops the reference of `from` and takes one on the
// answer.
platform_pci_dev *platform_pci_get_device(uint32_t vendor, uint32_t device, platform_pci_dev *from);
void platform_pci_dev_get(platform_pci_dev *dev);
void platform_pci_dev_put(platform_pci_dev *dev);

// ---- MSI ----
// 0, or -EINVAL when the function has no MSI capability.
int platform_pci_enable_msi(platform_pci_dev *dev);
void platform_pci_disable_msi(platform_pci_dev *dev);
int platform_pci_msi_enabled(platform_pci_dev *dev);

// ---- firmware tables ----
// Maps `len` bytes of the machine's firmware area at physical `phys`
// (uncached) for reading; NULL when outside the modelled area
// (0xE0000..0xFFFFF). The area is zero except for an interrupt routing
// table listing every device that was given a physical slot number.
const void *platform_bios_map(uint64_t phys, size_t len);
void platform_bios_unmap(const void *area);
