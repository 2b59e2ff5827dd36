// The service routine, worker thread and watchdog (see brellan_worker.h).
#include "kernel/brellan/ring/brellan_worker.h"

#include "kernel/brellan/engine/brellan_dispatch.h"
#include "kernel/brellan/engine/brellan_flush.h"
#include "kernel/brellan/engine/brellan_resource.h"
#include "kernel/port/shim/kqor_csr.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/kqor_time.h"

namespace {

// Runs a pipeline's worker thread, which collects finished requests, completes them, dispatches
// new work, services the completion ring and watches for stuck requests. Completion is judged by
// comparing counters published in the completion ring state with the sequences each request
// recorded when it was issued. The thread sleeps on work_cv when brellan_worker_has_work finds
// nothing, and brellan_kick_worker makes the same test before waking it. Initialise the worker
// before starting it, and stop it before destroying it.
const char *name(const brellan_worker *w) { return brellan_engine_name(w->e); }

// Without a channel the state is a constant, so it never appears to change.
int chan_state(const brellan_worker *w) { return w->channel ? qor_state_value(w->channel) : 3; }

void fail_channel(brellan_worker *w, int quiet) {
  if (w->e->hooks.fail_channel) w->e->hooks.fail_channel(w->e->hooks.ctx, quiet);
}

// Counters the completion ring service publishes.
uint32_t counter(const uint32_t *c) { return __atomic_load_n(c, __ATOMIC_ACQUIRE); }

bool read_done(brellan_worker *w, brellan_request *r) {
  // Contiguous reads are chained behind the first, and the tail's issue flag and DMA sequence
  // decide for the whole chain.
  brellan_request *last = r;
  while (last->contig_next) last = last->contig_next;
  // The completion service may be marking the read failed meanwhile.
  if (!(__atomic_load_n(&last->flags, __ATOMIC_ACQUIRE) & REQ_ISSUED)) return false;
  if (!brellan_seq_reached(counter(&w->cring->dma_read_done), last->dma_read_last)) return false;
  // rber_last is one past the value to wait for, in 24 bits, so 0 means waiting for 0xFFFFFF.
  // Equal first and last mean there is nothing to wait for.
  if (!brellan_seq_reached(counter(&w->cring->rber_seen), (r->rber_last - 1) & 0xFFFFFFu) && r->rber_last != r->rber_first)
    return false;
  return true;
}

bool ordered_done(brellan_worker *w, brellan_request *r) {
  // For banks and packets alike, equal first and last sequences mean the request used none, and
  // the counter is then not consulted.
  brellan_req_engine *e = w->e;
  for (uint32_t b = 0; b < BRELLAN_MAX_BANKS; b++)
    if (r->cmd_last[b] != r->cmd_first[b] && !brellan_seq_reached(counter(&w->cring->bank_cmd_done[b]), r->cmd_last[b]))
      return false;
  if (r->pkt_last != r->pkt_first && !brellan_seq_reached(counter(&w->cring->pkt_done), r->pkt_last, 23)) return false;
  // The sequences are compared through a signed difference, which survives the wrap: a record at
  // 0xFFFFFFFF against a last sequence of 1 gives -2, so the request still waits for it.
  if (r->flags & REQ_FLUSH_TRACKED) {
    norwyn_spin_lock_irqsave(&e->flush_lock);
    bool waiting = false;
    // Every record not yet done counts, the issued ones and those still
    // sealed or open: a page not yet programmed is not durable.
    for (uint32_t i = e->flush_done; i != e->flush_open; i = (i + 1) % BRELLAN_FLUSH_RECORDS)
      if (int32_t(e->flush[i].seq - r->flush_seq_last) <= 0) waiting = true;
    norwyn_spin_unlock_irqrestore(&e->flush_lock);
    if (waiting) return false;
  }
  return true;
}

// Harvests finished requests onto `list`; answers the ordered ones.
uint32_t harvest(brellan_worker *w, brellan_link *list) {
  brellan_req_engine *e = w->e;
  for (;;) {
    uint32_t t = e->read_tail;
    brellan_request *r = __atomic_load_n(&e->read_ring[t], __ATOMIC_ACQUIRE);
    // Stops at the first unfinished read even if later ones are done, which keeps the tail on the
    // oldest outstanding slot that find_stuck examines.
    if (!r || !read_done(w, r)) break;
    w->read_bytes_done += r->length;
    // The slot is emptied before the tail moves, so whoever sees the new tail also sees the slot
    // free.
    __atomic_store_n(&e->read_ring[t], nullptr, __ATOMIC_RELEASE);
    __atomic_store_n(&e->read_tail, (t + 1) % BRELLAN_READ_RING_SLOTS, __ATOMIC_RELEASE);
    brellan_list_add_tail(list, &r->link);
    for (uint32_t b = 0; b < BRELLAN_MAX_BANKS; b++)
      if (r->read_banks & (1u << b)) __atomic_fetch_sub(&e->bank_reads[b], 1u, __ATOMIC_SEQ_CST);
  }
  uint32_t ordered = 0;
  for (;;) {
    uint32_t t = e->ord_tail;
    brellan_request *r = __atomic_load_n(&e->ord_ring[t], __ATOMIC_ACQUIRE);
    if (!r || !ordered_done(w, r)) break;
    w->ordered_bytes_done += r->length;
    ordered++;
    __atomic_store_n(&e->ord_ring[t], nullptr, __ATOMIC_RELEASE);
    __atomic_store_n(&e->ord_tail, (t + 1) % e->ord_slots, __ATOMIC_RELEASE);
    brellan_list_add_tail(list, &r->link);
  }
  // Failed requests join the same list but are left out of the returned count, so they do not push
  // back the watchdog's idle clock.
  norwyn_spin_lock_irqsave(&e->queue_lock);
  while (brellan_request *r = brellan_queue_first(&e->fail_q)) {
    brellan_queue_remove(&e->fail_q, r);
    brellan_list_add_tail(list, &r->link);
  }
  norwyn_spin_unlock_irqrestore(&e->queue_lock);
  return ordered;
}

enum stuck_kind { STUCK_NONE, STUCK_READ, STUCK_ORDERED, STUCK_FLUSH };

bool is_stuck(const brellan_worker *w, uint64_t now, uint64_t t) {
  // Past the hard limit a request is stuck regardless. Between the soft and hard limits it is
  // stuck only if no pass has completed anything for the soft period either, which spares slow
  // requests on a busy pipeline.
  if (now - t > BRELLAN_WATCHDOG_HARD_US) return true;
  return now - t > BRELLAN_WATCHDOG_SOFT_US && now - w->last_completion_pass > BRELLAN_WATCHDOG_SOFT_US;
}

void report(brellan_worker *w, uint64_t now, uint64_t t, const char *what, bool quiet_for_probe) {
  // During the startup probe a stuck ordered request or flush gets one informational line instead
  // of a watchdog error.
  if (quiet_for_probe) {
    kqor_print(KQOR_INFO_PREFIX "%s: pipeline flush failed.\n", name(w));
    return;
  }
  if (now - t > BRELLAN_WATCHDOG_HARD_US)
    kqor_print(KQOR_ERR_PREFIX "%s: Watchdog fired - %s stuck issued %lu (%lu, %lu) us ago\n", name(w), what,
               static_cast<unsigned long>(now - t), static_cast<unsigned long>(now), static_cast<unsigned long>(t));
  else
    kqor_print(KQOR_ERR_PREFIX "%s: Watchdog fired - %s stuck issued %lu us ago last completion %lu us ago\n",
               name(w), what, static_cast<unsigned long>(now - t),
               static_cast<unsigned long>(now - w->last_completion_pass));
}

// The oldest issued read, ordered request and flush record, in that order;
// on `report_it` the stuck one is reported.
stuck_kind find_stuck(brellan_worker *w, uint64_t now, bool report_it) {
  brellan_req_engine *e = w->e;
  const bool probe = w->startup_probe != 0;
  // Checking the tail slot is enough, because it holds the oldest read not yet harvested.
  if (brellan_request *r = __atomic_load_n(&e->read_ring[e->read_tail], __ATOMIC_ACQUIRE)) {
    if (is_stuck(w, now, r->issue_time)) {
      if (report_it) {
        // Passes false rather than the probe flag, so a stuck read is reported in full even during
        // the startup probe.
        report(w, now, r->issue_time, "request", false);
        kqor_print(KQOR_INFO_PREFIX "%s: stuck req\n", name(w));
        brellan_request_dump(r, "    ");
      }
      return STUCK_READ;
    }
  }
  if (brellan_request *r = __atomic_load_n(&e->ord_ring[e->ord_tail], __ATOMIC_ACQUIRE)) {
    if (is_stuck(w, now, r->issue_time)) {
      if (report_it) {
        report(w, now, r->issue_time, "request", probe);
        if (!probe) {
          kqor_print(KQOR_INFO_PREFIX "%s: stuck ordered req\n", name(w));
          brellan_request_dump(r, "    ");
        }
      }
      return STUCK_ORDERED;
    }
  }
  norwyn_spin_lock_irqsave(&e->flush_lock);
  stuck_kind k = STUCK_NONE;
  // Unequal indexes mean issued records are outstanding, and flush_done is the oldest. The lock is
  // held through the report so the record cannot change under it.
  if (e->flush_done != e->flush_issued) {
    const brellan_flush_record *f = &e->flush[e->flush_done];
    if (is_stuck(w, now, f->issue_time)) {
      k = STUCK_FLUSH;
      if (report_it) {
        report(w, now, f->issue_time, "flush", probe);
        if (!probe)
          kqor_print(KQOR_INFO_PREFIX "%s: stuck flush %u:%u(%u) bank %u tag 0x%x seq %u bcomp 0x%x comp %u req %u.\n",
                     name(w), unsigned(f->eb), unsigned(f->page), unsigned(f->phys_page), unsigned(f->bank), f->cmd_seq,
                     f->seq, counter(&w->cring->bank_cmd_done[f->bank % BRELLAN_MAX_BANKS]), e->flush_done, e->flush_issued);
      }
    }
  }
  norwyn_spin_unlock_irqrestore(&e->flush_lock);
  return k;
}

bool ring_has_record(const brellan_worker *w) {
  const brellan_cring *c = w->cring;
  // Only the next slot to be serviced matters: a value other than the empty mark there is a record
  // nobody has processed.
  uint32_t next = __atomic_load_n(&c->cring_next, __ATOMIC_ACQUIRE);
  return __atomic_load_n(&c->ring->cring[next], __ATOMIC_ACQUIRE) != BRELLAN_CRING_EMPTY;
}

int worker_main(void *arg) {
  auto *w = static_cast<brellan_worker *>(arg);
  brellan_req_engine *e = w->e;
  kqor_bind_kthread_to_node(e->env.node);
  brellan_flag_set(e, BRELLAN_PF_WORKER_AWAKE);
  uint64_t timeout = 0;
  uint32_t busy = 0;
  for (;;) {
    bool timed_out = false;
    // While the thread is flagged awake and has work it goes straight to the next pass without
    // taking work_lock.
    if (brellan_flag_test(e, BRELLAN_PF_WORKER_AWAKE) && brellan_worker_has_work(w)) {
      busy++;
    } else {
      norwyn_spin_lock_irqsave(&w->work_lock);
      for (;;) {
        if (brellan_worker_has_work(w)) {
          busy++;
          break;
        }
        // brellan_kick_worker returns early while this flag is set. Work that arrived just before
        // the clear may have had its kick skipped, so the test must be repeated after it;
        // otherwise the thread could sleep with work pending.
        brellan_flag_clear(e, BRELLAN_PF_WORKER_AWAKE);
        if (brellan_worker_has_work(w)) {
          brellan_flag_set(e, BRELLAN_PF_WORKER_AWAKE);
          busy++;
          break;
        }
        // The timeout is the one the previous service pass returned, so a flush deadline can end
        // the sleep.
        int woken = norwyn_condvar_timedwait(&w->work_cv, &w->work_lock, timeout);
        brellan_flag_set(e, BRELLAN_PF_WORKER_AWAKE);
        if (!woken) {
          busy = 1;
          // A timeout leads to a service pass even when nothing else counts as work.
          timed_out = true;
          break;
        }
        busy = 0;
      }
      norwyn_spin_unlock_irqrestore(&w->work_lock);
    }
    // This flag counts as work, so leaving it set would keep the thread from ever sleeping.
    brellan_flag_clear(e, BRELLAN_PF_FLUSH_DEADLINE_ARMED);
    if (brellan_flag_test_and_clear(e, BRELLAN_PF_REPLAY_DEFERRED) && w->ops.replay_deferred)
      w->ops.replay_deferred(w->ops.ctx);
    timeout = brellan_service_pipeline(w, 1);
    // Tested after the service pass, so a stop request still gets one full pass before the thread
    // leaves.
    if (brellan_flag_test(e, BRELLAN_PF_STOP_WORKER)) break;
    // Yields the CPU once per BRELLAN_WORKER_YIELD_PASSES consecutive busy passes. A pass that
    // followed a timeout has just slept and does not yield.
    if (!timed_out && busy % BRELLAN_WORKER_YIELD_PASSES == 0) norwyn_schedule_yield();
  }
  // The flag is set and broadcast under exit_lock, so a stopper that has tested the flag but not
  // yet begun to wait cannot miss it.
  norwyn_spin_lock_irqsave(&w->exit_lock);
  brellan_flag_set(e, BRELLAN_PF_WORKER_EXITED);
  norwyn_condvar_broadcast(&w->exit_cv);
  norwyn_spin_unlock_irqrestore(&w->exit_lock);
  return 0;
}

}  // namespace

void brellan_worker_init(brellan_worker *w, brellan_cring *cring, qor_state *channel) {
  *w = brellan_worker{};
  w->cring = cring;
  w->e = cring->ring->e;
  w->channel = channel;
  brellan_completion_init(&w->own_completion, w->e, nullptr);
  w->completion = &w->own_completion;
  // The idle clocks start now, otherwise the first pass would see an enormous idle time and run
  // the watchdog checks.
  w->last_completion = w->last_completion_pass = norwyn_getmicrotime();
  w->last_chan_state = chan_state(w);
  norwyn_condvar_init(&w->work_cv, "qor_work_cv");
  norwyn_init_spin(&w->work_lock, "qor_work_lk");
  norwyn_condvar_init(&w->exit_cv, "qor_exit_cv");
  norwyn_init_spin(&w->exit_lock, "qor_exit_lk");
}

// The thread uses these locks and condition variables until it exits, so it must have been stopped
// first.
void brellan_worker_destroy(brellan_worker *w) {
  norwyn_condvar_destroy(&w->work_cv);
  norwyn_destroy_spin(&w->work_lock);
  norwyn_condvar_destroy(&w->exit_cv);
  norwyn_destroy_spin(&w->exit_lock);
}

bool brellan_worker_has_work(brellan_worker *w) {
  brellan_req_engine *e = w->e;
  const uint32_t flags = __atomic_load_n(brellan_engine_flags(e), __ATOMIC_SEQ_CST);
  const uint32_t any = 1u << BRELLAN_PF_STOP_WORKER | 1u << BRELLAN_PF_WORK_QUEUED |
                       1u << BRELLAN_PF_COMPLETIONS_PENDING | 1u << BRELLAN_PF_FLUSH_DEADLINE_ARMED |
                       1u << BRELLAN_PF_REPLAY_DEFERRED;
  if (flags & any) return true;
  // With interrupts off nothing else would announce new completions, so the thread keeps polling
  // until a service pass arms them again.
  if (!(flags & (1u << BRELLAN_PF_INTERRUPTS_ARMED))) return true;
  int st = chan_state(w);
  // Submitters ask while the worker moves it: an atomic load.
  if (st != __atomic_load_n(&w->last_chan_state, __ATOMIC_RELAXED)) return true;
  // On a BAD channel idle time alone is no reason to run, because the watchdog does not act there.
  if (st == BRELLAN_CHANNEL_BAD) return false;
  // Submitters ask while the worker moves it: an atomic load of its value.
  return norwyn_getmicrotime() - __atomic_load_n(&w->last_completion, __ATOMIC_RELAXED) > BRELLAN_WATCHDOG_IDLE_US;
}

void brellan_kick_worker(brellan_worker *w) {
  if (brellan_flag_test(w->e, BRELLAN_PF_WORKER_AWAKE)) return;
  if (!brellan_worker_has_work(w)) return;
  // The thread holds this lock from its last test until it waits, so the broadcast cannot fall
  // into the gap between the two.
  norwyn_spin_lock_irqsave(&w->work_lock);
  norwyn_condvar_broadcast(&w->work_cv);
  norwyn_spin_unlock_irqrestore(&w->work_lock);
}

void brellan_check_bus_enumeration(brellan_worker *w) {
  if (!w->bus_enumerated) return;
  brellan_cring *c = w->cring;
  uint32_t v = c->ops.ctrl_read ? c->ops.ctrl_read(c->ops.ctx, BRELLAN_REG_FIRMWARE_REVISION)
                                : kqor_csr_read_direct(c->ctrl + BRELLAN_REG_FIRMWARE_REVISION);
  // A PCIe device that no longer answers reads as all ones.
  if (v != 0xFFFFFFFFu) return;
  kqor_print(KQOR_ERR_PREFIX "%s: Detected lost bus enumeration.\n", name(w));
  // Cleared so that the loss is reported and the channel failed only once.
  w->bus_enumerated = 0;
  fail_channel(w, 0);
}

uint64_t brellan_service_pipeline(brellan_worker *w, int full) {
  brellan_req_engine *e = w->e;
  const uint64_t now = norwyn_getmicrotime();
  uint64_t timeout = brellan_flush_timeout(e, now);
  // The partial form only dispatches. It leaves harvesting, the watchdog and the completion ring
  // to full passes.
  if (!full) {
    brellan_dispatch_pipeline(e, 0, &timeout);
    return timeout;
  }
  w->passes++;
  int st = chan_state(w);
  if (st != w->last_chan_state) {
    if (w->ops.channel_state_changed) w->ops.channel_state_changed(w->ops.ctx, st);
    __atomic_store_n(&w->last_chan_state, st, __ATOMIC_RELAXED);
  }
  // The watchdog takes at most two turns. The first looks for a stuck request without reporting it
  // and drains any records still in the completion ring; the second harvests again and, if
  // something is still stuck, reports it and fails the channel.
  for (int pass = 1;; pass++) {
    uint32_t ordered = 0;
    // Cleared before harvesting, so a completion signalled during the harvest sets it again and
    // gets its own pass.
    if (brellan_flag_test_and_clear(e, BRELLAN_PF_COMPLETIONS_PENDING)) {
      brellan_link list;
      brellan_list_init(&list);
      ordered = harvest(w, &list);
      if (list.next != &list) {
        brellan_complete_requests(w->completion, &list);
        w->last_completion_pass = norwyn_getmicrotime();
      }
      if (ordered) {
        __atomic_store_n(&w->last_completion, now, __ATOMIC_RELAXED);
        // Moving averages scaled by 256 in which each new sample weighs one eighth. From zero, a
        // first pass that finishes 4 ordered requests gives avg_passes 32 and avg_done 128.
        w->avg_passes = (7 * w->avg_passes + 256) >> 3;
        w->avg_done = (7 * w->avg_done + 256ull * ordered) >> 3;
        w->avg_ratio = w->avg_passes ? (w->avg_done + 128) / w->avg_passes : 0;
      }
    }
    if (ordered || brellan_engine_channel_bad(e) || now - w->last_completion <= BRELLAN_WATCHDOG_IDLE_US) break;
    brellan_check_bus_enumeration(w);
    stuck_kind k = find_stuck(w, now, pass > 1);
    if (k == STUCK_NONE) {
      // Nothing is stuck, so the idle clock restarts and the next check waits another full idle
      // period.
      __atomic_store_n(&w->last_completion, now, __ATOMIC_RELAXED);
      break;
    }
    if (pass == 1) {
      if (ring_has_record(w)) brellan_service_completion_ring(w->cring);
      continue;
    }
    w->watchdog_fired++;
    fail_channel(w, 0);
    break;
  }
  if (w->master && w->ops.sample_pcie) w->ops.sample_pcie(w->ops.ctx);
  // Runs after the harvest, so ring slots and bank read counts just released are available to the
  // requests dispatched now.
  brellan_dispatch_pipeline(e, 1, &timeout);
  // Interrupts are armed only once the ring is empty. Otherwise the waiting records are serviced
  // here and arming is left to a later pass.
  if (!ring_has_record(w)) {
    if (!brellan_flag_test(e, BRELLAN_PF_INTERRUPTS_ARMED)) brellan_intr_arm(w->cring);
  } else {
    brellan_service_completion_ring(w->cring);
  }
  if (brellan_engine_channel_bad(e) && brellan_flag_test(e, BRELLAN_PF_COMPLETIONS_PENDING)) {
    static uint32_t still_handling = 0;
    kqor_print(KQOR_INFO_PREFIX "%s: Still handling interrupts\n", name(w));
    // Requests the bad channel failed wait in the fail queue for their
    // completions: the flag stays while any is there, or they would never
    // complete (a BAD channel gives the worker no other reason to run) and
    // their submitters (a checkpoint waiting for its block writes) would
    // wait for ever.
    norwyn_spin_lock_irqsave(&e->queue_lock);
    const bool failed_waiting = e->fail_q.count != 0;
    norwyn_spin_unlock_irqrestore(&e->queue_lock);
    // The counter is static and so shared by all workers, hence the atomic add. At counts 0, 5 and
    // 10 the flag stays set and brings another pass; at the others it is cleared unless failed
    // requests are waiting.
    if (__atomic_fetch_add(&still_handling, 1u, __ATOMIC_SEQ_CST) % 5 != 0 && !failed_waiting)
      brellan_flag_clear(e, BRELLAN_PF_COMPLETIONS_PENDING);
  }
  return timeout;
}

int brellan_worker_start(brellan_worker *w) {
  // Leftover flags from an earlier run would make the new thread quit after one pass, or let
  // brellan_worker_stop return before it has exited.
  brellan_flag_clear(w->e, BRELLAN_PF_STOP_WORKER);
  brellan_flag_clear(w->e, BRELLAN_PF_WORKER_EXITED);
  return norwyn_create_kthread(worker_main, w, w->e->env.node, "%s-worker", name(w));
}

void brellan_worker_stop(brellan_worker *w) {
  // Set before the broadcast, so the woken thread finds it in brellan_worker_has_work and does not
  // go back to sleep.
  brellan_flag_set(w->e, BRELLAN_PF_STOP_WORKER);
  norwyn_spin_lock_irqsave(&w->work_lock);
  norwyn_condvar_broadcast(&w->work_cv);
  norwyn_spin_unlock_irqrestore(&w->work_lock);
  // Waits until the thread has announced its exit, so it needs a successful brellan_worker_start
  // first. The flag stays set until the next start, and a second stop returns at once.
  norwyn_spin_lock_irqsave(&w->exit_lock);
  while (!brellan_flag_test(w->e, BRELLAN_PF_WORKER_EXITED)) norwyn_condvar_wait(&w->exit_cv, &w->exit_lock);
  norwyn_spin_unlock_irqrestore(&w->exit_lock);
}
