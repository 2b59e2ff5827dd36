// The firmware a model card boots from its NOR flash (see nor_boot.h).
#include "cardsim/nor/nor_boot.h"

#include "cardsim/nor/nor_flash.h"

namespace cardsim {

namespace {
// Looks through the boot slots in order and returns the version and revision of the first stamp,
// or found = false. The byte at the lower address is the low half of a word, so the first peek
// must give 'Q' low and 'O' high.
uint32_t word32(const NorFlash &flash, uint32_t at) { return uint32_t(flash.peek(at)) | uint32_t(flash.peek(at + 2)) << 16; }
}  // namespace

NorBootVersion nor_boot_version(const NorFlash &flash) {
  NorBootVersion v;
  for (uint32_t slot : kNorBootSlots) {
    bool match = true;
    for (uint32_t i = 0; i < 8 && match; i += 2) {
      uint16_t w = flash.peek(slot + i);
      match = (w & 0xFF) == uint8_t(kNorBootMagic[i]) && (w >> 8) == uint8_t(kNorBootMagic[i + 1]);
    }
    if (!match) continue;
    v.found = true;
    v.version = word32(flash, slot + 8);
    v.revision = word32(flash, slot + 12);
    v.slot = slot;
    return v;
  }
  return v;
}

}  // namespace cardsim
