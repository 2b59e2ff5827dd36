// The low-level user request of the control protocol
// (NORWYN_IOCTL_LL_REQUEST): raw erase, append, read, page program and
// append-point moves on a channel's media for the maintenance tools.
//
// norwyn_do_ll_request(dev, user) copies the 3,960-byte header from the
// caller (the data follows it at offset 3,960), validates it, runs the
// request through the card service `ll_request` and copies the results
// back: the failure mask of a failed request, the per-chip status when
// asked (option bit 0), the resulting media address of a set append point
// and the data of a read.
//
// Refusals, all before anything reaches the media:
//   - channel not below the device's channel count, type 10 or above, data
//     kind 0 or above 6, length above NORWYN_LL_MAX_LENGTH: -EINVAL;
//   - an erase block not below the EB count for every type that carries a
//     media address (erase, read, set append point, page program, masked
//     read); the card service also checks the offset against the EB;
//   - every type that programs, erases or moves the append point (erase,
//     append, set append point, page program, advance, close) takes the
//     channel user lock and answers -EBUSY while a storage device, log,
//     format or attach owns the channel; reads and barriers do not.
// Data lives in the pipeline's 1 MiB low-level buffer when no other
// request holds it, else in a heap buffer of the length.
#pragma once

#include "kernel/core/qor_nand_dev.h"

int norwyn_do_ll_request(norwyn_nand_device *dev, void *user);

// The channel user lock: refused (-EBUSY) while anything owns the channel;
// a taken lock counts with the tools' channel locks (channel_lock_count).
int norwyn_channel_user_lock(brellan_pipeline *pl);
void norwyn_channel_user_unlock(brellan_pipeline *pl);
