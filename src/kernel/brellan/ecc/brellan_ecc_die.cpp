// Attribution of corrected bits to dies (see brellan_ecc_die.h).
#include "kernel/brellan/ecc/brellan_ecc_die.h"

namespace {

// Maps physical bytes of a bank's page to dies and tallies corrected bits per die in 8-bit
// counters. Both counting functions add position / 8 to the chunk start and let brellan_ecc_place
// resolve plane, row and pad. The plain form charges that die at once; the parity form also folds
// whole rows into per-plane parity bytes and charges those to the header pad. Results accumulate
// in the caller's counts array, which is not cleared here.
uint32_t popcount(uint32_t x) { return uint32_t(__builtin_popcount(x)); }

// The i-th set bit of mask (i < popcount(mask)).
uint32_t nth_bit(uint32_t mask, uint32_t i) {
  // For mask 0b1011 and i = 2, bits 0 and 1 use up i and bit 3 is returned.
  for (uint32_t b = 0; b < 32; b++)
    if (mask & (1u << b)) {
      if (i == 0) return b;
      i--;
    }
  return 0;
}

void add(uint8_t *counts, uint32_t die, uint32_t n) {
  if (die >= BRELLAN_ECC_DIES) return;
  // The sum is formed in 32 bits so it can be clamped before narrowing: 250 + 8 gives 255, not 2.
  uint32_t v = counts[die] + n;
  counts[die] = uint8_t(v > 255 ? 255 : v);
}

uint32_t die_of(const brellan_ecc_layout *lay, uint32_t bank, uint32_t plane, uint32_t pad) {
  return (bank * lay->planes + plane) * lay->pads + pad;
}

// Index of the byte's pad among the data pads (0 = first data pad).
bool pad_index(const brellan_ecc_layout *lay, uint32_t bank, uint32_t byte, uint32_t *index) {
  uint32_t dpads = popcount(lay->data_pads[bank]);
  if (!dpads || !lay->plane_bytes) return false;
  if (byte >= lay->plane_bytes * lay->planes) return false;
  *index = (byte % lay->plane_bytes) % dpads;
  return true;
}

void insertion_sort(uint32_t *a, uint32_t n) {
  for (uint32_t i = 1; i < n; i++) {
    uint32_t v = a[i], j = i;
    for (; j > 0 && a[j - 1] > v; j--) a[j] = a[j - 1];
    a[j] = v;
  }
}

}  // namespace

int brellan_ecc_place(const brellan_ecc_layout *lay, uint32_t bank, uint32_t byte, uint32_t substitute,
                      brellan_ecc_place_of *out) {
  if (bank >= lay->banks || bank >= BRELLAN_MAX_BANKS) return -22;
  const uint32_t mask = lay->data_pads[bank];
  const uint32_t dpads = popcount(mask);
  uint32_t idx;
  if (!pad_index(lay, bank, byte, &idx)) return -22;
  const uint32_t plane = byte / lay->plane_bytes;
  const uint32_t rows = lay->plane_bytes / dpads;
  uint32_t pad = nth_bit(mask, idx);
  // The swap comes before die_of, so pad and die both name the header pad while row and plane stay
  // those of the byte.
  if (substitute != BRELLAN_ECC_NO_PAD && pad == substitute) pad = lay->header_pad[bank];
  out->plane = plane;
  // With 16 plane bytes and 8 data pads there are 2 rows per plane; byte 27 is plane 1, offset 11,
  // so row 2 + 1 = 3.
  out->row = plane * rows + (byte % lay->plane_bytes) / dpads;
  out->pad = pad;
  out->die = die_of(lay, bank, plane, pad);
  return 0;
}

uint32_t brellan_ecc_chunk_start(const brellan_ecc_layout *lay, uint32_t in_page) {
  if (!lay->chunk_data_bytes) return 0;
  // The division must come first, as it truncates to a chunk number: with 1024 data bytes in 1100,
  // offset 2500 is chunk 2 and starts at 2200.
  return in_page / lay->chunk_data_bytes * lay->chunk_bytes;
}

int brellan_ecc_count_plain(const brellan_ecc_layout *lay, uint32_t bank, uint32_t chunk_start,
                            const uint32_t *positions, uint32_t k, uint8_t counts[BRELLAN_ECC_DIES]) {
  int rc = 0;
  for (uint32_t i = 0; i < k; i++) {
    brellan_ecc_place_of p;
    if (brellan_ecc_place(lay, bank, chunk_start + positions[i] / 8, BRELLAN_ECC_NO_PAD, &p)) {
      rc = -22;
      continue;
    }
    add(counts, p.die, 1);
  }
  return rc;
}

int brellan_ecc_count_parity(const brellan_ecc_layout *lay, uint32_t bank, uint32_t chunk_start, uint32_t substitute,
                             uint32_t *positions, uint32_t k, uint8_t counts[BRELLAN_ECC_DIES]) {
  if (bank >= lay->banks || bank >= BRELLAN_MAX_BANKS || lay->planes > 8) return -22;
  const uint32_t header = lay->header_pad[bank];
  const uint32_t dpads = popcount(lay->data_pads[bank]);
  // Sorting puts the bits of one row next to each other, which the single running parity below
  // depends on.
  insertion_sort(positions, k);
  // The chunk's first and last rows count as partial when it starts (ends)
  // inside them.
  brellan_ecc_place_of first, last;
  uint32_t first_idx = 0, last_idx = 0;
  const uint32_t end = chunk_start + (lay->chunk_bytes ? lay->chunk_bytes : 1) - 1;
  if (brellan_ecc_place(lay, bank, chunk_start, substitute, &first) || !pad_index(lay, bank, chunk_start, &first_idx))
    return -22;
  // An end outside the page is no error here; the last row is then simply not treated as partial.
  bool have_last = brellan_ecc_place(lay, bank, end, substitute, &last) == 0 && pad_index(lay, bank, end, &last_idx);
  const bool first_partial = first_idx != 0;
  const bool last_partial = have_last && last_idx != dpads - 1;

  uint8_t parity[8] = {};
  // Clearing the bytes here lets the next row start from zero; the limit of 8 planes checked at
  // entry keeps pl inside the array.
  auto flush = [&]() {
    for (uint32_t pl = 0; pl < lay->planes; pl++) {
      if (parity[pl]) add(counts, die_of(lay, bank, pl, header), popcount(parity[pl]));
      parity[pl] = 0;
    }
  };
  int rc = 0;
  bool have_prev = false;
  uint32_t prev_row = 0;
  for (uint32_t i = 0; i < k; i++) {
    brellan_ecc_place_of p;
    if (brellan_ecc_place(lay, bank, chunk_start + positions[i] / 8, substitute, &p)) {
      rc = -22;
      continue;
    }
    const bool partial = (first_partial && p.row == first.row) || (last_partial && have_last && p.row == last.row);
    if (!partial) {
      if (have_prev && p.row != prev_row) flush();
      // Equal bit numbers cancel: bit 3 corrected in two bytes of one row and plane leaves parity
      // 0 and charges the header pad nothing.
      parity[p.plane] ^= uint8_t(1u << (positions[i] % 8));
      have_prev = true;
      prev_row = p.row;
    }
    if (p.pad != header) add(counts, p.die, 1);
  }
  flush();
  return rc;
}
