/*
 * Builds a BCH codec from a code descriptor and runs encode and decode as lists of stages.
 * Creation goes from field to generator polynomial to division tables to stage lists, each step
 * using earlier ones; a failure ends in destroy and a null result. The stages call back into the
 * remainder, parity and position helpers here, which hide the two bit layouts from them. Field and
 * tables are only read after creation, while the stages' work buffers are reused by each
 * operation.
 */
#include "kernel/brellan/media/qor_soft_ecc.h"

#include <cstring>

#include "kernel/brellan/media/qor_soft_ecc_internal.h"
#include "kernel/port/shim/kqor_mem.h"

namespace {

constexpr uint32_t kAlignedC1 = 0xFFFFFFC0u;

uint32_t round_up(uint32_t v, uint32_t a) { return (v + a - 1) / a * a; }

// Takes the host's byte order, so the bit arithmetic relies on a little-endian machine: byte 0
// must land in bits 0-7. The memcpy allows an unaligned p.
uint64_t load64(const uint8_t *p) {
  uint64_t v;
  memcpy(&v, p, 8);
  return v;
}

void store64(uint8_t *p, uint64_t v) { memcpy(p, &v, 8); }

// Left shift of a multiword value by s < 64 bits (words little-endian).
void shl_words(uint64_t *v, uint32_t words, uint32_t s) {
  // For s = 0 the shift by 64 - s would be undefined. The loop runs downwards because each word
  // needs the still unshifted word below it.
  if (s == 0) return;
  for (uint32_t w = words - 1; w > 0; w--) v[w] = (v[w] << s) | (v[w - 1] >> (64 - s));
  v[0] <<= s;
}

void shr_words(uint64_t *v, uint32_t words, uint32_t s) {
  if (s == 0) return;
  for (uint32_t w = 0; w + 1 < words; w++) v[w] = (v[w] >> s) | (v[w + 1] << (64 - s));
  v[words - 1] >>= s;
}

// Clears the bits from index bits up: with bits = 70, word 0 stays whole, word 1 keeps its low 6
// bits and later words become 0.
void mask_bits(uint64_t *v, uint32_t words, uint32_t bits) {
  for (uint32_t w = 0; w < words; w++) {
    uint32_t lo = w * 64;
    if (lo >= bits)
      v[w] = 0;
    else if (bits - lo < 64)
      v[w] &= (1ull << (bits - lo)) - 1;
  }
}

void *zalloc(size_t bytes) {
  void *p = kqor_malloc(bytes);
  if (p) memset(p, 0, bytes);
  return p;
}

// The narrow-sense generator: the product of (x - alpha^c) over every c in
// the cyclotomic cosets of 1 .. 2t. Its coefficients must come out in GF(2)
// and its degree must be n - k; otherwise the descriptor is wrong.
int build_generator(qor_soft_ecc *ecc) {
  const qor_gf *gf = &ecc->gf;
  uint32_t N = gf->order;
  uint8_t *seen = (uint8_t *)zalloc(N);
  uint16_t *g = (uint16_t *)zalloc((ecc->r + 2) * sizeof(uint16_t));
  int rc = -1;
  if (!seen || !g) goto out;
  {
    uint32_t deg = 0;
    g[0] = 1;
    for (uint32_t j = 1; j <= 2 * ecc->t; j++) {
      uint32_t c = j % N;
      // Doubling walks one coset until it closes. With N = 15 and t = 2, j = 1 takes 1, 2, 4, 8
      // and j = 3 takes 3, 6, 12, 9, while j = 2 and j = 4 are already seen: degree 8.
      while (!seen[c]) {
        seen[c] = 1;
        if (deg + 1 > ecc->r) goto out;
        uint32_t root = gf->antilog[c];
        g[deg + 1] = g[deg];
        // Multiplies g by (x + root) in place; going down leaves g[i - 1] at its old value until
        // it has been used.
        for (uint32_t i = deg; i > 0; i--) g[i] = (uint16_t)(g[i - 1] ^ qor_gf_mul(gf, root, g[i]));
        g[0] = (uint16_t)qor_gf_mul(gf, root, g[0]);
        deg++;
        c = (uint32_t)((2ull * c) % N);
      }
    }
    if (deg != ecc->r) goto out;
    ecc->generator_words = (ecc->n + ecc->pad - ecc->k + 63) / 64;
    ecc->generator = (uint64_t *)zalloc(ecc->generator_words * 8);
    if (!ecc->generator) goto out;
    // The leading x^r is counted here but has no bit in generator.
    ecc->generator_terms = 1;
    for (uint32_t i = 0; i < deg; i++) {
      if (g[i] > 1) goto out;
      if (g[i]) {
        ecc->generator[i / 64] |= 1ull << (i % 64);
        ecc->generator_terms++;
      }
    }
    rc = 0;
  }
out:
  if (seen) kqor_free(seen, N);
  if (g) kqor_free(g, (ecc->r + 2) * sizeof(uint16_t));
  return rc;
}

// Division tables, left-aligned: table i, entry v = v(x) x^(r + 8i) mod g(x)
// for i = 0 .. 7. Table 0 by the bit-serial register over the generator
// bits; table i from table i - 1 by one more byte step with zero input.
int build_lfsr_table(qor_soft_ecc *ecc) {
  uint32_t rw = ecc->rw;
  // Distance to left alignment: r = 100 gives rw = 2 and s = 28, which puts x^99 at bit 127.
  uint32_t s = 64 * rw - ecc->r;
  ecc->lfsr_table = (uint64_t *)zalloc(QOR_SOFT_ECC_SLICES * 256ull * rw * 8);
  uint64_t *g = (uint64_t *)zalloc(rw * 8);
  if (!ecc->lfsr_table || !g) {
    if (g) kqor_free(g, rw * 8);
    return -1;
  }
  memcpy(g, ecc->generator, rw * 8);
  mask_bits(g, rw, ecc->r);
  shl_words(g, rw, s);
  for (uint32_t v = 0; v < 256; v++) {
    uint64_t *reg = ecc->lfsr_table + (size_t)v * rw;
    for (int b = 7; b >= 0; b--) {
      // A set feedback bit stands for x^r, which modulo g equals g's lower terms; the shift drops
      // the bit and the XOR adds those terms.
      uint32_t fb = ((v >> b) & 1) ^ (uint32_t)(reg[rw - 1] >> 63);
      shl_words(reg, rw, 1);
      if (fb)
        for (uint32_t w = 0; w < rw; w++) reg[w] ^= g[w];
    }
  }
  for (uint32_t i = 1; i < QOR_SOFT_ECC_SLICES; i++) {
    for (uint32_t v = 0; v < 256; v++) {
      const uint64_t *prev = ecc->lfsr_table + ((size_t)(i - 1) * 256 + v) * rw;
      uint64_t *cur = ecc->lfsr_table + ((size_t)i * 256 + v) * rw;
      memcpy(cur, prev, rw * 8);
      // This byte leaves the register in the shift; its remainder, entry top of table 0, is added
      // back afterwards.
      uint32_t top = (uint32_t)(cur[rw - 1] >> 56);
      shl_words(cur, rw, 8);
      const uint64_t *e = ecc->lfsr_table + (size_t)top * rw;
      for (uint32_t w = 0; w < rw; w++) cur[w] ^= e[w];
    }
  }
  kqor_free(g, rw * 8);
  return 0;
}

void destroy_list(qor_soft_ecc *ecc, qor_soft_ecc_list *list) {
  for (int i = 0; i < list->count; i++) {
    qor_soft_ecc_stage *st = &list->stage[i];
    st->ops->destroy(ecc, st->state, &st->out, i == list->count - 1);
    memset(st, 0, sizeof(*st));
  }
  list->count = -1;
}

int build_list(qor_soft_ecc *ecc, qor_soft_ecc_list *list, const qor_soft_ecc_stage_ops *const *mods, int count) {
  list->count = 0;
  for (int i = 0; i < count; i++) {
    const qor_soft_ecc_stage_ops *ops = mods[i];
    if (!ops || !ops->create || !ops->run || !ops->destroy) return -1;
    qor_soft_ecc_stage *st = &list->stage[i];
    memset(st, 0, sizeof(*st));
    st->ops = ops;
    if (ops->create(ecc, &st->state, &st->out, i == count - 1) != 0) {
      // What the failed create made is its own to free; the stages
      // before it are destroyed with the list.
      memset(st, 0, sizeof(*st));
      return -1;
    }
    list->count = i + 1;
  }
  for (int i = 1; i < count; i++) list->stage[i].in = list->stage[i - 1].out;
  return 0;
}

// Later stages run even after one has returned an error, and only the last result is answered. A
// failing stage must therefore mark its output: the key equation stage stores a failed degree,
// which the Chien stage turns into -1.
int run_list(qor_soft_ecc *ecc, qor_soft_ecc_list *list, const qor_soft_ecc_buf *in, qor_soft_ecc_buf *out) {
  int rc = 0;
  for (int i = 0; i < list->count; i++) {
    qor_soft_ecc_stage *st = &list->stage[i];
    const qor_soft_ecc_buf *src = i == 0 ? in : &list->stage[i - 1].out;
    qor_soft_ecc_buf *dst = i == list->count - 1 ? out : &st->out;
    rc = st->ops->run(ecc, st->state, src, dst);
    st->elapsed = 0;
  }
  return rc;
}

// The mask is the last encode step and the first decode step, and XORing it twice cancels. For
// all-0xFF data with parity p the mask is ~p, so the stored parity p ^ ~p is 0xFF too.
const qor_soft_ecc_stage_ops *const kEncoder[] = {&qor_soft_ecc_stage_encode, &qor_soft_ecc_stage_erased_mask};
const qor_soft_ecc_stage_ops *const kDecoder[] = {&qor_soft_ecc_stage_erased_mask, &qor_soft_ecc_stage_syndromes,
                                                  &qor_soft_ecc_stage_key_equation, &qor_soft_ecc_stage_chien};

qor_soft_ecc *create(const qor_soft_ecc_desc *desc, int layout) {
  if (!desc || desc->k == 0 || desc->k % 8 || desc->n <= desc->k || (desc->n + desc->pad) % 8 || desc->t == 0)
    return nullptr;
  if (layout == QOR_SOFT_ECC_ALIGNED && ((desc->n + desc->pad) % 64 || desc->k % 64)) return nullptr;
  // Smallest m with 2^m >= n; the polynomial must have exactly this degree. n = 16 gives m = 4 but
  // is refused below, since the field's order is only 15.
  uint32_t m = 1;
  while ((1u << m) < desc->n) m++;
  if (m > 16) return nullptr;
  qor_soft_ecc *ecc = (qor_soft_ecc *)zalloc(sizeof(qor_soft_ecc));
  if (!ecc) return nullptr;
  ecc->enc.count = -1;
  ecc->dec.count = -1;
  if (qor_gf_init(&ecc->gf, desc->poly) != 0 || ecc->gf.m != m || desc->n > ecc->gf.order) {
    qor_soft_ecc_destroy(ecc);
    return nullptr;
  }
  ecc->n = desc->n;
  ecc->k = desc->k;
  ecc->t = desc->t;
  ecc->pad = desc->pad;
  ecc->r = desc->n - desc->k;
  ecc->shortened = (1u << m) - desc->n;
  ecc->bytes = (desc->n + desc->pad) / 8;
  ecc->layout = layout;
  if (layout == QOR_SOFT_ECC_ALIGNED) {
    ecc->c1 = kAlignedC1;
    ecc->c2 = 0u - round_up(desc->n + desc->pad, 64);
    ecc->c3 = 0u - round_up(desc->n + desc->pad - desc->k, 64);
  }
  ecc->rw = (ecc->r + 63) / 64;
  ecc->pw = (ecc->r + ecc->pad + 63) / 64;
  // The order matters: the tables are made from the generator, and creating the mask stage already
  // divides a block of 0xFF data, so it needs finished tables.
  if (ecc->r < 8 || 2 * ecc->t > ecc->r || build_generator(ecc) != 0 || build_lfsr_table(ecc) != 0 ||
      build_list(ecc, &ecc->enc, kEncoder, 2) != 0 || build_list(ecc, &ecc->dec, kDecoder, 4) != 0) {
    qor_soft_ecc_destroy(ecc);
    return nullptr;
  }
  return ecc;
}

}  // namespace

void qor_soft_ecc_data_remainder(const qor_soft_ecc *ecc, const uint8_t *cw, uint64_t *rem) {
  const uint32_t rw = ecc->rw;
  const uint64_t *table = ecc->lfsr_table;
  memset(rem, 0, rw * 8);
  // Eight data bytes at a time: X = the register's top 64 bits XOR the
  // next 64 data bits (highest first); the register moves up a word and
  // takes the eight table entries of X's bytes. The lookups do not
  // depend on each other, unlike a byte-serial chain.
  auto step64 = [&](uint64_t data) {
    uint64_t x = rem[rw - 1] ^ data;
    for (uint32_t w = rw - 1; w > 0; w--) rem[w] = rem[w - 1];
    rem[0] = 0;
    for (uint32_t i = 0; i < QOR_SOFT_ECC_SLICES; i++) {
      const uint64_t *e = table + ((size_t)i * 256 + ((x >> (8 * i)) & 0xFF)) * rw;
      for (uint32_t w = 0; w < rw; w++) rem[w] ^= e[w];
    }
  };
  auto step8 = [&](uint8_t byte) {
    // The index needs the top byte before the shifts below discard it.
    uint32_t idx = (uint32_t)(rem[rw - 1] >> 56) ^ byte;
    for (uint32_t w = rw - 1; w > 0; w--) rem[w] = (rem[w] << 8) | (rem[w - 1] >> 56);
    rem[0] <<= 8;
    const uint64_t *e = table + (size_t)idx * rw;
    for (uint32_t w = 0; w < rw; w++) rem[w] ^= e[w];
  };
  const uint32_t data_bytes = ecc->k / 8;
  if (ecc->layout == QOR_SOFT_ECC_PACKED) {
    // Highest coefficient first: the last data byte, bit 7 first, so
    // eight bytes ending at y read as one little-endian word.
    uint32_t y = data_bytes;
    // With 21 data bytes the words at offsets 13 and 5 go first, then bytes 4 down to 0 singly.
    if (ecc->r >= 64)
      for (; y >= 8; y -= 8) step64(load64(cw + y - 8));
    while (y-- > 0) step8(cw[y]);
  } else {
    // Stored word 0 holds the highest coefficients, bit 63 first.
    for (uint32_t w = 0; w < data_bytes / 8; w++) {
      if (ecc->r >= 64) {
        step64(load64(cw + 8 * w));
      } else {
        for (int b = 7; b >= 0; b--) step8(cw[8 * w + b]);
      }
    }
  }
  // Undoes the left alignment, so that bit j is the coefficient of x^j, as in the parity words it
  // is compared with.
  shr_words(rem, rw, 64 * rw - ecc->r);
}

void qor_soft_ecc_get_parity(const qor_soft_ecc *ecc, const uint8_t *cw, uint64_t *parity, uint64_t *scratch) {
  uint32_t pbytes = ecc->bytes - ecc->k / 8;
  memset(scratch, 0, ecc->pw * 8);
  if (ecc->layout == QOR_SOFT_ECC_PACKED) {
    memcpy(scratch, cw + ecc->k / 8, pbytes);
  } else {
    uint32_t W = ecc->bytes / 8;
    // The last stored word holds the lowest coefficients. Creation admits only multiples of 64
    // here, so the parity area is whole words.
    for (uint32_t w = 0; w < pbytes / 8; w++) scratch[w] = load64(cw + 8 * (W - 1 - w));
    // q = j + pad: drop the pad bits below the parity.
    uint32_t pad = ecc->pad;
    // shr_words takes shifts below 64, so whole words go first: pad = 72 moves one word, then
    // shifts by 8.
    while (pad >= 64) {
      memmove(scratch, scratch + 1, (ecc->pw - 1) * 8);
      scratch[ecc->pw - 1] = 0;
      pad -= 64;
    }
    shr_words(scratch, ecc->pw, pad);
  }
  // In the packed layout the pad bits lie above the parity and are cut off here, so a flipped pad
  // bit is not seen as an error.
  mask_bits(scratch, ecc->pw, ecc->r);
  memcpy(parity, scratch, ecc->rw * 8);
}

void qor_soft_ecc_put_parity(const qor_soft_ecc *ecc, uint8_t *cw, const uint64_t *parity, uint64_t *scratch) {
  uint32_t pbytes = ecc->bytes - ecc->k / 8;
  memset(scratch, 0, ecc->pw * 8);
  memcpy(scratch, parity, ecc->rw * 8);
  mask_bits(scratch, ecc->pw, ecc->r);
  if (ecc->layout == QOR_SOFT_ECC_PACKED) {
    memcpy(cw + ecc->k / 8, scratch, pbytes);
  } else {
    // The reverse of the unpacking in get_parity: zero bits enter below the parity to form the
    // pad.
    uint32_t pad = ecc->pad;
    while (pad >= 64) {
      memmove(scratch + 1, scratch, (ecc->pw - 1) * 8);
      scratch[0] = 0;
      pad -= 64;
    }
    shl_words(scratch, ecc->pw, pad);
    uint32_t W = ecc->bytes / 8;
    for (uint32_t w = 0; w < pbytes / 8; w++) store64(cw + 8 * (W - 1 - w), scratch[w]);
  }
}

// Packed with r = 40 and k = 512, x^40 maps to position 0 and x^39 to 551. Aligned, the XOR
// inverts the word number and keeps the low 6 bits, and subtracting c2 adds the buffer's bit
// length: with 256 bits, q = 70 (word 1, bit 6) becomes 134 (word 2, bit 6).
uint32_t qor_soft_ecc_position(const qor_soft_ecc *ecc, uint32_t d) {
  if (ecc->layout == QOR_SOFT_ECC_PACKED) return d >= ecc->r ? d - ecc->r : d + ecc->k;
  uint32_t q = d + ecc->pad;
  return ((q ^ ecc->c1) - ecc->c2) & 0xFFFFu;
}

qor_soft_ecc *qor_soft_ecc_create(const qor_soft_ecc_desc *desc) { return create(desc, QOR_SOFT_ECC_PACKED); }

qor_soft_ecc *qor_soft_ecc_create_aligned(const qor_soft_ecc_desc *desc) { return create(desc, QOR_SOFT_ECC_ALIGNED); }

void qor_soft_ecc_destroy(qor_soft_ecc *ecc) {
  if (!ecc) return;
  destroy_list(ecc, &ecc->dec);
  destroy_list(ecc, &ecc->enc);
  // kqor_free is given the size, so rw and generator_words must still hold their values from the
  // allocation.
  if (ecc->lfsr_table) kqor_free(ecc->lfsr_table, QOR_SOFT_ECC_SLICES * 256ull * ecc->rw * 8);
  if (ecc->generator) kqor_free(ecc->generator, ecc->generator_words * 8);
  qor_gf_free(&ecc->gf);
  kqor_free(ecc, sizeof(*ecc));
}

int qor_soft_ecc_encode(qor_soft_ecc *ecc, const void *data, void *codeword) {
  if (!ecc) return -2;
  qor_soft_ecc_buf in = {(void *)data, 1, ecc->k / 8};
  qor_soft_ecc_buf out = {codeword, 1, ecc->bytes};
  return run_list(ecc, &ecc->enc, &in, &out);
}

int qor_soft_ecc_decode(qor_soft_ecc *ecc, const void *codeword, uint16_t *positions) {
  if (!ecc) return -2;
  // The cast drops const only to fit the buffer type; the first stage copies the codeword into its
  // own output and works there.
  qor_soft_ecc_buf in = {(void *)codeword, 1, ecc->bytes};
  qor_soft_ecc_buf out = {positions, 2, ecc->t};
  return run_list(ecc, &ecc->dec, &in, &out);
}

// An untouched 0xFFFF entry of the positions array is ignored too, as long as the buffer has no
// more than 65535 bits.
void qor_soft_ecc_flip(const qor_soft_ecc *ecc, void *buffer, uint32_t position) {
  if (!ecc || position >= ecc->bytes * 8) return;
  ((uint8_t *)buffer)[position / 8] ^= (uint8_t)(1u << (position % 8));
}

uint32_t qor_soft_ecc_generator_exponents(const qor_soft_ecc *ecc, uint16_t *out, uint32_t max) {
  uint32_t count = 0;
  for (uint32_t e = 0; e <= ecc->r; e++) {
    // x^r has no stored bit, so it is tested first; this also avoids reading past generator when r
    // is a multiple of 64 and pad is 0.
    bool set = e == ecc->r || ((ecc->generator[e / 64] >> (e % 64)) & 1);
    if (!set) continue;
    if (count < max) out[count] = (uint16_t)e;
    // Counts beyond max as well, so a call with max = 0 yields the array size needed.
    count++;
  }
  return count;
}
