// Firmware version records: parsing a version text, merging two records,
// formatting one.
//
// A record holds major, minor, micro and revision (unsigned) and a format:
// -1 invalid, 0 three numbers, 1 four numbers, 2 a single number (kept in
// revision). Parsing takes at most the first 128 characters, only the part
// after the last underscore, splits at full stops (empty pieces skipped),
// reads each piece as a number in base 0 and stops at the first piece that
// is not wholly a number; one, three or four numbers make a valid record,
// any other count (also ten or more) an invalid one. Merging lays the
// numbers a source has over the destination; formatting gives "%u.%u.%u",
// "%u.%u.%u.%u", "%u" or "" and at most 31 characters.
#pragma once

#include <cstddef>
#include <cstdint>

namespace rux {

struct fw_version {
  uint32_t major = 0, minor = 0, micro = 0, revision = 0;
  int32_t format = -1;
};

fw_version fw_version_parse(const char *text);
void fw_version_merge(fw_version *destination, const fw_version &source);
// Writes the text into `out` (at most `size` - 1 characters, size >= 1).
void fw_version_format(const fw_version &v, char *out, size_t size);
// The single-number form of the microcontroller images: N reads as the
// bytes (N >> 16, N >> 8, N) with revision N, format 1.
fw_version fw_version_from_single(const fw_version &v);

}  // namespace rux
