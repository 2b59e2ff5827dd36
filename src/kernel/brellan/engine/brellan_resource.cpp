// Resource accounting; see brellan_resource.h.
#include "kernel/brellan/engine/brellan_resource.h"

#include "kernel/brellan/engine/brellan_engine.h"

// Keeps the books on card capacity as a request moves through its life. A charge takes the whole
// need out of the available counts, settling after issue trims it to what was used, and completion
// or a give-back adds it to the returned counts, which a later charge folds in. The starved flag
// links the two sides: a failed charge sets it, and a return that clears it prompts another
// dispatch.
const char *brellan_res_name(uint32_t i) {
  if (i < 8) return "bank NAND command";
  if (i < 16) return "bank NAND param";
  if (i < 24) return "bank equalization data queue";
  switch (i) {
    case BRELLAN_RES_NAND_BUSY: return "NAND busy";
    case BRELLAN_RES_PKT_CMD: return "packetizer command";
    case BRELLAN_RES_DEPKT_CMD: return "depacketizer command";
    case BRELLAN_RES_FLUSH_PAGES: return "flush pages";
    case BRELLAN_RES_DMA_WRITE: return "dma write descriptors";
    case BRELLAN_RES_DMA_READ: return "dma read descriptors";
    default: return "unknown resource";
  }
}

void brellan_res_default_max(uint32_t max[BRELLAN_RES_COUNT], uint32_t read_pipe_depth) {
  for (uint32_t b = 0; b < 8; b++) {
    max[BRELLAN_RES_BANK_CMD + b] = BRELLAN_RES_MAX_BANK_CMD;
    max[BRELLAN_RES_BANK_PARAM + b] = BRELLAN_RES_MAX_BANK_PARAM;
    max[BRELLAN_RES_BANK_EQ + b] = BRELLAN_RES_MAX_BANK_EQ;
  }
  max[BRELLAN_RES_NAND_BUSY] = read_pipe_depth;
  max[BRELLAN_RES_PKT_CMD] = BRELLAN_RES_MAX_PKT_CMD;
  max[BRELLAN_RES_DEPKT_CMD] = BRELLAN_RES_MAX_DEPKT_CMD;
  max[BRELLAN_RES_FLUSH_PAGES] = BRELLAN_RES_MAX_FLUSH_PAGES;
  max[BRELLAN_RES_DMA_WRITE] = BRELLAN_RES_MAX_DMA;
  max[BRELLAN_RES_DMA_READ] = BRELLAN_RES_MAX_DMA;
}

int brellan_res_charge(brellan_req_engine *e, brellan_request *r) {
  bool locked = false;
  for (uint32_t i = 0; i < BRELLAN_RES_COUNT; i++) {
    if (e->res_avail[i] >= r->need[i]) continue;
    // The lock has been held since the fold for an earlier resource, so nothing new can have been
    // returned and a second shortfall is final.
    if (locked) {
      e->res_starved = 1;
      norwyn_spin_unlock(&e->res_lock);
      return 0;
    }
    norwyn_spin_lock(&e->res_lock);
    locked = true;
    // Once starved, charges skip the fold until a completion or a waking give-back clears the
    // flag.
    if (!e->res_starved) {
      for (uint32_t j = 0; j < BRELLAN_RES_COUNT; j++) {
        e->res_avail[j] += e->res_returned[j];
        e->res_returned[j] = 0;
      }
    }
    if (e->res_avail[i] < r->need[i]) {
      e->res_starved = 1;
      norwyn_spin_unlock(&e->res_lock);
      return 0;
    }
  }
  if (locked) norwyn_spin_unlock(&e->res_lock);
  // Subtracts only after all entries fit, so a failed charge has nothing to roll back.
  for (uint32_t i = 0; i < BRELLAN_RES_COUNT; i++) e->res_avail[i] -= r->need[i];
  r->res_state = BRELLAN_RES_CHARGED;
  return 1;
}

void brellan_res_give_back(brellan_req_engine *e, brellan_request *r, int wake) {
  bool was_starved;
  norwyn_spin_lock(&e->res_lock);
  for (uint32_t i = 0; i < BRELLAN_RES_COUNT; i++) e->res_returned[i] += r->need[i];
  r->res_state = BRELLAN_RES_NONE;
  was_starved = e->res_starved != 0;
  // Without wake the flag stays set, so a later return still sees that a picker is short.
  if (wake && was_starved) e->res_starved = 0;
  norwyn_spin_unlock(&e->res_lock);
  if (wake && was_starved && brellan_engine_pending(e)) {
    brellan_flag_set(e, BRELLAN_PF_WORK_QUEUED);
    brellan_engine_wake_worker(e);
  }
}

void brellan_res_settle_issue(brellan_req_engine *e, brellan_request *r) {
  for (uint32_t i = 0; i < BRELLAN_RES_COUNT; i++) {
    // With need 5 and used 3, 2 go back to the available count at once and need becomes 3.
    if (r->need[i] >= r->used[i]) {
      e->res_avail[i] += r->need[i] - r->used[i];
    } else {
      // Used beyond its need: take the excess from what is free, never
      // more, so the books still add up to the maximum.
      uint32_t extra = r->used[i] - r->need[i];
      // With need 2, used 6 and 3 available, the excess of 4 is cut to 3, used becomes 5 and the
      // available count drops to 0.
      if (extra > e->res_avail[i]) {
        extra = e->res_avail[i];
        r->used[i] = r->need[i] + extra;
      }
      e->res_avail[i] -= extra;
    }
    // Completion returns need, so it must equal what the request really holds.
    r->need[i] = r->used[i];
  }
}

void brellan_res_complete(brellan_req_engine *e, brellan_request *r) {
  // A request that was given back or already completed holds nothing, and returning its need again
  // would inflate the counts.
  if (r->res_state == BRELLAN_RES_NONE) return;
  bool starved;
  norwyn_spin_lock(&e->res_lock);
  for (uint32_t i = 0; i < BRELLAN_RES_COUNT; i++) e->res_returned[i] += r->need[i];
  starved = e->res_starved != 0;
  e->res_starved = 0;
  norwyn_spin_unlock(&e->res_lock);
  r->res_state = BRELLAN_RES_NONE;
  for (uint32_t i = 0; i < BRELLAN_RES_COUNT; i++) r->need[i] = 0;
  if (starved) {
    // Taken only after the resource lock is dropped, so the two locks are not nested here.
    norwyn_spin_lock_irqsave(&e->sched_lock);
    e->redispatch_wanted = 1;
    norwyn_spin_unlock_irqrestore(&e->sched_lock);
  }
}

uint32_t brellan_res_in_use(brellan_req_engine *e, uint32_t i) {
  norwyn_spin_lock(&e->res_lock);
  // With a maximum of 462, 400 available and 12 returned but not yet folded, 50 are in use.
  uint32_t v = e->res_max[i] - e->res_avail[i] - e->res_returned[i];
  norwyn_spin_unlock(&e->res_lock);
  return v;
}
