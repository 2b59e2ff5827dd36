// The attach operation (see attach_operation.h).
#include "lib/rux/handles/device_ops/attach_operation.h"

#include <errno.h>
#include <unistd.h>

#include <new>

#include "lib/qor/qor_tool.h"
#include "lib/qor/uwyc_ioctl.h"
#include "lib/rux/handles/device_ops/attach_ioctl.h"
#include "lib/rux/handles/device_ops/device_lock_check.h"
#include "lib/rux/handles/device_ops/device_op_registry.h"
#include "lib/rux/handles/rux_api.h"

namespace rux {
namespace {

// How long a refreshed storage unit is given to show its new block device.
constexpr useconds_t kUnitSettleMicros = 300000;

}  // namespace

// Nulls *out first so that a failure leaves no stale pointer, and refuses a device that
// as_hvl_handle does not accept. The defaults stored here make flags() return just
// UWYC_ATTACH_ONLINE_UNITS.
qor_error_code_t hvl_attach_handle::create(handle_base *device, hvl_attach_handle **out, qor_error_t *err) {
  if (out) *out = nullptr;
  hvl_handle *dev = as_hvl_handle(device);
  if (out == nullptr || dev == nullptr) return qor_error_set(QOR_ERR_INVALID_HANDLE, 0, err);
  hvl_attach_handle *a = new (std::nothrow) hvl_attach_handle(dev);
  if (a == nullptr) return qor_error_set(QOR_ERR_OUT_OF_MEMORY, 0, err);
  a->set_cached_u8(attr::auto_online_all_vsu, 1);
  a->set_cached_u8(attr::internal_132, 1);
  a->set_cached_u8(attr::internal_133, 0);
  a->set_cached_u64(attr::scan_mode, 0);
  a->mark_group(1, true);
  *out = a;
  return 0;
}

qor_error_code_t hvl_attach_handle::group_of(uint32_t attr, uint16_t *group, qor_error_t *err) {
  return device_op_group_of(device_op_class::hvl_attach, attr, group, err);
}

// Stores the three byte options for flags() to read at run time; other attributes go to the base
// class.
qor_error_code_t hvl_attach_handle::set_u8(uint32_t a, uint8_t v, qor_error_t *err) {
  if (a == attr::auto_online_all_vsu || a == attr::internal_132 || a == attr::internal_133) {
    set_cached_u8(a, v);
    return 0;
  }
  return operation_handle::set_u8(a, v, err);
}

qor_error_code_t hvl_attach_handle::set_u64(uint32_t a, uint64_t v, qor_error_t *err) {
  // The value is not checked here. flags() gives a bit to 1 and 2 only, so any other mode behaves
  // like 0.
  if (a == attr::scan_mode) {
    set_cached_u64(a, v);
    return 0;
  }
  return operation_handle::set_u64(a, v, err);
}

// Builds the request word from the cached options; one that is not cached adds no bit. Units
// online with scan mode 2 gives 0x01 | 0x04 = 0x05.
uint32_t hvl_attach_handle::flags() const {
  uint8_t online = 0, opt5 = 0, opt6 = 0;
  uint64_t mode = 0;
  uint32_t f = 0;
  if (get_cached_u8(attr::auto_online_all_vsu, &online) && online) f |= UWYC_ATTACH_ONLINE_UNITS;
  if (get_cached_u64(attr::scan_mode, &mode)) {
    if (mode == 2) f |= UWYC_ATTACH_FORCE_RESCAN;
    if (mode == 1) f |= UWYC_ATTACH_CLEAN_ONLY;
  }
  // The sense is inverted: this bit is set when the option is 0, while internal_133 sets its bit
  // when non-zero.
  if (get_cached_u8(attr::internal_132, &opt5) && opt5 == 0) f |= UWYC_ATTACH_INTERNAL_5;
  if (get_cached_u8(attr::internal_133, &opt6) && opt6 != 0) f |= UWYC_ATTACH_INTERNAL_6;
  return f;
}

// Takes the errno in either sign. ENOENT and EAGAIN have a meaning of their own for an attach, so
// they are picked out before the general mapping.
qor_error_code_t hvl_attach_handle::map_errno(int errno_value, qor_error_t *err) {
  const int e = errno_value < 0 ? -errno_value : errno_value;
  if (e == ENOENT) return qor_error_set(QOR_ERR_UNSUPPORTED_DATA_FORMAT, 0, err);
  if (e == EAGAIN) return qor_error_set(QOR_ERR_FULL_SCAN_REQUIRED, 0, err);
  return errno_to_error(e, err);
}

uint8_t hvl_attach_handle::progress_of(uint32_t client_state, uint32_t p, bool finished) {
  // The driver's all-ones word means it does not know the step's progress;
  // a step never counts for more than its whole.
  if (p == 0xFFFFFFFFu) p = 0;
  // Has to follow the all-ones test, or an unknown progress would be clamped to 100 instead of 0.
  if (p > 100) p = 100;
  float v;
  // State 2 covers 0-10 percent, state 4 covers 10-20 and state 5 covers 20-100. State 5 at 50
  // gives 20 + 40 = 60; state 4 at 55 gives 15.5, cut to 15.
  switch (client_state) {
    case 2: v = (float)p * 0.1f; break;
    case 4: v = 10.0f + (float)p * 0.1f; break;
    case 5: v = 20.0f + (float)p * 0.8f; break;
    default: return finished ? 100 : 0;
  }
  return (uint8_t)v;
}

qor_error_code_t hvl_attach_handle::prepare(qor_error_t *result) {
  // Success of the state check means the device is already where an attach would bring it, so it
  // is the refusal case.
  if (device_->require_state(2, nullptr) == 0) return qor_error_set(QOR_ERR_ALREADY_IN_STATE, 0, result);
  uint64_t state = 0;
  if (device_->get_cached_u64(attr::hvl_state, &state) && (state == 6 || state == 5))
    return qor_error_set(QOR_ERR_INVALID_DEVICE_STATE, 0, result);
  if (qor_error_code_t r = device_lock_refusal(device_, result)) return r;
  if (device_->open_channel(nullptr) != 0) return qor_error_set(QOR_ERR_DEVICE_COMMUNICATION, 0, result);
  // Set only after the channel was opened, so that cleanup() knows whether there is one to give
  // back.
  holds_channel_ = true;
  return 0;
}

qor_error_code_t hvl_attach_handle::run(qor_error_t *result) {
  qor_error_clear(result);
  const uint32_t f = flags();
  int fd = -1;
  if (device_->get_fd(&fd) != 0) return qor_error_set(QOR_ERR_DEVICE_COMMUNICATION, 0, result);
  // Only the definite "no map" answer stops here. If the query itself fails, the attach goes ahead
  // and reports its own error.
  if (uwyc_channel_has_ebmap(fd, 0) == -2) return qor_error_set(QOR_ERR_NO_PERSISTENT_LEB_MAP, 0, result);
  qor_progress_set_label("Attaching");
  // EIO stands in for an errno of 0 so that a failed attach is not mapped from a zero code.
  if (uwyc_attach(fd, f) != 0) return map_errno(errno ? errno : EIO, result);
  // The card is attached now: the state the device object read before the
  // attach is stale, and the storage-unit walk (here and in the caller's
  // report) needs the attached state.
  rux_hvl_invalidate_group(to_handle(device_), 33, nullptr);
  if (f & UWYC_ATTACH_ONLINE_UNITS) {
    rux_handle_t dev = to_handle(device_);
    rux_handle_t unit = nullptr;
    while (rux_vsu_iterate(dev, &unit, true, nullptr)) {
      // Units that report type 1 are passed over without a refresh or a wait.
      if (rux_vsu_has_vsu_type(unit, nullptr) && rux_vsu_get_vsu_type(unit, nullptr) == 1) continue;
      // The results of the refresh are ignored: the attach has already succeeded and a unit does
      // not undo it. The wait is per unit, so four units add 1.2 seconds.
      rux_object_refresh(unit, nullptr);
      rux_storage_has_device_path(unit, nullptr);
      usleep(kUnitSettleMicros);
    }
  }
  return 0;
}

uint8_t hvl_attach_handle::percent_complete() {
  norwyn_ioctl_state_t st;
  if (!monitor_.read_state(device_, &st)) return 0;
  // Once the operation no longer runs, a client state outside the three steps reads as 100; before
  // that it reads as 0.
  return progress_of(st.client_state, st.progress, !running());
}

qor_error_code_t hvl_attach_handle::cleanup(qor_error_t *result) {
  const bool held = holds_channel_;
  // Cleared before the close, so a second cleanup does not give the channel back twice.
  holds_channel_ = false;
  return device_op_close(device_, held, &monitor_, result);
}

}  // namespace rux
