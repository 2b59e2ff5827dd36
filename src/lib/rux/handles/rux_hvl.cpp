// Device handle: construction, open counting, channel and lock, register
// window, setters and LEB selection.
#include "lib/rux/handles/rux_hvl.h"

#include <errno.h>
#include <semaphore.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <new>

#include "lib/qor/qor_port.h"
#include "lib/rux/handles/rux_registry.h"

namespace rux {

namespace {

// Process-wide semaphore around the read-modify-write of the preallocation
// list; created on first use, destroyed by an SDK exit callback.
sem_t g_prealloc_sem;
// True while the semaphore is initialised; both functions below change it under g_prealloc_lock.
bool g_prealloc_ready = false;
std::mutex g_prealloc_lock;

// Resetting the flag lets the next device handle create the semaphore again and queue this
// callback again, as the callback list is emptied when it runs.
void destroy_prealloc_sem() {
  std::lock_guard<std::mutex> g(g_prealloc_lock);
  if (g_prealloc_ready) sem_destroy(&g_prealloc_sem);
  g_prealloc_ready = false;
}

// Called by every device handle constructor, but only the first call does the work. If sem_init
// fails the flag stays false, and set_prealloc hands that flag to the wait helper. The initial
// value 1 admits one holder at a time.
void make_prealloc_sem() {
  std::lock_guard<std::mutex> g(g_prealloc_lock);
  if (g_prealloc_ready) return;
  if (sem_init(&g_prealloc_sem, 0, 1) == 0) {
    g_prealloc_ready = true;
    rux_sdk_add_fini_callback(destroy_prealloc_sem);
  }
}

constexpr const char kPreallocParam[] = "QOR_PREALLOCATE_MEMORY";

// Registers read through the control device: the record carries the
// controller-window byte address and the caller's process id.
class ioctl_window : public register_window {
 public:
  // The descriptor is borrowed from the control device, so the window must be gone before that
  // device is closed.
  explicit ioctl_window(int fd) : fd_(fd) {}
  int read32(uint32_t reg, uint32_t *value) override {
    norwyn_ioctl_reg_t r;
    memset(&r, 0, sizeof r);
    // Register 0x1208 becomes byte address 0x9208.
    r.offset = 0x8000u + reg;
    r.width = 2;
    r.owner = (uint32_t)os_getpid();
    // map_csr reads errno after a failed read, so a value left by an earlier call must not remain.
    errno = 0;
    int rc = uwyc_ioctl_checked(fd_, qor_dev_ioctl(fd_, NORWYN_IOCTL_CSR_READ, &r));
    if (rc != 0) return -1;
    *value = (uint32_t)r.value;
    return 0;
  }
  int write32(uint32_t reg, uint32_t value) override {
    norwyn_ioctl_reg_t r;
    memset(&r, 0, sizeof r);
    r.offset = 0x8000u + reg;
    r.width = 2;
    r.owner = (uint32_t)os_getpid();
    r.value = value;
    errno = 0;
    return uwyc_ioctl_checked(fd_, qor_dev_ioctl(fd_, NORWYN_IOCTL_CSR_WRITE, &r)) == 0 ? 0 : -1;
  }

 private:
  int fd_;
};

}  // namespace

hvl_handle *as_hvl_handle(handle_base *object) { return object ? dynamic_cast<hvl_handle *>(object) : nullptr; }

// An empty path_ is what tells open and create_from to go by number. Number 3 without a path gives
// the location "/dev/wyc3" and leaves path_ empty; with a path, the number is not used for
// opening.
hvl_handle::hvl_handle(uint32_t number, const char *path) : number_(number) {
  if (path && *path) {
    path_ = path;
    location_ = path;
  } else {
    location_ = "/dev/wyc" + std::to_string(number);
  }
  make_prealloc_sem();
  select_leb(0);
}

// Releases go from the outermost layer inwards, because a lock holds a channel reference and a
// channel holds an open reference. Each count is cut to 1 so one call does the real release. After
// a single lock_channel all three counts are 1, unlock_channel brings them all to 0, and the later
// blocks are skipped.
hvl_handle::~hvl_handle() {
  bad_lebs_.reset();
  erase_counts_.clear();
  if (lock_count_) {
    lock_count_ = 1;
    unlock_channel(nullptr);
  }
  if (channel_count_) {
    channel_count_ = 1;
    close_channel(nullptr);
  }
  if (csr_count_) {
    csr_count_ = 1;
    unmap_csr(nullptr);
  }
  if (open_count_) {
    open_count_ = 1;
    close(nullptr);
  }
}

// Opens the device once and closes it again, so the create calls hand out only handles whose
// device could be opened. The handle comes back closed.
qor_error_code_t hvl_handle::probe(qor_error_t *err) {
  qor_error_code_t r = rux_check_alloc(this, err);
  if (r) return r;
  r = open(err);
  if (r == 0) close(nullptr);
  return r;
}

// The output is null on every failure. On success the caller owns the handle.
qor_error_code_t hvl_handle::create_by_number(hvl_handle **out, qor_error_t *err, uint32_t number) {
  *out = nullptr;
  auto *h = new (std::nothrow) hvl_handle(number, nullptr);
  if (!h) return qor_error_set(QOR_ERR_OUT_OF_MEMORY, 0, err);
  qor_error_code_t r = h->probe(err);
  if (r) {
    delete h;
    return r;
  }
  *out = h;
  return 0;
}

qor_error_code_t hvl_handle::create_by_path(hvl_handle **out, qor_error_t *err, const char *path) {
  *out = nullptr;
  if (!path) return qor_error_set(QOR_ERR_INVALID_INPUT, 0, err);
  if (uwyc_check_device_kind(path, 2) == 1) return qor_error_format(QOR_ERR_NOT_CONTROL_DEVICE, 0, err, path);
  auto *h = new (std::nothrow) hvl_handle(0, path);
  if (!h) return qor_error_set(QOR_ERR_OUT_OF_MEMORY, 0, err);
  qor_error_code_t r = h->probe(err);
  if (r) {
    delete h;
    return r;
  }
  *out = h;
  return 0;
}

qor_error_code_t hvl_handle::create_from(hvl_handle **out, qor_error_t *err, handle_base *object) {
  *out = nullptr;
  hvl_handle *src = as_hvl_handle(object);
  if (!src) return QOR_ERR_INVALID_HANDLE;
  // A handle made from a path has number 0, so the path must be preferred. The new handle shares
  // neither caches nor open counts with the source.
  if (!src->path_.empty()) return create_by_path(out, err, src->path_.c_str());
  return create_by_number(out, err, src->number_);
}

// Only the first open reaches the device; later ones just count and need a close each. A failed
// first open leaves the count at 0, so it can be tried again.
qor_error_code_t hvl_handle::open(qor_error_t *err) {
  if (open_count_ != 0) {
    ++open_count_;
    return 0;
  }
  int reason = 0;
  uwyc_control_device *dev = path_.empty() ? uwyc_open_control_device_by_number(number_, &reason)
                                           : uwyc_open_control_device(path_.c_str(), &reason);
  if (!dev) {
    if (reason == EACCES) return qor_error_set(QOR_ERR_PERMISSION_DENIED, 0, err);
    return qor_error_set(QOR_ERR_DEVICE_NOT_FOUND, 0, err);
  }
  control_ = dev;
  open_count_ = 1;
  return 0;
}

// Surplus calls do nothing. The answer is 0 in every case and err is not written, even if closing
// the device fails.
qor_error_code_t hvl_handle::close(qor_error_t *err) {
  if (open_count_ == 0) return 0;
  if (--open_count_ != 0) return 0;
  int error = 0;
  if (control_ && uwyc_close_control_device(control_, &error) == 0) control_ = nullptr;
  (void)err;
  return 0;
}

// Answers 1 while the device is not open. The descriptor is lent and must not be closed by the
// caller.
int hvl_handle::get_fd(int *out) const {
  if (!open_count_ || !control_) return 1;
  if (out) *out = control_->fd;
  return 0;
}

// The channel keeps one open reference for as long as it exists, so the control device outlives it
// even if the caller closes its own. When the channel cannot be opened, that reference is given
// back.
qor_error_code_t hvl_handle::open_channel(qor_error_t *err) {
  if (channel_count_ != 0) {
    ++channel_count_;
    return 0;
  }
  qor_error_code_t r = open(err);
  if (r) return r;
  channel_ = uwyc_channel_open(control_, 0);
  if (!channel_) {
    close(nullptr);
    return qor_error_set(QOR_ERR_DEVICE_COMMUNICATION, 0, err);
  }
  channel_count_ = 1;
  return 0;
}

qor_error_code_t hvl_handle::close_channel(qor_error_t *err) {
  if (channel_count_ == 0) return 0;
  if (--channel_count_ != 0) return 0;
  // The channel was opened on the control device, so it goes first and the open reference after
  // it.
  uwyc_channel_close(channel_);
  channel_ = nullptr;
  return close(err);
}

// The first lock takes a channel reference, which in turn opens the device; nested locks only
// count. A failed lock returns the channel reference.
qor_error_code_t hvl_handle::lock_channel(qor_error_t *err) {
  if (lock_count_ != 0) {
    ++lock_count_;
    return 0;
  }
  qor_error_code_t r = open_channel(err);
  if (r) return r;
  if (uwyc_channel_lock(channel_) != 0) {
    close_channel(nullptr);
    return qor_error_set(QOR_ERR_CHANNEL_LOCK_FAILED, 0, err);
  }
  lock_count_ = 1;
  return 0;
}

qor_error_code_t hvl_handle::unlock_channel(qor_error_t *err) {
  if (lock_count_ == 0) return 0;
  if (--lock_count_ != 0) return 0;
  uwyc_channel_unlock(channel_);
  return close_channel(err);
}

// The first mapping takes an open reference and keeps it until the last unmap_csr. The window is
// stored only after the trial read, so a failure leaves no window and no count behind.
qor_error_code_t hvl_handle::map_csr(qor_error_t *err) {
  if (csr_count_ != 0) {
    ++csr_count_;
    return 0;
  }
  qor_error_code_t r = open(err);
  if (r) return r;
  auto *w = new (std::nothrow) ioctl_window(control_->fd);
  if (!w) {
    close(nullptr);
    return qor_error_set(QOR_ERR_OUT_OF_MEMORY, 0, err);
  }
  // The window works when the firmware version register answers.
  uint32_t version = 0;
  if (w->read32(0x1208, &version) != 0) {
    // errno is saved now because deleting the window and closing the device may change it.
    int e = errno;
    delete w;
    close(nullptr);
    if (e == EINVAL) return qor_error_set(QOR_ERR_DEVICE_BUSY, 0, err);
    return qor_error_format(QOR_ERR_INTERNAL_FAILURE, 0, err, "register access");
  }
  csr_.reset(w);
  csr_count_ = 1;
  return 0;
}

qor_error_code_t hvl_handle::unmap_csr(qor_error_t *err) {
  if (csr_count_ == 0) return 0;
  if (--csr_count_ != 0) return 0;
  // The window goes before close, as it uses the device's descriptor.
  csr_.reset();
  return close(err);
}

qor_error_code_t hvl_handle::group_of(uint32_t attr, uint16_t *group, qor_error_t *err) {
  return hvl_registry().group_of(attr, group, err);
}

// selected_leb_ is not reset, so the selection outlives a flush although its cached attribute is
// dropped.
qor_error_code_t hvl_handle::flush_cache() {
  cachable_handle::flush_cache();
  erase_counts_.clear();
  erase_counts_loaded_ = false;
  bad_lebs_.reset();
  return 0;
}

// The number is taken as given, without a range check.
qor_error_code_t hvl_handle::select_leb(uint32_t leb) {
  selected_leb_ = leb;
  // Every per-LEB group answers for the LEB selected when it loads, so all
  // of them load again; the erase-count table and the bad-LEB set stay.
  for (uint16_t g : {2, 12, 24, 22}) hvl_registry().invalidate(this, g);
  // Marked after the loop, which has just invalidated group 22. The value is stored directly
  // below, so no load is needed for it.
  mark_group(22, true);
  set_cached_u32(attr::selected_leb, leb);
  return 0;
}

// A missing state and a different state give the same error, and the cause of a failed load is
// dropped. An already remembered group 33 is not loaded again, so a caller that needs the present
// state must forget that group first.
qor_error_code_t hvl_handle::require_state(uint64_t state, qor_error_t *err) {
  if (!group_loaded(33)) load_group(33, nullptr);
  uint64_t s = 0;
  if (!get_cached_u64(attr::hvl_state, &s) || s != state) return qor_error_set(QOR_ERR_INVALID_DEVICE_STATE, 0, err);
  return 0;
}

qor_error_code_t hvl_handle::set_u8(uint32_t attr, uint8_t v, qor_error_t *err) {
  switch (attr) {
    case attr::beacon_state: {
      qor_error_code_t r = open(err);
      if (r) return r;
      // Any nonzero value switches the beacon on and is cached as 1. Cache and group status change
      // only after the driver accepted the call.
      int rc = v ? uwyc_beacon_on(fd()) : uwyc_beacon_off(fd());
      r = ioctl_result_to_error(rc == 0, err);
      if (r == 0) {
        set_cached_u8(attr::beacon_state, v ? 1 : 0);
        mark_group(3, true);
      }
      close(nullptr);
      return r;
    }
    case attr::lifetime_ext_enabled: {
      // The driver record carries state and date together, so the present date is fetched first
      // and sent back unchanged.
      qor_error_code_t r = require_attribute(attr::lifetime_ext_target_date, err);
      if (r) return r;
      int64_t date = 0;
      get_cached_i64(attr::lifetime_ext_target_date, &date);
      return set_lifetime(v, date, err);
    }
    case attr::prealloc_enabled: return set_prealloc(v, err);
    default: return handle_base::set_u8(attr, v, err);
  }
}

qor_error_code_t hvl_handle::set_u32(uint32_t attr, uint32_t v, qor_error_t *err) {
  if (attr != attr::selected_leb) return handle_base::set_u32(attr, v, err);
  // Opening first means the selection does not change when the device cannot be reached.
  qor_error_code_t r = open(err);
  if (r) return r;
  select_leb(v);
  close(nullptr);
  return 0;
}

qor_error_code_t hvl_handle::set_i64(uint32_t attr, int64_t v, qor_error_t *err) {
  if (attr != attr::lifetime_ext_target_date) return handle_base::set_i64(attr, v, err);
  qor_error_code_t r = require_attribute(attr::lifetime_ext_enabled, err);
  if (r) return r;
  return set_lifetime(0xFF, v, err);
}

// enable 0xFF: keep the cached state, only the date changes.
qor_error_code_t hvl_handle::set_lifetime(uint8_t enable, int64_t date, qor_error_t *err) {
  uint8_t new_state = enable;
  if (enable == 0xFF) {
    // set_i64 has already required this attribute, so it is cached and 0xFF is not sent as a
    // state.
    get_cached_u8(attr::lifetime_ext_enabled, &new_state);
  } else {
    // Enabling and disabling are permitted by separate attributes, and only the one for the
    // requested direction is checked.
    uint32_t allow = enable ? attr::lifetime_ext_allow_enable : attr::lifetime_ext_allow_disable;
    qor_error_code_t r = require_attribute(allow, err);
    if (r) return r;
    uint8_t allowed = 0;
    get_cached_u8(allow, &allowed);
    if (!allowed) return qor_error_set(QOR_ERR_OPERATION_NOT_SUPPORTED, 0, err);
  }
  qor_error_code_t r = open(err);
  if (r) return r;
  norwyn_ioctl_lifetime_ext_t rec;
  memset(&rec, 0, sizeof rec);
  uint8_t *bytes = reinterpret_cast<uint8_t *>(&rec);
  bytes[0] = new_state;
  rec.target_time = (uint64_t)date;
  int rc = uwyc_set_lifetime_ext(fd(), &rec);
  r = ioctl_result_to_error(rc == 0, err);
  // The new values are not cached here; forgetting the group makes the next load_attribute fetch
  // them from the driver.
  if (r == 0) forget_group(23);
  close(nullptr);
  return r;
}

// Compares whole items, not prefixes: "A12" is not found in "A123,B7", because the first item is 4
// characters long and the serial 3. A null or empty list contains nothing.
bool prealloc_list_has(const char *list, const char *serial) {
  size_t n = strlen(serial);
  for (const char *p = list; p && *p;) {
    const char *comma = strchr(p, ',');
    size_t len = comma ? (size_t)(comma - p) : strlen(p);
    if (len == n && strncmp(p, serial, n) == 0) return true;
    if (!comma) break;
    p = comma + 1;
  }
  return false;
}

// True means out holds a new list to be written. False means either that the list is already as
// wanted or, with too_long set, that the result does not fit; out is then untouched. Removing "B2"
// from "A1,B2,C3" gives "A1,C3".
bool prealloc_list_edit(const std::string &list, const std::string &serial, bool enable, size_t limit,
                        std::string *out, bool *too_long) {
  *too_long = false;
  bool present = prealloc_list_has(list.c_str(), serial.c_str());
  std::string next;
  if (enable) {
    if (present) return false;
    next = list.empty() ? serial : list + "," + serial;
  } else {
    if (!present) return false;
    size_t start = 0;
    // start may equal the size after a trailing comma; substr then gives an empty item, which is
    // skipped.
    while (start <= list.size()) {
      size_t comma = list.find(',', start);
      std::string item = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      if (item != serial && !item.empty()) {
        if (!next.empty()) next += ",";
        next += item;
      }
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  // One place is kept for the terminator: with limit 8, "A1,B2,C3" has 8 characters and is
  // refused.
  if (next.size() >= limit) {
    *too_long = true;
    return false;
  }
  *out = next;
  return true;
}

qor_error_code_t hvl_handle::set_prealloc(uint8_t enable, qor_error_t *err) {
  // Reading, editing and writing the list must be one step, or two threads could each write back a
  // list lacking the other's change. If the wait fails, the semaphore is not held, so this is the
  // only return that skips the post.
  qor_error_code_t r = thread_helpers::wait(&g_prealloc_sem, g_prealloc_ready, err);
  if (r) return r;
  // From here on no step returns early. r carries the first failure past the remaining steps, so
  // the cleanup and the post at the end are reached.
  r = require_attribute(attr::serial_number, err);
  const char *serial = nullptr;
  auto *param = r ? nullptr : new (std::nothrow) norwyn_ioctl_config_param_t;
  if (!r && !param) r = qor_error_set(QOR_ERR_OUT_OF_MEMORY, 0, err);
  if (!r) r = open(err);
  if (!r) {
    get_cached_string(attr::serial_number, &serial);
    memset(param, 0, sizeof *param);
    strncpy(param->name, kPreallocParam, sizeof param->name - 1);
    errno = 0;
    int rc = uwyc_config_get(fd(), param);
    r = ioctl_result_to_error(rc == 0, err);
    if (!r) {
      // The text is terminated by hand before it is used as a C string.
      param->value.text[sizeof param->value.text - 1] = '\0';
      std::string next;
      bool too_long = false;
      if (prealloc_list_edit(param->value.text, serial ? serial : "", enable != 0, kParamTextMax, &next,
                             &too_long)) {
        auto *set = new (std::nothrow) norwyn_ioctl_config_set_t;
        if (!set) {
          r = qor_error_set(QOR_ERR_OUT_OF_MEMORY, 0, err);
        } else {
          memset(set, 0, sizeof *set);
          strncpy(set->name, kPreallocParam, sizeof set->name - 1);
          set->form = NORWYN_CONFIG_TYPE_TEXT;
          // prealloc_list_edit kept the length below kParamTextMax, so with its terminator the
          // text takes at most kParamTextMax bytes.
          memcpy(set->value.text, next.c_str(), next.size() + 1);
          errno = 0;
          rc = uwyc_config_set(fd(), set, UWYC_CONFIG_PERSIST);
          r = ioctl_result_to_error(rc == 0, err);
          delete set;
        }
      } else if (too_long) {
        // The driver's text field cannot take one more serial number.
        r = qor_error_set(QOR_ERR_BUFFER_TOO_SMALL, 0, err);
      }
      // Also reached when the list needed no change, since the wanted state is then already in
      // force.
      if (!r) {
        set_cached_u8(attr::prealloc_enabled, enable ? 1 : 0);
        mark_group(4, true);
      }
    }
    close(nullptr);
  }
  delete param;
  // Posting without err keeps the error that belongs to r.
  thread_helpers::post(&g_prealloc_sem, nullptr);
  return r;
}

// Numbers without a device that opens are skipped. With devices 0 and 2, the first call gives 0;
// the next starts at 1, fails there and gives 2. At the end the cursor is null, so another call
// starts over at 0.
bool hvl_handle::iterate_next(hvl_handle **cursor, bool destroy_previous, qor_error_t *err) {
  (void)err;
  uint32_t next = 0;
  if (*cursor) {
    // The number is read before the old handle may be deleted. Without destroy_previous the caller
    // still owns that handle and must keep its own pointer, because the cursor is overwritten.
    next = (*cursor)->iter_number_ + 1;
    if (destroy_previous) delete *cursor;
    *cursor = nullptr;
  }
  for (uint32_t n = next; n < UWYC_DEVICE_MAX; ++n) {
    hvl_handle *h = nullptr;
    if (create_by_number(&h, nullptr, n) == 0) {
      h->iter_number_ = n;
      *cursor = h;
      return true;
    }
  }
  return false;
}

}  // namespace rux
