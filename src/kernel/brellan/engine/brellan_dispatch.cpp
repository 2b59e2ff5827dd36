// Dispatcher and pickers; see brellan_dispatch.h.
#include "kernel/brellan/engine/brellan_dispatch.h"

#include "kernel/port/shim/kqor_config.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/kqor_time.h"

namespace {

// Entry = the first stream of the quarter's priority order that has work.
constexpr uint8_t pick_for(uint32_t index) {
  // Bits 0-3 of the index say which streams have work and bits 4-5 choose the quarter. Index 0x25
  // is quarter 2 with GO and HO; its order tries GR, then GO, so GO is picked.
  const uint32_t q = index >> 4, work = index & 15;
  // Streams by mask bit: 0 GO, 1 GR, 2 HO, 3 HR.
  constexpr uint8_t ids[4] = {BRELLAN_PICK_GO, BRELLAN_PICK_GR, BRELLAN_PICK_HO, BRELLAN_PICK_HR};
  // Quarters 0 and 1 put the host streams first, 2 and 3 the groomer streams; the odd quarters
  // prefer ordered work to reads within each side.
  constexpr uint8_t order[4][4] = {{3, 2, 1, 0}, {2, 3, 0, 1}, {1, 0, 3, 2}, {0, 1, 2, 3}};
  for (uint32_t i = 0; i < 4; i++)
    if (work & (1u << order[q][i])) return ids[order[q][i]];
  return BRELLAN_PICK_NONE;
}

constexpr auto build_table() {
  struct t {
    uint8_t v[64];
  } out{};
  for (uint32_t i = 0; i < 64; i++) out.v[i] = pick_for(i);
  return out;
}
constexpr auto g_table = build_table();

uint32_t ring_inflight(brellan_req_engine *e) {
  uint32_t reads = (e->read_head - e->read_tail) % BRELLAN_READ_RING_SLOTS;
  // Adding ord_slots before the subtraction keeps the unsigned value from wrapping: with 10 slots,
  // head 2 and tail 8 give 4. A ring without slots counts as empty.
  uint32_t ords = e->ord_slots ? (e->ord_head + e->ord_slots - e->ord_tail) % e->ord_slots : 0;
  return reads + ords;
}

// Queue lock held: drops failed requests at the front of an ordered queue
// onto the fail queue and answers the first one that has not failed.
brellan_request *ordered_candidate(brellan_req_engine *e, brellan_queue *q) {
  while (brellan_request *r = brellan_queue_first(q)) {
    if (!(r->flags & REQ_FAILED)) return r;
    brellan_queue_remove(q, r);
    // The request never reaches issue_one, so its pending count is dropped and REQ_ISSUED set
    // here.
    brellan_engine_pending_add(e, -1);
    r->flags |= REQ_ISSUED;
    brellan_queue_append(&e->fail_q, r);
    brellan_flag_set(e, BRELLAN_PF_COMPLETIONS_PENDING);
  }
  return nullptr;
}

// Whether to wait for reads of the current bank instead of searching the
// others (only asked when the current bank has no host read).
bool sched_should_wait(brellan_req_engine *e) {
  if (!use_new_io_sched) return false;
  uint32_t pending = brellan_engine_pending(e);
  // With two or more pending requests per bank on average there is enough choice, so the other
  // banks are searched at once.
  if (pending >= 2 * e->geo.banks) return false;
  bool wait = false;
  norwyn_spin_lock_irqsave(&e->sched_lock);
  uint32_t out = 0;
  for (uint32_t b = 0; b < e->geo.banks; b++) out += __atomic_load_n(&e->bank_reads[b], __ATOMIC_SEQ_CST);
  // Fewer outstanding reads than banks means at least one bank has none, so waiting would leave it
  // idle; with 8 banks, 7 reads end the wait.
  if (out < e->geo.banks) {
    // Waiting is allowed while the counter is within its limit, or beyond it if more requests are
    // pending than at the last wait. Each refusal to wait restarts the counter.
    e->sched_wait = 0;
  } else if (e->sched_wait <= BRELLAN_SCHED_WAIT_MAX || pending > e->sched_pending) {
    wait = true;
    // The pass may end without a pick because of this wait, so another dispatch is requested.
    e->redispatch_wanted = 1;
    e->sched_pending = pending;
    e->sched_wait++;
  } else {
    e->sched_wait = 0;
  }
  norwyn_spin_unlock_irqrestore(&e->sched_lock);
  return wait;
}

void find_read(brellan_req_engine *e, brellan_queue *queues, uint32_t bank, bool others, brellan_request **out,
               brellan_queue **outq, uint32_t *searched) {
  // The scan starts at the given bank and wraps around. Without `others` only that bank is looked
  // at, and the outputs keep their initial nulls when nothing is found.
  for (uint32_t i = 0; i < e->geo.banks; i++) {
    uint32_t b = (bank + i) % e->geo.banks;
    if (i > 0 && !others) return;
    // Counts the banks looked at, the one with the hit included.
    if (searched) *searched = i + 1;
    if (brellan_request *r = brellan_queue_first(&queues[b])) {
      *out = r;
      *outq = &queues[b];
      return;
    }
  }
}

uint32_t collect(brellan_req_engine *e, uint32_t mask, int32_t balance, brellan_candidates *c) {
  // Both sides start their read search one bank after last_bank, which rotates the work over the
  // banks.
  const uint32_t bank = (e->last_bank + 1) % e->geo.banks;
  auto groomer = [&]() {
    // While a host span chain is being issued, groomer ordered requests are not offered, so none
    // can slip in between its members.
    if (!e->chain_in_progress) {
      c->groomer_ordered = ordered_candidate(e, &e->groomer_ordered);
      if (c->groomer_ordered) mask |= BRELLAN_MASK_GO;
    }
    if (balance != 0) {
      // Other banks are searched for the groomer only when it is owed or the host has nothing. The
      // second test relies on host() having filled the mask first.
      bool others = (mask & BRELLAN_MASK_GROOMER_OWED) || !(mask & (BRELLAN_MASK_HO | BRELLAN_MASK_HR));
      find_read(e, e->groomer_read, bank, others, &c->groomer_read, &c->groomer_read_q, nullptr);
      if (c->groomer_read) mask |= BRELLAN_MASK_GR;
    }
  };
  auto host = [&]() {
    c->host_ordered = ordered_candidate(e, &e->host_ordered);
    if (c->host_ordered) mask |= BRELLAN_MASK_HO;
    // Zero reads stand in for a host read: the HR bit leads to pick_hr, and the ZERO bit makes it
    // take from zero_q, so no bank is searched and host_read stays null.
    if (!brellan_queue_empty(&e->zero_q)) {
      mask |= BRELLAN_MASK_HR | BRELLAN_MASK_ZERO;
      return;
    }
    c->banks_searched = 1;
    if (brellan_request *r = brellan_queue_first(&e->host_read[bank])) {
      c->host_read = r;
      c->host_read_q = &e->host_read[bank];
    } else if (!sched_should_wait(e)) {
      // The starting bank is known to be empty here; the search includes it again so that
      // banks_searched counts from it.
      find_read(e, e->host_read, bank, true, &c->host_read, &c->host_read_q, &c->banks_searched);
    }
    if (c->host_read) mask |= BRELLAN_MASK_HR;
  };
  // Both lambdas add to the captured mask, so their order matters. An owed groomer is collected
  // first and the host is examined only if that finds nothing; otherwise the host goes first and
  // both are collected.
  if (mask & BRELLAN_MASK_GROOMER_OWED) {
    groomer();
    if (!(mask & (BRELLAN_MASK_GO | BRELLAN_MASK_GR))) host();
  } else {
    host();
    groomer();
  }
  return mask;
}

// ---- pickers ----

void ordered_runs(brellan_req_engine *e, uint32_t mask) {
  e->read_run = 0;
  e->ordered_run++;
  // A run of ordered picks longer than the limit hands preference back to reads. read_runs does
  // the reverse, so neither kind can hold the preference indefinitely while the other has work.
  if (e->ordered_run > BRELLAN_RUN_LIMIT) brellan_flag_clear(e, BRELLAN_PF_FAVOUR_ORDERED);
  // With no reads among the candidates, ordered work can be favoured at no cost to them, even just
  // after the limit cleared the flag.
  if (!(mask & (BRELLAN_MASK_GR | BRELLAN_MASK_HR | BRELLAN_MASK_FAVOUR))) brellan_flag_set(e, BRELLAN_PF_FAVOUR_ORDERED);
}

void read_runs(brellan_req_engine *e, uint32_t mask) {
  e->ordered_run = 0;
  e->read_run++;
  if (e->read_run > BRELLAN_RUN_LIMIT) brellan_flag_set(e, BRELLAN_PF_FAVOUR_ORDERED);
  if ((mask & BRELLAN_MASK_FAVOUR) && !(mask & (BRELLAN_MASK_GO | BRELLAN_MASK_HO)))
    brellan_flag_clear(e, BRELLAN_PF_FAVOUR_ORDERED);
}

brellan_request *take_ordered(brellan_req_engine *e, brellan_request *r) {
  // Charging comes before removal, so a request that does not fit keeps its place at the front of
  // its queue.
  if (!brellan_res_charge(e, r)) return nullptr;
  brellan_queue_remove(r->queue, r);
  r->res_state = BRELLAN_RES_CHARGED;
  return r;
}

brellan_request *pick_none(brellan_req_engine *, uint32_t, brellan_candidates *, uint32_t) { return nullptr; }

brellan_request *pick_go(brellan_req_engine *e, uint32_t mask, brellan_candidates *c, uint32_t) {
  // The run counters move on before the charge is tried, so a pick that fails for lack of
  // resources counts too.
  ordered_runs(e, mask);
  return c->groomer_ordered ? take_ordered(e, c->groomer_ordered) : nullptr;
}

brellan_request *pick_ho(brellan_req_engine *e, uint32_t mask, brellan_candidates *c, uint32_t) {
  ordered_runs(e, mask);
  brellan_request *r = c->host_ordered;
  // The older of the two ordered candidates wins even though the host stream was picked: groomer
  // sequence 7 goes before host sequence 9. A chain in progress rules this out.
  if ((mask & BRELLAN_MASK_GO) && c->groomer_ordered && r && !e->chain_in_progress &&
      c->groomer_ordered->order_seq < r->order_seq)
    r = c->groomer_ordered;
  if (!r) return nullptr;
  if (!take_ordered(e, r)) return nullptr;
  const brellan_request *head = r->head ? r->head : r;
  // A chain opens with its first issued member and closes with the one flagged REQ_TAIL. Between
  // them collect() offers no groomer ordered request.
  if (r == c->host_ordered && (head->flags & REQ_SPAN_CHAIN)) e->chain_in_progress = (r->flags & REQ_TAIL) ? 0 : 1;
  return r;
}

bool mergeable(const brellan_request *r) {
  return !(r->flags & REQ_NO_MERGE_MASK) && r->data_kind == BRELLAN_DATA_PACKETS && r->packet_count != 0 &&
         r->packet_size != 0;
}

// Offset after the request's packets, or false when that leaves its EB.
bool next_offset(brellan_req_engine *e, const brellan_request *r, uint32_t *out) {
  // The offset advances by packet_span for each packet, not by length: 8192 bytes in 4096-byte
  // packets with a span of 4160 advance it by 8320. The 64-bit sum cannot wrap before the capacity
  // check.
  uint64_t off = uint64_t(brellan_addr_offset(r->addr)) + uint64_t(r->length / r->packet_size) * r->packet_span;
  if (off >= brellan_media_eb_capacity(e, brellan_addr_eb(r->addr))) return false;
  *out = uint32_t(off);
  return true;
}

void move_bank_needs(brellan_request *to, brellan_request *from) {
  // The loop runs over all per-bank resource kinds, so their indexes must stay contiguous from
  // BRELLAN_RES_BANK_CMD to the end of the BRELLAN_RES_BANK_EQ block. The source is zeroed so that
  // no need is counted twice.
  for (uint32_t i = BRELLAN_RES_BANK_CMD; i < BRELLAN_RES_BANK_EQ + BRELLAN_MAX_BANKS; i++) {
    to->need[i] += from->need[i];
    from->need[i] = 0;
  }
  to->need[BRELLAN_RES_DEPKT_CMD] += from->need[BRELLAN_RES_DEPKT_CMD];
  from->need[BRELLAN_RES_DEPKT_CMD] = 0;
}

// Candidate charged: links contiguous follow-on reads. False when the pick
// is deferred (the first follow-on did not fit although both could).
bool merge_reads(brellan_req_engine *e, brellan_request *cand) {
  // A read that cannot merge is still a valid pick and goes out alone.
  if (!mergeable(cand)) return true;
  uint32_t looked = 0;
  brellan_request *prev = cand;
  bool merged = false;
  for (;;) {
    uint32_t next;
    if (!next_offset(e, prev, &next)) break;
    uint16_t eb = brellan_addr_eb(prev->addr), page;
    uint32_t in_page;
    brellan_media_pos_to_page(e, eb, next, &page, &in_page);
    // The follow-on may be on another bank, so the queue is chosen anew for every link of the run.
    brellan_queue *q = &e->host_read[page % e->geo.banks];
    brellan_request *found = nullptr;
    // `looked` is not reset between follow-ons: the limit covers the whole merge, which bounds the
    // time spent under the queue lock.
    for (brellan_link *l = q->list.next; l != &q->list && looked < BRELLAN_MERGE_LOOK_MAX; l = l->next) {
      brellan_request *r = brellan_container_of(l, brellan_request, link);
      // The candidate is still queued at this point, as pick_read removes it only after the merge
      // succeeds.
      if (r == cand) continue;
      looked++;
      // Adjacent offsets are not enough; the packet numbers must continue as well. After sequence
      // 10 with 4 packets only 14 fits.
      if (mergeable(r) && brellan_addr_eb(r->addr) == eb && brellan_addr_offset(r->addr) == next &&
          r->packet_seq == prev->packet_seq + prev->packet_count) {
        found = r;
        break;
      }
    }
    if (!found) break;
    uint32_t after;
    if (!next_offset(e, found, &after)) break;
    if (!brellan_res_charge(e, found)) {
      // With a maximum of 16 and needs of 10 and 5, both could run together later, so the
      // candidate's charge is returned and the pick deferred. Needs of 10 and 8 can never fit
      // together, so the candidate goes on alone.
      if (!merged && cand->need[BRELLAN_RES_DMA_READ] + found->need[BRELLAN_RES_DMA_READ] <=
                         e->res_max[BRELLAN_RES_DMA_READ]) {
        brellan_res_give_back(e, cand, 0);
        return false;
      }
      break;
    }
    brellan_queue_remove(q, found);
    move_bank_needs(cand, found);
    // The candidate points to itself as head, which tells run_length that its contig_next chain is
    // to be followed.
    cand->contig_head = cand;
    found->contig_head = cand;
    prev->contig_next = found;
    found->contig_next = nullptr;
    e->dstats.merged++;
    merged = true;
    prev = found;
    if (looked >= BRELLAN_MERGE_LOOK_MAX) break;
  }
  return true;
}

brellan_request *pick_read(brellan_req_engine *e, uint32_t mask, brellan_candidates *c, bool groomer) {
  read_runs(e, mask);
  // Zero reads are charged and taken straight from their queue, without merging or bank
  // statistics.
  if (!groomer && (mask & BRELLAN_MASK_ZERO)) {
    brellan_request *z = brellan_queue_first(&e->zero_q);
    if (!z || !brellan_res_charge(e, z)) return nullptr;
    brellan_queue_remove(&e->zero_q, z);
    e->dstats.zero_reads++;
    return z;
  }
  brellan_request *r = groomer ? c->groomer_read : c->host_read;
  brellan_queue *q = groomer ? c->groomer_read_q : c->host_read_q;
  if (!r) return nullptr;
  // On a failed charge the read stays queued, and the null result ends the dispatch pass.
  if (!brellan_res_charge(e, r)) {
    e->dstats.deferred++;
    return nullptr;
  }
  if (!merge_reads(e, r)) {
    e->dstats.deferred++;
    return nullptr;
  }
  // banks_searched is still 0 if the host side never searched the banks; such a pick is counted as
  // one bank. The upper clamp keeps the index within BRELLAN_MAX_BANKS.
  uint32_t searched = c->banks_searched ? c->banks_searched : 1;
  if (searched > BRELLAN_MAX_BANKS) searched = BRELLAN_MAX_BANKS;
  e->dstats.banks_searched[searched]++;
  e->sched_wait = 0;
  // Only the candidate is left to unlink, since merge_reads has already removed the follow-ons.
  brellan_queue_remove(q, r);
  return r;
}

brellan_request *pick_hr(brellan_req_engine *e, uint32_t mask, brellan_candidates *c, uint32_t) {
  return pick_read(e, mask, c, false);
}
brellan_request *pick_gr(brellan_req_engine *e, uint32_t mask, brellan_candidates *c, uint32_t) {
  return pick_read(e, mask, c, true);
}

// Indexed by the BRELLAN_PICK_ values stored in brellan_picker_table, so the order here must match
// their numbering.
const brellan_picker_fn g_pickers[5] = {pick_none, pick_go, pick_gr, pick_ho, pick_hr};

bool is_read_type(int32_t t) { return t == BRELLAN_REQ_READ || t == BRELLAN_REQ_MASKED_READ; }

uint32_t run_length(const brellan_request *r) {
  uint64_t len = 0;
  for (const brellan_request *c = r; c; c = c->contig_next) {
    uint64_t l = c->length;
    // Unless bypass_ecc is set, 8 bytes are added per packet: 8192 bytes in 4096-byte packets
    // count as 8208.
    if (c->data_kind == BRELLAN_DATA_PACKETS && !bypass_ecc && c->packet_size) l += 8ull * (c->length / c->packet_size);
    len += l;
    // A request outside a merged run counts only itself.
    if (!r->contig_head) break;
  }
  return len > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(len);
}

// A read of data in a flush record not yet issued waits on the flush
// queue. True when the run was moved there.
bool hold_behind_flush(brellan_req_engine *e, brellan_request *r) {
  if (!is_read_type(r->type) || r->data_kind == BRELLAN_DATA_ZEROS) return false;
  uint16_t eb = brellan_addr_eb(r->addr);
  uint64_t off = brellan_addr_offset(r->addr), end = off + run_length(r);
  norwyn_spin_lock_irqsave(&e->flush_lock);
  int32_t hit = -1;
  for (uint32_t i = e->flush_open; i != e->flush_issued;) {
    // Stepping back before looking starts with the newest record and ends with the one at
    // flush_issued, so the newest overlapping record decides how long the read waits. Equal
    // indexes mean there is nothing to scan.
    i = (i + BRELLAN_FLUSH_RECORDS - 1) % BRELLAN_FLUSH_RECORDS;
    const brellan_flush_record *rec = &e->flush[i];
    // Both bounds are inclusive, so touching counts as overlap: a record at 4096 with length 4096
    // also holds a read that starts at 8192.
    if (rec->eb == eb && end >= rec->page_start && off <= uint64_t(rec->page_start) + rec->page_len) {
      hit = int32_t(i);
      break;
    }
  }
  bool open = hit >= 0 && uint32_t(hit) == e->flush_sealed && e->flush_sealed != e->flush_open;
  // The sequence is copied under the lock, before the record can change.
  uint32_t seq = hit >= 0 ? e->flush[hit].seq : 0;
  norwyn_spin_unlock_irqrestore(&e->flush_lock);
  if (hit < 0) return false;
  uint64_t now = norwyn_getmicrotime();
  r->flush_seq_last = seq;
  r->flush_urgency = 2;
  r->issue_time = now;
  // An unsealed record could wait for more data, so the read arms a deadline and asks for the page
  // to be padded; brellan_dispatch_pipeline acts on that flag at the end of the pass.
  if (open) {
    brellan_flush_arm_deadline(e, r);
    brellan_flag_set(e, BRELLAN_PF_FLUSH_PAD_WANTED);
  }
  // The run is broken up: each member gives back its charge and is queued as a separate request.
  // The next pointer is saved first because the loop clears it.
  for (brellan_request *c = r; c;) {
    brellan_request *next = c->contig_next;
    brellan_engine_pending_add(e, -1);
    c->flush_seq_last = seq;
    c->flush_urgency = 2;
    brellan_res_give_back(e, c, 1);
    c->res_state = BRELLAN_RES_NONE;
    c->contig_head = c->contig_next = nullptr;
    c->issue_time = now;
    brellan_queue_append(&e->flush_q, c);
    c = next;
  }
  return true;
}

bool has_hw_work(const brellan_request *r) {
  return r->dma_read_first != r->dma_read_last || r->pkt_first != r->pkt_last;
}

void open_windows(brellan_req_engine *e, brellan_request *r, uint64_t now) {
  // All windows open empty, with first equal to last. has_hw_work and the bank loop in issue_one
  // later read a difference as work to wait for.
  for (uint32_t b = 0; b < BRELLAN_MAX_BANKS; b++) r->cmd_first[b] = r->cmd_last[b] = e->hw.cmd_seq[b];
  r->dma_write_first = r->dma_write_last = e->hw.dma_write_seq;
  r->dma_read_first = r->dma_read_last = e->hw.dma_read_seq;
  r->pkt_first = r->pkt_last = e->hw.pkt_seq;
  r->chunk_first = r->chunk_last = e->hw.chunk_seq;
  r->depkt_first = r->depkt_last = e->hw.depkt_seq;
  r->rber_first = r->rber_last = e->hw.rber_seq;
  r->flush_seq_first = r->flush_seq_last = e->flush_seq;
  r->issue_time = now;
}

void issue_one(brellan_req_engine *e, brellan_request *r) {
  brellan_request *head = r->head ? r->head : r;
  const bool chain_type = r->type == BRELLAN_REQ_APPEND || r->type == BRELLAN_REQ_NOOP;
  brellan_engine_pending_add(e, -1);
  // This must precede the decrement: unissued equals member_total only for the first member of the
  // chain.
  if (chain_type && head->unissued == head->member_total) brellan_flag_set(e, BRELLAN_PF_APPEND_CHAIN_ISSUING);
  if (head->unissued) head->unissued--;
  open_windows(e, r, norwyn_getmicrotime());
  if (r->type >= 0 && r->type < BRELLAN_REQ_TYPE_COUNT && e->issue[r->type]) e->issue[r->type](e, r);
  if (r->flags & REQ_FLUSH_TRACKED) {
    // Read again after the issue handler, which may have moved flush_seq past the value
    // open_windows stored.
    r->flush_seq_last = e->flush_seq;
    if (brellan_flush_has_open(e)) brellan_flush_arm_deadline(e, r);
  }
  const bool failed = (r->flags & REQ_FAILED) != 0;
  bool wait = !failed && has_hw_work(r);
  for (uint32_t b = 0; b < BRELLAN_MAX_BANKS; b++) {
    if (r->cmd_first[b] == r->cmd_last[b]) continue;
    if (r->type == BRELLAN_REQ_APPEND || is_read_type(r->type)) {
      // Closing the window means appends and reads do not wait on their bank commands; `wait` then
      // depends only on has_hw_work.
      r->cmd_last[b] = r->cmd_first[b];
    } else if (failed) {
      // a failed request never waits
    } else if (r->type == BRELLAN_REQ_ERASE) {
      wait = true;
    } else {
      wait = true;
      // For the remaining types the last member of a group writes a marker to each bank it used,
      // and its window is extended to the marker's sequence number.
      if (head->unissued == 0) {
        brellan_engine_cmd_write(e, BRELLAN_BANK_MARKER_VALUE, e->geo.ctrl_window_offset + BRELLAN_BANK_MARKER_REG);
        // Command sequence numbers are 24 bits wide, so 0xFFFFFF is followed by 0.
        e->hw.cmd_seq[b] = (e->hw.cmd_seq[b] + 1) & 0xFFFFFFu;
        r->cmd_last[b] = e->hw.cmd_seq[b];
        r->used[BRELLAN_RES_BANK_CMD + b] += 1;
        r->used[BRELLAN_RES_BANK_PARAM + b] += e->geo.marker_params;
        uint32_t idx[2] = {BRELLAN_RES_BANK_CMD + b, BRELLAN_RES_BANK_PARAM + b};
        for (uint32_t i : idx) {
          // The marker's own command and parameters are part of `used`, so the request's need has
          // to include them; exceeding it is reported and passed to the fail_channel hook.
          if (r->used[i] > r->need[i]) {
            kqor_print(KQOR_ERR_PREFIX "%s: Request %p used too many resources %u+%u of type %s used, %u max\n",
                       brellan_engine_name(e), static_cast<void *>(r), r->used[i] - (i < 8 ? 1u : e->geo.marker_params),
                       i < 8 ? 1u : e->geo.marker_params, brellan_res_name(i), r->need[i]);
            if (e->hooks.fail_channel) e->hooks.fail_channel(e->hooks.ctx, 1);
            break;
          }
        }
      }
    }
  }
  // Charges are taken under the queue lock, so settling them takes it too.
  norwyn_spin_lock_irqsave(&e->queue_lock);
  brellan_res_settle_issue(e, r);
  r->flags |= REQ_ISSUED;
  r->res_state = BRELLAN_RES_ISSUED;
  norwyn_spin_unlock_irqrestore(&e->queue_lock);
  if (r->issue_class != BRELLAN_CLASS_ORDERED) {
    e->read_bytes_inflight += r->length;
    // The slot is filled before the head moves, so whoever sees the new head also finds the
    // request.
    __atomic_store_n(&e->read_ring[e->read_head], r, __ATOMIC_SEQ_CST);
    __atomic_store_n(&e->read_head, (e->read_head + 1) % BRELLAN_READ_RING_SLOTS, __ATOMIC_SEQ_CST);
    uint32_t banks = 0;
    for (uint32_t b = 0; b < BRELLAN_MAX_BANKS; b++)
      if (r->read_banks & (1u << b)) {
        // sched_should_wait sums these counters; a read spanning two banks adds one to each.
        __atomic_fetch_add(&e->bank_reads[b], 1u, __ATOMIC_SEQ_CST);
        banks++;
      }
    if (banks > 1) e->dstats.multi_bank_reads++;
    else e->dstats.single_bank_reads++;
  } else {
    e->ordered_bytes_inflight += r->length;
    __atomic_store_n(&e->ord_ring[e->ord_head], r, __ATOMIC_SEQ_CST);
    __atomic_store_n(&e->ord_head, (e->ord_head + 1) % e->ord_slots, __ATOMIC_SEQ_CST);
  }
  e->dstats.issued++;
  // With nothing outstanding in hardware, completion handling has to be prompted here.
  if (!wait) brellan_flag_set(e, BRELLAN_PF_COMPLETIONS_PENDING);
  if (chain_type && head->unissued == 0 && head->member_total != 0)
    brellan_flag_clear(e, BRELLAN_PF_APPEND_CHAIN_ISSUING);
}

void take_queue(brellan_queue *q, brellan_link *out) {
  while (brellan_request *r = brellan_queue_first(q)) {
    brellan_queue_remove(q, r);
    brellan_list_add_tail(out, &r->link);
  }
}

}  // namespace

// Holds one picker for each value of the low six mask bits. The macro copies the entries from
// g_table, so the priority rules live only in pick_for.
const uint8_t brellan_picker_table[64] = {
#define P(i) g_table.v[i]
    P(0),  P(1),  P(2),  P(3),  P(4),  P(5),  P(6),  P(7),  P(8),  P(9),  P(10), P(11), P(12),
    P(13), P(14), P(15), P(16), P(17), P(18), P(19), P(20), P(21), P(22), P(23), P(24), P(25),
    P(26), P(27), P(28), P(29), P(30), P(31), P(32), P(33), P(34), P(35), P(36), P(37), P(38),
    P(39), P(40), P(41), P(42), P(43), P(44), P(45), P(46), P(47), P(48), P(49), P(50), P(51),
    P(52), P(53), P(54), P(55), P(56), P(57), P(58), P(59), P(60), P(61), P(62), P(63)
#undef P
};

// Called with issue_lock held. DMA is stopped first, then queues and rings are gathered on a local
// list, so that requests are failed after the queue and retry locks are released.
void brellan_fail_all_requests(brellan_req_engine *e, uint64_t *timeout_out) {
  brellan_link list;
  brellan_list_init(&list);
  if (e->hooks.dma_stop) e->hooks.dma_stop(brellan_engine_ring_ctx(e));
  norwyn_spin_lock_irqsave(&e->queue_lock);
  take_queue(&e->host_ordered, &list);
  take_queue(&e->groomer_ordered, &list);
  take_queue(&e->hold_q, &list);
  take_queue(&e->zero_q, &list);
  for (uint32_t b = 0; b < BRELLAN_MAX_BANKS; b++) {
    take_queue(&e->host_read[b], &list);
    take_queue(&e->groomer_read[b], &list);
  }
  // The queues have just been emptied under this lock, so the count is reset in one go instead of
  // per request.
  __atomic_store_n(&e->pending, 0u, __ATOMIC_SEQ_CST);
  norwyn_spin_unlock_irqrestore(&e->queue_lock);
  norwyn_spin_lock_irqsave(&e->rr_lock);
  take_queue(&e->rr_q, &list);
  norwyn_spin_unlock_irqrestore(&e->rr_lock);
  take_queue(&e->flush_q, &list);
  for (; e->ord_tail != e->ord_head; e->ord_tail = (e->ord_tail + 1) % e->ord_slots) {
    // The exchange takes the request and empties the slot in one step; a slot already empty is
    // skipped.
    brellan_request *r = __atomic_exchange_n(&e->ord_ring[e->ord_tail], nullptr, __ATOMIC_SEQ_CST);
    if (r) brellan_list_add_tail(&list, &r->link);
  }
  for (; e->read_tail != e->read_head; e->read_tail = (e->read_tail + 1) % BRELLAN_READ_RING_SLOTS) {
    brellan_request *r = __atomic_exchange_n(&e->read_ring[e->read_tail], nullptr, __ATOMIC_SEQ_CST);
    if (!r) continue;
    // Reverses the per-bank counts added in issue_one, so that later scheduling does not see reads
    // that are gone.
    for (uint32_t b = 0; b < BRELLAN_MAX_BANKS; b++)
      if (r->read_banks & (1u << b)) __atomic_fetch_sub(&e->bank_reads[b], 1u, __ATOMIC_SEQ_CST);
    brellan_list_add_tail(&list, &r->link);
  }
  brellan_flag_clear(e, BRELLAN_PF_WORK_QUEUED);
  int n = 0;
  while (!brellan_list_empty(&list)) {
    brellan_link *l = list.next;
    brellan_list_del(l);
    brellan_fail_request(e, brellan_container_of(l, brellan_request, link));
    n++;
  }
  if (n) {
    kqor_print(KQOR_INFO_PREFIX "%s: failed %d requests from bad state\n", brellan_engine_name(e), n);
    brellan_flag_set(e, BRELLAN_PF_COMPLETIONS_PENDING);
    brellan_engine_wake_worker(e);
  }
  if (timeout_out) *timeout_out = BRELLAN_FLUSH_IDLE_TIMEOUT_US;
}

void brellan_dispatch_pipeline(brellan_req_engine *e, int full, uint64_t *timeout_out) {
  if (brellan_engine_channel_bad(e)) {
    // A full pass waits for the lock; any other caller leaves the work to the worker if the lock
    // is taken.
    if (full) {
      norwyn_spin_lock(&e->issue_lock);
    } else if (!norwyn_spin_trylock(&e->issue_lock)) {
      brellan_engine_wake_worker(e);
      return;
    }
    brellan_fail_all_requests(e, timeout_out);
    norwyn_spin_unlock(&e->issue_lock);
    return;
  }
  // Cheap test without the lock; it is repeated below because another pass may have finished the
  // work in between.
  if (!brellan_flag_test(e, BRELLAN_PF_WORK_QUEUED) && brellan_engine_pending(e) == 0) return;
  if (full) {
    norwyn_spin_lock(&e->issue_lock);
  } else if (!norwyn_spin_trylock(&e->issue_lock)) {
    brellan_engine_wake_worker(e);
    return;
  }
  // The flag is cleared before the queues are examined, so work queued during the pass sets it
  // again and is not lost.
  if (!brellan_flag_test_and_clear(e, BRELLAN_PF_WORK_QUEUED) && brellan_engine_pending(e) == 0) {
    norwyn_spin_unlock(&e->issue_lock);
    if (!full) brellan_engine_wake_worker(e);
    return;
  }
  e->dstats.passes++;
  while (!brellan_engine_channel_bad(e)) {
    norwyn_spin_lock_irqsave(&e->queue_lock);
    // A positive balance means the groomer is owed and goes first; at zero collect() offers no
    // groomer reads, though its ordered requests remain eligible.
    int32_t balance = e->hooks.groomer_balance ? e->hooks.groomer_balance(e->hooks.ctx) : 0;
    uint32_t mask = 0;
    if (balance > 0) mask |= BRELLAN_MASK_GROOMER_OWED;
    if (brellan_flag_test(e, BRELLAN_PF_FAVOUR_ORDERED)) mask |= BRELLAN_MASK_FAVOUR;
    brellan_candidates c = {};
    mask = collect(e, mask, balance, &c);
    if (balance != 0) {
      // Groomer work that is not owed and has no host work beside it is held back while requests
      // are in flight. The counter lets BRELLAN_GROOMER_DEFER_MAX + 1 passes in a row defer; the
      // next one proceeds and resets it.
      if ((mask & (BRELLAN_MASK_GO | BRELLAN_MASK_GR)) &&
          !(mask & (BRELLAN_MASK_HO | BRELLAN_MASK_HR | BRELLAN_MASK_GROOMER_OWED)) && ring_inflight(e) > 0) {
        norwyn_spin_lock(&e->sched_lock);
        bool defer = e->groomer_defer <= BRELLAN_GROOMER_DEFER_MAX;
        if (defer) {
          e->groomer_defer++;
          e->redispatch_wanted = 1;
        } else {
          e->groomer_defer = 0;
        }
        norwyn_spin_unlock(&e->sched_lock);
        if (defer) {
          norwyn_spin_unlock_irqrestore(&e->queue_lock);
          break;
        }
      } else {
        e->groomer_defer = 0;
      }
    }
    // Only the low six bits select the picker; the picker itself gets the whole mask.
    uint32_t index = mask & 63u;
    brellan_request *r = g_pickers[brellan_picker_table[index]](e, mask, &c, index);
    if (!r) {
      // There was work but it could not be taken, for example because resources ran out. Setting
      // the flag again keeps the next pass from returning early.
      if (mask & 0xFu) {
        norwyn_spin_lock(&e->sched_lock);
        if (!e->redispatch_wanted) {
          brellan_flag_set(e, BRELLAN_PF_WORK_QUEUED);
          e->redispatch_wanted = 1;
        }
        norwyn_spin_unlock(&e->sched_lock);
      }
      norwyn_spin_unlock_irqrestore(&e->queue_lock);
      break;
    }
    if (e->hooks.groomer_charge) {
      // Tells the hook whether the side that had preference in this round had a candidate, not
      // whether that side was picked.
      int favoured = (mask & BRELLAN_MASK_GROOMER_OWED) ? (c.groomer_ordered || c.groomer_read)
                                                        : (c.host_ordered || c.host_read || (mask & BRELLAN_MASK_ZERO));
      e->hooks.groomer_charge(e->hooks.ctx, r, favoured);
    }
    norwyn_spin_unlock_irqrestore(&e->queue_lock);
    // A run moved to the flush queue has left the pending count and returned its charges, so the
    // loop goes straight to the next pick.
    if (hold_behind_flush(e, r)) continue;
    for (brellan_request *q = r; q;) {
      // Saved first, because issue_one puts the request on a ring where completion handling can
      // reach it.
      brellan_request *next = q->contig_next;
      issue_one(e, q);
      q = next;
    }
  }
  // The test order matters: while an append chain is partly issued the pad request is left set for
  // a later pass, so padding does not split the chain's data.
  if (!brellan_flag_test(e, BRELLAN_PF_APPEND_CHAIN_ISSUING) &&
      brellan_flag_test_and_clear(e, BRELLAN_PF_FLUSH_PAD_WANTED))
    brellan_flush_record_pad_page(e, nullptr);
  brellan_flush_issue_sealed(e);
  // One doorbell after the loop and the sealed flushes covers everything the pass has queued.
  brellan_engine_doorbell(e);
  norwyn_spin_unlock(&e->issue_lock);
  if (!full) brellan_engine_wake_worker(e);
}
