#include "kernel/brellan/board/brellan_fp.h"

#include "kernel/port/shim/kqor_mem.h"
#include "kernel/port/util/kqor_string.h"

// Products and sums wrap as the 32-bit signed arithmetic of the filter
// does; only the divisions are signed.
namespace {
inline int32_t wrap_shl(int32_t v, int32_t s) { return int32_t(uint32_t(v) << s); }
inline int32_t wrap_mul(int32_t a, int32_t b) { return int32_t(uint32_t(a) * uint32_t(b)); }
inline int32_t wrap_add(int32_t a, int32_t b) { return int32_t(uint32_t(a) + uint32_t(b)); }
}  // namespace

void brellan_fp_filter_init(brellan_fp_filter *f, int32_t n, int32_t s) {
  f->output = 0;
  f->accumulator = 0;
  f->divisor = int32_t(int16_t(n));
  f->shift = s;
}

int32_t brellan_fp_round_shift(int32_t value, int32_t s) {
  if (s <= 0) return value;
  return wrap_add(value, int32_t(1u << (s - 1))) >> s;
}

int32_t brellan_fp_filter_update(brellan_fp_filter *f, int32_t x) {
  int32_t n = f->divisor;
  if (n == 0) return f->output;  // a filter without a divisor ignores its input
  int32_t a = wrap_shl(x, f->shift) / n;
  int32_t b = wrap_mul(n - 1, f->accumulator) / n;
  f->accumulator = wrap_add(a, b);
  f->output = brellan_fp_round_shift(f->accumulator, f->shift);
  return f->output;
}

int32_t brellan_fp_filter_output(const brellan_fp_filter *f) { return f->output; }

uint64_t *brellan_fp_average_init(brellan_fp_average *a, uint16_t n, uint16_t s) {
  a->n = n;
  a->shift = s;
  a->index = 0;
  a->sum = 0;
  a->ring = n ? static_cast<uint64_t *>(kqor_malloc(size_t(n) * sizeof(uint64_t))) : nullptr;
  if (a->ring) kqor_memset(a->ring, 0, size_t(n) * sizeof(uint64_t));
  return a->ring;
}

void brellan_fp_average_free(brellan_fp_average *a) {
  if (a->ring) kqor_free(a->ring, size_t(a->n) * sizeof(uint64_t));
  a->ring = nullptr;
}

void brellan_fp_average_reset(brellan_fp_average *a) {
  if (a->ring) kqor_memset(a->ring, 0, size_t(a->n) * sizeof(uint64_t));
  a->index = 0;
  a->sum = 0;
}

uint64_t brellan_fp_average_add(brellan_fp_average *a, uint64_t x) {
  // An average without its ring is never fed.
  if (!a->ring || a->n == 0) return 0;
  uint64_t old = a->ring[a->index];
  a->ring[a->index] = x;
  if (++a->index >= a->n) a->index = 0;
  a->sum = a->sum + (x << a->shift) / a->n - (old << a->shift) / a->n;
  return a->sum >> a->shift;
}

// The moving average's value. The name is kept from the monitoring code,
// where it reads a moving average; the smoothing filter's output is
// brellan_fp_filter_output.
uint64_t brellan_fp_filter_value(const brellan_fp_average *a) { return a->sum >> a->shift; }

void brellan_fp_slope_init(brellan_fp_slope *sl, uint64_t x0, uint64_t x1, uint64_t y0, uint64_t y1) {
  sl->dx = x1 - x0;
  sl->dy = y1 - y0;
  sl->slope = 0;
}

uint64_t brellan_fp_slope_update(brellan_fp_slope *sl, uint64_t x, uint64_t y) {
  uint64_t d = sl->dx - x;
  if (d == 0) return sl->slope;  // no run left: keep the last slope
  sl->slope = (sl->dy - y) / d;
  return sl->slope;
}
