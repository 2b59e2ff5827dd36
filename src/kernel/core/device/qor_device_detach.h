// Detach, failure, the degraded write modes and the owner table of the
// storage device's data log.
//
// Contract:
// - qor_detach (device, flags): 0 when detached (or the pipeline already
//   was), -EBUSY while users hold a device and the detach is not forced,
//   or while another detach runs. QOR_DETACH_NO_CHECKPOINT skips the
//   metadata checkpoint; QOR_DETACH_FORCED ignores users and aborts an
//   attach in progress. A checkpoint that fails (or is not possible) does
//   not stop the detach: the next attach then needs a log scan. After 0 the
//   device is freed and the pipeline's client is DETACHED; so it is after
//   the error of a checkpoint that was written and failed, which the
//   detach answers (a checkpoint skipped as not possible answers 0).
// - qor_detach_all_devices detaches every listed device (flags 0) and
//   answers the number of failures; qor_shutdown_all_devices makes every
//   device read-only and detaches it forced. Both take the devices off the
//   list one at a time, so a device freed by its detach is never touched
//   by the walk, and leave every device still listed ready for the next
//   walk.
// - qor_device_fail moves a device that is neither STARTING nor failed to
//   UNRECOVERABLE_ERROR, fails its log and its channel. A failure reported
//   through the owner table hands the forced detach that follows to a work
//   item: the reporter (often the pipeline's worker, whose completions the
//   detach waits for) never runs the detach itself.
// - qor_device_set_write_mode: 0, or -EINVAL (nothing changed) for a mode
//   other than 0, 1, 2; re-entering the current mode prints nothing.
#pragma once

#include <cstdint>

#include "kernel/core/device/qor_device.h"

#define QOR_DETACH_NO_CHECKPOINT 0x1u
#define QOR_DETACH_FORCED 0x2u

int qor_detach(struct qor_device *d, uint32_t flags);
int qor_detach_all_devices(void);
void qor_shutdown_all_devices(void);
int qor_shutdown_device(struct qor_device *d);
int qor_device_detach_ready(struct qor_device *d, uint32_t *out);

void qor_device_set_read_only(struct qor_device *d, int on);
int qor_device_set_write_mode(struct qor_device *d, uint32_t mode, uint32_t reason);
uint32_t qor_device_get_write_mode(const struct qor_device *d);
uint32_t qor_device_get_write_mode_reason(const struct qor_device *d);
const char *qor_write_mode_reason_name(uint32_t reason);

int qor_device_fail(struct qor_device *d, const char *reason);
int qor_device_fail_with_reason(struct qor_device *d, int code, uint64_t arg);
// Queues the forced detach after a failure on the device's work item
// (once); answers 1 when queued, 0 when already queued.
int qor_device_detach_after_failure(struct qor_device *d);
// Waits for a queued detach after failure to finish (module stop).
void qor_device_flush_failure_work(void);

// The owner table (qor_log_owner_ops) the attach installs in the log.
extern const struct qor_log_owner_ops qor_device_log_owner_ops;
