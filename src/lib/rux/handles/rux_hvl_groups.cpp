// Device handle group loaders: each group asks the driver through one or a
// few control requests and derives its attributes. Groups whose attributes
// are plain "field at offset" readings are driven by one table; the others
// are written out. A loader stores values only after its request succeeded
// and records the group's status; answers from the driver are bounds-checked
// against what was received before any field is read.
#include <errno.h>
#include <math.h>
#include <string.h>
#include <time.h>

#include <cstdio>
#include <new>
#include <string>

#include "abi/version.h"
#include "lib/qor/qor_convert.h"
#include "lib/qor/qor_port.h"
#include "lib/rux/handles/rux_hvl.h"
#include "lib/rux/handles/rux_registry.h"

namespace rux {

namespace {

// Fixed when the library is built and stored by group 41 without asking the driver, so it need not
// match the version that group 10 reads from the driver.
const char kVersionLiteral[] = NORWYN_VERSION_TEXT;

// Little-endian read that accepts unaligned data. The width must be at most 8, or the shift would
// exceed the result.
uint64_t read_le(const uint8_t *p, unsigned width) {
  uint64_t v = 0;
  for (unsigned i = 0; i < width; ++i) v |= (uint64_t)p[i] << (8 * i);
  return v;
}
// None of these readers checks bounds; the caller makes sure that the offset plus the width stays
// inside the record.
uint32_t u32_at(const void *rec, size_t off) { return (uint32_t)read_le(static_cast<const uint8_t *>(rec) + off, 4); }
uint16_t u16_at(const void *rec, size_t off) { return (uint16_t)read_le(static_cast<const uint8_t *>(rec) + off, 2); }
uint8_t u8_at(const void *rec, size_t off) { return static_cast<const uint8_t *>(rec)[off]; }
uint64_t u64_at(const void *rec, size_t off) { return read_le(static_cast<const uint8_t *>(rec) + off, 8); }

// The reading sits in the upper 10 bits of a 16-bit word. Example: 0x9800 >> 6 is 608, which gives
// about 26.1 degrees. A raw 0 gives -273.15, not "unset".
float temperature(uint32_t w) { return (float)(((w & 0xFFFF) >> 6) * 503.975 / 1024.0 - 273.15); }
// Same 10-bit layout with a full scale of 3 volts: 0x5555 >> 6 is 341, which gives about 0.999 V.
float voltage(uint32_t w) { return (float)(((w & 0xFFFF) >> 6) * 3.0 / 1024.0); }

// An unknown value returns false and leaves *level alone, so load_governor leaves the attribute
// unset rather than storing a guess.
bool governor_level(uint32_t v, uint64_t *level) {
  if (v == 0) *level = 0;
  else if (v == 10 || v == 20 || v == 30) *level = 1;
  else return false;
  return true;
}

// Stores a raw reading in the attribute's catalogue type.
void store_number(handle_base *h, uint32_t attr, uint64_t v) {
  // The catalogue, not the width of the driver's field, picks the setter, so a 4-byte field stored
  // in a 16-bit attribute keeps its low 16 bits. Types without a case here, such as text, store
  // nothing. The id indexes attr_table directly and must be a valid one.
  switch ((rux_attr_type_t)attr_table[attr].type) {
    case RUX_ATTR_U8: h->set_cached_u8(attr, (uint8_t)v); break;
    case RUX_ATTR_U16: h->set_cached_u16(attr, (uint16_t)v); break;
    case RUX_ATTR_U32: h->set_cached_u32(attr, (uint32_t)v); break;
    case RUX_ATTR_U64: h->set_cached_u64(attr, v); break;
    case RUX_ATTR_I64: h->set_cached_i64(attr, (int64_t)v); break;
    case RUX_ATTR_FLOAT: h->set_cached_float(attr, (float)v); break;
    default: break;
  }
}

// ---- groups of plain fields ----
enum field_form : uint8_t {
  RAW,      // the field in the attribute's type
  FLAG,     // 1 when the field is non-zero
  DIV,      // the field divided by the scale (float)
  TEMP,     // temperature of a raw sensor word
  VOLT_NZ,  // voltage of a raw sensor word, only when non-zero
  NZ,       // the field, only when non-zero
};

// One reading: `width` bytes at `offset` of the group's record go to `attr` in the way `form`
// says. The scale matters to DIV alone; other rows carry 0.
struct plain_field {
  uint16_t group;
  uint16_t attr;
  uint16_t offset;
  uint8_t width;
  field_form form;
  float scale;
};

// A new field of a group listed here needs just a row. A new group also needs its request in
// kPlainRequests and a row in hvl_group_loaders. Rows with scale 100 hold hundredths of the unit:
// a raw 1050 is stored as 10.5.
constexpr plain_field kPlainFields[] = {
    // 10 driver information (the version text is added by the loader)
    {10, attr::driver_major_ver, 20, 4, RAW, 0}, {10, attr::driver_minor_ver, 24, 4, RAW, 0}, {10, attr::driver_micro_ver, 28, 4, RAW, 0}, {10, attr::driver_build_ver, 32, 4, RAW, 0},
    {10, attr::leb_map_present, 36, 1, FLAG, 0}, {10, attr::upgrade_in_progress, 37, 1, RAW, 0},
    // 11 PCIe errors of the card's function
    {11, attr::has_pcie_errors, 24, 4, FLAG, 0},
    // 15 channel-0 geometry
    {15, attr::total_leb_count, 8, 2, RAW, 0}, {15, attr::geom_num_planes, 12, 4, RAW, 0}, {15, attr::geom_num_banks, 24, 4, RAW, 0}, {15, attr::geom_num_data_pads, 28, 4, RAW, 0},
    {15, attr::geom_num_parity_pads, 32, 4, RAW, 0}, {15, attr::geom_num_total_pads, 36, 4, RAW, 0}, {15, attr::geom_block_num_pages, 60, 4, RAW, 0}, {15, attr::geom_block_max_bytes, 64, 4, RAW, 0},
    {15, attr::geom_block_max_bytes_raw, 72, 4, RAW, 0}, {15, attr::geom_physical_page_size, 88, 4, RAW, 0}, {15, attr::geom_physical_page_oob_size, 92, 4, RAW, 0}, {15, attr::geom_page_max_bytes, 96, 4, RAW, 0},
    {15, attr::geom_page_max_bytes_raw, 100, 4, RAW, 0}, {15, attr::ecc_correctable_bits, 148, 4, RAW, 0}, {15, attr::ecc_hw_correctable_bits, 152, 4, RAW, 0}, {15, attr::ecc_chunk_data_size_bytes, 160, 4, RAW, 0},
    {15, attr::ecc_chunk_size_bytes, 164, 4, RAW, 0}, {15, attr::ecc_expected_bits, 172, 4, RAW, 0}, {15, attr::reduced_write_threshold_percent, 176, 4, DIV, 100}, {15, attr::reserve_warning_threshold_percent, 180, 4, DIV, 100},
    {15, attr::readonly_threshold_percent, 184, 4, DIV, 100},
    // 16 capacity
    {16, attr::factory_size_bytes, 40, 8, RAW, 0},
    // 17 groomer statistics (the device must be attached)
    {17, attr::groomer_enabled, 0, 1, RAW, 0}, {17, attr::groomer_low_water, 8, 8, RAW, 0}, {17, attr::groomer_high_water, 16, 8, RAW, 0}, {17, attr::groomer_num_samples_a, 24, 4, RAW, 0},
    {17, attr::groomer_num_samples_b, 28, 4, RAW, 0}, {17, attr::groomer_num_samples_c, 32, 4, RAW, 0}, {17, attr::groomer_effectiveness_avg_a, 36, 4, DIV, 100}, {17, attr::groomer_effectiveness_avg_b, 40, 4, DIV, 100},
    {17, attr::groomer_effectiveness_avg_c, 44, 4, DIV, 100},
    // 18 sensors
    {18, attr::temp_internal_deg_c, 0, 2, TEMP, 0}, {18, attr::temp_internal_peak_deg_c, 2, 2, TEMP, 0}, {18, attr::vccint_avg_volts, 4, 2, VOLT_NZ, 0}, {18, attr::vccint_min_volts, 6, 2, VOLT_NZ, 0},
    {18, attr::vccint_peak_volts, 8, 2, VOLT_NZ, 0}, {18, attr::vccaux_avg_volts, 10, 2, VOLT_NZ, 0}, {18, attr::vccaux_min_volts, 12, 2, VOLT_NZ, 0},
    {18, attr::vccaux_peak_volts, 14, 2, VOLT_NZ, 0}, {18, attr::nand_thermal_threshold_deg_c, 48, 4, RAW, 0}, {18, attr::nand_thermal_deg_c, 52, 4, RAW, 0}, {18, attr::nand_throttle_start_deg_c, 56, 4, RAW, 0},
    {18, attr::controller_threshold_max_deg_c, 60, 4, RAW, 0}, {18, attr::controller_throttle_start_deg_c, 64, 4, RAW, 0},
    // 23 lifetime extension date
    {23, attr::lifetime_ext_target_date, 8, 8, RAW, 0},
    // 27 timestamps
    {27, attr::origin_ts, 0, 8, RAW, 0}, {27, attr::first_use_ts, 8, 8, RAW, 0},
    // 30 PCI location
    {30, attr::pci_bus, 0, 1, RAW, 0}, {30, attr::pci_device, 1, 1, RAW, 0}, {30, attr::pci_function, 2, 1, RAW, 0}, {30, attr::pci_vendor_id, 4, 2, RAW, 0},
    {30, attr::pci_device_id, 8, 2, RAW, 0}, {30, attr::pci_subsys_vendor_id, 12, 2, RAW, 0}, {30, attr::pci_subsys_device_id, 14, 2, RAW, 0}, {30, attr::pci_domain, 16, 2, RAW, 0},
    {30, attr::pci_slot_num, 3, 1, NZ, 0},
    // 31 management-processor versions
    {31, attr::smp_app_major_ver, 5, 1, RAW, 0}, {31, attr::smp_app_minor_ver, 4, 1, RAW, 0}, {31, attr::smp_app_micro_ver, 3, 1, RAW, 0}, {31, attr::smp_app_nano_ver, 2, 1, RAW, 0},
    {31, attr::smp_boot_major_ver, 9, 1, RAW, 0}, {31, attr::smp_boot_minor_ver, 8, 1, RAW, 0}, {31, attr::smp_boot_micro_ver, 7, 1, RAW, 0}, {31, attr::smp_boot_nano_ver, 6, 1, RAW, 0},
    // 35 NV flags
    {35, attr::endurance_meter_reset, 0, 1, FLAG, 0}, {35, attr::nv_data_scan_skipped, 1, 1, FLAG, 0},
    // 38 usage statistics
    {38, attr::total_physical_bytes_written, 0, 8, RAW, 0}, {38, attr::total_logical_bytes_written, 8, 8, RAW, 0}, {38, attr::total_physical_bytes_read, 16, 8, RAW, 0}, {38, attr::total_logical_bytes_read, 24, 8, RAW, 0},
    {38, attr::session_write_ops, 32, 8, RAW, 0}, {38, attr::session_read_ops, 40, 8, RAW, 0}, {38, attr::session_erased_bytes, 48, 8, RAW, 0}, {38, attr::session_copied_bytes, 56, 8, RAW, 0},
    {38, attr::ram_usage_current_bytes, 64, 8, RAW, 0}, {38, attr::ram_usage_peak_bytes, 72, 8, RAW, 0}, {38, attr::rated_endurance_days, 80, 4, RAW, 0},
};

// The request of a table-driven group: fills `record` (zeroed, `size`
// bytes) and answers 0 or -1 with errno.
struct plain_request {
  // The size serves both as the length of the allocated record and as the bound for the fields
  // read from it, so it must be the size of the type that `fetch` casts to.
  uint16_t group;
  uint32_t size;
  int (*fetch)(int fd, void *record);
};

// Gives a typed driver call the common void-pointer signature. The call is a template argument, so
// each instance is an ordinary function whose address fits the request table.
template <class T, int (*F)(int, T *)>
int fetch_plain(int fd, void *record) {
  return F(fd, static_cast<T *>(record));
}

int fetch_geometry(int fd, void *record) {
  return uwyc_get_channel_geometry(fd, 0, static_cast<norwyn_ioctl_channel_geometry_t *>(record));
}
// A result of 1 is turned into a failure with ENOMEM, so that the caller finds a reason in errno;
// any other non-zero result keeps the errno it came with.
int fetch_driver_info(int fd, void *record) {
  int r = uwyc_get_driver_info(fd, static_cast<norwyn_ioctl_driver_info_t *>(record));
  if (r == 1) errno = ENOMEM;
  return r == 0 ? 0 : -1;
}

const plain_request kPlainRequests[] = {
    {10, sizeof(norwyn_ioctl_driver_info_t), fetch_driver_info},
    {11, sizeof(norwyn_ioctl_pcie_errors_t), fetch_plain<norwyn_ioctl_pcie_errors_t, uwyc_get_pcie_errors>},
    {15, sizeof(norwyn_ioctl_channel_geometry_t), fetch_geometry},
    {16, sizeof(norwyn_ioctl_capacity_t), fetch_plain<norwyn_ioctl_capacity_t, uwyc_get_capacity>},
    {17, sizeof(norwyn_ioctl_groomer_stats_t), fetch_plain<norwyn_ioctl_groomer_stats_t, uwyc_get_groomer_stats>},
    {18, sizeof(norwyn_ioctl_sensors_t), fetch_plain<norwyn_ioctl_sensors_t, uwyc_get_sensors>},
    {23, sizeof(norwyn_ioctl_lifetime_ext_t), fetch_plain<norwyn_ioctl_lifetime_ext_t, uwyc_get_lifetime_ext>},
    {27, sizeof(norwyn_ioctl_timestamps_t), fetch_plain<norwyn_ioctl_timestamps_t, uwyc_get_timestamps>},
    {30, sizeof(norwyn_ioctl_pci_info_t), fetch_plain<norwyn_ioctl_pci_info_t, uwyc_get_pci_info>},
    {31, sizeof(norwyn_ioctl_smp_versions_t), fetch_plain<norwyn_ioctl_smp_versions_t, uwyc_get_smp_versions>},
    {35, sizeof(norwyn_ioctl_nv_flags_t), fetch_plain<norwyn_ioctl_nv_flags_t, uwyc_get_nv_flags>},
    {38, sizeof(norwyn_ioctl_usage_stats_t), fetch_plain<norwyn_ioctl_usage_stats_t, uwyc_get_usage_stats>},
};

// Compile-time check against one limit shared by all records, and against the highest attribute
// id, since store_number indexes the catalogue with it. A record's own, smaller size is checked in
// apply_plain.
constexpr bool plain_fields_fit() {
  for (const plain_field &f : kPlainFields)
    if (f.offset + f.width > 1064 || f.attr > RUX_ATTR_MAX_ID) return false;
  return true;
}
static_assert(plain_fields_fit(), "plain fields lie inside their records");

void apply_plain(handle_base *h, uint16_t group, const uint8_t *rec, uint32_t size) {
  for (const plain_field &f : kPlainFields) {
    // A row that would reach past its record is passed over and its attribute stays unset.
    if (f.group != group || f.offset + f.width > size) continue;
    uint64_t v = read_le(rec + f.offset, f.width);
    switch (f.form) {
      case RAW: store_number(h, f.attr, v); break;
      case FLAG: store_number(h, f.attr, v != 0); break;
      case DIV: h->set_cached_float(f.attr, (float)((double)v / f.scale)); break;
      case TEMP: h->set_cached_float(f.attr, temperature((uint32_t)v)); break;
      // A zero sensor word leaves the voltage unset, whereas TEMP above stores whatever it reads.
      case VOLT_NZ: if (v) h->set_cached_float(f.attr, voltage((uint32_t)v)); break;
      case NZ: if (v) store_number(h, f.attr, v); break;
    }
  }
}

// The separator goes before every part but the first; a part of 0 still adds the text "0", so {0,
// 1, 2} becomes "0.1.2".
void store_dotted(handle_base *h, uint32_t attr, std::initializer_list<unsigned> parts, uint32_t size) {
  std::string s;
  for (unsigned p : parts) {
    if (!s.empty()) s += ".";
    s += std::to_string(p);
  }
  h->set_cached_string(attr, s.c_str(), size);
}

}  // namespace

qor_error_code_t hvl_handle::load_plain(uint16_t group, qor_error_t *err) {
  const plain_request *req = nullptr;
  for (const plain_request &r : kPlainRequests)
    if (r.group == group) req = &r;
  // A group without a request has nothing to ask and counts as loaded.
  if (!req) return set_group_result(group, 0, err);
  // The trailing parentheses zero the record, so bytes the driver does not fill read as 0.
  auto *rec = new (std::nothrow) uint8_t[req->size]();
  if (!rec) return set_group_status(group, qor_error_set(QOR_ERR_OUT_OF_MEMORY, 0, nullptr), err);
  // Cleared so that a value left by an earlier call cannot pass for the reason of this one; the
  // other loaders do the same before their requests.
  errno = 0;
  int rc = req->fetch(fd(), rec);
  qor_error_code_t r = set_group_errno(group, rc == 0, err);
  if (r == 0) {
    apply_plain(this, group, rec, req->size);
    // These cases add what one table row cannot express: values made of several fields, single
    // bits, and readings with a range limit.
    switch (group) {
      case 10: {
        char text[40];
        // Three 10-digit numbers, two dots and the terminator need 33 bytes, so the text is not
        // cut here.
        std::snprintf(text, sizeof text, "%u.%u.%u", u32_at(rec, 20), u32_at(rec, 24), u32_at(rec, 28));
        set_cached_string(attr::driver_version, text, 32);
        break;
      }
      case 11: {
        // The table row for has_pcie_errors looks at the whole word, these at one bit each.
        // Example: 5 sets correctable and fatal; 0x10 sets has_pcie_errors but none of these four.
        uint32_t x = u32_at(rec, 24);
        set_cached_u8(attr::has_pcie_correctable_errors, x & 1);
        set_cached_u8(attr::has_pcie_nonfatal_errors, (x >> 1) & 1);
        set_cached_u8(attr::has_pcie_fatal_errors, (x >> 2) & 1);
        set_cached_u8(attr::has_pcie_unrecognized_reqs, (x >> 3) & 1);
        break;
      }
      case 15: {
        set_cached_u32(attr::geom_num_slices, 1);
        // LEB count times bytes per LEB, computed in 64 bits: 2048 LEBs of 16777216 bytes give
        // 34359738368.
        uint64_t size = (uint64_t)u16_at(rec, 8) * u32_at(rec, 64);
        set_cached_u64(attr::physical_size_bytes, size);
        break;
      }
      case 17: {
        uint32_t state = u32_at(rec, 4);
        // A state above 7 leaves the attribute unset, unlike the throttle reason of group 18,
        // where an unknown value becomes 0.
        if (state <= 7) set_cached_u64(attr::groomer_state, state);
        break;
      }
      case 18: {
        uint32_t reason = u32_at(rec, 44);
        set_cached_u64(attr::thermal_throttle_reason, reason == 1 || reason == 2 ? reason : 0);
        break;
      }
      // The reading is inverted: a zero byte means enabled.
      case 23: set_cached_u8(attr::lifetime_ext_enabled, u8_at(rec, 0) == 0 ? 1 : 0); break;
      case 30: {
        std::string a = pci_address_text(u8_at(rec, 0), u8_at(rec, 1), u8_at(rec, 2));
        set_cached_string(attr::pci_addr, a.c_str(), 16);
        break;
      }
      case 31:
        // The highest part of each version lies at the highest offset, hence the falling order.
        store_dotted(this, attr::smp_app_version, {u8_at(rec, 5), u8_at(rec, 4), u8_at(rec, 3), u8_at(rec, 2)}, 16);
        store_dotted(this, attr::smp_boot_version, {u8_at(rec, 9), u8_at(rec, 8), u8_at(rec, 7), u8_at(rec, 6)}, 16);
        break;
      case 38: {
        uint32_t rated = 0;
        // The rating belongs to another group, so this may start a nested load. When it fails or
        // gives 0, the percentage stays unset and the statistics still count as loaded.
        if (require_attribute(attr::rated_endurance_tbytes, nullptr) == 0 && get_cached_u32(attr::rated_endurance_tbytes, &rated) && rated != 0) {
          double written = (double)u64_at(rec, 0);
          // One rated unit counts as 999999995904 bytes, which is 1e12 rounded to a float. With a
          // rating of 1000 and 250e12 bytes written the result is about 75. It is not clamped, so
          // writing past the rating gives a negative value.
          set_cached_float(attr::rated_writes_remaining_percent, (float)((1.0 - written / ((double)rated * 999999995904.0)) * 100.0));
        }
        break;
      }
      default: break;
    }
  }
  delete[] rec;
  return r;
}

// The open is counted, so a loader that pulls in another group through this function keeps using
// the same open device, and the inner close does not shut it.
qor_error_code_t hvl_handle::load_group(uint16_t group, qor_error_t *err) {
  qor_error_code_t r = open(err);
  if (r) return r;
  r = run_loader(group, err);
  // Closed without an error record so that the loader's own error stays in err; the result is the
  // loader's.
  close(nullptr);
  return r;
}

// ---- the loader of every group ----

// The loader of one load group; `group` is the row's own group.
struct hvl_group_loader {
  uint16_t group;
  qor_error_code_t (*load)(hvl_handle *h, uint16_t group, qor_error_t *err);
};

// One row per group of the device registry, in group order from 0 (no
// group). Groups whose attributes are plain fields of one request go to the
// field table; a few short loaders are written in their row.
struct hvl_group_loaders {
  using H = hvl_handle;
  using E = qor_error_t;
  static qor_error_code_t plain(H *h, uint16_t g, E *e) { return h->load_plain(g, e); }

  // The position in the table is the group number, because run_loader indexes it directly. The
  // lambdas capture nothing and so convert to the plain function pointers of the row type.
  static constexpr hvl_group_loader rows[] = {
      {0, [](H *, uint16_t, E *) -> qor_error_code_t { return 0; }},
      {1, [](H *h, uint16_t, E *e) { return h->load_api(e); }},
      {2, [](H *h, uint16_t, E *e) { return h->load_bad_leb(e); }},
      {3, [](H *h, uint16_t, E *e) { return h->load_beacon(e); }},
      {4, [](H *h, uint16_t, E *e) { return h->load_prealloc(e); }},
      {5, [](H *h, uint16_t, E *e) { return h->load_leb_counts(e); }},
      {6, [](H *h, uint16_t, E *e) { return h->load_alert(e); }},
      {7, [](H *h, uint16_t, E *e) { return h->load_device_label(e); }},
      {8, [](H *h, uint16_t, E *e) { return h->load_device_info(e); }},
      {9, [](H *h, uint16_t, E *e) { return h->load_paths(e); }},
      {10, plain},  // driver information
      {11, plain},  // PCIe errors
      {12, [](H *h, uint16_t, E *e) { return h->load_erase_count(e); }},
      {13, [](H *h, uint16_t, E *e) { return h->load_errors(e); }},
      {14, [](H *h, uint16_t, E *e) { return h->load_fw_versions(e); }},
      {15, plain},  // channel-0 geometry
      {16, plain},  // capacity
      {17,
       [](H *h, uint16_t g, E *e) {
         // Groomer statistics exist only for an attached device.
         qor_error_code_t r = h->require_state(2, e);
         // Records the refusal as the group's status without sending the request. State 2 is what
         // load_state stores for the driver's state 6.
         if (r) return h->set_group_status(g, r, e);
         return h->load_plain(g, e);
       }},
      {18, plain},  // sensors
      {19, [](H *h, uint16_t, E *e) { return h->load_reserve(e); }},
      {20, [](H *h, uint16_t, E *e) { return h->load_info(e); }},
      {21, [](H *h, uint16_t, E *e) { return h->load_leb_map(e); }},
      {22,
       [](H *h, uint16_t g, E *) -> qor_error_code_t {
         // There is no request and no attribute behind this group; it is just marked.
         h->mark_group(g, true);
         return 0;
       }},
      {23, plain},  // lifetime extension date
      {24, [](H *h, uint16_t, E *e) { return h->load_retired(e); }},
      {25, [](H *h, uint16_t, E *e) { return h->load_nand_id(e); }},
      {26, [](H *h, uint16_t, E *e) { return h->load_product_config(e); }},
      {27, plain},  // timestamps
      {28, [](H *h, uint16_t g, E *e) { return h->set_group_status(g, h->load_optrom(e), e); }},
      {29, [](H *h, uint16_t g, E *e) { return h->load_setpoint(g, 8, e); }},
      {30, plain},  // PCI location
      {31, plain},  // management-processor versions
      {32, [](H *h, uint16_t g, E *e) { return h->load_setpoint(g, 16, e); }},
      {33, [](H *h, uint16_t, E *e) { return h->load_state(e); }},
      {34, [](H *h, uint16_t, E *e) { return h->load_pcie_link(e); }},
      {35, plain},  // NV flags
      {36, [](H *h, uint16_t g, E *e) { return h->load_setpoint(g, 1, e); }},
      {37, [](H *h, uint16_t, E *e) { return h->load_unactivated(e); }},
      {38, plain},  // usage statistics
      {39, [](H *h, uint16_t g, E *e) { return h->load_setpoint(g, 4, e); }},
      {40, [](H *h, uint16_t g, E *e) { return h->load_setpoint(g, 2, e); }},
      {41,
       [](H *h, uint16_t g, E *e) {
         h->set_cached_string(attr::driver_version_detail, kVersionLiteral, 512);
         return h->set_group_result(g, 0, e);
       }},
      {42, [](H *h, uint16_t, E *e) { return h->load_format_info(e); }},
      {43, [](H *h, uint16_t, E *e) { return h->load_warnings(e); }},
      {44, [](H *h, uint16_t, E *e) { return h->load_governor(e); }},
      {45, [](H *h, uint16_t, E *e) { return h->load_throttling(e); }},
  };
};

namespace {

// The rows run 0, 1, 2, ... and end at the highest
// group of the device registry, so that every group the registry names has
// its loader and the table has no group the registry lacks.
constexpr bool group_loaders_match_registry() {
  // The included list expands RUX_GROUP once per registry entry. The macro picks out the entries
  // of this class, noting the highest group and each one seen.
  uint16_t highest = 0;
  bool seen[64] = {};
#define RUX_GROUP(cls, group, symbol)                                       \
  if (registry_class::cls == registry_class::hvl) {                         \
    if (group > highest) highest = group;                                   \
    if (group < 64) seen[group] = true;                                     \
  }
#include "lib/rux/handles/rux_class_registries.def"
#undef RUX_GROUP
  const size_t n = sizeof hvl_group_loaders::rows / sizeof hvl_group_loaders::rows[0];
  // The limit of 64 belongs to the size of seen; a larger table needs a larger array.
  if (n != size_t(highest) + 1 || n > 64) return false;
  for (size_t g = 0; g < n; ++g) {
    // Catches a row that was inserted or moved out of place, which would otherwise run another
    // group's loader.
    if (hvl_group_loaders::rows[g].group != g) return false;
    // A hole in the registry's numbering fails the build too. Group 0 is exempt, as it stands for
    // "no group".
    if (g != 0 && !seen[g]) return false;
  }
  return true;
}
static_assert(group_loaders_match_registry(),
              "one loader per device-registry group, in group order");

}  // namespace

qor_error_code_t hvl_handle::run_loader(uint16_t group, qor_error_t *err) {
  constexpr size_t n = sizeof hvl_group_loaders::rows / sizeof hvl_group_loaders::rows[0];
  // A group outside the registry has no request: the field table answers it.
  if (group >= n) return load_plain(group, err);
  // The compile-time check above guarantees that the row at this index is the loader of this
  // group.
  return hvl_group_loaders::rows[group].load(this, group, err);
}

qor_error_code_t hvl_handle::load_nand_id(qor_error_t *err) {
  norwyn_ioctl_nand_id_t rec;
  memset(&rec, 0, sizeof rec);
  errno = 0;
  qor_error_code_t r = set_group_errno(25, uwyc_get_nand_id(fd(), &rec) == 0, err);
  if (r == 0) {
    uint32_t index = 0;
    // An unknown manufacturer byte leaves nand_mfr unset while the device id is still stored.
    if (nand_mfr_index(u8_at(&rec, 0), &index)) set_cached_u64(attr::nand_mfr, index);
    set_cached_u16(attr::nand_device_id, u8_at(&rec, 4));
  }
  return r;
}

qor_error_code_t hvl_handle::load_unactivated(qor_error_t *err) {
  norwyn_ioctl_unactivated_versions_t rec;
  memset(&rec, 0, sizeof rec);
  errno = 0;
  qor_error_code_t r = set_group_errno(37, uwyc_get_unactivated_versions(fd(), &rec) == 0, err);
  if (r) return r;
  // The packed version and its revision, as the shared record places them.
  uint32_t words[4] = {rec.version, 0, 0, rec.revision};
  // A "not set" record is a successful request with nothing in it, so its code becomes the status
  // of the group here.
  qor_error_code_t f = fill_unactivated_versions(words);
  return set_group_status(37, f ? qor_error_set((uint32_t)f, 0, nullptr) : 0, err);
}

qor_error_code_t hvl_handle::load_api(qor_error_t *err) {
  int error = 0;
  norwyn_ioctl_driver_info_t info;
  memset(&info, 0, sizeof info);
  bool ok = uwyc_check_api_version(fd(), &error, &info);
  if (!ok || error) {
    // Incompatibility is itself the answer to this attribute: it is stored as 0 and the group
    // recorded as loaded, while the caller still gets the error. EIO stands in when the check gave
    // no number.
    set_cached_u8(attr::ioctl_api_compatible, 0);
    set_group_result(1, 0, nullptr);
    qor_error_code_t r = errno_to_error(error ? error : EIO, err);
    return r;
  }
  set_cached_u8(attr::ioctl_api_compatible, 1);
  set_cached_u32(attr::ioctl_api_version_major, info.api_major);
  set_cached_u32(attr::ioctl_api_version_minor, info.api_minor);
  return set_group_result(1, 0, err);
}

void hvl_handle::collect_bad_lebs(const uint8_t *log, size_t received, std::set<uint32_t> *bad) {
  if (!log || received < 4) return;
  // The export's own length is trusted only as far as the bytes received.
  size_t size = u32_at(log, 0);
  if (size > received) size = received;
  // The walk begins at byte 165; a shorter log yields no bad LEBs. Each entity starts with a
  // subtype byte, a class byte and a 16-bit size that covers these four bytes too.
  size_t off = 165;
  while (off + 4 <= size) {
    uint8_t subtype = log[off], cls = log[off + 1];
    uint16_t esize = u16_at(log, off + 2);
    // A size of 0 would keep the walk in place for ever, so it ends the walk.
    if (esize == 0 || off + esize > size) break;  // an entity must fit whole
    // Six bytes are the least that hold the header and the LEB number read at offset 4.
    if (cls == 1 && subtype == 1 && esize >= 6) {
      uint32_t leb = u16_at(log, off + 4);
      size_t next = off + esize;
      // Looks through the entities behind this one for class 2, subtype 1, which marks the LEB as
      // bad. Example: LEB 37 in an 8-byte entity at 165, a class 3 entity of 12 bytes at 173 and a
      // class 2, subtype 1 entity at 185 add 37. Class 0, a size that does not fit or the end of
      // the log stops the search without adding it.
      while (next + 4 <= size) {
        uint8_t nsub = log[next], ncls = log[next + 1];
        uint16_t nsize = u16_at(log, next + 2);
        if (ncls == 0 || nsize == 0 || next + nsize > size) break;
        if (ncls == 2 && nsub == 1) {
          bad->insert(leb);
          break;
        }
        next += nsize;
      }
    }
    // The outer walk moves on by one entity, not past those the inner search looked at, so each of
    // them is examined in its own turn.
    off += esize;
  }
}

qor_error_code_t hvl_handle::load_bad_leb(qor_error_t *err) {
  // The log is fetched and walked while no set is held; after that, a newly selected LEB costs one
  // lookup.
  if (!bad_lebs_) {
    uint32_t received = 0;
    errno = 0;
    void *log = uwyc_mel_get_log_sized(fd(), &received);
    if (!log) return set_group_errno(2, 0, err);
    auto set = std::make_unique<std::set<uint32_t>>();
    collect_bad_lebs(static_cast<const uint8_t *>(log), received, set.get());
    uwyc_mel_free_log(log);
    // Kept once the walk is complete, so after a failed request the next load asks again. The log
    // itself has been given back by then.
    bad_lebs_ = std::move(set);
  }
  set_cached_u8(attr::selected_leb_bad, bad_lebs_->count(selected_leb_) ? 1 : 0);
  return set_group_result(2, 0, err);
}

qor_error_code_t hvl_handle::load_beacon(qor_error_t *err) {
  uint8_t state = 0;
  errno = 0;
  qor_error_code_t r = set_group_errno(3, uwyc_beacon_get(fd(), &state) == 0, err);
  if (r == 0) set_cached_u8(attr::beacon_state, state);
  return r;
}

qor_error_code_t hvl_handle::load_prealloc(qor_error_t *err) {
  // The parameter is a list of serial numbers, so this card's own number must be known before it
  // can be looked up.
  qor_error_code_t r = require_attribute(attr::serial_number, err);
  if (r) return set_group_status(4, r, err);
  auto *param = new (std::nothrow) norwyn_ioctl_config_param_t;
  if (!param) return set_group_status(4, qor_error_set(QOR_ERR_OUT_OF_MEMORY, 0, err), err);
  memset(param, 0, sizeof *param);
  // The record was zeroed and the copy stops one byte short, so the name stays terminated.
  strncpy(param->name, "QOR_PREALLOCATE_MEMORY", sizeof param->name - 1);
  errno = 0;
  r = set_group_errno(4, uwyc_config_get(fd(), param) == 0, err);
  if (r == 0) {
    // The text comes from the driver and may fill its field; the terminator keeps the list search
    // inside it.
    param->value.text[sizeof param->value.text - 1] = '\0';
    const char *serial = "";
    get_cached_string(attr::serial_number, &serial);
    set_cached_u8(attr::prealloc_enabled, prealloc_list_has(param->value.text, serial) ? 1 : 0);
  }
  delete param;
  return r;
}

qor_error_code_t hvl_handle::load_leb_counts(qor_error_t *err) {
  // The value is not used below; a card that cannot supply it fails this group with the same
  // error.
  qor_error_code_t r = require_attribute(attr::geom_block_max_bytes, err);
  if (r) return set_group_status(5, r, err);
  norwyn_ioctl_leb_counts_t rec;
  memset(&rec, 0, sizeof rec);
  errno = 0;
  if (uwyc_get_leb_counts(fd(), &rec) != 0) {
    // The state lookup below may send requests of its own and change errno, so the reason of the
    // failed request is saved first and put back afterwards. In state 5 the caller gets the
    // invalid-state error instead.
    int e = errno;
    uint64_t state = 0;
    if (require_attribute(attr::hvl_state, nullptr) == 0 && get_cached_u64(attr::hvl_state, &state) && state == 5)
      return set_group_status(5, qor_error_set(QOR_ERR_INVALID_DEVICE_STATE, 0, err), err);
    errno = e;
    return set_group_errno(5, 0, err);
  }
  uint32_t data_first = u32_at(&rec, 44), data_count = u32_at(&rec, 48);
  uint32_t meta_first = u32_at(&rec, 52), meta_count = u32_at(&rec, 56);
  errno = 0;
  // The result is the number of good LEBs in the range, or negative on failure. Data and metadata
  // ranges are asked separately, and nothing is stored until both have answered.
  int good_data = uwyc_get_leb_state(fd(), 0, data_first, data_count);
  if (good_data < 0) return set_group_errno(5, 0, err);
  errno = 0;
  int good_meta = uwyc_get_leb_state(fd(), 0, meta_first, meta_count);
  if (good_meta < 0) return set_group_errno(5, 0, err);
  set_cached_u32(attr::total_data_leb_count, data_count);
  set_cached_u32(attr::total_metadata_leb_count, meta_count);
  set_cached_u32(attr::good_data_leb_count, (uint32_t)good_data);
  set_cached_u32(attr::good_metadata_leb_count, (uint32_t)good_meta);
  set_cached_u32(attr::total_good_leb_count, (uint32_t)good_data + (uint32_t)good_meta);
  // An empty data range leaves its percentage unset, while an empty metadata range below counts as
  // 100. Example: 1990 good of 2000 gives 99.5.
  if (data_count) set_cached_float(attr::good_data_leb_pct, (float)((double)good_data / data_count * 100.0));
  set_cached_float(attr::good_metadata_leb_pct, meta_count ? (float)((double)good_meta / meta_count * 100.0) : 100.0f);
  return set_group_result(5, 0, err);
}

qor_error_code_t hvl_handle::load_setpoint(uint16_t group, uint32_t selector, qor_error_t *err) {
  norwyn_ioctl_setpoint_t rec;
  memset(&rec, 0, sizeof rec);
  // Callers pass the selector of their limit: 8 for group 29, 16 for 32, 1 for 36, 4 for 39, 2 for
  // 40 and 0 for the alert of group 6. The query_only mark makes this a reading of the limits, not
  // a change.
  rec.kind = selector;
  rec.low = 0xFFFF;
  rec.high = 0xFFFF;
  rec.query_only = 1;
  errno = 0;
  qor_error_code_t r = set_group_errno(group, uwyc_setpoint(fd(), &rec) == 0, err);
  if (r) return r;
  uint16_t low = u16_at(&rec, 20), high = u16_at(&rec, 22);
  switch (group) {
    case 6: {
      uint32_t type = u8_at(&rec, 0);
      set_cached_u32(attr::current_sysmon_alert_type, type);
      uint16_t value = u16_at(&rec, 16);
      // Type bits 1 and 8 are temperature alerts, 2 and 4 voltage alerts, and the raw value is
      // converted to match. With bits of both kinds the voltage is stored last and stays; with
      // none of them the value stays unset.
      if (type & 9) set_cached_float(attr::current_sysmon_alert_value, temperature(value));
      if (type & 6) set_cached_float(attr::current_sysmon_alert_value, voltage(value));
      break;
    }
    case 29:
      set_cached_float(attr::overtemp_setpoint_high_deg_c, temperature(high));
      set_cached_float(attr::overtemp_setpoint_low_deg_c, temperature(low));
      break;
    // The raw limit is in milliwatts: 25000 becomes 25.0.
    case 32: set_cached_float(attr::power_setpoint_high_watts, (float)(high / 1000.0)); break;
    case 36: {
      // Three limits derive from one reading. If the sensor word converts to 84.5, shutdown is 85,
      // the high limit 80 and the warning level 72. load_warnings compares the internal
      // temperature with the last of these.
      float h = temperature(high) + 0.5f;
      set_cached_float(attr::temp_setpoint_shutdown_deg_c, h);
      set_cached_float(attr::temp_setpoint_high_deg_c, h - 5);
      set_cached_float(attr::temp_internal_warn_deg_c, (h - 5) * 0.9f);
      set_cached_float(attr::temp_setpoint_low_deg_c, temperature(low));
      break;
    }
    case 39:
      set_cached_float(attr::vccaux_setpoint_high_volts, voltage(high));
      set_cached_float(attr::vccaux_setpoint_low_volts, voltage(low));
      break;
    case 40:
      set_cached_float(attr::vccint_setpoint_high_volts, voltage(high));
      set_cached_float(attr::vccint_setpoint_low_volts, voltage(low));
      break;
    default: break;
  }
  return r;
}

qor_error_code_t hvl_handle::load_alert(qor_error_t *err) { return load_setpoint(6, 0, err); }

qor_error_code_t hvl_handle::load_device_label(qor_error_t *err) {
  auto rec = std::make_unique<norwyn_ioctl_device_info_t>();
  memset(rec.get(), 0, sizeof *rec);
  errno = 0;
  qor_error_code_t r = set_group_errno(7, uwyc_get_device_info(fd(), 0, rec.get()) == 0, err);
  if (r) return r;
  // Each buffer is zeroed and one byte longer than what is copied into it, so the texts end even
  // when the driver fills the whole field.
  char name[101] = {}, label[256] = {};
  memcpy(name, reinterpret_cast<uint8_t *>(rec.get()) + 4, 100);
  memcpy(label, reinterpret_cast<uint8_t *>(rec.get()) + 296, 255);
  // An empty name or label is left unset rather than stored as empty text.
  if (name[0]) set_cached_string(attr::device_name, name, 100);
  if (label[0]) set_cached_string(attr::device_label, label, 255);
  return r;
}

qor_error_code_t hvl_handle::load_device_info(qor_error_t *err) {
  auto rec = std::make_unique<norwyn_ioctl_device_info_t>();
  memset(rec.get(), 0, sizeof *rec);
  errno = 0;
  // The same request as group 7, sent again because the two groups load and fail independently.
  qor_error_code_t r = set_group_errno(8, uwyc_get_device_info(fd(), 0, rec.get()) == 0, err);
  if (r) return r;
  const uint8_t *b = reinterpret_cast<const uint8_t *>(rec.get());
  int32_t port = (int32_t)u32_at(b, 572);
  // A negative port is treated as port 0, both in the attribute and in the location text.
  if (port < 0) port = 0;
  set_cached_u16(attr::port_in_adapter, (uint16_t)port);
  std::string where;
  // An adapter type without a known text leaves the location unset; the rest of the group still
  // loads.
  if (adapter_location_text(u32_at(b, 568), port, &where)) set_cached_string(attr::location_in_adapter, where.c_str(), 64);
  char serial[130] = {};
  memcpy(serial, b + 166, 129);
  // One text serves two attributes: the serial number is also the persistent id.
  set_cached_string(attr::serial_number, serial, 129);
  set_cached_string(attr::persistent_uid, serial, 129);
  set_cached_u8(attr::powerloss_protect_avail, b[888]);
  set_cached_u8(attr::powerloss_protect_enabled, b[889]);
  set_cached_u16(attr::hardware_generation, b[295]);
  set_cached_u16(attr::virtual_controller_number, b[897]);
  set_cached_u8(attr::virtual_controller_active_count, b[898]);
  set_cached_u64(attr::hvl_capabilities, b[896] ? 1 : 0);
  return r;
}

qor_error_code_t hvl_handle::load_paths(qor_error_t *err) {
  // This group sends no request of its own; both paths are built from the device name of group 7
  // and are equal.
  qor_error_code_t r = require_attribute(attr::device_name, err);
  if (r) return set_group_status(9, r, err);
  const char *name = "";
  get_cached_string(attr::device_name, &name);
  std::string path = std::string("/dev/") + name;
  set_cached_string(attr::device_path, path.c_str(), 1024);
  set_cached_string(attr::ctrl_dev_path, path.c_str(), 255);
  return set_group_result(9, 0, err);
}

qor_error_code_t hvl_handle::load_erase_count(qor_error_t *err) {
  qor_error_code_t r = require_attribute(attr::total_leb_count, err);
  if (r) return set_group_status(12, r, err);
  uint32_t n = 0;
  get_cached_u32(attr::total_leb_count, &n);
  // The whole table is read once and kept, so choosing another LEB needs no new request while
  // erase_counts_loaded_ is set.
  if (!erase_counts_loaded_) {
    std::vector<uint32_t> table;
    try {
      // Four header words come before the counts, so LEB 0 is at index 4.
      table.assign((size_t)n + 4, 0);
    } catch (const std::bad_alloc &) {
      return set_group_status(12, qor_error_set(QOR_ERR_OUT_OF_MEMORY, 0, err), err);
    }
    // Word 1 carries the number of counts the table has room for.
    table[1] = n;
    errno = 0;
    if (uwyc_get_leb_erase_count(fd(), reinterpret_cast<norwyn_ioctl_leb_erase_count_t *>(table.data())) != 0)
      return set_group_errno(12, 0, err);
    // Only the blocks the driver reports carry counts.
    uint32_t reported = table[2];
    // Word 1 is then reused for the number of valid counts, never more than the room given. With n
    // at 2048 and 2000 reported, LEBs 2000 to 2047 are refused below instead of reading as 0.
    table[1] = reported < n ? reported : n;
    // Swapped in after success, so a failed request leaves the handle's table as it was.
    erase_counts_.swap(table);
    erase_counts_loaded_ = true;
  }
  uint32_t valid = erase_counts_[1];
  if (selected_leb_ >= valid) return set_group_status(12, qor_error_set(QOR_ERR_INVALID_LEB, 0, err), err);
  set_cached_u32(attr::selected_leb_erase_count, erase_counts_[4 + (size_t)selected_leb_]);
  return set_group_result(12, 0, err);
}

// Loads the attribute when needed and widens any unsigned integer type. False means unknown: not
// loadable, not set, or of another type. The error is dropped, so callers can treat an unknown
// value as "condition not met".
bool hvl_handle::attr_u64(uint32_t attr, uint64_t *v) {
  if (require_attribute(attr, nullptr) != 0) return false;
  switch ((rux_attr_type_t)attr_table[attr].type) {
    case RUX_ATTR_U8: { uint8_t x; if (!get_cached_u8(attr, &x)) return false; *v = x; return true; }
    case RUX_ATTR_U16: { uint16_t x; if (!get_cached_u16(attr, &x)) return false; *v = x; return true; }
    case RUX_ATTR_U32: { uint32_t x; if (!get_cached_u32(attr, &x)) return false; *v = x; return true; }
    case RUX_ATTR_U64: return get_cached_u64(attr, v);
    default: return false;
  }
}

// Sums up attributes of other groups and sends no request itself. An attribute that cannot be read
// adds no bit, so the load succeeds even on a card that answers few of them.
qor_error_code_t hvl_handle::load_errors(qor_error_t *err) {
  uint64_t bits = 0, v = 0;
  if (attr_u64(attr::hvl_state, &v) && v == 6) bits |= 0x1;
  if (attr_u64(attr::pcie_bandwidth_compatibility, &v) && v == 0) bits |= 0x2;
  if (attr_u64(attr::write_throttling_state, &v) && v == 1) bits |= 0x4;
  if (attr_u64(attr::write_throttling_state, &v) && v == 2) bits |= 0x8;
  // The alert bits are renumbered, not shifted as a block: 1, 8, 2 and 4 become 0x10, 0x20, 0x40
  // and 0x80. Type 9 thus gives 0x30.
  if (attr_u64(attr::current_sysmon_alert_type, &v)) {
    if (v & 1) bits |= 0x10;
    if (v & 8) bits |= 0x20;
    if (v & 2) bits |= 0x40;
    if (v & 4) bits |= 0x80;
  }
  uint64_t f = 0, nf = 0, ur = 0;
  // Correctable errors are left out on purpose of the test: a card that reports nothing but those
  // gets no bit here.
  if ((attr_u64(attr::has_pcie_fatal_errors, &f) && f) || (attr_u64(attr::has_pcie_nonfatal_errors, &nf) && nf) || (attr_u64(attr::has_pcie_unrecognized_reqs, &ur) && ur)) bits |= 0x200;
  set_cached_u64(attr::current_errors, bits);
  return set_group_result(13, 0, err);
}

qor_error_code_t hvl_handle::load_fw_versions(qor_error_t *err) {
  norwyn_ioctl_fw_versions_t rec;
  memset(&rec, 0, sizeof rec);
  errno = 0;
  qor_error_code_t r = set_group_errno(14, uwyc_get_fw_versions(fd(), &rec) == 0, err);
  if (r) return r;
  uint32_t major, minor, micro;
  unpack_version(u32_at(&rec, 0), &major, &minor, &micro);
  uint32_t revision = u32_at(&rec, 4);
  set_cached_u32(attr::fw_current_major_ver, major);
  set_cached_u32(attr::fw_current_minor_ver, minor);
  set_cached_u32(attr::fw_current_micro_ver, micro);
  set_cached_u32(attr::fw_current_revision, revision);
  // The status is 1 when either of the two top bits of the revision is set; a plain revision such
  // as 17350 gives 0.
  set_cached_u64(attr::fw_current_release_status, revision > 0x3FFFFFFFu ? 1 : 0);
  store_dotted(this, attr::fw_current_version, {major, minor, micro}, 16);
  uint32_t a, b, c;
  unpack_version(u32_at(&rec, 8), &a, &b, &c);
  set_cached_u32(attr::fw_min_major_ver, a);
  set_cached_u32(attr::fw_min_minor_ver, b);
  set_cached_u32(attr::fw_min_micro_ver, c);
  // The minimum has a revision in the record; for the maximum, just the version is stored.
  set_cached_u32(attr::fw_min_revision, u32_at(&rec, 16));
  unpack_version(u32_at(&rec, 12), &a, &b, &c);
  set_cached_u32(attr::fw_max_major_ver, a);
  set_cached_u32(attr::fw_max_minor_ver, b);
  set_cached_u32(attr::fw_max_micro_ver, c);
  fw_version current;
  current.major = major;
  current.minor = minor;
  current.micro = micro;
  current.revision = revision;
  current.format = 2;
  // The result is ignored because "no barrier applies" is a normal answer; the barrier attributes
  // then stay unset.
  fill_barrier_versions(current);
  return r;
}

qor_error_code_t hvl_handle::load_reserve(qor_error_t *err) {
  // Everything the calculation draws on is loaded first; the first attribute that fails gives the
  // group its status.
  for (uint32_t attr : {325u, 326u, 288u, 43u, 300u, 3u}) {
    qor_error_code_t r = require_attribute(attr, err);
    if (r) return set_group_status(19, r, err);
  }
  uint64_t c = 0, k = 0;
  uint32_t s = 0;
  get_cached_u64(attr::sector_count, &c);
  get_cached_u32(attr::sector_size_bytes, &s);
  get_cached_u64(attr::eb_index_type, &k);
  auto geom = std::make_unique<norwyn_ioctl_channel_geometry_t>();
  memset(geom.get(), 0, sizeof *geom);
  norwyn_ioctl_format_capacity_t cap;
  memset(&cap, 0, sizeof cap);
  errno = 0;
  if (uwyc_get_channel_geometry(fd(), 0, geom.get()) != 0) return set_group_errno(19, 0, err);
  errno = 0;
  if (uwyc_get_format_capacity(fd(), &cap) != 0) return set_group_errno(19, 0, err);
  const uint8_t *g = reinterpret_cast<const uint8_t *>(geom.get());
  uint64_t available = u64_at(&cap, 0);
  set_cached_u64(attr::packets_available, available);
  // Bit 0 of byte 8 says whether the percentage in byte 10 is valid.
  if (u8_at(&cap, 8) & 1) set_cached_float(attr::active_media_pct, (float)u8_at(&cap, 10));
  // Every divisor is checked: a card that answers zeros (or too small a
  // geometry) leaves the derived attributes unset instead of failing.
  uint32_t u = (s ? s : u32_at(g, 128)) + u32_at(g, 112);
  uint32_t v = u32_at(g, 160), w = u32_at(g, 64);
  if (u == 0 || v == 0) return set_group_result(19, 0, err);
  // Bytes of a LEB not available to packets, in whole units of v and of u. With v = 1024 and u =
  // 4096 this is 1024 * 18 + 4096 * 3 = 30720.
  uint64_t spent = (uint64_t)v * ((v + 16583u) / v + 1u) + (uint64_t)u * ((u + 10015u) / u);
  // Without this test the subtraction below would wrap round to a huge packet count.
  if (spent > w) return set_group_result(19, 0, err);
  // Packets per LEB. Continuing the example with w = 16777216: (16777216 - 30720) / 4096 gives
  // 4088. Three of them are held back, so 2048 LEBs give 4085 * 2048 = 8366080 packets.
  uint32_t A = (uint32_t)((w - spent) / u);
  if (A < 3) return set_group_result(19, 0, err);
  int64_t max_physical = (int64_t)u16_at(g, 8) * (int64_t)(A - 3);
  set_cached_u64(attr::packets_max_physical, (uint64_t)max_physical);
  uint64_t x = 0;
  // Index types other than 0 and 2 need 8 more bytes per sector, rounded up to whole sectors:
  // 1000000 sectors of 4096 bytes add 1954.
  if (k != 0 && k != 2) {
    if (s == 0) return set_group_result(19, 0, err);
    x = (8 * c + s - 1) / s;
  }
  uint64_t T = c + x;
  uint32_t g188 = u32_at(g, 188), g176 = u32_at(g, 176), g184 = u32_at(g, 184), g180 = u32_at(g, 180);
  // The geometry's percentages are in hundredths, hence 10000 for the whole. In the example a g188
  // of 1000 leaves 7529472 packets, less two per usable packet position (8170), which is 7521302.
  int64_t mfr = (int64_t)(10000 - (int64_t)g188) * max_physical / 10000 - 2 * (int64_t)(A - 3);
  int64_t reduced = (int64_t)((10000 + (uint64_t)g176) * T / 10000);
  int64_t read_only = (int64_t)((10000 + (uint64_t)g184) * T / 10000);
  set_cached_u64(attr::packets_mfr_required, (uint64_t)mfr);
  set_cached_u64(attr::packets_write_reduced_threshold, (uint64_t)reduced);
  set_cached_u64(attr::packets_read_only_threshold, (uint64_t)read_only);
  uint64_t divisor = (uint64_t)(mfr - reduced);
  if (divisor == 0) return set_group_result(19, 0, err);
  // Shows where the available packets lie between the reduced-write threshold (0) and the required
  // count (100). With 1000 and 5000 as these limits, 2000 available packets give 25.
  float pct = (float)(int64_t)((int64_t)available - reduced) / (float)divisor * 100.0f;
  if (pct < 0 || isnan(pct)) pct = 0;
  if (pct > 100) pct = 100;
  set_cached_float(attr::reserve_space_pct, pct);
  // Status 2 means the reserve is used up, 1 that it is below the warning threshold, 0 that it is
  // fine. With limits 1000 and 5000 and g180 at 1000 (10 percent), 1200 packets give 5 percent and
  // status 1. load_warnings relies on these values.
  uint64_t status = pct <= 0 ? 2 : pct < g180 / 100.0f ? 1 : 0;
  set_cached_u64(attr::reserve_status, status);
  return set_group_result(19, 0, err);
}

qor_error_code_t hvl_handle::load_info(qor_error_t *err) {
  uint64_t bits = 0;
  float power = 0;
  bool have_power = require_attribute(attr::write_reg_power_avg_pct, nullptr) == 0 && get_cached_float(attr::write_reg_power_avg_pct, &power);
  if (have_power && power > 0) bits |= 0x1;
  bool fpga = false;
  // A separate record keeps a failed FPGA check out of the caller's error, since the power reading
  // alone is enough for the group to succeed.
  qor_error_t inner;
  qor_error_clear(&inner);
  qor_error_code_t f = has_unactivated_fpga(&fpga, &inner);
  if (f == 0 && fpga) bits |= 0x2;
  set_cached_u64(attr::current_info, bits);
  // The group fails when neither source could be read, and then with the error of the FPGA check.
  if (f != 0 && !have_power) return set_group_status(20, f, err);
  return set_group_result(20, 0, err);
}

qor_error_code_t hvl_handle::load_leb_map(qor_error_t *err) {
  uint64_t banks = 0, planes = 0, pads = 0, lebs = 0;
  if (!attr_u64(attr::geom_num_banks, &banks) || !attr_u64(attr::geom_num_planes, &planes) || !attr_u64(attr::geom_num_total_pads, &pads) || !attr_u64(attr::total_leb_count, &lebs))
    return set_group_status(21, qor_error_format(QOR_ERR_MISSING_REQUIREMENT, 0, err, "geometry", ""), err);
  // Columns of the bit rows stay within the LEB record's pad words.
  if (banks * planes > 8 || pads > 32) banks = planes = 0;
  std::string text;
  const char *labels[4] = {"Bank", "Plane", "Pad", "Chip"};
  char cell[32];
  // Four heading rows and a rule. Each row starts with 10 characters, as the LEB lines below do,
  // and every column takes 4, so headings and bits line up.
  for (int row = 0; row < 5; ++row) {
    if (row < 4) {
      std::snprintf(cell, sizeof cell, "%-8s |", labels[row]);
      text += cell;
    } else {
      text += "----------";
    }
    // Numbers the columns from 0 in loop order and restarts in each row. With 2 planes and 10
    // pads, bank 1, plane 0, pad 3 is chip 23.
    unsigned chip = 0;
    for (uint64_t b = 0; b < banks; ++b)
      for (uint64_t p = 0; p < planes; ++p)
        for (uint64_t d = 0; d < pads; ++d) {
          uint64_t value = row == 0 ? b : row == 1 ? p : row == 2 ? d : chip;
          ++chip;
          if (row == 4) text += "----";
          else {
            std::snprintf(cell, sizeof cell, " %3u", (unsigned)value);
            text += cell;
          }
        }
    text += "\n";
  }
  for (uint64_t leb = 0; leb < lebs; ++leb) {
    std::snprintf(cell, sizeof cell, "%6u", (unsigned)leb);
    text += cell;
    norwyn_ioctl_leb_info_t rec;
    errno = 0;
    // One unreadable LEB does not fail the map: its line carries the error text and the loop goes
    // on.
    if (uwyc_get_leb_info(fd(), 0, (uint32_t)leb, &rec) != 0) {
      qor_error_t e;
      qor_error_clear(&e);
      errno_to_error(errno ? errno : EIO, &e);
      text += " unavailable (";
      text += e.message;
      text += ")\n";
      continue;
    }
    uint32_t state = u32_at(&rec, 8);
    text += " ";
    // A blank stands for state 0, * for 1, ! for 2 and ? for anything else.
    text += state == 0 ? " " : state == 1 ? "*" : state == 2 ? "!" : "?";
    text += " |";
    for (uint64_t b = 0; b < banks; ++b)
      for (uint64_t p = 0; p < planes; ++p) {
        // The word of bank 1, plane 1 is at 16 + 8 + 4 = 28; its bit d belongs to pad d.
        uint32_t word = u32_at(&rec, 16 + 8 * b + 4 * p);
        for (uint64_t d = 0; d < pads; ++d) {
          std::snprintf(cell, sizeof cell, " %3u", (unsigned)((word >> d) & 1));
          text += cell;
        }
      }
    text += "\n";
  }
  set_cached_string(attr::leb_mapping, text.c_str(), (uint32_t)text.size() + 1);
  return set_group_result(21, 0, err);
}

qor_error_code_t hvl_handle::load_retired(qor_error_t *err) {
  uint8_t retired = 0;
  errno = 0;
  // The answer holds for the LEB selected at this moment, so it goes stale when the selection
  // changes.
  qor_error_code_t r = set_group_errno(24, uwyc_get_leb_retired(fd(), selected_leb_, &retired) == 0, err);
  if (r == 0) set_cached_u8(attr::selected_leb_lwl_retired, retired ? 1 : 0);
  return r;
}

qor_error_code_t hvl_handle::load_product_config(qor_error_t *err) {
  norwyn_ioctl_board_info_t board;
  memset(&board, 0, sizeof board);
  errno = 0;
  // The board record supplies the 16-byte keys for the identity queries below; without it the
  // group ends here. The status set here is replaced by that of the last query.
  qor_error_code_t r = set_group_errno(26, uwyc_get_board_info(fd(), &board) == 0, err);
  if (r) return r;
  auto req = std::make_unique<norwyn_ioctl_mid_request_t>();
  // Attribute 331 is kept out of the decoding, so a value it already has survives this load.
  const skip_set skip = {331};
  auto query = [&](size_t key_offset) {
    memset(req.get(), 0, sizeof *req);
    // The key fills the first 16 bytes of a freshly zeroed request, so nothing of the first answer
    // remains for the second query.
    memcpy(req.get(), reinterpret_cast<const uint8_t *>(&board) + key_offset, 16);
    errno = 0;
    return uwyc_mid_query(fd(), req.get()) == 0;
  };
  auto image = [&]() {
    // The image starts at byte 24 of the request (its 1,032 bytes end the record).
    return reinterpret_cast<const tlv_image *>(reinterpret_cast<const uint8_t *>(req.get()) + 24);
  };
  static_assert(sizeof(norwyn_ioctl_mid_request_t) - 24 == sizeof(tlv_image), "identity image fills the request");
  // The key at 48 is tried first and all its block types are decoded. If that query fails or has
  // no product configuration, the key at 16 is asked and just its configuration blocks are used.
  bool ok = query(48);
  bool found = ok && apply_identity_blocks(image(), skip);
  if (!found) {
    ok = query(16);
    if (ok) found = apply_config_blocks(image(), skip);
  }
  // Success depends on the last query alone: an answer without any configuration block still
  // counts as loaded.
  return set_group_errno(26, ok, err);
}

qor_error_code_t hvl_handle::load_state(qor_error_t *err) {
  norwyn_ioctl_state_t rec;
  memset(&rec, 0, sizeof rec);
  errno = 0;
  qor_error_code_t r = set_group_errno(33, uwyc_get_state(fd(), 0, &rec) == 0, err);
  if (r) return r;
  // This field is tested first and overrides the others: the card is in minimal mode whatever the
  // driver's state number says.
  if (u32_at(&rec, 32) != 0) {
    set_cached_u64(attr::hvl_state, 5);
    uint32_t raw = u32_at(&rec, 28);
    // Bits 1 and 2 change places between the driver's word and the attribute, the other bits stay:
    // 0x2 becomes 0x4, and 0x3 becomes 0x5.
    uint32_t swapped = (raw & ~6u) | ((raw & 2u) << 1) | ((raw & 4u) >> 1);
    set_cached_u64(attr::minimal_mode_reason, swapped);
  } else if (u32_at(&rec, 24) > 1) {
    set_cached_u64(attr::hvl_state, 4);
  } else {
    // Several driver states share one attribute value; 2, 4 and 5, for instance, all become 1. A
    // number without a case leaves hvl_state unset, which other loaders read as unknown.
    switch (u32_at(&rec, 4)) {
      case 1: set_cached_u64(attr::hvl_state, 0); break;
      case 2: case 4: case 5: set_cached_u64(attr::hvl_state, 1); break;
      case 6: set_cached_u64(attr::hvl_state, 2); break;
      case 7: set_cached_u64(attr::hvl_state, 3); break;
      case 8: case 9: set_cached_u64(attr::hvl_state, 7); break;
      case 10: set_cached_u64(attr::hvl_state, 6); break;
      default: break;
    }
  }
  uint32_t progress = u32_at(&rec, 8);
  // No progress leaves the attribute unset, and a value beyond 16 bits is dropped instead of being
  // cut to a wrong number.
  if (progress > 0 && progress <= 0xFFFF) set_cached_u16(attr::client_progress_pct, (uint16_t)progress);
  return r;
}

qor_error_code_t hvl_handle::load_pcie_link(qor_error_t *err) {
  norwyn_ioctl_pcie_link_t rec;
  memset(&rec, 0, sizeof rec);
  errno = 0;
  qor_error_code_t r = set_group_errno(34, uwyc_get_pcie_link(fd(), &rec) == 0, err);
  if (r) return r;
  uint32_t index = 0;
  bool have_speed = pcie_speed_index(u32_at(&rec, 36), &index);
  if (have_speed) set_cached_u64(attr::pcie_link_speed_gtps, index);
  uint32_t lanes = u8_at(&rec, 40);
  set_cached_u8(attr::pcie_link_lanes, (uint8_t)lanes);
  float required = pcie_default_required_mbps;
  // The required bandwidth comes with the product configuration. A failed load is ignored, and the
  // default requirement then stays in force.
  if (!group_loaded(26)) load_group(26, nullptr);
  uint32_t req = 0;
  if (get_cached_u32(attr::required_pcie_bandwidth_mbps, &req)) required = (float)req;
  float bandwidth = have_speed ? pcie_bandwidth_mbps(index, lanes) : 0.0f;
  // Without a known speed there is no bandwidth to judge, so both attributes stay unset rather
  // than reporting an incompatible slot.
  if (bandwidth > 0) {
    set_cached_float(attr::pcie_bandwidth_mbps, bandwidth);
    // 2 means the requirement is met, 1 that at least the minimum is, 0 that not even this is.
    // load_errors reports 0 and load_warnings reports 1.
    set_cached_u64(attr::pcie_bandwidth_compatibility, bandwidth >= required ? 2 : bandwidth >= pcie_minimum_mbps ? 1 : 0);
  }
  uint32_t power = u32_at(&rec, 44);
  // Milliwatts in the record, 25000 becoming 25.0; a zero leaves the attribute unset.
  if (power / 1000.0 > 0) set_cached_float(attr::pcie_slot_power_watts, (float)(power / 1000.0));
  return r;
}

qor_error_code_t hvl_handle::load_format_info(qor_error_t *err) {
  norwyn_ioctl_format_info_t rec;
  memset(&rec, 0, sizeof rec);
  errno = 0;
  qor_error_code_t r = set_group_errno(42, uwyc_get_format_info(fd(), &rec) == 0, err);
  if (r) return r;
  uint16_t version = u16_at(&rec, 0);
  uint32_t s = u32_at(&rec, 24);
  uint64_t c = u64_at(&rec, 32);
  set_cached_u32(attr::sector_size_bytes, s);
  uint8_t k = u8_at(&rec, 2);
  // An index type above 2 is stored as 0, which load_reserve treats as needing no extra sectors.
  set_cached_u64(attr::eb_index_type, k <= 2 ? k : 0);
  set_cached_u8(attr::ptrim_available, u8_at(&rec, 3));
  set_cached_u8(attr::atomic_writes_available, u8_at(&rec, 40));
  // With neither a format version nor sectors there is no format to describe: count, size and UUID
  // stay unset and the load still succeeds.
  if (version == 0 && c == 0) return r;
  if (version) {
    set_cached_u16(attr::format_version, version);
    // A UUID text has 36 characters plus the terminator.
    char text[37];
    rux_uuid_unparse(reinterpret_cast<const unsigned char *>(&rec) + 8, text);
    set_cached_string(attr::format_uuid, text, 36);
  }
  set_cached_u64(attr::sector_count, c);
  uint64_t size = (uint64_t)s * c;
  set_cached_u64(attr::size_bytes, size);
  // Comes to about 12.701 bytes per sector in units of 1000000 bytes, rounded down: 200000000
  // sectors give 2540. The test for s and size keeps the divisor from being 0.
  if (size && s) set_cached_u64(attr::prealloc_ram_required_mb, (uint64_t)floor(floor((double)size * 12.701) / ((double)s * 1000000.0)));
  return r;
}

// Gathers conditions from other groups into one mask, one bit each. An attribute that cannot be
// read adds no bit, and the group loads in any case.
qor_error_code_t hvl_handle::load_warnings(qor_error_t *err) {
  uint64_t bits = 0, v = 0;
  float temp = 0, warn = 0, pct = 0;
  bool t = require_attribute(attr::temp_internal_deg_c, nullptr) == 0 && get_cached_float(attr::temp_internal_deg_c, &temp);
  bool w = require_attribute(attr::temp_internal_warn_deg_c, nullptr) == 0 && get_cached_float(attr::temp_internal_warn_deg_c, &warn);
  // Either sign is enough: the temperature has reached the warning level, with both values known,
  // or the card gives a reason for thermal throttling.
  if ((t && w && temp >= warn) || (attr_u64(attr::thermal_throttle_reason, &v) && v)) bits |= 0x1;
  if (attr_u64(attr::reserve_status, &v) && v == 1) bits |= 0x2;
  if (attr_u64(attr::pcie_bandwidth_compatibility, &v) && v == 1) bits |= 0x4;
  uint64_t avail = 0, enabled = 0;
  // Warns when the protection exists but is switched off; a card without it gets no warning.
  if (attr_u64(attr::powerloss_protect_avail, &avail) && avail && attr_u64(attr::powerloss_protect_enabled, &enabled) && !enabled) bits |= 0x10;
  if (require_attribute(attr::write_reg_thermal_avg_pct, nullptr) == 0 && get_cached_float(attr::write_reg_thermal_avg_pct, &pct) && pct > 0) bits |= 0x40;
  if (require_attribute(attr::write_reg_lifespan_avg_pct, nullptr) == 0 && get_cached_float(attr::write_reg_lifespan_avg_pct, &pct) && pct > 0) bits |= 0x80;
  if (attr_u64(attr::hvl_state, &v) && v == 5) bits |= 0x100;
  norwyn_ioctl_setpoint_t sp;
  memset(&sp, 0, sizeof sp);
  sp.low = sp.high = 0xFFFF;
  sp.query_only = 1;
  // Asks the driver afresh with selector 0 rather than using the cached alert type, and looks at
  // bit 0x10 alone. A failed request adds no warning.
  if (uwyc_setpoint(fd(), &sp) == 0 && (u8_at(&sp, 0) & 0x10)) bits |= 0x200;
  // Set when the map is known to be missing; an unknown value does not count as missing.
  if (attr_u64(attr::leb_map_present, &v) && v == 0) bits |= 0x400;
  if (attr_u64(attr::upgrade_in_progress, &v) && v) bits |= 0x800;
  uint64_t state = 0, reason = 0;
  if (attr_u64(attr::reserve_status, &v) && v == 2) {
    // An exhausted reserve is not warned about while writes are already throttled for reason 5;
    // load_errors reports that throttling in its own mask.
    bool throttled_for_reserve = attr_u64(attr::write_throttling_state, &state) && state != 0 && attr_u64(attr::write_throttling_reason, &reason) && reason == 5;
    if (!throttled_for_reserve) bits |= 0x1000;
  }
  set_cached_u64(attr::current_warnings, bits);
  return set_group_result(43, 0, err);
}

qor_error_code_t hvl_handle::load_governor(qor_error_t *err) {
  uwyc_write_governor gov;
  memset(&gov, 0, sizeof gov);
  errno = 0;
  qor_error_code_t r = set_group_errno(44, uwyc_get_write_governor(fd(), &gov) == 0, err);
  if (r) return r;
  set_cached_u16(attr::write_reg_avg_seconds, (uint16_t)gov.blocks[0].word);
  set_cached_u64(attr::write_reg_update_accumulator, gov.blocks[0].a);
  set_cached_u64(attr::write_reg_update_count, gov.blocks[0].b);
  // Entry i of both arrays belongs to block i of the answer, so the two lists must stay in the
  // same order: block 0 feeds 413 and 414, block 1 feeds 407 and 408.
  const uint32_t pct_attr[4] = {413, 407, 409, 411}, level_attr[4] = {414, 408, 410, 412};
  for (int i = 0; i < 4; ++i) {
    set_cached_float(pct_attr[i], gov.blocks[i].percent);
    uint64_t level = 0;
    if (governor_level(gov.blocks[i].level, &level)) set_cached_u64(level_attr[i], level);
  }
  return r;
}

qor_error_code_t hvl_handle::load_throttling(qor_error_t *err) {
  norwyn_ioctl_write_mode_t rec;
  memset(&rec, 0, sizeof rec);
  errno = 0;
  qor_error_code_t r = set_group_errno(45, uwyc_get_throttling(fd(), &rec) == 0, err);
  if (r) return r;
  uint32_t state = u32_at(&rec, 0), reason = u32_at(&rec, 4);
  set_cached_u64(attr::write_throttling_state, state <= 2 ? state : 0);
  // Reasons up to 8 pass unchanged, 10 becomes 9, and everything else, 9 included, becomes 0.
  set_cached_u64(attr::write_throttling_reason, reason <= 8 ? reason : reason == 10 ? 9 : 0);
  uint64_t now = (uint64_t)time(nullptr);
  uint64_t pwr = u64_at(&rec, 8), thermal = u64_at(&rec, 24);
  set_cached_u64(attr::write_pwr_throttling_count, pwr);
  // The record holds the time of the last event, so the age is the wall clock minus it: 1700000600
  // less 1700000000 gives 600 seconds. With a count of 0 there was no event, and the age stays
  // unset.
  if (pwr) set_cached_u32(attr::write_pwr_throttling_sec_since_last, (uint32_t)(now - u32_at(&rec, 16)));
  set_cached_u64(attr::write_thermal_throttling_count, thermal);
  if (thermal) set_cached_u32(attr::write_thermal_throttling_sec_since_last, (uint32_t)(now - u32_at(&rec, 32)));
  return r;
}

}  // namespace rux
