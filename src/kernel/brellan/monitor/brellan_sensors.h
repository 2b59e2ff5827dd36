// The card monitor: the thread "%s-smp" of the card's cache-owning device,
// its 20 ms tick, the sensor caches it refreshes once a second (from the
// board sensor microcontrollers and chips, or from the power management
// processor), the temperature figures other code reads, and the "sensors"
// information node.
//
// The thread is the only writer of the caches; readers take the cache lock
// for each step of an iteration. The tick may sleep (bus and PMP
// transfers); what is slow runs at most once a second.
#pragma once

#include <cstdint>

struct norwyn_nand_device;
struct kqor_info_data;

struct brellan_smp_cursor {
  uint8_t node;
  uint8_t index;
};

void brellan_smp_cursor_reset(brellan_smp_cursor *c);
// The next entry of a cache: 1, or 0 at the end. Outputs may be null.
int brellan_smp_temp_sensor_next(norwyn_nand_device *dev, brellan_smp_cursor *c, uint8_t *location, uint8_t *id,
                                 uint32_t *value);
int brellan_smp_power_sensor_next(norwyn_nand_device *dev, brellan_smp_cursor *c, uint8_t *location, uint8_t *id,
                                  uint32_t *value);
int brellan_smp_fan_sensor_next(norwyn_nand_device *dev, brellan_smp_cursor *c, uint8_t *location, uint8_t *id,
                                uint32_t *value);
// Input voltage (id 29) and the sum of the current sensors of the power cache.
void brellan_smp_power_sensors(norwyn_nand_device *dev, uint32_t *volts_mv, uint32_t *amps_ma);

// Temperature figures (tenths of a degree unless _c).
int brellan_get_board_temp(norwyn_nand_device *dev);
int brellan_get_board_temp_c(norwyn_nand_device *dev);
int brellan_get_nand_temp_avg(norwyn_nand_device *dev);
int brellan_get_nand_temp_max(norwyn_nand_device *dev);
int brellan_get_nand_temp_max_c(norwyn_nand_device *dev);
int brellan_get_min_temp(norwyn_nand_device *dev);

// Reads the information record (space 1) of every PMP above the card.
void brellan_smp_load_node_info(norwyn_nand_device *dev);
// Allocates the slots the sensor sources need (the thread's first step).
void brellan_smp_alloc_caches(norwyn_nand_device *dev);
void brellan_smp_free_caches(norwyn_nand_device *dev);
// Reads every source into its slot (the once-a-second refresh).
void brellan_smp_refresh(norwyn_nand_device *dev);
// Disables NAND sensors 137-139 reading 99.0 C or more (once per device life).
void brellan_smp_check_invalid_sensors(norwyn_nand_device *dev);
// The remaining life reported to the first PMP above the card (space 43):
// 1 written, 0 nothing to report, -1 without an own address.
int brellan_smp_lifetime_report(norwyn_nand_device *dev);
// Takes the upset counters and reports them (with the addresses the
// controller gives as text through CSR 0x1B04).
void brellan_smp_upset_report(norwyn_nand_device *dev);
// One tick of the monitor at `now` (microseconds).
void brellan_smp_poll(norwyn_nand_device *dev, uint64_t now);
int brellan_smp_monitor_thread(void *dev);
int brellan_smp_monitor_start(norwyn_nand_device *dev);
void brellan_smp_monitor_stop(norwyn_nand_device *dev);
void brellan_smp_monitor_wake(norwyn_nand_device *dev);

int brellan_smp_sensors_show(void *dev, uint32_t limit, kqor_info_data *handle);
// Creates "smp/sensors" under the device's information directory once.
void brellan_smp_info_init(norwyn_nand_device *dev);
void brellan_smp_info_remove(norwyn_nand_device *dev);
