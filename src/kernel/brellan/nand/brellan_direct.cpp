/*
 * Drives the flash bus one cycle at a time and builds GET FEATURES and SET FEATURES from those
 * cycles. Command, address and data bytes share one four-write helper and differ only in their
 * control values, while reads have their own strobe. The cycle calls do not switch direct mode
 * themselves; the feature calls turn it on first and off at the end.
 */
#include "kernel/brellan/nand/brellan_direct.h"

#include "kernel/port/shim/kqor_time.h"

namespace {

// Bank field 1 with byte 0xEE gives base 0x10EE0000, so a command's first write is 0x10EE0120.
void cycle(brellan_nand *ch, uint32_t bank, uint8_t byte, const uint32_t (&controls)[4], bool settle) {
  const uint32_t base = (bank << 28) | (uint32_t(byte) << 16);
  for (int i = 0; i < 4; i++) {
    brellan_nand_write(ch, BRELLAN_REG_DIRECT_CYCLE, base | controls[i]);
    if (settle && i == 0) kqor_udelay(10);
  }
}

}  // namespace

void brellan_nand_direct_mode(brellan_nand *ch, bool on) { brellan_nand_write(ch, BRELLAN_REG_DIRECT_MODE, on ? 1u : 0u); }

void brellan_nand_direct_cmd(brellan_nand *ch, uint32_t bank, uint8_t byte) {
  cycle(ch, bank, byte, {0x120, 0x121, 0x120, 0x100}, false);
}

void brellan_nand_direct_addr(brellan_nand *ch, uint32_t bank, uint8_t byte) {
  cycle(ch, bank, byte, {0x110, 0x111, 0x110, 0x100}, false);
}

void brellan_nand_direct_data(brellan_nand *ch, uint32_t bank, uint8_t byte) {
  cycle(ch, bank, byte, {0x100, 0x101, 0x101, 0x100}, true);
}

void brellan_nand_direct_read(brellan_nand *ch, uint32_t bank) {
  const uint32_t b = bank << 28;
  brellan_nand_write(ch, BRELLAN_REG_DIRECT_CYCLE, b);
  kqor_udelay(10);
  for (int i = 0; i < 3; i++) brellan_nand_write(ch, BRELLAN_REG_DIRECT_CYCLE, b | 2u);
  brellan_nand_write(ch, BRELLAN_REG_DIRECT_CYCLE, b);
}

uint8_t brellan_nand_direct_byte(brellan_nand *ch, uint32_t pad) {
  // Pad 5 is read from 0x1788 + 4 = 0x178C and shifted down by 8.
  uint32_t w = brellan_nand_read(ch, BRELLAN_REG_DIRECT_DATA + 4u * (pad / 4u));
  return uint8_t(w >> (8u * (pad % 4u)));
}

uint8_t brellan_nand_get_feature(brellan_nand *ch, uint8_t address) {
  brellan_nand_direct_mode(ch, true);
  brellan_nand_direct_cmd(ch, 1, BRELLAN_NAND_CMD_GET_FEATURE);
  brellan_nand_direct_addr(ch, 1, address);
  brellan_nand_direct_read(ch, 1);
  // Pad 0 is sampled after the first strobe because later strobes replace the data; the three
  // after it clock out the rest of the four-byte answer.
  uint8_t v = brellan_nand_direct_byte(ch, 0);
  for (int i = 0; i < 3; i++) brellan_nand_direct_read(ch, 1);
  brellan_nand_direct_mode(ch, false);
  return v;
}

void brellan_nand_set_feature(brellan_nand *ch, uint8_t address, uint8_t value) {
  (void)brellan_nand_get_feature(ch, address);
  // The get above left direct mode off, so it is switched on again.
  brellan_nand_direct_mode(ch, true);
  for (uint32_t bank = 1; bank <= ch->chip_enables; bank++) {
    brellan_nand_direct_cmd(ch, bank, BRELLAN_NAND_CMD_SET_FEATURE);
    brellan_nand_direct_addr(ch, bank, address);
    brellan_nand_direct_data(ch, bank, value);
    // SET FEATURES takes four parameter bytes; the last three are zero.
    for (int i = 0; i < 3; i++) brellan_nand_direct_data(ch, bank, 0);
  }
  brellan_nand_direct_mode(ch, false);
}

bool brellan_nand_set_feature_verify(brellan_nand *ch, uint8_t address, uint8_t value) {
  brellan_nand_set_feature(ch, address, value);
  return brellan_nand_get_feature(ch, address) == value;
}
