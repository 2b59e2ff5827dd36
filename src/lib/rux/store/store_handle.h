// The parameter store of the card behind one control device, as a handle.
//
// Offers every store request the driver answers: the store's information,
// a format, setting, reading and deleting a value under a key {client id,
// group, item}, the walk over keys by client, group or everything, and the
// client identities (16-byte identity <-> client id).
//
// Guarantees:
// - Each call issues its requests on the handle's own control device
//   (opened with the interface handshake at open(), closed with the
//   handle) and answers 0 or a library code with the record filled;
//   the driver's answers map through store_errors.def (no attached
//   device 72, no store 74, absent key 79, store full 78, refused key 81).
// - get() into a caller buffer never writes past it: a value longer than
//   the buffer answers 73 with its size in *value_bytes and nothing
//   copied; the vector form learns the size first and reads again when
//   the value grew in between.
// - Values are refused before any request when empty or longer than
//   kValueMax (the largest value the driver keeps).
// - A handle is used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "abi/control/control.h"
#include "lib/qor/qor_error.h"

namespace rux {

struct store_key {
  uint16_t client_id;
  uint16_t group;
  uint16_t item;
};

// Walk modes of first(): every key, a client's keys, a group's keys.
enum store_walk : uint32_t { store_walk_all = 1, store_walk_client = 2, store_walk_group = 3 };

class store_handle {
 public:
  // 2,048 whole 512-byte sectors and a partial one.
  static constexpr uint32_t kValueMax = 2049u * 512u - 1u;

  // Null with the record filled when the device cannot be opened.
  static store_handle *open(const char *path, qor_error_t *err);
  ~store_handle();
  store_handle(const store_handle &) = delete;
  store_handle &operator=(const store_handle &) = delete;

  // The driver's information words: {store version, sector size, entries,
  // 0, largest value kept inside an entry, 0}. A store of another version
  // answers 77.
  qor_error_code_t info(norwyn_ioctl_pps_info_t *out, qor_error_t *err);
  qor_error_code_t format(uint32_t capacity_hint, qor_error_t *err);

  qor_error_code_t set(const store_key &key, const void *value, uint32_t bytes, qor_error_t *err);
  qor_error_code_t get(const store_key &key, void *buffer, uint32_t buffer_bytes, uint32_t *value_bytes,
                       qor_error_t *err);
  qor_error_code_t get(const store_key &key, std::vector<uint8_t> *value, qor_error_t *err);
  qor_error_code_t remove(const store_key &key, qor_error_t *err);

  // first() starts a walk in `cursor`; next() continues from it (mode 1:
  // the next client, 2: the next group, others the next key). The key
  // found is cursor->found; the end of the walk answers 79.
  qor_error_code_t first(uint32_t mode, uint16_t client_id, uint16_t group, norwyn_ioctl_pps_iter_t *cursor,
                         qor_error_t *err);
  qor_error_code_t next(norwyn_ioctl_pps_iter_t *cursor, qor_error_t *err);

  // The client id of an identity; with `assign` a new id is given to an
  // identity the store does not know.
  qor_error_code_t client_id(const uint8_t identity[16], bool assign, uint16_t *id, qor_error_t *err);
  qor_error_code_t client_identity(uint16_t id, uint8_t identity[16], qor_error_t *err);
  qor_error_code_t client_remove(uint16_t id, qor_error_t *err);

  const std::string &path() const { return path_; }

 private:
  store_handle(int fd, const char *path) : fd_(fd), path_(path) {}
  // One request; 0 or the library code of the errno it left.
  qor_error_code_t request(uint32_t code, void *record, qor_error_t *err);
  qor_error_code_t client_request(norwyn_ioctl_pps_client_t *rec, qor_error_t *err);

  int fd_;
  std::string path_;
};

}  // namespace rux
