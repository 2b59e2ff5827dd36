// Device handle: one card reached through its control device /dev/wyc<N>.
//
// Kind 11, type name "hvl". Three nested references share one control
// device: the open count (every load and setter opens and closes around its
// work), the channel (an operation that needs a channel object) and the
// channel lock (configuration operations; holding it also holds the channel
// and the open). The register mapping holds an open of its own. The device
// is closed only when the open count returns to 0; a failed step undoes what
// it took. Attributes load in the 45 groups of the device registry
// (rux_hvl_groups.cpp). Five attributes can be set: beacon_state,
// lifetime_ext_enabled, lifetime_ext_target_date, prealloc_enabled (this
// card's serial number in the driver parameter QOR_PREALLOCATE_MEMORY) and
// selected_leb. Selecting a LEB refreshes every per-LEB attribute. One
// thread uses a handle at a time; a process-wide semaphore serialises the
// preallocation list between the handles of one process.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "lib/qor/uwyc_ioctl.h"
#include "lib/rux/handles/rux_hvl_base.h"

namespace rux {

class vsu_handle;

class hvl_handle : public hvl_base_handle {
 public:
  ~hvl_handle() override;

  static qor_error_code_t create_by_number(hvl_handle **out, qor_error_t *err, uint32_t number);
  static qor_error_code_t create_by_path(hvl_handle **out, qor_error_t *err, const char *path);
  // For a device object: a new object for the same control device (by path
  // when it has one). Another object or null: null and 1, record untouched.
  static qor_error_code_t create_from(hvl_handle **out, qor_error_t *err, handle_base *object);
  static qor_error_code_t create_from_vsu(hvl_handle **out, qor_error_t *err, handle_base *unit);
  // Next control device from the cursor's number on (0..254).
  static bool iterate_next(hvl_handle **cursor, bool destroy_previous, qor_error_t *err);

  rux_object_kind_t kind_id() const override { return 11; }
  const char *type_name() const override { return "hvl"; }
  qor_error_code_t open(qor_error_t *err) override;
  qor_error_code_t close(qor_error_t *err) override;
  bool is_open(qor_error_t *err) override { return open_count_ != 0; }
  qor_error_code_t set_u8(uint32_t attr, uint8_t v, qor_error_t *err) override;
  qor_error_code_t set_u32(uint32_t attr, uint32_t v, qor_error_t *err) override;
  qor_error_code_t set_i64(uint32_t attr, int64_t v, qor_error_t *err) override;
  qor_error_code_t load_group(uint16_t group, qor_error_t *err) override;
  qor_error_code_t group_of(uint32_t attr, uint16_t *group, qor_error_t *err) override;
  qor_error_code_t flush_cache() override;
  const char *location_text() override { return location_.c_str(); }
  qor_error_code_t map_csr(qor_error_t *err) override;
  register_window *csr() override { return csr_.get(); }
  qor_error_code_t unmap_csr(qor_error_t *err) override;

  qor_error_code_t probe(qor_error_t *err);
  qor_error_code_t open_channel(qor_error_t *err);
  qor_error_code_t close_channel(qor_error_t *err);
  qor_error_code_t lock_channel(qor_error_t *err);
  qor_error_code_t unlock_channel(qor_error_t *err);
  qor_error_code_t select_leb(uint32_t leb);
  // Code 8 unless hvl_state equals the given state.
  qor_error_code_t require_state(uint64_t state, qor_error_t *err);
  // 0 with the descriptor while open, 1 while closed.
  int get_fd(int *fd) const;

  uint32_t iteration_number() const { return iter_number_; }
  uint32_t number() const { return number_; }
  const std::string &path() const { return path_; }
  uint32_t selected() const { return selected_leb_; }
  uwyc_channel *channel() const { return channel_; }

  // The bad-LEB walk over a driver export of `received` bytes; exported for
  // the tests of its bounds.
  static void collect_bad_lebs(const uint8_t *log, size_t received, std::set<uint32_t> *bad);

 private:
  hvl_handle(uint32_t number, const char *path);

  int fd() const { return control_ ? control_->fd : -1; }
  qor_error_code_t set_prealloc(uint8_t enable, qor_error_t *err);
  qor_error_code_t set_lifetime(uint8_t enable, int64_t date, qor_error_t *err);

  // Group loaders (rux_hvl_groups.cpp): run_loader runs the group's row of
  // the loader table.
  friend struct hvl_group_loaders;
  qor_error_code_t run_loader(uint16_t group, qor_error_t *err);
  qor_error_code_t load_nand_id(qor_error_t *err);
  qor_error_code_t load_unactivated(qor_error_t *err);
  qor_error_code_t load_api(qor_error_t *err);
  qor_error_code_t load_bad_leb(qor_error_t *err);
  qor_error_code_t load_beacon(qor_error_t *err);
  qor_error_code_t load_prealloc(qor_error_t *err);
  qor_error_code_t load_leb_counts(qor_error_t *err);
  qor_error_code_t load_alert(qor_error_t *err);
  qor_error_code_t load_device_label(qor_error_t *err);
  qor_error_code_t load_device_info(qor_error_t *err);
  qor_error_code_t load_paths(qor_error_t *err);
  qor_error_code_t load_erase_count(qor_error_t *err);
  qor_error_code_t load_errors(qor_error_t *err);
  qor_error_code_t load_fw_versions(qor_error_t *err);
  qor_error_code_t load_reserve(qor_error_t *err);
  qor_error_code_t load_info(qor_error_t *err);
  qor_error_code_t load_leb_map(qor_error_t *err);
  qor_error_code_t load_retired(qor_error_t *err);
  qor_error_code_t load_product_config(qor_error_t *err);
  qor_error_code_t load_setpoint(uint16_t group, uint32_t selector, qor_error_t *err);
  qor_error_code_t load_state(qor_error_t *err);
  qor_error_code_t load_pcie_link(qor_error_t *err);
  qor_error_code_t load_format_info(qor_error_t *err);
  qor_error_code_t load_warnings(qor_error_t *err);
  qor_error_code_t load_governor(qor_error_t *err);
  qor_error_code_t load_throttling(qor_error_t *err);
  qor_error_code_t load_plain(uint16_t group, qor_error_t *err);
  bool attr_u64(uint32_t attr, uint64_t *v);

  uint16_t open_count_ = 0;
  uwyc_control_device *control_ = nullptr;
  uint16_t channel_count_ = 0;
  uwyc_channel *channel_ = nullptr;
  uint16_t lock_count_ = 0;
  uint32_t iter_number_ = 0;
  std::string path_;
  uint32_t number_ = 0;
  std::string location_;
  uint32_t selected_leb_ = 0;
  std::vector<uint32_t> erase_counts_;  // 4 header words, then one per LEB
  bool erase_counts_loaded_ = false;
  std::unique_ptr<std::set<uint32_t>> bad_lebs_;
  uint16_t csr_count_ = 0;
  std::unique_ptr<register_window> csr_;
};

// Checked down-cast; null for null or another class.
hvl_handle *as_hvl_handle(handle_base *object);

// Maximum length of the driver's text parameters (the value field).
constexpr size_t kParamTextMax = 4224;
// The preallocation list after adding or removing one serial number; false
// when nothing changes. Items are separated by ","; a new list never starts
// with an empty item; a result longer than `limit` - 1 characters is refused
// (false with *too_long set).
bool prealloc_list_edit(const std::string &list, const std::string &serial, bool enable, size_t limit,
                        std::string *out, bool *too_long);
bool prealloc_list_has(const char *list, const char *serial);

}  // namespace rux
