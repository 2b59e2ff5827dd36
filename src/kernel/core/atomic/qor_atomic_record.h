// The discard record of a partial atomic write, appended by the attach
// that found it, over the device's pipeline.
//
// Contract:
// - qor_atomic_write_discard_record(device): appends the log's pending
//   discard record (log/enumrange) as one unit, waits for it and marks its
//   unit valid where it landed, so the groomer carries the record while it
//   still names a live LEB. 0 when none is pending; else 0 or the append's
//   error (the record is freed either way). The append goes through the
//   device's packet appends (core/device/qor_device_append.h).
#pragma once

#include <cstdint>

struct qor_device;

int qor_atomic_write_discard_record(struct qor_device *device);
