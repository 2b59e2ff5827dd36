// The card monitor's state, kept by the card's cache-owning device
// (norwyn_nand_device::smp): the thermal controller and the system-monitor
// alarms, and the slot power controller. Created at device start with
// brellan_monitor_state_init and freed at teardown; every reader copes with
// a device that has none (a pipeline in minimal mode): limits then read
// their defaults and requests 0.
#pragma once

#include <cstdint>

#include "kernel/brellan/board/brellan_fp.h"
#include "kernel/port/shim/kqor_sync.h"

struct norwyn_nand_device;

#define BRELLAN_CORE_LIMIT_DEFAULT 85u
#define BRELLAN_NAND_LIMIT_DEFAULT 83u
#define BRELLAN_SMP_KINDS 3u  // 0 temperature, 1 power, 2 fan
#define BRELLAN_SMP_NODES 8u
#define BRELLAN_SMP_ENTRIES 128u
#define BRELLAN_SMP_DISABLED_MAX 3u

struct brellan_smp_entry {
  uint8_t id;
  uint32_t value;
};
// One source of sensors: absent (null entries) or 128 entries and a count.
struct brellan_smp_slot {
  brellan_smp_entry *entries;
  uint8_t count;
};
struct kqor_info_node;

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

  // Sensor caches, written by the monitor thread only, read under the lock.
  norwyn_spinlock cache_lock;
  brellan_smp_slot slots[BRELLAN_SMP_KINDS][BRELLAN_SMP_NODES];
  uint8_t node_info[BRELLAN_SMP_NODES][31];  // PMP information records
  bool use_pmp;  // sensors come from the PMP
  uint8_t temp_mcu[BRELLAN_SMP_NODES];   // board sensor sources: bus addresses, 0 none
  uint8_t power_mcu[BRELLAN_SMP_NODES];
  uint8_t disabled[BRELLAN_SMP_DISABLED_MAX];
  uint32_t disabled_count;
  bool invalid_checked;
  uint32_t fan_minimum_rpm;
  uint64_t last_refresh, last_fan_check, last_fan_warning;

  // Throttle statistics: register A read back and its thermal, power and
  // lifetime requests, 60-sample averages with 15 fraction bits.
  brellan_fp_average stats[4];
  uint64_t last_stats;
  uint64_t last_lifetime_report;
  uint64_t reported_written;
  // Upset reports: the controller gives their addresses as text (CSR 0x1B04).
  bool reports_upset_addresses;
  void (*upset_log)(norwyn_nand_device *dev, uint64_t wall_seconds, const uint32_t counts[3]);

  // The thread.
  norwyn_condvar cv;      // "%s_smp_cv"
  norwyn_spinlock lock;   // "%s_smp_lk"
  char cv_name[48], lock_name[48];
  bool stop;
  bool thread_started;
  kqor_info_node *smp_dir;
};

int brellan_monitor_state_init(norwyn_nand_device *dev);
void brellan_monitor_state_free(norwyn_nand_device *dev);
brellan_smp *brellan_smp_of(norwyn_nand_device *dev);
