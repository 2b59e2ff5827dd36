// Thermal monitoring, thermal throttling and the controller's system-monitor
// alarms (die temperature, core and aux voltage, hold-up capacitor), and
// the slot power controller with the throttle combination.
//
// The system monitor's codes are 16-bit ADC values: temperature in degrees
// C = (code x 504 >> 16) - 273, voltage in mV = (code >> 6) x 3000 >> 10,
// capacitor voltage in mV = code x 1000 / 65,535.
//
// Alarms: each alarm of an interrupt is judged on its own (spurious when
// `spurious_check` is set and its reading is back in range); a real one
// fails the channel and records the event; the alarm interrupt (bit 24) is
// unmasked again only when every alarm of the interrupt was spurious.
#pragma once

#include <cstdint>

struct norwyn_nand_device;

#define BRELLAN_SYSMON_TEMP 0x510u
#define BRELLAN_SYSMON_CORE 0x514u
#define BRELLAN_SYSMON_AUX 0x518u
#define BRELLAN_SYSMON_TEMP_ALARM 0x51Cu
#define BRELLAN_SYSMON_CAP_HIGH 0x548u
#define BRELLAN_SYSMON_CAP_LOW 0x54Cu
#define BRELLAN_SYSMON_CAP 0x550u
#define BRELLAN_SYSMON_CORE_ALARM 0x55Cu
#define BRELLAN_SYSMON_AUX_ALARM 0x560u
#define BRELLAN_INTR_MASK 0x500u
#define BRELLAN_ALERT_INTR_BIT (1u << 24)

// Alert kinds (event bits and codes).
#define BRELLAN_ALERT_TEMP 1u
#define BRELLAN_ALERT_CORE 2u
#define BRELLAN_ALERT_AUX 4u
#define BRELLAN_ALERT_OVERTEMP 8u
#define BRELLAN_ALERT_POWER 16u
#define BRELLAN_ALERT_CAP_MISSING 32u
#define BRELLAN_ALERT_CAP_PRESENT 64u

// Alarm status bits of the interrupt.
#define BRELLAN_STATUS_TEMP 0x100u
#define BRELLAN_STATUS_CORE 0x200u
#define BRELLAN_STATUS_AUX 0x400u
#define BRELLAN_STATUS_OVERTEMP 0x800u
#define BRELLAN_STATUS_CAP 0x3000u

int brellan_sysmon_temp_c(uint32_t code);
int brellan_sysmon_mv(uint32_t code);
uint32_t brellan_sysmon_setpoint_code(uint32_t limit_c);

void brellan_thermal_init(norwyn_nand_device *dev);
uint32_t brellan_thermal_poll(norwyn_nand_device *dev, uint64_t now, uint32_t *out_a, uint32_t *out_b,
                              uint32_t *out_c);
uint32_t brellan_thermal_throttle_calc(norwyn_nand_device *dev, uint32_t x, uint32_t release, uint32_t trip,
                                       uint32_t shift);
void brellan_thermal_report(norwyn_nand_device *dev, uint32_t request);
void brellan_get_core_temp_limits(norwyn_nand_device *dev, uint32_t *limit, uint32_t *release);
void brellan_get_nand_temp_limits(norwyn_nand_device *dev, uint32_t *limit, uint32_t *release);
int brellan_sysmon_check_voltages(norwyn_nand_device *dev);
void brellan_sysmon_init_setpoints(norwyn_nand_device *dev);
void brellan_sysmon_set_setpoint(norwyn_nand_device *dev, uint32_t kind, uint32_t low, uint32_t high);
void brellan_sysmon_get_alert_window(norwyn_nand_device *dev, uint32_t kind, uint32_t *low, uint32_t *high);
void brellan_sysmon_alert_intr(norwyn_nand_device *dev, uint32_t status, int spurious_check);

// Slot power.
void brellan_power_monitor_init(norwyn_nand_device *dev);
void brellan_pcie_power_alarm_intr(norwyn_nand_device *dev);
uint32_t brellan_power_monitor_poll(norwyn_nand_device *dev, uint64_t now, uint32_t *out_a, uint32_t *out_b,
                                    uint32_t *out_c);
int brellan_power_throttle_adjust(norwyn_nand_device *dev, uint32_t *out_a, uint32_t *out_b, uint32_t *out_c);
void brellan_power_monitor_suspend(norwyn_nand_device *dev);
void brellan_power_monitor_resume(norwyn_nand_device *dev);
// Writes base + the largest request of each throttle register when a
// request changed: [register][thermal, power, lifetime].
void brellan_throttle_combine(norwyn_nand_device *dev, const uint32_t requests[3][3]);
