// Single-precision exponential and natural logarithm on the software
// binary32 operations (kqor_softfloat.h): every arithmetic step and integer
// conversion is a software operation, so results are the same bit for bit
// on every processor and use no floating-point unit. Values and results are
// binary32 bit patterns; exceptions are added to softfloat_exceptionFlags.
//
// qor_expf: NaN gives x + x; +inf gives +inf, -inf gives +0; above
// ln(FLT_MAX), about 88.7228, the result is +inf with the overflow flag, below
// -103.972084 it is 0 with the underflow flag; exp(0) is exactly 1.
// qor_logf: +-0 gives -inf (0xFF800000) with the infinite flag; negative
// arguments and NaNs give the quiet NaN 0xFFC00000 (invalid for negative
// numbers and signaling NaNs); +inf gives +inf; log(1) is exactly 0.
// Elsewhere both stay within one unit in the last place of the exact value.
#pragma once

#include "kernel/port/util/kqor_softfloat.h"

float32_t qor_expf(float32_t x);
float32_t qor_logf(float32_t x);
