// Handle object model: the base classes of every library object.
//
// A handle exposes numbered attributes (rux_attr.h) held in seven typed
// caches, filled one load group at a time by the class's load_group and kept
// until flush_cache or destruction. The group status map remembers the result
// of the last load of each group, so a failed group is not retried until it
// is forgotten or the cache flushed. A loader stores values only after its
// driver call succeeded. Handles carry no lock: one thread uses a handle at a
// time (the operation handle guards its own fields).
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "lib/qor/qor_error.h"
#include "lib/rux/handles/rux_attr.h"

extern "C" {

typedef uint32_t rux_object_kind_t;

enum {
  RUX_KIND_ADAPTER = 0,
  RUX_KIND_CLUSTER = 1,
  RUX_KIND_CSR_ADAPTER = 2,
  RUX_KIND_CSR_HVL = 3,
  RUX_KIND_FW_ARCHIVE = 8,
  RUX_KIND_FW_ARCHIVE_ENTRY = 9,
  RUX_KIND_HOST = 10,
  RUX_KIND_HVL = 11,
  RUX_KIND_HVL_ATTACH = 12,
  RUX_KIND_HVL_DETACH = 13,
  RUX_KIND_HVL_FORMAT = 14,
  RUX_KIND_HVL_IOCTL_LOCK = 15,
  RUX_KIND_HVL_MEL = 16,
  RUX_KIND_HVL_UPDATE = 18,
  RUX_KIND_VSU = 23,
};

typedef void (*rux_fini_fn)(void);

// Exit-callback list run by rux_sdk_fini.
void rux_sdk_add_fini_callback(rux_fini_fn fn);
void rux_run_fini_callbacks(void);

qor_error_code_t rux_object_refresh(rux_handle_t h, qor_error_t *err);
qor_error_code_t rux_object_get_access_info(rux_handle_t h, uint32_t *a, uint16_t *b, qor_error_t *err);
}

namespace rux {

class handle_identity {
 public:
  virtual ~handle_identity() = default;
  virtual rux_object_kind_t kind_id() const = 0;
};

class openable_handle : public handle_identity {
 public:
  virtual qor_error_code_t open(qor_error_t *err) = 0;
  virtual qor_error_code_t close(qor_error_t *err) = 0;
  virtual bool is_open(qor_error_t *err) = 0;
};

class handle_base : public openable_handle {
 public:
  handle_base() = default;
  ~handle_base() override = default;
  handle_base(const handle_base &) = delete;
  handle_base &operator=(const handle_base &) = delete;

  qor_error_code_t open(qor_error_t *err) override;
  qor_error_code_t close(qor_error_t *err) override;
  bool is_open(qor_error_t *err) override;

  virtual qor_error_code_t set_u8(uint32_t attr, uint8_t v, qor_error_t *err);
  virtual qor_error_code_t set_u16(uint32_t attr, uint16_t v, qor_error_t *err);
  virtual qor_error_code_t set_u32(uint32_t attr, uint32_t v, qor_error_t *err);
  virtual qor_error_code_t set_i64(uint32_t attr, int64_t v, qor_error_t *err);
  virtual qor_error_code_t set_u64(uint32_t attr, uint64_t v, qor_error_t *err);
  virtual qor_error_code_t set_string(uint32_t attr, const char *v, qor_error_t *err);
  virtual qor_error_code_t set_float(uint32_t attr, float v, qor_error_t *err);
  virtual qor_error_code_t load_group(uint16_t group, qor_error_t *err) = 0;
  virtual qor_error_code_t load_attribute(uint32_t attr, qor_error_t *err);
  virtual const char *type_name() const = 0;
  virtual qor_error_code_t is_cached(uint32_t attr, qor_error_t *err);
  virtual qor_error_code_t group_of(uint32_t attr, uint16_t *group, qor_error_t *err) = 0;
  virtual void set_internal_access(uint8_t flag) { internal_access_ = flag; }
  virtual uint8_t internal_access() const { return internal_access_; }

  // Typed cache readers: false when the id is not in that cache.
  bool get_cached_u8(uint32_t id, uint8_t *out) const { return get(u8_, id, out); }
  bool get_cached_u16(uint32_t id, uint16_t *out) const { return get(u16_, id, out); }
  bool get_cached_u32(uint32_t id, uint32_t *out) const { return get(u32_, id, out); }
  bool get_cached_i64(uint32_t id, int64_t *out) const { return get(i64_, id, out); }
  bool get_cached_u64(uint32_t id, uint64_t *out) const { return get(u64_, id, out); }
  bool get_cached_float(uint32_t id, float *out) const { return get(float_, id, out); }
  // Gives the cached buffer itself (always terminated).
  bool get_cached_string(uint32_t id, const char **out) const;

  void set_cached_u8(uint32_t id, uint8_t v) { u8_[id] = v; }
  void set_cached_u16(uint32_t id, uint16_t v) { u16_[id] = v; }
  void set_cached_u32(uint32_t id, uint32_t v) { u32_[id] = v; }
  void set_cached_i64(uint32_t id, int64_t v) { i64_[id] = v; }
  void set_cached_u64(uint32_t id, uint64_t v) { u64_[id] = v; }
  void set_cached_float(uint32_t id, float v) { float_[id] = v; }
  // The buffer size is fixed by the first store of the id; every store
  // zeroes it and copies at most that many characters.
  void set_cached_string(uint32_t id, const char *text, uint32_t size);

  bool has_cached_u8(uint32_t id) const { return u8_.count(id) != 0; }
  bool has_cached_u16(uint32_t id) const { return u16_.count(id) != 0; }
  bool has_cached_u32(uint32_t id) const { return u32_.count(id) != 0; }
  bool has_cached_i64(uint32_t id) const { return i64_.count(id) != 0; }
  bool has_cached_u64(uint32_t id) const { return u64_.count(id) != 0; }
  bool has_cached_float(uint32_t id) const { return float_.count(id) != 0; }
  bool has_cached_string(uint32_t id) const { return text_.count(id) != 0; }
  void clear_cached_string(uint32_t id);
  // Removes the attribute from the cache of its catalogue type.
  void erase_cached(uint32_t id);

  bool group_loaded(uint16_t group) const { return groups_.count(group) != 0; }
  void mark_group(uint16_t group, bool loaded);
  void forget_group(uint16_t group) { groups_.erase(group); }
  qor_error_code_t set_group_status(uint16_t group, qor_error_code_t status, qor_error_t *err);
  qor_error_code_t set_group_result(uint16_t group, uint32_t code, qor_error_t *err);
  qor_error_code_t set_group_errno(uint16_t group, uint8_t success, qor_error_t *err);

  // Makes sure an attribute is cached before an operation relies on it;
  // any failure is code 12 with the underlying text inside brackets.
  qor_error_code_t require_attribute(uint32_t attr, qor_error_t *err);

 protected:
  // Empties the caches (texts stay as empty buffers) and the group map.
  void flush_all();

 private:
  template <class M, class T>
  static bool get(const M &m, uint32_t id, T *out) {
    auto it = m.find(id);
    if (it == m.end()) return false;
    if (out) *out = it->second;
    return true;
  }

  struct text_entry {
    uint32_t size = 0;
    std::unique_ptr<char[]> text;  // size + 1 bytes, last one always NUL
  };

  std::map<uint32_t, uint8_t> u8_;
  std::map<uint32_t, uint16_t> u16_;
  std::map<uint32_t, uint32_t> u32_;
  std::map<uint32_t, int64_t> i64_;
  std::map<uint32_t, uint64_t> u64_;
  std::map<uint32_t, float> float_;
  std::map<uint32_t, text_entry> text_;
  std::map<uint16_t, qor_error_code_t> groups_;
  uint8_t internal_access_ = 0;
};

class cachable_handle : public handle_base {
 public:
  virtual qor_error_code_t flush_cache();
};

class access_handle : public cachable_handle {
 public:
  virtual qor_error_code_t get_access_info(uint32_t *a, uint16_t *b, qor_error_t *err);
};

// The flat API's opaque handle <-> object (unchecked).
inline handle_base *handle_cast(rux_handle_t h) { return reinterpret_cast<handle_base *>(h); }
inline rux_handle_t to_handle(handle_base *h) { return reinterpret_cast<rux_handle_t>(h); }

}  // namespace rux
