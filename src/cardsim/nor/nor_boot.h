// The firmware a model card boots from its NOR flash.
//
// A controller image in the flash starts with a boot stamp: the eight bytes
// "QORFWIMG", then the version as the card reports it in register 0x1208
// (major << 20 | minor << 10 | micro, little-endian) and the revision of
// register 0x120C (little-endian). At power-up the card looks for a stamp at
// the primary image slot 0x800000, then at the large-image slot 0x1000000,
// and reports the first one it finds as its running firmware; without a
// stamp it keeps the profile's version. So a controller image written by an
// update is what the card runs after the next start of the host, and not
// before ("reboot to activate").
#pragma once

#include <cstdint>

namespace cardsim {

class NorFlash;

constexpr uint32_t kNorBootSlots[] = {0x800000, 0x1000000};
constexpr char kNorBootMagic[8] = {'Q', 'O', 'R', 'F', 'W', 'I', 'M', 'G'};

struct NorBootVersion {
  bool found = false;
  uint32_t version = 0;   // register 0x1208
  uint32_t revision = 0;  // register 0x120C
  uint32_t slot = 0;
};

// The stamp the card boots from, read directly (no bus cycle).
NorBootVersion nor_boot_version(const NorFlash &flash);

}  // namespace cardsim
