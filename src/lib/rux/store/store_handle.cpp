// The parameter store handle; see store_handle.h.
#include "lib/rux/store/store_handle.h"

#include <errno.h>

#include <cstring>
#include <new>

#include "lib/qor/qor_port.h"
#include "lib/qor/uwyc_control.h"

namespace rux {

namespace {

// Turns store operations into ioctl requests on one control descriptor that the handle owns from
// open() to its destructor. Each operation clears the error record, checks its arguments, fills a
// zeroed request record and sends it through request(), which maps a failure's errno to a library
// code. Results are copied to the caller only after the request succeeds, except that get() also
// reports the size of a value that does not fit. Values travel in the same buffer as their key
// record, directly behind it.
constexpr uint32_t kStoreVersion = 0x00100000u;
// Reads the vector form of get() makes after its size probe, so at most five requests in all.
constexpr int kGetTries = 4;

// Each row of store_errors.def expands to one case here, so an errno may appear there only once.
// Errnos without a row take the general mapping, and an errno of 0 becomes EIO so that a failure
// without a reason still yields an error.
qor_error_code_t store_error(int e, const std::string &path, qor_error_t *err) {
  switch (e) {
#define RUX_STORE_ERROR(number, code) \
  case number: return qor_error_format(code, 0, err, path.c_str());
#include "lib/rux/store/store_errors.def"
#undef RUX_STORE_ERROR
    default: return errno_to_error(e ? e : EIO, err);
  }
}

norwyn_ioctl_pps_key_fields_t fields_of(const store_key &k) {
  norwyn_ioctl_pps_key_fields_t f{};
  f.client_id = k.client_id;
  f.group = k.group;
  f.item = k.item;
  return f;
}

// A key record and the bytes that follow it in the caller's memory.
struct keyed_buffer {
  // One allocation holds the record and the data, so the driver finds the value right after the
  // record. Calling make() again may move it, which invalidates pointers from rec() and data().
  std::vector<uint8_t> bytes;
  norwyn_ioctl_pps_key_t *rec() { return reinterpret_cast<norwyn_ioctl_pps_key_t *>(bytes.data()); }
  uint8_t *data() { return bytes.data() + sizeof(norwyn_ioctl_pps_key_t); }
  bool make(uint32_t data_bytes) {
    try {
      // Zero filling means record fields the caller does not set go out as 0. A 5-byte value takes
      // sizeof(norwyn_ioctl_pps_key_t) + 5 bytes.
      bytes.assign(sizeof(norwyn_ioctl_pps_key_t) + data_bytes, 0);
    } catch (const std::bad_alloc &) {
      return false;
    }
    return true;
  }
};

}  // namespace

store_handle *store_handle::open(const char *path, qor_error_t *err) {
  qor_error_clear(err);
  if (!path) {
    qor_error_set(QOR_ERR_INVALID_INPUT, 0, err);
    return nullptr;
  }
  int reason = 0;
  uwyc_control_device *dev = uwyc_open_control_device(path, &reason);
  if (!dev) {
    errno_to_error(reason ? reason : ENODEV, err);
    return nullptr;
  }
  const int fd = dev->fd;
  // Frees only the wrapper object; the descriptor copied above must stay open for the handle.
  delete dev;  // the handle keeps the descriptor
  auto *h = new (std::nothrow) store_handle(fd, path);
  if (!h) {
    // No handle exists to close the descriptor, so it is closed here; h is null and is what the
    // caller gets.
    qor_dev_close(fd);
    qor_error_set(QOR_ERR_OUT_OF_MEMORY, 0, err);
  }
  return h;
}

store_handle::~store_handle() {
  if (fd_ >= 0) qor_dev_close(fd_);
}

qor_error_code_t store_handle::request(uint32_t code, void *record, qor_error_t *err) {
  // Reset first so that a failure which sets no errno is not reported with one left by an earlier
  // call.
  errno = 0;
  if (uwyc_ioctl_checked(fd_, qor_dev_ioctl(fd_, code, record)) == 0) return 0;
  return store_error(errno, path_, err);
}

qor_error_code_t store_handle::info(norwyn_ioctl_pps_info_t *out, qor_error_t *err) {
  qor_error_clear(err);
  if (!out) return qor_error_set(QOR_ERR_INVALID_INPUT, 0, err);
  norwyn_ioctl_pps_info_t rec{};
  if (qor_error_code_t rc = request(NORWYN_IOCTL_PPS_GET_INFO, &rec, err)) return rc;
  // The version is checked before *out is written, so a store of another version leaves the
  // caller's record untouched.
  if (rec.words[0] != kStoreVersion) return qor_error_format(QOR_ERR_PPS_VERSION_UNEXPECTED, 0, err, path_.c_str());
  *out = rec;
  return 0;
}

qor_error_code_t store_handle::format(uint32_t capacity_hint, qor_error_t *err) {
  qor_error_clear(err);
  norwyn_ioctl_pps_format_t rec{};
  rec.capacity_hint = capacity_hint;
  return request(NORWYN_IOCTL_PPS_FORMAT, &rec, err);
}

qor_error_code_t store_handle::set(const store_key &key, const void *value, uint32_t bytes, qor_error_t *err) {
  qor_error_clear(err);
  // With kValueMax at 1,049,087, a value of that many bytes passes and one of 1,049,088 is refused
  // before anything is allocated.
  if (!value || bytes == 0 || bytes > kValueMax) return qor_error_set(QOR_ERR_INVALID_INPUT, 0, err);
  keyed_buffer b;
  if (!b.make(bytes)) return qor_error_set(QOR_ERR_OUT_OF_MEMORY, 0, err);
  b.rec()->key = fields_of(key);
  b.rec()->value_size = bytes;
  std::memcpy(b.data(), value, bytes);
  return request(NORWYN_IOCTL_PPS_SET, b.bytes.data(), err);
}

qor_error_code_t store_handle::get(const store_key &key, void *buffer, uint32_t buffer_bytes, uint32_t *value_bytes,
                                   qor_error_t *err) {
  qor_error_clear(err);
  // A null buffer is allowed with a size of 0, which makes the call a pure size query.
  if (buffer_bytes && !buffer) return qor_error_set(QOR_ERR_INVALID_INPUT, 0, err);
  // The driver never answers more than its largest value.
  const uint32_t asked = buffer_bytes > kValueMax ? kValueMax : buffer_bytes;
  keyed_buffer b;
  if (!b.make(asked)) return qor_error_set(QOR_ERR_OUT_OF_MEMORY, 0, err);
  b.rec()->key = fields_of(key);
  b.rec()->buffer_size = asked;
  if (qor_error_code_t rc = request(NORWYN_IOCTL_PPS_GET, b.bytes.data(), err)) return rc;
  const uint32_t size = b.rec()->value_size;
  // Stored before the size test so that a caller whose buffer is too small learns how much to
  // allocate. With a 100-byte buffer and a 600-byte value, *value_bytes becomes 600, the call
  // fails and buffer is unchanged.
  if (value_bytes) *value_bytes = size;
  if (size > asked) return qor_error_set(QOR_ERR_BUFFER_TOO_SMALL, 0, err);
  if (size) std::memcpy(buffer, b.data(), size);
  return 0;
}

// Probes with no buffer, then reads with the size learned. If the probe says 600 and the value has
// grown to 900 by the read, that read fails with 900 and the next one asks for 900. Any error
// other than a short buffer ends the loop and is returned. After a failure the vector may already
// have been resized and its old content lost.
qor_error_code_t store_handle::get(const store_key &key, std::vector<uint8_t> *value, qor_error_t *err) {
  qor_error_clear(err);
  if (!value) return qor_error_set(QOR_ERR_INVALID_INPUT, 0, err);
  uint32_t size = 0;
  qor_error_code_t rc = get(key, nullptr, 0, &size, err);
  // Another caller may grow the value between the two requests: ask again
  // with the size it answered, a few times.
  for (int t = 0; t < kGetTries && (rc == 0 || qor_error_code_of(err) == QOR_ERR_BUFFER_TOO_SMALL); t++) {
    if (rc == 0 && size == 0) {
      value->clear();
      return 0;
    }
    try {
      value->assign(size, 0);
    } catch (const std::bad_alloc &) {
      return qor_error_set(QOR_ERR_OUT_OF_MEMORY, 0, err);
    }
    uint32_t now = 0;
    rc = get(key, value->data(), size, &now, err);
    if (rc == 0) {
      // The value may also have shrunk since its size was learned: 600 bytes asked and 400
      // answered leaves a vector of 400.
      value->resize(now);
      return 0;
    }
    size = now;
  }
  if (rc == 0) rc = qor_error_set(QOR_ERR_BUFFER_TOO_SMALL, 0, err);
  return rc;
}

qor_error_code_t store_handle::remove(const store_key &key, qor_error_t *err) {
  qor_error_clear(err);
  norwyn_ioctl_pps_key_t rec{};
  rec.key = fields_of(key);
  return request(NORWYN_IOCTL_PPS_DELETE, &rec, err);
}

qor_error_code_t store_handle::first(uint32_t mode, uint16_t client_id, uint16_t group,
                                     norwyn_ioctl_pps_iter_t *cursor, qor_error_t *err) {
  qor_error_clear(err);
  if (!cursor) return qor_error_set(QOR_ERR_INVALID_INPUT, 0, err);
  norwyn_ioctl_pps_iter_t rec{};
  rec.mode = mode;
  rec.start_client_id = client_id;
  rec.start_group = group;
  if (qor_error_code_t rc = request(NORWYN_IOCTL_PPS_ENUMERATE, &rec, err)) return rc;
  *cursor = rec;
  return 0;
}

qor_error_code_t store_handle::next(norwyn_ioctl_pps_iter_t *cursor, qor_error_t *err) {
  qor_error_clear(err);
  if (!cursor) return qor_error_set(QOR_ERR_INVALID_INPUT, 0, err);
  // The request works on a copy, so a failure, including the end of the walk, leaves the caller's
  // cursor where it was.
  norwyn_ioctl_pps_iter_t rec = *cursor;
  if (qor_error_code_t rc = request(NORWYN_IOCTL_PPS_LOOKUP, &rec, err)) return rc;
  *cursor = rec;
  return 0;
}

qor_error_code_t store_handle::client_request(norwyn_ioctl_pps_client_t *rec, qor_error_t *err) {
  return request(NORWYN_IOCTL_PPS_CLIENT_ID, rec, err);
}

qor_error_code_t store_handle::client_id(const uint8_t identity[16], bool assign, uint16_t *id, qor_error_t *err) {
  qor_error_clear(err);
  if (!identity || !id) return qor_error_set(QOR_ERR_INVALID_INPUT, 0, err);
  norwyn_ioctl_pps_client_t rec{};
  // Operation 3 may give an unknown identity a new id, while 2 only looks it up. The other client
  // calls use 1 for id to identity and 4 for removal.
  rec.operation = assign ? 3 : 2;
  std::memcpy(rec.identity, identity, sizeof rec.identity);
  if (qor_error_code_t rc = client_request(&rec, err)) return rc;
  *id = rec.client_id;
  return 0;
}

qor_error_code_t store_handle::client_identity(uint16_t id, uint8_t identity[16], qor_error_t *err) {
  qor_error_clear(err);
  if (!identity) return qor_error_set(QOR_ERR_INVALID_INPUT, 0, err);
  norwyn_ioctl_pps_client_t rec{};
  rec.operation = 1;
  rec.client_id = id;
  if (qor_error_code_t rc = client_request(&rec, err)) return rc;
  std::memcpy(identity, rec.identity, sizeof rec.identity);
  return 0;
}

qor_error_code_t store_handle::client_remove(uint16_t id, qor_error_t *err) {
  qor_error_clear(err);
  norwyn_ioctl_pps_client_t rec{};
  rec.operation = 4;
  rec.client_id = id;
  return client_request(&rec, err);
}

}  // namespace rux
