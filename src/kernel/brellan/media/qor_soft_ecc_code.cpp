/*
 * Expands the shared .def list into the descriptor table; the enum expands the same list, so each
 * id indexes its own row.
 */
#include "kernel/brellan/media/qor_soft_ecc_code.h"

const qor_soft_ecc_desc qor_soft_ecc_codes[QOR_SOFT_ECC_CODE_COUNT] = {
#define QOR_SOFT_ECC_CODE(name, n, k, t, poly, pad) {#name, n, k, t, poly, pad},
#include "kernel/brellan/media/qor_soft_ecc_codes.def"
#undef QOR_SOFT_ECC_CODE
};

const qor_soft_ecc_desc *qor_soft_ecc_code(int id) {
  if (id < 0 || id >= QOR_SOFT_ECC_CODE_COUNT) return nullptr;
  return &qor_soft_ecc_codes[id];
}
