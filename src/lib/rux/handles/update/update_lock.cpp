// The device lock as an update holds it (see update_lock.h).
#include "lib/rux/handles/update/update_lock.h"

namespace rux {

// Each way of ending the hold, the destructor included, goes through release, which does nothing
// unless the handle reports the lock as held; acquire also treats a call that succeeds without
// granting the lock as a failure.
update_lock::~update_lock() { release(nullptr); }

qor_error_code_t update_lock::acquire(qor_error_t *err) {
  uint8_t got = 0;
  qor_error_t scratch;
  qor_error_clear(&scratch);
  qor_error_code_t r = lock_.acquire(&got, &scratch);
  if (r == 0 && got) return 0;
  return qor_error_set(QOR_ERR_IOCTL_LOCK_FAILED, 0, err);
}

qor_error_code_t update_lock::reacquire(qor_error_t *err) {
  release(nullptr);
  return acquire(err);
}

qor_error_code_t update_lock::release(qor_error_t *err) {
  if (!lock_.holds()) return 0;
  qor_error_code_t r = lock_.release(err);
  return r == QOR_ERR_ALREADY_IN_STATE ? 0 : r;
}

}  // namespace rux
