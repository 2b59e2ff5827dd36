// Creation and attach of the storage device, the device list, the
// automatic attach, the device-state moves of the front end and the block
// layer's module start and stop.
//
// Contract:
// - qor_device_create (pipeline, index, flags) creates, attaches and lists
//   a device on the pipeline: 0, or a negative error after which nothing of
//   the device is left and the pipeline's client is DETACHED again. It
//   refuses (-EBUSY) while the pipeline holds a device, attaches, runs a
//   format or is channel-locked, and (-EINVAL) when attach is disabled or
//   the pipeline has no EB map. -EAGAIN (a log that needs a scan) is not
//   stored as the nand device's last attach result; every other error is.
// - qor_device_attach runs the attach steps on a created device; -EINVAL at
//   once, touching nothing, unless the device is STARTING.
// - qor_device_list holds every created device, newest first, under
//   qor_attach_lk; qor_device_first / qor_device_next walk it.
// - init_qor_blk empties the list, runs the range tree's module start and
//   installs the device layer's hooks below it: the automatic attach body
//   of card management and the storage table of the control plane.
//   cleanup_qor_blk detaches every device and takes the hooks back.
// - kqor_set_dev_state_running / _quiescing move the device state for the
//   front end (RUNNING only from ATTACHING, QUIESCING_BDEV only from
//   RUNNING) and print when refused.
#pragma once

#include <cstdint>

#include "kernel/core/device/qor_device.h"

extern struct qor_device qor_device_list;  // the list head (only next/prev used)

int qor_device_create(struct brellan_pipeline *pl, uint32_t index, uint32_t flags);
int qor_device_attach(struct qor_device *d, uint32_t flags);
// The automatic attach's body: qor_device_create (pipeline, the nand
// device's number, QOR_ATTACH_EXPOSE | QOR_ATTACH_AUTO).
int qor_device_auto_attach_body(struct norwyn_nand_device *dev);

int init_qor_blk(void);
void cleanup_qor_blk(void);

void kqor_set_dev_state_running(struct qor_device *d);
void kqor_set_dev_state_quiescing(struct qor_device *d);

// Accessors.
const char *qor_device_get_bus_name(const struct qor_device *d);
uint8_t qor_device_ptrim_available(const struct qor_device *d);
void qor_device_set_name(struct qor_device *d, const char *name);
uint64_t qor_device_md_cache_bytes(const struct qor_device *d);
// Sectors the device exposes: 2^48 on a cache- or sparse-format device,
// else the formatted sector count.
uint64_t qor_device_user_sectors(const struct qor_device *d);
// The device of a log (its owner), null for none.
static inline struct qor_device *qor_device_of_log(struct qor_log *log) {
  return log ? static_cast<struct qor_device *>(log->owner) : nullptr;
}
// Count of listed devices (under qor_attach_lk).
uint32_t qor_device_count(void);
