// Names of the request flag bits; see brellan_request_flags.h.
#include "kernel/brellan/engine/brellan_request_flags.h"

#include "kernel/port/util/kqor_string.h"

// Turns the bits of a flags word into text for dumps: the formatter walks bits 0 to 63 in order
// and looks up each set bit by a linear search of the flag table.
const char *brellan_req_flag_name(uint32_t bit) {
  for (const brellan_req_flag_info &f : brellan_req_flag_table)
    if (f.bit == bit) return f.name;
  return nullptr;
}

char *brellan_request_flags_format(uint64_t flags, char *buffer, size_t size) {
  if (!buffer || size == 0) return buffer;
  buffer[0] = '\0';
  size_t used = 0;
  auto put = [&](const char *s) {
    // Keeps one byte free for the terminator, so a size of 4 holds at most three characters.
    for (; *s && used + 1 < size; s++) buffer[used++] = *s;
    buffer[used] = '\0';
  };
  if (flags == 0) put("-");
  for (uint32_t bit = 0; bit < 64; bit++) {
    if (!(flags & BRELLAN_BIT(bit))) continue;
    if (used) put("|");
    const char *name = brellan_req_flag_name(bit);
    if (name) {
      put(name);
    } else {
      char tmp[8];
      kqor_snprintf(tmp, sizeof tmp, "bit%u", bit);
      put(tmp);
    }
  }
  return buffer;
}
