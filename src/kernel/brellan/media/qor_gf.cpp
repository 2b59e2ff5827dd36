/*
 * Builds the log and antilog tables of a binary field by stepping through the powers of alpha; any
 * failure frees what was allocated and leaves the object cleared.
 */
#include "kernel/brellan/media/qor_gf.h"

#include <cstring>

#include "kernel/port/shim/kqor_mem.h"

int qor_gf_init(qor_gf *gf, uint32_t poly) {
  memset(gf, 0, sizeof(*gf));
  uint32_t m = 0;
  for (uint32_t p = poly; p > 1; p >>= 1) m++;
  if (m < 2 || m > 16) return -1;
  uint32_t size = 1u << m;
  gf->m = m;
  gf->order = size - 1;
  gf->poly = poly;
  gf->log = (uint16_t *)kqor_malloc(size * sizeof(uint16_t));
  gf->antilog = (uint16_t *)kqor_malloc(size * sizeof(uint16_t));
  if (!gf->log || !gf->antilog) {
    qor_gf_free(gf);
    return -1;
  }
  // The fill doubles as the "not met yet" mark: real logs stop at N - 1, at most 65534.
  for (uint32_t i = 0; i < size; i++) gf->log[i] = QOR_GF_LOG_ZERO;
  uint32_t a = 1;
  for (uint32_t i = 0; i < gf->order; i++) {
    // alpha^i met twice before i reaches N: alpha does not generate
    // the group, so the polynomial is not primitive.
    if (gf->log[a] != QOR_GF_LOG_ZERO) {
      qor_gf_free(gf);
      return -1;
    }
    gf->antilog[i] = (uint16_t)a;
    gf->log[a] = (uint16_t)i;
    a <<= 1;
    if (a & size) a ^= poly;
  }
  if (a != 1) {
    qor_gf_free(gf);
    return -1;
  }
  gf->antilog[gf->order] = 1;
  return 0;
}

void qor_gf_free(qor_gf *gf) {
  // The sizes handed to kqor_free come from m, so init must set m before it allocates.
  uint32_t size = gf->m ? (1u << gf->m) : 0;
  if (gf->log) kqor_free(gf->log, size * sizeof(uint16_t));
  if (gf->antilog) kqor_free(gf->antilog, size * sizeof(uint16_t));
  memset(gf, 0, sizeof(*gf));
}
