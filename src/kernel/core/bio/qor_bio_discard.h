// Discards of a storage device's sectors and the bounds they must keep.
//
// Contract:
// - qor_device_user_capacity: the sectors a user may address: 2^48 on a
//   cache- or sparse-format device, else the formatted sector count.
// - qor_discard_range_valid: true when [lba, lba + count) lies inside the
//   user capacity without wrapping. The driver's own records live above
//   it, so user trims (the TRIM ioctl, the control code) must be refused
//   outside it.
// - qor_discard_prepare(device, ctx, lba, count, marker, force) records the
//   range in the discard context. On a format with persistent trims the
//   discard appends a trim note (opcode 0xA0, 0xA8 with `marker`, at the
//   reserved address 0xFFFFFFFFFF79E0, one range: count, LBA) unless,
//   without `force`, the count is 0 or the range has no mapped sector and
//   no overlapping write in flight. Without a note the discard is a
//   no-operation request that still unmaps at completion.
#pragma once

#include <cstdint>

#include "kernel/core/bio/kqor_bio.h"

uint64_t qor_device_user_capacity(const struct qor_device *device);
bool qor_discard_range_valid(struct qor_device *device, uint64_t lba, uint64_t count);
int qor_discard_prepare(struct qor_device *device, struct qor_discard_ctx *ctx, uint64_t lba, uint64_t count,
                        int marker, int force);
