// Read equalization of a pipeline: for every EB of the block range, bank,
// equalization register and pad, the current value and its offset from the
// model's base value; base values from the PROM models; the cache of the
// values last programmed per bank; the scanner's adjustments and the
// recording of values that read well.
//
// A bank's block holds BRELLAN_EQ_REGS x BRELLAN_EQ_PADS bytes,
// register-major (byte r x BRELLAN_EQ_PADS + p), the layout of a request's
// per-bank equalization area; the byte of (EB e, bank b, register r, pad
// p) is at (e x banks + b) x BRELLAN_EQ_BANK_BYTES + r x BRELLAN_EQ_PADS + p.
//
// Contract:
// - brellan_eq_setup decodes the PROM models and allocates the tables; an
//   allocation failure turns dynamic equalization off with its message and
//   leaves no values table (reads then carry no equalization values).
// - The equalization lock guards offsets, values and the bank cache; the
//   model tables change only at setup and are read without it.
// - EBs outside the block range and banks past the pipeline's are refused
//   (nothing is read or written).
// - Values stay within [minimum, maximum] after every computation,
//   adjustment and recording.
#pragma once

#include <cstdint>

#include "kernel/brellan/eq/brellan_eq_model.h"
#include "kernel/port/shim/kqor_sync.h"

#define BRELLAN_EQ_BANKS 8u
#define BRELLAN_EQ_REGS 4u
#define BRELLAN_EQ_PADS 30u
#define BRELLAN_EQ_BANK_BYTES (BRELLAN_EQ_REGS * BRELLAN_EQ_PADS)

// Temperature sources, whole degrees C, 0 meaning no reading.
#define BRELLAN_EQ_TEMP_NAND 0     // the hottest NAND sensor
#define BRELLAN_EQ_TEMP_BOARD 1
#define BRELLAN_EQ_TEMP_CONTROLLER 2

// What the equalization needs of the pipeline. Every slot may be null (a
// count of 0, no temperature reading, the porting layer's wall clock).
// They are called under the equalization spin lock: none may sleep.
struct brellan_eq_ops {
  void *ctx;
  uint32_t (*erase_count)(void *ctx, uint32_t eb);
  uint32_t (*bank_reads)(void *ctx, uint32_t eb, uint32_t bank);
  uint32_t (*program_time)(void *ctx, uint32_t eb);  // wall-clock seconds at which the EB was written
  int32_t (*temperature)(void *ctx, int source);
  uint64_t (*wall_seconds)(void *ctx);
};

// The part's equalization limits: clamp range, scanner adjustment step,
// read-retry sweep and default offset (card management copies them from
// the NAND channel's brellan_eq_config).
struct brellan_eq_limits {
  uint32_t regs;  // registers per read (at most 4)
  uint8_t value_mask;
  int8_t min_value, max_value;
  uint8_t adjust_step;
  int8_t retry_min, retry_max;
  uint8_t retry_step;
  int8_t default_offset;
};

struct brellan_eq {
  const char *name;
  bool dynamic;  // equalization is in force
  uint32_t banks;
  uint32_t ebs;  // EBs of the block range
  brellan_eq_limits cfg;
  brellan_eq_model *model;
  int8_t *offsets;  // offsets, then values: one allocation of 2 x banks x EBs x block bytes
  int8_t *values;
  uint64_t tables_bytes;
  uint8_t *bank_cache;  // banks x block bytes
  uint8_t bank_cache_valid[BRELLAN_EQ_BANKS];
  norwyn_spinlock lock;
  uint32_t model_reads;
  bool time_warned;
  brellan_eq_ops ops;
};

// Prepares a zeroed record (lock, name, geometry, configuration).
void brellan_eq_init(brellan_eq *eq, const char *name, uint32_t banks, uint32_t ebs, const brellan_eq_limits *cfg,
                     const brellan_eq_ops *ops);
// Decodes the models, then allocates the tables: 0, or 1 when dynamic
// equalization was turned off for want of memory.
int brellan_eq_setup(brellan_eq *eq, const brellan_eq_prom *prom, uint32_t ecc_strength);
void brellan_eq_free_tables(brellan_eq *eq);
// brellan_eq_free_tables and the lock.
void brellan_eq_destroy(brellan_eq *eq);

// Model value + offset, clamped, for one bank's block (offsets may be
// null). Nothing without a values table.
void brellan_eq_compute_bank(brellan_eq *eq, uint32_t bank, uint32_t eb, uint8_t *out, const int8_t *offsets);
// Base values (no offsets) of every bank, under the lock.
void brellan_eq_compute_eb(brellan_eq *eq, uint32_t eb, uint8_t *out);
// Model values plus stored offsets of every bank, under the lock.
void brellan_eq_refresh_eb(brellan_eq *eq, uint32_t eb, uint8_t *out);
// Adds step x adjust step to every register of one pad of a bank's block
// in `values` (an EB's banks x block bytes), clamped: true when a byte changed.
bool brellan_eq_adjust_eb_values(const brellan_eq *eq, uint8_t *values, uint32_t bank, uint32_t pad, int8_t step);
// For every bank: values = new (clamped), offsets = new - base
// (saturated to a signed byte), under the lock.
void brellan_eq_record_eb_offsets(brellan_eq *eq, uint32_t eb, const uint8_t *values, const uint8_t *base);
// Offsets of every bank 0 (reset) or the default offset, values recomputed
// (when dynamic equalization is on).
void brellan_eq_reset_eb(brellan_eq *eq, uint32_t eb);
void brellan_eq_set_eb_default(brellan_eq *eq, uint32_t eb);
// The stored values of (EB, bank) into `out` (one block): false without a
// values table. The NAND channel's value source; takes the lock itself.
bool brellan_eq_bank_values(brellan_eq *eq, uint32_t eb, uint32_t bank, uint8_t *out);
// True when the bank's cache is valid and equal to `values`.
bool brellan_eq_bank_cache_hit(brellan_eq *eq, uint32_t bank, const uint8_t *values);
// Remembers `values` as the bank's programmed values.
void brellan_eq_bank_cache_store(brellan_eq *eq, uint32_t bank, const uint8_t *values);
// Forgets what the bank was programmed with.
void brellan_eq_bank_cache_drop(brellan_eq *eq, uint32_t bank);
