// A reference evaluator of the card model's check-byte records, for the
// tests and the benchmark: every odd syndrome summed straight from the
// field's power table, one error at a time (S_j = sum of alpha^(j loc) over
// the errors, j odd; a 64-bit product reduced mod n for each), and the
// record's bit packing done bit by bit. Slow and plain on purpose: it is
// what the model's table-driven evaluation is checked and timed against.
#pragma once

#include <cstdint>
#include <vector>

#include "cardsim/coding/checkbytes.h"

namespace checkbyte_ref {

// The reference: the field built from the polynomial, each syndrome of
// each error computed on its own.
struct Reference {
  cardsim::EccParams p;
  uint32_t m = 0, n = 0;
  std::vector<uint32_t> exp;

  explicit Reference(const cardsim::EccParams &params) : p(params) {
    for (uint32_t x = p.poly; x > 1; x >>= 1) m++;
    n = (1u << m) - 1;
    uint32_t a = 1;
    for (uint32_t i = 0; i < n; i++) {
      exp.push_back(a);
      a <<= 1;
      if (a >> m) a ^= p.poly;
    }
  }
  std::vector<uint32_t> syndromes(const std::vector<uint32_t> &positions) const {
    std::vector<uint32_t> s(p.t, 0);
    for (uint32_t v : positions) {
      const uint32_t b = (v & ~63u) + (63u - (v & 63u));
      if (b >= p.code_bits) continue;
      const uint64_t loc = p.code_bits - 1 - b;
      for (uint32_t i = 0; i < p.t; i++) s[i] ^= exp[(uint64_t(2 * i + 1) * loc) % n];
    }
    return s;
  }
  std::vector<uint32_t> record(uint32_t id, const std::vector<uint32_t> &positions) const {
    const uint32_t bytes = ((m * p.t + 7) / 8 + 7) / 8 * 8;
    std::vector<uint32_t> w(1 + bytes / 4, 0);
    w[0] = id & 0xFFFFFFu;
    uint64_t bit = 0;
    for (uint32_t v : syndromes(positions))
      for (uint32_t k = 0; k < m; k++, bit++)
        if ((v >> k) & 1u) w[1 + bit / 32] |= 1u << (bit % 32);
    return w;
  }
};

}  // namespace checkbyte_ref
