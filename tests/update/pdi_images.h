// XMEGA image containers built in the tests: a header {format, 0, count},
// the segment table {type, offset, length} and the data, all little-endian.
#pragma once

#include <cstdint>
#include <vector>

struct xmega_part {
  uint32_t type;
  std::vector<uint8_t> data;
};

inline void put32(std::vector<uint8_t> &v, size_t at, uint32_t x) {
  for (int i = 0; i < 4; i++) v[at + i] = uint8_t(x >> (8 * i));
}

// Segments in table order; the data follows the table (at least 132 bytes
// in all, as a container must be).
inline std::vector<uint8_t> xmega_container(const std::vector<xmega_part> &parts, uint32_t format = 1) {
  size_t at = std::max<size_t>(12 + 12 * parts.size(), 132);
  std::vector<uint8_t> img(at, 0);
  put32(img, 0, format);
  put32(img, 8, uint32_t(parts.size()));
  for (size_t i = 0; i < parts.size(); i++) {
    put32(img, 12 + 12 * i, parts[i].type);
    put32(img, 16 + 12 * i, uint32_t(img.size()));
    put32(img, 20 + 12 * i, uint32_t(parts[i].data.size()));
    img.insert(img.end(), parts[i].data.begin(), parts[i].data.end());
  }
  return img;
}

inline std::vector<uint8_t> bytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = uint8_t(seed + i * 7 + (i >> 8));
  return v;
}
