// Image pieces copied into erased-value buffers (see padded_copy.h).
#include "lib/rux/handles/update/padded_copy.h"

#include <string.h>

namespace rux {

std::vector<uint8_t> padded_copy(const uint8_t *data, size_t length, size_t unit) {
  if (unit == 0) unit = 1;
  std::vector<uint8_t> out((length + unit - 1) / unit * unit, 0xFF);
  if (length) memcpy(out.data(), data, length);
  return out;
}

}  // namespace rux
