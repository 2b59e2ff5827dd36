// Read retry (see brellan_retry.h).
#include "kernel/brellan/ring/brellan_retry.h"

#include <cstring>

#include "kernel/brellan/engine/brellan_phys_addr.h"
#include "kernel/brellan/engine/brellan_prep.h"
#include "kernel/brellan/engine/brellan_queue.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/kqor_mem.h"

namespace {

// Retries reads that did not decode by stepping a table entry through a state machine.
// brellan_rr_retry claims the entry or queues the read behind its owner, run picks the next thing
// to try, and reissue sends the read back. The outcome of a step therefore arrives as a new call:
// brellan_rr_retry after another decode failure, brellan_rr_done otherwise. A request's
// retry_state points at its entry both while it owns it and while it waits for it. The engine's
// rr_lock covers claiming, freeing and the wait queue.
constexpr int32_t kNeedsRetry = -1024;

uint16_t rr_eb(uint64_t a) { return brellan_phys_eb(a); }
uint32_t rr_page(uint64_t a) { return brellan_phys_page(a); }
// Page 13 with 8 banks is bank 5. A bank count of zero yields bank 0 instead of a division by
// zero.
uint32_t bank_of(const brellan_rr *rr, uint64_t a) { return rr->banks ? rr_page(a) % rr->banks : 0; }
const char *name(const brellan_rr *rr) { return brellan_engine_name(rr->e); }

// Callers hold rr_lock, so ownership and the request's back pointer change together.
void take(brellan_rr_entry *E, brellan_request *R) {
  E->rr_state = BRELLAN_RR_STARTED;
  E->rr_request = R;
  E->rr_attempts = 0;
  E->rr_addr = R->retry_addr;
  R->retry_state = E;
}

// Declared ahead because release starts a waiter through run, and run can reach release again.
// owned_from_queue is true for a read taken off the wait queue: no completion run is holding it,
// so it has to be finished through the fail queue.
int run(brellan_rr *rr, brellan_rr_entry *E, brellan_request *R, bool owned_from_queue);

// Frees E and starts the first waiter of the queue on it.
void release(brellan_rr *rr, brellan_rr_entry *E) {
  brellan_req_engine *e = rr->e;
  norwyn_spin_lock_irqsave(&e->rr_lock);
  E->rr_state = BRELLAN_RR_FREE;
  E->rr_request = nullptr;
  brellan_request *next = nullptr;
  // All entries share one wait queue, so the search takes the oldest read waiting for E and passes
  // over those waiting for other entries.
  for (brellan_link *l = e->rr_q.list.next; l != &e->rr_q.list; l = l->next) {
    brellan_request *r = brellan_container_of(l, brellan_request, link);
    if (r->retry_state == E) {
      next = r;
      break;
    }
  }
  // The waiter takes the entry under the same lock that freed it, which keeps a newly failing read
  // from slipping in ahead.
  if (next) {
    brellan_queue_remove(&e->rr_q, next);
    take(E, next);
  }
  norwyn_spin_unlock_irqrestore(&e->rr_lock);
  // Called with the lock dropped, since run may come back to release and take it again.
  if (next) run(rr, E, next, true);
}

// Puts R back on its issue queue; 0, or the retry ended (R is failed).
int reissue(brellan_rr *rr, brellan_rr_entry *E, brellan_request *R) {
  brellan_req_engine *e = rr->e;
  E->rr_attempts++;
  brellan_request *head = R->head ? R->head : R;
  // The read counts as an unissued member of its chain again, and everything its previous issue
  // left behind is cleared before it is prepared anew.
  head->unissued++;
  R->status = 0;
  R->flags &= ~(REQ_FAILED | REQ_ISSUED | REQ_COMPLETED | REQ_QUEUED);
  R->flags |= REQ_REISSUED;
  std::memset(R->fail_mask, 0, sizeof R->fail_mask);
  R->contig_head = R->contig_next = nullptr;
  for (uint32_t i = 0; i < BRELLAN_RES_COUNT; i++) R->need[i] = R->used[i] = 0;
  R->issue_class = 0;
  R->res_state = 0;
  // Starting at -5 sends a read on a BAD channel straight to the failure path without preparing
  // it.
  int rc = -5;
  if (!brellan_engine_channel_bad(e)) {
    if (rr->ops.reissue) {
      rc = rr->ops.reissue(rr->ops.ctx, R);
    } else {
      rc = brellan_prepare_read(e, R);
      if (rc) kqor_print(KQOR_ERR_PREFIX "%s: request %s %p failed %d\n", name(rr), brellan_request_type_name(R->type),
                         static_cast<void *>(R), rc);
      else brellan_requeue_request(e, R);
    }
  }
  if (rc == 0) return 0;
  E->rr_state = BRELLAN_RR_FAILING;
  // Cleared before the read is failed, so that its completion finds no entry in brellan_rr_done
  // and does not release this one a second time.
  R->retry_state = nullptr;
  brellan_fail_request(e, R);
  E->rr_state = BRELLAN_RR_FINISHED;
  release(rr, E);
  return -5;
}

// Answers 1 when a step was set and the read should be re-issued. Otherwise it leaves the entry
// finished, which makes the next turn of run's loop end the retry.
int try_equalization(brellan_rr *rr, brellan_rr_entry *E, brellan_request *R) {
  if (rr->ops.eq_start && rr->ops.eq_start(rr->ops.ctx, E, R)) {
    rr->stats.eq_starts++;
    rr->stats.eq_steps++;
    E->rr_state = BRELLAN_RR_EQUALIZATION;
    return 1;
  }
  E->rr_state = BRELLAN_RR_FINISHED;
  return 0;
}

// Retry exhausted: R leaves retry and completes with -1024 (from the fail
// queue when it is not in the completion run at hand).
int exhausted(brellan_rr *rr, brellan_rr_entry *E, brellan_request *R, bool owned_from_queue) {
  rr->stats.exhausted++;
  // The message is dropped for a quiet read, and for one with either no-retry flag unless
  // REQ_CHECK_HEADER is also set.
  if (!((R->flags & (REQ_NO_RETRY_MSG | REQ_NO_RETRY)) && !(R->flags & REQ_CHECK_HEADER)) &&
      !(R->flags & REQ_QUIET_FAIL))
    kqor_print(KQOR_ERR_PREFIX "%s: Read request %p read failed (%u:%u - %u). EB read count = %u.\n", name(rr),
               static_cast<void *>(R), unsigned(brellan_addr_eb(R->addr)), brellan_addr_offset(R->addr), R->length,
               0u);
  R->retry_state = nullptr;
  R->status = kNeedsRetry;
  release(rr, E);
  if (owned_from_queue) {
    brellan_fail_request(rr->e, R);
    // Set again so that the read carries -1024 whatever status brellan_fail_request left.
    R->status = kNeedsRetry;
    return 0;
  }
  return 1;
}

int run(brellan_rr *rr, brellan_rr_entry *E, brellan_request *R, bool owned_from_queue) {
  // A state that has nothing left to try breaks out of the switch with the entry finished, and the
  // second turn then lands in the default case.
  for (;;) {
    switch (E->rr_state) {
      case BRELLAN_RR_STARTED:
        if (R->flags & REQ_PRESET_USED) {
          R->flags &= ~REQ_PRESET_USED;
          E->rr_state = BRELLAN_RR_REREAD;
          // The result is not needed: on failure reissue has already failed the read and released
          // the entry, so in both cases the read does not complete here.
          reissue(rr, E, R);
          return 0;
        }
        [[fallthrough]];
      case BRELLAN_RR_REREAD:
        if (rr->enabled && !(R->flags & REQ_NO_RETRY_MSG)) {
          const uint32_t bank = bank_of(rr, E->rr_addr);
          E->rr_pad_steps = 0;
          // Placed one before the starting pad, because brellan_rr_next_pad advances first. With 4
          // pads and a start of 2 this gives (2+4-1) % 4 = 1, and the first step lands on 2.
          E->rr_pad = rr->retry_start[bank] + rr->pads_per_bank - 1;
          if (rr->pads_per_bank) E->rr_pad %= rr->pads_per_bank;
          rr->stats.pad_starts++;
          if (brellan_rr_next_pad(rr, E, R)) {
            // Must be set before reissue, which on failure may already have handed the entry to
            // another read.
            E->rr_state = BRELLAN_RR_PADS;
            reissue(rr, E, R);
            return 0;
          }
          kqor_print(KQOR_INFO_PREFIX "%s: unexpected state: rrpss failed, rr_addr = %u:%u:%u, nv_addr = %u:%u.\n",
                     name(rr), unsigned(rr_eb(E->rr_addr)), rr_page(E->rr_addr), brellan_phys_offset(E->rr_addr),
                     unsigned(brellan_addr_eb(R->addr)), brellan_addr_offset(R->addr));
        }
        if (try_equalization(rr, E, R)) {
          reissue(rr, E, R);
          return 0;
        }
        break;
      case BRELLAN_RR_PADS:
        if (brellan_rr_next_pad(rr, E, R)) {
          reissue(rr, E, R);
          return 0;
        }
        if (try_equalization(rr, E, R)) {
          reissue(rr, E, R);
          return 0;
        }
        break;
      case BRELLAN_RR_EQUALIZATION:
        if (rr->ops.eq_step && rr->ops.eq_step(rr->ops.ctx, E, R)) {
          rr->stats.eq_steps++;
          reissue(rr, E, R);
          return 0;
        }
        E->rr_state = BRELLAN_RR_FINISHED;
        break;
      default:
        return exhausted(rr, E, R, owned_from_queue);
    }
  }
}

}  // namespace

int brellan_rr_init(brellan_rr *rr, brellan_req_engine *e, uint32_t ebs, uint32_t banks, uint32_t pads_per_bank) {
  *rr = brellan_rr{};
  // The assignment above also cleared the ops, so they have to be installed after init.
  rr->e = e;
  rr->ebs = ebs;
  rr->banks = banks;
  rr->pads_per_bank = pads_per_bank;
  rr->enabled = true;
  rr->table = static_cast<brellan_rr_entry *>(kqor_malloc(sizeof(brellan_rr_entry) * ebs * BRELLAN_RR_BANKS_PER_EB));
  if (!rr->table) return -12;
  for (uint32_t i = 0; i < ebs * BRELLAN_RR_BANKS_PER_EB; i++) {
    rr->table[i] = brellan_rr_entry{};
    rr->table[i].rr_addr = brellan_phys_addr(0xFFFF, 0, 0);
  }
  return 0;
}

void brellan_rr_destroy(brellan_rr *rr) {
  // The size is recomputed from ebs, which must therefore not change after init.
  if (rr->table) kqor_free(rr->table, sizeof(brellan_rr_entry) * rr->ebs * BRELLAN_RR_BANKS_PER_EB);
  rr->table = nullptr;
}

brellan_rr_entry *brellan_rr_entry_of(brellan_rr *rr, uint64_t retry_addr) {
  uint32_t eb = rr_eb(retry_addr);
  // An EB beyond the table shares the last EB's entries. Within the table, EB 3 and bank 5 select
  // entry 3*8+5 = 29.
  if (eb >= rr->ebs) eb = rr->ebs - 1;
  return &rr->table[eb * BRELLAN_RR_BANKS_PER_EB + bank_of(rr, retry_addr) % BRELLAN_RR_BANKS_PER_EB];
}

int brellan_rr_retry(brellan_rr *rr, brellan_request *R) {
  brellan_req_engine *e = rr->e;
  brellan_rr_entry *E = brellan_rr_entry_of(rr, R->retry_addr);
  // The read already owns this entry and its last step failed, so the state machine goes on from
  // where it stood.
  if (R->retry_state == E) return run(rr, E, R, false);
  if (!R->retry_state) {
    // The read arrived with preset steps and failed with them. Turning the flag into
    // REQ_PRESET_USED makes run try a plain re-read first, and lets the loop below wipe the old
    // steps.
    if ((R->flags & REQ_RETRY_PRESET) && !(R->flags & REQ_NO_RETRY_MSG)) {
      R->flags &= ~REQ_RETRY_PRESET;
      R->flags |= REQ_PRESET_USED;
    }
    for (uint32_t b = 0; b < BRELLAN_MAX_BANKS; b++) {
      R->retry_eb[b] = 0xFFFF;
      if (!(R->flags & REQ_RETRY_PRESET)) R->retry_step[b] = 0xFFFFFFFFu;
    }
  } else {
    // The retry moved to another EB or bank: the old entry is booked and freed.
    auto *old = static_cast<brellan_rr_entry *>(R->retry_state);
    // The failure has moved elsewhere, so the step in use at the old place is booked as a success
    // there before its entry goes to the next waiter.
    brellan_rr_finish(rr, old, R);
    R->retry_state = nullptr;
    release(rr, old);
  }
  norwyn_spin_lock_irqsave(&e->rr_lock);
  // The entry belongs to another read. This one waits and is started by release, so the caller
  // must not complete it.
  if (E->rr_request && E->rr_request != R) {
    R->retry_state = E;
    brellan_queue_append(&e->rr_q, R);
    norwyn_spin_unlock_irqrestore(&e->rr_lock);
    return 0;
  }
  take(E, R);
  norwyn_spin_unlock_irqrestore(&e->rr_lock);
  return run(rr, E, R, false);
}

void brellan_rr_done(brellan_rr *rr, brellan_request *R) {
  auto *E = static_cast<brellan_rr_entry *>(R->retry_state);
  if (!E) return;
  // Any other status only frees the entry, without recording a pad or an equalization success.
  if (R->status == 0) brellan_rr_finish(rr, E, R);
  R->retry_state = nullptr;
  release(rr, E);
}

int brellan_rr_next_pad(brellan_rr *rr, brellan_rr_entry *E, brellan_request *R) {
  if (E->rr_pad == BRELLAN_RR_NO_PAD || rr->pads_per_bank == 0) return 0;
  const uint16_t eb = rr_eb(E->rr_addr);
  const uint32_t bank = bank_of(rr, E->rr_addr);
  // Without a mask callback all pads count as good: 4 pads give 0xF.
  const uint32_t m = rr->ops.pad_mask ? rr->ops.pad_mask(rr->ops.ctx, eb, bank) : (1u << rr->pads_per_bank) - 1;
  if (m == 0) {
    kqor_print(KQOR_INFO_PREFIX "%s: unexpected state: no valid pads, LEB %u bank %u mask 0x%x.\n", name(rr),
               unsigned(eb), bank, m);
    return 0;
  }
  E->rr_pad_steps++;
  // Ends the search after one round of the good pads. With mask 0b1011 and rr_pad at 1, successive
  // calls choose 3, 0 and 1, and the fourth answers 0.
  if (E->rr_pad_steps > uint32_t(__builtin_popcount(m))) return 0;
  uint32_t pad = E->rr_pad;
  for (uint32_t k = 0; k < rr->pads_per_bank; k++) {
    pad = (pad + 1) % rr->pads_per_bank;
    if (m & (1u << pad)) break;
  }
  E->rr_pad = pad;
  rr->stats.pad_steps++;
  // The chosen pad travels in the request itself, as a per-bank step together with the EB it
  // applies to.
  R->flags |= REQ_RETRY_PRESET;
  R->retry_step[bank % BRELLAN_MAX_BANKS] = pad;
  R->retry_eb[bank % BRELLAN_MAX_BANKS] = eb;
  return 1;
}

void brellan_rr_finish(brellan_rr *rr, brellan_rr_entry *E, brellan_request *R) {
  if (E->rr_state == BRELLAN_RR_EQUALIZATION) {
    if (rr->ops.eq_success) rr->ops.eq_success(rr->ops.ctx, E, R);
  } else if (E->rr_state == BRELLAN_RR_PADS && E->rr_pad != BRELLAN_RR_NO_PAD) {
    // The next retry on this bank begins with the pad that just worked.
    rr->retry_start[bank_of(rr, E->rr_addr) % BRELLAN_RR_BANKS_PER_EB] = E->rr_pad;
    // The pads the read stepped to are failed dies of their EB; the EB is
    // reported with the request at its completion.
    if ((R->flags & REQ_RETRY_PRESET) && !(R->flags & REQ_NO_RETRY_MSG))
      for (uint32_t b = 0; b < BRELLAN_MAX_BANKS; b++) {
        // Banks still holding the markers written by brellan_rr_retry were not stepped.
        if (R->retry_step[b] == 0xFFFFFFFFu || R->retry_eb[b] == 0xFFFFu) continue;
        if (rr->ops.die_recovered) rr->ops.die_recovered(rr->ops.ctx, R->retry_eb[b], b, R->retry_step[b]);
        (void)brellan_request_add_eb(R, R->retry_eb[b]);
      }
  }
  E->rr_state = BRELLAN_RR_FINISHED;
}
