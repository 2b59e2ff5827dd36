/*
 * Fills in a switch port's configuration space from the card profile and encodes slot power
 * limits. The constructor's init calls set what the host first reads, while the write and clear
 * masks decide which bits it can change later. Both port kinds share one layout; a downstream port
 * adds the slot registers, whose power field comes from encode_slot_power().
 */
#include "cardsim/board/switch_port.h"

#include "cardsim/core/profile.h"
#include "abi/pci/ids.h"

namespace cardsim {

// Tries the finest unit first and truncates: 75000 mW is too large in units of 1, 10 and 100 mW
// and gives value 75, scale 0; 299 mW gives 29 at scale 2, that is 290 mW. From 256000 mW up the
// result saturates at 255 W.
void encode_slot_power(uint32_t mw, uint32_t *value, uint32_t *scale) {
  static const uint32_t mult[4] = {1000, 100, 10, 1};
  for (int s = 3; s >= 0; s--) {
    if (mw / mult[s] <= 255) {
      *value = mw / mult[s];
      *scale = uint32_t(s);
      return;
    }
  }
  *value = 255;
  *scale = 0;
}

SwitchPort::SwitchPort(Kind kind, const Profile &p) : kind_(kind), cfg_(4096) {
  cfg_.init16(0x00, KQOR_PCI_SWITCH_VENDOR_ID);
  cfg_.init16(0x02, p.bridge_device);
  cfg_.set_write_mask(0x04, 2, 0x0547);
  cfg_.set_clear_mask(0x06, 2, 0xF900);
  cfg_.init8(0x08, 0xAA);
  cfg_.init8(0x09, 0x00);
  cfg_.init8(0x0A, 0x04);  // PCI-to-PCI bridge
  cfg_.init8(0x0B, 0x06);
  cfg_.init8(0x0E, 0x01);  // type-1 header
  cfg_.set_write_mask(0x18, 4, 0x00FFFFFF);  // primary, secondary, subordinate bus
  cfg_.set_write_mask(0x3C, 1, 0xFF);
  cfg_.set_write_mask(0x3E, 2, 0x0FFF);  // bridge control

  cfg_.add_capability(0x01, 0x40, 8);  // power management
  cfg_.init16(0x42, 0x0003);
  cfg_.set_write_mask(0x44, 2, 0x0003);

  const uint32_t c = kPcieCap;
  cfg_.add_capability(0x10, c, 0x3C);
  // The port type sits in bits 4-7, giving 0x52 for an upstream port and 0x162 for a downstream
  // one with its slot bit.
  uint16_t caps = uint16_t(0x2 | (uint32_t(kind) << 4));
  if (kind == DOWNSTREAM) caps |= 0x0100;  // slot implemented
  cfg_.init16(c + 0x02, caps);
  cfg_.init32(c + 0x04, 0x00008001);  // 256-byte payload, role-based error reporting
  cfg_.set_write_mask(c + 0x08, 2, 0x7FFF);
  cfg_.set_clear_mask(c + 0x0A, 2, 0x000F);
  cfg_.init32(c + 0x0C, uint32_t(p.link_speed_max & 0xF) | (uint32_t(p.link_width_max & 0x3F) << 4) |
                            (kind == DOWNSTREAM ? (1u << 20) : 0));  // data-link active reporting
  cfg_.set_write_mask(c + 0x10, 2, 0x0FFF);
  cfg_.init16(c + 0x12, uint16_t((p.link_speed & 0xF) | ((p.link_width & 0x3F) << 4) |
                                 (kind == DOWNSTREAM ? 0x2000 : 0)));
  if (kind == DOWNSTREAM) {
    uint32_t value, scale;
    encode_slot_power(p.bridge_slot_power_mw, &value, &scale);
    cfg_.init32(c + 0x14, (value << 7) | (scale << 15) | (uint32_t(p.slot & 0x1FFF) << 19));
    cfg_.set_write_mask(c + 0x18, 2, 0x1FFF);
    cfg_.set_clear_mask(c + 0x1A, 2, 0x011F);
    // Presence is bit 6, outside the clear mask 0x011F, so a host that clears slot events leaves
    // it set.
    cfg_.init16(c + 0x1A, 0x0040);  // presence detected
  }
}

}  // namespace cardsim
