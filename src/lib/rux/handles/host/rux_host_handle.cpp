// Load groups and setters of the host and cluster objects.
#include "lib/rux/handles/host/rux_host_handle.h"

#include "lib/rux/handles/rux_registry.h"
#include "lib/rux/handles/rux_sdk.h"

namespace rux {

namespace {

// Fills the caches of the host and cluster objects from numbered platform items. A group load
// walks a table that pairs item numbers with attribute ids, asks the platform object for an item
// whose fetched bit is clear, and copies the value when its available bit is set. The fetched bits
// live in the platform object and not in the cache, so a later load copies stored values without
// asking again. The driver_loaded flag takes none of this path.
struct item_source {
  unsigned item;
  uint32_t attr;
};

constexpr item_source kClusterMaster[] = {{9, attr::is_cluster_master}};
// The order decides the status: the kernel figure comes first, so its code stands unless a later
// item replaces it.
constexpr item_source kMemory[] = {{4, attr::ram_available_kernel_bytes},
                                   {0, attr::ram_total_physical_bytes},
                                   {2, attr::ram_total_virtual_bytes},
                                   {3, attr::ram_available_virtual_bytes},
                                   {1, attr::ram_available_physical_bytes}};
constexpr item_source kTrim[] = {{5, attr::trim_enabled},
                                 {6, attr::os_trim_supported},
                                 {7, attr::os_trim_active},
                                 {8, attr::norwyn_trim_running}};

// The status rule of a group of items: the code after the first item, then
// the code after each further item while the status is not 0.
template <size_t N, class Load>
qor_error_code_t load_items(const item_source (&items)[N], Load load) {
  qor_error_t local;
  qor_error_clear(&local);
  qor_error_code_t status = 0;
  for (size_t i = 0; i < N; ++i) {
    load(items[i], &local);
    // With codes 15, 0, 15 the status becomes 15, then 0, and stays 0, so one answer after a
    // failed start is enough. An item fetched by an earlier load leaves the record as the item
    // before it left it.
    if (i == 0 || status != 0) status = qor_error_code_of(&local);
  }
  return status;
}

}  // namespace

void host_handle::load_item(unsigned item, uint32_t id, qor_error_t *local) {
  if (!platform_) return;
  const uint32_t bit = 1u << item;
  if (!(platform_->fetched & bit)) {
    qor_error_clear(local);
    platform_->fetch(item, local);
    platform_->fetched |= bit;
  }
  if (!(platform_->available & bit)) return;
  // Items 0 to 4 index bytes directly; items 5 to 9 are shifted down by five into flags, so item 9
  // reads flags[4].
  if (item < 5) set_cached_u64(id, platform_->bytes[item]);
  else set_cached_u8(id, platform_->flags[item - 5]);
}

qor_error_code_t host_handle::load_group(uint16_t group, qor_error_t *err) {
  auto load = [this](const item_source &s, qor_error_t *local) { load_item(s.item, s.attr, local); };
  qor_error_code_t status = 0;
  switch (group) {
    case 1: status = load_items(kClusterMaster, load); break;
    case 2: set_cached_u8(attr::driver_loaded, rux_driver_loaded() ? 1 : 0); break;
    case 3: status = load_items(kMemory, load); break;
    case 4: status = load_items(kTrim, load); break;
    default: break;
  }
  return set_group_status(group, status, err);
}

qor_error_code_t host_handle::set_u8(uint32_t id, uint8_t v, qor_error_t *err) {
  if (id != attr::trim_enabled) return handle_base::set_u8(id, v, err);
  // Without a platform object the refusal names the attribute and the type; with one, a nonzero
  // value is passed on as 1.
  if (!platform_) return qor_error_format(QOR_ERR_ATTRIBUTE_NOT_SETTABLE, 0, err, id, type_name());
  return platform_->set_value(v != 0 ? 1 : 0, err);
}

qor_error_code_t host_handle::group_of(uint32_t id, uint16_t *group, qor_error_t *err) {
  return host_registry().group_of(id, group, err);
}

qor_error_code_t cluster_handle::load_group(uint16_t group, qor_error_t *err) {
  // Group 1 is the one group here; another number answers a code and leaves err unwritten.
  if (group == 1) return refresh(err);
  return qor_error_make(QOR_ERR_NOT_IMPLEMENTED, 0);
}

qor_error_code_t cluster_handle::group_of(uint32_t id, uint16_t *group, qor_error_t *err) {
  return cluster_registry().group_of(id, group, err);
}

qor_error_code_t cluster_handle::refresh(qor_error_t *err) {
  (void)err;  // the refresh reports its status code only
  if (!platform_) return 0;
  constexpr item_source kItems[] = {{0, attr::cluster_name}, {1, attr::ip_address}};
  return load_items(kItems, [this](const item_source &s, qor_error_t *local) {
    const uint32_t bit = 1u << s.item;
    if (!(platform_->fetched & bit)) {
      qor_error_clear(local);
      platform_->fetch(s.item, local);
      platform_->fetched |= bit;
    }
    if (!(platform_->available & bit)) return;
    const std::string &text = s.item == 0 ? platform_->cluster_name : platform_->ip_address;
    set_cached_string(s.attr, text.c_str(), 255);
  });
}

}  // namespace rux
