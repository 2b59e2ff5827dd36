// Device base handle: product configuration, option ROM, unactivated and
// barrier versions.
#include "lib/rux/handles/rux_hvl_base.h"

#include <cstdio>
#include <cstring>

namespace rux {

namespace {

// An attribute in the skip set keeps whatever value it has; decode_product_config tests this
// before each store.
bool skipped(const skip_set &skip, uint32_t attr) { return skip.count(attr) != 0; }

// Built byte by byte, so the data may be unaligned and the host's byte order does not matter. The
// cast before the shift by 24 keeps a high top byte out of the sign bit of int.
uint32_t le32(const uint8_t *p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24; }
uint16_t le16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }

// At most 16 characters survive. A packed version fits, since its longest text 1023.1023.1023 has
// 14; the option ROM passes full 32-bit words, whose longer texts are cut.
void store_version_text(handle_base *h, uint32_t attr, uint32_t a, uint32_t b, uint32_t c) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%u.%u.%u", a, b, c);
  h->set_cached_string(attr, buf, 16);
}

constexpr uint32_t kFlashAddress = 0x1400, kFlashData = 0x1404, kFlashControl = 0x1408;

}  // namespace

// Bits 30 and 31 are ignored. Example: 0x00100802 gives major 1, minor 2, micro 2.
void unpack_version(uint32_t word, uint32_t *major, uint32_t *minor, uint32_t *micro) {
  *major = (word >> 20) & 0x3FF;
  *minor = (word >> 10) & 0x3FF;
  *micro = word & 0x3FF;
}

// The port delivers two bytes per word, so reading starts at the even address at or below the
// requested one and drops the bytes outside the range. Address 0x1401 with length 2 reads the
// words at 0x1400 and 0x1402 and keeps the second byte of the first and the first byte of the
// second. After a failure the buffer may hold a partial result.
int nor_read(register_window *regs, uint32_t address, uint8_t *buffer, uint32_t length) {
  if (!regs) return -1;
  if (regs->write32(kFlashControl, 1) != 0) return -1;
  int r = 0;
  uint32_t first = address & ~1u;
  for (uint32_t a = first; a < address + length && r == 0; a += 2) {
    uint32_t word = 0;
    // The order matters: set the word address, raise the read strobe, take the data, then go back
    // to idle so that the next word gets a strobe of its own. The first failing access stops the
    // chain.
    if (regs->write32(kFlashAddress, a >> 1) != 0 || regs->write32(kFlashControl, 5) != 0 ||
        regs->read32(kFlashData, &word) != 0 || regs->write32(kFlashControl, 1) != 0) {
      r = -1;
      break;
    }
    uint8_t bytes[2] = {(uint8_t)(word & 0xFF), (uint8_t)((word >> 8) & 0xFF)};
    for (int i = 0; i < 2; ++i)
      if (a + i >= address && a + i < address + length) buffer[a + i - address] = bytes[i];
  }
  // Runs after a failed read as well, so the control register does not stay in its reading mode;
  // its own result does not change the answer.
  regs->write32(kFlashControl, 0);
  return r;
}

// One pass over the records of the cursor's current block. A tag that occurs twice keeps its last
// value, and unknown tags are passed over.
void hvl_base_handle::decode_product_config(tlv_cursor *cursor, const skip_set &skip) {
  uint8_t mask = 0;
  for (const uint8_t *r = tlv_first_record(cursor); r; r = tlv_next_record(cursor)) {
    auto flag = [&](uint32_t attr) {
      if (!skipped(skip, attr)) set_cached_u8(attr, tlv_record_flag(r) ? 1 : 0);
    };
    auto u16 = [&](uint32_t attr) {
      if (!skipped(skip, attr)) set_cached_u16(attr, tlv_record_u16(r));
    };
    switch (tlv_record_tag(r)) {
      // Widened before the multiplication, because the product outgrows 32 bits: a record of
      // 1200000 becomes 1200000000000 bytes.
      case 1: if (!skipped(skip, attr::shipped_capacity_bytes)) set_cached_u64(attr::shipped_capacity_bytes, (uint64_t)tlv_record_u32(r) * 1000000ull); break;
      case 2: if (!skipped(skip, attr::shipped_sector_size_bytes)) set_cached_u32(attr::shipped_sector_size_bytes, tlv_record_u32(r)); break;
      case 3: if (!skipped(skip, attr::rated_endurance_tbytes)) set_cached_u32(attr::rated_endurance_tbytes, tlv_record_u32(r)); break;
      case 4: flag(attr::dual_plane_enabled); break;
      case 5: flag(attr::sm_mode_enabled); break;
      case 6: flag(attr::lifetime_ext_capable); break;
      case 7: flag(attr::lifetime_ext_allow_disable); break;
      case 8: flag(attr::lifetime_ext_allow_enable); break;
      case 9: flag(attr::lifetime_ext_allow_config); break;
      case 11: u16(attr::restricted_range_base); break;
      case 12: u16(attr::restricted_range_extent); break;
      case 13: u16(attr::thermal_threshold_deg_c); break;
      case 15: mask = tlv_record_u8(r); break;
      case 23: if (!skipped(skip, attr::max_overformat_size_bytes)) set_cached_u64(attr::max_overformat_size_bytes, (uint64_t)tlv_record_u32(r) * 1000000ull); break;
      case 24: if (!skipped(skip, attr::virtual_controller_configured_count)) set_cached_u8(attr::virtual_controller_configured_count, tlv_record_u8(r)); break;
      default: break;
    }
  }
  // A missing record means 0 here, but a value cached earlier, for instance from another block, is
  // kept.
  if (!has_cached_u8(attr::dual_plane_enabled) && !skipped(skip, attr::dual_plane_enabled)) set_cached_u8(attr::dual_plane_enabled, 0);
  // Stored after the loop, so a block without tag 15 gives mask 0 and count 0. A mask of 0x0B
  // gives a count of 3.
  if (!skipped(skip, attr::nand_module_mask)) set_cached_u64(attr::nand_module_mask, mask);
  if (!skipped(skip, attr::nand_module_count)) set_cached_u16(attr::nand_module_count, (uint16_t)__builtin_popcount(mask));
}

bool hvl_base_handle::apply_identity_blocks(const tlv_image *image, const skip_set &skip) {
  bool found = false;
  tlv_cursor cursor;
  for (const uint8_t *b = tlv_first_block(image, &cursor); b; b = tlv_next_block(&cursor)) {
    switch (tlv_block_type(b)) {
      case 1: decode_product_identity(&cursor, skip); break;
      case 2: decode_board_info(&cursor, skip); break;
      case 3:
        decode_product_config(&cursor, skip);
        found = true;
        break;
      default: break;
    }
  }
  // Tried after all blocks, so an oem found in the identity data wins. The PCI lookup gets no
  // error record: when it fails, oem stays unset and the walk's answer is unaffected.
  if (!has_cached_u64(attr::oem) && !skipped(skip, attr::oem)) {
    uint16_t vendor = 0;
    uint64_t code = 0;
    if (load_attribute(attr::pci_subsys_vendor_id, nullptr) == 0 && get_cached_u16(attr::pci_subsys_vendor_id, &vendor) && oem_from_pci_vendor(vendor, &code))
      set_cached_u64(attr::oem, code);
  }
  return found;
}

bool hvl_base_handle::apply_config_blocks(const tlv_image *image, const skip_set &skip) {
  bool found = false;
  tlv_cursor cursor;
  for (const uint8_t *b = tlv_first_block(image, &cursor); b; b = tlv_next_block(&cursor)) {
    if (tlv_block_type(b) != 3) continue;
    decode_product_config(&cursor, skip);
    found = true;
  }
  return found;
}

qor_error_code_t hvl_base_handle::load_optrom(qor_error_t *err) {
  register_window *regs = csr();
  bool mapped_here = false;
  if (!regs) {
    qor_error_code_t r = map_csr(err);
    if (r) return r;
    regs = csr();
    mapped_here = true;
  }
  // Every return after the mapping goes through here. A mapping the caller already had is left in
  // place, and the result is 0 unless unmapping fails.
  auto finish = [&]() -> qor_error_code_t { return mapped_here ? unmap_csr(err) : 0; };
  uint32_t config = 0, base = 0;
  // A register that cannot be read counts the same as an absent option ROM: both flags become 0
  // and the load succeeds.
  if (!regs || regs->read32(0x1200, &config) != 0 || (config & 0x7F) != 3 || regs->read32(0x1248, &base) != 0 ||
      base == 0) {
    set_cached_u8(attr::optrom_enabled, 0);
    set_cached_u8(attr::optrom_base_supported, 0);
    return finish();
  }
  // A base register still holding the "not set" value means the default place in flash.
  if (base == kNotSet) base = 0x1E00000;
  set_cached_u8(attr::optrom_base_supported, 1);
  set_cached_u32(attr::optrom_base_addr, base);
  uint8_t header[28];
  // From here on, unreadable or unknown contents end the load without an error; the base
  // attributes stay stored and optrom_enabled stays unset.
  if (nor_read(regs, base, header, sizeof header) != 0) return finish();
  // Both signatures mark a readable image, but 0xAA55 alone counts as enabled, see the end. The
  // offset counts 512-byte units, so the limit of 2047 keeps the version record within 1 MiB of
  // the base.
  uint16_t signature = le16(header), offset = le16(header + 2);
  if ((signature != 0x55AA && signature != 0xAA55) || le32(header + 4) != 0xEF1 || offset > 2047) return finish();
  uint8_t record[24];
  if (nor_read(regs, base + (uint32_t)offset * 512u, record, sizeof record) != 0 || le32(record) != 0xEF10B001u)
    return finish();
  uint32_t major = le32(record + 4), minor = le32(record + 8), micro = le32(record + 12);
  store_version_text(this, attr::optrom_current_version, major, minor, micro);
  set_cached_u32(attr::optrom_current_revision, le32(record + 16));
  set_cached_u32(attr::optrom_current_major_ver, major);
  set_cached_u32(attr::optrom_current_minor_ver, minor);
  set_cached_u32(attr::optrom_current_micro_ver, micro);
  set_cached_u8(attr::optrom_enabled, signature == 0xAA55 ? 1 : 0);
  return finish();
}

qor_error_code_t hvl_base_handle::fill_unactivated_versions(const uint32_t words[4]) {
  // Tested before any store, so a "not set" record leaves every attribute as it was. Words 1 and 2
  // are not looked at.
  if (words[0] == kNotSet || words[3] == kNotSet) return QOR_ERR_NOT_IMPLEMENTED;
  uint32_t major, minor, micro;
  unpack_version(words[0], &major, &minor, &micro);
  set_cached_u32(attr::fpga_unactivated_major_ver, major);
  set_cached_u32(attr::fpga_unactivated_minor_ver, minor);
  set_cached_u32(attr::fpga_unactivated_micro_ver, micro);
  // Firmware and FPGA get the same version and revision, because the record holds a single pair.
  set_cached_u32(attr::fw_unactivated_major_ver, major);
  set_cached_u32(attr::fw_unactivated_minor_ver, minor);
  set_cached_u32(attr::fw_unactivated_micro_ver, micro);
  store_version_text(this, attr::fpga_unactivated_version, major, minor, micro);
  store_version_text(this, attr::fw_unactivated_version, major, minor, micro);
  set_cached_u32(attr::fpga_unactivated_revision, words[3]);
  set_cached_u32(attr::fw_unactivated_revision, words[3]);
  return 0;
}

qor_error_code_t hvl_base_handle::fill_barrier_versions(const fw_version &current) {
  fw_version barrier;
  barrier.major = 1;
  barrier.minor = 2;
  barrier.micro = 2;
  barrier.revision = 17350;
  barrier.format = 2;
  // Any other comparison result stores nothing and returns 1, a plain answer rather than a
  // recorded error. The stored numbers repeat the barrier above, and the version text repeats the
  // four driver numbers, so they must change together.
  if (current.compare(barrier, true) != 1) return 1;
  set_cached_u32(attr::fw_barrier_revision, 17350);
  set_cached_u32(attr::fw_barrier_major_ver, 1);
  set_cached_u32(attr::fw_barrier_minor_ver, 2);
  set_cached_u32(attr::fw_barrier_micro_ver, 2);
  set_cached_u32(attr::driver_barrier_major_ver, 1);
  set_cached_u32(attr::driver_barrier_minor_ver, 2);
  set_cached_u32(attr::driver_barrier_micro_ver, 4);
  set_cached_u32(attr::driver_barrier_build_ver, 0);
  set_cached_string(attr::driver_barrier_version, "1.2.4.0", 32);
  return 0;
}

qor_error_code_t hvl_base_handle::has_unactivated_fpga(bool *out, qor_error_t *err) {
  if (!out) return qor_error_set(QOR_ERR_INVALID_INPUT, 0, err);
  *out = false;
  for (uint32_t attr : {attr::fpga_unactivated_major_ver, attr::fpga_unactivated_micro_ver,
                        attr::fpga_unactivated_minor_ver, attr::fpga_unactivated_revision}) {
    qor_error_code_t r = require_attribute(attr, err);
    if (r) return r;
  }
  uint32_t major = 0, minor = 0, micro = 0, revision = 0;
  // A load can succeed and still leave a value unset, so each read is checked again. The answer
  // needs a non-zero version part and a non-zero revision: 1.2.2 with revision 0 gives false.
  if (!get_cached_u32(attr::fpga_unactivated_major_ver, &major) || !get_cached_u32(attr::fpga_unactivated_minor_ver, &minor) || !get_cached_u32(attr::fpga_unactivated_micro_ver, &micro) ||
      !get_cached_u32(attr::fpga_unactivated_revision, &revision))
    return qor_error_format(QOR_ERR_NOT_AVAILABLE, 0, err, "fpga_unactivated_version");
  *out = (major || minor || micro) && revision;
  return 0;
}

}  // namespace rux
