// The update operation's calls on its device object (see update_device.h).
#include "lib/rux/handles/update/update_device.h"

#include <cstring>
#include <memory>

#include "lib/qor/uwyc_ioctl.h"
#include "lib/rux/handles/rux_api.h"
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

int update_device_set_virtual_controllers(rux_handle_t device, bool multiple, uint16_t count) {
  int fd = -1;
  if (rux_hvl_get_fd(device, &fd, nullptr) != 0 || fd < 0) return 1;
  auto req = std::make_unique<norwyn_ioctl_mid_request_t>();
  memset(req.get(), 0, sizeof *req);
  req->operation = multiple ? 2 : 1;
  req->argument = count;
  return uwyc_mid_query(fd, req.get());
}

}  // namespace rux
