// Device base handle: what the two device classes share.
//
// Register access (map_csr/csr/unmap_csr over a register window) and the
// decoders that turn raw identity data into attributes: the product-
// configuration TLV block, the walk over all identity blocks with the OEM
// fallback from the PCI subsystem vendor, the option-ROM version found in NOR
// flash, the unactivated-firmware record, the upgrade barrier and the
// unactivated-FPGA test. Decoders never fail; data they do not accept leaves
// attributes unset. 0xCAFECAFE is the card's "not set" value.
#pragma once

#include <cstdint>

#include "lib/qor/qor_convert.h"
#include "lib/rux/handles/rux_board.h"

namespace rux {

// A card's register window (controller registers by offset).
class register_window {
 public:
  virtual ~register_window() = default;
  virtual int read32(uint32_t reg, uint32_t *value) = 0;  // 0, or -1 with errno
  virtual int write32(uint32_t reg, uint32_t value) = 0;
};

// Reads NOR flash bytes through the flash port (0x1400 word address,
// 0x1404 data, 0x1408 control: 1 idle, 5 read strobe); 0 or -1.
int nor_read(register_window *regs, uint32_t address, uint8_t *buffer, uint32_t length);

constexpr uint32_t kNotSet = 0xCAFECAFEu;

class hvl_base_handle : public product_handle {
 public:
  virtual const char *location_text() = 0;
  virtual qor_error_code_t map_csr(qor_error_t *err) = 0;
  virtual register_window *csr() = 0;
  virtual qor_error_code_t unmap_csr(qor_error_t *err) = 0;

  // Walks every valid block: type 2 board information, type 3 product
  // configuration, type 1 product identity; then oem from the PCI subsystem
  // vendor when still unknown. True when a type-3 block was found.
  bool apply_identity_blocks(const tlv_image *image, const skip_set &skip);
  // The same walk decoding type-3 blocks only.
  bool apply_config_blocks(const tlv_image *image, const skip_set &skip);
  void decode_product_config(tlv_cursor *cursor, const skip_set &skip);
  // 0, or the error of map_csr / unmap_csr.
  qor_error_code_t load_optrom(qor_error_t *err);
  // 0, or 18 when the record says "not available".
  qor_error_code_t fill_unactivated_versions(const uint32_t words[4]);
  // 0 when the card is older than the upgrade barrier (attributes stored).
  qor_error_code_t fill_barrier_versions(const fw_version &current);
  qor_error_code_t has_unactivated_fpga(bool *out, qor_error_t *err);
};

// Major, minor and micro of a packed version word (10 bits each from bit 20).
void unpack_version(uint32_t word, uint32_t *major, uint32_t *minor, uint32_t *micro);

}  // namespace rux
