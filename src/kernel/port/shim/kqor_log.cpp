// Driver logging: kqor_print over the platform's kernel log, backtraces and
// the debug formatting routines.
#include "kernel/port/shim/kqor_log.h"

#include <cstdio>
#include <cstdlib>

#include "platform/klog.h"

// Turns driver messages and raw bytes into text for the platform log. kqor_print and, through it,
// kqor_hexdump end in kqor_vprint, which formats on the stack and turns to the heap only for long
// text. kqor_format_cdb logs nothing and fills the caller's buffer, with kqor_cdb_length telling
// it how many bytes to read.
int kqor_vprint(const char *format, va_list ap) {
  if (!format)
    return 0;
  char small[512];
  va_list copy;
  // The first pass uses up a copy, because long text needs ap again for the second pass.
  va_copy(copy, ap);
  int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n <= 0)
    return n < 0 ? 0 : n;
  // n leaves out the terminator, so 511 characters still fit and 512 do not.
  if (static_cast<size_t>(n) < sizeof small) {
    platform_klog_write(small, static_cast<size_t>(n));
    return n;
  }
  // Long text: format again into a buffer of the exact size.
  char *big = static_cast<char *>(std::malloc(static_cast<size_t>(n) + 1));
  if (!big) {
    // Without memory the first 511 characters are logged, yet the full length is returned.
    platform_klog_write(small, sizeof small - 1);
    return n;
  }
  std::vsnprintf(big, static_cast<size_t>(n) + 1, format, ap);
  platform_klog_write(big, static_cast<size_t>(n));
  std::free(big);
  return n;
}

int kqor_print(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = kqor_vprint(format, ap);
  va_end(ap);
  return n;
}

const char *kqor_dev_name(const char *bus_name) {
  return bus_name && bus_name[0] ? bus_name : KQOR_NO_DEV_NAME;
}

void kqor_dump_stack(void) { platform_klog_backtrace(); }

void kqor_hexdump(const char *label, const void *buffer, uint32_t len) {
  const uint8_t *p = static_cast<const uint8_t *>(buffer);
  if (!p || len == 0)
    return;
  const char *name = label ? label : "";
  char line[16 * 3 + 1];
  unsigned used = 0;
  for (uint32_t i = 0; i < len; i++) {
    std::snprintf(line + used * 3, sizeof line - used * 3, "%02x ", p[i]);
    used++;
    // A line goes out after 16 bytes or at the last byte, so 20 bytes give lines of 16 and 4.
    if (used == 16 || i + 1 == len) {
      kqor_print(KQOR_DBG_PREFIX "%s: %s\n", name, line);
      used = 0;
      line[0] = '\0';
    }
  }
}

unsigned kqor_cdb_length(uint8_t opcode) {
  static const unsigned by_group[8] = {6, 10, 10, 16, 16, 12, 16, 16};
  // The top three bits pick the entry: 0x28 gives index 1 and so 10 bytes.
  return by_group[opcode >> 5];
}

int kqor_format_cdb(char *out, size_t size, const uint8_t *cdb) {
  if (!out || size == 0)
    return 0;
  out[0] = '\0';
  if (!cdb)
    return 0;
  unsigned n = kqor_cdb_length(cdb[0]);
  size_t pos = 0;
  int last = 0;
  for (unsigned i = 0; i < n; i++) {
    // A short buffer truncates the text; never write past it.
    size_t room = pos < size ? size - pos : 0;
    if (room == 0)
      break;
    last = std::snprintf(out + pos, room, i + 1 < n ? "%02x " : "%02x", cdb[i]);
    if (last < 0)
      return 0;
    // snprintf returns the length it wanted, so pos can pass size; room is then 0 and the loop
    // ends.
    pos += static_cast<size_t>(last);
  }
  return last;
}
