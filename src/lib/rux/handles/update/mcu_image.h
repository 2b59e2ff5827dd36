// Microcontroller images: the container of the board microcontrollers'
// firmware, validated whole before anything is programmed.
//
// Layout (little-endian u32 fields): format (must be 1), one unused word,
// the segment count (1 to 9), then count entries {type, offset of the data
// from the image start, length}. The image must be longer than 131 bytes
// and every segment, of any type, must lie inside it (offset + length
// computed in 64 bits, so no sum wraps). At least one fuse segment (type 4)
// is required. mcu_parse_image checks all of this before it answers, so a
// programmer that walks the result never writes a fuse or erases the part
// for an image that fails later.
//
// The segment order is the table's with the first fuse segment and the
// first entry swapped, so the fuses are written and the part erased before
// any page. Types without a target (not in mcu_segments.def) stay in the
// list marked `skip`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace rux {

enum mcu_segment_type : uint32_t {
#define MCU_SEGMENT(type, name, target, command) kMcu_##name = type,
#include "lib/rux/handles/update/mcu_segments.def"
#undef MCU_SEGMENT
};

constexpr size_t kMcuMinImageBytes = 132;
constexpr uint32_t kMcuMaxSegments = 9;

struct mcu_segment {
  uint32_t type;
  uint32_t offset;
  uint32_t length;
  uint32_t target;      // PDI address of the segment's first byte
  uint8_t nvm_command;  // page write command (0 for fuses)
  bool skip;            // a type with no target
};

struct mcu_image {
  std::vector<mcu_segment> segments;  // in programming order
  uint64_t total_bytes = 0;           // sum of all segment lengths
};

// 0 with `out` filled, or -1 with the reason in `why` (may be null).
int mcu_parse_image(const uint8_t *image, size_t length, mcu_image *out, std::string *why);

}  // namespace rux
