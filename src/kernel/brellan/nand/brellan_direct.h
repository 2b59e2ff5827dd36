// Direct NAND mode: single bus cycles on the flash bus, and the NAND
// features set and read through them.
//
// Register 0x1780 switches direct mode on (1) and off (0). Each bus cycle
// is a series of writes to 0x1784 of (bank << 28) | (byte << 16) | control;
// the bank field is 1-based (field n + 1 addresses chip enable n), and
// callers pass the field value. After a read strobe pad p's byte is byte lane
// p mod 4 of register 0x1788 + 4 x (p / 4), for up to 30 pads.
//
// Direct mode is used only while no request runs on the channel (bring-up
// and part identification); none of these calls takes a lock.
#pragma once

#include <cstdint>

#include "kernel/brellan/nand/brellan_nand.h"

#define BRELLAN_REG_DIRECT_MODE 0x1780u
#define BRELLAN_REG_DIRECT_CYCLE 0x1784u
#define BRELLAN_REG_DIRECT_DATA 0x1788u

#define BRELLAN_NAND_CMD_STATUS 0x70u
#define BRELLAN_NAND_CMD_READ_ID 0x90u
#define BRELLAN_NAND_CMD_GET_FEATURE 0xEEu
#define BRELLAN_NAND_CMD_SET_FEATURE 0xEFu

void brellan_nand_direct_mode(brellan_nand *ch, bool on);
void brellan_nand_direct_cmd(brellan_nand *ch, uint32_t bank, uint8_t byte);
void brellan_nand_direct_addr(brellan_nand *ch, uint32_t bank, uint8_t byte);
void brellan_nand_direct_data(brellan_nand *ch, uint32_t bank, uint8_t byte);
void brellan_nand_direct_read(brellan_nand *ch, uint32_t bank);
// Pad p's byte after the last read strobe (p < 30).
uint8_t brellan_nand_direct_byte(brellan_nand *ch, uint32_t pad);

// GET FEATURES on bank field 1: the byte of pad 0.
uint8_t brellan_nand_get_feature(brellan_nand *ch, uint8_t address);
// SET FEATURES on every chip enable (bank fields 1 .. chip enables), after a
// get of the same address whose answer is ignored.
void brellan_nand_set_feature(brellan_nand *ch, uint8_t address, uint8_t value);
// Set, then get: true when the byte read back equals `value`.
bool brellan_nand_set_feature_verify(brellan_nand *ch, uint8_t address, uint8_t value);
