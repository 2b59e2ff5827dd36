// What the files of the device layer share among themselves and no caller
// outside it uses: the media access of the attach (the channel geometry,
// the EB information rows, the opener reads), the release of an attached
// device, the front end's hand-over at detach, the checkpoint writer's
// call, and the installation of the control plane's storage table.
#pragma once

#include <cstdint>

#include "kernel/core/device/qor_device.h"
#include "kernel/log/entry/qor_log_file.h"
#include "kernel/log/leb/qor_eb_opener.h"
#include "kernel/log/leb/qor_leb.h"
#include "kernel/log/object/qor_log_channel.h"

// The log's view of the pipeline's geometry (request engine and card).
void qor_device_channel_geometry(struct brellan_pipeline *pl, struct qor_log_pipe_geometry *geo);
// One EB information row per EB of the pipeline (usable bytes from the
// media's page lengths, erase count unknown). 0 or -ENOMEM.
int qor_device_build_rows(struct brellan_pipeline *pl, struct qor_eb_row **rows, uint32_t *count);
void qor_device_free_rows(struct qor_eb_row *rows, uint32_t count);
// Opener source over the pipeline (ctx: the pipeline).
int qor_device_eb_usable(void *pl, uint16_t eb);
int qor_device_read_opener(void *pl, uint16_t eb, struct qor_eb_opener *out);
// Reads `len` bytes from byte `offset` of an EB (whole pages underneath).
int qor_device_read_eb(struct brellan_pipeline *pl, uint16_t eb, uint32_t offset, void *buf, uint32_t len);
// Page source over the pipeline for the log's reader (runs of whole pages
// in as few reads as the largest request allows).
void qor_device_page_source(struct brellan_pipeline *pl, struct qor_log_page_source *src);

// The detach in two halves, for callers that must find the device and
// claim its detach under the pipeline's mutex (the device stays valid
// while the pipeline points at it there): the claim answers 1 for a
// pipeline already DETACHED, -EBUSY, or 0 with the detach bit taken; the
// claimed detach then runs without the mutex.
int qor_detach_claim(struct qor_device *d, uint32_t flags);
int qor_detach_claimed(struct qor_device *d, uint32_t flags);
// Frees everything of a device that detaches and lets the pipeline go.
void qor_device_release(struct qor_device *d);
void qor_device_init_failure_work(struct qor_device *d);
// The front end takes the device's unit down (the device leaves RUNNING).
void qor_device_frontend_down(struct qor_device *d);
// The checkpoint of the device's metadata at a clean detach.
int qor_device_write_checkpoint(struct qor_device *d);

void qor_device_install_storage_ops(void);
void qor_device_remove_storage_ops(void);
