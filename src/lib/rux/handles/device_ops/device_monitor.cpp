// The attach and detach progress monitor (see device_monitor.h).
#include "lib/rux/handles/device_ops/device_monitor.h"

#include <errno.h>
#include <string.h>

#include "lib/qor/uwyc_ioctl.h"
#include "lib/rux/handles/rux_api.h"

namespace rux {

// Reads progress through a second device object made on demand, and closes it together with the
// operation's own channel. If the object or its channel cannot be had, failed_ makes later calls
// return false at once, while a failed descriptor or state request is simply tried again on the
// next call.
bool device_monitor::read_state(hvl_handle *device, norwyn_ioctl_state_t *state) {
  if (failed_) return false;
  if (monitor_ == nullptr) {
    if (hvl_handle::create_from(&monitor_, nullptr, device) != 0 || monitor_ == nullptr) {
      monitor_ = nullptr;
      failed_ = true;
      return false;
    }
    monitor_->set_internal_access(1);
    if (monitor_->open_channel(nullptr) != 0) {
      failed_ = true;
      return false;
    }
    channel_ = true;
  }
  int fd = -1;
  if (monitor_->get_fd(&fd) != 0) return false;
  memset(state, 0, sizeof *state);
  return uwyc_get_state(fd, 0, state) == 0;
}

// A second call finds monitor_ null and does nothing, which lets the destructor follow
// device_op_close.
void device_monitor::release(qor_error_t *channel_err, qor_error_t *destroy_err) {
  if (monitor_ == nullptr) return;
  if (channel_) monitor_->close_channel(channel_err);
  channel_ = false;
  rux_handle_t h = to_handle(monitor_);
  monitor_ = nullptr;
  rux_destroy(&h, destroy_err);
}

qor_error_code_t device_op_close(hvl_handle *device, bool holds_channel, device_monitor *monitor,
                                 qor_error_t *result) {
  qor_error_t errs[3];
  // A skipped step writes nothing to its record, so all three start cleared.
  for (qor_error_t &e : errs) qor_error_clear(&e);
  if (holds_channel && device) device->close_channel(&errs[0]);
  if (monitor) monitor->release(&errs[1], &errs[2]);
  for (const qor_error_t &e : errs)
    if (e.code != 0 || e.domain != 0) return qor_error_copy(result, &e);
  return 0;
}

}  // namespace rux
