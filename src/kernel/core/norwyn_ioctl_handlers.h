// Handlers of the control codes, one per code, for the dispatcher's table.
// Each takes the caller's record address, the nand device and its channel-0
// pipeline and answers 0 or a negative errno.
#pragma once

#include <cerrno>
#include <cstddef>

#include "kernel/core/qor_nand_dev.h"
#include "kernel/port/shim/kqor_uaccess.h"

// Copies answering -EFAULT when they do not complete.
static inline int norwyn_copy_in(void *to, const void *from_user, size_t len) {
  return kqor_copy_from_user(to, from_user, len) != 0 ? -EFAULT : 0;
}
static inline int norwyn_copy_out(void *to_user, const void *from, size_t len) {
  return kqor_copy_to_user(to_user, from, len) != 0 ? -EFAULT : 0;
}
static inline void *norwyn_user_offset(void *arg, size_t offset) {
  return static_cast<char *>(arg) + offset;
}

#define NORWYN_HANDLER(name) int name(void *arg, norwyn_nand_device *dev, brellan_pipeline *pl)

// Identity, version and configuration codes.
NORWYN_HANDLER(norwyn_ioctl_get_channel_count);
NORWYN_HANDLER(norwyn_ioctl_get_api_version);
NORWYN_HANDLER(norwyn_ioctl_get_version_string);
NORWYN_HANDLER(norwyn_ioctl_get_driver_info);
NORWYN_HANDLER(norwyn_ioctl_get_device_type);
NORWYN_HANDLER(norwyn_ioctl_get_pci_info);
NORWYN_HANDLER(norwyn_ioctl_get_pci_resource);
NORWYN_HANDLER(norwyn_ioctl_get_nand_id);
NORWYN_HANDLER(norwyn_ioctl_get_fw_versions);
NORWYN_HANDLER(norwyn_ioctl_get_unactivated_versions);
NORWYN_HANDLER(norwyn_ioctl_get_smp_versions);
NORWYN_HANDLER(norwyn_ioctl_get_board_info);
NORWYN_HANDLER(norwyn_ioctl_get_device_info);
NORWYN_HANDLER(norwyn_ioctl_mid_query);
NORWYN_HANDLER(norwyn_ioctl_mid_set);
NORWYN_HANDLER(norwyn_ioctl_reload_mid);
NORWYN_HANDLER(norwyn_ioctl_get_nv_flags);
NORWYN_HANDLER(norwyn_ioctl_get_timestamps);
NORWYN_HANDLER(norwyn_ioctl_config_enum_size);
NORWYN_HANDLER(norwyn_ioctl_config_get);
NORWYN_HANDLER(norwyn_ioctl_config_set);
NORWYN_HANDLER(norwyn_ioctl_config_enumerate);
NORWYN_HANDLER(norwyn_ioctl_info_node);

// Device lock, beacon and state (the rest of their families follow later).
NORWYN_HANDLER(norwyn_ioctl_lock);
NORWYN_HANDLER(norwyn_ioctl_beacon);
NORWYN_HANDLER(norwyn_ioctl_get_state);

// Register, PCI configuration, PCIe, channel lock and hardware codes.
NORWYN_HANDLER(norwyn_ioctl_pci_config_read);
NORWYN_HANDLER(norwyn_ioctl_pci_config_write);
NORWYN_HANDLER(norwyn_ioctl_csr_read);
NORWYN_HANDLER(norwyn_ioctl_csr_write);
NORWYN_HANDLER(norwyn_ioctl_channel_lock);
NORWYN_HANDLER(norwyn_ioctl_channel_unlock);
NORWYN_HANDLER(norwyn_ioctl_channel_reinit);
NORWYN_HANDLER(norwyn_ioctl_get_pcie_errors);
NORWYN_HANDLER(norwyn_ioctl_get_pcie_link);
NORWYN_HANDLER(norwyn_ioctl_set_intr_timers);
NORWYN_HANDLER(norwyn_ioctl_get_intr_timers);
NORWYN_HANDLER(norwyn_ioctl_timing_control);
NORWYN_HANDLER(norwyn_ioctl_set_ecc_level);
NORWYN_HANDLER(norwyn_ioctl_get_led_state);
NORWYN_HANDLER(norwyn_ioctl_pmp_query);
NORWYN_HANDLER(norwyn_ioctl_pcie_counters_dump);
NORWYN_HANDLER(norwyn_ioctl_get_pad_mask);
NORWYN_HANDLER(norwyn_ioctl_set_pad_mask);

// Sensor, alert, history, power-peak and lifetime codes.
NORWYN_HANDLER(norwyn_ioctl_get_sensors);
NORWYN_HANDLER(norwyn_ioctl_get_sensor_table);
NORWYN_HANDLER(norwyn_ioctl_setpoint);
NORWYN_HANDLER(norwyn_ioctl_set_alarm_enables);
NORWYN_HANDLER(norwyn_ioctl_get_nv_history);
NORWYN_HANDLER(norwyn_ioctl_get_active_history);
NORWYN_HANDLER(norwyn_ioctl_set_active_history);
NORWYN_HANDLER(norwyn_ioctl_get_lifetime_ext);
NORWYN_HANDLER(norwyn_ioctl_set_lifetime_ext);
NORWYN_HANDLER(norwyn_ioctl_get_write_governor);
NORWYN_HANDLER(norwyn_ioctl_get_usage_stats);

// Erase-block, LEB map and event log codes and the low-level user request.
NORWYN_HANDLER(norwyn_ioctl_get_channel_geometry);
NORWYN_HANDLER(norwyn_ioctl_ll_request);
NORWYN_HANDLER(norwyn_ioctl_get_leb_erase_count);
NORWYN_HANDLER(norwyn_ioctl_get_eb_details);
NORWYN_HANDLER(norwyn_ioctl_set_erase_counts);
NORWYN_HANDLER(norwyn_ioctl_get_eb_info);
NORWYN_HANDLER(norwyn_ioctl_get_eb_pages);
NORWYN_HANDLER(norwyn_ioctl_get_page_info);
NORWYN_HANDLER(norwyn_ioctl_translate_address);
NORWYN_HANDLER(norwyn_ioctl_set_eb_randomizer);
NORWYN_HANDLER(norwyn_ioctl_get_eb_randomizer);
NORWYN_HANDLER(norwyn_ioctl_get_leb_info);
NORWYN_HANDLER(norwyn_ioctl_get_leb_state);
NORWYN_HANDLER(norwyn_ioctl_channel_has_ebmap);
NORWYN_HANDLER(norwyn_ioctl_get_lebmap_copy);
NORWYN_HANDLER(norwyn_ioctl_lebmap_hold);
NORWYN_HANDLER(norwyn_ioctl_lebmap_persist);
NORWYN_HANDLER(norwyn_ioctl_lebmap_clear);
NORWYN_HANDLER(norwyn_ioctl_mel_clear);
NORWYN_HANDLER(norwyn_ioctl_query_mel);
NORWYN_HANDLER(norwyn_ioctl_mel_add_event);
NORWYN_HANDLER(norwyn_ioctl_mel_write);
NORWYN_HANDLER(norwyn_ioctl_mark_eb);
NORWYN_HANDLER(norwyn_ioctl_mark_current_eb);
NORWYN_HANDLER(norwyn_ioctl_get_marked_eb);
// The mark codes on a pipeline and the caller's record, for the block
// device front end as well: MARK_EB sets the EB's "groom when a client
// attaches" bit and answers -ENOTTY while no client schedules grooming.
int norwyn_mark_eb(brellan_pipeline *pl, void *arg);
int norwyn_mark_current_eb(brellan_pipeline *pl, void *arg);
int norwyn_get_marked_eb(brellan_pipeline *pl, void *arg);

// Codes whose answer without a storage device is fixed.
NORWYN_HANDLER(norwyn_ioctl_needs_store);        // -ENODEV without a storage device
// Parameter store and storage-unit codes (norwyn_ioctl_store.cpp).
NORWYN_HANDLER(norwyn_ioctl_pps_get_info);
NORWYN_HANDLER(norwyn_ioctl_pps_format);
NORWYN_HANDLER(norwyn_ioctl_pps_set);
NORWYN_HANDLER(norwyn_ioctl_pps_get);
NORWYN_HANDLER(norwyn_ioctl_pps_delete);
NORWYN_HANDLER(norwyn_ioctl_pps_enumerate);
NORWYN_HANDLER(norwyn_ioctl_pps_lookup);
NORWYN_HANDLER(norwyn_ioctl_pps_client_id);
NORWYN_HANDLER(norwyn_ioctl_vsu_create);
NORWYN_HANDLER(norwyn_ioctl_vsu_remove);
NORWYN_HANDLER(norwyn_ioctl_vsu_get_info);
NORWYN_HANDLER(norwyn_ioctl_vsu_lookup);
NORWYN_HANDLER(norwyn_ioctl_vsu_clean);
NORWYN_HANDLER(norwyn_ioctl_vsu_get_usage);
NORWYN_HANDLER(norwyn_ioctl_set_write_mode);
NORWYN_HANDLER(norwyn_ioctl_needs_device);       // -EINVAL without a storage device
NORWYN_HANDLER(norwyn_ioctl_get_groomer_stats);
// Codes whose service is not part of the driver yet: -EOPNOTSUPP.
NORWYN_HANDLER(norwyn_ioctl_not_yet);

// Storage-device codes: the low-level format and its capacity query,
// attach, detach, TRIM and the format capacity (norwyn_storage.h).
NORWYN_HANDLER(norwyn_ioctl_format);
NORWYN_HANDLER(norwyn_ioctl_get_capacity);
NORWYN_HANDLER(norwyn_ioctl_attach);
NORWYN_HANDLER(norwyn_ioctl_detach);
NORWYN_HANDLER(norwyn_ioctl_detach_ready);
NORWYN_HANDLER(norwyn_ioctl_trim);
NORWYN_HANDLER(norwyn_ioctl_atomic_write);
NORWYN_HANDLER(norwyn_ioctl_get_format_capacity);
// The stored format record of the card (its NV data, or the openers of
// media formatted before the NV data kept it).
NORWYN_HANDLER(norwyn_ioctl_get_format_info);
NORWYN_HANDLER(norwyn_ioctl_get_leb_counts);

// The caller as the transport saw it; the record's word when the call did
// not come over a connection.
uint32_t norwyn_ioctl_caller_pid(uint32_t record_word);
