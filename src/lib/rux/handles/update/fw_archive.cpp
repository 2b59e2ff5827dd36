// The firmware archive objects (see fw_archive.h).
#include "lib/rux/handles/update/fw_archive.h"

#include <sys/stat.h>

#include <algorithm>
#include <new>

namespace rux {

namespace {

// Puts a firmware archive and its entries behind library handles, with a listing walk and string
// attributes. Each entry from the walk carries its own copy of the walk state, so the listing
// position lives in the cursor and not in the archive. Such entries also hold a plain pointer to
// their archive, which must outlive them. The getters hand check_kind and check_attr to the shared
// attribute functions, and the attributes of both kinds sit in a single group that load_group
// fills or marks as failed.
constexpr uint16_t kGroup = 1;
constexpr uint32_t kArchiveAttrs[] = {attr::description, attr::name, attr::release_day, attr::release_month,
                                      attr::release_year, attr::revision, attr::version};
constexpr uint32_t kEntryAttrs[] = {attr::part_number, attr::type_name, attr::file_name, attr::fw_version};

template <size_t N>
qor_error_code_t group_in(const uint32_t (&table)[N], uint32_t attr, uint16_t *group, qor_error_t *err) {
  // The table doubles as the list of attributes a kind supports. group may be null when the caller
  // wants just the membership test, as check_attr does.
  if (std::find(table, table + N, attr) == table + N) return qor_error_set(QOR_ERR_METHOD_NOT_SUPPORTED, 0, err);
  if (group) *group = kGroup;
  return 0;
}

template <class T>
qor_error_code_t check_kind(rux_handle_t h, qor_error_t *err) {
  if (h == nullptr) return qor_error_set(QOR_ERR_INVALID_HANDLE, 0, err);
  // The cast yields null for an object of another kind, so a wrong kind is reported differently
  // from a null handle.
  if (dynamic_cast<T *>(handle_cast(h)) == nullptr) return qor_error_set(QOR_ERR_METHOD_NOT_SUPPORTED, 0, err);
  return 0;
}

template <class T>
qor_error_code_t check_attr(rux_handle_t h, uint32_t attr, qor_error_t *err) {
  qor_error_code_t r = check_kind<T>(h, err);
  if (r) return r;
  // check_kind has already proved the type, so the static cast is enough.
  T *o = static_cast<T *>(handle_cast(h));
  // Support is tested before visibility: an attribute the kind lacks answers "not supported",
  // while one it has but hides answers "not available" with the attribute's name.
  r = o->group_of(attr, nullptr, err);
  if (r) return r;
  if (!attribute_visible(attr, o->internal_access()))
    return qor_error_format(QOR_ERR_NOT_AVAILABLE, 0, err, rux_attr_catalogue[attr].name);
  return 0;
}

}  // namespace

qor_error_code_t fw_archive_handle::load_group(uint16_t group, qor_error_t *err) {
  if (group != kGroup) return 0;
  // No value is cached for the archive's own attributes; the group itself carries the "not
  // implemented" status.
  return set_group_status(group, QOR_ERR_NOT_IMPLEMENTED, err);
}

qor_error_code_t fw_archive_handle::group_of(uint32_t attr, uint16_t *group, qor_error_t *err) {
  return group_in(kArchiveAttrs, attr, group, err);
}

// The walk is copied after the step that found this entry, so the copy stands just past it and can
// go on from there without the original.
fw_archive_entry_handle::fw_archive_entry_handle(fw_archive_handle *owner, const ozk_walk &walk,
                                                 const ozk_entry_info &info)
    : owner_(owner), walk_(std::make_unique<ozk_walk>(walk)), info_(info) {}

qor_error_code_t fw_archive_entry_handle::load_group(uint16_t group, qor_error_t *err) {
  if (group != kGroup) return 0;
  // Empty texts are left out of the cache, so a missing section, member or version stays distinct
  // from an empty string. The group still ends with status 0.
  if (!info_.section.empty()) set_cached_string(attr::part_number, info_.section.c_str(), 64);
  set_cached_string(attr::type_name, fw_kind_name(info_.kind), 32);
  if (!info_.member.empty()) set_cached_string(attr::file_name, info_.member.c_str(), 128);
  if (info_.version[0]) set_cached_string(attr::fw_version, info_.version, 32);
  return set_group_status(group, 0, err);
}

qor_error_code_t fw_archive_entry_handle::group_of(uint32_t attr, uint16_t *group, qor_error_t *err) {
  return group_in(kEntryAttrs, attr, group, err);
}

}  // namespace rux

using rux::fw_archive_entry_handle;
using rux::fw_archive_handle;

extern "C" {

qor_error_code_t rux_fw_archive_open(const char *path, rux_handle_t *out, qor_error_t *err) {
  qor_error_clear(err);
  if (path == nullptr || out == nullptr) return qor_error_set(QOR_ERR_INVALID_INPUT, 0, err);
  *out = nullptr;
  struct stat st;
  // Checking the path first lets a missing file be told apart from one that the reader cannot
  // open.
  if (stat(path, &st) != 0) return qor_error_set(QOR_ERR_OZK_NOT_FOUND, 0, err);
  auto *a = new (std::nothrow) fw_archive_handle();
  if (a == nullptr) return qor_error_set(QOR_ERR_OUT_OF_MEMORY, 0, err);
  if (a->archive().init(path) != 0) {
    // The handle has not been given out yet, so it is freed here and *out stays null.
    delete a;
    return qor_error_set(QOR_ERR_OZK_INVALID, 0, err);
  }
  *out = rux::to_handle(a);
  return 0;
}

bool rux_fw_archive_next_entry(rux_handle_t archive, rux_handle_t *cursor, bool destroy_previous, qor_error_t *err) {
  qor_error_clear(err);
  if (cursor == nullptr) {
    qor_error_set(QOR_ERR_INVALID_INPUT, 0, err);
    return false;
  }
  fw_archive_handle *owner = nullptr;
  std::unique_ptr<rux::ozk_walk> walk;
  if (*cursor != nullptr) {
    auto *prev = dynamic_cast<fw_archive_entry_handle *>(rux::handle_cast(*cursor));
    // A detached entry has no owner and a null walk, so it cannot serve as a cursor. This test
    // also keeps walk() below from dereferencing null.
    if (prev == nullptr || prev->owner() == nullptr) {
      qor_error_set(QOR_ERR_INVALID_HANDLE, 0, err);
      return false;
    }
    owner = prev->owner();
    // Copying leaves the previous entry's walk unmoved, so an entry that is kept can be used again
    // to take the same step. The copy must be made before prev is deleted.
    walk = std::make_unique<rux::ozk_walk>(prev->walk());
    // This happens before the next step is tried. At the end of the listing the cursor is then
    // null, and another call with the archive would start over; without the flag it still holds
    // the last entry.
    if (destroy_previous) {
      delete prev;
      *cursor = nullptr;
    }
  } else {
    owner = archive ? dynamic_cast<fw_archive_handle *>(rux::handle_cast(archive)) : nullptr;
    if (owner == nullptr) {
      qor_error_set(QOR_ERR_INVALID_HANDLE, 0, err);
      return false;
    }
    walk = std::make_unique<rux::ozk_walk>(owner->archive());
  }
  rux::ozk_entry_info info;
  // err stays cleared here, unlike on the other false returns, which is how a caller tells the end
  // of the listing from a failure.
  if (!walk->next(&info)) return false;
  auto *e = new (std::nothrow) fw_archive_entry_handle(owner, *walk, info);
  if (e == nullptr) {
    qor_error_set(QOR_ERR_OUT_OF_MEMORY, 0, err);
    return false;
  }
  *cursor = rux::to_handle(e);
  return true;
}

qor_error_code_t rux_fw_archive_entry_create(const char *part, uint32_t kind, const void *, rux_handle_t *out,
                                             qor_error_t *err) {
  qor_error_clear(err);
  if (out == nullptr) return qor_error_set(QOR_ERR_INVALID_INPUT, 0, err);
  rux::ozk_entry_info info;
  // A null part leaves the section empty, and load_group then caches no part number. The kind is
  // stored as given, without a check.
  if (part) info.section = part;
  info.kind = kind;
  auto *e = new (std::nothrow) fw_archive_entry_handle(info);
  if (e == nullptr) return qor_error_set(QOR_ERR_OUT_OF_MEMORY, 0, err);
  *out = rux::to_handle(e);
  return 0;
}

const char *rux_fw_archive_get_version(rux_handle_t h, qor_error_t *err) {
  qor_error_clear(err);
  return rux_attr_get_string(h, rux::attr::version, err, rux::check_kind<fw_archive_handle>,
                             rux::check_attr<fw_archive_handle>);
}

// The name is used twice, in the function's name and in the attribute id, so it must match an attr
// constant exactly.
#define RUX_ENTRY_STRING(name)                                                                          \
  const char *rux_fw_archive_entry_get_##name(rux_handle_t h, qor_error_t *err) {                      \
    qor_error_clear(err);                                                                              \
    return rux_attr_get_string(h, rux::attr::name, err, rux::check_kind<fw_archive_entry_handle>,     \
                               rux::check_attr<fw_archive_entry_handle>);                             \
  }
RUX_ENTRY_STRING(part_number)
RUX_ENTRY_STRING(type_name)
RUX_ENTRY_STRING(file_name)
RUX_ENTRY_STRING(fw_version)
#undef RUX_ENTRY_STRING

bool rux_fw_archive_entry_has_fw_version(rux_handle_t h, qor_error_t *err) {
  qor_error_clear(err);
  // check_attr runs check_kind itself, so null and wrong-kind handles are covered without a
  // separate callback.
  return rux_attr_has(h, rux::attr::fw_version, err, rux::check_attr<fw_archive_entry_handle>);
}
}
