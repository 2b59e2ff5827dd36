// The detach operation (see detach_operation.h).
#include "lib/rux/handles/device_ops/detach_operation.h"

#include <errno.h>
#include <unistd.h>

#include <new>

#include "lib/qor/uwyc_ioctl.h"
#include "lib/rux/handles/rux_api.h"
#include "lib/rux/handles/device_ops/attach_ioctl.h"
#include "lib/rux/handles/device_ops/device_lock_check.h"
#include "lib/rux/handles/device_ops/device_op_registry.h"

namespace rux {
namespace {

// Detaches a card in steps that share one channel reference and one wait counter. prepare takes
// the reference on the caller's device object, begin and run use its file descriptor, and cleanup
// gives it back, so the steps depend on that order. begin sets retries_ to zero and spends waits
// on the ready question; run goes on with the same count for EBUSY answers. Progress comes from a
// separate monitor object and touches none of that state.
constexpr useconds_t kWaitMicros = 200000;

}  // namespace

qor_error_code_t hvl_detach_handle::create(handle_base *device, hvl_detach_handle **out, qor_error_t *err) {
  if (out) *out = nullptr;
  hvl_handle *dev = as_hvl_handle(device);
  if (out == nullptr || dev == nullptr) return qor_error_set(QOR_ERR_INVALID_HANDLE, 0, err);
  hvl_detach_handle *d = new (std::nothrow) hvl_detach_handle(dev);
  if (d == nullptr) return qor_error_set(QOR_ERR_OUT_OF_MEMORY, 0, err);
  d->set_cached_u8(attr::attach_force, 0);
  d->set_cached_u8(attr::internal_137, 0);
  *out = d;
  return 0;
}

qor_error_code_t hvl_detach_handle::group_of(uint32_t attr, uint16_t *group, qor_error_t *err) {
  return device_op_group_of(device_op_class::hvl_detach, attr, group, err);
}

// Nothing is read from the card for group 1: create has cached both values, so marking it loaded
// is enough.
qor_error_code_t hvl_detach_handle::load_group(uint16_t group, qor_error_t *) {
  if (group == 1) mark_group(1, true);
  return 0;
}

qor_error_code_t hvl_detach_handle::set_u8(uint32_t a, uint8_t v, qor_error_t *err) {
  if (a == attr::attach_force) {
    set_cached_u8(a, v);
    return 0;
  }
  if (a == attr::internal_137) return qor_error_format(QOR_ERR_FEATURE_NOT_SUPPORTED, 0, err, "immediate detach");
  return operation_handle::set_u8(a, v, err);
}

qor_error_code_t hvl_detach_handle::prepare(qor_error_t *result) {
  if (device_->require_state(0, nullptr) == 0) return qor_error_set(QOR_ERR_ALREADY_IN_STATE, 0, result);
  // The lock test comes before the channel is taken, so a refusal here leaves no reference to
  // drop.
  if (qor_error_code_t r = device_lock_refusal(device_, result)) return r;
  if (device_->open_channel(nullptr) != 0) return qor_error_set(QOR_ERR_DEVICE_COMMUNICATION, 0, result);
  holds_channel_ = true;
  return 0;
}

qor_error_code_t hvl_detach_handle::begin(qor_error_t *result) {
  retries_ = 0;
  int fd = -1;
  if (device_->get_fd(&fd) != 0) return qor_error_set(QOR_ERR_DEVICE_COMMUNICATION, 0, result);
  uint8_t ready = 0;
  int rc = uwyc_detach_ready(fd, &ready);
  // Copied at once, because usleep and later calls may change errno before it is used.
  int e = errno;
  // A failed ask and a not-ready answer are both retried, and the last answer decides the result.
  // Ten waits allow eleven asks.
  while ((rc != 0 || ready == 0) && retries_ < kMaxWaits) {
    ++retries_;
    usleep(kWaitMicros);
    rc = uwyc_detach_ready(fd, &ready);
    e = errno;
  }
  if (rc != 0) return e ? errno_to_error(e, result) : qor_error_set(QOR_ERR_DEVICE_COMMUNICATION, 0, result);
  if (ready == 0) return qor_error_set(QOR_ERR_DEVICE_BUSY, 0, result);
  return 0;
}

qor_error_code_t hvl_detach_handle::run(qor_error_t *result) {
  qor_error_clear(result);
  int fd = -1;
  if (device_->get_fd(&fd) != 0) return qor_error_set(QOR_ERR_DEVICE_COMMUNICATION, 0, result);
  int rc = uwyc_detach(fd);
  int e = errno;
  // With 4 waits already spent in begin, 6 are left here, so up to 7 detach requests can be sent.
  while (rc != 0 && e == EBUSY && retries_ < kMaxWaits) {
    ++retries_;
    usleep(kWaitMicros);
    rc = uwyc_detach(fd);
    e = errno;
  }
  if (rc == 0) {
    // The state the device object read before the detach is stale now.
    rux_hvl_invalidate_group(to_handle(device_), 33, nullptr);
    return 0;
  }
  return e ? errno_to_error(e, result) : qor_error_set(QOR_ERR_DEVICE_COMMUNICATION, 0, result);
}

qor_error_code_t hvl_detach_handle::end(qor_error_t *result) {
  qor_error_clear(result);
  return 0;
}

uint8_t hvl_detach_handle::percent_complete() {
  norwyn_ioctl_state_t st;
  if (!monitor_.read_state(device_, &st)) return 0;
  // Read as signed, so a negative progress gives 0 instead of being clamped to 99.
  const int32_t p = (int32_t)st.progress;
  if (p < 0) return 0;
  return p > 99 ? 99 : (uint8_t)p;
}

qor_error_code_t hvl_detach_handle::cleanup(qor_error_t *result) {
  const bool held = holds_channel_;
  // Cleared before closing, so a second cleanup does not drop the reference twice.
  holds_channel_ = false;
  return device_op_close(device_, held, &monitor_, result);
}

}  // namespace rux
