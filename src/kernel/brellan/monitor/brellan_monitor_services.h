// Card services behind the control plane's sensor, alert, history,
// indicator, power and lifetime codes (the slots of qor_card_ops that card
// management fills from here). Each gathers its record under the card's own
// locks; none copies to the caller except the history range reader, which
// writes its entries to the caller's memory after the record lock is gone.
#pragma once

#include <cstdint>

#include "abi/control/control.h"

struct norwyn_nand_device;

int brellan_svc_nv_read(norwyn_nand_device *dev, uint8_t *record);
int brellan_svc_nv_set(norwyn_nand_device *dev, const uint8_t *record);
int brellan_svc_nv_history(norwyn_nand_device *dev, norwyn_ioctl_nv_history_t *rec, void *user_entries);
int brellan_svc_nv_get_usage(norwyn_nand_device *dev, uint64_t out[8]);
int brellan_svc_lifetime_get(norwyn_nand_device *dev, norwyn_ioctl_lifetime_ext_t *rec);
// Enable or disable the lifetime extension and set its target: every
// permission is checked before anything changes; refusals answer -EINVAL.
int brellan_svc_lifetime_set(norwyn_nand_device *dev, uint32_t enable, uint64_t target);

int brellan_svc_get_sensors(norwyn_nand_device *dev, norwyn_ioctl_sensors_t *rec);
int brellan_svc_get_sensor_table(norwyn_nand_device *dev, norwyn_ioctl_sensor_table_t *rec);
int brellan_svc_setpoint(norwyn_nand_device *dev, norwyn_ioctl_setpoint_t *rec, bool *copy_out);
int brellan_svc_reset_power_peaks(norwyn_nand_device *dev, uint32_t mask);
int brellan_svc_get_led_state(norwyn_nand_device *dev, norwyn_ioctl_led_state_t *rec);
// Board power: the sum over the PMPs above the card that have power
// sensors, or the power monitor chip's figure without a PMP address.
int brellan_svc_pmp_power(norwyn_nand_device *dev, uint32_t *power_mw);
