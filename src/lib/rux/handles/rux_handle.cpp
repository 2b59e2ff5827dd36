// Handle base classes: default operations, typed caches, load-group status.
#include "lib/rux/handles/rux_handle.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

namespace rux {

qor_error_code_t handle_base::open(qor_error_t *err) {
  return qor_error_set(QOR_ERR_METHOD_NOT_SUPPORTED, 0, err);
}

qor_error_code_t handle_base::close(qor_error_t *err) {
  return qor_error_set(QOR_ERR_METHOD_NOT_SUPPORTED, 0, err);
}

bool handle_base::is_open(qor_error_t *err) {
  qor_error_set(QOR_ERR_METHOD_NOT_SUPPORTED, 0, err);
  return false;
}

// These are the fallbacks for attributes a class cannot write. An override handles its own ids and
// passes the rest here, as hvl_handle::set_u8 does in its default branch, so the error names the
// attribute and the concrete type.
#define RUX_DEFAULT_SETTER(fn, T)                                                 \
  qor_error_code_t handle_base::fn(uint32_t attr, T, qor_error_t *err) {          \
    return qor_error_format(QOR_ERR_ATTRIBUTE_NOT_SETTABLE, 0, err, attr, type_name()); \
  }
RUX_DEFAULT_SETTER(set_u8, uint8_t)
RUX_DEFAULT_SETTER(set_u16, uint16_t)
RUX_DEFAULT_SETTER(set_u32, uint32_t)
RUX_DEFAULT_SETTER(set_i64, int64_t)
RUX_DEFAULT_SETTER(set_u64, uint64_t)
RUX_DEFAULT_SETTER(set_string, const char *)
RUX_DEFAULT_SETTER(set_float, float)
#undef RUX_DEFAULT_SETTER

qor_error_code_t handle_base::load_attribute(uint32_t attr, qor_error_t *err) {
  uint16_t group = 0;
  qor_error_code_t r = group_of(attr, &group, err);
  if (r) return r;
  // A remembered result, good or bad, is answered without another load. The status packs two
  // halves: 0x0000000500000002 is given back as code 2 with second value 5.
  auto it = groups_.find(group);
  if (it != groups_.end()) return qor_error_set((uint32_t)it->second, (uint32_t)(it->second >> 32), err);
  return load_group(group, err);
}

// Looks only in the map of the attribute's catalogue type, so a value stored through a setter of
// another type counts as not cached. Nothing is loaded here.
qor_error_code_t handle_base::is_cached(uint32_t attr, qor_error_t *err) {
  rux_attr_type_t type = attribute_type(attr, err);
  bool cached = false;
  switch (type) {
    case RUX_ATTR_U8: cached = has_cached_u8(attr); break;
    case RUX_ATTR_U16: cached = has_cached_u16(attr); break;
    case RUX_ATTR_U32: cached = has_cached_u32(attr); break;
    case RUX_ATTR_I64: cached = has_cached_i64(attr); break;
    case RUX_ATTR_U64: cached = has_cached_u64(attr); break;
    case RUX_ATTR_FLOAT: cached = has_cached_float(attr); break;
    case RUX_ATTR_STRING: cached = has_cached_string(attr); break;
    case RUX_ATTR_NONE: cached = false; break;
  }
  if (cached) return 0;
  return qor_error_format(QOR_ERR_NOT_AVAILABLE, 0, err, attribute_name(attr));
}

// The pointer stays owned by the handle. Clearing or flushing empties the text behind it, while
// erase_cached and destruction free it.
bool handle_base::get_cached_string(uint32_t id, const char **out) const {
  auto it = text_.find(id);
  if (it == text_.end()) return false;
  if (out) *out = it->second.text.get();
  return true;
}

// If the first store gives size 20, a later store with size 40 still copies at most 20 characters.
// The buffer is zeroed before the copy, so text must not point into the same entry. A null text
// leaves an empty string.
void handle_base::set_cached_string(uint32_t id, const char *text, uint32_t size) {
  auto it = text_.find(id);
  if (it == text_.end()) {
    text_entry e;
    e.size = size;
    e.text = std::make_unique<char[]>((size_t)size + 1);
    it = text_.emplace(id, std::move(e)).first;
  }
  text_entry &e = it->second;
  std::memset(e.text.get(), 0, (size_t)e.size + 1);
  if (text) std::strncpy(e.text.get(), text, e.size);
}

// The entry stays, so has_cached_string still answers true and pointers handed out earlier remain
// valid.
void handle_base::clear_cached_string(uint32_t id) {
  auto it = text_.find(id);
  if (it != text_.end()) it->second.text[0] = '\0';
}

void handle_base::erase_cached(uint32_t id) {
  // The id indexes attr_table directly, so the range check has to come first.
  if (id > RUX_ATTR_MAX_ID) return;
  switch ((rux_attr_type_t)attr_table[id].type) {
    case RUX_ATTR_U8: u8_.erase(id); break;
    case RUX_ATTR_U16: u16_.erase(id); break;
    case RUX_ATTR_U32: u32_.erase(id); break;
    case RUX_ATTR_I64: i64_.erase(id); break;
    case RUX_ATTR_U64: u64_.erase(id); break;
    case RUX_ATTR_FLOAT: float_.erase(id); break;
    case RUX_ATTR_STRING: text_.erase(id); break;
    case RUX_ATTR_NONE: break;
  }
}

void handle_base::mark_group(uint16_t group, bool loaded) {
  if (loaded)
    groups_[group] = 0;
  else
    groups_.erase(group);
}

// Failures are remembered as well as successes, which is what stops load_attribute from retrying
// them. With status 0, err is left untouched.
qor_error_code_t handle_base::set_group_status(uint16_t group, qor_error_code_t status, qor_error_t *err) {
  if (status) qor_error_set((uint32_t)status, (uint32_t)(status >> 32), err);
  groups_[group] = status;
  return status;
}

// The 32-bit code is widened, so the upper half of the stored status is 0.
qor_error_code_t handle_base::set_group_result(uint16_t group, uint32_t code, qor_error_t *err) {
  return set_group_status(group, code, err);
}

qor_error_code_t handle_base::set_group_errno(uint16_t group, uint8_t success, qor_error_t *err) {
  qor_error_code_t status = ioctl_result_to_error(success, err);
  groups_[group] = status;
  return status;
}

// Errors of the inner steps go to a local record, so the caller sees one missing-requirement error
// that quotes the cause. A failed lookup of the group is returned as it is.
qor_error_code_t handle_base::require_attribute(uint32_t attr, qor_error_t *err) {
  uint16_t group = 0;
  qor_error_code_t r = group_of(attr, &group, err);
  if (r) return r;
  qor_error_t inner;
  qor_error_clear(&inner);
  char detail[1100];
  // group_loaded is also true for a remembered failure. Such a group is not loaded again; the
  // cache check below then decides, and a missing value is reported with its text instead of the
  // ioctl failure.
  if (!group_loaded(group) && load_group(group, &inner) != 0) {
    std::snprintf(detail, sizeof detail, "[ioctl failure: %s]", inner.message);
  } else {
    // A load can succeed without giving this attribute, so its presence is checked separately.
    qor_error_clear(&inner);
    if (is_cached(attr, &inner) == 0) return 0;
    std::snprintf(detail, sizeof detail, "[%s]", inner.message);
  }
  return qor_error_format(QOR_ERR_MISSING_REQUIREMENT, 0, err, attribute_name(attr), detail);
}

// Text buffers are emptied in place so that pointers from get_cached_string stay valid. Dropping
// the group map makes the next load_attribute of each group call load_group again.
void handle_base::flush_all() {
  for (auto &kv : text_) kv.second.text[0] = '\0';
  u8_.clear();
  u16_.clear();
  u32_.clear();
  i64_.clear();
  u64_.clear();
  float_.clear();
  groups_.clear();
}

qor_error_code_t cachable_handle::flush_cache() {
  flush_all();
  return 0;
}

// Default for classes without access information: both values are 0 and the call succeeds. Either
// output may be null.
qor_error_code_t access_handle::get_access_info(uint32_t *a, uint16_t *b, qor_error_t *err) {
  if (a) *a = 0;
  if (b) *b = 0;
  return 0;
}

}  // namespace rux

namespace {
std::mutex g_fini_lock;
// The list is built on first use, so a callback can be added even while other static objects are
// still being constructed.
std::vector<rux_fini_fn> &fini_list() {
  static std::vector<rux_fini_fn> list;
  return list;
}
}  // namespace

extern "C" {

void rux_sdk_add_fini_callback(rux_fini_fn fn) {
  if (!fn) return;
  std::lock_guard<std::mutex> g(g_fini_lock);
  fini_list().push_back(fn);
}

void rux_run_fini_callbacks(void) {
  std::vector<rux_fini_fn> run;
  {
    // The list is taken over under the lock but run after its release, since a callback that adds
    // another one would otherwise block on the same mutex. Callbacks run in the order they were
    // added, once each; one added meanwhile waits for the next run.
    std::lock_guard<std::mutex> g(g_fini_lock);
    run.swap(fini_list());
  }
  for (rux_fini_fn fn : run) fn();
}

qor_error_code_t rux_object_refresh(rux_handle_t h, qor_error_t *err) {
  qor_error_clear(err);
  // Null and objects without a cache are refused as invalid handles. The cast reads the object, so
  // a handle that was already destroyed must not be passed.
  auto *c = h ? dynamic_cast<rux::cachable_handle *>(rux::handle_cast(h)) : nullptr;
  if (!c) return qor_error_set(QOR_ERR_INVALID_HANDLE, 0, err);
  return c->flush_cache();
}

qor_error_code_t rux_object_get_access_info(rux_handle_t h, uint32_t *a, uint16_t *b, qor_error_t *err) {
  qor_error_clear(err);
  auto *c = h ? dynamic_cast<rux::access_handle *>(rux::handle_cast(h)) : nullptr;
  if (!c) return qor_error_set(QOR_ERR_INVALID_HANDLE, 0, err);
  return c->get_access_info(a, b, err);
}

}  // extern "C"
