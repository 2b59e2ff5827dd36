// The equalization sweep of a read retry.
#include "kernel/brellan/eq/brellan_eq_retry.h"

#include <cstring>

#include "kernel/brellan/engine/brellan_phys_addr.h"
#include "kernel/brellan/engine/brellan_request.h"

namespace {

static_assert(BRELLAN_EQ_BANKS * BRELLAN_EQ_BANK_BYTES <= BRELLAN_EQ_VALUE_BYTES,
              "a request's equalization area holds every bank's block");

// n of the sweep; -1 when there is none.
int32_t sweep_n(const brellan_eq *eq) {
  const int32_t lo = eq->cfg.retry_min, hi = eq->cfg.retry_max, s = eq->cfg.retry_step;
  // Rejecting a zero step here also prevents a division by zero below.
  if (s <= 0 || hi < lo) return -1;
  return (hi - lo) / s;
}

uint32_t bank_of(const brellan_eq *eq, const brellan_eq_read_ctx *ctx) { return eq->banks ? ctx->page % eq->banks : 0; }

// Only the attempt number survives between calls, in the entry. The base block starts at zero each
// time, so a success has to recompute it.
brellan_eq_read_ctx context_of(const brellan_rr_entry *entry) {
  brellan_eq_read_ctx c{};
  c.eb = brellan_phys_eb(entry->rr_addr);
  c.page = brellan_phys_page(entry->rr_addr);
  c.attempt = entry->rr_eq_step;
  return c;
}

}  // namespace

int brellan_eq_rr_start(brellan_eq *eq, brellan_rr_entry *entry, brellan_request *r) {
  brellan_eq_read_ctx c = context_of(entry);
  const bool ok = brellan_eq_retry_start(eq, r, &c);
  // Written back even after a failure, so the entry follows whatever the step left in the context.
  entry->rr_eq_step = c.attempt;
  return ok ? 1 : 0;
}

int brellan_eq_rr_step(brellan_eq *eq, brellan_rr_entry *entry, brellan_request *r) {
  brellan_eq_read_ctx c = context_of(entry);
  const bool ok = brellan_eq_retry_step(eq, r, &c);
  entry->rr_eq_step = c.attempt;
  return ok ? 1 : 0;
}

void brellan_eq_rr_success(brellan_eq *eq, brellan_rr_entry *entry, brellan_request *r) {
  brellan_eq_read_ctx c = context_of(entry);
  const uint32_t bank = bank_of(eq, &c);
  // The computation writes nothing without a values table, so the block is cleared first.
  memset(c.base, 0, sizeof(c.base));
  brellan_eq_compute_bank(eq, bank, c.eb, c.base, nullptr);
  brellan_eq_record_read(eq, r, &c);
}

uint32_t brellan_eq_retry_attempts(const brellan_eq *eq) {
  const int32_t n = sweep_n(eq);
  return n < 0 ? 1u : uint32_t(n) + 2u;
}

bool brellan_eq_retry_start(brellan_eq *eq, brellan_request *r, brellan_eq_read_ctx *ctx) {
  if (!eq->dynamic || !eq->values) return false;
  // Set before the step because the step clears it again when it refuses.
  r->flags |= REQ_OWN_EQ;
  ctx->attempt = 0;
  return brellan_eq_retry_step(eq, r, ctx);
}

bool brellan_eq_retry_step(brellan_eq *eq, brellan_request *r, brellan_eq_read_ctx *ctx) {
  const uint32_t bank = bank_of(eq, ctx);
  const int32_t n = sweep_n(eq);
  const uint32_t a = ctx->attempt;
  // Attempt 0 needs no sweep, so n is checked for later attempts only. A refusal drops the values
  // of all banks, not just this one.
  if (!eq->values || ctx->eb >= eq->ebs || bank >= BRELLAN_EQ_BANKS || (a > 0 && (n < 0 || a > uint32_t(n) + 1))) {
    r->flags &= ~REQ_OWN_EQ;
    r->eq_banks = 0;
    return false;
  }
  uint8_t *area = r->eq_values + bank * BRELLAN_EQ_BANK_BYTES;
  if (a == 0) {
    brellan_eq_compute_bank(eq, bank, ctx->eb, ctx->base, nullptr);
    r->eq_banks |= 1u << bank;
    // The lookup takes the equalization lock itself, so the caller must not hold it. The base
    // values stand in when it fails.
    if (!brellan_eq_bank_values(eq, ctx->eb, bank, area)) memcpy(area, ctx->base, BRELLAN_EQ_BANK_BYTES);
  } else {
    const int32_t s = eq->cfg.retry_step;
    // With minimum -10, maximum 10 and step 4, n = 5 and the centre is 3 x 4 - 10 = 2. Attempts 1
    // to 6 then use 2, -2, 6, -6, 10, -10.
    const int32_t c = int8_t(uint8_t(((n + 1) / 2) * s + eq->cfg.retry_min));
    const int32_t half = int32_t(a >> 1);
    const int32_t v = c + ((a & 1u) ? half : -half) * s;
    memset(area, uint8_t(int8_t(v)), BRELLAN_EQ_BANK_BYTES);
  }
  // Holds the next attempt to make, so it is one ahead of the values now in the request.
  ctx->attempt = a + 1;
  return true;
}

void brellan_eq_record_read(brellan_eq *eq, brellan_request *r, brellan_eq_read_ctx *ctx) {
  const uint32_t bank = bank_of(eq, ctx);
  if (bank >= BRELLAN_EQ_BANKS) return;
  r->flags &= ~REQ_OWN_EQ;
  r->eq_banks &= ~(1u << bank);
  if (!eq->values || ctx->eb >= eq->ebs || bank >= eq->banks) return;
  const uint8_t *used = r->eq_values + bank * BRELLAN_EQ_BANK_BYTES;
  const uint64_t at = (uint64_t(ctx->eb) * eq->banks + bank) * BRELLAN_EQ_BANK_BYTES;
  // Both tables change under one lock, so a reader holding it sees a value and its offset
  // together.
  norwyn_spin_lock_irqsave(&eq->lock);
  for (uint32_t i = 0; i < BRELLAN_EQ_BANK_BYTES; i++) {
    int32_t v = int8_t(used[i]);
    if (v < eq->cfg.min_value) v = eq->cfg.min_value;
    if (v > eq->cfg.max_value) v = eq->cfg.max_value;
    // Taken after clamping, so base plus offset gives the stored value: with a maximum of 20, used
    // 25 and base 5 store value 20 and offset 15.
    const int32_t d = v - int8_t(ctx->base[i]);
    eq->offsets[at + i] = int8_t(d > 127 ? 127 : d < -128 ? -128 : d);
    eq->values[at + i] = int8_t(v);
  }
  norwyn_spin_unlock_irqrestore(&eq->lock);
}
