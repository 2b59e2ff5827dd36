// The discard record's append at attach; see qor_atomic_record.h.
#include "kernel/core/atomic/qor_atomic_record.h"

#include "kernel/core/device/qor_device.h"
#include "kernel/core/device/qor_device_append.h"
#include "kernel/log/enumrange/qor_enum_ranges.h"

int qor_atomic_write_discard_record(qor_device *d) {
  return qor_log_write_enum_ranges(&d->log, qor_device_append_prepare, qor_device_append_submit, d);
}
