// The platform objects of this system.
#include "lib/rux/handles/host/rux_host_platform.h"

#include <exception>
#include <new>

#include "lib/rux/handles/rux_attr.h"

namespace rux {

// Supplies the platform objects: a host object whose fetch sets no available bit, so its zeroed
// values are not copied, and no cluster object. The factories report failure as a code and write
// *out only on success.
qor_error_code_t host_handle_platform::set_value(uint8_t, qor_error_t *err) {
  return qor_error_format(QOR_ERR_ATTRIBUTE_NOT_SETTABLE, 0, err, (unsigned)attr::trim_enabled, "host");
}

qor_error_code_t host_handle_generic::fetch(unsigned, qor_error_t *err) {
  return qor_error_set(QOR_ERR_OS_NOT_SUPPORTED, 0, err);
}

qor_error_code_t make_host_platform(std::shared_ptr<host_handle_platform> *out, qor_error_t *err) {
  // The allocation can throw; both handlers turn that into a code for callers that work with
  // codes.
  try {
    *out = std::make_shared<host_handle_generic>();
    return 0;
  } catch (const std::bad_alloc &) {
    return qor_error_set(QOR_ERR_OUT_OF_MEMORY, 0, err);
  } catch (const std::exception &e) {
    return qor_error_format(QOR_ERR_INTERNAL_FAILURE, 0, err, e.what());
  }
}

qor_error_code_t make_cluster_platform(std::shared_ptr<cluster_handle_platform> *, qor_error_t *err) {
  return qor_error_set(QOR_ERR_OS_NOT_SUPPORTED, 0, err);
}

}  // namespace rux
