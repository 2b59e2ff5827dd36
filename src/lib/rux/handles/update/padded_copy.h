// Image pieces copied into erased-value buffers.
//
// A programmer that sends an image in fixed units (flash words, pages,
// protocol pieces) must never read past the image for the last, partial
// unit: padded_copy copies the bytes into a buffer rounded up to whole
// units whose tail is 0xFF, the value of erased flash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace rux {

// `length` bytes of `data` in a buffer of whole `unit`s (unit >= 1), the
// tail filled with 0xFF.
std::vector<uint8_t> padded_copy(const uint8_t *data, size_t length, size_t unit);

}  // namespace rux
