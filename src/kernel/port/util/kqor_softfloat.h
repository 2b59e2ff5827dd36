// Software IEEE-754 binary32 arithmetic (integer operations only).
//
// The driver does its few floating-point computations without the
// processor's floating-point unit. Values travel as their 32-bit patterns
// in `float32_t`. Every operation rounds to nearest, ties to even, and
// reports exceptions only by OR-ing flags into `softfloat_exceptionFlags`
// (one word per thread; callers clear it themselves). Tininess is detected
// after rounding, and underflow is flagged only for a tiny inexact result.
//
// NaN results: an operation with a NaN operand returns the first NaN
// operand (a, else b) made quiet, sign and payload kept; a signaling NaN
// operand raises invalid. An invalid operation without NaN operands
// (inf - inf, 0 * inf, 0 / 0, inf / inf) returns the default NaN
// 0xFFC00000. Conversions to integer answer 0x80000000 for NaN and for
// values out of range, raising invalid. These are the rules of the common
// 64-bit PC processors, so results can be compared with them bit for bit.
#pragma once

#include <cstdint>

typedef struct {
  uint32_t v;
} float32_t;

// Exception flags, in the bit order of the PC processors' status word.
enum {
  softfloat_flag_invalid = 1,
  softfloat_flag_infinite = 4,  // division of a nonzero finite by zero
  softfloat_flag_overflow = 8,
  softfloat_flag_underflow = 16,
  softfloat_flag_inexact = 32,
};

// Rounding modes of the conversions to integer (arithmetic always rounds
// to nearest even).
enum {
  softfloat_round_near_even = 0,
  softfloat_round_minMag = 1,  // toward zero
  softfloat_round_min = 2,     // toward minus infinity
  softfloat_round_max = 3,     // toward plus infinity
  softfloat_round_near_maxMag = 4,  // to nearest, ties away from zero
};

extern thread_local uint_fast8_t softfloat_exceptionFlags;

float32_t f32_add(float32_t a, float32_t b);
float32_t f32_sub(float32_t a, float32_t b);  // a - b
float32_t f32_mul(float32_t a, float32_t b);
float32_t f32_div(float32_t a, float32_t b);  // a / b
// a < b and a <= b: false for NaN operands, which raise invalid.
bool f32_lt(float32_t a, float32_t b);
bool f32_le(float32_t a, float32_t b);
// a == b: false for NaN operands; only signaling NaNs raise invalid.
bool f32_eq(float32_t a, float32_t b);
// Exact for |a| < 2^24, rounded (inexact) otherwise.
float32_t i32_to_f32(int32_t a);
// Rounds by `roundingMode`; `exact` asks for the inexact flag when the
// value was not an integer.
int_fast32_t f32_to_i32(float32_t a, uint_fast8_t roundingMode, bool exact);

// Bit pattern helpers.
static inline float32_t kqor_f32(uint32_t bits) {
  float32_t f;
  f.v = bits;
  return f;
}
static inline bool kqor_f32_is_nan(float32_t a) {
  return (a.v & 0x7F800000u) == 0x7F800000u && (a.v & 0x007FFFFFu);
}
