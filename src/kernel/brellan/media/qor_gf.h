// Galois field GF(2^m) of a binary BCH code.
//
// qor_gf_init builds the log and antilog tables of the field whose elements
// are polynomials over GF(2) modulo `poly` (bit i = coefficient of x^i; m is
// the bit length of poly less one, 2 <= m <= 16). alpha = x must generate the
// multiplicative group: a polynomial that is not primitive is refused.
//   antilog[i] = alpha^i for 0 <= i < N = 2^m - 1, antilog[N] = 1;
//   log[antilog[i]] = i, log[0] = 0xFFFF.
// Both tables are allocated from the module heap; qor_gf_free releases them
// and clears the object (safe on a cleared or half-built object). The field
// is read-only after init and may be shared by any number of readers.
#pragma once

#include <cstdint>

#define QOR_GF_LOG_ZERO 0xFFFFu

struct qor_gf {
  uint32_t m;         // degree of the field polynomial
  uint32_t order;     // N = 2^m - 1
  uint32_t poly;      // field polynomial
  uint16_t *log;      // 2^m entries
  uint16_t *antilog;  // N + 1 entries
};

// 0, or -1 (not a primitive polynomial of degree 2..16, or no memory).
int qor_gf_init(qor_gf *gf, uint32_t poly);
void qor_gf_free(qor_gf *gf);

// Product of two field elements.
static inline uint32_t qor_gf_mul(const qor_gf *gf, uint32_t a, uint32_t b) {
  if (a == 0 || b == 0) return 0;
  uint32_t e = (uint32_t)gf->log[a] + gf->log[b];
  if (e >= gf->order) e -= gf->order;
  return gf->antilog[e];
}

// alpha^e for any e >= 0.
static inline uint32_t qor_gf_pow_alpha(const qor_gf *gf, uint64_t e) { return gf->antilog[e % gf->order]; }
