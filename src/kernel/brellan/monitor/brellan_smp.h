// The card monitor's state, kept by the card's cache-owning device
// (norwyn_nand_device::smp): the thermal controller and the system-monitor
// alarms, and the slot power controller. Created at device start with
// brellan_monitor_state_init and freed at teardown; every reader copes with
// a device that has none (a pipeline in minimal mode): limits then read
// their defaults and requests 0.
#pragma once

#include <cstdint>

#include "kernel/brellan/board/brellan_fp.h"

struct norwyn_nand_device;

#define BRELLAN_CORE_LIMIT_DEFAULT 85u
#define BRELLAN_NAND_LIMIT_DEFAULT 83u

struct brellan_smp {
  // Thermal controller.
  uint32_t core_limit;  // degrees C
  uint32_t nand_limit;
  brellan_fp_filter core_filter;  // divisor 4, 7 fraction bits
  brellan_fp_filter nand_filter;
  int32_t last_good_temp;
  uint32_t implausible_run;
  uint64_t last_thermal_time;  // us
  uint64_t last_message_time;
  uint32_t thermal_irq_kind;
  uint32_t thermal_events;
  uint64_t thermal_event_time;  // wall-clock seconds
  int32_t thermal_event_temp;
  uint32_t thermal_reason;  // 1 core, 2 NAND
  uint8_t capacitor_installed;
  bool thermal_started;
  int (*nand_temp_max_c)(norwyn_nand_device *dev);  // hottest NAND sensor

  // Slot power controller.
  uint32_t power_level;  // 0-256
  brellan_fp_filter power_filter;  // divisor 10, 7 fraction bits
  uint32_t power_state;  // 0 idle, 1 throttling
  uint32_t alarm;        // set by the alarm interrupt
  uint64_t last_sample_time;
  bool sample_taken;
  uint32_t throttle_events;
  uint64_t last_throttle_time;  // wall-clock seconds
  uint32_t power_limit_mw;      // remembered by the setpoint code

  // Applied requests: [register A, B, C][thermal, power, lifetime].
  uint32_t applied[3][3];
  uint32_t base[3];  // unthrottled values of 0x94, 0x90, 0x98
  uint32_t combined_events;
  uint64_t combined_sum;
};

int brellan_monitor_state_init(norwyn_nand_device *dev);
void brellan_monitor_state_free(norwyn_nand_device *dev);
brellan_smp *brellan_smp_of(norwyn_nand_device *dev);
