// What the update operation needs of its device object, behind a seam of
// its own: the device handle's header and the update's headers cannot be
// seen together (both name a version record).
//
// update_device_of answers the device object behind a handle, or null for
// another kind. The others act on that object as its own calls do.
// update_device_set_virtual_controllers sends the device's virtual-
// controller change request (the board identity rewritten for several
// controllers when `multiple`, else for one; `count` the controllers the
// driver scales the identity's capacities by): the request's result, 0 or
// -1, or 1 when the device has no open control descriptor.
#pragma once

#include <cstdint>
#include <string>

#include "lib/qor/qor_error.h"
#include "lib/rux/handles/rux_attr.h"

namespace rux {

class hvl_handle;

hvl_handle *update_device_of(rux_handle_t object);
std::string update_device_path(hvl_handle *device);
qor_error_code_t update_device_lock_channel(hvl_handle *device, qor_error_t *err);
qor_error_code_t update_device_unlock_channel(hvl_handle *device, qor_error_t *err);
int update_device_set_virtual_controllers(rux_handle_t device, bool multiple, uint16_t count);

}  // namespace rux
