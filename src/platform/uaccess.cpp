// User-space copy for the driver (see uaccess.h).
#include "platform/uaccess.h"

#include <cerrno>
#include <cstring>

#include "platform/client/wire_client.h"

namespace {

// Routes each user-memory access through the calling thread's current user space, a pair of read
// and write functions that answer the bytes not copied. The get and put calls build on the two
// copy calls, which look up the space and pass it the address as an integer. A thread that has
// entered no space uses g_self, whose accesses count as all or nothing: a failure reports the
// whole length as not copied.
size_t self_read(platform_user_space *, void *to, uint64_t from, size_t len) {
  return rux_self_read(to, from, len) == 0 ? 0 : len;
}
size_t self_write(platform_user_space *, uint64_t to, const void *from, size_t len) {
  return rux_self_write(to, from, len) == 0 ? 0 : len;
}

platform_user_space g_self = {self_read, self_write};
// Null stands for the process's own memory. Being per thread, a space entered on one thread does
// not affect the others.
thread_local platform_user_space *tl_space = nullptr;

}  // namespace

platform_user_space *platform_user_space_self(void) { return &g_self; }

platform_user_space *platform_user_space_current(void) { return tl_space ? tl_space : &g_self; }

platform_user_space *platform_user_space_enter(platform_user_space *space) {
  platform_user_space *prev = tl_space;
  tl_space = space;
  // May be null; handing it to leave unchanged restores the default, so enter and leave pairs can
  // nest.
  return prev;
}

void platform_user_space_leave(platform_user_space *previous) { tl_space = previous; }

size_t platform_copy_from_user(void *to, const void *from_user, size_t len) {
  // An empty copy succeeds without calling the space, so neither pointer is looked at.
  if (len == 0) return 0;
  platform_user_space *s = platform_user_space_current();
  size_t left = s->read(s, to, reinterpret_cast<uintptr_t>(from_user), len);
  // A space may report more than len; unclamped, len - left below would wrap around. With len 8
  // and left 3, bytes 5 to 7 are zeroed.
  if (left > len) left = len;
  // As the kernel does: the part not copied is zeroed, so no stale bytes of
  // the destination are mistaken for user data.
  if (left) memset(static_cast<char *>(to) + (len - left), 0, left);
  return left;
}

size_t platform_copy_to_user(void *to_user, const void *from, size_t len) {
  if (len == 0) return 0;
  platform_user_space *s = platform_user_space_current();
  size_t left = s->write(s, reinterpret_cast<uintptr_t>(to_user), from, len);
  return left > len ? len : left;
}

int platform_put_user(void *to_user, uint64_t value, unsigned width) {
  // Narrowed copies give the low bytes on either byte order: 0x1234 with width 1 stores 0x34.
  // Higher bits are dropped without an error.
  uint8_t b1 = static_cast<uint8_t>(value);
  uint16_t b2 = static_cast<uint16_t>(value);
  uint32_t b4 = static_cast<uint32_t>(value);
  const void *src;
  switch (width) {
    case 1: src = &b1; break;
    case 2: src = &b2; break;
    case 4: src = &b4; break;
    case 8: src = &value; break;
    default: return -EINVAL;
  }
  // Any shortfall is a failure, though some of the bytes may already have been stored.
  return platform_copy_to_user(to_user, src, width) == 0 ? 0 : -EFAULT;
}

int platform_get_user(uint64_t *value, const void *from_user, unsigned width) {
  // Checked before the copy, since buf holds only 8 bytes.
  if (width != 1 && width != 2 && width != 4 && width != 8) return -EINVAL;
  uint8_t buf[8] = {};
  if (platform_copy_from_user(buf, from_user, width) != 0) return -EFAULT;
  // Narrow values are zero-extended: a byte of 0xFF loads as 255.
  uint64_t v = 0;
  switch (width) {
    case 1: v = buf[0]; break;
    case 2: { uint16_t x; memcpy(&x, buf, 2); v = x; break; }
    case 4: { uint32_t x; memcpy(&x, buf, 4); v = x; break; }
    default: memcpy(&v, buf, 8); break;
  }
  // A failed load leaves *value untouched. With a null value the load still runs and reports
  // whether the address could be read.
  if (value) *value = v;
  return 0;
}
