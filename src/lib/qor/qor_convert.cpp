// Value conversions: PCIe arithmetic, mappings, version compare, texts.
#include "lib/qor/qor_convert.h"

#include <cstdio>

namespace rux {

// The invalid test on b comes first, so two invalid versions answer -1, not 0. A valid b against
// an invalid own version answers 1, that is, b counts as newer.
int fw_version::compare(const fw_version &b, bool mask) const {
  if (b.format == -1) return -1;
  if (format == -1) return 1;
  // One single-number side is enough to reduce the comparison to the revisions; major, minor and
  // micro are then ignored. The mask drops the top two bits, so 0xC0000005 compares as 5. It has
  // no effect on the four-part comparison below.
  if (format == 2 || b.format == 2) {
    uint32_t ra = mask ? (revision & 0x3FFFFFFFu) : revision;
    uint32_t rb = mask ? (b.revision & 0x3FFFFFFFu) : b.revision;
    return rb > ra ? 1 : rb == ra ? 0 : -1;
  }
  const uint32_t x[4] = {major, minor, micro, revision};
  const uint32_t y[4] = {b.major, b.minor, b.micro, b.revision};
  for (int i = 0; i < 4; ++i)
    if (x[i] != y[i]) return y[i] > x[i] ? 1 : -1;
  return 0;
}

}  // namespace rux

bool pcie_speed_index(uint32_t code, uint32_t *index) {
  if (code < 1 || code > 3) return false;
  if (index) *index = code - 1;
  return true;
}

float pcie_bandwidth_mbps(uint32_t speed_index, uint32_t lanes) {
  static const float rate[3] = {2.5f, 5.0f, 8.0f};
  static const float efficiency[3] = {0.8f, 0.8f, 0.9846154f};
  if (speed_index > 2) return 0.0f;
  // Only the low eight bits of the lane count are used: 256 lanes would count as 0.
  float l = (float)(uint8_t)lanes;
  // Four lanes at index 0 give 4 x 2.5 x 0.8 / 8 x 1000 = 1000 MB/s; one lane at index 2 gives
  // about 984.6, its factor being 128/130.
  return l * rate[speed_index] * efficiency[speed_index] / 8.0f * 1000.0f;
}

// These come to 1000 and 250 MB/s. As they are initialised by a call, a static object of another
// source file must not rely on them in its own constructor.
const float pcie_default_required_mbps = pcie_bandwidth_mbps(0, 4);
const float pcie_minimum_mbps = pcie_bandwidth_mbps(0, 1);

uint32_t pcie_bandwidth_compatibility(float actual, float minimum, float required) {
  if (required <= actual) return 2;
  return actual >= minimum ? 1 : 0;
}

float milli_to_unit(uint32_t value) { return (float)value / 1000.0f; }

uint32_t flag_bit(uint32_t flags, uint32_t n) {
  // The range check also keeps the shift valid: n = 0 would otherwise shift by a wrapped, huge
  // count.
  if (n < 1 || n > 4) return 0;
  return (flags >> (n - 1)) & 1u;
}

bool type_index(uint32_t type, uint32_t *index) {
  if (type < 1 || type > 16) return false;
  if (index) *index = type - 1;
  return true;
}

// Answers false for the listed types without a width and leaves the count untouched; unlisted
// numbers, including those above 16, answer 1.
bool type_width(uint32_t type, uint32_t *count) {
  uint32_t c;
  switch (type) {
    case 1: case 2: case 13: c = 2; break;
    case 3: case 4: c = 8; break;
    case 5: case 6: case 7: case 8: case 9: case 12: case 15: return false;
    default: c = 1; break;
  }
  if (count) *count = c;
  return true;
}

bool nand_mfr_index(uint8_t m, uint32_t *index) {
  static const uint8_t ids[6] = {0x2C, 0xEC, 0xAD, 0x98, 0x89, 0x45};
  for (uint32_t i = 0; i < 6; ++i)
    if (ids[i] == m) {
      if (index) *index = i;
      return true;
    }
  return false;
}

int report_progress(rux_progress_fn fn, void *user, uint32_t a, uint32_t b, uint32_t percent) {
  if (!fn) return (int)percent;
  // The limit is applied before narrowing to 16 bits; otherwise 65,537 would reach the callback as
  // 1. Note that the percent goes before b here.
  return fn(user, a, (uint16_t)(percent > 100 ? 100 : percent), b);
}

std::string hex_text(const uint8_t *bytes, size_t length) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(length * 2);
  for (size_t i = 0; i < length; ++i) {
    s.push_back(digits[bytes[i] >> 4]);
    s.push_back(digits[bytes[i] & 15]);
  }
  return s;
}

std::string pci_address_text(uint32_t bus, uint32_t device, uint32_t function) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02x:%02x.%x", bus, device, function);
  return buf;
}

bool adapter_location_text(uint32_t t, int32_t p, std::string *out) {
  char buf[48];
  switch (t) {
    case 1: case 11: case 12: case 15:
      std::snprintf(buf, sizeof buf, "%d Center", p);
      break;
    case 2: case 3: case 14:
      if (p == 0) std::snprintf(buf, sizeof buf, "0 Upper");
      else if (p == 1) std::snprintf(buf, sizeof buf, "1 Lower");
      else std::snprintf(buf, sizeof buf, "Unknown");
      break;
    case 4: case 5:
      // Ports from 4 up are renumbered from 0: port 5 reads "1 Upper".
      if (p <= 3) std::snprintf(buf, sizeof buf, "%d Lower", p);
      else std::snprintf(buf, sizeof buf, "%d Upper", p - 4);
      break;
    default:
      // Types 0, 6 to 10, 13 and 16 answer false and leave the output alone; types above 16 answer
      // true with an empty text.
      if (t <= 16) return false;
      buf[0] = '\0';
      break;
  }
  if (out) *out = buf;
  return true;
}
