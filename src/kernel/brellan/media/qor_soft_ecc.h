// Software BCH codec: systematic encoding and bounded-distance decoding of
// one binary BCH code (qor_soft_ecc_code.h) over a byte buffer.
//
// Codeword buffer: (n + pad) / 8 bytes; data in the first k / 8 bytes,
// parity in the rest. Bit b of byte y is stored position 8y + b.
//   packed layout:  position i < k holds the coefficient of x^(n-k+i),
//                   position k + j holds the coefficient of x^j (parity);
//                   the pad bits follow the codeword.
//   aligned layout: the buffer is read as little-endian 64-bit words; the
//                   coefficient of x^d lives at q = d + pad counted over the
//                   words in reverse order (word w of q is stored word
//                   W - 1 - w, bit order inside a word kept), so the pad
//                   bits are the low bits of the last word. Needs n + pad
//                   and k to be multiples of 64; other codes are refused.
// Encoding adds the erased-page mask to the parity, so that an all-0xFF
// buffer (an erased area) is a valid codeword; decoding removes it.
//
// Encoding and decoding each run a list of stages (create/run/destroy
// modules): encode = [encode, erased-page mask]; decode = [erased-page
// mask, syndromes, key equation (inversionless Berlekamp-Massey), Chien
// search]. Every table and work buffer is made at create: encode and
// decode allocate nothing. A codec is not reentrant: one operation at a
// time per codec.
//
// Decode results: 0..t = number of bit errors found, their stored
// positions written to the caller's array (t u16 entries, which the caller
// initialises to 0xFFFF; entries past the count are left alone); -1 = not
// correctable (more than t errors seen, including a locator whose roots
// fall outside the shortened code): nothing is written; -2 = no codec. The
// codeword itself is never changed; qor_soft_ecc_flip applies a position.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel/brellan/media/qor_gf.h"
#include "kernel/brellan/media/qor_soft_ecc_code.h"

struct qor_soft_ecc;

// A stage's buffer: element size and count describe what ptr holds.
struct qor_soft_ecc_buf {
  void *ptr;
  uint32_t elem_size;
  uint32_t count;
};

// A stage module. create makes the stage's state and, unless the stage is
// the last of its list (whose output is the caller's buffer), its output
// buffer; 0 or -1. run answers the stage's result; the list's result is
// that of its last stage.
struct qor_soft_ecc_stage_ops {
  const char *name;
  int (*create)(qor_soft_ecc *ecc, void **state, qor_soft_ecc_buf *out, int last);
  int (*run)(qor_soft_ecc *ecc, void *state, const qor_soft_ecc_buf *in, qor_soft_ecc_buf *out);
  void (*destroy)(qor_soft_ecc *ecc, void *state, qor_soft_ecc_buf *out, int last);
};

struct qor_soft_ecc_stage {
  uint64_t elapsed;  // time of the last run (the clock source answers 0)
  qor_soft_ecc_buf in;
  qor_soft_ecc_buf out;
  void *state;
  const qor_soft_ecc_stage_ops *ops;
};

#define QOR_SOFT_ECC_MAX_STAGES 4
#define QOR_SOFT_ECC_SLICES 8

struct qor_soft_ecc_list {
  int count;  // -1 while not built
  qor_soft_ecc_stage stage[QOR_SOFT_ECC_MAX_STAGES];
};

enum qor_soft_ecc_layout { QOR_SOFT_ECC_PACKED = 0, QOR_SOFT_ECC_ALIGNED = 1 };

struct qor_soft_ecc {
  uint32_t n, k, t, pad;
  uint32_t r;          // parity bits, n - k
  uint32_t shortened;  // 2^m - n
  uint32_t bytes;      // buffer bytes, (n + pad) / 8
  int layout;
  uint32_t c1, c2, c3;  // layout transform (all 0 when packed)
  qor_gf gf;
  // Generator polynomial as a bit string of n + pad - k bits: bit e set
  // for every term x^e below x^(n-k).
  uint64_t *generator;
  uint32_t generator_words;
  uint32_t generator_terms;  // nonzero coefficients, x^(n-k) included
  // Division by the generator eight bytes at a time: eight tables of 256
  // entries of rw words, the remainder held left-aligned (x^(r-1) at bit
  // 63 of the top word).
  uint32_t rw;
  uint32_t pw;           // words of the parity area including its pad bits
  uint64_t *lfsr_table;  // QOR_SOFT_ECC_SLICES * 256 * rw words
  qor_soft_ecc_list enc;
  qor_soft_ecc_list dec;
};

qor_soft_ecc *qor_soft_ecc_create(const qor_soft_ecc_desc *desc);
qor_soft_ecc *qor_soft_ecc_create_aligned(const qor_soft_ecc_desc *desc);
void qor_soft_ecc_destroy(qor_soft_ecc *ecc);

// data: k / 8 bytes (the first k / 8 bytes of the codeword); codeword:
// (n + pad) / 8 bytes, may be the same buffer as data. 0, or -2.
int qor_soft_ecc_encode(qor_soft_ecc *ecc, const void *data, void *codeword);
int qor_soft_ecc_decode(qor_soft_ecc *ecc, const void *codeword, uint16_t *positions);
// Flips the bit at a stored position reported by decode; positions past
// the buffer are ignored.
void qor_soft_ecc_flip(const qor_soft_ecc *ecc, void *buffer, uint32_t position);

// Exponents of the generator's nonzero terms, ascending, ending with n - k.
// Answers the number of terms; writes at most max of them.
uint32_t qor_soft_ecc_generator_exponents(const qor_soft_ecc *ecc, uint16_t *out, uint32_t max);

// Stored position of the coefficient of x^d (0 <= d < n) in the codec's
// layout.
uint32_t qor_soft_ecc_position(const qor_soft_ecc *ecc, uint32_t d);
