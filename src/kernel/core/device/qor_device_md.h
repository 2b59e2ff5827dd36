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
//   rebuilds the tree: a log with nothing in its log order (freshly
//   formatted) keeps its empty trees; otherwise the checkpoint is loaded
//   (flags bit 3 of the device set). A log that would need a scan of its
//   entries is refused with -EAGAIN and a message; a forced rescan (attach
//   flag bit 2) is such a log too.
#pragma once

#include <cstdint>

#include "kernel/core/device/qor_device.h"

int qor_log_metadata_setup(struct qor_device *d);
int qor_device_rescan(struct qor_device *d, uint32_t flags);
// The trees of a log with nothing in it: each gets its empty root, so the
// device maps and unmaps from the start.
int qor_device_md_fresh(struct qor_device *d);

