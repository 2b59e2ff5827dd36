// The progress monitor of an attach or detach: a second device object for
// the caller's control device, made on the first query with internal
// access and a channel reference, through which the device state is read
// while the caller's own object is busy in the operation. Any failure to
// make it is remembered: the monitor then answers nothing until released.
// Used by the caller's thread only.
#pragma once

#include "abi/control/control.h"
#include "lib/qor/qor_error.h"
#include "lib/rux/handles/rux_hvl.h"

namespace rux {

class device_monitor {
 public:
  device_monitor() = default;
  device_monitor(const device_monitor &) = delete;
  device_monitor &operator=(const device_monitor &) = delete;
  ~device_monitor() { release(nullptr, nullptr); }

  // The state record of channel 0; false when the monitor cannot be made
  // or the request fails.
  bool read_state(hvl_handle *device, norwyn_ioctl_state_t *state);
  // Drops the monitor's channel reference and destroys it; each step's
  // failure goes to its own record (null: ignored).
  void release(qor_error_t *channel_err, qor_error_t *destroy_err);

 private:
  hvl_handle *monitor_ = nullptr;
  bool failed_ = false;
  bool channel_ = false;
};

// The closing step of an attach or detach: drops the operation's channel
// reference on the caller's device object, releases the monitor, and copies
// the first of the three errors into `result` (which may be null).
qor_error_code_t device_op_close(hvl_handle *device, bool holds_channel, device_monitor *monitor,
                                 qor_error_t *result);

}  // namespace rux
