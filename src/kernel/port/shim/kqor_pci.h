// PCI glue of the driver: the platform's PCI device as the driver sees it.
//
// The driver never allocates a PCI device; it receives the platform's
// object (kqor_pci_dev) in probe and keeps the pointer until remove.
// Configuration accesses are checked: the offset must be naturally aligned
// for the access and the access must lie inside the function's
// configuration space (256 bytes or 4 KiB); otherwise the call answers
// -EINVAL (-22) and nothing is read or written. kqor_pci_config_read/_write
// are the width-generic forms (1, 2 or 4 bytes) for callers that take the
// width from outside.
//
// Driver tables are registered through kqor_pci_register.h; register
// accessors are in kqor_csr.h, interrupts in kqor_irq.h, DMA in kqor_dma.h
// and kscatter.h.
#pragma once

#include <cstddef>
#include <cstdint>

struct platform_pci_dev;
struct platform_pci_bus;
typedef struct platform_pci_dev kqor_pci_dev;
typedef struct platform_pci_bus kqor_pci_bus;

// ---- device state ----
int kqor_pci_enable_device(kqor_pci_dev *dev);
void kqor_pci_disable_device(kqor_pci_dev *dev);
void kqor_pci_set_master(kqor_pci_dev *dev);
int kqor_pci_set_dma_mask(kqor_pci_dev *dev, uint64_t mask);
int kqor_pci_request_regions(kqor_pci_dev *dev, const char *name);
void kqor_pci_release_regions(kqor_pci_dev *dev);

// ---- interrupts mode ----
int kqor_pci_enable_msi(kqor_pci_dev *dev);
void kqor_pci_disable_msi(kqor_pci_dev *dev);
// Legacy interrupts on (clears bit 10 of the command register) or off (sets
// it); the register is written only when the value changes.
void kqor_brellan_intx(kqor_pci_dev *dev, int enable);

// ---- configuration space: 0 or a negative errno ----
int kqor_pci_read_config_byte(kqor_pci_dev *dev, int where, uint8_t *value);
int kqor_pci_read_config_word(kqor_pci_dev *dev, int where, uint16_t *value);
int kqor_pci_read_config_dword(kqor_pci_dev *dev, int where, uint32_t *value);
int kqor_pci_write_config_byte(kqor_pci_dev *dev, int where, uint8_t value);
int kqor_pci_write_config_word(kqor_pci_dev *dev, int where, uint16_t value);
int kqor_pci_write_config_dword(kqor_pci_dev *dev, int where, uint32_t value);
int kqor_pci_config_read(kqor_pci_dev *dev, uint32_t offset, unsigned width, uint32_t *value);
int kqor_pci_config_write(kqor_pci_dev *dev, uint32_t offset, unsigned width, uint32_t value);
uint32_t kqor_pci_config_size(kqor_pci_dev *dev);

// ---- BARs ----
uint64_t kqor_pci_resource_start(kqor_pci_dev *dev, int bar);
// end - start + 1 as a 32-bit value; 0 when start and end are both 0.
uint32_t kqor_pci_resource_len(kqor_pci_dev *dev, int bar);

// ---- identity and location ----
uint32_t kqor_pci_get_vendor(kqor_pci_dev *dev);
uint32_t kqor_pci_get_devnum(kqor_pci_dev *dev);
uint32_t kqor_pci_get_subsystem_vendor(kqor_pci_dev *dev);
uint32_t kqor_pci_get_subsystem_device(kqor_pci_dev *dev);
uint32_t kqor_pci_get_domain(kqor_pci_dev *dev);
uint32_t kqor_pci_get_bus(kqor_pci_dev *dev);
uint32_t kqor_pci_get_devicenum(kqor_pci_dev *dev);  // slot: bits 3..7 of device-and-function
uint32_t kqor_pci_get_function(kqor_pci_dev *dev);   // bits 0..2
// "dddd:bb:ss.f"
const char *kqor_pci_name(kqor_pci_dev *dev);
void *kqor_pci_get_drvdata(kqor_pci_dev *dev);
void kqor_pci_set_drvdata(kqor_pci_dev *dev, void *data);
// -1: no NUMA information in this port.
int kqor_pci_get_node(kqor_pci_dev *dev);

// ---- hierarchy ----
kqor_pci_bus *kqor_bus_from_pci_dev(kqor_pci_dev *dev);
kqor_pci_bus *kqor_pci_bus_parent(kqor_pci_bus *bus);
kqor_pci_dev *kqor_pci_bus_self(kqor_pci_bus *bus);
int kqor_pci_bus_istop(kqor_pci_bus *bus);  // 1 when the bus has no bridge device
int kqor_pci_bus_number(kqor_pci_bus *bus);

// Next device after `from` (NULL: first) with these ids; each answer holds a
// reference that the next call (or kqor_pci_dev_put) drops.
kqor_pci_dev *kqor_pci_get_device(uint32_t vendor, uint32_t device, kqor_pci_dev *from);
void kqor_pci_dev_put(kqor_pci_dev *dev);
#define KQOR_PCI_ANY_ID 0xFFFFFFFFu

// ---- physical slot ----
// The slot of the device from the machine's interrupt routing table; 0 from
// the device itself climbs to the bridge of its bus, then to the bridge of
// that bus's parent; 0 when none is known.
uint32_t kqor_pci_get_slot(kqor_pci_dev *dev);
// Searches a firmware area for the routing table ("$PIR", version 1.0, size
// above 32 and a multiple of 16) and answers the slot of the first entry for
// (bus, devfn) with a nonzero slot; 0 when none.
uint32_t kqor_pir_find_slot(const uint8_t *area, size_t len, uint32_t bus, uint32_t devfn);

// ---- NUMA override ----
// Looks up "<name>:<node>" in the override list: 0 and the node, or -2
// (ENOENT) when the list is empty, nothing matches or the entry is malformed
// (logged). The list is empty unless a caller sets it.
int kqor_get_numa_node_override(kqor_pci_dev *dev, const char *name, int *node);
// Sets the override list (the texts must outlive their use; NULL/0 empties it).
void kqor_set_numa_node_override_list(const char *const *entries, int count);
