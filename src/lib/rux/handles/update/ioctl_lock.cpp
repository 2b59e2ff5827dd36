// The device ioctl lock object (see ioctl_lock.h).
#include "lib/rux/handles/update/ioctl_lock.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>

#include <new>

#include "lib/qor/qor_port.h"
#include "lib/qor/uwyc_ioctl.h"
#include "lib/rux/handles/rux_hvl.h"

namespace rux {

namespace {
// Requests that reach the driver share one short cycle: open the device, issue one ioctl, close,
// then turn the result into flags, cached state or an error. Two pieces of state outlive a
// request: holds_, which decides whether release may ask the driver, and the cached owner_pid,
// which acquire and test refresh. The extern "C" functions resolve the handle and forward to the
// object; the owner_pid getters go through the shared attribute code, with the check functions as
// callbacks.
constexpr uint16_t kLockGroup = 1;
}

qor_error_code_t hvl_ioctl_lock_handle::create(const char *path, hvl_ioctl_lock_handle **out, qor_error_t *err) {
  *out = nullptr;
  hvl_handle *device = nullptr;
  qor_error_code_t r = hvl_handle::create_by_path(&device, err, path);
  if (r) return r;
  auto *h = new (std::nothrow) hvl_ioctl_lock_handle();
  // No object owns the device yet, so it must be freed here; once device_ is set, the destructor
  // does it.
  if (h == nullptr) {
    delete device;
    return qor_error_set(QOR_ERR_OUT_OF_MEMORY, 0, err);
  }
  h->device_ = device;
  h->path_ = path;
  h->set_cached_u32(attr::owner_pid, 0);
  h->mark_group(kLockGroup, true);
  *out = h;
  return 0;
}

// Defined here because the header only forward-declares hvl_handle, and delete needs its full
// type.
hvl_ioctl_lock_handle::~hvl_ioctl_lock_handle() { delete device_; }

// Nothing to fetch: the one attribute is cached at creation and updated by acquire and test.
qor_error_code_t hvl_ioctl_lock_handle::load_group(uint16_t, qor_error_t *) { return 0; }

qor_error_code_t hvl_ioctl_lock_handle::group_of(uint32_t attr, uint16_t *group, qor_error_t *err) {
  if (attr != attr::owner_pid) return qor_error_set(QOR_ERR_METHOD_NOT_SUPPORTED, 0, err);
  if (group) *group = kLockGroup;
  return 0;
}

uint32_t hvl_ioctl_lock_handle::owner_pid() const {
  uint32_t v = 0;
  get_cached_u32(attr::owner_pid, &v);
  return v;
}

qor_error_code_t hvl_ioctl_lock_handle::open_fd(int *fd, qor_error_t *err) {
  // The device's own error goes to scratch, so callers see one code whether open or get_fd failed.
  qor_error_t scratch;
  if (device_->open(&scratch) != 0 || device_->get_fd(fd) != 0) return qor_error_set(QOR_ERR_DEVICE_NOT_FOUND, 0, err);
  return 0;
}

void hvl_ioctl_lock_handle::close_fd() { device_->close(nullptr); }

qor_error_code_t hvl_ioctl_lock_handle::unexpected(qor_error_t *err) {
  return qor_error_format(QOR_ERR_INTERNAL_FAILURE, 0, err, path_.c_str());
}

// A busy lock gives result 0 with the flag left at 0, and owner_pid stays as it was; test is the
// call that learns the holder.
qor_error_code_t hvl_ioctl_lock_handle::acquire(uint8_t *acquired, qor_error_t *err) {
  if (acquired) *acquired = 0;
  int fd;
  qor_error_code_t r = open_fd(&fd, err);
  if (r) return r;
  int rc = uwyc_ioctl_lock_acquire(fd);
  // Saved first because closing the device may overwrite errno, which the checks below depend on.
  int e = errno;
  close_fd();
  if (rc == 0) {
    holds_ = true;
    set_cached_u32(attr::owner_pid, uint32_t(os_getpid()));
    if (acquired) *acquired = 1;
    return 0;
  }
  if (e == EBUSY) return 0;
  return unexpected(err);
}

// The driver call fails with EBUSY when the lock is held, so rc 0 means free; the cached owner_pid
// then keeps its earlier value.
qor_error_code_t hvl_ioctl_lock_handle::test(uint8_t *held, qor_error_t *err) {
  if (held) *held = 0;
  int fd;
  qor_error_code_t r = open_fd(&fd, err);
  if (r) return r;
  uint32_t holder = 0;
  int rc = uwyc_ioctl_lock_test(fd, &holder);
  int e = errno;
  close_fd();
  if (rc == 0) return 0;
  if (e == EBUSY) {
    set_cached_u32(attr::owner_pid, holder);
    if (held) *held = 1;
    return 0;
  }
  return unexpected(err);
}

qor_error_code_t hvl_ioctl_lock_handle::release(qor_error_t *err) {
  if (!holds_) return qor_error_set(QOR_ERR_ALREADY_IN_STATE, 0, err);
  int fd;
  qor_error_code_t r = open_fd(&fd, err);
  if (r) return r;
  int rc = uwyc_ioctl_lock_release(fd);
  int e = errno;
  close_fd();
  if (rc == 0) {
    holds_ = false;
    return 0;
  }
  if (e == EINVAL) {
    holds_ = false;  // freed meanwhile (cleared by an administrator)
    return qor_error_set(QOR_ERR_ALREADY_IN_STATE, 0, err);
  }
  return unexpected(err);
}

// holds_ is dropped too, so a later release by this object answers without asking the driver; the
// cached owner_pid is not reset.
qor_error_code_t hvl_ioctl_lock_handle::clear(qor_error_t *err) {
  int fd;
  qor_error_code_t r = open_fd(&fd, err);
  if (r) return r;
  int rc = uwyc_ioctl_lock_clear(fd);
  close_fd();
  if (rc != 0) return unexpected(err);
  holds_ = false;
  return 0;
}

qor_error_code_t hvl_ioctl_lock_handle::clear_stale(bool force, qor_error_t *err) {
  uint8_t held = 0;
  qor_error_code_t r = test(&held, err);
  if (r) return r;
  // test has just refreshed owner_pid, so the process check looks at the holder it found. With
  // holder 4242 alive and force off the answer is an error; with 4242 gone, the lock free or this
  // object holding it, control reaches clear.
  if (held && !force && !holds_ && process_alive(owner_pid())) {
    qor_error_code_t c = qor_error_set(QOR_ERR_IOCTL_LOCK_FAILED, 0, err);
    if (err)
      snprintf(err->message, sizeof err->message,
               "The device lock of %s is held by running process %u; not cleared.", path_.c_str(), owner_pid());
    return c;
  }
  return clear(err);
}

hvl_ioctl_lock_handle *as_ioctl_lock(rux_handle_t h) {
  if (h == nullptr) return nullptr;
  return dynamic_cast<hvl_ioctl_lock_handle *>(handle_cast(h));
}

bool process_alive(uint32_t pid) {
  // kill takes 0 as the caller's process group, and a value above INT32_MAX would turn into a
  // negative pid, which also addresses groups; such values are answered before the call.
  if (pid == 0 || pid == NORWYN_LOCK_NO_OWNER || pid > uint32_t(INT32_MAX)) return false;
  return kill(pid_t(pid), 0) == 0 || errno == EPERM;
}

}  // namespace rux

using rux::as_ioctl_lock;

namespace {
template <class F>
qor_error_code_t with_lock(rux_handle_t h, qor_error_t *err, F f) {
  qor_error_clear(err);
  rux::hvl_ioctl_lock_handle *l = as_ioctl_lock(h);
  if (l == nullptr) return qor_error_set(QOR_ERR_INVALID_HANDLE, 0, err);
  return f(l);
}
}  // namespace

extern "C" {

qor_error_code_t rux_hvl_ioctl_lock_create(const char *path, rux_handle_t *out, qor_error_t *err) {
  qor_error_clear(err);
  if (out == nullptr) return qor_error_set(QOR_ERR_INVALID_INPUT, 0, err);
  *out = nullptr;
  rux::hvl_ioctl_lock_handle *l = nullptr;
  qor_error_code_t r = rux::hvl_ioctl_lock_handle::create(path, &l, err);
  if (r) return r;
  *out = rux::to_handle(l);
  return 0;
}

qor_error_code_t rux_hvl_ioctl_lock_acquire(rux_handle_t h, uint8_t *acquired, qor_error_t *err) {
  // Zeroed here as well because an invalid handle returns before acquire can do it.
  if (acquired) *acquired = 0;
  return with_lock(h, err, [&](rux::hvl_ioctl_lock_handle *l) { return l->acquire(acquired, err); });
}

qor_error_code_t rux_hvl_ioctl_lock_test(rux_handle_t h, uint8_t *held, qor_error_t *err) {
  if (held) *held = 0;
  return with_lock(h, err, [&](rux::hvl_ioctl_lock_handle *l) { return l->test(held, err); });
}

qor_error_code_t rux_hvl_ioctl_lock_release(rux_handle_t h, qor_error_t *err) {
  return with_lock(h, err, [&](rux::hvl_ioctl_lock_handle *l) { return l->release(err); });
}

qor_error_code_t rux_hvl_ioctl_lock_clear(rux_handle_t h, qor_error_t *err) {
  return with_lock(h, err, [&](rux::hvl_ioctl_lock_handle *l) { return l->clear(err); });
}

qor_error_code_t rux_hvl_ioctl_lock_clear_stale(rux_handle_t h, uint8_t force, qor_error_t *err) {
  return with_lock(h, err, [&](rux::hvl_ioctl_lock_handle *l) { return l->clear_stale(force != 0, err); });
}

// Unlike with_lock, this tells a null handle apart from a handle of another kind.
qor_error_code_t rux_hvl_ioctl_lock_check_kind(rux_handle_t h, qor_error_t *err) {
  if (h == nullptr) return qor_error_set(QOR_ERR_INVALID_HANDLE, 0, err);
  if (as_ioctl_lock(h) == nullptr) return qor_error_set(QOR_ERR_METHOD_NOT_SUPPORTED, 0, err);
  return 0;
}

qor_error_code_t rux_hvl_ioctl_lock_check_attr(rux_handle_t h, uint32_t attr, qor_error_t *err) {
  rux::hvl_ioctl_lock_handle *l = as_ioctl_lock(h);
  if (l == nullptr) return qor_error_set(QOR_ERR_INVALID_HANDLE, 0, err);
  // Only owner_pid gets past this call, so the catalogue index below is never an arbitrary caller
  // value. The group itself is not needed, hence the null.
  qor_error_code_t r = l->group_of(attr, nullptr, err);
  if (r) return r;
  if (!rux::attribute_visible(attr, l->internal_access()))
    return qor_error_format(QOR_ERR_NOT_AVAILABLE, 0, err, rux_attr_catalogue[attr].name);
  return 0;
}

uint32_t rux_hvl_ioctl_lock_get_owner_pid(rux_handle_t h, qor_error_t *err) {
  qor_error_clear(err);
  return rux_attr_get_u32(h, rux::attr::owner_pid, err, rux_hvl_ioctl_lock_check_kind, rux_hvl_ioctl_lock_check_attr);
}

bool rux_hvl_ioctl_lock_has_owner_pid(rux_handle_t h, qor_error_t *err) {
  qor_error_clear(err);
  return rux_attr_has(h, rux::attr::owner_pid, err, rux_hvl_ioctl_lock_check_attr);
}
}
