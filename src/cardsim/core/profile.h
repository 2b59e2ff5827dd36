// Profile of a model card: the identity and shape that survive a power cycle.
//
// Kept as the text file "profile" in the card directory: one "key = value"
// per line, '#' starts a comment, numbers in decimal or 0x-hex. A directory
// without a profile gets the defaults (written out on first use). Keys this
// frame does not know are kept verbatim in `extra` so that later model
// components can keep their own settings in the same file (get_u64 /
// get_string with a default); save() writes them back unchanged.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace cardsim {

struct Profile {
  // PCI function
  uint16_t vendor;            // pci.vendor (the maker's id by default)
  uint16_t device;            // pci.device
  uint16_t subsystem_vendor;  // pci.subsystem_vendor
  uint16_t subsystem_device;  // pci.subsystem_device
  uint8_t revision;           // pci.revision
  int register_bar;           // pci.register_bar: 0 or 5
  uint32_t bar_size;          // pci.bar_size: power of two >= 0x20000
  int slot;                   // pci.slot: physical slot in the firmware table, 0 none
  bool msi;                   // pci.msi: the function has an MSI capability
  uint8_t link_speed_max;     // pci.link_speed_max: 1 2.5 GT/s, 2 5 GT/s, 3 8 GT/s
  uint8_t link_width_max;     // pci.link_width_max: lanes
  uint8_t link_speed;         // pci.link_speed: negotiated
  uint8_t link_width;         // pci.link_width: negotiated
  uint32_t slot_power_mw;     // pci.slot_power_mw: captured slot power limit of the card
  int switch_levels;          // pci.switch_levels: 1 downstream port, 2 upstream + downstream
  uint16_t bridge_device;     // bridge.device: device id of the switch ports
  uint32_t bridge_slot_power_mw;  // bridge.slot_power_mw: slot power of the downstream port

  // Board
  uint64_t serial;  // serial

  // NAND geometry (read by the NAND model)
  uint32_t banks;           // geometry.banks
  uint32_t pads_per_bank;   // geometry.pads_per_bank
  uint32_t eb_count;        // geometry.eb_count
  uint32_t pages_per_eb;    // geometry.pages_per_eb
  uint32_t page_bytes;      // geometry.page_bytes

  // Controller firmware
  uint32_t fw_version;        // firmware.version: register 0x1208
  uint32_t fw_revision;       // firmware.revision: register 0x120C
  uint32_t controller_revision;  // firmware.controller_revision: register 0xD0
  uint32_t fw_kind;           // firmware.kind: low 7 bits of register 0x1200
  uint32_t pipelines;         // firmware.pipelines: 1 or 2 (register 0x1240)
  bool indirect;              // firmware.indirect: controller reads through the window

  std::map<std::string, std::string> extra;

  // Defaults for the card numbered `index` (the serial differs per index):
  // a card whose identity PROM carries the part's bus clock
  // (identity.clock_period_ps) and whose NAND keeps each ECC chunk's check
  // bytes (nand.check_bytes), so the driver's data path runs on it. A test
  // of the plain layout or of a clockless PROM sets those keys itself.
  static Profile defaults(int index);

  // Parses `text`; false with a message naming the line on a bad line or value.
  bool parse(const std::string &text, std::string *error);
  std::string to_text() const;
  bool load(const std::string &path, std::string *error);
  bool save(const std::string &path, std::string *error) const;

  // The fault rules of the profile ("fault.<n> = <rule>", faults.h), in the
  // order of n. parse() refuses a line whose rule does not parse.
  std::vector<std::string> fault_rules() const;

  uint64_t get_u64(const std::string &key, uint64_t fallback) const;
  std::string get_string(const std::string &key, const std::string &fallback) const;
  void set(const std::string &key, const std::string &value) { extra[key] = value; }
};

}  // namespace cardsim
