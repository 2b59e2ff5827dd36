// The storage device's services as the control plane calls them.
//
// The storage device lives above the control plane, so its control codes
// reach it through this table, which the device layer installs at module
// start and takes back at module stop. Without a table (or with a slot
// left null) the codes answer as a driver without storage devices:
// -EOPNOTSUPP.
//
// Contract of the slots (all on the pipeline given):
// - attach: creates and attaches the storage device with the attach flags;
//   0 or the attach's error.
// - detach: detaches the pipeline's storage device with the detach flags;
//   -EINVAL when the pipeline has no attached log.
// - detach_ready: 1 in *out when the device may be detached; -EINVAL
//   without a device.
// - trim: unmaps [lba, lba + count) of the attached device; -EINVAL for a
//   range that wraps or ends beyond the device's user capacity.
// - format_capacity: the capacity of the format-capacity record: the log's
//   capacity while attached (answer 0); the capacity the usable EBs hold
//   for `sector_size` while detached; -EINVAL otherwise.
// - leb_counts: the attached device's figures of the LEB-counts record
//   (capacity in bytes, the log's EB range, usable, ordered and free
//   LEBs); -EINVAL without an attached device.
// - media_health: the percent of good chips in the LEB map (0 to 100);
//   -ENOENT without a LEB map.
#pragma once

#include <cstdint>

#include "abi/control/device.h"

struct brellan_pipeline;
struct norwyn_nand_device;

struct norwyn_storage_ops {
  int (*attach)(norwyn_nand_device *dev, brellan_pipeline *pl, uint32_t flags);
  int (*detach)(brellan_pipeline *pl, uint32_t flags);
  int (*detach_ready)(brellan_pipeline *pl, uint32_t *out);
  int (*trim)(brellan_pipeline *pl, uint64_t lba, uint64_t count, uint8_t sync);
  int (*format_capacity)(brellan_pipeline *pl, uint32_t sector_size, uint64_t *capacity);
  int (*leb_counts)(brellan_pipeline *pl, norwyn_ioctl_leb_counts_t *rec);
  int (*media_health)(brellan_pipeline *pl, uint32_t *percent);
  // An atomic write of `count` vectors in the calling process's memory
  // (the vectors and their buffers); the data bytes written in *result.
  int (*atomic_write)(brellan_pipeline *pl, const void *user_vectors, uint32_t count, uint32_t *result);
};

// Installs (or, with null, removes) the device layer's table.
void norwyn_set_storage_ops(const norwyn_storage_ops *ops);
const norwyn_storage_ops *norwyn_storage(void);
