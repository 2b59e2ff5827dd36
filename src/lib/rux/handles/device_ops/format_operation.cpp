// The format operation (see format_operation.h).
#include "lib/rux/handles/device_ops/format_operation.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <cstddef>
#include <new>

#include "lib/qor/qor_port.h"
#include "lib/qor/qor_tool.h"
#include "lib/qor/uwyc_ioctl.h"
#include "lib/rux/handles/device_ops/device_lock_check.h"
#include "lib/rux/handles/device_ops/device_op_registry.h"
#include "lib/rux/handles/device_ops/format_reserve.h"
#include "lib/rux/handles/rux_api.h"

namespace rux {
namespace {

// Checks a format request against the card, sends it and follows it to its end. The work is done
// on a device object of its own, made in create and destroyed with the format object. Setters
// cache values and can drop computed sizes; load_group computes those again on demand, from
// constants, from the driver or from each other. check_parameters pulls in what it needs and
// remembers success in checked_ until a setter clears it. prepare runs that check and opens the
// device, run sends the request and polls, and cleanup closes.
constexpr uint32_t kSectorLimit = 512;
constexpr useconds_t kPollMicros = 200000;

// Levels above 2 are sent as 2: 1 stays 1, 7 becomes 2. The capacity request and the format
// request both use this, so they name the same level to the driver.
uint8_t index_level(uint64_t eb_index_type) { return eb_index_type <= 2 ? (uint8_t)eb_index_type : 2; }

}  // namespace

hvl_format_handle *as_format_handle(handle_base *object) {
  return object ? dynamic_cast<hvl_format_handle *>(object) : nullptr;
}

qor_error_code_t hvl_format_handle::create(handle_base *device, hvl_format_handle **out, qor_error_t *err) {
  if (out) *out = nullptr;
  if (out == nullptr || as_hvl_handle(device) == nullptr) return qor_error_set(QOR_ERR_INVALID_HANDLE, 0, err);
  hvl_format_handle *f = new (std::nothrow) hvl_format_handle();
  if (f == nullptr) return qor_error_set(QOR_ERR_OUT_OF_MEMORY, 0, err);
  // A separate device object, so the internal access given below is not set on the caller's
  // object.
  qor_error_code_t r = hvl_handle::create_from(&f->device_, err, device);
  if (r == 0 && f->device_ == nullptr) r = qor_error_set(QOR_ERR_OUT_OF_MEMORY, 0, err);
  // The destructor accepts a null device_, so deleting the half-made object is enough.
  if (r) {
    delete f;
    return r;
  }
  f->device_->set_internal_access(1);
  f->set_cached_u8(attr::format_atomic_writes_available, 0);
  f->set_cached_u8(attr::create_pstore, 0);
  f->set_cached_u64(attr::format_eb_index_type, 1);
  f->set_cached_u8(attr::format_force, 0);
  f->set_cached_u64(attr::pstore_reserved_bytes, 0);
  f->set_cached_u8(attr::format_ptrim_available, 0);
  f->set_cached_u8(attr::internal_149, 0);
  f->set_cached_u32(attr::format_sector_size_bytes, 0);
  f->set_cached_u64(attr::size_mode, 10);
  f->set_cached_u8(attr::size_pct, 100);
  f->set_cached_u64(attr::target, 0);
  // The size starts out as 100 percent, given and not computed. Marking group 5 loaded is what
  // lets load_size_from_percent work from it.
  f->mark_group(5, true);
  *out = f;
  return 0;
}

hvl_format_handle::~hvl_format_handle() {
  // The operation's steps use device_, so shutdown() has to come before it is destroyed.
  shutdown();
  if (device_) {
    rux_handle_t h = to_handle(device_);
    device_ = nullptr;
    rux_destroy(&h, nullptr);
  }
}

// Takes the number with either sign, so EBUSY and -EBUSY read the same. EAGAIN and EBUSY get a
// meaning specific to a format; the rest goes through the general translation.
qor_error_code_t hvl_format_handle::map_errno(int errno_value, qor_error_t *err) {
  const int e = errno_value < 0 ? -errno_value : errno_value;
  if (e == EAGAIN) return qor_error_set(QOR_ERR_NO_PERSISTENT_LEB_MAP, 0, err);
  if (e == EBUSY) return qor_error_set(QOR_ERR_DEVICE_NOT_DETACHED, 0, err);
  return errno_to_error(e, err);
}

qor_error_code_t hvl_format_handle::group_of(uint32_t attr, uint16_t *group, qor_error_t *err) {
  return device_op_group_of(device_op_class::hvl_format, attr, group, err);
}

void hvl_format_handle::invalidate(uint16_t group) { device_op_invalidate(device_op_class::hvl_format, this, group); }

// Drops the capacity results (6) and the reserve (8), and of the two forms of the size only the
// computed one: the bytes (4) when a percent was given, the percent (5) when bytes were given. The
// form the user chose survives.
void hvl_format_handle::invalidate_sizes() {
  invalidate(6);
  invalidate(8);
  invalidate(size_in_percent_ ? 4 : 5);
}

qor_error_code_t hvl_format_handle::set_u8(uint32_t a, uint8_t v, qor_error_t *err) {
  // Cleared before the attribute is looked at, so even a refused one makes the next check run in
  // full.
  checked_ = false;
  switch (a) {
    case attr::format_atomic_writes_available:
    case attr::create_pstore:
    case attr::format_force:
    case attr::format_ptrim_available:
    case attr::internal_149:
      set_cached_u8(a, v);
      return 0;
    case attr::size_pct:
      size_in_percent_ = true;
      set_cached_u8(a, v);
      invalidate(4);
      mark_group(5, true);
      return 0;
    default:
      return qor_error_format(QOR_ERR_ATTRIBUTE_NOT_SETTABLE, 0, err, a, type_name());
  }
}

qor_error_code_t hvl_format_handle::set_u32(uint32_t a, uint32_t v, qor_error_t *err) {
  checked_ = false;
  if (a != attr::format_sector_size_bytes)
    return qor_error_format(QOR_ERR_ATTRIBUTE_NOT_SETTABLE, 0, err, a, type_name());
  set_cached_u32(a, v);
  invalidate_sizes();
  return 0;
}

qor_error_code_t hvl_format_handle::set_u64(uint32_t a, uint64_t v, qor_error_t *err) {
  switch (a) {
    case attr::format_eb_index_type:
    case attr::pstore_reserved_bytes:
      checked_ = false;
      set_cached_u64(a, v);
      return 0;
    case attr::format_size_bytes:
      // Refused before anything changes, so an earlier check still holds.
      if ((float)v / 1.0e9f < 1.0f) return qor_error_format(QOR_ERR_FORMAT_SIZE_TOO_SMALL, 0, err, 1, "GB");
      checked_ = false;
      size_in_percent_ = false;
      set_cached_u64(a, v);
      invalidate(5);
      invalidate(8);
      // The bytes are now the given value, so group 4 counts as loaded and load_percent_from_size
      // may work from it.
      mark_group(4, true);
      return 0;
    // Both feed load_capacity, the target in the request and the mode in the choice of the
    // maximum, so the sizes computed from the old ones cannot stay.
    case attr::size_mode:
    case attr::target:
      checked_ = false;
      set_cached_u64(a, v);
      invalidate_sizes();
      return 0;
    default:
      checked_ = false;
      return qor_error_format(QOR_ERR_ATTRIBUTE_NOT_SETTABLE, 0, err, a, type_name());
  }
}

// A successful load does not prove that the value exists: load_group(3), for one, marks its group
// loaded without caching anything. The second test turns such a gap into an error that names the
// attribute.
qor_error_code_t hvl_format_handle::need(uint32_t a, qor_error_t *err) {
  qor_error_code_t r = load_attribute(a, err);
  if (r) return r;
  if (is_cached(a, nullptr) != 0)
    return qor_error_format(QOR_ERR_MISSING_REQUIREMENT, 0, err, rux_attr_catalogue[a].name, "Not available");
  return 0;
}

// Loads a device attribute and reads it as a yes or no, whether it is cached with 8 or 64 bits.
// When it answers false, *value is untouched, so the caller's starting value is the one that
// counts.
bool hvl_format_handle::device_flag(uint32_t a, bool *value) {
  rux_handle_t h = to_handle(device_);
  if (!rux_attr_has(h, a, nullptr, rux_hvl_check_attr)) return false;
  uint64_t v64 = 0;
  uint8_t v8 = 0;
  if (device_->get_cached_u8(a, &v8))
    *value = v8 != 0;
  else if (device_->get_cached_u64(a, &v64))
    *value = v64 != 0;
  else
    return false;
  return true;
}

qor_error_code_t hvl_format_handle::load_group(uint16_t group, qor_error_t *err) {
  switch (group) {
    // Minimum and maximum are both 512, so check_parameters accepts that sector size alone.
    case 2:
      set_cached_u32(attr::min_sector_size_bytes, kSectorLimit);
      set_cached_u32(attr::max_sector_size_bytes, kSectorLimit);
      set_cached_u8(attr::power_of_two_sector_size, 1);
      mark_group(2, true);
      return 0;
    case 3:
      mark_group(3, true);
      return 0;
    case 4: return load_size_from_percent(err);
    case 5: return load_percent_from_size(err);
    case 6:
    case 7:
    case 9: return load_capacity(group, err);
    case 8: return load_reserve(err);
    case 10: return load_sector_size_multiplier(err);
    default: return 0;
  }
}

// Works only while the percent is the given form; otherwise the bytes were set by the user and
// stay. Groups 4 and 5 are computed from each other, so the given one must be loaded already, and
// a missing one is an internal failure, not a reason to load it.
qor_error_code_t hvl_format_handle::load_size_from_percent(qor_error_t *err) {
  if (!size_in_percent_) return 0;
  if (!group_loaded(5)) return qor_error_set(QOR_ERR_INTERNAL_FAILURE, 0, err);
  qor_error_code_t r = need(attr::max_size_bytes, err);
  if (r) return r;
  uint64_t max = 0;
  uint8_t pct = 100;
  get_cached_u64(attr::max_size_bytes, &max);
  get_cached_u8(attr::size_pct, &pct);
  // The product is formed in 128 bits because max * pct can exceed 64. A maximum of
  // 1,200,000,000,000 at 80 percent gives 960,000,000,000; 100 percent takes the maximum
  // unchanged.
  const uint64_t size = pct == 100 ? max : (uint64_t)((unsigned __int128)max * pct / 100u);
  set_cached_u64(attr::format_size_bytes, size);
  mark_group(4, true);
  return 0;
}

qor_error_code_t hvl_format_handle::load_percent_from_size(qor_error_t *err) {
  if (size_in_percent_) return 0;
  if (!group_loaded(4)) return qor_error_set(QOR_ERR_INTERNAL_FAILURE, 0, err);
  qor_error_code_t r = need(attr::max_size_bytes, err);
  if (r) return r;
  uint64_t max = 0, size = 0;
  get_cached_u64(attr::max_size_bytes, &max);
  get_cached_u64(attr::format_size_bytes, &size);
  // Rounds down: 500 GB of 1200 GB is stored as 41. A maximum of 0 gives 0 instead of a division
  // by zero.
  const unsigned __int128 pct = max ? (unsigned __int128)size * 100u / max : 0;
  set_cached_u8(attr::size_pct, (uint8_t)pct);
  mark_group(5, true);
  return 0;
}

// Asks the driver how large the card can be formatted with the current settings; groups 6, 7 and 9
// are all served by this one request. The settings are read straight from the cache, and the
// locals hold the same defaults as create for a value that is absent.
qor_error_code_t hvl_format_handle::load_capacity(uint16_t group, qor_error_t *err) {
  uint32_t sector = 0;
  uint64_t target = 0, mode = 10, index = 1, pstore = 0;
  uint8_t create = 0, ptrim = 0;
  get_cached_u32(attr::format_sector_size_bytes, &sector);
  get_cached_u64(attr::target, &target);
  get_cached_u64(attr::size_mode, &mode);
  get_cached_u64(attr::format_eb_index_type, &index);
  get_cached_u8(attr::create_pstore, &create);
  get_cached_u8(attr::format_ptrim_available, &ptrim);
  get_cached_u64(attr::pstore_reserved_bytes, &pstore);
  mark_group(9, true);
  qor_error_code_t r = device_->open(err);
  if (r) {
    set_group_status(group, r, nullptr);
    if (group != 7) mark_group(7, true);
    return r;
  }
  int fd = -1;
  device_->get_fd(&fd);
  norwyn_ioctl_capacity_t rec;
  memset(&rec, 0, sizeof rec);
  uint8_t *raw = reinterpret_cast<uint8_t *>(&rec);
  rec.sector_size = sector;
  // Target 1 is sent as 2 and any other value as 1, the same mapping as in run.
  const uint32_t target_code = target == 1 ? 2 : 1;
  memcpy(raw + 4, &target_code, sizeof target_code);
  raw[8] = index_level(index);
  rec.want_limit = create;
  rec.limit = create ? pstore : 0;
  raw[49] = ptrim;
  errno = 0;
  const int rc = uwyc_get_capacity(fd, &rec);
  // Has to come before close(), which may change errno.
  r = set_group_errno(group, rc == 0, err);
  if (r == 0) {
    set_cached_u8(attr::disallow_overformat, raw[48]);
    // The driver's answer replaces the requested sector size, so the 0 that create stored turns
    // into the size the card reports.
    set_cached_u32(attr::format_sector_size_bytes, rec.sector_size);
    if (create) set_cached_u64(attr::pstore_reserved_bytes, rec.limit);
    uint64_t max = rec.default_format_bytes;
    // With a default of 1000 GB and a maximum of 1200 GB, mode 11 gives 1200 GB and the other
    // modes 1000 GB.
    if (mode == 11 && rec.max_format_bytes > max) max = rec.max_format_bytes;
    set_cached_u64(attr::max_size_bytes, max);
  }
  device_->close(nullptr);
  if (group != 7) mark_group(7, true);
  return r;
}

// Computes the reserve percentage that the requested size would leave, from the card's geometry
// and its good packet count. Each failure is also stored as the status of group 8.
qor_error_code_t hvl_format_handle::load_reserve(qor_error_t *err) {
  qor_error_code_t r = need(attr::format_sector_size_bytes, err);
  if (r == 0) r = need(attr::format_size_bytes, err);
  if (r) return set_group_status(8, r, err);
  uint32_t requested = 0;
  uint64_t size = 0, index = 1;
  get_cached_u32(attr::format_sector_size_bytes, &requested);
  get_cached_u64(attr::format_size_bytes, &size);
  get_cached_u64(attr::format_eb_index_type, &index);
  rux_handle_t dev = to_handle(device_);
  if (!rux_hvl_has_physical_size_bytes(dev, nullptr))
    return set_group_status(8, qor_error_format(QOR_ERR_MISSING_REQUIREMENT, 0, err, "physical_size_bytes", "Not available"), err);
  // The sector size the card runs with now; a card that reports none (never
  // formatted, or a driver that does not tell) counts in the requested one.
  uint32_t current = 0;
  if (rux_storage_has_sector_size_bytes(dev, nullptr)) current = rux_storage_get_sector_size_bytes(dev, nullptr);
  if (current == 0) current = requested;
  // Tested before the division in the next step.
  if (requested == 0) return set_group_status(8, qor_error_set(QOR_ERR_INVALID_SECTOR_SIZE, 0, err), err);
  // The count starts in requested sectors but is paired below with the current sector size, so it
  // has to be converted between the two.
  const uint64_t count = format_sectors_in(size / requested, requested, current);

  r = device_->open(err);
  if (r) return set_group_status(8, r, err);
  int fd = -1;
  device_->get_fd(&fd);
  norwyn_ioctl_channel_geometry_t geom;
  memset(&geom, 0, sizeof geom);
  errno = 0;
  if (uwyc_get_channel_geometry(fd, 0, &geom) != 0) {
    // The error is built before the device is closed, while errno still belongs to the geometry
    // request.
    r = ioctl_result_to_error(0, err);
    device_->close(nullptr);
    return set_group_status(8, r, err);
  }
  // The good packets the card reports; a driver that does not report them,
  // or a card that holds no stored format yet (the query answers -1, EPERM,
  // on a card that was never formatted), leaves every usable packet counted
  // as good.
  norwyn_ioctl_format_capacity_t cap;
  memset(&cap, 0, sizeof cap);
  errno = 0;
  uint64_t good = 0;
  if (uwyc_get_format_capacity(fd, &cap) == 0) {
    good = cap.capacity;
  } else if (errno != EOPNOTSUPP && errno != ENOTTY && errno != EPERM) {
    r = ioctl_result_to_error(0, err);
    device_->close(nullptr);
    return set_group_status(8, r, err);
  }
  device_->close(nullptr);
  format_reserve_input in;
  // Points into the local record, which has to live until the computation is done.
  in.geometry = &geom.geom;
  in.sector_size = current;
  in.sector_count = count;
  in.eb_index_type = index;
  in.good_packets = good;
  format_reserve_result out;
  if (!format_reserve_compute(in, &out))
    return set_group_status(8, qor_error_set(QOR_ERR_GEOMETRY_UNAVAILABLE, 0, err), err);
  // A result of 0 percent is stored like any other; check_parameters is what refuses it.
  set_cached_float(attr::resulting_reserve_space, out.percent);
  return set_group_status(8, 0, err);
}

qor_error_code_t hvl_format_handle::load_sector_size_multiplier(qor_error_t *err) {
  qor_error_code_t r = device_->open_channel(err);
  if (r) return set_group_status(10, r, err);
  uint32_t multiplier = 0;
  // The geometry belongs to the open channel, so the number is copied out before the channel is
  // closed. It lies inside a byte block, hence the offset and memcpy.
  const uwyc_channel *ch = device_->channel();
  if (ch != nullptr)
    memcpy(&multiplier, ch->geometry + offsetof(norwyn_ioctl_geometry_block_t, sector_size_multiplier),
           sizeof multiplier);
  device_->close_channel(nullptr);
  // No multiplier means the geometry did not come through: the group fails
  // instead of leaving a 0 for the multiple test to divide by.
  if (multiplier == 0) return set_group_status(10, qor_error_set(QOR_ERR_DEVICE_COMMUNICATION, 0, err), err);
  set_cached_u32(attr::sector_size_multiplier, multiplier);
  return set_group_status(10, 0, err);
}

// Tests go from the card's state over the lock to the values, and the first failure is the one
// reported. After a success the call returns at once without asking the card again.
qor_error_code_t hvl_format_handle::check_parameters(qor_error_t *err) {
  if (checked_) return 0;
  // The state as it is now, not as an earlier check found it.
  rux_hvl_invalidate_group(to_handle(device_), 33, nullptr);
  if (device_->require_state(0, nullptr) != 0) {
    uint64_t state = 0;
    const bool known = device_->get_cached_u64(attr::hvl_state, &state);
    // These three states get an error of their own; any other state, or one that cannot be read,
    // is reported as not detached.
    if (known && (state == 5 || state == 6 || state == 7))
      return qor_error_set(QOR_ERR_INVALID_DEVICE_STATE, 0, err);
    return qor_error_set(QOR_ERR_DEVICE_NOT_DETACHED, 0, err);
  }
  if (qor_error_code_t r = device_lock_refusal(device_, err)) return r;
  static const uint32_t kRequired[] = {
      attr::min_sector_size_bytes, attr::max_sector_size_bytes, attr::format_sector_size_bytes,
      attr::power_of_two_sector_size, attr::sector_size_multiplier, attr::size_mode,
      attr::disallow_overformat, attr::max_size_bytes, attr::format_size_bytes,
      attr::format_force, attr::resulting_reserve_space, attr::format_atomic_writes_available,
      attr::format_ptrim_available, attr::format_eb_index_type};
  // need() loads the groups behind these attributes as it goes, so the tests below can read the
  // cache without checking each read.
  for (uint32_t a : kRequired) {
    qor_error_code_t r = need(a, err);
    if (r) return r;
  }
  uint32_t sector = 0, min = 0, max = 0, multiplier = 0;
  uint8_t pow2 = 0, force = 0, atomic = 0, ptrim = 0;
  uint64_t size = 0, max_size = 0, index = 0;
  float reserve = 0;
  get_cached_u32(attr::format_sector_size_bytes, &sector);
  get_cached_u32(attr::min_sector_size_bytes, &min);
  get_cached_u32(attr::max_sector_size_bytes, &max);
  get_cached_u32(attr::sector_size_multiplier, &multiplier);
  get_cached_u8(attr::power_of_two_sector_size, &pow2);
  get_cached_u8(attr::format_force, &force);
  get_cached_u8(attr::format_atomic_writes_available, &atomic);
  get_cached_u8(attr::format_ptrim_available, &ptrim);
  get_cached_u64(attr::format_size_bytes, &size);
  get_cached_u64(attr::max_size_bytes, &max_size);
  get_cached_u64(attr::format_eb_index_type, &index);
  get_cached_float(attr::resulting_reserve_space, &reserve);
  if (sector < min || sector > max) return qor_error_format(QOR_ERR_SECTOR_SIZE_OUT_OF_RANGE, 0, err, sector, min, max);
  // A power of two shares no bit with the number below it: 512 & 511 is 0, while 520 & 519 is 512
  // and is refused. Zero would pass that test and is therefore named separately.
  if (pow2 && (sector == 0 || (sector & (sector - 1)) != 0))
    return qor_error_format(QOR_ERR_SECTOR_SIZE_NOT_POWER_OF_TWO, 0, err, sector);
  if (multiplier == 0) return qor_error_set(QOR_ERR_DEVICE_COMMUNICATION, 0, err);
  if (sector % multiplier != 0) return qor_error_format(QOR_ERR_SECTOR_SIZE_MULTIPLIER, 0, err, sector, multiplier);
  // The comparison is made in whole bytes; the floats serve the message only.
  if (size > max_size)
    return qor_error_format(QOR_ERR_FORMAT_SIZE_TOO_LARGE, 0, err, (double)((float)size / 1.0e9f), "GB",
                            (double)((float)max_size / 1.0e9f), "GB");
  // Also catches a card whose maximum is 0: the size computed from the percent is then 0 too, and
  // not larger than the maximum.
  if (size == 0) return qor_error_set(QOR_ERR_FORMAT_SIZE_ZERO, 0, err);
  // The starting values decide when a flag cannot be read: the map counts as present, and neither
  // an upgrade nor a skipped scan is assumed. An upgrade in progress waives the map test, and
  // force waives the skipped-scan test.
  bool upgrading = false, map_present = true, scan_skipped = false;
  if (!(device_flag(attr::upgrade_in_progress, &upgrading) && upgrading) &&
      device_flag(attr::leb_map_present, &map_present) && !map_present)
    return qor_error_set(QOR_ERR_NO_PERSISTENT_LEB_MAP, 0, err);
  if (device_flag(attr::nv_data_scan_skipped, &scan_skipped) && scan_skipped && force == 0)
    return qor_error_set(QOR_ERR_NV_DATA_SCAN_SKIPPED, 0, err);
  if (reserve == 0.0f) return qor_error_set(QOR_ERR_INSUFFICIENT_RESERVE_SPACE, 0, err);
  // Either feature needs an index level above 0; the default of 1 is enough.
  if ((ptrim || atomic) && index == 0) return qor_error_set(QOR_ERR_FAST_RESCAN_REQUIRED, 0, err);
  // Reached only when every test passed, so a failed check is repeated in full next time.
  checked_ = true;
  return 0;
}

// The device stays open from here until cleanup, because run takes its descriptor without opening
// it. An error before the open leaves nothing to close.
qor_error_code_t hvl_format_handle::prepare(qor_error_t *result) {
  qor_error_code_t r = check_parameters(result);
  if (r) return r;
  uint8_t create = 0;
  get_cached_u8(attr::create_pstore, &create);
  for (uint32_t a : {(uint32_t)attr::format_sector_size_bytes, (uint32_t)attr::format_size_bytes,
                     (uint32_t)attr::pstore_reserved_bytes, (uint32_t)attr::target, (uint32_t)attr::format_force}) {
    // The reserve size matters only when a store is to be created; run leaves it at 0 otherwise.
    if (a == attr::pstore_reserved_bytes && !create) continue;
    r = need(a, result);
    if (r) return r;
  }
  r = device_->open(result);
  if (r) return r;
  device_open_ = true;
  return 0;
}

qor_error_code_t hvl_format_handle::run(qor_error_t *result) {
  qor_error_clear(result);
  uint32_t sector = 0;
  uint64_t size = 0, pstore = 0, target = 0, index = 1, mode = 10;
  uint8_t create = 0, internal = 0, force = 0, ptrim = 0, atomic = 0;
  get_cached_u32(attr::format_sector_size_bytes, &sector);
  get_cached_u64(attr::format_size_bytes, &size);
  get_cached_u8(attr::create_pstore, &create);
  if (create) get_cached_u64(attr::pstore_reserved_bytes, &pstore);
  get_cached_u64(attr::target, &target);
  get_cached_u64(attr::format_eb_index_type, &index);
  get_cached_u64(attr::size_mode, &mode);
  get_cached_u8(attr::internal_149, &internal);
  get_cached_u8(attr::format_force, &force);
  get_cached_u8(attr::format_ptrim_available, &ptrim);
  get_cached_u8(attr::format_atomic_writes_available, &atomic);
  // The sector size is the divisor of both sizes below.
  if (sector == 0) return qor_error_set(QOR_ERR_INVALID_SECTOR_SIZE, 0, result);
  // Rounded up so the reserve is not smaller than asked: 1000 bytes in sectors of 512 become 2.
  const uint64_t pstore_sectors = (pstore + sector - 1) / sector;
  // The request holds the reserve in a 32-bit word: a larger one is refused
  // instead of being cut.
  if (pstore_sectors > UINT32_MAX) return qor_error_set(QOR_ERR_INVALID_INPUT, 0, result);

  norwyn_ioctl_format_t rec;
  memset(&rec, 0, sizeof rec);
  uint8_t *raw = reinterpret_cast<uint8_t *>(&rec);
  rec.sector_size = sector;
  const uint32_t target_code = target == 1 ? 2 : 1;
  memcpy(raw + 4, &target_code, sizeof target_code);
  rec.pps_sectors = (uint32_t)pstore_sectors;
  // Rounded down, unlike the reserve: 1,000,000,100 bytes give 1,953,125 sectors of 512, and the
  // last 100 bytes are dropped.
  rec.capacity_sectors = size / sector;
  rux_uuid_generate_wrapper(rec.volume_id);
  rec.quick = internal;
  rec.eb_index_type = index_level(index);
  rec.force = force;
  // Mode 12 asks for 2, every other mode for 1.
  rec.sparse_format = mode == 12 ? 2 : 1;
  rec.persistent_trim = ptrim;
  rec.atomic_writes = atomic;

  // A virtual-controller change left pending needs the event log snapshot
  // played back first; this build makes no such change, so a card that
  // reports one is not formatted over it.
  bool upgrading = false;
  if (device_flag(attr::upgrade_in_progress, &upgrading) && upgrading) {
    rux_handle_t dev = to_handle(device_);
    const uint32_t generation =
        rux_hvl_has_hardware_generation(dev, nullptr) ? (uint32_t)rux_hvl_get_hardware_generation(dev, nullptr) : 0;
    if (generation > 1) return qor_error_set(QOR_ERR_VC_CHANGE_FAILED, 0, result);
  }

  qor_progress_set_label("Formatting");
  // Reset so a repeated run does not begin with the last one's number. Relaxed order is enough, as
  // no other data is published through it.
  percent_.store(0, std::memory_order_relaxed);
  int fd = -1;
  if (device_->get_fd(&fd) != 0) return qor_error_set(QOR_ERR_DEVICE_COMMUNICATION, 0, result);
  errno = 0;
  // A failure that left errno at 0 is reported as EIO, so it cannot pass for success.
  if (uwyc_format(fd, &rec) != 0) return map_errno(errno ? errno : EIO, result);
  // The request only starts the format. The loop reads the driver's state every 200 ms until
  // client_kind is 0 or a read fails; client_number then tells how the format ended, with 0 for
  // success.
  for (;;) {
    norwyn_ioctl_state_t st;
    memset(&st, 0, sizeof st);
    errno = 0;
    if (uwyc_get_state(fd, 0, &st) != 0) return map_errno(errno ? errno : EIO, result);
    if (st.client_kind == 0) {
      percent_.store(100, std::memory_order_relaxed);
      if (st.client_number != 0) return map_errno((int)st.client_number, result);
      rux_handle_t dev = to_handle(device_);
      // Values read before the format are out of date, so they are refreshed before the reserve is
      // judged. A reserve status of 2 turns a format the driver completed into an error.
      rux_object_refresh(dev, nullptr);
      if (rux_hvl_has_reserve_status(dev, nullptr) && rux_hvl_get_reserve_status(dev, nullptr) == 2)
        return qor_error_set(QOR_ERR_INSUFFICIENT_RESERVE_SPACE, 0, result);
      return 0;
    }
    // Values outside 1 to 99 are skipped and the last number stands; 100 is stored only once the
    // driver has ended the work.
    if (st.progress >= 1 && st.progress <= 99) percent_.store((uint8_t)st.progress, std::memory_order_relaxed);
    usleep(kPollMicros);
  }
}

qor_error_code_t hvl_format_handle::cleanup(qor_error_t *result) {
  if (!device_open_) return 0;
  // Cleared before the close, so a second cleanup does not close again, even when this close
  // fails.
  device_open_ = false;
  return device_->close(result);
}

}  // namespace rux
