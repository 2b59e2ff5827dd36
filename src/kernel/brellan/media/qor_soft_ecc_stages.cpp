// The stage modules of the software BCH codec.
#include <cstring>

#include "kernel/brellan/media/qor_soft_ecc_internal.h"
#include "kernel/port/shim/kqor_mem.h"

namespace {

void *zalloc(size_t bytes) {
  void *p = kqor_malloc(bytes);
  if (p) memset(p, 0, bytes);
  return p;
}

void zfree(void *p, size_t bytes) {
  if (p) kqor_free(p, bytes);
}

int make_out(qor_soft_ecc_buf *out, uint32_t elem, uint32_t count, int last) {
  if (last) return 0;
  out->ptr = zalloc((size_t)elem * count);
  if (!out->ptr) return -1;
  out->elem_size = elem;
  out->count = count;
  return 0;
}

void free_out(qor_soft_ecc_buf *out, int last) {
  if (!last) zfree(out->ptr, (size_t)out->elem_size * out->count);
  out->ptr = nullptr;
}

// ---- encode: data bits, then the remainder of x^(n-k) d(x) by g(x) ----

struct encode_state {
  uint64_t *rem;      // rw words
  uint64_t *scratch;  // pw words
  uint32_t rw, pw;
};

int encode_create(qor_soft_ecc *ecc, void **state, qor_soft_ecc_buf *out, int last) {
  encode_state *s = (encode_state *)zalloc(sizeof(*s));
  if (!s) return -1;
  s->rw = ecc->rw;
  s->pw = ecc->pw;
  s->rem = (uint64_t *)zalloc(s->rw * 8);
  s->scratch = (uint64_t *)zalloc(s->pw * 8);
  if (!s->rem || !s->scratch || make_out(out, 1, ecc->bytes, last) != 0) {
    zfree(s->rem, s->rw * 8);
    zfree(s->scratch, s->pw * 8);
    zfree(s, sizeof(*s));
    return -1;
  }
  *state = s;
  return 0;
}

int encode_run(qor_soft_ecc *ecc, void *state, const qor_soft_ecc_buf *in, qor_soft_ecc_buf *out) {
  encode_state *s = (encode_state *)state;
  uint8_t *cw = (uint8_t *)out->ptr;
  if (cw != in->ptr) memmove(cw, in->ptr, ecc->k / 8);
  qor_soft_ecc_data_remainder(ecc, cw, s->rem);
  qor_soft_ecc_put_parity(ecc, cw, s->rem, s->scratch);
  return 0;
}

void encode_destroy(qor_soft_ecc *ecc, void *state, qor_soft_ecc_buf *out, int last) {
  encode_state *s = (encode_state *)state;
  if (s) {
    zfree(s->rem, s->rw * 8);
    zfree(s->scratch, s->pw * 8);
    zfree(s, sizeof(*s));
  }
  free_out(out, last);
}

// ---- erased-page mask: XOR of the parity bytes with the complement of
// the parity of all-0xFF data, so that an erased area is a codeword ----

struct mask_state {
  uint8_t *mask;  // parity bytes
  uint32_t offset, len;
};

int mask_create(qor_soft_ecc *ecc, void **state, qor_soft_ecc_buf *out, int last) {
  mask_state *s = (mask_state *)zalloc(sizeof(*s));
  if (!s) return -1;
  s->offset = ecc->k / 8;
  s->len = ecc->bytes - s->offset;
  s->mask = (uint8_t *)zalloc(s->len);
  uint8_t *cw = (uint8_t *)zalloc(ecc->bytes);
  uint64_t *rem = (uint64_t *)zalloc(ecc->rw * 8);
  uint64_t *scratch = (uint64_t *)zalloc(ecc->pw * 8);
  int rc = -1;
  if (s->mask && cw && rem && scratch && make_out(out, 1, ecc->bytes, last) == 0) {
    memset(cw, 0xFF, s->offset);
    qor_soft_ecc_data_remainder(ecc, cw, rem);
    qor_soft_ecc_put_parity(ecc, cw, rem, scratch);
    for (uint32_t i = 0; i < s->len; i++) s->mask[i] = (uint8_t)~cw[s->offset + i];
    rc = 0;
  }
  zfree(cw, ecc->bytes);
  zfree(rem, ecc->rw * 8);
  zfree(scratch, ecc->pw * 8);
  if (rc != 0) {
    zfree(s->mask, s->len);
    zfree(s, sizeof(*s));
    return -1;
  }
  *state = s;
  return 0;
}

int mask_run(qor_soft_ecc *ecc, void *state, const qor_soft_ecc_buf *in, qor_soft_ecc_buf *out) {
  mask_state *s = (mask_state *)state;
  uint8_t *dst = (uint8_t *)out->ptr;
  if (dst != in->ptr) memmove(dst, in->ptr, ecc->bytes);
  for (uint32_t i = 0; i < s->len; i++) dst[s->offset + i] ^= s->mask[i];
  return 0;
}

void mask_destroy(qor_soft_ecc *ecc, void *state, qor_soft_ecc_buf *out, int last) {
  mask_state *s = (mask_state *)state;
  if (s) {
    zfree(s->mask, s->len);
    zfree(s, sizeof(*s));
  }
  free_out(out, last);
}

// ---- syndromes S_1 .. S_2t ----
// The received word's remainder by g(x) is zero exactly when every
// syndrome is (g's roots are alpha^1 .. alpha^2t), which settles a clean
// codeword with one division. Otherwise S_j = rem(alpha^j): the odd ones
// from the remainder's terms, S_2i = S_i^2.
// Output: u32[2t + 1]; entry 0 = nonzero syndromes (0 = clean), entry j = S_j.

struct syndrome_state {
  uint64_t *rem, *parity, *scratch;
  uint32_t rw, pw;
};

int syndrome_create(qor_soft_ecc *ecc, void **state, qor_soft_ecc_buf *out, int last) {
  syndrome_state *s = (syndrome_state *)zalloc(sizeof(*s));
  if (!s) return -1;
  s->rw = ecc->rw;
  s->pw = ecc->pw;
  s->rem = (uint64_t *)zalloc(s->rw * 8);
  s->parity = (uint64_t *)zalloc(s->rw * 8);
  s->scratch = (uint64_t *)zalloc(s->pw * 8);
  if (!s->rem || !s->parity || !s->scratch || make_out(out, 4, 2 * ecc->t + 1, last) != 0) {
    zfree(s->rem, s->rw * 8);
    zfree(s->parity, s->rw * 8);
    zfree(s->scratch, s->pw * 8);
    zfree(s, sizeof(*s));
    return -1;
  }
  *state = s;
  return 0;
}

int syndrome_run(qor_soft_ecc *ecc, void *state, const qor_soft_ecc_buf *in, qor_soft_ecc_buf *out) {
  syndrome_state *s = (syndrome_state *)state;
  uint32_t *S = (uint32_t *)out->ptr;
  const uint32_t t2 = 2 * ecc->t;
  const uint8_t *cw = (const uint8_t *)in->ptr;
  qor_soft_ecc_data_remainder(ecc, cw, s->rem);
  qor_soft_ecc_get_parity(ecc, cw, s->parity, s->scratch);
  uint64_t any = 0;
  for (uint32_t w = 0; w < s->rw; w++) {
    s->rem[w] ^= s->parity[w];
    any |= s->rem[w];
  }
  memset(S, 0, (t2 + 1) * sizeof(uint32_t));
  if (!any) return 0;
  const qor_gf *gf = &ecc->gf;
  const uint32_t N = gf->order;
  for (uint32_t w = 0; w < s->rw; w++) {
    for (uint64_t bits = s->rem[w]; bits; bits &= bits - 1) {
      uint32_t e = w * 64 + (uint32_t)__builtin_ctzll(bits);
      uint32_t step = (uint32_t)((2ull * e) % N);
      uint32_t a = e % N;  // exponent j e for j = 1, 3, 5, ...
      for (uint32_t j = 1; j < t2; j += 2) {
        S[j] ^= gf->antilog[a];
        a += step;
        if (a >= N) a -= N;
      }
    }
  }
  for (uint32_t j = 2; j <= t2; j += 2) S[j] = qor_gf_mul(gf, S[j / 2], S[j / 2]);
  uint32_t nonzero = 0;
  for (uint32_t j = 1; j <= t2; j++) nonzero += S[j] != 0;
  S[0] = nonzero;
  return 0;
}

void syndrome_destroy(qor_soft_ecc *ecc, void *state, qor_soft_ecc_buf *out, int last) {
  syndrome_state *s = (syndrome_state *)state;
  if (s) {
    zfree(s->rem, s->rw * 8);
    zfree(s->parity, s->rw * 8);
    zfree(s->scratch, s->pw * 8);
    zfree(s, sizeof(*s));
  }
  free_out(out, last);
}

// ---- key equation: inversionless Berlekamp-Massey for binary codes ----
// t iterations over the odd steps. Output: u32[t + 2]; entry 0 = degree
// of the locator (0 = no error, 0xFFFFFFFF = degree above t), entries
// 1 .. t + 1 = its coefficients lambda_0 .. lambda_t.

#define QOR_LOCATOR_FAILED 0xFFFFFFFFu

struct key_state {
  uint32_t *lambda, *next, *b;  // 2t + 2 coefficients each
  uint32_t len;
};

int key_create(qor_soft_ecc *ecc, void **state, qor_soft_ecc_buf *out, int last) {
  key_state *s = (key_state *)zalloc(sizeof(*s));
  if (!s) return -1;
  s->len = 2 * ecc->t + 2;
  s->lambda = (uint32_t *)zalloc(s->len * 4);
  s->next = (uint32_t *)zalloc(s->len * 4);
  s->b = (uint32_t *)zalloc(s->len * 4);
  if (!s->lambda || !s->next || !s->b || make_out(out, 4, ecc->t + 2, last) != 0) {
    zfree(s->lambda, s->len * 4);
    zfree(s->next, s->len * 4);
    zfree(s->b, s->len * 4);
    zfree(s, sizeof(*s));
    return -1;
  }
  *state = s;
  return 0;
}

int key_run(qor_soft_ecc *ecc, void *state, const qor_soft_ecc_buf *in, qor_soft_ecc_buf *out) {
  key_state *s = (key_state *)state;
  const uint32_t *S = (const uint32_t *)in->ptr;
  uint32_t *o = (uint32_t *)out->ptr;
  const uint32_t t = ecc->t, len = s->len;
  memset(o, 0, (t + 2) * sizeof(uint32_t));
  o[1] = 1;
  if (S[0] == 0) return 0;  // clean: the locator is 1, of degree 0
  const qor_gf *gf = &ecc->gf;
  uint32_t *lambda = s->lambda, *next = s->next, *b = s->b;
  memset(lambda, 0, len * 4);
  memset(b, 0, len * 4);
  lambda[0] = 1;
  b[0] = 1;
  uint32_t gamma = 1;
  int16_t k = 0;
  for (uint32_t r = 0; r < t; r++) {
    uint32_t delta = 0;
    for (uint32_t j = 0; j <= t && j <= 2 * r; j++) delta ^= qor_gf_mul(gf, S[2 * r - j + 1], lambda[j]);
    next[0] = qor_gf_mul(gf, gamma, lambda[0]);
    for (uint32_t j = 1; j < len; j++) next[j] = qor_gf_mul(gf, gamma, lambda[j]) ^ qor_gf_mul(gf, delta, b[j - 1]);
    if (delta != 0 && k >= 0) {
      // B(x) = x lambda(x), the locator before this step.
      for (uint32_t j = len - 1; j > 0; j--) b[j] = lambda[j - 1];
      b[0] = 0;
      gamma = delta;
      k = (int16_t)-k;
    } else {
      for (uint32_t j = len - 1; j > 1; j--) b[j] = b[j - 2];
      b[1] = 0;
      b[0] = 0;
      k = (int16_t)(k + 2);
    }
    uint32_t *tmp = lambda;
    lambda = next;
    next = tmp;
  }
  uint32_t deg = 0;
  for (uint32_t j = 0; j < len; j++)
    if (lambda[j]) deg = j;
  if (deg > t) {
    o[0] = QOR_LOCATOR_FAILED;
    return -1;
  }
  o[0] = deg;
  for (uint32_t j = 0; j <= t; j++) o[j + 1] = lambda[j];
  return 0;
}

void key_destroy(qor_soft_ecc *ecc, void *state, qor_soft_ecc_buf *out, int last) {
  key_state *s = (key_state *)state;
  if (s) {
    zfree(s->lambda, s->len * 4);
    zfree(s->next, s->len * 4);
    zfree(s->b, s->len * 4);
    zfree(s, sizeof(*s));
  }
  free_out(out, last);
}

// ---- Chien search ----
// Root alpha^-d of the locator marks an error at the coefficient of x^d.
// Only d < n lies in the shortened codeword; the search visits exactly
// those, so a locator with a root at d >= n (more than t errors) finds
// fewer roots than its degree and the decode fails instead of naming a
// bit outside the buffer. Positions reach the caller only when the whole
// locator was resolved.

struct chien_state {
  uint32_t *term;      // current exponent of each nonzero coefficient
  uint32_t *coef_idx;  // which power j that term belongs to
  uint16_t *found;     // up to t positions
  uint32_t t;
};

int chien_create(qor_soft_ecc *ecc, void **state, qor_soft_ecc_buf *out, int last) {
  chien_state *s = (chien_state *)zalloc(sizeof(*s));
  if (!s) return -1;
  s->t = ecc->t;
  s->term = (uint32_t *)zalloc((s->t + 1) * 4);
  s->coef_idx = (uint32_t *)zalloc((s->t + 1) * 4);
  s->found = (uint16_t *)zalloc((s->t + 1) * 2);
  if (!s->term || !s->coef_idx || !s->found || make_out(out, 2, ecc->t, last) != 0) {
    zfree(s->term, (s->t + 1) * 4);
    zfree(s->coef_idx, (s->t + 1) * 4);
    zfree(s->found, (s->t + 1) * 2);
    zfree(s, sizeof(*s));
    return -1;
  }
  *state = s;
  return 0;
}

int chien_run(qor_soft_ecc *ecc, void *state, const qor_soft_ecc_buf *in, qor_soft_ecc_buf *out) {
  chien_state *s = (chien_state *)state;
  const uint32_t *loc = (const uint32_t *)in->ptr;
  uint16_t *positions = (uint16_t *)out->ptr;
  if (loc[0] == QOR_LOCATOR_FAILED) return -1;
  const uint32_t L = loc[0];
  if (L == 0) return 0;
  const qor_gf *gf = &ecc->gf;
  const uint32_t N = gf->order;
  // Evaluate lambda(alpha^i) for i = N - d, d = n - 1 down to 0.
  const uint32_t i0 = N - (ecc->n - 1);
  uint32_t terms = 0;
  uint32_t c0 = loc[1];
  for (uint32_t j = 1; j <= L; j++) {
    uint32_t c = loc[j + 1];
    if (!c) continue;
    s->coef_idx[terms] = j;
    s->term[terms] = (uint32_t)(((uint64_t)gf->log[c] + (uint64_t)j * i0) % N);
    terms++;
  }
  uint32_t roots = 0;
  for (uint32_t i = i0; i <= N; i++) {
    uint32_t sum = c0;
    for (uint32_t x = 0; x < terms; x++) {
      sum ^= gf->antilog[s->term[x]];
      uint32_t e = s->term[x] + s->coef_idx[x];
      s->term[x] = e >= N ? e - N : e;
    }
    if (sum == 0) {
      if (roots == L) return -1;
      s->found[roots++] = (uint16_t)qor_soft_ecc_position(ecc, N - i);
    }
  }
  if (roots != L) return -1;
  for (uint32_t x = 0; x < roots; x++) positions[x] = s->found[x];
  return (int)roots;
}

void chien_destroy(qor_soft_ecc *ecc, void *state, qor_soft_ecc_buf *out, int last) {
  chien_state *s = (chien_state *)state;
  if (s) {
    zfree(s->term, (s->t + 1) * 4);
    zfree(s->coef_idx, (s->t + 1) * 4);
    zfree(s->found, (s->t + 1) * 2);
    zfree(s, sizeof(*s));
  }
  free_out(out, last);
}

}  // namespace

const qor_soft_ecc_stage_ops qor_soft_ecc_stage_encode = {"encode", encode_create, encode_run, encode_destroy};
const qor_soft_ecc_stage_ops qor_soft_ecc_stage_erased_mask = {"erased-page mask", mask_create, mask_run, mask_destroy};
const qor_soft_ecc_stage_ops qor_soft_ecc_stage_syndromes = {"syndromes", syndrome_create, syndrome_run,
                                                             syndrome_destroy};
const qor_soft_ecc_stage_ops qor_soft_ecc_stage_key_equation = {"key equation", key_create, key_run, key_destroy};
const qor_soft_ecc_stage_ops qor_soft_ecc_stage_chien = {"Chien search", chien_create, chien_run, chien_destroy};
