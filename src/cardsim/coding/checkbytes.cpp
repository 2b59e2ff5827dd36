// Check-byte records from error locations (see checkbytes.h).
#include "cardsim/coding/checkbytes.h"

namespace cardsim {

CheckbyteCode::CheckbyteCode(const EccParams &p) : p_(p) {
  uint32_t bits = 0;
  for (uint32_t x = p.poly; x; x >>= 1) bits++;
  if (bits < 3 || bits > 17 || p.t == 0) return;
  m_ = bits - 1;
  n_ = (1u << m_) - 1;
  if (p.code_bits == 0 || p.code_bits > n_) return;
  exp_.resize(n_);
  uint32_t a = 1;
  for (uint32_t i = 0; i < n_; i++) {
    if (i > 0 && a == 1) return;  // alpha's order is below n: not primitive
    exp_[i] = a;
    a <<= 1;
    if (a >> m_) a ^= p.poly;
  }
  ok_ = a == 1;
}

uint32_t CheckbyteCode::record_bytes() const {
  uint32_t bytes = (m_ * p_.t + 7) / 8;
  return (bytes + 7) / 8 * 8;
}

std::vector<uint32_t> CheckbyteCode::odd_syndromes(const std::vector<uint32_t> &positions) const {
  std::vector<uint32_t> s(p_.t, 0);
  if (!ok_) return s;
  for (uint32_t v : positions) {
    const uint32_t b = swap64(v);
    if (b >= p_.code_bits) continue;
    const uint64_t loc = p_.code_bits - 1 - b;
    for (uint32_t i = 0; i < p_.t; i++) s[i] ^= exp_[(uint64_t(2 * i + 1) * loc) % n_];
  }
  return s;
}

std::vector<uint32_t> CheckbyteCode::record(uint32_t chunk_id, const std::vector<uint32_t> &positions) const {
  std::vector<uint32_t> words(1 + record_bytes() / 4, 0);
  words[0] = chunk_id & 0xFFFFFFu;
  const std::vector<uint32_t> s = odd_syndromes(positions);
  uint64_t bit = 0;
  for (uint32_t v : s)
    for (uint32_t b = 0; b < m_; b++, bit++)
      if ((v >> b) & 1u) words[1 + bit / 32] |= 1u << (bit % 32);
  return words;
}

}  // namespace cardsim
