// Code table of the software BCH codec.
//
// One read-only descriptor per binary BCH code the media formats use,
// generated from qor_soft_ecc_codes.def in its order; qor_soft_ecc_code_id
// names each entry. A descriptor says what the code is (lengths, strength,
// field polynomial, buffer pad); the codec derives everything else from it.
#pragma once

#include <cstdint>

enum qor_soft_ecc_code_id {
#define QOR_SOFT_ECC_CODE(name, n, k, t, poly, pad) name,
#include "kernel/brellan/media/qor_soft_ecc_codes.def"
#undef QOR_SOFT_ECC_CODE
  QOR_SOFT_ECC_CODE_COUNT
};

struct qor_soft_ecc_desc {
  const char *name;
  uint32_t n;     // codeword bits
  uint32_t k;     // data bits
  uint32_t t;     // correctable bits
  uint32_t poly;  // primitive polynomial of GF(2^m)
  uint32_t pad;   // bits after the codeword in its buffer
};

extern const qor_soft_ecc_desc qor_soft_ecc_codes[QOR_SOFT_ECC_CODE_COUNT];

// The descriptor of a code, or none for an id outside the table.
const qor_soft_ecc_desc *qor_soft_ecc_code(int id);
