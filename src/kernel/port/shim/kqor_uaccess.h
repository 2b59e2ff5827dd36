// Copies between the driver and the memory of the process that called it.
//
// The copies and stores may address any byte of the caller's memory, not
// only the record a request code declares; a bad address fails instead of
// crashing. kqor_copy_from_user/kqor_copy_to_user answer the number of
// bytes NOT copied (0 = success); kqor_put_user_* answer nonzero on
// failure. kqor_current_pid is the calling process as the transport saw it
// (peer credentials), 0 when the call did not come from a connection.
#pragma once

#include <cstddef>
#include <cstdint>

size_t kqor_copy_from_user(void *to, const void *from_user, size_t len);
size_t kqor_copy_to_user(void *to_user, const void *from, size_t len);
int kqor_put_user_8(uint8_t value, void *to_user);
int kqor_put_user_16(uint16_t value, void *to_user);
int kqor_put_user_32(uint32_t value, void *to_user);
int kqor_put_user_64(uint64_t value, void *to_user);
uint32_t kqor_current_pid(void);
