// Microcontroller image containers (see mcu_image.h).
#include "lib/rux/handles/update/mcu_image.h"

#include <utility>

namespace rux {

namespace {

// Checks a container and turns its table into the segment list that a programmer walks. The list
// is built in a local image and moved to the caller's out only at the end, so a failure leaves out
// untouched. Failed checks return through fail, which records the reason when the caller wants
// one.
uint32_t le32(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

bool fail(std::string *why, std::string text) {
  if (why) *why = std::move(text);
  return false;
}

// The included table expands to one case per known type; for other types target and command keep
// the caller's zeros.
bool lookup(uint32_t type, mcu_segment *s) {
  switch (type) {
#define MCU_SEGMENT(t, name, address, command) \
  case t:                                      \
    s->target = address;                       \
    s->nvm_command = command;                  \
    return true;
#include "lib/rux/handles/update/mcu_segments.def"
#undef MCU_SEGMENT
  }
  return false;
}

bool parse(const uint8_t *image, size_t length, mcu_image *out, std::string *why) {
  if (image == nullptr || length < kMcuMinImageBytes) return fail(why, "image too short");
  if (le32(image) != 1) return fail(why, "unknown image format");
  uint32_t count = le32(image + 8);
  if (count < 1 || count > kMcuMaxSegments) return fail(why, "bad segment count");
  // 12 + 9 x 12 = 120 bytes: the table always lies inside a valid image.
  mcu_image img;
  int first_fuses = -1;
  for (uint32_t i = 0; i < count; i++) {
    const uint8_t *e = image + 12 + 12 * i;
    mcu_segment s{le32(e), le32(e + 4), le32(e + 8), 0, 0, false};
    // Offset 0xFFFFFFF0 plus length 0x20 would wrap to 0x10 in 32 bits and pass.
    if (uint64_t(s.offset) + s.length > length) return fail(why, "segment " + std::to_string(i) + " outside the image");
    s.skip = !lookup(s.type, &s);
    if (s.type == kMcu_fuses && first_fuses < 0) first_fuses = int(i);
    // Skipped segments count too.
    img.total_bytes += s.length;
    img.segments.push_back(s);
  }
  if (first_fuses < 0) return fail(why, "no fuse segment");
  // {A, B, fuses} becomes {fuses, B, A}; a fuse segment that is already first is swapped with
  // itself.
  std::swap(img.segments[0], img.segments[size_t(first_fuses)]);
  *out = std::move(img);
  return true;
}

}  // namespace

int mcu_parse_image(const uint8_t *image, size_t length, mcu_image *out, std::string *why) {
  return parse(image, length, out, why) ? 0 : -1;
}

}  // namespace rux
