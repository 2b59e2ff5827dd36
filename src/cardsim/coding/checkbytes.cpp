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

// Row of location loc: lane i (16 bits of word i / 4) is alpha^((2i + 1) loc),
// the exponent stepped by 2 loc mod n instead of multiplied and reduced.
const CheckbyteCode::Table &CheckbyteCode::table() const {
  Table &tb = *table_;
  std::call_once(tb.made, [&] {
    const uint32_t lanes = (p_.t + 3) / 4;
    tb.lanes = lanes;
    tb.rows.assign(size_t(p_.code_bits) * lanes, 0);
    tb.whole.assign(lanes, 0);
    for (uint32_t loc = 0; loc < p_.code_bits; loc++) {
      uint64_t *row = tb.rows.data() + size_t(loc) * lanes;
      const uint32_t step = uint32_t((2 * uint64_t(loc)) % n_);
      uint32_t e = loc % n_;
      for (uint32_t i = 0; i < p_.t; i++) {
        row[i / 4] |= uint64_t(exp_[e]) << (16 * (i % 4));
        e += step;
        if (e >= n_) e -= n_;
      }
      for (uint32_t w = 0; w < lanes; w++) tb.whole[w] ^= row[w];
    }
  });
  return tb;
}

std::vector<uint32_t> CheckbyteCode::odd_syndromes(const std::vector<uint32_t> &positions) const {
  std::vector<uint32_t> s(p_.t, 0);
  if (!ok_ || positions.empty()) return s;  // no error: every syndrome 0
  const Table &tb = table();
  const uint32_t lanes = tb.lanes, nbits = p_.code_bits;
  // Codes of up to 128 syndromes add on the stack.
  uint64_t small[32];
  std::vector<uint64_t> large;
  uint64_t *acc = small;
  if (lanes > 32) {
    large.resize(lanes);
    acc = large.data();
  }
  for (uint32_t w = 0; w < lanes; w++) acc[w] = 0;
  auto add = [&](uint32_t loc) {
    const uint64_t *row = tb.rows.data() + size_t(loc) * lanes;
    for (uint32_t w = 0; w < lanes; w++) acc[w] ^= row[w];
  };
  if (positions.size() <= nbits / 2) {
    for (uint32_t v : positions) {
      const uint32_t b = swap64(v);
      if (b < nbits) add(nbits - 1 - b);
    }
  } else {
    // Dense: the locations each appear an odd number of times, then the
    // cheaper side of the whole codeword.
    std::vector<uint64_t> odd((nbits + 63) / 64, 0);
    for (uint32_t v : positions) {
      const uint32_t b = swap64(v);
      if (b < nbits) odd[(nbits - 1 - b) / 64] ^= uint64_t(1) << ((nbits - 1 - b) % 64);
    }
    uint32_t count = 0;
    for (uint64_t w : odd) count += uint32_t(__builtin_popcountll(w));
    const bool flip = count > nbits / 2;
    if (flip)
      for (uint32_t w = 0; w < lanes; w++) acc[w] = tb.whole[w];
    for (uint32_t loc = 0; loc < nbits; loc++)
      if (((odd[loc / 64] >> (loc % 64)) & 1u) != uint64_t(flip)) add(loc);
  }
  for (uint32_t i = 0; i < p_.t; i++) s[i] = uint32_t(acc[i / 4] >> (16 * (i % 4))) & 0xFFFFu;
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
