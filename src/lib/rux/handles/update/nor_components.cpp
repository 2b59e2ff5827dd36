// The controller image (a raw flash image in the card's NOR flash, or a
// JTAG program played over the JTAG port) and the option ROM in the NOR
// flash (see update_programmers.h).
#include <stdio.h>
#include <string.h>

#include <vector>

#include "lib/rux/handles/update/nor_programmer.h"
#include "lib/rux/handles/update/update_programmers.h"
#include "lib/rux/handles/update/xsvf_player.h"

namespace rux {

namespace {

// Plans and carries out updates of the controller image and the option ROM. The check functions
// compare versions and fill in the plan; the program functions do the writing. For the option ROM,
// optrom_address_check picks the flash address and leaves it in ctx.plan, where write_optrom_area
// takes it, so the check must run first. The version trailer that optrom_flash_image appends is
// what installed_optrom looks for at the next update. Flash reads and writes sit between
// nor_access_enable and nor_access_disable.
constexpr int32_t kJtagFormat = 0, kRawFlashFormat = 1;
constexpr uint32_t kRevisionMask = 0x3FFFFFFF;  // the controller's revisions are 30 bits
constexpr uint32_t kOptromTrailerMagic = 0xEF10B001;
constexpr uint32_t kOptromTrailerBytes = 24, kOptromRound = 16384, kOptromWipeBytes = 65536;

uint16_t le16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
void put32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}

std::string text_of(const fw_version &v) {
  char t[32];
  fw_version_format(v, t, sizeof t);
  return t;
}

bool in_optrom_range(uint64_t a) { return a >= kOptromLow && a <= kOptromHigh; }

// Reads `length` bytes of flash at `address` (flash access enabled).
void flash_bytes(reg_port &port, uint32_t address, uint32_t length, uint8_t *out) {
  // An odd address is read from one byte earlier, on a word boundary. For 24 bytes at an odd
  // address 25 are read, which takes 13 words: (24 + 3) / 2 = 13.
  std::vector<uint16_t> words((length + 3) / 2);
  nor_read(port, address & ~1u, length + (address & 1), words.data());
  const uint8_t *bytes = reinterpret_cast<const uint8_t *>(words.data()) + (address & 1);
  for (uint32_t i = 0; i < length; i++) out[i] = bytes[i];
}

// The version of the option ROM installed at `address`, format -1 when no
// ROM with a trailer is there.
fw_version installed_optrom(reg_port &port, uint32_t address) {
  fw_version v;
  uint8_t head[28];
  nor_access_enable(port);
  flash_bytes(port, address, sizeof head, head);
  uint16_t sig = le16(head);
  uint16_t blocks = le16(head + 2);
  // Accepts the signature in either byte order. The sum is taken in 64 bits and must leave the
  // whole trailer inside the flash before it is read.
  if ((sig == 0xAA55 || sig == 0x55AA) && le32(head + 4) == 0x0EF1 && blocks <= 2047 &&
      uint64_t(address) + blocks * 512u + kOptromTrailerBytes <= kNorBytes) {
    uint8_t t[kOptromTrailerBytes];
    flash_bytes(port, address + blocks * 512u, sizeof t, t);
    if (le32(t) == kOptromTrailerMagic) {
      v.major = le32(t + 4);
      v.minor = le32(t + 8);
      v.micro = le32(t + 12);
      v.revision = le32(t + 16);
      v.format = int32_t(le32(t + 20));
      // An unknown format counts as no installed ROM, so the check plans a write instead of
      // comparing versions.
      if (v.format < 0 || v.format > 2) v.format = -1;
    }
  }
  nor_access_disable(port);
  return v;
}

}  // namespace

qor_error_code_t controller_check(plan_context &ctx, component_plan &c) {
  const card_facts &f = ctx.facts;
  if (f.attached && ctx.request.attached_update && c.part.format == kJtagFormat) return QOR_ERR_FEATURE_NOT_SUPPORTED;
  const fw_version &image = c.part.version;
  if (!(ctx.request.bypass & 2)) {
    // The values must match, except that a card with 11 running major 5 also takes a 39 image of
    // major 6 or 7.
    bool accepted = f.ecc == c.part.ecc ||
                    (f.ecc == 11 && c.part.ecc == 39 && f.current.major == 5 && (image.major == 6 || image.major == 7));
    if (!accepted) return QOR_ERR_FW_ECC_MISMATCH;
  }
  c.before = text_of(f.current);
  c.after = text_of(image);
  ctx.plan.after = image;
  ctx.plan.has_after = true;
  // An image at the card's own version is programmed again only for a
  // virtual-controller change (the other controller kind's image).
  const int newer = fw_version_compare(f.current, image, kRevisionMask);
  // A positive result means the image is newer than the card, so an older image is refused with
  // the same code as an equal one.
  if (newer < 0 || (newer == 0 && !ctx.plan.vc_change)) return QOR_ERR_FW_UP_TO_DATE;
  if (newer == 0) return 0;
  if ((ctx.request.bypass & 4) || !f.has_barrier) return 0;
  // An update may not jump over the barrier: with the barrier at 2, going from 1 to 3 is refused,
  // while 1 to 2 and then 2 to 3 passes.
  if (fw_version_compare(f.barrier, image, kRevisionMask) > 0 && fw_version_compare(f.current, f.barrier, kRevisionMask) > 0)
    return QOR_ERR_FW_UPGRADE_NOT_ALLOWED;
  return 0;
}

qor_error_code_t controller_program(run_context &ctx, component_plan &c, const rux_progress_t *p) {
  if (c.part.format == kJtagFormat) {
    // A JTAG program: played over the card's JTAG port.
    if (xsvf_play_on_port(ctx.port, c.part.data.data(), c.part.size, p, options_of(ctx.options).xsvf) != 0)
      return QOR_ERR_FW_PROGRAMMING_FAILED;
  } else if (c.part.format == kRawFlashFormat) {
    const uint32_t target = ctx.request.nor_address;
    // An unset target skips this check and is passed on as it is.
    if (target != kAddressUnset && nor_check_raw_range(target, c.part.size, ctx.request.force) != 0)
      return QOR_ERR_FW_PROGRAMMING_FAILED;
    nor_access_enable(ctx.port);
    int r = nor_program_image(ctx.port, c.part.data.data(), c.part.size, target, p);
    // Disabled before r is looked at, so a failed write closes flash access too.
    nor_access_disable(ctx.port);
    if (r != 0) return QOR_ERR_FW_PROGRAMMING_FAILED;
  } else {
    fprintf(stderr, "Error: controller image %s has an unknown format (%d).\n", c.part.member.c_str(), c.part.format);
    return QOR_ERR_FW_TYPE_NOT_SUPPORTED;
  }
  const fw_version &v = c.part.version;
  // Reached only after programming succeeded. Each field gets ten bits, so 5.1.3 becomes 0x500000
  // + 0x400 + 3 = 0x500403.
  fw_set_new_version(ctx.port, ((v.major & 0x3FF) << 20 | (v.minor & 0x3FF) << 10 | (v.micro & 0x3FF)) & 0x3FFFFFFF);
  fw_set_new_revision(ctx.port, v.revision);
  return 0;
}

qor_error_code_t optrom_address_check(plan_context &ctx, component_plan *c) {
  uint64_t base = ctx.facts.optrom_base;
  uint32_t fallback = kAddressUnset;
  if (c) {
    // The card's base comes first, then the part's address, then the default; a negative optrom
    // means the part names none.
    if ((base == 0 || base == kOptromPlaceholder) && c->part.optrom >= 0) base = uint64_t(c->part.optrom);
    if (base == 0 || base == kOptromPlaceholder) base = kOptromDefaultAddress;
    // Tested even when the request gives its own address, so a base out of range ends the check
    // either way.
    if (!in_optrom_range(base)) return QOR_ERR_UEFI_NOT_SUPPORTED;
    fallback = uint32_t(base);
  } else if (base == kOptromPlaceholder) {
    fallback = kOptromDefaultAddress;
  } else if (base == 0 || base == kAddressUnset) {
    return QOR_ERR_FW_UP_TO_DATE;  // no option-ROM area to erase
  } else {
    if (!in_optrom_range(base)) return QOR_ERR_UEFI_NOT_SUPPORTED;
    fallback = uint32_t(base);
  }
  uint32_t address = ctx.request.optrom_nor_address != kAddressUnset ? ctx.request.optrom_nor_address : fallback;
  // An unusable address ends the check: nothing is read there.
  if (!in_optrom_range(address)) {
    fprintf(stderr, "Error: option ROM address 0x%08x lies outside 0x%08x-0x%08x.\n", address, kOptromLow, kOptromHigh);
    return QOR_ERR_UEFI_NOT_SUPPORTED;
  }
  ctx.plan.optrom_address = address;
  if (c == nullptr) return 0;
  c->after = text_of(c->part.version);
  // Without a port the plan stops at the address and the target version.
  if (ctx.port == nullptr) return 0;
  fw_version installed = installed_optrom(*ctx.port, address);
  if (installed.format < 0) return 0;
  c->before = text_of(installed);
  return fw_version_compare(installed, c->part.version) > 0 ? 0 : QOR_ERR_FW_UP_TO_DATE;
}

qor_error_code_t optrom_check(plan_context &ctx, component_plan &c) {
  const std::vector<uint8_t> &d = c.part.data;
  if (d.size() >= 8 && le16(d.data()) == 0xAA55 && le32(d.data() + 4) == 0x0EF1) {
    uint32_t blocks = le16(d.data() + 2);
    // The header counts 512-byte blocks, so 128 blocks must come with 65,536 bytes. The trailer is
    // written right after the data, while installed_optrom looks for it after the declared blocks;
    // a mismatch would hide it. Counts of 0x800 and more are not compared.
    if (blocks < 0x800 && blocks * 512u != d.size()) {
      fprintf(stderr, "Error: option ROM %s declares %u bytes but holds %zu.\n", c.part.member.c_str(), blocks * 512u,
              d.size());
      return QOR_ERR_OZK_INVALID;
    }
  }
  return optrom_address_check(ctx, &c);
}

std::vector<uint8_t> optrom_flash_image(const ozk_part &part) {
  // Rounds image plus trailer up to a multiple of 16,384: 65,536 + 24 = 65,560 gives 81,920.
  const size_t length = (part.data.size() + kOptromTrailerBytes + kOptromRound - 1) / kOptromRound * kOptromRound;
  std::vector<uint8_t> out(length, 0xFF);  // erased flash after the trailer
  memcpy(out.data(), part.data.data(), part.data.size());
  uint8_t *t = out.data() + part.data.size();
  const fw_version &v = part.version;
  put32(t, kOptromTrailerMagic);
  put32(t + 4, v.major);
  put32(t + 8, v.minor);
  put32(t + 12, v.micro);
  put32(t + 16, v.revision);
  put32(t + 20, uint32_t(v.format));
  return out;
}

namespace {
qor_error_code_t write_optrom_area(run_context &ctx, const std::vector<uint8_t> &bytes, const rux_progress_t *p) {
  const uint32_t address = ctx.plan.optrom_address;
  // Programming and wiping both pass here, and the range is tested again before flash access is
  // enabled.
  if (!in_optrom_range(address) || nor_check_raw_range(address, uint32_t(bytes.size()), ctx.request.force) != 0)
    return QOR_ERR_UEFI_PROGRAMMING_FAILED;
  nor_access_enable(ctx.port);
  int r = nor_program_image(ctx.port, bytes.data(), uint32_t(bytes.size()), address, p);
  nor_access_disable(ctx.port);
  return r == 0 ? 0 : QOR_ERR_UEFI_PROGRAMMING_FAILED;
}
}  // namespace

qor_error_code_t optrom_program(run_context &ctx, component_plan &c, const rux_progress_t *p) {
  return write_optrom_area(ctx, optrom_flash_image(c.part), p);
}

// Zeros carry no ROM signature, so installed_optrom finds nothing at this address afterwards.
qor_error_code_t optrom_wipe(run_context &ctx, const rux_progress_t *p) {
  return write_optrom_area(ctx, std::vector<uint8_t>(kOptromWipeBytes, 0), p);
}

}  // namespace rux
