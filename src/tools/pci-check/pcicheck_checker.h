// The bus checker's settings, report log, exit flags and the checks of one
// record's PCI Express capability.
//
// Every report line has a level and an indent: it is printed when the
// verbosity is at least its level (0 always, 1 with -v, 5 for the DEBUG
// lines), after the indent as groups of six spaces. Report lines go to the
// checker's output stream, error messages to its error stream.
//
// The decoders read the record's configuration image, never the device;
// a write goes through the logged write (skipped with `nowrite`) and is
// followed by a logged read back into the image, so the image keeps what
// the device holds afterwards (a failed read back leaves it as it was).
// Exit flags: 1 correctable errors or unsupported requests, 2 non-fatal or
// fatal errors and failed logged accesses.
//
// Walks over capability lists are bounded: the standard list stops at a
// pointer of 0 or 0xFF, at a pointer whose capability would not fit in the
// 256-byte header space, and after 48 steps; the extended list stops at a
// next offset of 0, at one outside 0x100..0xFFC, and after 960 steps.
#pragma once

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>

#include "lib/qor/pci/qor_pcidev.h"
#include "tools/pci-check/pcicheck_port.h"

namespace rux {

struct pcicheck_settings {
  int verbosity = 0;
  int find_all = 0;
  bool ereport = false;
  bool nowrite = false;
  bool retrain = false;
  bool optimize = false;
  int link_disable = -1;  // 1 disable, 0 enable, others leave the link
  int read_request = -1;  // read request size code to set (0..5), -1 none
  bool root = true;       // effective user id 0
};

enum : int { PCICHECK_EXIT_CORRECTABLE = 1, PCICHECK_EXIT_FATAL = 2 };

// Values of the size codes of Max Payload Size and Max Read Request Size.
int pcicheck_size_of_code(unsigned code);
// Slot power limit of a Device Capabilities value: milliwatts, or -1 for a
// reserved value (scale 0, value above 0xF2).
int64_t pcicheck_slot_power_mw(uint32_t device_capabilities);
bool pcicheck_valid_width(unsigned width);
// Image reads (zero past the image).
uint32_t pcicheck_image_read(const pcidev_record &record, uint32_t offset, unsigned bytes);
// Offset of the PCI Express capability found through the standard list of
// the image, 0 when there is none (the capability-list bit is not asked).
uint32_t pcicheck_find_pcie(const pcidev_record &record);

class pci_checker {
 public:
  pci_checker(const pcicheck_settings &settings, pcicheck_config_port &port, FILE *out, FILE *err)
      : s_(settings), port_(port), out_(out), err_(err) {}

  const pcicheck_settings &settings() const { return s_; }
  int exit_flags() const { return flags_; }
  void add_flags(int flags) { flags_ |= flags; }
  FILE *out() const { return out_; }
  FILE *err() const { return err_; }

  void log(int level, int indent, const char *format, ...) __attribute__((format(printf, 4, 5)));

  // Logged accesses: 0, or the error after its message (exit flag 2).
  // Writes do nothing under `nowrite`.
  int read16_logged(const pcidev_record &record, uint32_t offset, uint16_t *value);
  int read32_logged(const pcidev_record &record, uint32_t offset, uint32_t *value);
  int write16_logged(const pcidev_record &record, uint32_t offset, uint16_t value);
  int write32_logged(const pcidev_record &record, uint32_t offset, uint32_t value);

  // Every check of one record, ending with the configuration dump.
  void check_capabilities(pcidev_record &record, bool card, int depth);

  void device_control(pcidev_record &record, uint32_t cap, bool card, int depth);
  void device_status(pcidev_record &record, uint32_t cap, int depth);
  void link_capabilities(pcidev_record &record, uint32_t cap, int depth);
  void slot_power(pcidev_record &record, uint32_t cap, int depth);
  void link_status(pcidev_record &record, uint32_t cap, bool card, int depth);
  void link_control(pcidev_record &record, uint32_t cap, int depth);
  void aer_clear(pcidev_record &record, uint32_t aer, int depth);
  void dump_config(const pcidev_record &record, bool card, bool has_pcie);

 private:
  int logged(bool write, const pcidev_record &record, uint32_t offset, uint32_t width_code, uint32_t *value);
  // Writes a 16- or 32-bit register, then reads it back into the image.
  void update(pcidev_record &record, uint32_t offset, uint32_t width_code, uint32_t value);
  void update16(pcidev_record &record, uint32_t offset, uint16_t value);
  void update32(pcidev_record &record, uint32_t offset, uint32_t value);

  pcicheck_settings s_;
  pcicheck_config_port &port_;
  FILE *out_, *err_;
  int flags_ = 0;
};

}  // namespace rux
