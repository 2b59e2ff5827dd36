/*
 * Reads and writes device registers and PCI configuration space by sending request records to the
 * driver through ioctl. The lower functions take a plain descriptor and an absolute address; the
 * csr_t functions sit on top and add the control offset to a register number. A csr_t must first
 * be set up by one of the init functions, which either borrow an open device or open and own one,
 * and csr_fini ends its use. Calls return 0 or -1, and failed requests leave a reason in errno.
 * The firmware check builds on the same register reads.
 */
#include "lib/qor/csr/qor_csr.h"

#include <assert.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "lib/qor/qor_port.h"

namespace {

// Zeroes the record first so that unset fields reach the driver as 0. The width is a code, not a
// byte count: 2 stands for 32 bits and 3 for 64.
norwyn_ioctl_reg_t csr_record(uint32_t address, uint32_t width) {
  norwyn_ioctl_reg_t r;
  memset(&r, 0, sizeof r);
  r.offset = address;
  r.width = width;
  r.owner = (uint32_t)os_getpid();
  return r;
}

// Clears errno so that an old value cannot pass for the cause of this failure. A failure that sets
// none is reported as EIO, which lets callers print errno after a -1.
int request(int fd, uint32_t code, norwyn_ioctl_reg_t *r) {
  errno = 0;
  int rc = uwyc_ioctl_checked(fd, qor_dev_ioctl(fd, code, r));
  if (rc != 0 && errno == 0) errno = EIO;
  return rc == 0 ? 0 : -1;
}

// The descriptor is copied from the device, so it is usable only while that device stays open.
void setup_ioctl_mode(csr_t *csr, uwyc_control_device *device) {
  csr->base = nullptr;
  csr->fd = device->fd;
  csr->length = CSR_IOCTL_LENGTH;
  csr->ctrl = CSR_CTRL_OFFSET;
  csr->dma0 = CSR_DMA0_OFFSET;
  csr->dma1 = CSR_DMA1_OFFSET;
  csr->pcie = CSR_PCIE_OFFSET;
  // The driver reads the window for us (see the header).
  csr->indirect = 0;
}

// Splits a packed version into three 10-bit fields. For example, 7341069 is 7 * 1048576 + 1 * 1024
// + 13 and unpacks to 7.1.13.
void unpack(uint32_t word, int *major, int *minor, int *micro) {
  *major = int((word >> 20) & 0x3FF);
  *minor = int((word >> 10) & 0x3FF);
  *micro = int(word & 0x3FF);
}

}  // namespace

extern "C" {

int uwyc_csr_read32(uint32_t address, int fd, uint32_t *value) {
  norwyn_ioctl_reg_t r = csr_record(address, 2);
  if (request(fd, NORWYN_IOCTL_CSR_READ, &r) != 0) return -1;
  *value = (uint32_t)r.value;
  return 0;
}

int uwyc_csr_read64(uint32_t address, int fd, uint64_t *value) {
  norwyn_ioctl_reg_t r = csr_record(address, 3);
  if (request(fd, NORWYN_IOCTL_CSR_READ, &r) != 0) return -1;
  *value = r.value;
  return 0;
}

// The value comes first and the address second, the reverse of csr_write32; both are 32-bit
// integers, so the compiler won't catch a swap.
int uwyc_csr_write32(uint32_t value, uint32_t address, int fd) {
  norwyn_ioctl_reg_t r = csr_record(address, 2);
  r.value = value;
  return request(fd, NORWYN_IOCTL_CSR_WRITE, &r);
}

int uwyc_csr_write64(uint64_t value, uint32_t address, int fd) {
  norwyn_ioctl_reg_t r = csr_record(address, 3);
  r.value = value;
  return request(fd, NORWYN_IOCTL_CSR_WRITE, &r);
}

// Prepares a configuration space record. Width codes 0, 1 and 2 mean 1, 2 and 4 bytes; larger
// codes fail with EINVAL before the driver is called. A null address leaves domain, bus, device
// and function at 0.
static int config_request(const uwyc_pci_address *at, uint32_t offset, uint32_t width_code,
                          norwyn_ioctl_reg_t *r) {
  if (width_code > 2) {
    errno = EINVAL;
    return -1;
  }
  memset(r, 0, sizeof *r);
  if (at != nullptr) {
    r->domain = at->domain;
    r->bus = at->bus;
    r->device = at->device;
    r->function = at->function;
  }
  r->offset = offset;
  r->width = width_code;
  r->status = 1;
  return 0;
}

int uwyc_pci_config_read(uint32_t offset, uint32_t width_code, int fd, uint32_t *value) {
  return uwyc_pci_config_read_at(nullptr, offset, width_code, fd, value);
}

int uwyc_pci_config_write(uint32_t value, uint32_t offset, uint32_t width_code, int fd) {
  return uwyc_pci_config_write_at(nullptr, value, offset, width_code, fd);
}

int uwyc_pci_config_read_at(const uwyc_pci_address *at, uint32_t offset, uint32_t width_code, int fd,
                            uint32_t *value) {
  norwyn_ioctl_reg_t r;
  if (config_request(at, offset, width_code, &r) != 0) return -1;
  if (request(fd, NORWYN_IOCTL_PCI_CONFIG_READ, &r) != 0) return -1;
  // The ioctl can succeed while the access itself does not: the record goes out with status 1, and
  // a different status on return counts as EIO.
  if (r.status != 1) {
    errno = EIO;
    return -1;
  }
  // Drops bits beyond the requested width: with code 1, 0x12345678 becomes 0x5678.
  uint32_t mask = width_code == 0 ? 0xFFu : width_code == 1 ? 0xFFFFu : 0xFFFFFFFFu;
  *value = (uint32_t)r.value & mask;
  return 0;
}

int uwyc_pci_config_write_at(const uwyc_pci_address *at, uint32_t value, uint32_t offset, uint32_t width_code,
                             int fd) {
  norwyn_ioctl_reg_t r;
  if (config_request(at, offset, width_code, &r) != 0) return -1;
  r.value = value;
  if (request(fd, NORWYN_IOCTL_PCI_CONFIG_WRITE, &r) != 0) return -1;
  if (r.status != 1) {
    errno = EIO;
    return -1;
  }
  return 0;
}

// Common end of the init functions. owns decides whether csr_fini closes the device; with 0 it
// stays the caller's to close, and it must outlive the csr_t.
int csr_init_by_device_helper(uwyc_control_device *device, csr_t *csr, uint32_t owns) {
  assert(csr != nullptr && device != nullptr);
  memset(csr, 0, sizeof *csr);
  csr->device = device;
  csr->owns_device = owns;
  setup_ioctl_mode(csr, device);
  return 0;
}

int csr_init_by_device(uwyc_control_device *device, csr_t *csr) {
  return csr_init_by_device_helper(device, csr, 0);
}

int csr_init_by_index(unsigned n, csr_t *csr) {
  assert(csr != nullptr);
  uwyc_control_device *device = uwyc_open_control_device_by_number(n, nullptr);
  if (device == nullptr) {
    fprintf(stderr, "error: unable to open device %d\n", (int)n);
    return -1;
  }
  // The device was opened here, so the csr_t owns it and csr_fini will close it.
  return csr_init_by_device_helper(device, csr, 1);
}

int csr_init_by_name(const char *path, csr_t *csr) {
  assert(csr != nullptr && path != nullptr);
  uwyc_control_device *device = uwyc_open_control_device(path, nullptr);
  if (device == nullptr) {
    fprintf(stderr, "error: unable to open %s\n", path);
    return -1;
  }
  return csr_init_by_device_helper(device, csr, 1);
}

// Uses the record's name if it has one, and otherwise builds the path from the control number.
int csr_init_by_pcidev(const pcidev_record *record, csr_t *csr) {
  assert(csr != nullptr && record != nullptr);
  char path[PCIDEV_NAME_LENGTH + 1];
  if (record->name[0] != '\0') {
    // Copies the full field and adds the terminator itself, so a name that fills the field without
    // a zero byte still ends properly.
    memcpy(path, record->name, PCIDEV_NAME_LENGTH);
    path[PCIDEV_NAME_LENGTH] = '\0';
  } else {
    uwyc_device_path(record->control_number, path, sizeof path);
  }
  struct stat st;
  // Checked before opening so that a missing device node gets its own hint about the driver.
  if (stat(qor_resolve_path(path).c_str(), &st) != 0) {
    fprintf(stderr, "error: cannot stat %s.  Is halvoria-rux loaded?\n", path);
    return -1;
  }
  uwyc_control_device *device = uwyc_open_control_device(path, nullptr);
  if (device == nullptr) {
    fprintf(stderr, "unable to open device %s \n", path);
    return -1;
  }
  return csr_init_by_device_helper(device, csr, 1);
}

void csr_fini(csr_t *csr) {
  assert(csr != nullptr);
  // Closes an owned device only. Clearing the pointer afterwards makes a second call harmless and
  // makes later csr_read32 and csr_write32 calls fail with EBADF.
  if (csr->owns_device && csr->device != nullptr) uwyc_close_control_device(csr->device, nullptr);
  csr->device = nullptr;
  csr->owns_device = 0;
  csr->fd = 0;
}

void csr_unmap(csr_t *csr) { csr_fini(csr); }

int csr_read32(csr_t *csr, uint32_t reg, uint32_t *value) {
  assert(csr != nullptr && value != nullptr);
  // The device pointer is the test for a live handle; the descriptor can't serve, because csr_fini
  // sets it to 0, which is a valid descriptor number.
  if (csr->device == nullptr) {
    errno = EBADF;
    return -1;
  }
  return uwyc_csr_read32((uint32_t)csr->ctrl + reg, csr->fd, value);
}

int csr_write32(csr_t *csr, uint32_t reg, uint32_t value) {
  assert(csr != nullptr);
  if (csr->device == nullptr) {
    errno = EBADF;
    return -1;
  }
  return uwyc_csr_write32(value, (uint32_t)csr->ctrl + reg, csr->fd);
}

// Falls back to the extended register when the main one holds one of two marker values. With
// CSR_REVISION_IN_EXT, an extended value of 25 gives 100025; with CSR_NOT_SET it is taken as is.
// The output is written only on success.
int csr_read_revision(csr_t *csr, uint32_t *revision) {
  uint32_t r = 0, ext = 0;
  if (csr_read32(csr, CSR_REG_REVISION, &r) != 0) return -1;
  if (r == CSR_REVISION_IN_EXT || r == CSR_NOT_SET) {
    if (csr_read32(csr, CSR_REG_REVISION_EXT, &ext) != 0) return -1;
    r = r == CSR_REVISION_IN_EXT ? ext + 100000u : ext;
  }
  *revision = r;
  return 0;
}

int csr_check_firmware_version(const char *tool, csr_t *csr) {
  uint32_t revision = 0, version = 0;
  if (csr_read_revision(csr, &revision) != 0 || csr_read32(csr, CSR_REG_FW_VERSION, &version) != 0) {
    // Saved at once, before later calls can change errno.
    int e = errno;
    fprintf(stderr, "%s: Unable to read the firmware version: %s\n", tool, os_strerror(e));
    return -1;
  }
  if (revision < CSR_MIN_REVISION) {
    fprintf(stderr, "%s: Firmware version %u or greater is required. Current firmware version is %u.\n", tool,
            CSR_MIN_REVISION, revision);
    return -1;
  }
  int major, minor, micro;
  unpack(version, &major, &minor, &micro);
  // Packed versions compare correctly as plain integers because the major number sits in the
  // highest bits. The numbers in the message are typed in by hand, so they must be changed
  // together with the constant.
  if (version < CSR_MIN_FW_VERSION) {
    fprintf(stderr,
            "%s: Minimum firmware version supported is %d.%d.%d. Current firmware version is %d.%d.%d.\n", tool,
            7, 1, 13, major, minor, micro);
    return -1;
  }
  if (version > CSR_MAX_FW_VERSION) {
    fprintf(stderr, "%s: Unsupported firmware version %d.%d.%d detected, version must be less than %d.%d.%d.\n",
            tool, major, minor, micro, 7, 2, 0);
    return -1;
  }
  return 0;
}
}
