// Register access of one card: its control and status registers and its
// PCI configuration space, for the tools that work below the storage layer.
//
// A register object (csr_t) reaches one card's register file through the
// card's control device: every access is one register or configuration
// ioctl that the driver carries out on its own mapping ("ioctl mode";
// `base` is null). Mapping the register BAR into the process is refused on
// this system (the portability seam never offers physical memory to the
// library), so no object is ever in mapped mode.
//
// Register offsets are relative to the controller window (BAR + 0x8000).
// On a card whose controller registers cannot be read directly, the driver
// performs the windowed read (window select 0xFFC, data 0x3C) under its own
// lock for every register read it is asked for: the library never drives
// the window itself, so its reads can neither race the driver's nor make
// the driver read the wrong register. `indirect` therefore stays 0.
//
// Failures are errors, never values: a read answers 0 and the value, or -1
// with errno (the value untouched); writes answer 0 or -1 with errno. Init
// messages go to standard error. An object is used by one thread at a time.
#pragma once

#include <stdint.h>

#include "lib/qor/pci/qor_pcidev.h"
#include "lib/qor/uwyc_control.h"

extern "C" {

#define CSR_CTRL_OFFSET 0x8000u
#define CSR_DMA0_OFFSET 0x0000u
#define CSR_DMA1_OFFSET 0x2000u
#define CSR_PCIE_OFFSET 0x4000u
#define CSR_IOCTL_LENGTH 0x10000u

#define CSR_REG_REVISION 0x0D0u
#define CSR_REG_FW_VERSION 0x1208u
#define CSR_REG_REVISION_EXT 0x120Cu
#define CSR_REVISION_IN_EXT 105900u  /* 0xD0 value: the revision is 0x120C + 100000 */
#define CSR_NOT_SET 0xCAFECAFEu      /* 0xD0 value: the revision is 0x120C itself */
#define CSR_MIN_REVISION 109322u
#define CSR_MIN_FW_VERSION 0x70040Du /* 7.1.13 */
#define CSR_MAX_FW_VERSION 0x7007FFu /* below 7.2.0 */

typedef struct csr_t {
  volatile uint8_t *base; /* null: ioctl mode */
  uintptr_t ctrl, dma0, dma1, pcie; /* window offsets in the BAR */
  int fd;
  uint8_t indirect;
  uint32_t length;
  uwyc_control_device *device;
  uint32_t owns_device; /* 1: csr_fini closes `device` */
} csr_t;

// Opens /dev/wyc<n> or `path` (owned by the object) and sets the object up;
// 0, or -1 after "error: unable to open device %d" / "error: unable to open %s".
int csr_init_by_index(unsigned n, csr_t *csr);
int csr_init_by_name(const char *path, csr_t *csr);
// Sets the object up over an open control device it does not own.
int csr_init_by_device(uwyc_control_device *device, csr_t *csr);
int csr_init_by_device_helper(uwyc_control_device *device, csr_t *csr, uint32_t owns);
// Sets the object up for a function found by the bus checker: its name
// field when set, else /dev/wyc<control_number>. Owned by the object.
// 0, or -1 after "error: cannot stat %s.  Is halvoria-rux loaded?" or
// "unable to open device %s".
int csr_init_by_pcidev(const pcidev_record *record, csr_t *csr);
// Ends the object; an owned control device is closed (always, also when
// the driver has gone meanwhile). Safe on an ended object.
void csr_fini(csr_t *csr);
void csr_unmap(csr_t *csr);

int csr_read32(csr_t *csr, uint32_t reg, uint32_t *value);
int csr_write32(csr_t *csr, uint32_t reg, uint32_t value);

// The firmware gate of the tools: 0 when the card's firmware is usable,
// -1 after a message naming `tool` (a failed read is reported as such).
int csr_check_firmware_version(const char *tool, csr_t *csr);
// The card's revision number (0xD0, or 0x120C as described above): 0 or -1.
int csr_read_revision(csr_t *csr, uint32_t *revision);

// One request each on a control device; BAR addresses for the CSR ones.
int uwyc_csr_read32(uint32_t address, int fd, uint32_t *value);
int uwyc_csr_read64(uint32_t address, int fd, uint64_t *value);
int uwyc_csr_write32(uint32_t value, uint32_t address, int fd);
int uwyc_csr_write64(uint64_t value, uint32_t address, int fd);
// Configuration space of the card behind `fd`; width code 0 byte, 1 half
// word, 2 word (others: -1 with EINVAL, nothing sent). The driver's failure
// answer (status word 0) is an error too (EIO when errno says nothing).
// The driver always serves the card behind `fd`; the request's PCI address
// words are filled from `at` (the function the caller means), zero when it
// is null.
typedef struct uwyc_pci_address {
  uint16_t domain;
  uint8_t bus, device, function;
} uwyc_pci_address;
int uwyc_pci_config_read(uint32_t offset, uint32_t width_code, int fd, uint32_t *value);
int uwyc_pci_config_write(uint32_t value, uint32_t offset, uint32_t width_code, int fd);
int uwyc_pci_config_read_at(const uwyc_pci_address *at, uint32_t offset, uint32_t width_code, int fd,
                            uint32_t *value);
int uwyc_pci_config_write_at(const uwyc_pci_address *at, uint32_t value, uint32_t offset, uint32_t width_code,
                             int fd);
}
