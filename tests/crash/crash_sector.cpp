/*
 * Fills sectors whose content follows wholly from run, LBA and generation, and judges sectors read
 * back. Filling goes header, filler, checksum; the checksum comes last because it covers the other
 * two. Judging rebuilds the filler from the header found in the sector, so both sides must keep
 * using the same filler routine.
 */
#include "crash_sector.h"

#include <cstring>

#include "crash_driver.h"

namespace crash {

namespace {

constexpr size_t kHeader = 24, kSum = 8;

uint64_t fnv1a(const uint8_t *p, size_t n) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 0x100000001b3ull;
  return h;
}

uint64_t mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ull;
  return x ^ (x >> 33);
}

// Chains mix from a seed of all three values, 8 bytes a step. Offsets run from 24 to below 504,
// which is 60 whole words, so no copy spills into the checksum.
void filler(uint8_t *out, uint32_t run, uint64_t lba, uint64_t gen) {
  uint64_t s = mix(lba * 0x9E3779B97F4A7C15ull ^ gen ^ (uint64_t(run) << 40));
  for (size_t i = kHeader; i < kSectorBytes - kSum; i += 8) {
    s = mix(s + 0x9E3779B97F4A7C15ull);
    std::memcpy(out + i, &s, 8);
  }
}

}  // namespace

void fill_sector(uint8_t *out, uint32_t run, uint64_t lba, uint64_t gen) {
  std::memcpy(out, &kSectorMagic, 4);
  std::memcpy(out + 4, &run, 4);
  std::memcpy(out + 8, &lba, 8);
  std::memcpy(out + 16, &gen, 8);
  filler(out, run, lba, gen);
  const uint64_t sum = fnv1a(out, kSectorBytes - kSum);
  std::memcpy(out + kSectorBytes - kSum, &sum, 8);
}

sector_view classify(const uint8_t *s, uint32_t run) {
  sector_view v;
  bool all_zero = true;
  for (size_t i = 0; i < kSectorBytes && all_zero; i++) all_zero = s[i] == 0;
  if (all_zero) {
    v.kind = sector_view::zero;
    return v;
  }
  uint32_t magic, r;
  uint64_t sum;
  std::memcpy(&magic, s, 4);
  std::memcpy(&r, s + 4, 4);
  std::memcpy(&v.lba, s + 8, 8);
  std::memcpy(&v.gen, s + 16, 8);
  std::memcpy(&sum, s + kSectorBytes - kSum, 8);
  // On these returns kind stays garbage although lba and gen already hold the raw header bytes, so
  // callers must look at kind first.
  if (magic != kSectorMagic || r != run || v.gen == 0 || sum != fnv1a(s, kSectorBytes - kSum)) return v;
  uint8_t expect[kSectorBytes];
  filler(expect, run, v.lba, v.gen);
  if (std::memcmp(expect + kHeader, s + kHeader, kSectorBytes - kHeader - kSum) != 0) return v;
  v.kind = sector_view::valid;
  return v;
}

std::string describe(const sector_view &v) {
  switch (v.kind) {
    case sector_view::zero: return "zeros";
    case sector_view::valid: return "LBA " + std::to_string(v.lba) + " generation " + std::to_string(v.gen);
    default: return "garbage";
  }
}

}  // namespace crash
