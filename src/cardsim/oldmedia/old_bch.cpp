// The oldest format's 11-bit BCH code: old_bch.h.
#include "cardsim/oldmedia/old_bch.h"

#include <cstring>

namespace cardsim {

namespace {

constexpr uint32_t kM = 11, kOrder = (1u << kM) - 1;  // 2047
constexpr uint32_t kWords = OldBch::kCodewordBytes / 8;  // 30

bool get_bit(const uint8_t *b, uint32_t p) { return (b[p / 8] >> (p % 8)) & 1u; }
void set_bit(uint8_t *b, uint32_t p, bool v) {
  if (v)
    b[p / 8] |= uint8_t(1u << (p % 8));
  else
    b[p / 8] &= uint8_t(~(1u << (p % 8)));
}

}  // namespace

uint32_t OldBch::stored_bit(uint32_t d) {
  const uint32_t q = d + kPad;
  return (kWords - 1 - q / 64) * 64 + q % 64;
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
  g_.resize(g.size());
  for (size_t k = 0; k < g.size(); k++) {
    g_[k] = uint8_t(g[k]);  // binary: every coefficient is 0 or 1
    if (g[k]) exponents_.push_back(uint16_t(k));
  }
  uint8_t ones[kDataBytes], cw[kCodewordBytes];
  std::memset(ones, 0xFF, sizeof ones);
  encode_raw(ones, cw);
  for (uint32_t i = 0; i < kCodewordBytes - kDataBytes; i++) mask_[i] = uint8_t(~cw[kDataBytes + i]);
}

void OldBch::encode_raw(const uint8_t *data, uint8_t *codeword) const {
  const uint32_t r = kN - kK;  // 121
  std::memset(codeword, 0, kCodewordBytes);
  std::memcpy(codeword, data, kDataBytes);
  // Remainder of x^r d(x) by g(x), highest data coefficient first.
  std::vector<uint8_t> rem(r, 0);
  for (int32_t d = int32_t(kN) - 1; d >= int32_t(r); d--) {
    const uint8_t in = uint8_t(get_bit(codeword, stored_bit(uint32_t(d))));
    const uint8_t fb = uint8_t(in ^ rem[r - 1]);
    for (uint32_t j = r - 1; j > 0; j--) rem[j] = uint8_t(rem[j - 1] ^ (fb & g_[j]));
    rem[0] = uint8_t(fb & g_[0]);
  }
  for (uint32_t j = 0; j < r; j++) set_bit(codeword, stored_bit(j), rem[j]);
}

void OldBch::encode(const uint8_t *data, uint8_t *codeword) const {
  encode_raw(data, codeword);
  for (uint32_t i = 0; i < kCodewordBytes - kDataBytes; i++) codeword[kDataBytes + i] ^= mask_[i];
}

}  // namespace cardsim
