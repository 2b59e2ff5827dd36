// The device ioctl lock object: the driver's one lock per control device,
// which keeps other tools' configuration requests away from a card while a
// firmware update writes its registers and flash.
//
// rux::hvl_ioctl_lock_handle (kind 15, type name "hvl_ioctl_lock") holds a
// device object for one control device and one internal attribute,
// owner_pid (160, load group 1): 0 at creation, then the last holder the
// object learned. Each request opens the device for that request only; a
// device that cannot be opened is error 2.
//
//  - acquire: held by anyone (this process included) answers flag 0 with no
//    error; success answers flag 1 and makes this object the holder.
//  - test: free answers flag 0; held answers flag 1 and owner_pid := holder.
//  - release: frees the lock only when this object holds it; an object that
//    does not hold it answers 26 "already in the requested state" without
//    asking the driver, so clean-up after a failed or lost acquire can never
//    free another process's lock.
//  - clear: frees the lock whoever holds it (the administrator's way out of
//    a stale lock). clear_stale first tests the lock and refuses (30, with
//    the holder named) when the holder process is still alive, unless forced.
// Unexpected driver answers are error 11 with the device's path. An object
// is used by one thread at a time; serialisation between processes is the
// driver's.
#pragma once

#include <cstdint>
#include <string>

#include "lib/qor/qor_error.h"
#include "lib/rux/handles/rux_attr.h"
#include "lib/rux/handles/rux_handle.h"

namespace rux {

class hvl_handle;

class hvl_ioctl_lock_handle : public handle_base {
 public:
  static qor_error_code_t create(const char *path, hvl_ioctl_lock_handle **out, qor_error_t *err);
  ~hvl_ioctl_lock_handle() override;

  rux_object_kind_t kind_id() const override { return RUX_KIND_HVL_IOCTL_LOCK; }
  const char *type_name() const override { return "hvl_ioctl_lock"; }
  qor_error_code_t load_group(uint16_t group, qor_error_t *err) override;
  qor_error_code_t group_of(uint32_t attr, uint16_t *group, qor_error_t *err) override;

  qor_error_code_t acquire(uint8_t *acquired, qor_error_t *err);
  qor_error_code_t test(uint8_t *held, qor_error_t *err);
  qor_error_code_t release(qor_error_t *err);
  qor_error_code_t clear(qor_error_t *err);
  qor_error_code_t clear_stale(bool force, qor_error_t *err);

  // Whether this object holds the lock (it acquired it and has not released it).
  bool holds() const { return holds_; }
  uint32_t owner_pid() const;
  const std::string &path() const { return path_; }

 private:
  hvl_ioctl_lock_handle() = default;
  // Opens the device: 0 with its descriptor, or error 2.
  qor_error_code_t open_fd(int *fd, qor_error_t *err);
  void close_fd();
  qor_error_code_t unexpected(qor_error_t *err);

  hvl_handle *device_ = nullptr;
  std::string path_;
  bool holds_ = false;
};

// The object behind a handle when it is a lock object, else null.
hvl_ioctl_lock_handle *as_ioctl_lock(rux_handle_t h);

// Whether a process with this id exists (signal 0 reaches it or is refused).
bool process_alive(uint32_t pid);

}  // namespace rux

extern "C" {
qor_error_code_t rux_hvl_ioctl_lock_create(const char *path, rux_handle_t *out, qor_error_t *err);
qor_error_code_t rux_hvl_ioctl_lock_acquire(rux_handle_t lock, uint8_t *acquired, qor_error_t *err);
qor_error_code_t rux_hvl_ioctl_lock_test(rux_handle_t lock, uint8_t *held, qor_error_t *err);
qor_error_code_t rux_hvl_ioctl_lock_release(rux_handle_t lock, qor_error_t *err);
qor_error_code_t rux_hvl_ioctl_lock_clear(rux_handle_t lock, qor_error_t *err);
qor_error_code_t rux_hvl_ioctl_lock_clear_stale(rux_handle_t lock, uint8_t force, qor_error_t *err);
uint32_t rux_hvl_ioctl_lock_get_owner_pid(rux_handle_t lock, qor_error_t *err);
bool rux_hvl_ioctl_lock_has_owner_pid(rux_handle_t lock, qor_error_t *err);
qor_error_code_t rux_hvl_ioctl_lock_check_kind(rux_handle_t lock, qor_error_t *err);
qor_error_code_t rux_hvl_ioctl_lock_check_attr(rux_handle_t lock, uint32_t attr, qor_error_t *err);
}
