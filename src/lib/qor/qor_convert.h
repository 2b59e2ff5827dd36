// Value conversions shared by the attribute loaders and the product classes:
// PCIe bandwidth arithmetic, bit tests, code mappings, firmware version
// comparison and text forms of identifiers. Pure functions; the two
// bandwidth constants are computed once at start-up.
#pragma once

#include <cstdint>
#include <string>

namespace rux {

struct fw_version {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t micro = 0;
  uint32_t revision = 0;
  int32_t format = -1;  // -1 invalid, 2 a single number (revision only)

  // 1 when other is newer, 0 equal, -1 older or other invalid.
  int compare(const fw_version &other, bool mask_revisions) const;
};

}  // namespace rux

// Link-speed code 1, 2, 3 -> index 0, 1, 2.
bool pcie_speed_index(uint32_t code, uint32_t *index);
// MB/s of a link: lanes x rate x efficiency / 8 x 1000 (0 for a bad index).
float pcie_bandwidth_mbps(uint32_t speed_index, uint32_t lanes);
// 2 when required <= actual, else 1 when actual >= minimum, else 0.
uint32_t pcie_bandwidth_compatibility(float actual, float minimum, float required);
extern const float pcie_default_required_mbps;  // bandwidth(0, 4)
extern const float pcie_minimum_mbps;           // bandwidth(0, 1)
float milli_to_unit(uint32_t value);

// Bit n - 1 of the flags for n = 1..4, else 0.
uint32_t flag_bit(uint32_t flags, uint32_t n);
bool type_index(uint32_t type, uint32_t *index);
bool type_width(uint32_t type, uint32_t *count);
bool nand_mfr_index(uint8_t manufacturer, uint32_t *index);

typedef int (*rux_progress_fn)(void *user, uint32_t a, uint16_t percent, uint32_t b);
// Without a callback answers the percent; else the callback's result, with
// the percent limited to 100.
int report_progress(rux_progress_fn fn, void *user, uint32_t a, uint32_t b, uint32_t percent);

// Two lower-case hex digits per byte.
std::string hex_text(const uint8_t *bytes, size_t length);
// "%02x:%02x.%x".
std::string pci_address_text(uint32_t bus, uint32_t device, uint32_t function);
// Location of a module in its adapter; false when nothing is stored.
bool adapter_location_text(uint32_t adapter_type, int32_t port, std::string *out);
