// The control protocol's code table, its filters and the dispatcher.
#include "kernel/core/norwyn_ioctl.h"

#include <cerrno>
#include <cstring>

#include "kernel/core/norwyn_control.h"
#include "kernel/core/norwyn_ioctl_handlers.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/kqor_sync.h"

namespace {

constexpr norwyn_lock_rule N = NORWYN_LOCKED_REFUSED;
constexpr norwyn_lock_rule L = NORWYN_LOCKED_ALLOWED;
constexpr norwyn_lock_rule O = NORWYN_LOCKED_OWNER;
constexpr uint8_t M = 1;
constexpr uint8_t _ = 0;

#define H(code, lock, minimal, handler) {code, #code, lock, minimal, handler, 0}
#define F(code, lock, minimal, answer) {code, #code, lock, minimal, nullptr, answer}

// clang-format off
const norwyn_ioctl_code code_table[] = {
    H(NORWYN_IOCTL_GET_CHANNEL_COUNT, L, M, norwyn_ioctl_get_channel_count),
    H(NORWYN_IOCTL_GET_CHANNEL_GEOMETRY, N, M, norwyn_ioctl_not_yet),
    H(NORWYN_IOCTL_LL_REQUEST, N, _, norwyn_ioctl_not_yet),
    H(NORWYN_IOCTL_MEL_ADD_EVENT, N, _, norwyn_ioctl_not_yet),
    H(NORWYN_IOCTL_GET_LEB_INFO, N, _, norwyn_ioctl_not_yet),
    H(NORWYN_IOCTL_LEBMAP_HOLD, N, _, norwyn_ioctl_not_yet),
    H(NORWYN_IOCTL_MEL_CLEAR, N, _, norwyn_ioctl_not_yet),
    H(NORWYN_IOCTL_PCIE_COUNTERS_DUMP, N, _, norwyn_ioctl_pcie_counters_dump),
    F(NORWYN_IOCTL_NR09, N, _, -ENOTTY),
    H(NORWYN_IOCTL_SET_ECC_LEVEL, N, _, norwyn_ioctl_set_ecc_level),
    H(NORWYN_IOCTL_CHANNEL_LOCK, N, _, norwyn_ioctl_channel_lock),
    H(NORWYN_IOCTL_CHANNEL_UNLOCK, N, _, norwyn_ioctl_channel_unlock),
    H(NORWYN_IOCTL_CHANNEL_REINIT, N, _, norwyn_ioctl_channel_reinit),
    H(NORWYN_IOCTL_QUERY_MEL, N, _, norwyn_ioctl_not_yet),
    H(NORWYN_IOCTL_LEBMAP_PERSIST, N, _, norwyn_ioctl_not_yet),
    H(NORWYN_IOCTL_GET_PCI_INFO, L, M, norwyn_ioctl_get_pci_info),
    H(NORWYN_IOCTL_BEACON, N, M, norwyn_ioctl_beacon),
    H(NORWYN_IOCTL_GET_SENSOR_TABLE, N, M, norwyn_ioctl_not_yet),
    F(NORWYN_IOCTL_NR13, N, _, -ENOTTY),
    H(NORWYN_IOCTL_GET_STATE, L, M, norwyn_ioctl_get_state),
    H(NORWYN_IOCTL_GET_VERSION_STRING, L, M, norwyn_ioctl_get_version_string),
    H(NORWYN_IOCTL_GET_API_VERSION, L, M, norwyn_ioctl_get_api_version),
    H(NORWYN_IOCTL_GET_SENSORS, N, M, norwyn_ioctl_not_yet),
    H(NORWYN_IOCTL_GET_DEVICE_INFO, L, M, norwyn_ioctl_get_device_info),
    H(NORWYN_IOCTL_GET_LEB_COUNTS, L, _, norwyn_ioctl_not_yet),
    H(NORWYN_IOCTL_GET_NAND_ID, N, M, norwyn_ioctl_get_nand_id),
    H(NORWYN_IOCTL_GET_PCI_RESOURCE, N, M, norwyn_ioctl_get_pci_resource),
    H(NORWYN_IOCTL_GET_DEVICE_TYPE, L, M, norwyn_ioctl_get_device_type),
    H(NORWYN_IOCTL_GET_FW_VERSIONS, L, M, norwyn_ioctl_get_fw_versions),
    H(NORWYN_IOCTL_MID_QUERY, L, M, norwyn_ioctl_mid_query),
    H(NORWYN_IOCTL_MID_SET, N, _, norwyn_ioctl_mid_set),
    H(NORWYN_IOCTL_GET_THROTTLING, N, _, norwyn_ioctl_needs_device),
    H(NORWYN_IOCTL_CHANNEL_HAS_EBMAP, N, _, norwyn_ioctl_not_yet),
    H(NORWYN_IOCTL_RELOAD_MID, N, _, norwyn_ioctl_reload_mid),
    H(NORWYN_IOCTL_GET_USAGE_STATS, N, _, norwyn_ioctl_not_yet),
    H(NORWYN_IOCTL_GET_LED_STATE, N, M, norwyn_ioctl_get_led_state),
    H(NORWYN_IOCTL_PCI_CONFIG_READ, N, M, norwyn_ioctl_pci_config_read),
    H(NORWYN_IOCTL_PCI_CONFIG_WRITE, N, M, norwyn_ioctl_pci_config_write),
    H(NORWYN_IOCTL_CSR_READ, O, M, norwyn_ioctl_csr_read),
    H(NORWYN_IOCTL_CSR_WRITE, O, M, norwyn_ioctl_csr_write),
    H(NORWYN_IOCTL_GET_DRIVER_INFO, L, M, norwyn_ioctl_get_driver_info),
    H(NORWYN_IOCTL_LOCK, L, M, norwyn_ioctl_lock),
    H(NORWYN_IOCTL_SETPOINT, N, _, norwyn_ioctl_not_yet),
    H(NORWYN_IOCTL_CONFIG_ENUM_SIZE, N, M, norwyn_ioctl_config_enum_size),
    H(NORWYN_IOCTL_CONFIG_GET, N, M, norwyn_ioctl_config_get),
    H(NORWYN_IOCTL_CONFIG_SET, N, M, norwyn_ioctl_config_set),
    H(NORWYN_IOCTL_GET_NV_HISTORY, N, _, norwyn_ioctl_not_yet),
    H(NORWYN_IOCTL_SET_ALARM_ENABLES, N, _, norwyn_ioctl_not_yet),
    H(NORWYN_IOCTL_CONFIG_ENUMERATE, N, M, norwyn_ioctl_config_enumerate),
    H(NORWYN_IOCTL_PMP_QUERY, N, _, norwyn_ioctl_pmp_query),
    H(NORWYN_IOCTL_SET_INTR_TIMERS, N, _, norwyn_ioctl_set_intr_timers),
    H(NORWYN_IOCTL_GET_INTR_TIMERS, N, _, norwyn_ioctl_get_intr_timers),
    H(NORWYN_IOCTL_SET_WRITE_MODE, N, _, norwyn_ioctl_set_write_mode),
    H(NORWYN_IOCTL_GET_BOARD_INFO, L, M, norwyn_ioctl_get_board_info),
    H(NORWYN_IOCTL_GET_CAPACITY, N, _, norwyn_ioctl_not_yet),
    H(NORWYN_IOCTL_FORMAT, N, _, norwyn_ioctl_not_yet),
    H(NORWYN_IOCTL_GET_FORMAT_INFO, N, _, norwyn_ioctl_not_yet),
    F(NORWYN_IOCTL_NR60, L, M, -EINVAL),
    H(NORWYN_IOCTL_GET_PCIE_LINK, L, M, norwyn_ioctl_get_pcie_link),
    H(NORWYN_IOCTL_GET_PCIE_ERRORS, L, M, norwyn_ioctl_get_pcie_errors),
    H(NORWYN_IOCTL_GET_GROOMER_STATS, N, _, norwyn_ioctl_get_groomer_stats),
    H(NORWYN_IOCTL_TRIM, N, _, norwyn_ioctl_trim),
    H(NORWYN_IOCTL_INFO_NODE, L, M, norwyn_ioctl_info_node),
    H(NORWYN_IOCTL_TIMING_CONTROL, N, _, norwyn_ioctl_timing_control),
    H(NORWYN_IOCTL_GET_PAD_MASK, N, _, norwyn_ioctl_not_yet),
    H(NORWYN_IOCTL_SET_PAD_MASK, N, _, norwyn_ioctl_not_yet),
    F(NORWYN_IOCTL_NR6A, N, _, -1),
    H(NORWYN_IOCTL_MARK_EB, N, _, norwyn_ioctl_not_yet),
    H(NORWYN_IOCTL_MARK_CURRENT_EB, N, _, norwyn_ioctl_not_yet),
    H(NORWYN_IOCTL_GET_MARKED_EB, N, _, norwyn_ioctl_not_yet),
    H(NORWYN_IOCTL_GET_FORMAT_CAPACITY, L, M, norwyn_ioctl_not_yet),
    F(NORWYN_IOCTL_NR70, N, _, 0),
    H(NORWYN_IOCTL_GET_LEB_STATE, N, _, norwyn_ioctl_not_yet),
    H(NORWYN_IOCTL_GET_NV_FLAGS, N, _, norwyn_ioctl_get_nv_flags),
    H(NORWYN_IOCTL_GET_TIMESTAMPS, N, _, norwyn_ioctl_get_timestamps),
    H(NORWYN_IOCTL_GET_SECTORS_IN_USE, N, _, norwyn_ioctl_needs_device),
    H(NORWYN_IOCTL_ATOMIC_WRITE, N, _, norwyn_ioctl_needs_store),
    H(NORWYN_IOCTL_GET_EB_PAGES, N, _, norwyn_ioctl_not_yet),
    H(NORWYN_IOCTL_GET_EB_INFO, N, _, norwyn_ioctl_not_yet),
    H(NORWYN_IOCTL_GET_PAGE_INFO, N, _, norwyn_ioctl_not_yet),
    H(NORWYN_IOCTL_TRANSLATE_ADDRESS, N, _, norwyn_ioctl_not_yet),
    H(NORWYN_IOCTL_GET_LIFETIME_EXT, N, _, norwyn_ioctl_not_yet),
    H(NORWYN_IOCTL_SET_LIFETIME_EXT, N, _, norwyn_ioctl_not_yet),
    H(NORWYN_IOCTL_GET_WRITE_GOVERNOR, N, _, norwyn_ioctl_not_yet),
    F(NORWYN_IOCTL_NR87, N, _, -ENOTTY),
    H(NORWYN_IOCTL_GET_LEB_ERASE_COUNT, N, _, norwyn_ioctl_not_yet),
    H(NORWYN_IOCTL_SET_ERASE_COUNTS, N, _, norwyn_ioctl_not_yet),
    F(NORWYN_IOCTL_NR8A, N, _, -EINVAL),
    H(NORWYN_IOCTL_MEL_WRITE, N, _, norwyn_ioctl_not_yet),
    F(NORWYN_IOCTL_NR8C, N, _, -EINVAL),
    H(NORWYN_IOCTL_GET_EB_DETAILS, N, _, norwyn_ioctl_not_yet),
    F(NORWYN_IOCTL_NR8E, N, _, -EINVAL),
    F(NORWYN_IOCTL_NR8F, N, _, -ENOTTY),
    H(NORWYN_IOCTL_SET_EB_RANDOMIZER, N, _, norwyn_ioctl_not_yet),
    H(NORWYN_IOCTL_GET_EB_RANDOMIZER, N, _, norwyn_ioctl_not_yet),
    H(NORWYN_IOCTL_GET_SMP_VERSIONS, N, M, norwyn_ioctl_get_smp_versions),
    H(NORWYN_IOCTL_LEBMAP_CLEAR, N, _, norwyn_ioctl_not_yet),
    F(NORWYN_IOCTL_NR94, N, _, -EINVAL),
    H(NORWYN_IOCTL_ATTACH, N, _, norwyn_ioctl_not_yet),
    H(NORWYN_IOCTL_DETACH, N, _, norwyn_ioctl_detach),
    H(NORWYN_IOCTL_DETACH_READY, N, _, norwyn_ioctl_needs_device),
    H(NORWYN_IOCTL_GET_ACTIVE_HISTORY, N, _, norwyn_ioctl_not_yet),
    H(NORWYN_IOCTL_SET_ACTIVE_HISTORY, N, _, norwyn_ioctl_not_yet),
    H(NORWYN_IOCTL_GET_UNACTIVATED_VERSIONS, L, M, norwyn_ioctl_get_unactivated_versions),
    H(NORWYN_IOCTL_GET_LEBMAP_COPY, N, _, norwyn_ioctl_not_yet),
    H(NORWYN_IOCTL_PPS_GET_INFO, N, _, norwyn_ioctl_needs_store),
    H(NORWYN_IOCTL_PPS_FORMAT, N, _, norwyn_ioctl_needs_store),
    H(NORWYN_IOCTL_PPS_SET, N, _, norwyn_ioctl_needs_store),
    H(NORWYN_IOCTL_PPS_GET, N, _, norwyn_ioctl_needs_store),
    H(NORWYN_IOCTL_PPS_DELETE, N, _, norwyn_ioctl_needs_store),
    H(NORWYN_IOCTL_PPS_ENUMERATE, N, _, norwyn_ioctl_needs_store),
    H(NORWYN_IOCTL_PPS_LOOKUP, N, _, norwyn_ioctl_needs_store),
    H(NORWYN_IOCTL_PPS_CLIENT_ID, N, _, norwyn_ioctl_needs_store),
    H(NORWYN_IOCTL_VSU_CREATE, N, _, norwyn_ioctl_needs_store),
    H(NORWYN_IOCTL_VSU_REMOVE, N, _, norwyn_ioctl_needs_store),
    H(NORWYN_IOCTL_VSU_GET_INFO, N, _, norwyn_ioctl_needs_store),
    H(NORWYN_IOCTL_VSU_LOOKUP, N, _, norwyn_ioctl_needs_store),
    H(NORWYN_IOCTL_VSU_CLEAN, N, _, norwyn_ioctl_needs_store),
    H(NORWYN_IOCTL_VSU_GET_USAGE, N, _, norwyn_ioctl_needs_store),
    F(NORWYN_IOCTL_W_FB, N, M, 0),
    F(NORWYN_IOCTL_W_FC, N, M, 0),
};
// clang-format on
#undef H
#undef F

constexpr uint32_t code_count = sizeof code_table / sizeof code_table[0];
static_assert(code_count == NORWYN_IOCTL_CODE_COUNT, "every code once");

const norwyn_ioctl_code *find_code(uint32_t code) {
  for (const norwyn_ioctl_code &c : code_table) {
    if (c.code == code) return &c;
  }
  return nullptr;
}

// The register codes pass in lock mode only for the lock owner: the record
// must be readable and name the owner, and a caller that came over a
// connection must itself be the owner.
bool owner_passes(brellan_pipeline *pl, void *arg) {
  norwyn_ioctl_reg_t rec;
  if (norwyn_copy_in(&rec, arg, sizeof rec) != 0) return false;
  uint32_t owner = __atomic_load_n(&pl->lock_owner, __ATOMIC_ACQUIRE);
  return rec.owner == owner && norwyn_ioctl_caller_pid(rec.owner) == owner;
}

}  // namespace

const norwyn_ioctl_code *norwyn_ioctl_table(uint32_t *count) {
  if (count != nullptr) *count = code_count;
  return code_table;
}

uint32_t norwyn_ioctl_caller_pid(uint32_t record_word) {
  uint32_t pid = kqor_current_pid();
  return pid != 0 ? pid : record_word;
}

int norwyn_control_ioctl(norwyn_nand_device *dev, uint32_t code, void *arg) {
  if (dev == nullptr) {
    kqor_info("control_ioctl() nand_dev is NULL\n");
    return -EINVAL;
  }
  brellan_pipeline *pl = dev->channels[0] != nullptr ? dev->channels[0] : &dev->pipeline;
  const norwyn_ioctl_code *c = find_code(code);

  if (__atomic_load_n(&pl->lock_count, __ATOMIC_ACQUIRE) != 0) {
    bool pass = c != nullptr && (c->lock_mode == NORWYN_LOCKED_ALLOWED ||
                                 (c->lock_mode == NORWYN_LOCKED_OWNER && owner_passes(pl, arg)));
    if (!pass) {
      kqor_info("%s: IOCTL 0x%x unsupported in lock mode\n", norwyn_nand_get_bus_name(dev), code);
      return -EINVAL;
    }
  }
  if ((dev->flags & NORWYN_DEVICE_FLAG_MINIMAL) != 0 && (c == nullptr || !c->minimal_mode)) {
    kqor_info("%s: IOCTL 0x%x unsupported in minimal mode\n", norwyn_nand_get_bus_name(dev), code);
    return -EINVAL;
  }
  if (c != nullptr && c->handler != nullptr) return c->handler(arg, dev, pl);
  if (c != nullptr && c->fixed_answer != 0) return c->fixed_answer;
  kqor_err("%s: Unhandled ioctl: 0x%x\n", norwyn_nand_get_bus_name(dev), code);
  return -ENOTTY;
}
