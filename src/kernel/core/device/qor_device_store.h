// The storage device's parameter store and storage-unit registry: started
// at attach over the device's own synchronous block requests, written back
// and stopped at detach, and served to the control plane.
//
// Contract:
// - qor_device_store_attach(device): starts the parameter store over the
//   device's reserved sectors (none when the format reserved none). On a
//   cache-format device the store must then run (-ENXIO otherwise), the
//   registry is loaded from the descriptor slots (after moving an older
//   table out of the store), usage is recounted over the range tree unless
//   the tree came from the checkpoint and no table was moved, and the
//   units' accounting is handed to the write path. 0, or the first error
//   with nothing left started.
// - qor_device_store_detach(device, write_back): the registry goes first
//   (its descriptors written when write_back is set), then the store.
//   Nothing happens for what was not started.
// - The store's saves write through the block front end: a copy's body,
//   a flush, its last sector, a flush. Long runs are cut into writes of
//   at most QOR_DEVICE_STORE_CHUNK sectors (a block write carries no more
//   than one append of the pipeline).
// - qor_device_store_ops (qor_device_store_codes.cpp): the control
//   plane's store and unit codes, installed with the storage table. Each
//   runs with the pipeline's mutex held; -ENODEV unless the pipeline's
//   device is ATTACHED, -ENXIO for a device without a store (store codes)
//   or without units (unit codes).
#pragma once

#include <cstdint>

struct qor_device;
struct norwyn_store_ops;

#define QOR_DEVICE_STORE_CHUNK 64u

int qor_device_store_attach(struct qor_device *d);
void qor_device_store_detach(struct qor_device *d, int write_back);

extern const struct norwyn_store_ops qor_device_store_ops;
