// The update operation's calls on its device object (see update_device.h).
#include "lib/rux/handles/update/update_device.h"

#include "lib/rux/handles/rux_hvl.h"

namespace rux {

hvl_handle *update_device_of(rux_handle_t object) { return as_hvl_handle(handle_cast(object)); }
std::string update_device_path(hvl_handle *device) {
  // Objects found by the device walk know their number only.
  return device->path().empty() ? "/dev/wyc" + std::to_string(device->number()) : device->path();
}
qor_error_code_t update_device_lock_channel(hvl_handle *device, qor_error_t *err) { return device->lock_channel(err); }
qor_error_code_t update_device_unlock_channel(hvl_handle *device, qor_error_t *err) {
  return device->unlock_channel(err);
}

}  // namespace rux
