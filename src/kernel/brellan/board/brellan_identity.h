// What the driver takes from a card's board identity: the product name,
// board and adapter serial numbers, the board kind that drives the power
// decisions, rated endurance and lifespan, capacities, NAND and
// equalization tunables, and the checks that put a device into minimal
// mode (minimum driver release, NAND module mask).
//
// brellan_midprom_load_all resets the identity to its defaults and loads
// the PROMs named by the master pipeline's peripheral keys 1 to 3 (adapter
// and main board) and the first of keys 4 to 6 that loads, walking each
// image's blocks 1 to 5. The product identity, product configuration and
// extended configuration blocks are required; a missing one or a record
// out of range fails the load (-1), which device start-up turns into
// minimal mode. Values are read with the TLV record readers, so a record
// shorter than its type reads its leading bytes only.
#pragma once

#include <cstdint>

#include "abi/identity/board_info_tags.h"
#include "kernel/brellan/board/brellan_mid.h"

struct brellan_pipeline;
struct norwyn_nand_device;

#define BRELLAN_ID_TEXT_MAX 128u
#define BRELLAN_EQ_BLOB_MAX 128u

// Presence bits collected over every block of every location.
#define BRELLAN_MID_HAS_PRODUCT 0x1u
#define BRELLAN_MID_HAS_CONTROLLER 0x2u
#define BRELLAN_MID_HAS_ADAPTER 0x4u
#define BRELLAN_MID_HAS_NAND 0x8u
#define BRELLAN_MID_FAILED 0x10u

// Identity values kept in the pipeline (read by the NAND channel set-up,
// equalization, usage history and the lifetime extender).
struct brellan_identity {
  char product_name[BRELLAN_ID_TEXT_MAX + 1];
  char product_text2[BRELLAN_ID_TEXT_MAX + 1];
  char min_driver_version[BRELLAN_ID_TEXT_MAX + 1];
  uint32_t board_kind;  // block 2 tag 3, as the PROM states it
  uint32_t pcie_bandwidth_mbs;
  uint32_t powercut_flush_support;  // largest holdup type below 3 seen, plus one; 0 none
  uint32_t powercut_holdup_type;    // block 2 tag 7 (1: hold-up capacitor fitted)
  uint32_t min_fan_rpm;
  uint32_t default_capacity_mb;     // block 3 tag 1 (millions of bytes)
  uint32_t max_capacity_mb;         // block 3 tag 23
  uint32_t default_sector_size;     // block 3 tag 2
  uint32_t rated_endurance_tb;      // block 3 tag 3 (10^12 bytes)
  uint32_t nand_feature_switch;     // block 3 tag 4 (default 2)
  uint32_t enhanced_mlc;            // block 3 tag 5
  uint8_t lifetime_switches[4];     // block 3 tags 6-9
  uint32_t rated_lifespan_days;     // block 3 tag 10
  uint16_t nand_tunable11, nand_tunable12;
  uint32_t temp_range_c;            // block 3 tag 13 (default 85)
  uint8_t controller_tunable;       // block 3 tag 14 (0xFF none)
  uint8_t nand_module_mask;         // block 3 tag 15 (0 none)
  uint8_t nand_tunable19, nand_tunable22;
  uint16_t nand_tunable20, nand_tunable21;
  uint32_t virtual_controllers;     // block 3 tag 24 (0 none)
  uint32_t nand_feature_word;       // block 5 tag 2
  uint16_t nand_timing[4];          // block 5 tags 3-6
  uint32_t nand_timing_count;
  uint8_t eq_blob[2][BRELLAN_EQ_BLOB_MAX];  // block 5 tags 7, 8
  uint32_t eq_blob_len[2];
  uint32_t retention[3];            // block 5 tags 9-11
  uint16_t read_retry_tunable;      // block 5 tag 14
  uint8_t equalization_switch;      // block 5 tag 15
  uint32_t aging_factor_x100;       // block 5 tag 16 (0 none)
  uint32_t value256;                // a tunable whose default is 256
  uint8_t upgrade_detection;        // an image converted from the MID form was used
  uint32_t presence;                // BRELLAN_MID_HAS_* of the last load
};

// Board kinds whose board serial / adapter serial apply (1..16).
bool brellan_board_serial_applies(uint32_t kind);
bool brellan_adapter_serial_applies(uint32_t kind);
// Power class of a board kind, computed by the board peripherals; a
// placeholder that answers 0 until they set this hook.
extern uint32_t (*brellan_board_power_class)(uint32_t kind);

// The serial-number hash h = h * 257 + c over the text, from 0.
uint64_t brellan_serial_hash(const char *text);
// Compares a "a.b.c" minimum version with this driver's release 3.2.11:
// 1 accepted, 0 refused.
int brellan_min_driver_version_ok(const char *text);

// The identity PROM locations of a card without a power management
// processor: key 1 0xA8 and key 2 0xB0 (adapter PROMs), key 3 0xA0 (main
// board), key 8 0xC4 (LED driver).
void brellan_set_eeprom_peripheral_keys(brellan_pipeline *master);

void brellan_identity_reset(brellan_pipeline *pl, norwyn_nand_device *dev);
int brellan_midprom_load_all(brellan_pipeline *pl, norwyn_nand_device *dev);
int brellan_mid_load_location(brellan_pipeline *pl, const brellan_mid_key *location, norwyn_nand_device *dev,
                              uint32_t *presence);
// Applies every block of one board information image (the core of a
// location load, also used by tests on images that come from elsewhere):
// the number of blocks seen.
int brellan_apply_board_info(brellan_pipeline *pl, norwyn_nand_device *dev, const tlv_image *image,
                             uint32_t *presence);
