// The device lock as an update holds it: taken before the first register
// write, given up and taken again around steps that need the driver's own
// traffic, and released at the end only when this update still holds it.
//
// acquire and reacquire answer 0 or 30 "Failed to acquire ioctl lock." (the
// lock held by anyone else, or the request failing); after a 30 the caller
// must not program anything. release frees the lock only while this
// session holds it, so clean-up after a failed re-acquire never frees the
// lock another process took meanwhile. The destructor releases a lock still
// held. A session is used by one thread.
#pragma once

#include "lib/qor/qor_error.h"
#include "lib/rux/handles/update/ioctl_lock.h"

namespace rux {

class update_lock {
 public:
  explicit update_lock(hvl_ioctl_lock_handle &lock) : lock_(lock) {}
  ~update_lock();
  update_lock(const update_lock &) = delete;
  update_lock &operator=(const update_lock &) = delete;

  qor_error_code_t acquire(qor_error_t *err);
  // Releases (when held) and acquires again.
  qor_error_code_t reacquire(qor_error_t *err);
  // 0, also when nothing was held.
  qor_error_code_t release(qor_error_t *err);
  bool held() const { return lock_.holds(); }

 private:
  hvl_ioctl_lock_handle &lock_;
};

}  // namespace rux
