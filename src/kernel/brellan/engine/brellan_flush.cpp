// Flush records and the append point; see brellan_flush.h.
#include "kernel/brellan/engine/brellan_flush.h"

#include "kernel/brellan/engine/brellan_dispatch.h"
#include "kernel/brellan/engine/brellan_engine.h"
#include "kernel/brellan/engine/brellan_prep.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/util/kqor_string.h"
#include "kernel/port/shim/kqor_time.h"

namespace {

// Turns appended bytes into page flushes on the card and follows each page until its bank reports
// completion. brellan_flush_advance walks an append position over pages, opening a record at a
// page's first use, sealing it when full and passing it to brellan_flush_record_issue.
// brellan_flush_bank_complete then retires records in ring order and returns what they were
// charged. Partly filled pages go another way: a deadline is armed, brellan_flush_timeout finds it
// due and raises flags, and padding sends the page through the same advance path. The ring indices
// and deadline are changed under flush_lock, which is dropped before requests are requeued.
uint32_t ring_next(uint32_t i) { return (i + 1) % BRELLAN_FLUSH_RECORDS; }

// Moves up to amount units from the request's reservation to the record, so a unit is held by one
// of them and not by both. With need 1 and amount 2, one unit moves and charged grows by 1.
// Without a request nothing is charged, and so nothing comes back when the record is put.
void move_need(brellan_request *r, brellan_flush_record *rec, uint32_t index, uint32_t amount) {
  uint32_t take = 0;
  if (r) {
    take = r->need[index] < amount ? r->need[index] : amount;
    r->need[index] -= take;
  }
  rec->charged[index] += take;
}

void log_resource_tables(brellan_req_engine *e) {
  const char *name = brellan_engine_name(e);
  for (uint32_t i = 0; i < BRELLAN_RES_COUNT; i++)
    kqor_print(KQOR_INFO_PREFIX "%s: %d %s\n", "Available resources", int(e->res_returned[i]), brellan_res_name(i));
  for (uint32_t i = 0; i < BRELLAN_RES_COUNT; i++)
    kqor_print(KQOR_INFO_PREFIX "%s: %d %s\n", "Max resources", int(e->res_max[i]), brellan_res_name(i));
  (void)name;
}

// Keeps the earlier of an armed deadline and a new one; flush lock held
// (the worker reads the deadline under it while the issue path moves it).
void set_deadline(brellan_req_engine *e, uint64_t when) {
  // Zero means no deadline, so it is tested first: no unsigned time is below zero, and an unarmed
  // deadline would otherwise stay unarmed.
  if (e->flush_deadline == 0 || when < e->flush_deadline) e->flush_deadline = when;
}

}  // namespace

uint32_t brellan_flush_param_cost(const brellan_req_geometry *g) {
  // One plane costs 3 + 5 = 8 parameters, two planes cost 6 + 10 = 16.
  const uint32_t planes = g->multiplane ? 2u : 1u;
  return 3u * planes + (planes == 2u ? 10u : 5u);
}

bool brellan_flush_idle(brellan_req_engine *e) {
  // An open, unsealed record already counts as busy here. Equal indices can't mean a full ring,
  // because opening refuses to let flush_open catch up with flush_done.
  return __atomic_load_n(&e->flush_done, __ATOMIC_SEQ_CST) == __atomic_load_n(&e->flush_open, __ATOMIC_SEQ_CST);
}

bool brellan_flush_has_open(brellan_req_engine *e) { return e->flush_open != e->flush_sealed; }

int brellan_flush_record_open(brellan_req_engine *e, brellan_request *r, uint64_t addr) {
  uint16_t eb = brellan_addr_eb(addr);
  uint16_t page = uint16_t(brellan_addr_offset(addr));
  if (eb == BRELLAN_NO_EB) return -28;
  uint32_t page_len = brellan_media_page_len(e, eb, page);
  uint32_t page_start = brellan_media_page_start(e, eb, page);
  uint16_t phys = brellan_media_phys_page(e, eb, page);

  norwyn_spin_lock_irqsave(&e->flush_lock);
  // One slot stays unused so that full and empty differ, which leaves 127 usable records. With
  // flush_open at 127 and flush_done at 0, the next index wraps to 0 and the open is refused.
  if (e->flush_done == ring_next(e->flush_open)) {
    // Every record is in use: refuse rather than overwrite a live one.
    norwyn_spin_unlock_irqrestore(&e->flush_lock);
    kqor_print(KQOR_ERR_PREFIX "%s: out of flush records.\n", brellan_engine_name(e));
    log_resource_tables(e);
    return -28;
  }
  brellan_flush_record *rec = &e->flush[e->flush_open];
  kqor_memset(rec, 0, sizeof(*rec));
  rec->eb = eb;
  rec->page = page;
  rec->phys_page = phys;
  rec->page_len = page_len;
  rec->page_len2 = page_len;
  rec->page_start = page_start;
  // Consecutive physical pages rotate over the banks: with 4 banks, page 6 goes to bank 2. The
  // bank also picks which per-bank command and parameter resources are charged below.
  rec->bank = uint16_t(phys % e->geo.banks);
  rec->seq = ++e->flush_seq;
  rec->mark = (r && (r->flags & REQ_FLUSH_MARK)) ? 1 : 0;
  // The index moves before the charges are filled in, but flush_lock is held throughout, so code
  // that takes the lock sees the record complete.
  __atomic_store_n(&e->flush_open, ring_next(e->flush_open), __ATOMIC_SEQ_CST);
  move_need(r, rec, BRELLAN_RES_FLUSH_PAGES, 1);
  move_need(r, rec, BRELLAN_RES_BANK_CMD + rec->bank, 2);
  move_need(r, rec, BRELLAN_RES_BANK_PARAM + rec->bank, brellan_flush_param_cost(&e->geo));
  move_need(r, rec, BRELLAN_RES_PKT_CMD, 2);
  norwyn_spin_unlock_irqrestore(&e->flush_lock);

  if (e->hooks.flush_record_program) e->hooks.flush_record_program(e->hooks.ctx, rec);
  return 0;
}

// Consumes n page by page. With a 100-byte page, 60 bytes in and n = 70, the first round seals the
// page and moves pos by 40, and the second puts the remaining 30 in the next page. If an opening
// fails midway, pos has already moved past the pages filled before it.
int brellan_flush_advance(brellan_req_engine *e, brellan_append_pos *pos, brellan_request *r, uint32_t n) {
  for (;;) {
    uint16_t page;
    uint32_t in_page;
    brellan_media_pos_to_page(e, pos->eb, pos->pos, &page, &in_page);
    if (e->flush_open == e->flush_sealed) {
      int rc = brellan_flush_record_open(e, r, brellan_addr_make(pos->eb, page));
      if (rc) return rc;
      if (e->geo.powercut_flush) {
        norwyn_spin_lock_irqsave(&e->flush_lock);
        e->flush_deadline = 0;
        norwyn_spin_unlock_irqrestore(&e->flush_lock);
      }
    }
    // Data of a request that completes without waiting for the record.
    if (r && n && !(r->flags & REQ_FLUSH_TRACKED) &&
        (r->type == BRELLAN_REQ_APPEND || r->type == BRELLAN_REQ_PAGE_PROGRAM)) {
      norwyn_spin_lock_irqsave(&e->flush_lock);
      // Each page the request's data reaches is marked, since the loop comes by here once per
      // page. brellan_flush_bank_complete reads the mark to tell whether losing the page also
      // loses data already reported as written.
      if (e->flush_open != e->flush_sealed) e->flush[e->flush_sealed].early_data = 1;
      norwyn_spin_unlock_irqrestore(&e->flush_lock);
    }
    uint32_t page_len = brellan_media_page_len(e, pos->eb, page);
    // A page filled exactly to its end doesn't pass this test: it is sealed below, and the next
    // page gets no record until more bytes arrive.
    if (page_len > in_page + n) {
      pos->pos += n;
      if (!e->geo.powercut_flush) {
        const uint64_t when = (r ? r->issue_time : norwyn_getmicrotime()) + BRELLAN_FLUSH_RELAXED_US;
        norwyn_spin_lock_irqsave(&e->flush_lock);
        set_deadline(e, when);
        norwyn_spin_unlock_irqrestore(&e->flush_lock);
      }
      return 0;
    }
    // The page is full: seal its record and issue it.
    norwyn_spin_lock_irqsave(&e->flush_lock);
    // Urgency and deadline belong to the page being filled, so they are reset with the seal and
    // don't carry over to the next page.
    e->flush_level = 0;
    e->flush_deadline = 0;
    e->flush_sealed = e->flush_open;
    norwyn_spin_unlock_irqrestore(&e->flush_lock);
    brellan_flag_clear(e, BRELLAN_PF_FLUSH_DEADLINE_ARMED);
    // Called after the unlock because the issue takes flush_lock itself.
    brellan_flush_record_issue(e);
    uint32_t rest = page_len > in_page ? page_len - in_page : 0;
    pos->pos += rest;
    n -= rest;
    if (n == 0) return 0;
  }
}

// Issues the oldest sealed record, or does nothing if there is none. Readers waiting in flush_q
// are moved to a local list under the lock and requeued after it is dropped.
void brellan_flush_record_issue(brellan_req_engine *e) {
  brellan_link released;
  brellan_list_init(&released);
  norwyn_spin_lock_irqsave(&e->flush_lock);
  if (e->flush_issued == e->flush_sealed) {
    norwyn_spin_unlock_irqrestore(&e->flush_lock);
    return;
  }
  e->dstats.flush_issued++;
  brellan_flush_record *rec = &e->flush[e->flush_issued];
  rec->issue_time = norwyn_getmicrotime();
  uint32_t b = rec->bank;
  // Each bank has its own 24-bit command sequence, which wraps from 0xFFFFFF to 0. The record
  // keeps its value so that a completion sequence from the same bank can be matched to it.
  e->hw.cmd_seq[b] = (e->hw.cmd_seq[b] + 1) & 0xFFFFFFu;
  rec->cmd_seq = e->hw.cmd_seq[b];
  e->hw.bank_flush_issued |= 1u << b;
  // The command goes out before flush_issued moves past the record. A quick completion still finds
  // the record, because brellan_flush_bank_complete must first wait for flush_lock.
  brellan_engine_cmd_write(e, BRELLAN_FLUSH_TRIGGER_VALUE, e->geo.ctrl_window_offset + BRELLAN_FLUSH_TRIGGER_REG);
  // Reads that waited for this record (or an older one) may go on.
  brellan_link *l = e->flush_q.list.next;
  while (l != &e->flush_q.list) {
    brellan_link *next = l->next;
    brellan_request *r = brellan_container_of(l, brellan_request, link);
    // The signed difference keeps the order right across a wrap: a request waiting for 0xFFFFFFFF
    // is released by record 1, as the difference is -2.
    if (int32_t(r->flush_seq_last - rec->seq) <= 0) {
      brellan_queue_remove(&e->flush_q, r);
      brellan_list_add_tail(&released, &r->link);
    }
    l = next;
  }
  __atomic_store_n(&e->flush_issued, ring_next(e->flush_issued), __ATOMIC_SEQ_CST);
  norwyn_spin_unlock_irqrestore(&e->flush_lock);

  bool any = false;
  while (!brellan_list_empty(&released)) {
    brellan_link *lk = released.next;
    brellan_list_del(lk);
    brellan_request *r = brellan_container_of(lk, brellan_request, link);
    int rc = brellan_validate_request(r);
    if (rc) {
      kqor_print(KQOR_ERR_PREFIX "%s: released RBW request failed validation.\n", brellan_engine_name(e));
      // A request that fails validation is still requeued, carrying its error, so that it isn't
      // lost after leaving flush_q.
      r->flags |= REQ_FAILED;
      r->status = rc;
    }
    brellan_requeue_request(e, r);
    any = true;
  }
  if (any) brellan_engine_wake_worker(e);
}

void brellan_flush_issue_sealed(brellan_req_engine *e) {
  while (e->flush_issued != e->flush_sealed) brellan_flush_record_issue(e);
}

// Below 4096 bytes one entry is enough; above, the first covers the whole 4096-byte blocks and the
// second the remainder. For pad 10240 and 512-byte sectors, the first carries 8 sectors and 16
// units of 512 bytes, the second 2048 / 512 = 4 sectors. An exact multiple of 4096 needs no second
// entry.
uint32_t brellan_flush_pad_entries(uint32_t pad, uint32_t s, uint32_t out[2]) {
  if (pad == 0 || s == 0) return 0;
  uint32_t tail = (((pad & 0xFFFu) / s) << 18) | 0x10000001u | 8u;
  if (pad <= 4095u) {
    out[0] = tail;
    return 1;
  }
  out[0] = ((4096u / s) << 18) | 0x10000001u | ((pad >> 9) & ~7u);
  if ((pad & 0xFFFu) == 0) return 1;
  out[1] = tail;
  return 2;
}

void brellan_flush_record_pad_page(brellan_req_engine *e, brellan_request *r) {
  if (!brellan_flush_has_open(e)) return;
  // The pointer is taken now because the advance below moves flush_sealed past this record, which
  // is still needed for the accounting afterwards.
  brellan_flush_record *rec = &e->flush[e->flush_sealed];
  uint16_t page;
  uint32_t in_page;
  brellan_media_pos_to_page(e, e->append_pos.eb, e->append_pos.pos, &page, &in_page);
  uint32_t pad = rec->page_len > in_page ? rec->page_len - in_page : 0;
  e->dstats.pads++;
  e->dstats.pad_bytes += pad;
  if (pad == 0) return;
  // The fill goes out before the advance seals the page: the page's
  // trigger must find every byte of the page in the write buffer.
  uint32_t v[2];
  uint32_t n = brellan_flush_pad_entries(pad, e->geo.sector_bytes, v);
  for (uint32_t i = 0; i < n; i++) brellan_engine_cmd_write(e, v[i], e->geo.ctrl_window_offset + BRELLAN_PKT_CMD_REG);
  e->hw.pkt_seq = (e->hw.pkt_seq + n) & 0x7FFFFFu;
  brellan_flush_advance(e, &e->append_pos, r, pad);
  rec->used[BRELLAN_RES_PKT_CMD] += n;
  // The charge came from the request that opened the record. If that request brought fewer packet
  // commands than the padding used, the channel is failed.
  if (rec->used[BRELLAN_RES_PKT_CMD] > rec->charged[BRELLAN_RES_PKT_CMD]) {
    kqor_print(KQOR_ERR_PREFIX "%s: Flush record used too many resources %d of type %s used, %d max\n",
               brellan_engine_name(e), int(rec->used[BRELLAN_RES_PKT_CMD]), brellan_res_name(BRELLAN_RES_PKT_CMD),
               int(rec->charged[BRELLAN_RES_PKT_CMD]));
    if (e->hooks.fail_channel) e->hooks.fail_channel(e->hooks.ctx, 1);
  }
}

bool brellan_flush_failure_unrecoverable(const brellan_req_engine *e, const brellan_flush_record *rec) {
  // With no row size given, the whole mask counts as one row. With rows of 8, dead dies 1 and 9
  // are in different rows and can be rebuilt, while 1 and 3 share a row and can't.
  const uint32_t row = e->geo.dies_per_row ? e->geo.dies_per_row : BRELLAN_FAIL_MASK_BYTES * 8u;
  for (uint32_t first = 0; first < BRELLAN_FAIL_MASK_BYTES * 8u; first += row) {
    uint32_t dead = 0;
    for (uint32_t d = first; d < first + row && d < BRELLAN_FAIL_MASK_BYTES * 8u; d++)
      dead += (rec->fail_mask[d / 8u] >> (d % 8u)) & 1u;
    if (dead > 1) return true;
  }
  return false;
}

// Marks the bank's finished records, then retires from the oldest on and stops at the first
// unfinished one. If records 4 and 5 are on different banks and 5 finishes first, it is just
// marked; when 4 completes, both are retired.
void brellan_flush_bank_complete(brellan_req_engine *e, uint32_t bank, uint32_t seq) {
  bool wake = false, replay = false, lost_done = false;
  uint16_t lost_eb = 0, lost_page = 0;
  norwyn_spin_lock_irqsave(&e->flush_lock);
  for (uint32_t i = e->flush_done; i != e->flush_issued; i = ring_next(i)) {
    brellan_flush_record *rec = &e->flush[i];
    if (rec->bank == bank && brellan_seq_reached(seq, rec->cmd_seq)) rec->done = 1;
  }
  while (e->flush_done != e->flush_issued && e->flush[e->flush_done].done) {
    brellan_flush_record *rec = &e->flush[e->flush_done];
    if (rec->has_failures) {
      // A failed page program always fails its flush-tracked page programs.
      // Appends whose data was in the page stay good while every row lost
      // at most one die (the parity pad rebuilds it and reads step over
      // the dead pad); past that their data is gone, and they fail too
      // rather than report success.
      const bool lost = brellan_flush_failure_unrecoverable(e, rec);
      if (lost && rec->early_data && !lost_done) {
        lost_done = true;
        lost_eb = rec->eb;
        lost_page = rec->page;
      }
      for (uint32_t i = e->ord_tail, k = 0; k < e->ord_slots; k++, i = (i + 1) % e->ord_slots) {
        brellan_request *r = __atomic_load_n(&e->ord_ring[i], __ATOMIC_SEQ_CST);
        if (!r || !(r->flags & REQ_FLUSH_TRACKED)) continue;
        if (r->type != BRELLAN_REQ_PAGE_PROGRAM && !(lost && r->type == BRELLAN_REQ_APPEND)) continue;
        if (!brellan_seq_in_window(rec->seq, r->flush_seq_first, r->flush_seq_last, 32)) continue;
        // An error set earlier is kept; the fail masks of several bad pages are merged.
        if (r->status == 0) r->status = -5;
        r->flags |= REQ_FAILED;
        for (uint32_t j = 0; j < BRELLAN_FAIL_MASK_BYTES; j++) r->fail_mask[j] |= rec->fail_mask[j];
      }
      // The hook runs with flush_lock held, so it must not call functions here that take that
      // lock.
      if (e->hooks.flush_failed) e->hooks.flush_failed(e->hooks.ctx, rec);
      replay = true;
    }
    bool either;
    norwyn_spin_lock(&e->res_lock);
    if (rec->put) {
      // Counted back once already: never twice.
      kqor_print(KQOR_ERR_PREFIX "%s: flush record already put!\n", brellan_engine_name(e));
      either = false;
    } else {
      rec->put = 1;
      for (uint32_t i = 0; i < BRELLAN_RES_COUNT; i++) e->res_returned[i] += rec->charged[i];
      // The starved and redispatch marks are read and cleared under their own locks, taken one
      // after the other inside flush_lock. Other code must not take flush_lock while holding
      // either of them.
      either = e->res_starved != 0;
      e->res_starved = 0;
    }
    norwyn_spin_unlock(&e->res_lock);
    norwyn_spin_lock(&e->sched_lock);
    either = either || e->redispatch_wanted;
    e->redispatch_wanted = 0;
    norwyn_spin_unlock(&e->sched_lock);
    if (either && brellan_engine_pending(e)) {
      brellan_flag_set(e, BRELLAN_PF_WORK_QUEUED);
      wake = true;
    }
    __atomic_store_n(&e->flush_done, ring_next(e->flush_done), __ATOMIC_SEQ_CST);
  }
  norwyn_spin_unlock_irqrestore(&e->flush_lock);
  if (lost_done) {
    // Requests that completed as durable had data in the page and the
    // parity cannot rebuild it: nothing can give that data back.
    kqor_print(KQOR_ERR_PREFIX "%s: page %u:%u lost after its appends completed; failing channel.\n",
               brellan_engine_name(e), unsigned(lost_eb), unsigned(lost_page));
    if (e->hooks.fail_channel) e->hooks.fail_channel(e->hooks.ctx, 0);
  }
  if (replay) {
    brellan_flag_set(e, BRELLAN_PF_REPLAY_DEFERRED);
    wake = true;
  }
  if (wake) brellan_engine_wake_worker(e);
}

void brellan_flush_arm_deadline(brellan_req_engine *e, brellan_request *r) {
  uint32_t u = r->flush_urgency;
  norwyn_spin_lock_irqsave(&e->flush_lock);
  // Once armed, an equal or lower urgency changes nothing. A higher one raises the level and can
  // only pull the deadline closer. Urgency 2 sets no time at all: brellan_flush_timeout acts on
  // the level itself.
  if (u <= e->flush_level && brellan_flag_test(e, BRELLAN_PF_FLUSH_DEADLINE_ARMED)) {
    norwyn_spin_unlock_irqrestore(&e->flush_lock);
    return;
  }
  e->flush_level = u;
  if (u == 1) set_deadline(e, r->issue_time + BRELLAN_FLUSH_NORMAL_US);
  else if (u == 0) set_deadline(e, r->issue_time + BRELLAN_FLUSH_RELAXED_US);
  brellan_flag_set(e, BRELLAN_PF_FLUSH_DEADLINE_ARMED);
  norwyn_spin_unlock_irqrestore(&e->flush_lock);
}

uint64_t brellan_flush_timeout(brellan_req_engine *e, uint64_t now) {
  norwyn_spin_lock_irqsave(&e->flush_lock);
  bool open = e->flush_open != e->flush_sealed;
  uint32_t level = e->flush_level;
  uint64_t deadline = e->flush_deadline;
  norwyn_spin_unlock_irqrestore(&e->flush_lock);
  if (!open) return BRELLAN_FLUSH_IDLE_TIMEOUT_US;
  if (level != 2 && deadline == 0) return BRELLAN_FLUSH_IDLE_TIMEOUT_US;
  // With a deadline at 5000 and now at 3200, the answer is 1800 microseconds, capped at the idle
  // timeout.
  if (level != 2 && deadline > now) {
    uint64_t left = deadline - now;
    return left < BRELLAN_FLUSH_IDLE_TIMEOUT_US ? left : BRELLAN_FLUSH_IDLE_TIMEOUT_US;
  }
  // The page is due. Nothing is padded here: the flags ask for it, and the full idle timeout is
  // returned because the work is already queued.
  brellan_flag_set(e, BRELLAN_PF_FLUSH_PAD_WANTED);
  brellan_flag_set(e, BRELLAN_PF_WORK_QUEUED);
  return BRELLAN_FLUSH_IDLE_TIMEOUT_US;
}

// Sleeps between polls, so the caller must hold no spin lock. It also returns when the channel
// goes bad, so a return alone doesn't prove that the ring is empty.
void brellan_drain_pipeline(brellan_req_engine *e) {
  while (!brellan_engine_channel_bad(e)) {
    if (brellan_flush_idle(e)) return;
    kqor_msleep(1);
    if (e->hooks.service_issue_only) e->hooks.service_issue_only(e->hooks.ctx);
    else brellan_dispatch_pipeline(e, 0, nullptr);
  }
}

void brellan_get_append_point(brellan_req_engine *e, brellan_append_point *out) {
  // Offset and EB are unpacked under the lock so that both come from the same
  // brellan_set_append_point call.
  norwyn_spin_lock_irqsave(&e->app_lock);
  out->offset = brellan_addr_offset(e->append_point);
  out->eb = brellan_addr_eb(e->append_point);
  norwyn_spin_unlock_irqrestore(&e->app_lock);
}

void brellan_set_append_point(brellan_req_engine *e, uint64_t addr) {
  norwyn_spin_lock_irqsave(&e->app_lock);
  e->append_point = addr;
  norwyn_spin_unlock_irqrestore(&e->app_lock);
}
