// Adapter object: loaders of its six groups and its flat C API.
#include "lib/rux/handles/rux_adapter.h"

#include <errno.h>
#include <string.h>

#include <cstdio>
#include <new>
#include <string>

#include "lib/qor/qor_convert.h"
#include "lib/rux/handles/rux_api.h"
#include "lib/rux/handles/rux_registry.h"
#include "lib/rux/handles/rux_sdk.h"

namespace rux {

namespace {

// Reads the facts of a board through a device object that the adapter owns. A group load opens
// that device, runs one loader and closes it again. The loaders share a pattern: zero a record,
// clear errno, run a driver query, record the group's outcome, and on success pick fields out of
// the record by byte offset and cache them. A field the record marks as absent is left uncached
// while the group still succeeds. The link loader also needs the identity group, and loads it
// first when it has not been loaded.
uint32_t u32_at(const void *rec, size_t off) {
  const uint8_t *p = static_cast<const uint8_t *>(rec) + off;
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
uint16_t u16_at(const void *rec, size_t off) {
  // Bytes are joined lowest first, so 0x34 followed by 0x12 gives 0x1234 whatever the host's byte
  // order or the field's alignment.
  const uint8_t *p = static_cast<const uint8_t *>(rec) + off;
  return (uint16_t)(p[0] | p[1] << 8);
}
uint8_t u8_at(const void *rec, size_t off) { return static_cast<const uint8_t *>(rec)[off]; }

}  // namespace

adapter_handle *as_adapter_handle(handle_base *object) {
  return object ? dynamic_cast<adapter_handle *>(object) : nullptr;
}

adapter_handle::~adapter_handle() {
  // Opens can nest, so the loop closes until the device reports itself closed before it is
  // deleted.
  if (device_) {
    while (device_->is_open(nullptr)) device_->close(nullptr);
    delete device_;
  }
}

qor_error_code_t adapter_handle::create(hvl_handle *device, adapter_handle **out, qor_error_t *err) {
  *out = nullptr;
  // This open only proves that the device can be used; the close below balances it and leaves the
  // caller's object as it was found.
  qor_error_code_t r = device->open(err);
  if (r) return r;
  device->close(nullptr);
  hvl_handle *own = nullptr;
  hvl_handle::create_from(&own, nullptr, device);
  // The error of create_from is not collected; a null result is the sign of failure and is
  // answered as out of memory.
  if (!own) return qor_error_set(QOR_ERR_OUT_OF_MEMORY, 0, err);
  auto *a = new (std::nothrow) adapter_handle(own);
  if (!a) {
    // Until the adapter exists nothing else owns the new device object; afterwards the destructor
    // frees it.
    delete own;
    return qor_error_set(QOR_ERR_OUT_OF_MEMORY, 0, err);
  }
  *out = a;
  return 0;
}

qor_error_code_t adapter_handle::open(qor_error_t *err) { return rux_open(to_handle(device_), err); }
qor_error_code_t adapter_handle::close(qor_error_t *err) { return rux_close(to_handle(device_), err); }
bool adapter_handle::is_open(qor_error_t *err) { return rux_is_open(to_handle(device_), err); }
int adapter_handle::fd() const {
  // The result of get_fd is not looked at, so -1 remains when it writes nothing. The loaders call
  // this while load_group holds the device open.
  int f = -1;
  device_->get_fd(&f);
  return f;
}

qor_error_code_t adapter_handle::group_of(uint32_t attr, uint16_t *group, qor_error_t *err) {
  return adapter_registry().group_of(attr, group, err);
}

qor_error_code_t adapter_handle::load_group(uint16_t group, qor_error_t *err) {
  // load_link comes back here for group 4 while the outer open still stands, so each successful
  // open must be matched by exactly one close.
  qor_error_code_t r = device_->open(err);
  if (r) return r;
  switch (group) {
    case 1: r = load_power(err); break;
    case 2: r = load_pcie_errors(err); break;
    case 3: r = load_bus(err); break;
    case 4: r = load_identity(err); break;
    case 5: r = load_smp(err); break;
    case 6: r = load_link(err); break;
    default: r = 0; break;
  }
  // Closing with a null record keeps the loader's error in err.
  device_->close(nullptr);
  return r;
}

qor_error_code_t adapter_handle::load_power(qor_error_t *err) {
  auto rec = std::make_unique<norwyn_ioctl_device_info_t>();
  memset(rec.get(), 0, sizeof *rec);
  errno = 0;
  qor_error_code_t r = set_group_errno(1, uwyc_get_device_info(fd(), 0, rec.get()) == 0, err);
  if (r) return r;
  const uint8_t *b = reinterpret_cast<const uint8_t *>(rec.get());
  // Byte 584 tells whether the power fields are filled; when it is 0 the group succeeds with no
  // values.
  if (b[584]) {
    set_cached_u8(attr::external_power_connected, b[586] ? 1 : 0);
    set_cached_u8(attr::power_monitor_enabled, b[587] && b[592] ? 1 : 0);
    uint32_t limit = u32_at(b, 588);
    // The record counts in thousandths: 25000 is cached as 25.0 watts. A limit of 0 stays
    // uncached, so it reads as absent and not as a limit of zero.
    if (limit) set_cached_float(attr::power_limit_watts, (float)(limit / 1000.0));
    set_cached_u8(attr::external_power_override, b[585] ? 1 : 0);
  }
  return r;
}

qor_error_code_t adapter_handle::load_pcie_errors(qor_error_t *err) {
  norwyn_ioctl_pcie_errors_t rec;
  memset(&rec, 0, sizeof rec);
  errno = 0;
  qor_error_code_t r = set_group_errno(2, uwyc_get_pcie_errors(fd(), &rec) == 0, err);
  if (r) return r;
  if (u8_at(&rec, 40)) {
    // For x = 5 the correctable and fatal flags are 1 and the other two are 0. The summary flag
    // tests the whole word, so a bit above the fourth sets it as well.
    uint32_t x = u32_at(&rec, 32);
    set_cached_u8(attr::has_pcie_errors, x != 0);
    set_cached_u8(attr::has_pcie_correctable_errors, x & 1);
    set_cached_u8(attr::has_pcie_nonfatal_errors, (x >> 1) & 1);
    set_cached_u8(attr::has_pcie_fatal_errors, (x >> 2) & 1);
    set_cached_u8(attr::has_pcie_unrecognized_reqs, (x >> 3) & 1);
  }
  return r;
}

qor_error_code_t adapter_handle::load_bus(qor_error_t *err) {
  norwyn_ioctl_sensors_t rec;
  memset(&rec, 0, sizeof rec);
  errno = 0;
  qor_error_code_t r = set_group_errno(3, uwyc_get_sensors(fd(), &rec) == 0, err);
  if (r) return r;
  // These figures are in thousandths, so 12000 becomes 12.0, and a zero is taken as not reported.
  // The fields differ in width: the two watt figures are read as 32 and 16 bits.
  struct { uint32_t attr, value; } rows[] = {
      {attr::bus_volts, u16_at(&rec, 18)}, {attr::bus_peak_volts, u16_at(&rec, 36)}, {attr::bus_min_volts, u16_at(&rec, 38)},
      {attr::bus_watts, u32_at(&rec, 32)}, {attr::bus_peak_watts, u16_at(&rec, 40)}, {attr::bus_amps, u16_at(&rec, 42)},
  };
  for (auto &row : rows)
    if (row.value) set_cached_float(row.attr, (float)(row.value / 1000.0));
  // The peak current is the shunt's peak voltage over its 20 mOhm; a card
  // whose power figures come from elsewhere reports no shunt (0), and then
  // has no peak current either rather than a peak of 0 below its average.
  if (uint32_t shunt_uv = u32_at(&rec, 24)) set_cached_float(attr::bus_peak_amps, (float)(shunt_uv / 1000.0 / 20.0));
  return r;
}

qor_error_code_t adapter_handle::load_identity(qor_error_t *err) {
  norwyn_ioctl_board_info_t board;
  memset(&board, 0, sizeof board);
  errno = 0;
  qor_error_code_t r = set_group_errno(4, uwyc_get_board_info(fd(), &board) == 0, err);
  if (r) return r;
  auto *req = new (std::nothrow) norwyn_ioctl_mid_request_t;
  // No query failed here, so the status is recorded from the code and not from errno.
  if (!req) return set_group_status(4, qor_error_set(QOR_ERR_OUT_OF_MEMORY, 0, err), err);
  const skip_set none;
  auto walk = [&](size_t key) {
    memset(req, 0, sizeof *req);
    // The 16 bytes at the given offset of the board record form the head of the request. The reply
    // is read from the same buffer, 24 bytes in, so the buffer is zeroed again for each walk.
    memcpy(req, reinterpret_cast<const uint8_t *>(&board) + key, 16);
    errno = 0;
    bool ok = uwyc_mid_query(fd(), req) == 0;
    r = set_group_errno(4, ok, err);
    if (ok) apply_identity_blocks(reinterpret_cast<const tlv_image *>(reinterpret_cast<uint8_t *>(req) + 24), none);
    return ok;
  };
  bool ok = walk(16);
  // The second key, at offset 48, is tried when the first query fails or yields no serial number.
  // The record is cleared so that the first failure does not outlast a later success; the last
  // walk run decides r and the group's status.
  if (!ok || !has_cached_string(attr::serial_number)) {
    qor_error_clear(err);
    walk(48);
  }
  delete req;
  return r;
}

qor_error_code_t adapter_handle::load_smp(qor_error_t *err) {
  norwyn_ioctl_smp_versions_t rec;
  memset(&rec, 0, sizeof rec);
  errno = 0;
  qor_error_code_t r = set_group_errno(5, uwyc_get_smp_versions(fd(), &rec) == 0, err);
  if (r) return r;
  if (!u8_at(&rec, 1)) return r;
  const uint32_t attrs[8] = {attr::smp_app_major_ver, attr::smp_app_minor_ver, attr::smp_app_micro_ver, attr::smp_app_nano_ver, attr::smp_boot_major_ver, attr::smp_boot_minor_ver, attr::smp_boot_micro_ver, attr::smp_boot_nano_ver};
  const uint32_t offs[8] = {13, 12, 11, 10, 17, 16, 15, 14};
  for (int i = 0; i < 8; ++i) set_cached_u8(attrs[i], u8_at(&rec, offs[i]));
  char text[40];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", u8_at(&rec, 13), u8_at(&rec, 12), u8_at(&rec, 11), u8_at(&rec, 10));
  set_cached_string(attr::smp_app_version, text, 16);
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", u8_at(&rec, 17), u8_at(&rec, 16), u8_at(&rec, 15), u8_at(&rec, 14));
  set_cached_string(attr::smp_boot_version, text, 16);
  return r;
}

qor_error_code_t adapter_handle::load_link(qor_error_t *err) {
  norwyn_ioctl_pcie_link_t rec;
  memset(&rec, 0, sizeof rec);
  errno = 0;
  qor_error_code_t r = set_group_errno(6, uwyc_get_pcie_link(fd(), &rec) == 0, err);
  if (r) return r;
  bool port = u8_at(&rec, 48) != 0;
  uint32_t index = 0;
  uint32_t lanes = 0;
  if (port) {
    if (pcie_speed_index(u32_at(&rec, 92), &index)) set_cached_u64(attr::pcie_link_speed_gtps, index);
    else index = 0;
    lanes = u8_at(&rec, 96);
    set_cached_u8(attr::pcie_link_lanes, (uint8_t)lanes);
  }
  // The module count and the required bandwidth read below come from the cache. A failure to load
  // group 4 is not reported; the count then stays 1 unless it is already cached.
  if (!group_loaded(4)) load_group(4, nullptr);
  uint16_t count = 1;
  get_cached_u16(attr::num_expected_hvl, &count);
  uint32_t required_attr = 0;
  // Two modules with no stated requirement need 2000 and at least 500: a bandwidth of 2000 rates
  // 2, 1000 rates 1 and 400 rates 0.
  float required = get_cached_u32(attr::required_pcie_bandwidth_mbps, &required_attr) ? (float)required_attr : count * 1000.0f;
  float minimum = count * 250.0f;
  if (port) {
    float bandwidth = pcie_bandwidth_mbps(index, lanes);
    // Without a usable speed and width no rating is cached, so an unknown link is not shown as
    // incompatible.
    if (bandwidth > 0) {
      set_cached_float(attr::pcie_bandwidth_mbps, bandwidth);
      set_cached_u64(attr::pcie_bandwidth_compatibility, bandwidth >= required ? 2 : bandwidth >= minimum ? 1 : 0);
    }
    uint32_t power = u32_at(&rec, 100);
    if (power / 1000.0 > 0) set_cached_float(attr::pcie_slot_power_watts, (float)(power / 1000.0));
  }
  return r;
}

}  // namespace rux

extern "C" {

qor_error_code_t rux_adapter_create(rux_handle_t device, rux_handle_t *out, qor_error_t *err) {
  qor_error_clear(err);
  if (out) *out = nullptr;
  if (!rux::adapter_registry().ready()) return qor_error_set(QOR_ERR_OUT_OF_MEMORY, 0, err);
  rux::hvl_handle *d = device ? rux::as_hvl_handle(rux::handle_cast(device)) : nullptr;
  if (!d) return qor_error_set(QOR_ERR_INVALID_HANDLE, 0, err);
  rux::adapter_handle *a = nullptr;
  qor_error_code_t r = rux::adapter_handle::create(d, &a, err);
  // With no out pointer nobody could free the adapter, so it is deleted at once and the call still
  // answers whether it could be made.
  if (out) *out = a ? rux::to_handle(a) : nullptr;
  else delete a;
  return r;
}

bool rux_adapter_registry_ready(void) { return rux::adapter_registry().ready(); }
void rux_adapter_registry_free(void) { rux::adapter_registry().release(); }
qor_error_code_t rux_adapter_group_of(uint32_t attr, uint16_t *group, qor_error_t *err) {
  qor_error_clear(err);
  return rux::adapter_registry().group_of(attr, group, err);
}
qor_error_code_t rux_adapter_invalidate_group(rux_handle_t object, uint16_t group, qor_error_t *err) {
  qor_error_clear(err);
  rux::adapter_handle *a = object ? rux::as_adapter_handle(rux::handle_cast(object)) : nullptr;
  if (!a) return qor_error_set(QOR_ERR_INVALID_HANDLE, 0, err);
  rux::adapter_registry().invalidate(a, group);
  return 0;
}
int rux_adapter_compare(rux_handle_t a, rux_handle_t b) { return rux_object_compare_serial(a, b); }

}  // extern "C"
