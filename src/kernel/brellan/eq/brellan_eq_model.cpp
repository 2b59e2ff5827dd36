// The PROM's wear models and the tables built from them.
#include "kernel/brellan/eq/brellan_eq_model.h"

#include <cstring>

#include "kernel/port/shim/kqor_config.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/kqor_mem.h"
#include "kernel/port/util/kqor_math.h"

namespace {

// ---- fixed grids ----
constexpr uint32_t kReadGrid[BRELLAN_EQ_READ_BUCKETS] = {50000,  100000, 200000, 300000, 400000, 500000,
                                                         600000, 700000, 800000, 900000, 1000000};
constexpr uint32_t kAgeDays[BRELLAN_EQ_AGE_BUCKETS] = {1,  2,  3,  4,  6,  8,  10,  12,  16,  20,  24,  28,
                                                       32, 40, 48, 56, 72, 88, 104, 120, 200, 300, 400, 500};
// Seconds are worked out at compile time so the model can point straight at the array. The largest
// entry, 500 days, is 43,200,000 and fits 32 bits.
struct AgeGrid {
  uint32_t s[BRELLAN_EQ_AGE_BUCKETS];
  constexpr AgeGrid() : s() {
    for (uint32_t i = 0; i < BRELLAN_EQ_AGE_BUCKETS; i++) s[i] = kAgeDays[i] * BRELLAN_EQ_DAY_SECONDS;
  }
};
constexpr AgeGrid kAgeGrid;
template <uint32_t N>
struct StepGrid {
  uint32_t v[N];
  constexpr StepGrid(uint32_t first, uint32_t step) : v() {
    for (uint32_t i = 0; i < N; i++) v[i] = first + i * step;
  }
};
// Covers 5,000 to 25,000 in steps of 1,000.
constexpr StepGrid<21> kEraseGrid1(5000, 1000);
constexpr uint32_t kEraseGrid2[12] = {1000, 2000, 3000, 4000, 5000, 6000, 7000, 7500, 8000, 8200, 8400, 8500};
// Covers 3,000 to 33,000 in steps of 1,000.
constexpr StepGrid<31> kEraseGrid3(3000, 1000);

// ---- binary32 shorthands: one rounded operation each ----
float32_t add(float32_t a, float32_t b) { return f32_add(a, b); }
float32_t sub(float32_t a, float32_t b) { return f32_sub(a, b); }
float32_t mul(float32_t a, float32_t b) { return f32_mul(a, b); }
float32_t div(float32_t a, float32_t b) { return f32_div(a, b); }
float32_t ln(float32_t a) { return qor_logf(a); }
float32_t ex(float32_t a) { return qor_expf(a); }
float32_t fi(int64_t v) { return i32_to_f32((int32_t)v); }
// The conversion is signed, so larger inputs are capped first; without the cap 2^31 and above
// would turn negative.
float32_t fu(uint32_t v) { return i32_to_f32(v > INT32_MAX ? INT32_MAX : (int32_t)v); }
const float32_t kZero = kqor_f32(0), kOne = kqor_f32(0x3F800000u), kHalf = kqor_f32(0x3F000000u);

// Nearest integer, ties to even; NaN gives 0, values beyond the 32-bit
// range the nearest end of it.
int32_t to_int(float32_t v) {
  // NaN has to be tested first: it compares false with everything, so the next test would take it
  // for a huge value and return INT32_MAX.
  if (kqor_f32_is_nan(v)) return 0;
  if (!f32_lt(v, kqor_f32(0x4F000000u))) return INT32_MAX;  // >= 2^31
  if (f32_lt(v, kqor_f32(0xCF000000u))) return INT32_MIN;   // < -2^31
  return (int32_t)f32_to_i32(v, softfloat_round_near_even, false);
}

uint32_t u16le(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }

// Zeroed memory lets a partly built model be freed: tables that were not built read as null
// pointers.
void *zalloc(size_t n) {
  void *p = kqor_malloc(n);
  if (p) memset(p, 0, n);
  return p;
}

void fill_values(brellan_eq_model *m, uint32_t type, const float32_t a[9], uint32_t q, uint32_t d, uint32_t min_erase) {
  for (uint32_t i = 0; i < m->erase_buckets; i++)
    for (uint32_t j = 0; j < m->read_buckets; j++)
      for (uint32_t k = 0; k < m->age_buckets; k++) {
        int8_t v = 0;
        // The comparison is strict. With a minimum of 5,000 on the type 1 grid, the 5,000 row
        // stays 0 and 6,000 is the first row computed from the model.
        if (min_erase < m->erase_thresholds[i])
          v = brellan_eq_quantise(
              brellan_eq_model_value(type, a, m->erase_thresholds[i], m->read_thresholds[j], m->age_thresholds[k]), q,
              d);
        // Age varies fastest, then reads, then erase count; a lookup must use the same order. The
        // type 1 table has 21 x 11 x 24 = 5,544 cells.
        m->values[(i * m->read_buckets + j) * m->age_buckets + k] = v;
      }
}

// The equalization record: the grids and the value table.
void decode_equalization(const char *name, const brellan_eq_prom *prom, brellan_eq_model *m) {
  const uint32_t len = prom->equalization_len;
  const uint8_t *rec = prom->equalization;
  // Five leading bytes plus eight 2-byte numbers make 21, a ninth number makes 23. The length is
  // tested first so that bytes 1 and 2 are known to exist before they are read.
  if ((len != 21 && len != 23) || rec[1] == 0 || rec[2] == 0) {
    kqor_print(KQOR_ERR_PREFIX "%s: Unable to decode equalization parameters.\n", name);
    return;
  }
  const uint32_t type = rec[0], q = rec[1], d = rec[2];
  float32_t a[9];
  const uint8_t *cur = rec + 5;
  for (int i = 0; i < 8; i++) a[i] = brellan_midprom_number(&cur);
  a[8] = len == 23 ? brellan_midprom_number(&cur) : kZero;
  m->read_buckets = BRELLAN_EQ_READ_BUCKETS;
  m->read_thresholds = kReadGrid;
  m->age_buckets = BRELLAN_EQ_AGE_BUCKETS;
  m->age_thresholds = kAgeGrid.s;
  m->erase_buckets = brellan_eq_erase_grid(type, &m->erase_thresholds);
  if (!m->erase_buckets) {
    kqor_print(KQOR_ERR_PREFIX "%s: Unknown equalization parameter %d\n", name, int(type));
    return;
  }
  // A stored 5 becomes 5,000, while a stored 3,000 is used as it is.
  const uint32_t min_erase = prom->min_erase_count < 1000 ? prom->min_erase_count * 1000 : prom->min_erase_count;
  m->values_bytes = m->erase_buckets * m->read_buckets * m->age_buckets;
  m->values = static_cast<int8_t *>(zalloc(m->values_bytes));
  if (!m->values) {
    m->values_bytes = 0;
    return;
  }
  fill_values(m, type, a, q, d, min_erase);
}

// The endurance record: the retention table.
void decode_endurance(const char *name, const brellan_eq_prom *prom, uint32_t ecc_strength, uint32_t reads,
                      brellan_eq_model *m) {
  // One type byte plus thirteen 2-byte numbers.
  if (prom->endurance_len != 27) {
    kqor_print(KQOR_ERR_PREFIX "%s: Unable to decode endurance parameters.\n", name);
    return;
  }
  const uint32_t type = prom->endurance[0];
  float32_t e[14];
  // Slot 0 is filler, so the record's numbers keep the indices 1 to 13 that the formulas use.
  e[0] = kZero;
  const uint8_t *cur = prom->endurance + 1;
  for (int i = 1; i <= 13; i++) e[i] = brellan_midprom_number(&cur);
  float32_t L;
  if (ecc_strength == 39) {
    L = div(fi(750), fi(1000000));
  } else if (ecc_strength == 49) {
    L = div(fi(1300), fi(1000000));
  } else {
    // The bypass setting silences just the message; the retention table is left out either way.
    if (!bypass_ecc) kqor_print(KQOR_ERR_PREFIX "%s: Unknown ECC strength %d\n", name, int(ecc_strength));
    return;
  }
  if (type < 1 || type > 3) {
    kqor_print(KQOR_ERR_PREFIX "%s: Unknown endurance type %d.\n", name, int(type));
    return;
  }
  const uint32_t *th = nullptr;
  // The type was checked above, so the grid is never empty here. The table keeps a pointer to the
  // static thresholds instead of a copy.
  const uint32_t n = brellan_eq_erase_grid(type, &th);
  const uint64_t bytes = sizeof(brellan_eq_retention) + uint64_t(n) * sizeof(uint32_t);
  auto *rt = static_cast<brellan_eq_retention *>(zalloc(bytes));
  if (!rt) return;
  rt->bytes = bytes;
  rt->count = n;
  rt->thresholds = th;
  // The intervals start right behind the header, so one free releases both; the size stored in the
  // table is what that free needs.
  rt->intervals = reinterpret_cast<uint32_t *>(rt + 1);
  for (uint32_t i = 0; i < n; i++) rt->intervals[i] = brellan_retention_search(type, e, th[i], reads, L);
  m->retention = rt;
}

}  // namespace

// A number is a signed 11-bit mantissa m in the high bits and a signed 5-bit exponent e in the low
// bits, worth m x 10^(e - 2). Bytes 63 0F (hex) give the word 0x0F63: m = 123, e = 3, so 123 x 10
// = 1,230.
float32_t brellan_midprom_number(const uint8_t **cursor) {
  const uint32_t w = u16le(*cursor);
  *cursor += 2;
  int32_t m = int32_t(w >> 5);
  // Sign extension by hand: 0x7FF becomes 2047 - 2048 = -1.
  if (m & 0x400) m -= 2048;
  int32_t e = int32_t(w & 31u);
  if (e & 16) e -= 32;
  const int32_t k = e - 2;
  float32_t v = fi(m);
  const float32_t ten = fi(10);
  // Negative powers multiply repeatedly by a rounded 0.1 rather than divide by 10. The rounding of
  // each step is part of the result, so another method could change table bytes.
  const float32_t factor = k > 0 ? ten : div(kOne, ten);
  for (int32_t i = 0; i < (k < 0 ? -k : k); i++) v = mul(v, factor);
  return v;
}

uint32_t brellan_eq_erase_grid(uint32_t type, const uint32_t **thresholds) {
  switch (type) {
    case 1:
      *thresholds = kEraseGrid1.v;
      return 21;
    case 2:
      *thresholds = kEraseGrid2;
      return 12;
    case 3:
      *thresholds = kEraseGrid3.v;
      return 31;
    default:
      *thresholds = nullptr;
      return 0;
  }
}

// Thresholds are inclusive upper bounds in ascending order. On the type 2 grid 7,200 falls in
// bucket 7 (7,500), and 8,600, past the end, in the last bucket, 11.
uint32_t brellan_eq_bucket(uint64_t x, const uint32_t *th, uint32_t n) {
  if (n <= 1 || x <= th[0]) return 0;
  for (uint32_t i = 1; i < n; i++)
    if (x <= th[i]) return i;
  return n - 1;
}

int8_t brellan_eq_quantise(float32_t result, uint32_t q, uint32_t d) {
  if (!q || !d) return 0;
  const int64_t f = to_int(result);
  const int64_t Q = q, D = d;
  // A positive f is rounded up to a multiple of q before the division: f = 13, q = 5, d = 2 gives
  // 17 / 5 = 3, then 15, then 7. Division truncates toward zero, so f = -13 gives -9 / 5 = -1,
  // then -5, then -2.
  int64_t v = (Q + f - 1) / Q * Q / D;
  if (v > 127) v = 127;
  if (v < -128) v = -128;
  return int8_t(v);
}

float32_t brellan_eq_model_value(uint32_t type, const float32_t a[9], uint32_t xi, uint32_t ri, uint32_t ti) {
  const float32_t x = fu(xi), r = fu(ri), t = fu(ti);
  switch (type) {
    // (a1 x + a2) - (a3 x + a4) ln t, plus a read term proportional to r.
    case 1: {
      const float32_t left = add(mul(a[1], x), a[2]);
      const float32_t right = mul(add(mul(a[3], x), a[4]), ln(t));
      const float32_t u = sub(left, right);
      float32_t v;
      // A zero a[7] drops the logarithm and avoids dividing by it. Testing the bits is enough,
      // because the decoder turns a zero mantissa into +0.
      if (a[7].v != 0) {
        const float32_t ar = mul(a[5], r);
        v = mul(ar, add(ln(div(x, a[7])), a[6]));
      } else {
        v = mul(a[5], r);
      }
      return add(u, v);
    }
    // The read count does not enter this model, so cells that differ only in read bucket are
    // equal.
    case 2: {
      const float32_t g = sub(ex(mul(add(mul(a[6], x), a[7]), t)), a[8]);
      const float32_t h = mul(add(mul(a[3], ex(mul(x, a[4]))), a[5]), g);
      return add(add(mul(a[1], x), a[2]), h);
    }
    // An exponential in age, one in erase count, a constant, and a term that grows with x times r.
    case 3: {
      float32_t h = mul(add(mul(a[1], x), a[2]), ex(mul(a[3], t)));
      h = add(h, mul(a[4], ex(mul(a[5], x))));
      h = add(h, a[6]);
      return add(h, div(mul(div(x, a[7]), r), a[8]));
    }
    default:
      return kZero;
  }
}

float32_t brellan_endurance_value(uint32_t type, const float32_t e[14], int32_t ci, uint32_t ri, uint32_t ti) {
  const float32_t c = fi(ci), r = fu(ri), t = fu(ti);
  if (type == 1) {
    const float32_t A = mul(e[2], ex(mul(e[3], c)));
    const float32_t D = mul(r, add(mul(e[8], ex(mul(e[9], c))), e[10]));
    const float32_t lc = ln(c);
    const float32_t p = add(e[5], mul(e[6], lc));
    const float32_t qq = mul(mul(add(mul(e[11], lc), e[12]), ln(t)), add(e[7], mul(e[13], ln(r))));
    const float32_t B = add(p, qq);
    // A time term that is negative or NaN counts as zero.
    const float32_t Bp = f32_lt(kZero, B) ? B : kZero;
    return add(add(A, e[4]), add(D, Bp));
  }
  // Types 2 and 3 share the formula from here on. A zero e[10] is replaced by 1 as the numerator
  // over B.
  const float32_t n = e[10].v == 0 ? kOne : e[10];
  const float32_t A = sub(mul(e[2], ex(mul(e[3], c))), e[4]);
  const float32_t S = mul(A, mul(A, add(kOne, div(r, e[5]))));
  const float32_t lc = ln(c);
  const float32_t B = add(sub(e[6], mul(e[7], lc)), mul(sub(mul(e[8], lc), e[9]), ln(t)));
  const float32_t y = add(S, div(n, B));
  // A negative rate is returned as 1, which the search treats as too high.
  return f32_lt(y, kZero) ? kOne : y;
}

// Bisects for the age at which the modelled rate reaches L, assuming that the rate rises with
// time. The range halves from 3,650 days to under one day in 12 steps.
uint32_t brellan_retention_search(uint32_t type, const float32_t e[14], uint32_t X, uint32_t r, float32_t L) {
  const int32_t c = to_int(div(fu(X), e[1]));
  uint32_t lo = 0, hi = BRELLAN_EQ_RETENTION_MAX, mid = 0;
  do {
    mid = lo + (hi - lo) / 2;
    float32_t y = brellan_endurance_value(type, e, c, r, mid);
    // Negative results and those above one half become one half, well over either limit, so they
    // move the upper end down. A NaN does the same, since it never compares below L.
    if (f32_lt(y, kZero)) y = kHalf;
    if (f32_lt(kHalf, y)) y = kHalf;
    if (f32_lt(y, L))
      lo = mid;
    else
      hi = mid;
  } while (hi - lo > BRELLAN_EQ_DAY_SECONDS);
  // Rounds the last midpoint up to a whole day. If every probe is below L it ends about 0.9 day
  // short of 3,650 days and rounds to 3,650; if none is, it rounds to 1 day.
  return (mid + BRELLAN_EQ_DAY_SECONDS - 1) / BRELLAN_EQ_DAY_SECONDS * BRELLAN_EQ_DAY_SECONDS;
}

// The read count is set before any early return, so the caller gets it even when no table is
// built.
void brellan_decode_eq_model(const char *name, const brellan_eq_prom *prom, uint32_t ecc_strength,
                             brellan_eq_model **model, uint32_t *model_reads) {
  *model_reads = prom->model_reads_k ? prom->model_reads_k * 1000u : 20000u;
  if (!brellan_load_midprom) return;
  const bool eq = prom->equalization && prom->equalization_len;
  const bool endurance = prom->endurance && prom->endurance_len;
  if (prom->capable && !eq)
    kqor_print(KQOR_ERR_PREFIX "%s: No equalization information present for capable hardware.\n", name);
  if (prom->capable && !endurance)
    kqor_print(KQOR_ERR_PREFIX "%s: No retention information present for capable hardware.\n", name);
  if (!prom->capable && eq)
    kqor_print(KQOR_ERR_PREFIX "%s: Excess equalization information present for non-capable hardware.\n", name);
  // Without either record the previous model stays in place. Presence of the records decides what
  // is decoded; the capable flag affects messages alone.
  if (!eq && !endurance) return;
  // Freeing also nulls *model, so a failed allocation below leaves no dangling pointer.
  brellan_free_eq_model(model);
  auto *m = static_cast<brellan_eq_model *>(zalloc(sizeof(brellan_eq_model)));
  if (!m) return;
  *model = m;
  // The two decoders are independent: a refused equalization record does not stop the retention
  // table from being built.
  if (eq) decode_equalization(name, prom, m);
  if (endurance) decode_endurance(name, prom, ecc_strength, *model_reads, m);
}

// Tables go before the record that points to them. The threshold grids are static and must not be
// freed. A second call finds null and does nothing.
void brellan_free_eq_model(brellan_eq_model **model) {
  brellan_eq_model *m = *model;
  if (!m) return;
  if (m->retention) kqor_free(m->retention, m->retention->bytes);
  if (m->values) kqor_free(m->values, m->values_bytes);
  kqor_free(m, sizeof(*m));
  *model = nullptr;
}
