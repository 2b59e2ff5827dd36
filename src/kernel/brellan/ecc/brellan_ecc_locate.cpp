// Syndrome expansion, tabular Berlekamp-Massey and Chien search
// (see brellan_ecc_locate.h).
#include "kernel/brellan/ecc/brellan_ecc_locate.h"

#include <cstring>

namespace {

uint64_t align8(uint64_t n) { return (n + 7u) & ~uint64_t(7); }

uint32_t rows_of(uint32_t t) { return 2 * t + 2; }

// Inverse of a nonzero element.
uint32_t gf_inv(const qor_gf *gf, uint32_t a) {
  uint32_t l = gf->log[a];
  return gf->antilog[l == 0 ? 0 : gf->order - l];
}

}  // namespace

uint64_t brellan_ecc_locator_bytes(uint32_t t) {
  const uint64_t r = rows_of(t);
  return align8(r * sizeof(uint32_t *)) + align8(r * r * sizeof(uint32_t)) + 4 * align8(r * sizeof(uint32_t));
}

uint64_t brellan_ecc_locator_carve(brellan_ecc_locator_work *w, uint32_t t, uint8_t *block) {
  const uint64_t r = rows_of(t);
  uint64_t at = 0;
  w->t = t;
  w->elp = reinterpret_cast<uint32_t **>(block + at);
  at += align8(r * sizeof(uint32_t *));
  uint32_t *table = reinterpret_cast<uint32_t *>(block + at);
  at += align8(r * r * sizeof(uint32_t));
  for (uint64_t i = 0; i < r; i++) w->elp[i] = table + i * r;
  w->disc = reinterpret_cast<uint32_t *>(block + at);
  at += align8(r * sizeof(uint32_t));
  w->degree = reinterpret_cast<int32_t *>(block + at);
  at += align8(r * sizeof(uint32_t));
  w->step = reinterpret_cast<int32_t *>(block + at);
  at += align8(r * sizeof(uint32_t));
  w->syn = reinterpret_cast<uint32_t *>(block + at);
  at += align8(r * sizeof(uint32_t));
  return at;
}

int brellan_ecc_locator(const qor_gf *gf, brellan_ecc_locator_work *w, const uint32_t *odd, uint32_t *locator) {
  const uint32_t t = w->t;
  const uint32_t t2 = 2 * t;
  const uint32_t r = rows_of(t);
  uint32_t *S = w->syn;
  S[0] = 0;
  for (uint32_t j = 1; j <= t; j++) S[2 * j - 1] = odd[j - 1] & gf->order;
  // In a field of characteristic 2, S(2i) = S(i)^2; S(i) is known before S(2i).
  for (uint32_t i = 1; i <= t; i++) S[2 * i] = qor_gf_mul(gf, S[i], S[i]);

  // Row u stands for step u - 1: row 0 is the step before the first, with
  // the locator 1 and discrepancy 1; row 1 starts from 1 with discrepancy S1.
  for (uint32_t i = 0; i < r; i++) std::memset(w->elp[i], 0, r * sizeof(uint32_t));
  uint32_t **elp = w->elp;
  uint32_t *d = w->disc;
  int32_t *l = w->degree, *st = w->step;
  elp[0][0] = 1;
  elp[1][0] = 1;
  d[0] = 1;
  d[1] = S[1];
  l[0] = l[1] = 0;
  st[0] = -1;
  st[1] = 0;
  uint32_t u = 0;
  do {
    u++;
    if (d[u] == 0) {
      l[u + 1] = l[u];
      std::memcpy(elp[u + 1], elp[u], r * sizeof(uint32_t));
    } else {
      // The earlier row with a nonzero discrepancy and the largest step.
      uint32_t q = u - 1;
      while (d[q] == 0 && q > 0) q--;
      for (uint32_t j = q; j > 0;) {
        j--;
        if (d[j] != 0 && st[q] < st[j]) q = j;
      }
      const int32_t grown = l[q] + int32_t(u - q);
      l[u + 1] = l[u] > grown ? l[u] : grown;
      std::memcpy(elp[u + 1], elp[u], r * sizeof(uint32_t));
      const uint32_t f = qor_gf_mul(gf, d[u], gf_inv(gf, d[q]));
      for (int32_t i = 0; i <= l[q]; i++)
        if (elp[q][i]) elp[u + 1][uint32_t(i) + u - q] ^= qor_gf_mul(gf, f, elp[q][i]);
    }
    st[u + 1] = int32_t(u) - l[u + 1];
    if (u < t2) {
      uint32_t x = S[u + 1];
      for (int32_t i = 1; i <= l[u + 1]; i++) x ^= qor_gf_mul(gf, S[u + 1 - uint32_t(i)], elp[u + 1][i]);
      d[u + 1] = x;
    }
  } while (u < t2 && l[u + 1] <= int32_t(t));

  const int32_t L = l[u + 1];
  const int32_t keep = L < int32_t(t) ? L : int32_t(t);
  for (uint32_t i = 0; i <= t; i++)
    locator[i] = (int32_t(i) <= keep && elp[u + 1][i]) ? gf->log[elp[u + 1][i]] : QOR_GF_LOG_ZERO;
  return L;
}

int brellan_ecc_chien_search(const qor_gf *gf, const uint32_t *locator, int degree, uint32_t limit,
                             uint32_t *locations, uint32_t *scratch) {
  if (degree <= 0) return 0;
  const uint32_t n = gf->order;
  // Location n - i for i = 1 .. n; only locations below `limit` are errors
  // the chunk can hold, so the search starts at i = n - limit + 1.
  const uint32_t first = limit < n ? n - limit + 1 : 1;
  for (int j = 1; j <= degree; j++) {
    uint32_t c = locator[j];
    scratch[j] = c == QOR_GF_LOG_ZERO ? QOR_GF_LOG_ZERO : uint32_t((uint64_t(c) + uint64_t(j) * (first - 1)) % n);
  }
  int found = 0;
  for (uint32_t i = first; i <= n; i++) {
    uint32_t sum = 1;
    for (int j = 1; j <= degree; j++) {
      if (scratch[j] == QOR_GF_LOG_ZERO) continue;
      scratch[j] = (scratch[j] + uint32_t(j)) % n;
      sum ^= gf->antilog[scratch[j]];
    }
    if (sum == 0) {
      locations[found++] = n - i;
      if (found == degree) break;
    }
  }
  return found;
}
