// The driver's own synchronous readers and writers of a storage device,
// and the device's open count.
//
// Contract:
// - qor_device_read_blocks_sync / qor_device_write_blocks_sync(device,
//   lba, count, buffer): one synchronous bio of count sectors over the
//   kernel buffer, mapped toward memory (reads) or the device (writes);
//   the bio's status, -ENOMEM when no bio could be had, a mapping error
//   with the bio freed. A write refused for space (-ENOSPC) answers it.
// - qor_device_discard(device, bio or null, lba, count, sync): a discard
//   bio (the given one or a new one); synchronous: waits and answers the
//   status; asynchronous: submits and answers 0.
// - qor_device_flush_sync(device): an ordered flush bio, waited for: every
//   write submitted before it has completed when it answers; its status,
//   or -ENOMEM when no bio could be had.
// - qor_open / qor_release add and remove one user of the device.
#pragma once

#include <cstdint>

#include "kernel/core/bio/kqor_bio.h"

int qor_device_read_blocks_sync(struct qor_device *device, uint64_t lba, uint32_t count, void *buffer);
int qor_device_write_blocks_sync(struct qor_device *device, uint64_t lba, uint32_t count, const void *buffer);
int qor_device_discard(struct qor_device *device, struct kqor_bio *bio, uint64_t lba, uint64_t count, int sync);
int qor_device_flush_sync(struct qor_device *device);
int qor_open(struct qor_device *device);
int qor_release(struct qor_device *device);
