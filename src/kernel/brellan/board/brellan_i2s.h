// The card's bit-banged two-wire (I2C) bus.
//
// The controller exposes the bus lines as bits of CSR 0x1010: bit 0 takes
// the lines under software control, bits 1 and 2 drive SCL and SDA (1
// releases the line high), bits 3 and 4 sample SCL and SDA. Every change is
// a read-modify-write of the whole word, always a direct read. Addresses
// are 8-bit with the read bit in bit 0.
//
// One module-wide mutex, "qor_i2s_adapter", serialises the bus of every
// card. A user takes it (brellan_i2s_lock), selects the board switch for its
// pipeline (brellan_i2s_select), runs its transactions and releases it;
// the transactions take no lock themselves and run in thread context only
// (the waits inside are busy waits). Results: 0 success, -1 failure; a
// missing acknowledge ends a transaction at once, after a STOP, and the
// lines are always given back.
#pragma once

#include <cstdint>

#include "kernel/port/shim/kqor_sync.h"

struct brellan_pipeline;
struct norwyn_nand_device;

#define BRELLAN_I2S_LINES 0x1010u
#define BRELLAN_I2S_HW_COMMAND 0x1000u
#define BRELLAN_I2S_HW_STATUS 0x1004u
#define BRELLAN_I2S_OWN 0x1u
#define BRELLAN_I2S_SCL_OUT 0x2u
#define BRELLAN_I2S_SDA_OUT 0x4u
#define BRELLAN_I2S_SCL_IN 0x8u
#define BRELLAN_I2S_SDA_IN 0x10u
#define BRELLAN_I2S_SCL_POLLS 100u
#define BRELLAN_I2S_SWITCH 0xE0u
#define BRELLAN_I2S_SENSOR_MCU 0x88u

extern norwyn_mutex brellan_i2s_adapter_mutex;

void brellan_i2s_lock(brellan_pipeline *pl);
void brellan_i2s_unlock(brellan_pipeline *pl);
int brellan_i2s_trylock(brellan_pipeline *pl);
int brellan_i2s_select(brellan_pipeline *pl, uint8_t device);
// A user-side tool holds the card (register 0x1264 bit 0, a firmware
// update) and drives the bus lines itself: the driver's own users keep off.
bool brellan_i2s_tool_holds(brellan_pipeline *pl);

int brellan_i2s_write_reg(brellan_pipeline *pl, uint8_t address, uint8_t reg, uint8_t value);
int brellan_i2s_read_reg(brellan_pipeline *pl, uint8_t address, uint8_t reg, uint8_t *out);
int brellan_i2s_read_position(brellan_pipeline *pl);

// Controller position of the device's pipeline on its board. The link
// address lookup and the board-sensor read are reached through hooks the
// power management link and the card monitor set; without them the
// switch position (or 0) is used.
int brellan_board_position(norwyn_nand_device *dev, uint32_t kind);
extern int (*brellan_i2s_pmp_route_hook)(brellan_pipeline *pl, uint8_t address[9]);
extern int (*brellan_i2s_sensor_read_hook)(brellan_pipeline *pl, uint8_t address, uint8_t reg, uint8_t *out);

// Bus primitives for peripherals that build longer transactions.
void brellan_i2s_acquire(brellan_pipeline *pl);
void brellan_i2s_start(brellan_pipeline *pl);
void brellan_i2s_stop(brellan_pipeline *pl);
void brellan_i2s_release(brellan_pipeline *pl);
int brellan_i2s_write_byte(brellan_pipeline *pl, uint8_t byte);  // 1 ACK, 0 NACK
int brellan_i2s_read_byte(brellan_pipeline *pl, uint8_t *out, int last);  // 0, -1 for a null out
void brellan_i2s_owner_hook(brellan_pipeline *pl);

// The controller's hardware two-wire engine.
int brellan_i2s_hw_read(brellan_pipeline *pl, uint8_t address, uint8_t reg, uint8_t *out);
int brellan_i2s_hw_write(brellan_pipeline *pl, uint8_t address, uint8_t reg, uint8_t value);
void brellan_i2s_show_lines(brellan_pipeline *pl);
