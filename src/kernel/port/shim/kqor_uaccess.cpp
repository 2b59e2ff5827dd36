// User copies over the platform's user-space access.
#include "kernel/port/shim/kqor_uaccess.h"

#include "platform/miscdev.h"
#include "platform/uaccess.h"

// Hands back the platform's count of bytes left over, so callers must test for nonzero, not for a
// negative errno.
size_t kqor_copy_from_user(void *to, const void *from_user, size_t len) {
  return platform_copy_from_user(to, from_user, len);
}

size_t kqor_copy_to_user(void *to_user, const void *from, size_t len) {
  return platform_copy_to_user(to_user, from, len);
}

// The last argument is the store width in bytes. It must match the value's type, since the
// platform call receives the two separately.
int kqor_put_user_8(uint8_t value, void *to_user) { return platform_put_user(to_user, value, 1); }
int kqor_put_user_16(uint16_t value, void *to_user) { return platform_put_user(to_user, value, 2); }
int kqor_put_user_32(uint32_t value, void *to_user) { return platform_put_user(to_user, value, 4); }
int kqor_put_user_64(uint64_t value, void *to_user) { return platform_put_user(to_user, value, 8); }

uint32_t kqor_current_pid(void) { return uint32_t(platform_current_pid()); }
