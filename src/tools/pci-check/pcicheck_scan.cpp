/*
 * Collects PCI functions from the control devices into a table, totals their cards and bandwidth,
 * and prints the report. The scan stores a configuration image per function, and the card test and
 * bandwidth figures are taken from that image. The sum and the walk both visit the records through
 * the same ordering function. The sum has to run before the walk, which reads the card count and
 * the needed bandwidth from the table.
 */
#include "tools/pci-check/pcicheck_scan.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include "abi/pci/ids.h"
#include "lib/qor/csr/qor_csr.h"
#include "lib/qor/qor_port.h"
#include "lib/qor/uwyc_control.h"

namespace rux {

namespace {

uint64_t key_of(const pcidev_record &r) {
  // Comparing two keys compares domain, bus, device and function in that order: 0000:03:00.1 gives
  // 0x030001.
  return uint64_t(r.domain) << 24 | uint64_t(r.bus) << 16 | uint64_t(r.device) << 8 | r.function;
}

void clear_root(pcidev_record *root) {
  memset(root, 0, sizeof *root);
  snprintf(root->name, sizeof root->name, "0000:00:00.0");
}

}  // namespace

bool pcicheck_is_card(const pcidev_record &r) {
  return pcicheck_image_read(r, 0x00, 2) == kqor_pci_maker_vendor() && r.config[0x0E] == 0 &&
         pcicheck_image_read(r, 0x02, 2) <= 0x2FFF;
}

uint32_t pcicheck_link_bandwidth(const pcidev_record &r, bool needed) {
  // Bit 4 of the status register says that a capability list exists; without it there is no chain
  // to search.
  if (!(r.config[0x06] & 0x10)) return 0;
  uint32_t cap = pcicheck_find_pcie(r);
  if (cap == 0) return 0;
  uint32_t v = pcicheck_image_read(r, cap + (needed ? 0x0C : 0x12), 2);
  // The low four bits are the speed code and the next six the lane count: 0x83 is speed 3 with 8
  // lanes, so 8 * 1000 = 8000 MB/s.
  uint32_t speed = v & 0xF, width = (v >> 4) & 0x3F;
  switch (speed) {
    case 1: return width * 250;
    case 2: return width * 500;
    case 3: return width * 1000;
    default: return 0;
  }
}

int pcicheck_read_function(const char *path, uint32_t index, pcidev_record *r) {
  uwyc_control_device *dev = uwyc_open_control_device(path, nullptr);
  if (dev == nullptr) return ENODEV;
  memset(r, 0, sizeof *r);
  r->index = index;
  snprintf(r->name, sizeof r->name, "%s", path);
  int rc = 0;
  norwyn_ioctl_pci_info_t info;
  if (uwyc_get_pci_info(dev->fd, &info) != 0) {
    rc = errno != 0 ? errno : EIO;
  } else {
    r->domain = 0;
    r->bus = info.bus;
    r->device = info.device;
    r->function = info.function;
    const uwyc_pci_address at{r->domain, r->bus, r->device, r->function};
    for (uint32_t off = 0; off < PCIDEV_CONFIG_BYTES; off += 4) {
      uint32_t v = 0;
      if (uwyc_pci_config_read_at(&at, off, 2, dev->fd, &v) != 0) {
        // The first error is the one reported. Reading goes on, and a word that failed stays zero
        // from the memset.
        if (rc == 0) rc = errno != 0 ? errno : EIO;
        continue;
      }
      memcpy(r->config + off, &v, 4);
    }
  }
  uwyc_close_control_device(dev, nullptr);
  return rc;
}

int pcicheck_scan(pcicheck_table *t, FILE *out) {
  t->records.assign(1, pcidev_record{});
  clear_root(&t->records[0]);
  for (unsigned n = 0; n <= 255 && t->records.size() < kPcicheckMaxRecords; n++) {
    char path[64];
    uwyc_device_path(n, path, sizeof path);
    struct stat st;
    // A missing node is passed over, but a node that exists and cannot be opened or read ends the
    // scan.
    if (stat(qor_resolve_path(path).c_str(), &st) != 0) continue;
    pcidev_record r;
    int rc = pcicheck_read_function(path, uint32_t(t->records.size()), &r);
    if (rc != 0) {
      fprintf(out, "Error (%d) getting pci information\n", rc);
      t->records.resize(1);
      clear_root(&t->records[0]);
      return rc;
    }
    // Key 0 is the root's own address, so this function replaces record 0 and the table does not
    // grow.
    if (key_of(r) == 0) {
      r.index = 0;
      t->records[0] = r;
      continue;
    }
    r.vendor_id = uint16_t(pcicheck_image_read(r, 0x00, 2));
    r.device_id = uint16_t(pcicheck_image_read(r, 0x02, 2));
    r.subsystem_vendor_id = uint16_t(pcicheck_image_read(r, 0x2C, 2));
    r.subsystem_id = uint16_t(pcicheck_image_read(r, 0x2E, 2));
    t->records.push_back(r);
  }
  return 0;
}

// Each round picks the smallest key above the previous one, and index 0 means nothing was found.
// Keys 5, 3, 5 at indexes 1 to 3 give the order 2, 1: the second 5 is no longer above the previous
// key.
std::vector<size_t> pcicheck_order(const pcicheck_table &t) {
  std::vector<size_t> order;
  bool first = true;
  uint64_t previous = 0;
  for (;;) {
    size_t best = 0;
    for (size_t i = 1; i < t.records.size(); i++) {
      uint64_t k = key_of(t.records[i]);
      if (!first && k <= previous) continue;
      if (best == 0 || k < key_of(t.records[best])) best = i;
    }
    if (best == 0) return order;
    order.push_back(best);
    previous = key_of(t.records[best]);
    first = false;
  }
}

void pcicheck_sum(pcicheck_table *t) {
  t->needed_bandwidth = 0;
  t->card_count = 0;
  for (size_t i : pcicheck_order(*t)) {
    const pcidev_record &r = t->records[i];
    if (pcicheck_is_card(r)) t->card_count++;
    // Functions of one device share its link, so it is counted through function 0 alone.
    if (r.function == 0) t->needed_bandwidth += pcicheck_link_bandwidth(r, true);
  }
}

void pcicheck_walk(pci_checker &c, pcicheck_table *t) {
  if (t->card_count != 0 || c.settings().find_all != 0) {
    c.log(0, 0, "\n");
    c.log(0, 0, "Root Bridge PCIe %d MB/sec needed max\n", int(t->needed_bandwidth));
    c.check_capabilities(t->records[0], false, 0);
  }
  for (size_t i : pcicheck_order(*t)) {
    pcidev_record &r = t->records[i];
    if (pcicheck_is_card(r)) {
      c.log(0, 0, "\n");
      c.log(0, 1, "Brellan %04x:%02x:%02x.%x (%04x) ", r.domain, r.bus, r.device, r.function, r.device_id);
      if (!c.settings().root) continue;
      csr_t csr;
      // Zeroing makes the device pointer test before the unmap valid when the init fails.
      memset(&csr, 0, sizeof csr);
      if (csr_init_by_pcidev(&r, &csr) != 0) {
        c.log(0, 0, "\n");
      } else {
        uint32_t revision = 0;
        if (csr_read_revision(&csr, &revision) == 0) {
          c.log(0, 0, "Firmware %d\n", int(revision));
        } else {
          // Saved first, because the log call below may change errno.
          int e = errno;
          c.log(0, 0, "\n");
          fprintf(c.err(), "Error: failed to read the firmware version of %.32s. (err: %d)\n", r.name, e);
          c.add_flags(PCICHECK_EXIT_FATAL);
        }
      }
      c.check_capabilities(r, true, 1);
      if (csr.device != nullptr) csr_unmap(&csr);
    } else if (c.settings().find_all != 0) {
      c.log(0, 0, "\n");
      c.log(0, 1, "Device %04x:%02x:%02x.%x (%04x:%04x)\n", r.domain, r.bus, r.device, r.function, r.vendor_id,
            r.device_id);
      c.check_capabilities(r, false, 1);
    }
  }
}

}  // namespace rux
