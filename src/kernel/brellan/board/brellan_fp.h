// Fixed-point filters of the monitoring code: exponential smoothing, a
// moving average over a ring of samples, and a two-point slope.
//
// All arithmetic is integer with s fraction bits. The smoothing filter
// keeps its accumulator scaled by 2^s: acc = (x << s) / n + (n - 1) * acc / n
// (signed 32-bit, each division truncating), output = acc rounded back. The
// moving average keeps a scaled sum of n u64 samples; the ring starts
// zeroed, so the first n samples are averaged against zeros.
//
// A zero divisor is refused instead of dividing: a filter or average of
// size 0 ignores its input (and reports 0), a slope whose x equals its dx
// keeps its last value. An average whose ring could not be allocated is
// never fed (add answers 0).
#pragma once

#include <cstdint>

struct brellan_fp_filter {
  int32_t output;
  int32_t accumulator;  // smoothed value scaled by 2^shift
  int32_t divisor;      // n, 16 bits sign-extended
  int32_t shift;        // s
};

struct brellan_fp_average {
  uint64_t *ring;  // n samples; null when not allocated
  uint16_t n;
  uint16_t shift;
  uint32_t index;
  uint64_t sum;  // scaled by 2^shift
};

struct brellan_fp_slope {
  uint64_t dx;
  uint64_t dy;
  uint64_t slope;
};

void brellan_fp_filter_init(brellan_fp_filter *f, int32_t n, int32_t s);
// Feeds x and answers the new output.
int32_t brellan_fp_filter_update(brellan_fp_filter *f, int32_t x);
int32_t brellan_fp_round_shift(int32_t value, int32_t s);

// The ring (zeroed), or null when memory is short.
uint64_t *brellan_fp_average_init(brellan_fp_average *a, uint16_t n, uint16_t s);
void brellan_fp_average_free(brellan_fp_average *a);
void brellan_fp_average_reset(brellan_fp_average *a);
uint64_t brellan_fp_average_add(brellan_fp_average *a, uint64_t x);
// The current moving average (sum >> s).
uint64_t brellan_fp_filter_value(const brellan_fp_average *a);
// The current output of a smoothing filter.
int32_t brellan_fp_filter_output(const brellan_fp_filter *f);

void brellan_fp_slope_init(brellan_fp_slope *sl, uint64_t x0, uint64_t x1, uint64_t y0, uint64_t y1);
uint64_t brellan_fp_slope_update(brellan_fp_slope *sl, uint64_t x, uint64_t y);
