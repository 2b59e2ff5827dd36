// Error location from the odd syndromes of a binary BCH code: the
// syndrome expansion, the tabular Berlekamp-Massey iteration and the Chien
// search, over the field of qor_gf.h.
//
// brellan_ecc_locator works in a caller-provided work area
// (brellan_ecc_locator_work, carved once at bring-up: no allocation per
// call). Given the t odd syndromes S1, S3, ..., S(2t-1) it derives the even
// ones (S(2i) = S(i)^2), runs the iteration and answers the locator's
// degree L, with the locator's coefficients left in log form in `locator`
// (QOR_GF_LOG_ZERO for a zero coefficient). An all-zero syndrome set gives
// L = 0 (no error). L > t means the errors cannot be located.
//
// brellan_ecc_chien_search finds the roots of a locator of degree L and
// reports each root's error location (the exponent of x, 0 .. n - 1). Only
// locations below `limit` (the shortened code's length N) are searched: a
// root outside the code cannot be an error of the chunk, so such a locator
// finds fewer roots than its degree and the caller treats the chunk as
// undecodable. At most L locations are stored.
#pragma once

#include <cstdint>

#include "kernel/brellan/media/qor_gf.h"

struct brellan_ecc_locator_work {
  uint32_t t;
  uint32_t **elp;     // 2t + 2 rows of 2t + 2 coefficients (field elements)
  uint32_t *disc;     // discrepancies, 2t + 2
  int32_t *degree;    // locator degree per row, 2t + 2
  int32_t *step;      // row index less degree, 2t + 2
  uint32_t *syn;      // S0 .. S(2t) (S0 unused), 2t + 2
};

// Bytes of a work area for t (rows, row pointers and the arrays; 8-aligned).
uint64_t brellan_ecc_locator_bytes(uint32_t t);
// Carves the work area out of `block` (brellan_ecc_locator_bytes(t) bytes)
// and answers the bytes used.
uint64_t brellan_ecc_locator_carve(brellan_ecc_locator_work *w, uint32_t t, uint8_t *block);

// Runs the iteration; `locator` receives t + 1 coefficients in log form.
// Answers L (0 .. 2t).
int brellan_ecc_locator(const qor_gf *gf, brellan_ecc_locator_work *w, const uint32_t *odd_syndromes,
                        uint32_t *locator);

// Roots of the locator (t + 1 log-form coefficients, degree L); answers the
// number found (0 .. L). `scratch` holds L + 1 words.
int brellan_ecc_chien_search(const qor_gf *gf, const uint32_t *locator, int degree, uint32_t limit,
                             uint32_t *locations, uint32_t *scratch);
