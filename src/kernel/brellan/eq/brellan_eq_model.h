// The NAND wear models of the board identity PROM: the 2-byte encoded
// numbers, the equalization models (base read-reference offsets by erase
// count, read count and data age) and the endurance models (raw bit error
// rate by wear, reads and time), and the two lookup tables built from them
// at channel bring-up: base equalization values by (erase-count bucket,
// read-count bucket, age bucket) and retention intervals by erase-count
// threshold.
//
// Contract:
// - Every floating-point step is one call of the porting layer's binary32
//   operations (kqor_softfloat.h, kqor_math.h) in a fixed order, so the
//   tables are the same bit for bit on every processor.
// - Nothing the PROM says is divided by or used unchecked: a quantum or
//   divisor of 0 refuses the equalization record ("Unable to decode
//   equalization parameters."); quantisation is 64-bit and saturates to a
//   signed byte; a model result that is NaN quantises from 0, one beyond
//   the 32-bit range from the nearest end of it.
// - Every problem is reported and leaves its table absent; nothing here
//   fails the bring-up. The grids are fixed tables owned by this module.
#pragma once

#include <cstdint>

#include "kernel/port/util/kqor_softfloat.h"

#define BRELLAN_EQ_RECORD_MAX 128u
#define BRELLAN_EQ_READ_BUCKETS 11u
#define BRELLAN_EQ_AGE_BUCKETS 24u
#define BRELLAN_EQ_DAY_SECONDS 86400u
#define BRELLAN_EQ_RETENTION_MAX 315360000u  // ten years of 365 days

// The retention table: one allocation of its own size, the count, the
// thresholds it was computed for and the intervals (u32 seconds).
struct brellan_eq_retention {
  uint64_t bytes;
  uint64_t count;
  const uint32_t *thresholds;
  uint32_t *intervals;  // follows the header in the same allocation
};

struct brellan_eq_model {
  uint32_t erase_buckets;
  const uint32_t *erase_thresholds;
  uint32_t read_buckets;
  const uint32_t *read_thresholds;
  uint32_t age_buckets;
  const uint32_t *age_thresholds;  // seconds
  int8_t *values;                  // erase x 11 x 24, (i x 11 + j) x 24 + k; null: none
  uint32_t values_bytes;
  brellan_eq_retention *retention;  // null: none
};

// The PROM's NAND-section inputs.
struct brellan_eq_prom {
  const uint8_t *endurance;     // record 7 (null: absent)
  uint32_t endurance_len;
  const uint8_t *equalization;  // record 8 (null: absent)
  uint32_t equalization_len;
  uint32_t min_erase_count;     // record 9 as stored (values below 1,000 are thousands)
  uint32_t model_reads_k;       // record 10, thousands of reads (0: absent, 20,000 reads)
  bool capable;                 // the part expects the records
};

// One encoded number at `cursor` (low byte first), which moves on 2 bytes.
float32_t brellan_midprom_number(const uint8_t **cursor);
// The erase-count grid of a model type (1, 2, 3); 0 for another type.
uint32_t brellan_eq_erase_grid(uint32_t type, const uint32_t **thresholds);
// Bucket of x: 0 when n is 1 or x <= th[0], else the smallest i >= 1 with
// x <= th[i], at most n - 1 (0 when n is 0).
uint32_t brellan_eq_bucket(uint64_t x, const uint32_t *th, uint32_t n);
// ((q + f - 1) / q) x q / d in 64 bits, truncating, saturated to a signed
// byte, f being the model result rounded to an integer; 0 when q or d is 0.
int8_t brellan_eq_quantise(float32_t result, uint32_t q, uint32_t d);

// Equalization model of a type at erase count x, read count r, age t s.
float32_t brellan_eq_model_value(uint32_t type, const float32_t a[9], uint32_t x, uint32_t r, uint32_t t);
// Endurance model (raw bit error rate) of a type at c cycles, r reads, t s.
float32_t brellan_endurance_value(uint32_t type, const float32_t e[14], int32_t c, uint32_t r, uint32_t t);
// Retention interval in seconds (whole days, 1 to 3,650) of erase-count
// threshold X at read count r for the correctable rate L.
uint32_t brellan_retention_search(uint32_t type, const float32_t e[14], uint32_t X, uint32_t r, float32_t L);

// Builds the model tables into *model (freeing an old model first);
// `model_reads` gets the read count the models assume.
void brellan_decode_eq_model(const char *name, const brellan_eq_prom *prom, uint32_t ecc_strength,
                             brellan_eq_model **model, uint32_t *model_reads);
void brellan_free_eq_model(brellan_eq_model **model);
