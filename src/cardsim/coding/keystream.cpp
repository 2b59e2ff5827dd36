// Randomizer keystream and seed words (see keystream.h).
#include "cardsim/coding/keystream.h"

namespace cardsim {

void keystream_apply(uint16_t seed, uint8_t *data, size_t len, size_t skip) {
  uint16_t r = uint16_t(0x8000u | (seed & 0x7FFFu));
  auto next_byte = [&r]() {
    uint8_t out = 0;
    for (int b = 0; b < 8; b++) {
      const uint16_t bit = r & 1u;
      out |= uint8_t(bit << b);
      r = uint16_t(r >> 1);
      if (bit) r ^= kKeystreamTaps;
    }
    return out;
  };
  for (size_t i = 0; i < skip; i++) next_byte();
  for (size_t i = 0; i < len; i++) data[i] ^= next_byte();
}

SeedUnits seed_units(uint32_t word, uint32_t chunk_bytes, uint32_t level) {
  const bool flag = word & kSeedModeFlag;
  if (level == 0 || chunk_bytes < 8) return {8, 1};
  if (level == 1 && flag) return {chunk_bytes, chunk_bytes / 8};
  return {chunk_bytes, 1};
}

uint64_t SeedStream::pending() const {
  uint64_t sum = 0;
  for (uint32_t w : words_) sum += uint64_t(w & kSeedRunMask) * seed_units(w, chunk_, level_).unit_bytes;
  return sum - at_;
}

size_t SeedStream::apply(uint8_t *data, size_t len) {
  size_t done = 0;
  while (done < len && !words_.empty()) {
    const uint32_t w = words_.front();
    const SeedUnits su = seed_units(w, chunk_, level_);
    const uint64_t total = uint64_t(w & kSeedRunMask) * su.unit_bytes;
    if (at_ >= total) {
      words_.pop_front();
      at_ = 0;
      continue;
    }
    const uint64_t unit = at_ / su.unit_bytes, in_unit = at_ % su.unit_bytes;
    size_t n = size_t(su.unit_bytes - in_unit);
    if (n > len - done) n = len - done;
    if (w & kSeedOn) {
      const uint16_t seed = uint16_t((((w >> 16) & 0x7FFFu) + unit * su.ratio) & 0x7FFFu);
      keystream_apply(seed, data + done, n, size_t(in_unit));
    }
    done += n;
    at_ += n;
  }
  return done;
}

}  // namespace cardsim
