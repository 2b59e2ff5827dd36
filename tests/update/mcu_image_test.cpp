// Microcontroller image containers: validation of the whole image and the
// programming order (fuses first).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/rux/handles/update/mcu_image.h"

namespace {

// One table entry, stored in the container as three 32-bit values, 12 bytes in all.
struct seg {
  uint32_t type, offset, length;
};

// Stores x in little-endian order. The caller must make sure that four bytes exist from `at` on.
void put32(std::vector<uint8_t> &v, size_t at, uint32_t x) {
  for (int i = 0; i < 4; i++) v[at + i] = uint8_t(x >> (8 * i));
}

// A container of `size` bytes with the given header and table.
std::vector<uint8_t> container(const std::vector<seg> &table, size_t size = 512, uint32_t format = 1,
                               int count = -1) {
  std::vector<uint8_t> v(size, 0xA5);
  put32(v, 0, format);
  put32(v, 4, 0);
  // A negative count means the table's real size. Any other value is stored as given, so a header
  // can disagree with its table, as in the case with ten segments and one entry.
  put32(v, 8, count < 0 ? uint32_t(table.size()) : uint32_t(count));
  // The table starts at byte 12; entries that would not fit in `size` are left out, so put32 stays
  // inside the buffer.
  for (size_t i = 0; i < table.size() && 12 + 12 * i + 12 <= size; i++) {
    put32(v, 12 + 12 * i, table[i].type);
    put32(v, 16 + 12 * i, table[i].offset);
    put32(v, 20 + 12 * i, table[i].length);
  }
  return v;
}

struct image_case {
  const char *name;
  std::vector<uint8_t> bytes;
  std::vector<uint32_t> order;  // segment types in programming order; empty: refused
};

TEST(McuImage, ValidatedWholeAndOrderedFusesFirst) {
  // Several cases sit right at a limit. In 512 bytes, 206 + 306 = 512 is accepted but 206 + 307
  // and 500 + 13 = 513 are refused. 0xFFFFFF00 + 0x200 wraps to 0x100 in 32 bits, which would look
  // like a valid end. Fuses change places with the first entry instead of shifting the rest, so 1
  // 2 4 3 becomes 4 2 1 3.
  const std::vector<image_case> cases = {
      {"fuses only", container({{4, 200, 6}}), {4}},
      {"types 1 2 4 3 in the order 4 2 1 3", container({{1, 200, 64}, {2, 264, 32}, {4, 296, 6}, {3, 302, 32}}),
       {4, 2, 1, 3}},
      {"fuses already first", container({{4, 200, 6}, {1, 206, 100}}), {4, 1}},
      {"unknown type kept as skipped", container({{7, 200, 10}, {4, 210, 6}}), {4, 7}},
      {"segment reaching the last byte", container({{4, 200, 6}, {1, 206, 306}}), {4, 1}},
      {"no fuse segment", container({{1, 200, 64}}), {}},
      {"segment past the end", container({{4, 200, 6}, {1, 206, 307}}), {}},
      {"skipped type past the end", container({{4, 200, 6}, {7, 500, 13}}), {}},
      {"offset + length wraps 32 bits", container({{4, 200, 6}, {1, 0xFFFFFF00u, 0x200}}), {}},
      {"131 bytes", container({{4, 100, 6}}, 131), {}},
      {"132 bytes", container({{4, 100, 6}}, 132), {4}},
      {"format 2", container({{4, 200, 6}}, 512, 2), {}},
      {"no segments", container({}, 512, 1, 0), {}},
      {"ten segments", container({{4, 200, 6}}, 512, 1, 10), {}},
      {"nine segments", container(std::vector<seg>(9, seg{4, 200, 6})), {4, 4, 4, 4, 4, 4, 4, 4, 4}},
  };
  for (const image_case &c : cases) {
    SCOPED_TRACE(c.name);
    rux::mcu_image img;
    std::string why;
    // The bytes in a buffer of exactly their size.
    std::vector<uint8_t> exact(c.bytes);
    int rc = rux::mcu_parse_image(exact.data(), exact.size(), &img, &why);
    // An empty order marks a refusal, which must return -1 and also give a reason.
    if (c.order.empty()) {
      EXPECT_EQ(rc, -1);
      EXPECT_FALSE(why.empty());
      continue;
    }
    ASSERT_EQ(rc, 0) << why;
    std::vector<uint32_t> order;
    // Skipped segments count too: the case with type 7 totals 10 + 6 = 16 bytes.
    uint64_t total = 0;
    for (const auto &s : img.segments) {
      order.push_back(s.type);
      total += s.length;
      EXPECT_EQ(s.skip, s.type < 1 || s.type > 4);
    }
    EXPECT_EQ(order, c.order);
    EXPECT_EQ(img.total_bytes, total);
  }
}

TEST(McuImage, TargetsAndCommandsOfEachType) {
  auto bytes = container({{1, 200, 8}, {2, 208, 8}, {3, 216, 8}, {4, 224, 4}});
  rux::mcu_image img;
  // The reason string is optional; null is passed here and again in the refusal below.
  ASSERT_EQ(rux::mcu_parse_image(bytes.data(), bytes.size(), &img, nullptr), 0);
  ASSERT_EQ(img.segments.size(), 4u);
  // Fuses swapped with the first entry: 4, 2, 3, 1.
  struct want {
    uint32_t type, target;
    uint8_t command;
  } w[] = {{4, 0x8F0020, 0}, {2, 0x820000, 0x2D}, {3, 0x8E0400, 0x1A}, {1, 0x800000, 0x25}};
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(img.segments[i].type, w[i].type);
    EXPECT_EQ(img.segments[i].target, w[i].target);
    EXPECT_EQ(img.segments[i].nvm_command, w[i].command);
  }
  // A null buffer of size 0 is refused by return value, without being read.
  EXPECT_EQ(rux::mcu_parse_image(nullptr, 0, &img, nullptr), -1);
}

}  // namespace
