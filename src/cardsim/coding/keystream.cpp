// Randomizer keystream and seed words (see keystream.h).
#include "cardsim/coding/keystream.h"

#include <atomic>
#include <cstring>

namespace cardsim {

namespace {

// Eight steps of the register at once. A tap XORed in at step i reaches
// bit 0 only i + 1 + (its bit) steps on, past the eighth when no tap lies
// below bit 7: the eight outputs are the register's low byte as it stands, and
// output bit i (1) adds the taps shifted by the 7 - i steps left after
// it. kByteTaps[b] is the XOR of those for the bits of b.
struct ByteTaps {
  uint16_t t[256];
  constexpr ByteTaps() : t{} {
    for (uint32_t b = 0; b < 256; b++) {
      uint32_t x = 0;
      for (uint32_t i = 0; i < 8; i++)
        if (b & (1u << i)) x ^= uint32_t(kKeystreamTaps) >> (7 - i);
      t[b] = uint16_t(x);
    }
  }
};
constexpr ByteTaps kByteTaps;
static_assert((kKeystreamTaps & 0x7Fu) == 0, "eight steps at once need every tap at bit 7 or above");

}  // namespace

namespace {

void generate(uint16_t seed, uint8_t *data, size_t len, size_t skip, bool xor_into) {
  uint16_t r = uint16_t(0x8000u | (seed & 0x7FFFu));
  auto next_byte = [&r]() {
    const uint8_t out = uint8_t(r);
    r = uint16_t((r >> 8) ^ kByteTaps.t[out]);
    return out;
  };
  for (size_t i = 0; i < skip; i++) next_byte();
  for (size_t i = 0; i < len; i++) data[i] = xor_into ? uint8_t(data[i] ^ next_byte()) : next_byte();
}

// The first kCachedBytes of each seed's stream, made on first use and
// kept for the process (lock-free: a racing second maker frees its own).
// A unit of the card is a chunk's data bytes, within this length.
constexpr size_t kCachedBytes = 1024;
std::atomic<const uint8_t *> g_streams[0x8000];

const uint8_t *cached(uint16_t seed) {
  std::atomic<const uint8_t *> &slot = g_streams[seed & 0x7FFFu];
  const uint8_t *p = slot.load(std::memory_order_acquire);
  if (p) return p;
  uint8_t *made = new uint8_t[kCachedBytes];
  generate(seed, made, kCachedBytes, 0, false);
  if (slot.compare_exchange_strong(p, made, std::memory_order_acq_rel)) return made;
  delete[] made;
  return p;
}

}  // namespace

void keystream_apply(uint16_t seed, uint8_t *data, size_t len, size_t skip) {
  if (skip + len > kCachedBytes) return generate(seed, data, len, skip, true);
  const uint8_t *k = cached(seed) + skip;
  size_t i = 0;
  for (; i + 8 <= len; i += 8) {
    uint64_t a, b;
    std::memcpy(&a, data + i, 8);
    std::memcpy(&b, k + i, 8);
    a ^= b;
    std::memcpy(data + i, &a, 8);
  }
  for (; i < len; i++) data[i] ^= k[i];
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
