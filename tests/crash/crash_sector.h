// Self-describing sectors: every sector the crash workload writes says
// which LBA and which generation it belongs to, and carries a checksum over
// all of its bytes, so a read tells a sector of the right place and age
// from a stale one, a misplaced one, zeros, or garbage.
//
// Layout of a 512-byte sector (little-endian): magic u32, run u32, LBA u64,
// generation u64, filler derived from (run, LBA, generation) up to the last
// 8 bytes, then the FNV-1a 64 checksum of everything before it.
//
// Contract:
// - fill_sector(out, run, lba, gen) writes one sector; gen is never 0.
// - classify(sector, run) answers zero (all bytes 0), garbage (anything
//   that is not a whole sector of this layout and this run, including a
//   sector whose filler does not match its header), or valid with the LBA
//   and generation it names.
#pragma once

#include <cstdint>
#include <string>

namespace crash {

constexpr uint32_t kSectorMagic = 0x48535243u;  // "CRSH"

struct sector_view {
  enum Kind { zero, valid, garbage } kind = garbage;
  uint64_t lba = 0, gen = 0;
};

void fill_sector(uint8_t *out, uint32_t run, uint64_t lba, uint64_t gen);
sector_view classify(const uint8_t *sector, uint32_t run);
std::string describe(const sector_view &v);

}  // namespace crash
