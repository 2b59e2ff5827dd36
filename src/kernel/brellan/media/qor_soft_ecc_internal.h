// Internals shared by the codec and its stage modules: division of the
// data by the generator, moving the parity between a codeword buffer and a
// remainder, and the stage modules themselves. Not an interface of the
// media library.
#pragma once

#include <cstdint>

#include "kernel/brellan/media/qor_soft_ecc.h"

// Remainder of x^(n-k) d(x) modulo the generator for the data bits of the
// buffer, as rw words with bit j = coefficient of x^j. scratch: rw words.
void qor_soft_ecc_data_remainder(const qor_soft_ecc *ecc, const uint8_t *codeword, uint64_t *rem);
// The parity bits of the buffer as rw words (bit j = coefficient of x^j);
// scratch: pw words.
void qor_soft_ecc_get_parity(const qor_soft_ecc *ecc, const uint8_t *codeword, uint64_t *parity, uint64_t *scratch);
// Stores rw words of parity into the buffer's parity area (pad bits 0);
// scratch: pw words.
void qor_soft_ecc_put_parity(const qor_soft_ecc *ecc, uint8_t *codeword, const uint64_t *parity, uint64_t *scratch);

extern const qor_soft_ecc_stage_ops qor_soft_ecc_stage_encode;
extern const qor_soft_ecc_stage_ops qor_soft_ecc_stage_erased_mask;
extern const qor_soft_ecc_stage_ops qor_soft_ecc_stage_syndromes;
extern const qor_soft_ecc_stage_ops qor_soft_ecc_stage_key_equation;
extern const qor_soft_ecc_stage_ops qor_soft_ecc_stage_chien;
