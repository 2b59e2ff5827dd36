// The device's metadata at attach and detach: the metadata tree's set-up,
// the rescan that decides how the tree is rebuilt, and the checkpoint
// writer and loader the detach and the rescan call.
//
// Contract:
// - qor_log_metadata_setup sizes the metadata tree for the log (the LBA
//   limit and the extent estimate from the log's description and
//   geometry), preallocates metadata blocks when the log is in
//   preallocation mode, creates the device's qor_mdtree with the log's
//   release callback in every tree. 0 or the failing step's error, after
//   which the device has no tree.
// - qor_device_rescan (device, attach flags): moves the log to SCANNING and
//   rebuilds the tree, the validity bitmap and the append point through the
//   rescan at attach (log/rescan/qor_rescan.h) with the module's memory
//   limits: from the checkpoint when the log ends with one (device flag
//   bit 3 set), else by replaying the log (a freshly formatted log keeps
//   its empty trees). A forced rescan (attach flag bit 2) skips the
//   checkpoint; attach flag bit 3 refuses a log that needs a scan
//   (-EAGAIN). Erase notes of a half-erased EB re-erase it through the
//   request engine.
#pragma once

#include <cstdint>

#include "kernel/core/device/qor_device.h"

int qor_log_metadata_setup(struct qor_device *d);
int qor_device_rescan(struct qor_device *d, uint32_t flags);
// The trees of a log with nothing in it: each gets its empty root, so the
// device maps and unmaps from the start.
int qor_device_md_fresh(struct qor_device *d);

