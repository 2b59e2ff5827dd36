// Small board devices the driver drives over the two-wire bus: the LED
// driver of the four indicators (0xC4), the power monitor chip on the 12 V
// input (0x80, 16-bit registers MSB first), the board temperature sensor
// (0x98) and the PCIe switch of split cards (0xDE command, 0xDF data). On
// boards with a power management processor the indicators and the power
// figures are reached through it instead.
//
// Each operation takes the adapter mutex "qor_i2s_adapter", selects the
// board switch, runs its transaction and releases the mutex, on the card's
// cache-owning device. Failures: figures read 0 (so the power controller
// sees no load), writes answer -1; nothing is printed.
#pragma once

#include <cstdint>

struct norwyn_nand_device;
struct vart_address;

#define BRELLAN_LED_ADDRESS 0xC4u
#define BRELLAN_POWER_CHIP 0x80u
#define BRELLAN_TEMP_SENSOR 0x98u
#define BRELLAN_PCIE_SWITCH_CMD 0xDEu
#define BRELLAN_PCIE_SWITCH_DATA 0xDFu
#define BRELLAN_POWER_KEY 9u  // peripheral key locating the power monitor

// Indicator states: indicator 0 takes 1 on / 0 off; 1-3 the LED driver's
// selector codes 0 on, 1 off, 2 blink rate 0, 3 blink rate 1.
#define BRELLAN_BEACON_NORMAL 1u
#define BRELLAN_BEACON_ON 2u

void brellan_led_set_psc0(norwyn_nand_device *dev, uint8_t v);
void brellan_led_set_pwm0(norwyn_nand_device *dev, uint8_t v);
void brellan_led_set_psc1(norwyn_nand_device *dev, uint8_t v);
void brellan_led_set_pwm1(norwyn_nand_device *dev, uint8_t v);
// Selector register value of four states.
uint8_t brellan_led_selector(uint8_t s0, uint8_t s1, uint8_t s2, uint8_t s3);
int brellan_led_apply(norwyn_nand_device *dev, uint8_t s0, uint8_t s1, uint8_t s2, uint8_t s3);
// Derives the four states from the activity levels and the slot's
// power-cut flush mode (the beacon overrides them) and applies them when
// they changed.
void brellan_led_set_states(norwyn_nand_device *dev, uint8_t write_level, uint8_t read_level, int override_flag);
void brellan_led_get_states(norwyn_nand_device *dev, uint32_t *s0, uint32_t *s1, uint32_t *s2, uint32_t *s3);
void brellan_led_get_driver_values(norwyn_nand_device *dev, uint8_t out[6]);
// Activity levels (8 bits) of a byte rate and of an erase rate per second.
uint8_t brellan_activity_byte_level(uint64_t bytes);
uint8_t brellan_activity_count_level(uint64_t count);
// Indicator states from the activity since the last update (once a second
// on the slot master from the monitor tick; also at device start and from
// the power-cut flush control while the monitor is not running).
void brellan_activity_update(norwyn_nand_device *dev);
void brellan_activity_tick(norwyn_nand_device *dev, uint64_t now);
// The board microcontroller waits in its boot loader: 0x88 silent, 0x8A
// answering and a 4-byte read of its register 16 succeeding.
bool brellan_smp_boot_mode_probe(norwyn_nand_device *dev);
// External power of boards of kinds 2 and 3: PCIe switch register 0x63C bit 2.
bool brellan_switch_external_power_probe(norwyn_nand_device *dev);
// The board beacon: request 2 asks (answers 1 while beaconing, else 0),
// 1 starts it, anything else stops it; the states are re-applied.
int brellan_board_beacon(norwyn_nand_device *dev, uint32_t *request);

// Power monitor chip.
int brellan_power_chip_write(norwyn_nand_device *dev, uint8_t reg, uint16_t value);
int brellan_power_chip_read(norwyn_nand_device *dev, uint8_t reg, uint16_t *out);
void brellan_power_chip_reset(norwyn_nand_device *dev);
int brellan_power_chip_setup(norwyn_nand_device *dev, uint32_t limit_mw, bool reset);
int brellan_power_chip_set_power_limit(norwyn_nand_device *dev, uint32_t limit_mw);
int brellan_power_chip_get_power_limit(norwyn_nand_device *dev, uint32_t *out);
uint32_t brellan_power_chip_power_mw(norwyn_nand_device *dev);
int32_t brellan_power_chip_current_ma(norwyn_nand_device *dev);
uint32_t brellan_power_chip_bus_mv(norwyn_nand_device *dev);
uint32_t brellan_power_chip_peak_power_mw(norwyn_nand_device *dev);
void brellan_power_chip_bus_peaks_mv(norwyn_nand_device *dev, uint32_t *first, uint32_t *second);
void brellan_power_chip_shunt_peaks_uv(norwyn_nand_device *dev, uint32_t *first, uint32_t *second);
uint32_t brellan_power_chip_shunt_uv(norwyn_nand_device *dev);
int brellan_power_chip_reset_peaks(norwyn_nand_device *dev, uint32_t mask);
bool brellan_power_chip_present(norwyn_nand_device *dev);
bool brellan_power_chip_not_ready(norwyn_nand_device *dev);
uint32_t brellan_power_chip_power_vi_mw(norwyn_nand_device *dev);
// True with the route when the power figures come from a PMP.
bool brellan_power_behind_pmp(norwyn_nand_device *dev, vart_address *route);

// Board temperature sensor: register 0 in degrees C, 0 on failure.
int brellan_temp_sensor_read(norwyn_nand_device *dev);
// PCIe switch register: 0, -1 (null out or a missing data acknowledge),
// -2 (an address not acknowledged).
int brellan_pcie_switch_read(norwyn_nand_device *dev, uint32_t reg, uint8_t out[4]);
