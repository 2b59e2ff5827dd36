// Attribute registries of the format, attach and detach objects, read from
// device_op_attributes.def: which attributes a class has, in which of its
// load groups each one loads, and the attribute check of the class's
// accessors. The registries are constant tables, so nothing is built or
// freed at run time and every thread may use them.
#pragma once

#include <cstdint>

#include "lib/qor/qor_error.h"
#include "lib/rux/handles/rux_handle.h"

namespace rux {

enum class device_op_class { hvl_format, hvl_attach, hvl_detach };

// 0 and the group (when `group` is not null), or error 20 for an attribute
// the class does not have.
qor_error_code_t device_op_group_of(device_op_class c, uint32_t attr, uint16_t *group, qor_error_t *err);
// Registry membership (20), then the internal rule: an internal attribute
// passes only for the system's own tools or an object with internal access
// (17 "%s is not available." with the catalogue name).
qor_error_code_t device_op_check_attr(device_op_class c, const handle_base *object, uint32_t attr,
                                      qor_error_t *err);
// Removes every attribute of the group from the object's caches and forgets
// the group's load status, so that its next use loads it again.
void device_op_invalidate(device_op_class c, handle_base *object, uint16_t group);

}  // namespace rux
