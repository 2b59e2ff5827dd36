// Whether another process holds a card's driver ioctl lock. While the lock
// is held the driver refuses nearly every request with EINVAL, which would
// reach the user as "Invalid input."; the format, attach and detach
// operations ask first and name the holder instead.
#pragma once

#include "lib/qor/qor_error.h"
#include "lib/rux/handles/rux_hvl.h"

namespace rux {

// 87 "The pid:%d currently holds a lock on the device in slot %d." with the
// holder and the device's number when the lock is held; 0 when it is free
// or the test itself cannot be made (the request that follows then reports
// what is wrong).
qor_error_code_t device_lock_refusal(hvl_handle *device, qor_error_t *err);

}  // namespace rux
