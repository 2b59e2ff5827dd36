// The device's side of the validity bitmaps on media: the operations the
// log's bitmap-record bookkeeping (`qor_vbm`) reaches the device through,
// and the writer thread that keeps every LEB's record current.
//
// Contract:
// - qor_device_vbm_setup(d): on a log with persistent trim, sets up the
//   bookkeeping over the linked LEBs (before the rescan, which takes it);
//   without persistent trim nothing is made and 0 is returned. 0, -ENOMEM
//   or the bookkeeping's error.
// - qor_device_vbm_after_scan(d): once the rescan has run, brings the
//   bookkeeping in line with the trees: record locations from the tree,
//   stale slots unmapped; after a fast road the positions come from the
//   checkpoint's LEB records, after a full scan from the records' headers
//   as its pre-scan read them.
// - qor_device_vbm_start(d): hands the write contexts to the writer and
//   starts its thread (the log runs). The thread, every few milliseconds
//   and at once when the log order changed, takes one writer step (at most
//   two record writes). Each record's bits are copied between two waited
//   barriers: every unit written before the record's position has its bit,
//   and every write or trim the bits show is durable before the record.
// - qor_device_vbm_stop(d): stops the thread and waits until no record
//   write is in flight. The records stay in the tree: the checkpoint keeps
//   them, and a full rescan of the same log reads them back. Only at the
//   detach, before its checkpoint.
// - qor_device_vbm_destroy(d): ends the thread, waits for the record
//   writes and frees everything; the tree is not touched (it may be gone).
// - qor_device_vbm_of(d): the bookkeeping, or null without one.
#pragma once

struct qor_device;
struct qor_vbm;

int qor_device_vbm_setup(struct qor_device *d);
int qor_device_vbm_after_scan(struct qor_device *d, int from_checkpoint);
int qor_device_vbm_start(struct qor_device *d);
void qor_device_vbm_stop(struct qor_device *d);
void qor_device_vbm_destroy(struct qor_device *d);
struct qor_vbm *qor_device_vbm_of(struct qor_device *d);
