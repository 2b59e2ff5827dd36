// The scanner of the device's log over the device's pipeline: its
// services (the card's clock, single-plane page reads through the request
// engine) and its start and stop with the scan selector.
//
// Contract:
// - qor_device_scan_start(d, gc, &scan): starts the scanner and the scan
//   selector of the gc's log over the device's pipeline and hands back the
//   services they use; 0 (nothing started on a device without pipeline)
//   or an error with nothing left behind.
// - qor_device_scan_stop(gc, &scan): stops both (bounded; a scanner inside
//   a read that never returns frees the services when it comes back) and
//   clears *scan. Nothing when none runs; safe to call twice.
#pragma once

struct qor_device;
struct qor_gc;
struct qor_scan_ctx;

int qor_device_scan_start(struct qor_device *d, struct qor_gc *gc, struct qor_scan_ctx **scan);
void qor_device_scan_stop(struct qor_gc *gc, struct qor_scan_ctx **scan);
