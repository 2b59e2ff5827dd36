// The oldest format's 11-bit BCH code: old_bch.h.
#include "cardsim/oldmedia/old_bch.h"

#include <cstring>

namespace cardsim {

namespace {

constexpr uint32_t kM = 11, kOrder = (1u << kM) - 1;  // 2047
constexpr uint32_t kR = OldBch::kN - OldBch::kK;       // 121 parity bits
constexpr uint32_t kDataWords = OldBch::kDataBytes / 8;  // 28
// The remainder register: bits 0..63 in lo, bits 64..120 in hi.
constexpr uint64_t kHiMask = (uint64_t(1) << (kR - 64)) - 1;

void store_le(uint8_t *p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = uint8_t(v >> (8 * i));
}

}  // namespace

uint32_t OldBch::stored_bit(uint32_t d) {
  const uint32_t q = d + kPad;
  constexpr uint32_t words = kCodewordBytes / 8;
  return (words - 1 - q / 64) * 64 + q % 64;
}

OldBch::OldBch() {
  // alpha^i by repeated doubling modulo the field polynomial.
  std::vector<uint32_t> exp(kOrder);
  uint32_t x = 1;
  for (uint32_t i = 0; i < kOrder; i++) {
    exp[i] = x;
    x <<= 1;
    if (x & (1u << kM)) x ^= kPoly;
  }
  std::vector<uint32_t> log(1u << kM, 0);
  for (uint32_t i = 0; i < kOrder; i++) log[exp[i]] = i;
  auto mul = [&](uint32_t a, uint32_t b) -> uint32_t {
    if (!a || !b) return 0;
    return exp[(log[a] + log[b]) % kOrder];
  };
  // g(x) = product of (x + alpha^i) over the cyclotomic cosets of 1..2t.
  std::vector<bool> root(kOrder, false);
  for (uint32_t i = 1; i <= 2 * kT; i++)
    for (uint32_t j = i % kOrder; !root[j]; j = (2 * j) % kOrder) root[j] = true;
  std::vector<uint32_t> g{1};
  for (uint32_t i = 0; i < kOrder; i++) {
    if (!root[i]) continue;
    std::vector<uint32_t> next(g.size() + 1, 0);
    for (size_t k = 0; k < g.size(); k++) {
      next[k + 1] ^= g[k];
      next[k] ^= mul(g[k], exp[i]);
    }
    g = next;
  }
  // g without its x^121 term, as a 121-bit register value (binary code:
  // every coefficient is 0 or 1).
  uint64_t g_lo = 0, g_hi = 0;
  for (size_t k = 0; k < g.size(); k++) {
    if (!g[k]) continue;
    exponents_.push_back(uint16_t(k));
    if (k < 64)
      g_lo |= uint64_t(1) << k;
    else if (k < kR)
      g_hi |= uint64_t(1) << (k - 64);
  }
  // Byte-at-a-time LFSR: entry i is the register after eight feedback
  // steps with i in its top eight bits and nothing fed in, so feeding a
  // byte is one shift by 8 and one XOR of the entry the top bits and the
  // byte select.
  for (uint32_t i = 0; i < 256; i++) {
    uint64_t lo = 0, hi = uint64_t(i) << (kR - 64 - 8);
    for (int step = 0; step < 8; step++) {
      const bool fb = (hi >> (kR - 64 - 1)) & 1;
      hi = ((hi << 1) | (lo >> 63)) & kHiMask;
      lo <<= 1;
      if (fb) {
        lo ^= g_lo;
        hi ^= g_hi;
      }
    }
    table_[i][0] = lo;
    table_[i][1] = hi;
  }
  uint8_t ones[kDataBytes], cw[kCodewordBytes];
  std::memset(ones, 0xFF, sizeof ones);
  encode_raw(ones, cw);
  for (uint32_t i = 0; i < kCodewordBytes - kDataBytes; i++) mask_[i] = uint8_t(~cw[kDataBytes + i]);
}

void OldBch::encode_raw(const uint8_t *data, uint8_t *codeword) const {
  std::memcpy(codeword, data, kDataBytes);
  // Remainder of x^121 d(x) by g(x), highest data coefficient first: the
  // highest coefficients sit in stored word 0 (bytes 0..7), its bit 63
  // first, so the bytes go in word by word, each word's from byte 7 down
  // to byte 0, every byte most significant bit first.
  uint64_t lo = 0, hi = 0;
  for (uint32_t w = 0; w < kDataWords; w++) {
    for (int b = 7; b >= 0; b--) {
      const uint32_t top = uint32_t(hi >> (kR - 64 - 8)) & 0xFF;
      const uint64_t *t = table_[top ^ data[w * 8 + uint32_t(b)]];
      hi = (((hi << 8) | (lo >> 56)) & kHiMask) ^ t[1];
      lo = (lo << 8) ^ t[0];
    }
  }
  // The coefficient of x^j is logical bit j + 7 (the low 7 pad bits 0):
  // logical word 0 is stored word 29 (bytes 232..239), word 1 stored word
  // 28 (bytes 224..231), each little-endian.
  store_le(codeword + kDataBytes + 8, lo << kPad);
  store_le(codeword + kDataBytes, (hi << kPad) | (lo >> (64 - kPad)));
}

void OldBch::encode(const uint8_t *data, uint8_t *codeword) const {
  encode_raw(data, codeword);
  for (uint32_t i = 0; i < kCodewordBytes - kDataBytes; i++) codeword[kDataBytes + i] ^= mask_[i];
}

}  // namespace cardsim
