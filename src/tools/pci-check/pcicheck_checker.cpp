/*
 * Decodes the PCI Express registers in a record's configuration image, reports them, clears logged
 * errors and applies the requested control changes. check_capabilities drives the work: it walks
 * the standard capability list, runs the register checks on each PCI Express entry, then clears
 * advanced error status when run as root and finally dumps the image. The checks decode the image
 * alone; a change goes through update, which writes the port and refreshes the image from a read
 * back, so later steps see what the device holds. Detected errors and failed accesses gather in
 * flags_, which becomes the exit status.
 */
#include "tools/pci-check/pcicheck_checker.h"

#include <string.h>

namespace rux {

namespace {

// Byte offsets from the start of the PCI Express capability.
constexpr uint32_t kDeviceCapabilities = 0x04, kDeviceControl = 0x08, kDeviceStatus = 0x0A,
                   kLinkCapabilities = 0x0C, kLinkControl = 0x10, kLinkStatus = 0x12;
// Byte offsets from the start of the advanced error reporting capability.
constexpr uint32_t kAerUncorrectable = 0x04, kAerCorrectable = 0x10;
// Entries are four-byte aligned, so a list without a loop has at most (256 - 64) / 4 = 48 standard
// or (4096 - 256) / 4 = 960 extended entries. The limits end a walk over a circular list.
constexpr int kMaxCapSteps = 48, kMaxExtSteps = 960;

// Null covers both code 0, which the callers pass over silently, and the codes they report as
// invalid.
const char *speed_text(unsigned code) {
  switch (code) {
    case 1: return "2.5";
    case 2: return "5.0";
    case 3: return "8.0";
    default: return nullptr;
  }
}

}  // namespace

// Codes 0 to 5 give 128 << code, so code 2 is 512 bytes; 6 and 7 give -1. The mask keeps the index
// inside the table.
int pcicheck_size_of_code(unsigned code) {
  static const int sizes[8] = {128, 256, 512, 1024, 2048, 4096, -1, -1};
  return sizes[code & 7];
}

int64_t pcicheck_slot_power_mw(uint32_t devcap) {
  static const int64_t scale_mw[4] = {1000, 100, 10, 1};
  uint32_t value = (devcap >> 18) & 0xFF, scale = (devcap >> 26) & 3;
  // At scale 0 the values from 0xF0 on are not plain watts but steps of 25 W from 250 W: 75 gives
  // 75000 mW, 0xF1 gives 250000 + 25000 = 275000 mW. At other scales every value is multiplied, so
  // 250 at scale 1 is 25000 mW.
  if (value <= 0xEF || scale != 0) return int64_t(value) * scale_mw[scale];
  if (value <= 0xF2) return 250000 + int64_t(value - 0xF0) * 25000;
  return -1;
}

bool pcicheck_valid_width(unsigned w) {
  return w == 1 || w == 2 || w == 4 || w == 8 || w == 12 || w == 16 || w == 32;
}

// Assembles the bytes in little-endian order, as configuration space stores them: 0x34 followed by
// 0x12 reads as 0x1234.
uint32_t pcicheck_image_read(const pcidev_record &r, uint32_t offset, unsigned bytes) {
  uint32_t v = 0;
  for (unsigned i = 0; i < bytes; i++)
    if (offset + i < PCIDEV_CONFIG_BYTES) v |= uint32_t(r.config[offset + i]) << (8 * i);
  return v;
}

uint32_t pcicheck_find_pcie(const pcidev_record &r) {
  uint32_t p = r.config[0x34];
  // Stopping at 0xFF keeps p + 1, the next pointer, inside the 256-byte header space. Offset 0 is
  // the header itself, so it can stand for "not found".
  for (int steps = 0; p != 0 && p != 0xFF && p < 0xFF && steps < kMaxCapSteps; steps++) {
    if (r.config[p] == 0x10) return p;
    p = r.config[p + 1];
  }
  return 0;
}

void pci_checker::log(int level, int indent, const char *format, ...) {
  // A suppressed line drops its indent too. Callers that continue a line pass indent 0.
  if (s_.verbosity < level) return;
  for (int i = 0; i < indent; i++) fputs("      ", out_);
  va_list ap;
  va_start(ap, format);
  vfprintf(out_, format, ap);
  va_end(ap);
}

// One logged access of 16 (width code 1) or 32 bits (width code 2); a write
// is skipped under `nowrite`.
int pci_checker::logged(bool write, const pcidev_record &r, uint32_t offset, uint32_t width_code,
                        uint32_t *value) {
  // A skipped write counts as success, so update still reads back and the image keeps the
  // register's unchanged value.
  if (write && s_.nowrite) return 0;
  int rc = write ? port_.write(r, offset, width_code, *value) : port_.read(r, offset, width_code, value);
  if (rc != 0) {
    fprintf(err_, "Error: failed to %s %d bits %s pci device %.32s. (err: %d)\n", write ? "write" : "read",
            width_code == 1 ? 16 : 32, write ? "to" : "from", r.name, rc);
    // A failed access marks the run but does not stop it; the remaining checks go on with the
    // image as it is.
    flags_ |= PCICHECK_EXIT_FATAL;
  }
  return rc;
}

int pci_checker::read16_logged(const pcidev_record &r, uint32_t offset, uint16_t *value) {
  uint32_t v = 0;
  int rc = logged(false, r, offset, 1, &v);
  // On failure the caller's value stays untouched.
  if (rc == 0) *value = uint16_t(v);
  return rc;
}

int pci_checker::read32_logged(const pcidev_record &r, uint32_t offset, uint32_t *value) {
  return logged(false, r, offset, 2, value);
}

int pci_checker::write16_logged(const pcidev_record &r, uint32_t offset, uint16_t value) {
  uint32_t v = value;
  return logged(true, r, offset, 1, &v);
}

int pci_checker::write32_logged(const pcidev_record &r, uint32_t offset, uint32_t value) {
  return logged(true, r, offset, 2, &value);
}

// Stores what the device returns rather than what was written, because error bits clear when
// written as 1 and a device may ignore some bits. The read back happens even if the write failed.
// The memcpy takes the low bytes of back, which on a little-endian host is the order
// pcicheck_image_read expects.
void pci_checker::update(pcidev_record &r, uint32_t offset, uint32_t width_code, uint32_t value) {
  const uint32_t bytes = width_code == 1 ? 2 : 4;
  logged(true, r, offset, width_code, &value);
  uint32_t back = 0;
  if (logged(false, r, offset, width_code, &back) == 0 && offset + bytes <= PCIDEV_CONFIG_BYTES)
    memcpy(r.config + offset, &back, bytes);
}

void pci_checker::update16(pcidev_record &r, uint32_t offset, uint16_t value) { update(r, offset, 1, value); }

void pci_checker::update32(pcidev_record &r, uint32_t offset, uint32_t value) { update(r, offset, 2, value); }

void pci_checker::check_capabilities(pcidev_record &r, bool card, int depth) {
  bool has_pcie = false;
  uint32_t p = r.config[0x34];
  for (int steps = 0; p != 0 && p != 0xFF && steps < kMaxCapSteps; steps++) {
    uint32_t id = r.config[p];
    log(5, depth, "DEBUG: off=%02x val=%02x\n", p, id);
    if (id == 0x10) {
      has_pcie = true;
      log(5, depth, "DEBUG: off starts at 0x%x\n", p);
      // Control settings come before status, and link status is reported before link_control may
      // change the link.
      device_control(r, p, card, depth);
      device_status(r, p, depth);
      link_capabilities(r, p, depth);
      slot_power(r, p, depth);
      link_status(r, p, card, depth);
      if (card) link_control(r, p, depth);
    }
    p = r.config[p + 1];
  }
  if (has_pcie && s_.root) {
    uint32_t off = 0x100;
    // A header holds the id in bits 0-15, the version in bits 16-19 and the next offset in bits
    // 20-31: 0x14010001 is id 1, version 1, next 0x140. 0xFFC is the last offset where a four-byte
    // header still fits.
    for (int steps = 0; off >= 0x100 && off <= 0xFFC && steps < kMaxExtSteps; steps++) {
      uint32_t header = pcicheck_image_read(r, off, 4);
      if ((header & 0xFFFF) == 1 && ((header >> 16) & 0xF) == 1) aer_clear(r, off, depth);
      uint32_t next = header >> 20;
      if (next == 0) break;
      off = next & ~3u;
    }
  }
  dump_config(r, card, has_pcie);
}

void pci_checker::device_control(pcidev_record &r, uint32_t cap, bool card, int depth) {
  uint32_t reg = cap + kDeviceControl;
  log(5, depth, "DEBUG: control off passed as 0x%x\n", cap);
  log(5, depth, "DEBUG: control off read as 0x%x\n", reg);
  // v keeps the value as read and nv collects the changes, so the register is written at most
  // once, and not at all when nothing differs.
  uint16_t v = uint16_t(pcicheck_image_read(r, reg, 2)), nv = v;
  log(1, depth, "  Current control settings: 0x%04x\n", v);
  static const char *const labels[4] = {
      "    Correctable Error Reporting: ", "    Non-Fatal Error Reporting: ", "    Fatal Error Reporting: ",
      "    Unsupported Request Reporting: "};
  // Bits 0 to 3 enable the four kinds of report, in the order of the labels. With ereport they are
  // switched on for every record, not just for cards.
  for (int bit = 0; bit < 4; bit++) {
    log(1, depth, "%s", labels[bit]);
    if (v & (1u << bit)) {
      log(1, 0, "enabled\n");
    } else if (s_.ereport) {
      log(1, 0, "disabled, enabling now\n");
      nv = uint16_t(nv | (1u << bit));
    } else {
      log(1, 0, "disabled\n");
    }
  }
  unsigned read_code = (v >> 12) & 7;
  log(1, depth, "    Payload size: %d\n", pcicheck_size_of_code((v >> 5) & 7));
  log(1, depth, "    Max read size: %d\n", pcicheck_size_of_code(read_code));
  if (card && read_code <= 1)
    log(0, depth, "    WARNING: Performance reduced with max read request size %d\n",
        pcicheck_size_of_code(read_code));
  if (card && s_.optimize) {
    unsigned target = s_.read_request >= 0 ? unsigned(s_.read_request) : 2u;
    // An explicit size is applied even when it lowers the current one; the default, code 2 (512
    // bytes), may only raise it. With v = 0x2810 and a requested code 5, nv becomes 0x0810 |
    // 0x5000 = 0x5810.
    if (s_.read_request >= 0 || target > read_code) {
      log(0, depth, "    Changing max read request size from %d to %d\n", pcicheck_size_of_code(read_code),
          pcicheck_size_of_code(target));
      nv = uint16_t((nv & ~0x7000u) | (target << 12));
    }
  }
  if (nv != v) update16(r, reg, nv);
}

void pci_checker::device_status(pcidev_record &r, uint32_t cap, int depth) {
  uint32_t reg = cap + kDeviceStatus;
  log(5, depth, "DEBUG: status off passed as 0x%x\n", cap);
  log(5, depth, "DEBUG: status off read as 0x%x\n", reg);
  uint16_t v = uint16_t(pcicheck_image_read(r, reg, 2));
  log(1, depth, "  Current status: 0x%04x\n", v);
  struct {
    const char *name;
    int flag;
  } const bits[4] = {{"Correctable Error(s)", PCICHECK_EXIT_CORRECTABLE},
                     {"Non-Fatal Error(s)", PCICHECK_EXIT_FATAL},
                     {"Fatal Error(s)", PCICHECK_EXIT_FATAL},
                     {"Unsupported Request(s)", PCICHECK_EXIT_CORRECTABLE}};
  for (int bit = 0; bit < 4; bit++) {
    if (v & (1u << bit)) {
      log(0, depth, "  * %s: Detected\n", bits[bit].name);
      // Flags are set before the clearing below, so the exit status still tells of errors that
      // were cleared. A status of 0x0009 has bits 0 and 3 set and yields only the correctable
      // flag.
      flags_ |= bits[bit].flag;
    } else {
      log(1, depth, "    %s: None\n", bits[bit].name);
    }
  }
  log(5, depth, "DEBUG val=%x, wrt=%x\n", v, v & 0xFu);
  if (v & 0xF) {
    // The set error bits are write-1-to-clear: writing the value clears them.
    log(5, depth, "DEBUG val=%x, wrt=%x\n", v, v);
    log(0, depth, "    Clearing Errors\n");
    update16(r, reg, v);
    // update has refreshed the image, so this tests the outcome on the device. Under nowrite the
    // bits are still there and are reported as not cleared.
    uint16_t left = uint16_t(pcicheck_image_read(r, reg, 2) & 0xF);
    if (left != 0) log(0, depth, "    Errors 0x%x not cleared\n", left);
  }
}

void pci_checker::link_capabilities(pcidev_record &r, uint32_t cap, int depth) {
  uint32_t reg = cap + kLinkCapabilities;
  log(5, depth, "DEBUG: link_capabilities off passed as 0x%x\n", cap);
  log(5, depth, "DEBUG: link_capabilities off read as 0x%x\n", reg);
  // The low 16 bits hold both fields: 0x0083 is speed code 3 (8.0 Gb/s) and width 8.
  uint32_t v = pcicheck_image_read(r, reg, 2);
  log(1, depth, "  link_capabilities: 0x%08x\n", v);
  unsigned speed = v & 0xF, width = (v >> 4) & 0x3F;
  if (const char *t = speed_text(speed))
    log(1, depth, "    Maximum link speed: %s Gb/s per lane\n", t);
  else if (speed != 0)
    log(0, depth, "    ERROR: invalid maximum link speed (0x%x)\n", speed);
  if (width != 0) {
    if (pcicheck_valid_width(width))
      log(1, depth, "    Maximum link width: %d lanes\n", int(width));
    else
      log(0, depth, "    ERROR: invalid maximum link width: %d lanes\n", int(width));
  }
}

void pci_checker::slot_power(pcidev_record &r, uint32_t cap, int depth) {
  uint32_t reg = cap + kDeviceCapabilities;
  log(5, depth, "DEBUG: power off passed as 0x%x\n", cap);
  log(5, depth, "DEBUG: power off read as 0x%x\n", reg);
  uint32_t v = pcicheck_image_read(r, reg, 4);
  uint32_t value = (v >> 18) & 0xFF, scale = (v >> 26) & 3;
  int64_t mw = pcicheck_slot_power_mw(v);
  // A reserved value shows up only in the debug output, and a limit of 0 prints no report line.
  if (mw < 0) {
    log(5, depth, "DEBUG: power cfg=0x%08x val=0x%08x mult=%d mwatts=%d\n", v, value, 0, 0);
    return;
  }
  log(5, depth, "DEBUG: power cfg=0x%08x val=0x%08x mult=%d mwatts=%d\n", v, value, int(scale), int(mw));
  // Milliwatt precision: 25,050 mW is 25.050 W, not 25.50 W.
  if (mw != 0)
    log(0, depth, "    Slot Power limit: %d.%03dW (%dmw)\n", int(mw / 1000), int(mw % 1000), int(mw));
}

void pci_checker::link_status(pcidev_record &r, uint32_t cap, bool card, int depth) {
  uint32_t reg = cap + kLinkStatus;
  log(5, depth, "DEBUG: link_status off passed as 0x%x\n", cap);
  log(5, depth, "DEBUG: link_status off read as 0x%x\n", reg);
  uint32_t v = pcicheck_image_read(r, reg, 2);
  log(1, depth, "  Current link_status: 0x%08x\n", v);
  // Same layout as in the link capabilities, but for the link as it runs now: 0x1021 is speed code
  // 1 and width 2, which on a card brings the warning about lanes.
  unsigned speed = v & 0xF, width = (v >> 4) & 0x3F;
  if (const char *t = speed_text(speed))
    log(1, depth, "    Link speed: %s Gb/s per lane\n", t);
  else if (speed != 0)
    log(0, depth, "    ERROR: invalid link speed (value 0x%x)\n", speed);
  if (width != 0) {
    if (pcicheck_valid_width(width)) {
      log(1, depth, "    Link width is %d lanes\n", int(width));
      if (card && width <= 2) log(0, depth, "    WARNING: All PCIe lanes are not in service.\n");
    } else {
      log(0, depth, "    ERROR: invalid link width (value 0x%x)\n", width);
    }
  }
}

void pci_checker::link_control(pcidev_record &r, uint32_t cap, int depth) {
  uint32_t reg = cap + kLinkControl;
  log(5, depth, "DEBUG: link_control off passed as 0x%x\n", cap);
  log(5, depth, "DEBUG: link_control off read as 0x%x\n", reg);
  uint16_t v = uint16_t(pcicheck_image_read(r, reg, 2)), nv = v;
  log(1, depth, "  Current link_control: 0x%08x\n", v);
  // Bit 0x10 disables the link and 0x20 asks for a retrain. Settings other than 0 and 1 leave the
  // disable bit as it was read.
  if (s_.link_disable == 1) {
    log(0, depth, "    Disabling link\n");
    nv = uint16_t(nv | 0x10);
  } else if (s_.link_disable == 0) {
    log(0, depth, "    Enabling link\n");
    nv = uint16_t(nv & ~0x10u);
  } else {
    log(1, depth, "    Not modifying link enabled state\n");
  }
  if (s_.retrain) {
    log(0, depth, "    Forcing retrain of link\n");
    nv = uint16_t(nv | 0x20);
  } else {
    log(1, depth, "    Not forcing retrain of link\n");
  }
  log(5, depth, "DEBUG: writing 0x%x\n", nv);
  // The retrain bit reads as 0, so a retrain request makes nv differ and is written: 0x0040
  // becomes 0x0060. Disabling a link that is already disabled causes no write on its own.
  if (nv != v) update16(r, reg, nv);
}

// Both status registers clear the bits that are written as 1, so writing the image value back
// clears the errors seen there and leaves any that arrived since. Errors found here are reported
// without setting an exit flag.
void pci_checker::aer_clear(pcidev_record &r, uint32_t aer, int depth) {
  uint32_t u = pcicheck_image_read(r, aer + kAerUncorrectable, 4);
  if (u != 0) {
    log(0, depth, "    clearing uncorr_err_status_reg (0x%x)\n", u);
    update32(r, aer + kAerUncorrectable, u);
  }
  uint32_t c = pcicheck_image_read(r, aer + kAerCorrectable, 4);
  if (c != 0) {
    log(0, depth, "    clearing corr_err_status_reg (0x%x)\n", c);
    update32(r, aer + kAerCorrectable, c);
  }
}

void pci_checker::dump_config(const pcidev_record &r, bool card, bool has_pcie) {
  if (s_.verbosity < 2) return;
  // Cards get the full 4096 bytes from verbosity 2; other devices need a PCI Express capability
  // and verbosity 3, and otherwise show the first 256.
  uint32_t bytes = card || (has_pcie && s_.verbosity >= 3) ? 4096u : 256u;
  bool in_zero_run = false;
  for (uint32_t line = 0; line < bytes; line += 16) {
    bool zero = true;
    for (uint32_t i = 0; i < 16; i++) zero = zero && r.config[line + i] == 0;
    if (zero) {
      // A run of all-zero lines collapses into one "*": if 0x040 to 0x0f0 are zero, twelve lines
      // become one. Repeated lines with other contents are printed in full.
      if (!in_zero_run) fputs("*\n", out_);
      in_zero_run = true;
      continue;
    }
    in_zero_run = false;
    fprintf(out_, "%03x:", line);
    for (uint32_t i = 0; i < 16; i++) fprintf(out_, " %02x", r.config[line + i]);
    fputc('\n', out_);
  }
}

}  // namespace rux
