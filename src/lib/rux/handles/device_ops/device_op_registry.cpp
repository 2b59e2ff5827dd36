// The registries of the format, attach and detach objects (see
// device_op_registry.h).
#include "lib/rux/handles/device_ops/device_op_registry.h"

#include <iterator>

namespace rux {
namespace {

// Answers which attributes belong to an object class by scanning one constant table, filled at
// compile time from the .def file. The group lookup, the attribute check and the invalidation all
// rest on the same rows, so a new line in the .def reaches all three.
struct row {
  device_op_class cls;
  uint16_t group;
  uint32_t attr;
};

constexpr row kRows[] = {
#define DEVICE_OP_ATTR(cls, group, symbol, name, reader, access) {device_op_class::cls, group, attr::symbol},
#include "lib/rux/handles/device_ops/device_op_attributes.def"
#undef DEVICE_OP_ATTR
};

}  // namespace

qor_error_code_t device_op_group_of(device_op_class c, uint32_t attr, uint16_t *group, qor_error_t *err) {
  for (const row &r : kRows) {
    if (r.cls == c && r.attr == attr) {
      if (group) *group = r.group;
      return 0;
    }
  }
  return qor_error_set(QOR_ERR_METHOD_NOT_SUPPORTED, 0, err);
}

qor_error_code_t device_op_check_attr(device_op_class c, const handle_base *object, uint32_t attr,
                                      qor_error_t *err) {
  if (object == nullptr) return qor_error_set(QOR_ERR_INVALID_HANDLE, 0, err);
  qor_error_code_t r = device_op_group_of(c, attr, nullptr, err);
  if (r) return r;
  // Membership is tested before the catalogue is indexed, so only attribute numbers from the table
  // reach it.
  if (!attribute_visible(attr, object->internal_access()))
    return qor_error_format(QOR_ERR_NOT_AVAILABLE, 0, err, rux_attr_catalogue[attr].name);
  return 0;
}

void device_op_invalidate(device_op_class c, handle_base *object, uint16_t group) {
  for (const row &r : kRows)
    if (r.cls == c && r.group == group) object->erase_cached(r.attr);
  // Without this the group would still count as loaded while its values are gone.
  object->forget_group(group);
}

}  // namespace rux
