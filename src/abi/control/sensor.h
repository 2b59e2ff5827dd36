/* Sensor, alert, history, write-mode and lifetime records of the control
 * protocol.
 *
 * Plain C, little-endian, shared by the driver, the device library, the
 * tools and the card model. Every record's size and the offsets other
 * programs rely on are checked at compile time below; "out" fields are
 * written by the driver, "in" fields read by it. */
#ifndef ABI_CONTROL_SENSOR_H
#define ABI_CONTROL_SENSOR_H

#include "abi/control/layout.h"

typedef struct norwyn_ioctl_sensors {
  uint16_t reg510[2];
  uint16_t reg514;
  uint16_t reg55c[2];
  uint16_t reg518;
  uint16_t reg560[2];
  uint8_t has_power_chip;
  uint8_t reserved17;
  uint16_t board_voltage;
  uint32_t shunt_uv;
  uint32_t shunt_peaks_uv[2];
  uint32_t board_power_mw;
  uint16_t bus_peaks_mv[2];
  uint16_t peak_power_mw;
  uint16_t board_current;
  uint32_t thermal_throttle;
  uint32_t nand_temp_limit;
  uint32_t nand_temp;         /* hottest NAND sensor, whole degrees C; 0 without one */
  uint32_t nand_temp_release;
  uint32_t core_temp_limit;
  uint32_t core_temp_release;
  uint32_t reserved68;
} norwyn_ioctl_sensors_t;

#define NORWYN_SENSOR_TABLE_MAX 64u
typedef struct norwyn_ioctl_sensor_entry {
  uint8_t id;
  uint8_t kind;
  uint8_t reserved2[2];
  uint32_t value;
} norwyn_ioctl_sensor_entry_t;

typedef struct norwyn_ioctl_sensor_table {
  uint32_t count;
  uint32_t reserved4;
  norwyn_ioctl_sensor_entry_t entries[NORWYN_SENSOR_TABLE_MAX];
} norwyn_ioctl_sensor_table_t;

/* 25 bytes: packed, its fields keep their natural offsets. */
typedef struct __attribute__((packed)) norwyn_ioctl_setpoint {
  uint32_t kind;        /* alert kind; 0: status or injection */
  uint32_t alert_mask;  /* injection mask */
  uint64_t inject_word; /* must be 0 for injection */
  uint32_t value;       /* out: reading */
  uint16_t low;
  uint16_t high;        /* in: value to set */
  uint8_t query_only;
} norwyn_ioctl_setpoint_t;

/* Read and written although the code says read; the 24-byte entries are
 * written just after the record in the caller's memory. */
#define NORWYN_NV_HISTORY_ENTRY_SIZE 24u
typedef struct norwyn_ioctl_nv_history {
  uint32_t type;           /* 1-5 */
  uint32_t wanted;         /* entries wanted, 0 summary */
  uint64_t start_time;
  uint64_t end_time;
  uint64_t origin_time;    /* out */
  uint64_t covered_start;  /* out */
  uint64_t covered_end;    /* out */
  uint32_t written;        /* out */
  uint32_t reader_word;    /* out */
} norwyn_ioctl_nv_history_t;

#define NORWYN_NV_DATA_SIZE 16028u
typedef struct norwyn_ioctl_active_history {
  uint8_t data[NORWYN_NV_DATA_SIZE]; /* guard words at 0 and 16,024 */
} norwyn_ioctl_active_history_t;

typedef struct norwyn_ioctl_usage_stats {
  uint64_t phys_bytes_written;
  uint64_t logical_bytes_written;
  uint64_t phys_bytes_read;
  uint64_t logical_bytes_read;
  uint64_t write_requests;
  uint64_t read_requests;
  uint64_t reserved48;
  uint64_t erase_total;
  uint64_t mem_current;
  uint64_t mem_peak;
  uint32_t rated_lifespan_days;
  uint32_t attach_seconds;
} norwyn_ioctl_usage_stats_t;

typedef struct norwyn_ioctl_write_mode {
  uint32_t mode;   /* 0 normal, 1 reduced-write, 2 read-only */
  uint32_t reason;
  uint64_t counters[4];
} norwyn_ioctl_write_mode_t;

typedef struct norwyn_ioctl_governor_filter {
  uint32_t value;
  uint16_t level;
  uint16_t reserved6;
  uint64_t counter_a;
  uint64_t counter_b;
} norwyn_ioctl_governor_filter_t;

typedef struct norwyn_ioctl_write_governor {
  norwyn_ioctl_governor_filter_t filters[4];
} norwyn_ioctl_write_governor_t;

typedef struct norwyn_ioctl_lifetime_ext {
  union {
    struct {
      uint8_t active;  /* out: 1 when the governor-off flag is clear */
      uint8_t caps[4]; /* governor flag, disable allowed, enable allowed, date configurable */
      uint8_t reserved5[3];
    } get;
    struct {
      uint32_t enable;
      uint32_t reserved4;
    } set;
  } u;
  uint64_t target_time;
} norwyn_ioctl_lifetime_ext_t;

/* ---- layout checks ---- */

NORWYN_CHECK_SIZE(norwyn_ioctl_sensors_t, 72);
NORWYN_CHECK_OFF(norwyn_ioctl_sensors_t, reg514, 4);
NORWYN_CHECK_OFF(norwyn_ioctl_sensors_t, reg55c, 6);
NORWYN_CHECK_OFF(norwyn_ioctl_sensors_t, reg518, 10);
NORWYN_CHECK_OFF(norwyn_ioctl_sensors_t, reg560, 12);
NORWYN_CHECK_OFF(norwyn_ioctl_sensors_t, has_power_chip, 16);
NORWYN_CHECK_OFF(norwyn_ioctl_sensors_t, board_voltage, 18);
NORWYN_CHECK_OFF(norwyn_ioctl_sensors_t, shunt_uv, 20);
NORWYN_CHECK_OFF(norwyn_ioctl_sensors_t, board_power_mw, 32);
NORWYN_CHECK_OFF(norwyn_ioctl_sensors_t, bus_peaks_mv, 36);
NORWYN_CHECK_OFF(norwyn_ioctl_sensors_t, peak_power_mw, 40);
NORWYN_CHECK_OFF(norwyn_ioctl_sensors_t, board_current, 42);
NORWYN_CHECK_OFF(norwyn_ioctl_sensors_t, thermal_throttle, 44);
NORWYN_CHECK_OFF(norwyn_ioctl_sensors_t, core_temp_release, 64);
NORWYN_CHECK_SIZE(norwyn_ioctl_sensor_table_t, 520);
NORWYN_CHECK_SIZE(norwyn_ioctl_setpoint_t, 25);
NORWYN_CHECK_OFF(norwyn_ioctl_setpoint_t, inject_word, 8);
NORWYN_CHECK_OFF(norwyn_ioctl_setpoint_t, value, 16);
NORWYN_CHECK_OFF(norwyn_ioctl_setpoint_t, low, 20);
NORWYN_CHECK_OFF(norwyn_ioctl_setpoint_t, high, 22);
NORWYN_CHECK_OFF(norwyn_ioctl_setpoint_t, query_only, 24);
NORWYN_CHECK_SIZE(norwyn_ioctl_nv_history_t, 56);
NORWYN_CHECK_OFF(norwyn_ioctl_nv_history_t, origin_time, 24);
NORWYN_CHECK_OFF(norwyn_ioctl_nv_history_t, written, 48);
NORWYN_CHECK_SIZE(norwyn_ioctl_active_history_t, 16028);
NORWYN_CHECK_SIZE(norwyn_ioctl_usage_stats_t, 88);
NORWYN_CHECK_OFF(norwyn_ioctl_usage_stats_t, erase_total, 56);
NORWYN_CHECK_OFF(norwyn_ioctl_usage_stats_t, rated_lifespan_days, 80);
NORWYN_CHECK_OFF(norwyn_ioctl_usage_stats_t, attach_seconds, 84);
NORWYN_CHECK_SIZE(norwyn_ioctl_write_mode_t, 40);
NORWYN_CHECK_SIZE(norwyn_ioctl_governor_filter_t, 24);
NORWYN_CHECK_SIZE(norwyn_ioctl_write_governor_t, 96);
NORWYN_CHECK_SIZE(norwyn_ioctl_lifetime_ext_t, 16);
NORWYN_CHECK_OFF(norwyn_ioctl_lifetime_ext_t, target_time, 8);

#endif /* ABI_CONTROL_SENSOR_H */
