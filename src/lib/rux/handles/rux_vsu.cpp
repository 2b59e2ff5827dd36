// Storage-unit handle, its loaders, iteration and flat C API.
#include "lib/rux/handles/rux_vsu.h"

#include <errno.h>
#include <string.h>

#include <cstdio>
#include <new>

#include "lib/qor/qor_port.h"
#include "lib/rux/handles/rux_api.h"
#include "lib/rux/handles/rux_registry.h"
#include "lib/rux/handles/rux_sdk.h"

namespace rux {

namespace {

// Loads storage-unit attributes on demand and caches them in the handle. load_group picks a loader
// by group and unit kind; most loaders send one ioctl through the handle's own device between
// begin_request and a close, then record a status for the group. load_path instead builds on
// attributes that other groups supply. iterate_next passes the driver's lookup record from one
// handle to the next, which is how a walk knows where to continue. The flat C functions clear the
// error, turn opaque handles into typed ones and call these methods.
uint8_t g_path_enabled = 1;

// Driver code 1 is cached as 0 and code 2 as 1. With another code the attribute stays unset,
// though the group can still count as loaded.
void store_type(handle_base *h, uint32_t code) {
  if (code == 1) h->set_cached_u64(attr::vsu_type, 0);
  else if (code == 2) h->set_cached_u64(attr::vsu_type, 1);
}

}  // namespace

vsu_handle *as_vsu_handle(handle_base *object) { return object ? dynamic_cast<vsu_handle *>(object) : nullptr; }

// Dashes are dropped before positions are counted, so dashed and plain UIDs give the same path.
// For "00112233-4455-6677-8899-aabbccddeeff", digits 16-21 are "8899aa" and the result ends in
// "00112233445566770023a7bbccddeeff".
std::string eui_device_path(const char *uid) {
  std::string digits;
  for (const char *p = uid; p && *p && digits.size() < 255; ++p)
    if (*p != '-') digits.push_back(*p);
  // The replacement below covers positions 16 to 21, so 22 digits are the least that hold it. A
  // null UID leaves no digits and also ends here.
  if (digits.size() < 22) return std::string();
  char oui[8];
  std::snprintf(oui, sizeof oui, "%06x", kMakerOui & 0xFFFFFF);
  digits.replace(16, 6, oui);
  return "/dev/disks/eui." + digits;
}

// Takes ownership of `device`. The id is known from the start, so it is cached here and group 5 is
// marked; load_group has no loader for that group.
vsu_handle::vsu_handle(hvl_handle *device, uint64_t id, bool numbered)
    : id_(id), device_(device), numbered_(numbered) {
  set_cached_u64(attr::numeric_id, id);
  mark_group(5, true);
}

// begin_request opens the device even when it is already open, so one close may not be enough; the
// loop closes until the device reports itself closed, and then it is deleted.
vsu_handle::~vsu_handle() {
  if (device_) {
    while (device_->is_open(nullptr)) device_->close(nullptr);
    delete device_;
  }
}

// The unit gets its own device object made from `device`, so the caller keeps ownership of the one
// it passed in. If the unit can't be allocated, the new device has no owner yet and is deleted
// here. Failure shows only as null; no error is filled in.
vsu_handle *vsu_handle::create(hvl_handle *device, uint64_t id, bool numbered) {
  hvl_handle *own = nullptr;
  if (hvl_handle::create_from(&own, nullptr, device) != 0 || !own) return nullptr;
  auto *u = new (std::nothrow) vsu_handle(own, id, numbered);
  if (!u) delete own;
  return u;
}

// Unlike begin_request, this adds no further open when the device is already open.
qor_error_code_t vsu_handle::open(qor_error_t *err) {
  if (device_->is_open(nullptr)) return 0;
  return device_->open(err);
}
qor_error_code_t vsu_handle::close(qor_error_t *err) { return device_->close(err); }
bool vsu_handle::is_open(qor_error_t *err) { return device_->is_open(err); }
int vsu_handle::fd() const {
  int f = -1;
  device_->get_fd(&f);
  return f;
}

qor_error_code_t vsu_handle::group_of(uint32_t attr, uint16_t *group, qor_error_t *err) {
  return vsu_registry().group_of(attr, group, err);
}

// Opens the device for the load only if it was closed, and closes it again only in that case, so a
// caller's open device stays open. A group without a case returns 0 and caches nothing.
qor_error_code_t vsu_handle::load_group(uint16_t group, qor_error_t *err) {
  bool opened_here = false;
  if (!device_->is_open(nullptr)) {
    qor_error_code_t r = open(err);
    if (r) return r;
    opened_here = true;
  }
  qor_error_code_t r = 0;
  if (numbered_) {
    switch (group) {
      // One driver record supplies all three groups, so loading one of them fills the others too.
      case 1: case 4: case 7: r = load_info(err); break;
      case 2: r = load_state(err); break;
      case 3: r = load_path(err); break;
      case 6: r = load_usage(err); break;
      default: break;
    }
  } else {
    switch (group) {
      case 1: r = load_default_name(err); break;
      case 2: r = load_state(err); break;
      case 3: r = load_path(err); break;
      case 4: r = load_default_size(err); break;
      case 7: r = load_default_type(err); break;
      default: break;
    }
  }
  if (opened_here) close(nullptr);
  return r;
}

// On success the device is open and the caller owes one close; on failure nothing is left open.
// Loaders therefore return at once when this fails and close on every later path.
qor_error_code_t vsu_handle::begin_request(bool need_attached, qor_error_t *err) {
  qor_error_code_t r = device_->open(err);
  if (r) return r;
  if (need_attached) {
    r = device_->require_state(2, err);
    if (r) device_->close(nullptr);
  }
  return r;
}

qor_error_code_t vsu_handle::load_info(qor_error_t *err) {
  qor_error_code_t r = begin_request(true, err);
  if (r) {
    // The three groups share one record, so a failed start is recorded for each of them.
    for (uint16_t g : {1, 7, 4}) set_group_status(g, r, nullptr);
    return r;
  }
  norwyn_ioctl_vsu_info_t rec;
  memset(&rec, 0, sizeof rec);
  rec.id = (uint32_t)id_;
  errno = 0;
  bool ok = uwyc_vsu_get_info(fd(), &rec) == 0;
  // errno is saved because later calls may change it, and put back before each set_group_errno so
  // that groups 1, 7 and 4 record the same outcome. Only the call for group 4 fills the caller's
  // error.
  int e = errno;
  for (uint16_t g : {1, 7}) {
    errno = e;
    set_group_errno(g, ok, nullptr);
  }
  errno = e;
  r = set_group_errno(4, ok, err);
  if (ok) {
    store_type(this, rec.type);
    char uid[37];
    rux_uuid_unparse(rec.uuid, uid);
    set_cached_string(attr::persistent_uid, uid, 37);
    set_cached_u64(attr::sector_count, rec.logical_length);
    set_cached_u32(attr::sector_size_bytes, rec.sector_size);
    // The sector size is widened before the product: 2097152 sectors of 4096 bytes make
    // 8589934592, which does not fit in 32 bits.
    set_cached_u64(attr::size_bytes, rec.logical_length * (uint64_t)rec.sector_size);
    set_cached_u64(attr::min_physical_reserved_sectors, rec.reserved_sectors);
    set_cached_u64(attr::max_physical_allowed_sectors, rec.max_sectors);
    // One byte more than the record's 264, so the name is terminated even when it fills the field.
    // An empty name is not cached.
    char name[265] = {};
    memcpy(name, rec.name, 264);
    if (name[0]) set_cached_string(attr::device_name, name, 264);
  }
  device_->close(nullptr);
  return r;
}

qor_error_code_t vsu_handle::load_usage(qor_error_t *err) {
  qor_error_code_t r = begin_request(true, err);
  if (r) return set_group_status(6, r, err);
  norwyn_ioctl_vsu_usage_t rec;
  memset(&rec, 0, sizeof rec);
  rec.id = (uint32_t)id_;
  errno = 0;
  r = set_group_errno(6, uwyc_vsu_get_usage(fd(), &rec) == 0, err);
  if (r == 0) set_cached_u64(attr::in_use_physical_sectors, rec.phys_usage);
  device_->close(nullptr);
  return r;
}

// Asks for no attached state, since a card in another state must still be able to report it.
qor_error_code_t vsu_handle::load_state(qor_error_t *err) {
  qor_error_code_t r = begin_request(false, err);
  if (r) return set_group_status(2, r, err);
  norwyn_ioctl_state_t rec;
  memset(&rec, 0, sizeof rec);
  errno = 0;
  r = set_group_errno(2, uwyc_get_state(fd(), 0, &rec) == 0, err);
  if (r == 0) {
    // A client_kind above 1 gives state 0 whatever client_state says. Otherwise 6 gives 1, the
    // listed codes give 0, and a code such as 3 leaves the attribute unset while the group still
    // loads.
    if (rec.client_kind > 1) {
      set_cached_u64(attr::vsu_state, 0);
    } else {
      switch (rec.client_state) {
        case 6: set_cached_u64(attr::vsu_state, 1); break;
        case 1: case 2: case 4: case 5: case 7: set_cached_u64(attr::vsu_state, 0); break;
        default: break;
      }
    }
  }
  device_->close(nullptr);
  return r;
}

qor_error_code_t vsu_handle::load_default_name(qor_error_t *err) {
  qor_error_code_t r = begin_request(true, err);
  if (r) return set_group_status(1, r, err);
  norwyn_ioctl_leb_counts_t rec;
  memset(&rec, 0, sizeof rec);
  errno = 0;
  r = set_group_errno(1, uwyc_get_leb_counts(fd(), &rec) == 0, err);
  if (r == 0) {
    // The 33rd byte keeps a full 32-byte name terminated. Unlike load_info, this caches an empty
    // name too; load_path then finishes without a path.
    char name[33] = {};
    memcpy(name, rec.client_name, 32);
    set_cached_string(attr::device_name, name, 100);
  }
  device_->close(nullptr);
  return r;
}

qor_error_code_t vsu_handle::load_default_type(qor_error_t *err) {
  qor_error_code_t r = begin_request(true, err);
  if (r) return set_group_status(7, r, err);
  norwyn_ioctl_format_info_t rec;
  memset(&rec, 0, sizeof rec);
  errno = 0;
  r = set_group_errno(7, uwyc_get_format_info(fd(), &rec) == 0, err);
  if (r == 0) store_type(this, rec.format_kind);
  device_->close(nullptr);
  return r;
}

// Sends no ioctl itself but asks the unit's own device through the flat API. Only a missing format
// UUID makes the group fail; each size value is cached if the device has it, and a missing one is
// passed over. `inner` keeps errors from these queries out of the caller's error.
qor_error_code_t vsu_handle::load_default_size(qor_error_t *err) {
  rux_handle_t dev = to_handle(device_);
  qor_error_t inner;
  qor_error_clear(&inner);
  qor_error_code_t status = 0;
  if (rux_hvl_has_format_uuid(dev, &inner)) {
    set_cached_string(attr::persistent_uid, rux_hvl_get_format_uuid(dev, &inner), 255);
  } else {
    status = qor_error_format(QOR_ERR_MISSING_REQUIREMENT, 0, nullptr, "format_uuid", "");
  }
  if (rux_storage_has_size_bytes(dev, &inner)) set_cached_u64(attr::size_bytes, rux_storage_get_size_bytes(dev, &inner));
  if (rux_storage_has_sector_count(dev, &inner)) set_cached_u64(attr::sector_count, rux_storage_get_sector_count(dev, &inner));
  if (rux_storage_has_sector_size_bytes(dev, &inner))
    set_cached_u32(attr::sector_size_bytes, rux_storage_get_sector_size_bytes(dev, &inner));
  return set_group_status(4, status, err);
}

// The name comes first because it decides whether a UID is needed. When paths are switched off or
// the name is empty, the group finishes with result 0 and no path.
qor_error_code_t vsu_handle::load_path(qor_error_t *err) {
  if (!g_path_enabled) return set_group_result(3, 0, err);
  qor_error_code_t r = require_attribute(attr::device_name, err);
  if (r) return set_group_status(3, r, err);
  const char *name = "";
  get_cached_string(attr::device_name, &name);
  if (!*name) return set_group_result(3, 0, err);
  qor_error_code_t status = 0;
  // Six characters are the whole prefix, so "qorhvla" matches and goes on to the UID-based path.
  if (strncmp(name, kBlockPrefix, 6) == 0) {
    status = require_attribute(attr::persistent_uid, nullptr);
    const char *uid = nullptr;
    if (status == 0 && get_cached_string(attr::persistent_uid, &uid)) {
      std::string path = eui_device_path(uid);
      if (!path.empty()) {
        set_cached_string(attr::device_path, path.c_str(), 1024);
        return set_group_result(3, 0, err);
      }
    }
  }
  // Reached for other names and when the UID gives no path: "sdb" becomes "sdb (location
  // unknown)". If loading the UID failed, this text is still cached but the group records that
  // failure.
  std::string path = std::string(name) + " (location unknown)";
  set_cached_string(attr::device_path, path.c_str(), 1024);
  return set_group_status(3, status, err);
}

qor_error_code_t vsu_handle::clean(qor_error_t *err) {
  qor_error_code_t r = begin_request(true, err);
  if (r) return r;
  norwyn_ioctl_vsu_id_t rec = {(uint32_t)id_, 0};
  errno = 0;
  r = ioctl_result_to_error(uwyc_vsu_clean(fd(), &rec) == 0, err);
  device_->close(nullptr);
  return r;
}

// Any driver failure is reported as an internal failure, whatever errno says. The handle itself is
// not deleted and stays with its owner.
qor_error_code_t vsu_handle::remove(qor_error_t *err) {
  qor_error_code_t r = begin_request(true, err);
  if (r) return r;
  norwyn_ioctl_vsu_id_t rec = {(uint32_t)id_, 0};
  if (uwyc_vsu_remove(fd(), &rec) != 0) r = qor_error_format(QOR_ERR_INTERNAL_FAILURE, 0, err, "");
  device_->close(nullptr);
  return r;
}

// Returns true with a new unit in `*cursor` that the caller owns. False means either the end of
// the walk or a failure. With `destroy_previous` the old cursor is deleted once its record has
// been taken over.
bool vsu_handle::iterate_next(vsu_handle **cursor, hvl_handle *device, bool destroy_previous, qor_error_t *err) {
  if (!device) return false;
  if (device->open(err) != 0) return false;
  bool answer = false;
  int fdv = -1;
  // These variables stand before the first goto because C++ does not allow a jump to `done` past
  // their initialisation.
  std::unique_ptr<norwyn_ioctl_vsu_lookup_t> rec;
  uint32_t previous_id = 0;
  bool have_previous = false;
  if (device->require_state(2, nullptr) != 0 || device->get_fd(&fdv) != 0) goto done;
  if (*cursor) {
    vsu_handle *old = *cursor;
    // The default unit stands alone, so a walk that reaches it ends on the next call.
    if (!old->numbered_) {
      if (destroy_previous) delete old;
      *cursor = nullptr;
      goto done;
    }
    // The record and id must be taken before the old unit is deleted. The move also empties a unit
    // that is kept, so a second walk from that same unit ends at once.
    rec = std::move(old->lookup_);
    previous_id = (uint32_t)old->id_;
    have_previous = rec != nullptr;
    if (destroy_previous) delete old;
    *cursor = nullptr;
    // A unit made by id or copied from another has no lookup record, and there is nothing to
    // continue from.
    if (!rec) goto done;
    rec->mode = 1;  // the unit after the cursor the driver answered last
  } else {
    rec.reset(new (std::nothrow) norwyn_ioctl_vsu_lookup_t());
    if (!rec) {
      qor_error_set(QOR_ERR_OUT_OF_MEMORY, 0, err);
      goto done;
    }
    rec->mode = 0;  // the first unit
  }
  errno = 0;
  if (uwyc_vsu_lookup(fdv, rec.get()) == 0) {
    if (have_previous && rec->id == previous_id) goto done;  // no progress: the end
    vsu_handle *u = create(device, rec->id, true);
    if (!u) {
      qor_error_set(QOR_ERR_OUT_OF_MEMORY, 0, err);
      goto done;
    }
    u->lookup_ = std::move(rec);
    *cursor = u;
    answer = true;
  } else if (errno == EIO || errno == ENXIO) {
    // These errors stand for "no lookup offered" only on the first call. After a unit has been
    // found they just end the walk, so no default unit follows numbered ones.
    if (have_previous) goto done;
    vsu_handle *u = create(device, 0, false);
    if (!u) {
      qor_error_set(QOR_ERR_OUT_OF_MEMORY, 0, err);
      goto done;
    }
    *cursor = u;
    answer = true;
  }
done:
  // Balances the open at the top; each exit after that open comes through here.
  device->close(nullptr);
  return answer;
}

}  // namespace rux

extern "C" {

using rux::vsu_handle;

bool rux_vsu_registry_ready(void) { return rux::vsu_registry().ready(); }
void rux_vsu_registry_free(void) { rux::vsu_registry().release(); }
qor_error_code_t rux_vsu_group_of(uint32_t attr, uint16_t *group, qor_error_t *err) {
  qor_error_clear(err);
  return rux::vsu_registry().group_of(attr, group, err);
}
qor_error_code_t rux_vsu_invalidate_group(rux_handle_t object, uint16_t group, qor_error_t *err) {
  qor_error_clear(err);
  vsu_handle *u = object ? rux::as_vsu_handle(rux::handle_cast(object)) : nullptr;
  if (!u) return qor_error_set(QOR_ERR_INVALID_HANDLE, 0, err);
  rux::vsu_registry().invalidate(u, group);
  return 0;
}

// At the normal end of a walk the result is false, `*cursor` is null and the error stays clear,
// which tells the end apart from a reported failure. A cursor of another handle kind is refused
// and left as it was.
bool rux_vsu_iterate(rux_handle_t device, rux_handle_t *cursor, bool destroy_previous, qor_error_t *err) {
  qor_error_clear(err);
  if (!rux::vsu_registry().ready()) {
    qor_error_set(QOR_ERR_OUT_OF_MEMORY, 0, err);
    return false;
  }
  if (!cursor) return false;
  rux::hvl_handle *dev = device ? rux::as_hvl_handle(rux::handle_cast(device)) : nullptr;
  vsu_handle *cur = nullptr;
  if (*cursor) {
    cur = rux::as_vsu_handle(rux::handle_cast(*cursor));
    if (!cur) {
      qor_error_set(QOR_ERR_INVALID_HANDLE, 0, err);
      return false;
    }
  }
  bool r = vsu_handle::iterate_next(&cur, dev, destroy_previous, err);
  *cursor = r ? rux::to_handle(cur) : nullptr;
  return r;
}

// The driver is not asked whether the id exists, so a wrong id shows up only when something is
// loaded or requested. The unit is numbered but carries no lookup record.
qor_error_code_t rux_vsu_create_by_id(rux_handle_t device, uint64_t id, rux_handle_t *out, qor_error_t *err) {
  qor_error_clear(err);
  if (out) *out = nullptr;
  if (!rux::vsu_registry().ready()) return qor_error_set(QOR_ERR_OUT_OF_MEMORY, 0, err);
  rux::hvl_handle *dev = device ? rux::as_hvl_handle(rux::handle_cast(device)) : nullptr;
  vsu_handle *u = dev ? vsu_handle::create(dev, id, true) : nullptr;
  if (!u) return qor_error_set(QOR_ERR_OUT_OF_MEMORY, 0, err);
  if (out) *out = rux::to_handle(u);
  return 0;
}

// Copies only the device, the id and the numbered flag. Cached attributes and the iteration record
// stay with the source, so the new unit loads its own values.
qor_error_code_t rux_vsu_create_from_vsu(rux_handle_t unit, rux_handle_t *out, qor_error_t *err) {
  qor_error_clear(err);
  if (out) *out = nullptr;
  if (!rux::vsu_registry().ready()) return qor_error_set(QOR_ERR_OUT_OF_MEMORY, 0, err);
  vsu_handle *src = unit ? rux::as_vsu_handle(rux::handle_cast(unit)) : nullptr;
  if (!src) return qor_error_set(QOR_ERR_INVALID_HANDLE, 0, err);
  vsu_handle *u = vsu_handle::create(src->device(), src->id(), src->numbered());
  if (!u) return qor_error_set(QOR_ERR_OUT_OF_MEMORY, 0, err);
  if (out) *out = rux::to_handle(u);
  return 0;
}

qor_error_code_t rux_vsu_clean(rux_handle_t unit, qor_error_t *err) {
  qor_error_clear(err);
  vsu_handle *u = unit ? rux::as_vsu_handle(rux::handle_cast(unit)) : nullptr;
  if (!u) return qor_error_set(QOR_ERR_INVALID_HANDLE, 0, err);
  return u->clean(err);
}

qor_error_code_t rux_vsu_remove(rux_handle_t unit, qor_error_t *err) {
  qor_error_clear(err);
  vsu_handle *u = unit ? rux::as_vsu_handle(rux::handle_cast(unit)) : nullptr;
  if (!u) return qor_error_set(QOR_ERR_INVALID_HANDLE, 0, err);
  return u->remove(err);
}

// Applies to the whole process and to later path loads; paths already cached are not touched here.
qor_error_code_t rux_vsu_set_path_enabled(uint8_t flag) {
  rux::g_path_enabled = flag;
  return 0;
}

int rux_vsu_compare(rux_handle_t a, rux_handle_t b) { return rux_storage_compare_uid(a, b); }

}  // extern "C"
