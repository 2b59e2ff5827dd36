// Read-equalization tables of a pipeline.
#include "kernel/brellan/eq/brellan_eq.h"

#include <cstring>

#include "kernel/brellan/eq/brellan_eq_age.h"
#include "kernel/port/shim/kqor_fault.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/kqor_mem.h"
#include "kernel/port/shim/kqor_time.h"
#include "kernel/port/shim/vmalloc_esx.h"

namespace {

// Keeps a block of signed equalization values and a parallel block of offsets for each EB and
// bank. A value is a base, looked up in the model by erase count, bank reads and scaled age, plus
// an offset, clamped to the configured limits. Init must come first, then setup, which decodes the
// model and allocates the tables; without tables the compute, refresh and record calls return
// without writing. The lock covers table updates and the bank cache, but setup and the freeing
// calls do not take it, so they need the tables out of use.
bool valid(const brellan_eq *eq, uint32_t eb, uint32_t bank) { return eb < eq->ebs && bank < eq->banks; }

// The banks of an EB lie side by side: with 4 banks, EB 2 bank 1 is block 9. Callers' whole-EB
// arrays use the same bank order.
uint64_t block_at(const brellan_eq *eq, uint32_t eb, uint32_t bank) {
  return (uint64_t(eb) * eq->banks + bank) * BRELLAN_EQ_BANK_BYTES;
}

// Takes 32 bits so that base plus offset is limited before it is narrowed; the limits themselves
// must fit an int8_t.
int8_t clamp(const brellan_eq *eq, int32_t v) {
  if (v < eq->cfg.min_value) v = eq->cfg.min_value;
  if (v > eq->cfg.max_value) v = eq->cfg.max_value;
  return int8_t(v);
}

uint64_t now(brellan_eq *eq) { return eq->ops.wall_seconds ? eq->ops.wall_seconds(eq->ops.ctx) : kqor_get_seconds(); }

// The model's base value of (EB, bank); 0 without a value table.
int32_t base_value(brellan_eq *eq, uint32_t bank, uint32_t eb) {
  const brellan_eq_model *m = eq->model;
  if (!m || !m->values) return 0;
  const uint64_t wall = now(eq);
  int32_t age;
  // Zero means no working clock: the age is then taken as one day, and the message is printed once
  // per table set.
  if (wall == 0) {
    if (!eq->time_warned) {
      eq->time_warned = true;
      kqor_print(KQOR_ERR_PREFIX "%s: Time functions not working on this platform - trying to cope.\n", eq->name);
    }
    age = int32_t(BRELLAN_EQ_DAY_SECONDS);
  } else {
    const uint64_t written = eq->ops.program_time ? eq->ops.program_time(eq->ops.ctx, eb) : 0;
    // Subtracted in 64 bits and then saturated, so a long span cannot wrap. A program time later
    // than the clock gives a negative age.
    const int64_t d = int64_t(wall) - int64_t(written);
    age = d > INT32_MAX ? INT32_MAX : d < INT32_MIN ? INT32_MIN : int32_t(d);
  }
  const uint64_t scaled = brellan_temperature_scaled_age(eq, age);
  const uint32_t erase = eq->ops.erase_count ? eq->ops.erase_count(eq->ops.ctx, eb) : 0;
  const uint32_t reads = eq->ops.bank_reads ? eq->ops.bank_reads(eq->ops.ctx, eb, bank) : 0;
  const uint32_t i = brellan_eq_bucket(erase, m->erase_thresholds, m->erase_buckets);
  const uint32_t j = brellan_eq_bucket(reads, m->read_thresholds, m->read_buckets);
  const uint32_t k = brellan_eq_bucket(scaled, m->age_thresholds, m->age_buckets);
  // Erase bucket outermost, age bucket innermost. With 3 read and 4 age buckets, i=1, j=2, k=3
  // gives (1*3+2)*4+3 = 23.
  return m->values[(i * m->read_buckets + j) * m->age_buckets + k];
}

// One base serves the whole bank and only the offsets differ by byte; NULL offsets give the pure
// model value. Negative results are stored as two's complement, -3 as 0xFD.
void compute(brellan_eq *eq, uint32_t bank, uint32_t eb, uint8_t *out, const int8_t *offsets) {
  const int32_t base = base_value(eq, bank, eb);
  for (uint32_t i = 0; i < BRELLAN_EQ_BANK_BYTES; i++) out[i] = uint8_t(clamp(eq, base + (offsets ? offsets[i] : 0)));
}

// Offsets of every bank of the EB := offset, values recomputed; under the lock.
void set_offsets(brellan_eq *eq, uint32_t eb, int8_t offset) {
  if (!eq->dynamic || !eq->values || eb >= eq->ebs) return;
  // compute calls the ops hooks while this spin lock is held with interrupts off, so the hooks
  // must neither sleep nor call back into functions that take it.
  norwyn_spin_lock_irqsave(&eq->lock);
  for (uint32_t b = 0; b < eq->banks; b++) {
    int8_t *off = eq->offsets + block_at(eq, eb, b);
    memset(off, uint8_t(offset), BRELLAN_EQ_BANK_BYTES);
    compute(eq, b, eb, reinterpret_cast<uint8_t *>(eq->values + block_at(eq, eb, b)), off);
  }
  norwyn_spin_unlock_irqrestore(&eq->lock);
}

void free_tables(brellan_eq *eq) {
  // Offsets and values share one allocation, values being its second half, so only offsets is
  // freed.
  if (eq->offsets) kqor_vfree(eq->offsets, eq->tables_bytes);
  if (eq->bank_cache) kqor_free(eq->bank_cache, uint64_t(eq->banks) * BRELLAN_EQ_BANK_BYTES);
  eq->offsets = eq->values = nullptr;
  eq->bank_cache = nullptr;
  eq->tables_bytes = 0;
  memset(eq->bank_cache_valid, 0, sizeof(eq->bank_cache_valid));
}

}  // namespace

// Overwrites the whole struct without freeing anything, so a set that still holds tables must be
// destroyed first.
void brellan_eq_init(brellan_eq *eq, const char *name, uint32_t banks, uint32_t ebs, const brellan_eq_limits *cfg,
                     const brellan_eq_ops *ops) {
  *eq = brellan_eq{};
  eq->name = name ? name : "wyc??";
  eq->banks = banks > BRELLAN_EQ_BANKS ? BRELLAN_EQ_BANKS : banks;
  eq->ebs = ebs;
  if (cfg) eq->cfg = *cfg;
  // Crossed limits collapse to the minimum: 5 and 3 become 5 and 5.
  if (eq->cfg.min_value > eq->cfg.max_value) eq->cfg.max_value = eq->cfg.min_value;
  if (ops) eq->ops = *ops;
  eq->dynamic = true;
  eq->model_reads = 20000;
  norwyn_init_spin(&eq->lock, "qor_eq");
}

// Answers 0 with both the tables and the bank cache in place, 1 with neither. It may run again,
// since the old model and tables are released first.
int brellan_eq_setup(brellan_eq *eq, const brellan_eq_prom *prom, uint32_t ecc_strength) {
  // A model of an earlier bring-up never outlives the PROM it came from.
  brellan_free_eq_model(&eq->model);
  brellan_decode_eq_model(eq->name, prom, ecc_strength, &eq->model, &eq->model_reads);
  // Also clears the pointers, which the allocation checks below rely on: a skipped allocation must
  // leave NULL.
  free_tables(eq);
  const uint64_t half = uint64_t(eq->banks) * eq->ebs * BRELLAN_EQ_BANK_BYTES;
  if (half && !kqor_fault_check("eq.tables")) eq->offsets = static_cast<int8_t *>(kqor_vmalloc(2 * half));
  if (!eq->offsets) {
    kqor_print(KQOR_ERR_PREFIX "%s: Dynamic equalization disabled (no memory).\n", eq->name);
    eq->dynamic = false;
    return 1;
  }
  eq->tables_bytes = 2 * half;
  // Values start as zeros, not as model results; a reset, a default or recorded offsets fill them.
  memset(eq->offsets, 0, eq->tables_bytes);
  eq->values = eq->offsets + half;
  const uint64_t cache = uint64_t(eq->banks) * BRELLAN_EQ_BANK_BYTES;
  if (!kqor_fault_check("eq.bank_cache")) eq->bank_cache = static_cast<uint8_t *>(kqor_malloc(cache));
  if (!eq->bank_cache) {
    kqor_print(KQOR_ERR_PREFIX "%s: Bank caching allocation failure (no memory).\n", eq->name);
    // The tables go too, so a NULL values pointer is enough for the other functions to see that
    // setup failed.
    free_tables(eq);
    eq->dynamic = false;
    return 1;
  }
  memset(eq->bank_cache, 0, cache);
  return 0;
}

void brellan_eq_free_tables(brellan_eq *eq) {
  free_tables(eq);
  brellan_free_eq_model(&eq->model);
}

void brellan_eq_destroy(brellan_eq *eq) {
  brellan_eq_free_tables(eq);
  norwyn_destroy_spin(&eq->lock);
}

void brellan_eq_compute_bank(brellan_eq *eq, uint32_t bank, uint32_t eb, uint8_t *out, const int8_t *offsets) {
  if (!eq->values || !valid(eq, eb, bank)) return;
  compute(eq, bank, eb, out, offsets);
}

// Model values only, ignoring the stored offsets. `out` must hold BRELLAN_EQ_BANK_BYTES for each
// bank.
void brellan_eq_compute_eb(brellan_eq *eq, uint32_t eb, uint8_t *out) {
  if (!eq->values || eb >= eq->ebs) return;
  norwyn_spin_lock_irqsave(&eq->lock);
  for (uint32_t b = 0; b < eq->banks; b++) compute(eq, b, eb, out + b * BRELLAN_EQ_BANK_BYTES, nullptr);
  norwyn_spin_unlock_irqrestore(&eq->lock);
}

// Like brellan_eq_compute_eb but with the stored offsets added; the stored values are not updated.
void brellan_eq_refresh_eb(brellan_eq *eq, uint32_t eb, uint8_t *out) {
  if (!eq->values || eb >= eq->ebs) return;
  norwyn_spin_lock_irqsave(&eq->lock);
  for (uint32_t b = 0; b < eq->banks; b++)
    compute(eq, b, eb, out + b * BRELLAN_EQ_BANK_BYTES, eq->offsets + block_at(eq, eb, b));
  norwyn_spin_unlock_irqrestore(&eq->lock);
}

// Shifts one pad's byte in each register row of the caller's array, leaving the tables alone.
// False means bad arguments or that nothing moved, for instance because each register already sits
// at the limit.
bool brellan_eq_adjust_eb_values(const brellan_eq *eq, uint8_t *values, uint32_t bank, uint32_t pad, int8_t step) {
  if (bank >= eq->banks || pad >= BRELLAN_EQ_PADS) return false;
  const int32_t delta = int8_t(uint8_t(int32_t(step) * eq->cfg.adjust_step));
  bool changed = false;
  for (uint32_t r = 0; r < BRELLAN_EQ_REGS; r++) {
    uint8_t *v = values + bank * BRELLAN_EQ_BANK_BYTES + r * BRELLAN_EQ_PADS + pad;
    const uint8_t next = uint8_t(clamp(eq, int8_t(*v) + delta));
    changed |= next != *v;
    *v = next;
  }
  return changed;
}

// `values` and `base` are whole-EB arrays laid out as brellan_eq_compute_eb writes them.
void brellan_eq_record_eb_offsets(brellan_eq *eq, uint32_t eb, const uint8_t *values, const uint8_t *base) {
  if (!eq->values || eb >= eq->ebs) return;
  norwyn_spin_lock_irqsave(&eq->lock);
  for (uint32_t b = 0; b < eq->banks; b++) {
    const uint64_t at = block_at(eq, eb, b);
    for (uint32_t i = 0; i < BRELLAN_EQ_BANK_BYTES; i++) {
      const uint32_t k = b * BRELLAN_EQ_BANK_BYTES + i;
      const int8_t v = clamp(eq, int8_t(values[k]));
      // Measured from the clamped value, so that base plus offset gives it back: value 20 with
      // maximum 15 and base 10 records offset 5.
      const int32_t d = int32_t(v) - int8_t(base[k]);
      // Two int8_t values can differ by up to 255, so the offset saturates: 100 against -100 is
      // stored as 127, while the value keeps its 100.
      eq->offsets[at + i] = int8_t(d > 127 ? 127 : d < -128 ? -128 : d);
      eq->values[at + i] = v;
    }
  }
  norwyn_spin_unlock_irqrestore(&eq->lock);
}

void brellan_eq_reset_eb(brellan_eq *eq, uint32_t eb) { set_offsets(eq, eb, 0); }
void brellan_eq_set_eb_default(brellan_eq *eq, uint32_t eb) { set_offsets(eq, eb, eq->cfg.default_offset); }

// Copies what was last stored without recomputing, so later ageing or reads do not show. On false
// `out` is untouched.
bool brellan_eq_bank_values(brellan_eq *eq, uint32_t eb, uint32_t bank, uint8_t *out) {
  if (!eq->values || !valid(eq, eb, bank)) return false;
  norwyn_spin_lock_irqsave(&eq->lock);
  memcpy(out, eq->values + block_at(eq, eb, bank), BRELLAN_EQ_BANK_BYTES);
  norwyn_spin_unlock_irqrestore(&eq->lock);
  return true;
}

bool brellan_eq_bank_cache_hit(brellan_eq *eq, uint32_t bank, const uint8_t *values) {
  if (!eq->bank_cache || bank >= eq->banks) return false;
  norwyn_spin_lock_irqsave(&eq->lock);
  // The valid bit is needed because the zeroed cache would otherwise match a bank of all-zero
  // values.
  const bool hit = (eq->bank_cache_valid[bank] & 1u) &&
                   memcmp(eq->bank_cache + bank * BRELLAN_EQ_BANK_BYTES, values, BRELLAN_EQ_BANK_BYTES) == 0;
  norwyn_spin_unlock_irqrestore(&eq->lock);
  return hit;
}

void brellan_eq_bank_cache_store(brellan_eq *eq, uint32_t bank, const uint8_t *values) {
  if (!eq->bank_cache || bank >= eq->banks) return;
  norwyn_spin_lock_irqsave(&eq->lock);
  memcpy(eq->bank_cache + bank * BRELLAN_EQ_BANK_BYTES, values, BRELLAN_EQ_BANK_BYTES);
  eq->bank_cache_valid[bank] |= 1u;
  norwyn_spin_unlock_irqrestore(&eq->lock);
}

// Only the valid bit is cleared; the bytes stay, and lookups miss until the next store.
void brellan_eq_bank_cache_drop(brellan_eq *eq, uint32_t bank) {
  if (!eq->bank_cache || bank >= eq->banks) return;
  norwyn_spin_lock_irqsave(&eq->lock);
  eq->bank_cache_valid[bank] &= uint8_t(~1u);
  norwyn_spin_unlock_irqrestore(&eq->lock);
}
