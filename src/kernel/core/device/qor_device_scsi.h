// The storage device as a SCSI logical unit: the backend table the unit
// reaches the device's blocks through, and the unit's creation at attach
// and removal at detach.
//
// Contract:
// - qor_device_expose registers the device's unit with the SCSI layer
//   (kqor_scsi_attach_device); on 0 the unit exists, `lu` is set, the
//   device is RUNNING and carries QOR_DEVF_LU_EXISTS. On failure nothing
//   of the unit is left and the device state is unchanged.
// - qor_device_unexpose takes the unit down first (no new request reaches
//   the device; the device moves to QUIESCING_BDEV) and destroys it; a
//   device without a unit is left alone.
// - The backend's submit turns a SCSI request into block requests of the
//   device: reads and writes are cut into pieces no larger than one block
//   request carries (kqor_bio_max_sectors), each piece a kqor_bio whose
//   data is copied from or into the request's scatter list; the SCSI
//   request ends once, when its last piece ended, with the first error of
//   any piece (bytes: the whole size on success, 0 otherwise). Discards
//   and flushes go as one block request. A request beyond the device's
//   user sectors, or to a device that is not RUNNING, is refused. A write
//   does not wait for room in the log: without room it ends with -ENOSPC
//   (nothing reclaims erase blocks yet, so waiting would never end).
// - enumerate walks the device's range tree; self_test answers 0 while the
//   pipeline's channel is not BAD and the card is not in minimal mode.
#pragma once

#include "kernel/core/device/qor_device.h"
#include "kernel/core/scsi/kqor_scsi_backend.h"

extern const struct kqor_scsi_backend_ops qor_device_scsi_ops;

int qor_device_expose(struct qor_device *d);
void qor_device_unexpose(struct qor_device *d);
