// The read equalization of a running pipeline; see brellan_card_eq.h.
#include "kernel/brellan/card/brellan_card_eq.h"

#include <cerrno>
#include <cstring>

#include "kernel/brellan/card/brellan_card.h"
#include "kernel/brellan/eq/brellan_eq.h"
#include "kernel/brellan/eq/brellan_eq_retry.h"
#include "kernel/brellan/ring/brellan_retry.h"
#include "kernel/brellan/monitor/brellan_sensors.h"
#include "kernel/port/shim/kqor_mem.h"

namespace {

// Ties the read equalization object to one pipeline. It feeds the object erase counts, write times
// and temperatures, and passes its values on to the NAND channel and the read retry. Each callback
// gets the pipeline as an untyped context and looks up pl->eq anew, answering false, zero or
// nothing when there is none. Create publishes pl->eq once it is set up and then fills the
// channel's slots; destroy empties the slots before it withdraws and frees the object.
brellan_pipeline *pl_of(void *ctx) { return static_cast<brellan_pipeline *>(ctx); }

// A missing table or an EB past its end reads as 0. The index is widened to 64 bits before the
// multiply so that it cannot wrap, and the relaxed load orders nothing against other words of the
// row.
uint32_t row_word(brellan_pipeline *pl, uint32_t eb, uint32_t word) {
  if (pl->eb_info == nullptr || eb >= pl->eb_info_count) return 0;
  return __atomic_load_n(pl->eb_info + uint64_t(eb) * BRELLAN_EB_INFO_WORDS + word, __ATOMIC_RELAXED);
}

uint32_t eq_erase_count(void *ctx, uint32_t eb) {
  const uint32_t n = row_word(pl_of(ctx), eb, BRELLAN_EB_INFO_ERASE_COUNT);
  return n == 0xFFFFFFFFu ? 0 : n;  // unknown counts as new
}

uint32_t eq_program_time(void *ctx, uint32_t eb) { return row_word(pl_of(ctx), eb, BRELLAN_EB_INFO_TIME_STAMP); }

// Whole degrees from the monitor's caches (spin-locked: callable under the
// equalization lock); the controller's own sensor is not read here.
int32_t eq_temperature(void *ctx, int source) {
  norwyn_nand_device *dev = pl_of(ctx)->dev;
  if (dev == nullptr) return 0;
  if (source == BRELLAN_EQ_TEMP_NAND) return brellan_get_nand_temp_max_c(dev);
  if (source == BRELLAN_EQ_TEMP_BOARD) return brellan_get_board_temp_c(dev);
  return 0;
}

bool nand_eq_values(void *ctx, uint16_t eb, uint32_t bank, uint8_t *out) {
  brellan_eq *eq = pl_of(ctx)->eq;
  return eq != nullptr && brellan_eq_bank_values(eq, eb, bank, out);
}

bool nand_cache_hit(void *ctx, uint32_t bank, const uint8_t *values) {
  brellan_eq *eq = pl_of(ctx)->eq;
  return eq != nullptr && brellan_eq_bank_cache_hit(eq, bank, values);
}
void nand_cache_store(void *ctx, uint32_t bank, const uint8_t *values) {
  if (brellan_eq *eq = pl_of(ctx)->eq) brellan_eq_bank_cache_store(eq, bank, values);
}
void nand_cache_drop(void *ctx, uint32_t bank) {
  if (brellan_eq *eq = pl_of(ctx)->eq) brellan_eq_bank_cache_drop(eq, bank);
}

// The acquire load pairs with the release store in brellan_card_eq_create, so whoever sees the
// pointer also sees the finished limits and tables. Dynamic equalization that is off, or has no
// tables, counts as no object, which spares the retry slots further tests.
brellan_eq *live_eq(void *ctx) {
  brellan_eq *eq = __atomic_load_n(&pl_of(ctx)->eq, __ATOMIC_ACQUIRE);
  return eq != nullptr && eq->dynamic && eq->values != nullptr ? eq : nullptr;
}
int rr_eq_start(void *ctx, brellan_rr_entry *entry, brellan_request *r) {
  brellan_eq *eq = live_eq(ctx);
  return eq != nullptr ? brellan_eq_rr_start(eq, entry, r) : 0;
}
int rr_eq_step(void *ctx, brellan_rr_entry *entry, brellan_request *r) {
  brellan_eq *eq = live_eq(ctx);
  return eq != nullptr ? brellan_eq_rr_step(eq, entry, r) : 0;
}
void rr_eq_success(void *ctx, brellan_rr_entry *entry, brellan_request *r) {
  if (brellan_eq *eq = live_eq(ctx)) brellan_eq_rr_success(eq, entry, r);
}

}  // namespace

// Sets three slots and touches nothing else in the table; the context and the other slots stay
// with the caller.
void brellan_card_eq_retry_ops(brellan_rr_ops *ops) {
  ops->eq_start = rr_eq_start;
  ops->eq_step = rr_eq_step;
  ops->eq_success = rr_eq_success;
}

int brellan_card_eq_create(brellan_pipeline *pl) {
  auto *eq = static_cast<brellan_eq *>(kqor_malloc(sizeof(brellan_eq)));
  if (eq == nullptr) return -ENOMEM;
  brellan_nand *ch = &pl->nand;
  const brellan_eq_config &c = ch->eq;
  brellan_eq_limits lim{};
  lim.regs = c.regs;
  lim.value_mask = uint8_t(c.value_mask);
  lim.min_value = int8_t(c.min_value);
  lim.max_value = int8_t(c.max_value);
  lim.adjust_step = uint8_t(c.step);
  lim.retry_min = int8_t(c.sweep_min);
  lim.retry_max = int8_t(c.sweep_max);
  lim.retry_step = uint8_t(c.sweep_step);
  lim.default_offset = int8_t(c.default_offset);
  brellan_eq_ops ops{};
  ops.ctx = pl;
  ops.erase_count = eq_erase_count;
  ops.program_time = eq_program_time;
  ops.temperature = eq_temperature;
  brellan_eq_init(eq, brellan_dev_name(pl->dev), ch->banks, pl->reqs.geo.eb_count, &lim, &ops);
  eq->dynamic = false;
  if (ch->dyn_eq) {
    const brellan_identity &id = pl->identity;
    brellan_eq_prom prom{};
    // An empty blob is passed as a null pointer, so pointer and length agree.
    prom.endurance = id.eq_blob_len[0] ? id.eq_blob[0] : nullptr;
    prom.endurance_len = id.eq_blob_len[0];
    prom.equalization = id.eq_blob_len[1] ? id.eq_blob[1] : nullptr;
    prom.equalization_len = id.eq_blob_len[1];
    prom.min_erase_count = id.retention[0];
    prom.model_reads_k = id.retention[1];
    prom.capable = true;
    eq->dynamic = true;
    (void)brellan_eq_setup(eq, &prom, ch->ecc_strength);
  }
  __atomic_store_n(&pl->eq, eq, __ATOMIC_RELEASE);
  // The result of the setup is not used; the object's own state decides. Without tables the
  // channel's slots stay as they were.
  if (eq->dynamic && eq->values) {
    ch->ops.eq_cache_hit = nand_cache_hit;
    ch->ops.eq_cache_store = nand_cache_store;
    ch->ops.eq_cache_drop = nand_cache_drop;
    ch->ops.eq_values = nand_eq_values;
  }
  return 0;
}

// Nothing here waits for callbacks in progress: they must have ended before the call, as the
// object is freed at once.
void brellan_card_eq_destroy(brellan_pipeline *pl) {
  brellan_eq *eq = pl->eq;
  if (eq == nullptr) return;
  pl->nand.ops.eq_values = nullptr;
  pl->nand.ops.eq_cache_hit = nullptr;
  pl->nand.ops.eq_cache_store = nullptr;
  pl->nand.ops.eq_cache_drop = nullptr;
  __atomic_store_n(&pl->eq, static_cast<brellan_eq *>(nullptr), __ATOMIC_RELEASE);
  brellan_eq_destroy(eq);
  kqor_free(eq, sizeof *eq);
}

void brellan_card_eq_reset(void *pipeline, uint16_t eb) {
  brellan_eq *eq = __atomic_load_n(&pl_of(pipeline)->eq, __ATOMIC_ACQUIRE);
  if (eq != nullptr) brellan_eq_reset_eb(eq, eb);
}
