// User-space copy for the driver.
//
// The driver reaches user memory only through these calls; they may touch
// any address and length. What "user memory" is depends on the calling
// thread's current user space:
// - while a wire request runs (miscdev.h), the connection's client: bytes
//   inside the record sent eagerly with the ioctl are served locally, every
//   other byte is a round trip to the client, which answers from its own
//   memory, so a bad address answers a failure instead of crashing;
// - otherwise this process's own memory, read and written through the safe
//   self-access calls (a bad address fails instead of crashing);
// - or whatever a test enters with platform_user_space_enter (a fake
//   address space with holes, for example).
#pragma once

#include <cstddef>
#include <cstdint>

// Kernel convention: answer the number of bytes NOT copied (0 = success).
size_t platform_copy_from_user(void *to, const void *from_user, size_t len);
size_t platform_copy_to_user(void *to_user, const void *from, size_t len);
// Stores one value of 1, 2, 4 or 8 bytes; answers 0 or -EFAULT (-EINVAL for
// another width).
int platform_put_user(void *to_user, uint64_t value, unsigned width);
// Loads one value of 1, 2, 4 or 8 bytes into *value; answers 0 or -EFAULT.
int platform_get_user(uint64_t *value, const void *from_user, unsigned width);

// A user space: two operations answering the bytes not copied.
struct platform_user_space {
  size_t (*read)(platform_user_space *self, void *to, uint64_t from_addr, size_t len);
  size_t (*write)(platform_user_space *self, uint64_t to_addr, const void *from, size_t len);
};
// Makes `space` the calling thread's user space (NULL: own memory) and
// answers the previous one, to be given back with platform_user_space_leave.
platform_user_space *platform_user_space_enter(platform_user_space *space);
void platform_user_space_leave(platform_user_space *previous);
// The calling thread's user space (never NULL: own memory by default).
platform_user_space *platform_user_space_current(void);
// The process's own memory with safe access.
platform_user_space *platform_user_space_self(void);
