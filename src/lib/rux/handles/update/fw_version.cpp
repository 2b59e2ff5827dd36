// Firmware version records (see fw_version.h).
#include "lib/rux/handles/update/fw_version.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

namespace rux {

// Parses, merges and formats version records, with format deciding which of the four numbers
// count. fw_version_parse picks the format from how many numbers it found, and the other functions
// switch on it. Merging combines formats 0 and 2, in either order, into format 1.
fw_version fw_version_parse(const char *text) {
  fw_version v;
  if (text == nullptr || *text == 0) return v;
  std::string t(text, strnlen(text, 128));
  size_t us = t.rfind('_');
  if (us != std::string::npos) t = t.substr(us + 1);
  uint32_t n[9];
  int count = 0;
  size_t pos = 0;
  // A full stop at the end leaves pos equal to the size, which gives one more, empty piece; size +
  // 1 ends the loop.
  while (pos <= t.size()) {
    size_t dot = t.find('.', pos);
    std::string piece = t.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
    pos = dot == std::string::npos ? t.size() + 1 : dot + 1;
    if (piece.empty()) continue;
    char *end = nullptr;
    // Base 0 lets prefixes choose the radix: "0x10" reads as 16 and "010" as 8. "08" is not wholly
    // a number and ends the parse, keeping the numbers before it.
    unsigned long value = strtoul(piece.c_str(), &end, 0);
    if (end == piece.c_str() || *end != 0) break;
    if (count == 9) return fw_version{};  // a tenth number
    n[count++] = uint32_t(value);
  }
  switch (count) {
    case 1: v.format = 2; v.revision = n[0]; break;
    case 3: v.format = 0; v.major = n[0]; v.minor = n[1]; v.micro = n[2]; break;
    case 4: v.format = 1; v.major = n[0]; v.minor = n[1]; v.micro = n[2]; v.revision = n[3]; break;
    default: break;
  }
  return v;
}

void fw_version_merge(fw_version *d, const fw_version &s) {
  switch (s.format) {
    case 1:
      *d = s;
      break;
    case 2:
      d->revision = s.revision;
      // Merging "5" over 12.28.100 keeps the three numbers, sets revision 5 and moves format 0 to
      // 1, giving 12.28.100.5.
      if (d->format == -1) d->format = 2;
      else if (d->format == 0) d->format = 1;
      break;
    case 0:
      d->major = s.major;
      d->minor = s.minor;
      d->micro = s.micro;
      if (d->format == -1) d->format = 0;
      else if (d->format == 2) d->format = 1;
      break;
    default:
      break;
  }
}

void fw_version_format(const fw_version &v, char *out, size_t size) {
  char buf[64] = "";
  switch (v.format) {
    case 0: snprintf(buf, sizeof buf, "%u.%u.%u", v.major, v.minor, v.micro); break;
    case 1: snprintf(buf, sizeof buf, "%u.%u.%u.%u", v.major, v.minor, v.micro, v.revision); break;
    case 2: snprintf(buf, sizeof buf, "%u", v.revision); break;
    default: break;
  }
  // Four ten-digit numbers make 43 characters, which fit buf but are cut to 31 here. A size of 0
  // would wrap in size - 1, hence the minimum of 1.
  if (size > 32) size = 32;
  size_t n = strnlen(buf, size - 1);
  memcpy(out, buf, n);
  out[n] = 0;
}

fw_version fw_version_from_single(const fw_version &v) {
  // Other formats pass through unchanged. A revision of 793607 (0x0C1C07) becomes 12.28.7 with the
  // revision kept whole, so bits above the low 24 survive only there.
  if (v.format != 2) return v;
  fw_version r;
  r.major = (v.revision >> 16) & 0xFF;
  r.minor = (v.revision >> 8) & 0xFF;
  r.micro = v.revision & 0xFF;
  r.revision = v.revision;
  r.format = 1;
  return r;
}

}  // namespace rux
