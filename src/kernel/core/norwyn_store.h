// The storage device's parameter store and storage units as the control
// plane calls them.
//
// The store and the units belong to the storage device, which lives above
// the control plane: their control codes reach it through this table,
// installed by the device layer at module start and taken back at module
// stop. Without a table the codes answer as a driver without storage
// devices (-ENODEV).
//
// Contract of the slots (all on the pipeline given; `code` is the code's
// NORWYN_IOCTL_INDEX_*, `rec` its record in kernel memory, in and out):
// - pps: the store codes. SET takes the value from `data`
//   (`data_bytes`), GET reads the value into `data` (`data_bytes` the
//   buffer, never more than NORWYN_STORE_VALUE_MAX). -ENODEV when the
//   pipeline has no attached storage device; otherwise the store's answer.
// - vsu: the unit codes; -ENODEV likewise, -ENXIO on a device without
//   units (not cache-format).
// Both run with the device held: a detach waits for them.
#pragma once

#include <cstdint>

struct brellan_pipeline;

// The largest value the store keeps: 2,048 whole sectors and a partial
// one, of the 512-byte sectors every attached device has.
#define NORWYN_STORE_VALUE_MAX (2049u * 512u - 1u)

struct norwyn_store_ops {
  int (*pps)(brellan_pipeline *pl, uint32_t code, void *rec, void *data, uint32_t data_bytes);
  int (*vsu)(brellan_pipeline *pl, uint32_t code, void *rec);
};

// Installs (or, with null, removes) the device layer's table.
void norwyn_set_store_ops(const norwyn_store_ops *ops);
const norwyn_store_ops *norwyn_store(void);
