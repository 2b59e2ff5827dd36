// The groomer object: slot ring, cursors, pass states and wake reasons.
#include "kernel/agents/groomer/qor_groomer.h"

#include <cerrno>
#include <cstring>

#include "kernel/agents/gc/qor_gc.h"
#include "kernel/agents/groomer/qor_groomer_data.h"
#include "kernel/log/qor_log.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/kqor_mem.h"
#include "kernel/port/shim/kqor_time.h"
#include "kernel/port/shim/vmalloc_esx.h"

// Keeps the state of one groomer: a ring of packet slots, the cursors that move through it, and
// the pass that tells how far the current EB has come. Reads fill slots at first_free, writes take
// them from next_write, and last_free follows once no write holds them. Each change of pass, and
// each release of slots, may wake the thread through qor_groomer_kick_if_ready, which asks
// qor_groomer_wake_reason whether there is work. qor_groomer_start publishes the object in the gc,
// and qor_groomer_stop waits for the thread's exit bit before freeing it.
#define PAGE_4K 4096u

// ---- request lists ----

void qor_groomer_list_push_head(struct qor_groomer_list *l, struct qor_groomer_req *r) {
  r->prev = nullptr;
  r->next = l->head;
  if (l->head) l->head->prev = r;
  else l->tail = r;
  l->head = r;
  l->count++;
}

void qor_groomer_list_push_tail(struct qor_groomer_list *l, struct qor_groomer_req *r) {
  r->next = nullptr;
  r->prev = l->tail;
  if (l->tail) l->tail->next = r;
  else l->head = r;
  l->tail = r;
  l->count++;
}

// The request must be on this list: a missing neighbour is taken to mean that it is the head or
// tail, and the count drops unconditionally.
void qor_groomer_list_remove(struct qor_groomer_list *l, struct qor_groomer_req *r) {
  if (r->prev) r->prev->next = r->next;
  else l->head = r->next;
  if (r->next) r->next->prev = r->prev;
  else l->tail = r->prev;
  r->next = r->prev = nullptr;
  l->count--;
}

struct qor_groomer_req *qor_groomer_list_pop_head(struct qor_groomer_list *l) {
  struct qor_groomer_req *r = l->head;
  if (r) qor_groomer_list_remove(l, r);
  return r;
}

// The ready chain runs through ready_next alone, so taking a request from it leaves the next and
// prev links of the other lists untouched.
struct qor_groomer_req *qor_groomer_take_ready(struct qor_groomer *g) {
  struct qor_groomer_req *r = g->ready_head;
  if (!r) return nullptr;
  g->ready_head = r->ready_next;
  if (!g->ready_head) g->ready_tail = nullptr;
  r->ready_next = nullptr;
  return r;
}

// ---- set-up ----

uint32_t qor_groomer_max_buffer_kib(uint32_t eb_data_bytes) {
  // An EB of 8 MiB gives 8192 * 90 / 100 = 7372 KiB; one of 32 MiB would give 29491 and is cut to
  // 16384.
  const uint64_t kib = (uint64_t)(eb_data_bytes / 1024) * 90 / 100;
  return kib > QOR_GROOMER_MAX_KIB ? QOR_GROOMER_MAX_KIB : (uint32_t)kib;
}

// Slots that fit the groom buffer, never more than were allocated. 7372 KiB with 4096-byte packets
// makes 1843.
static uint32_t ring_of(const struct qor_groomer *g) {
  uint64_t r = (uint64_t)g->buffer_kib * 1024 / g->packet_size;
  if (r > g->slot_capacity) r = g->slot_capacity;
  return (uint32_t)r;
}

// The smaller of what one request's pages can carry and what the ring can hold while leaving room
// for a read batch and one slot. With 128 pages, 4096-byte packets, a ring of 100 and a read batch
// of 6, that is min(128, 93) = 93. The ring term is signed because a small ring makes it negative,
// which yields 0.
static uint32_t batch_min_of(const struct qor_groomer *g) {
  const uint64_t by_pages = (uint64_t)g->io.max_pages_per_request * PAGE_4K / g->packet_size;
  const int64_t by_ring = (int64_t)g->ring - g->read_batch - 1;
  if (by_ring < 0) return 0;
  return (uint32_t)((int64_t)by_pages < by_ring ? (int64_t)by_pages : by_ring);
}

int qor_groomer_init(struct qor_groomer *g, struct qor_gc *gc, const struct qor_groomer_io *io) {
  memset(g, 0, sizeof(*g));
  g->gc = gc;
  g->log = gc->log;
  if (io) g->io = *io;
  struct qor_log *log = gc->log;
  g->packet_size = log->lebs.layout.unit_size;
  g->page_bytes = log->channel.geo.page_bytes;
  g->eb_data_bytes = log->channel.geo.eb_bytes;
  // Must come before the divisions by packet_size below; the upper bound also ensures at least one
  // slot.
  if (!g->packet_size || g->packet_size > QOR_GROOMER_SLOT_BYTES) return -EINVAL;
  g->buffer_kib = qor_groomer_max_buffer_kib(g->eb_data_bytes);
  g->slot_capacity = QOR_GROOMER_SLOT_BYTES / g->packet_size;
  // A page can touch a partial packet at each end besides the whole ones: 16384 bytes with
  // 4160-byte packets hold 3 whole packets and can touch 5.
  g->read_batch = g->page_bytes / g->packet_size + 2;
  g->max_vbm_runs = QOR_GROOMER_MAX_VBM_RUNS;
  const size_t slot_bytes = sizeof(struct qor_groomer_slot) * g->slot_capacity;
  g->slots = (struct qor_groomer_slot *)kqor_vmalloc(slot_bytes);
  if (!g->slots || qor_groomer_data_ensure(g) != 0) {
    if (g->slots) kqor_vfree(g->slots, slot_bytes);
    g->slots = nullptr;
    return -ENOMEM;
  }
  memset(g->slots, 0, slot_bytes);
  qor_state_init(&g->state, "qor_groomer_state", 0);
  norwyn_init_spin(&g->lock, "qor_gtd");
  norwyn_condvar_init(&g->cv, "qor_gtd_cv");
  // Requests needed to map the whole slot buffer, plus five. 4096 slots of 4096 bytes are 4096
  // pages, so 128 pages per request gives 32 + 5 = 37. A page limit of 0 leaves just the five.
  const uint32_t full_pages = (uint32_t)(((uint64_t)g->slot_capacity * g->packet_size + PAGE_4K - 1) / PAGE_4K);
  g->prepared_target = (g->io.max_pages_per_request ? full_pages / g->io.max_pages_per_request : 0) + 5;
  g->expected_logical = ~0ull;
  qor_groomer_reset_eb(g, QOR_GROOMER_NO_EB);
  qor_transition_state(&g->state, QOR_GRM_INIT, 0);
  return 0;
}

static void free_list(struct qor_groomer *g, struct qor_groomer_list *l) {
  struct qor_groomer_req *r;
  // Without a free callback the requests are still unlinked, just not handed back.
  while ((r = qor_groomer_list_pop_head(l)) != nullptr)
    if (g->io.free_request) g->io.free_request(g->io.ctx, r);
}

void qor_groomer_teardown(struct qor_groomer *g) {
  // The slots pointer doubles as the mark of a live object, so a second teardown, or one after a
  // failed init, does nothing.
  if (!g->slots) return;
  kqor_print(KQOR_INFO_PREFIX "%s: Groomer for %s log is tearing down\n", kqor_dev_name(g->log->bus_name), g->log->name);
  if (g->units_copied)
    kqor_print(KQOR_INFO_PREFIX "%s: groomer copied %llu units in %llu ms of grooming (%llu units/s), %llu LEBs reclaimed\n",
               kqor_dev_name(g->log->bus_name), (unsigned long long)g->units_copied,
               (unsigned long long)(g->groom_usec / 1000),
               (unsigned long long)(g->groom_usec ? g->units_copied * 1000000ull / g->groom_usec : 0),
               (unsigned long long)g->lebs_reclaimed);
  if (g->open && g->io.free_request) g->io.free_request(g->io.ctx, g->open);
  g->open = nullptr;
  struct qor_groomer_req *r;
  while ((r = qor_groomer_take_ready(g)) != nullptr)
    if (g->io.free_request) g->io.free_request(g->io.ctx, r);
  free_list(g, &g->prepared);
  kqor_vfree(g->slots, sizeof(struct qor_groomer_slot) * g->slot_capacity);
  // Writes that still map the slot data (let go on hung hardware) keep
  // the buffer until their completions run.
  qor_groomer_data_retire(g);
  g->slots = nullptr;
  qor_state_destroy(&g->state);
  norwyn_destroy_spin(&g->lock);
  norwyn_condvar_destroy(&g->cv);
}

// Ring indices are taken modulo g->ring, so the ring size changes only here, together with the
// cursors going back to 0. Init uses the same path with no EB, which leaves zero packets.
void qor_groomer_reset_eb(struct qor_groomer *g, uint16_t eb) {
  g->eb = eb;
  g->packets = eb == QOR_GROOMER_NO_EB ? 0 : qor_log_eb_data_units(&g->log->lebs, eb);
  g->first_free = g->next_read = g->first_valid = g->next_logical = g->next_write = g->last_free = 0;
  g->incomplete = -1;
  g->last_read_eb = QOR_GROOMER_NO_EB;
  g->last_read_page = 0xFFFF;
  g->last_read_offset = 0;
  g->expected_logical = ~0ull;
  g->run_class = 0;
  g->ring = ring_of(g);
  g->slots_read = g->slots_finished = 0;
  g->next_plan = 0;
  g->command_error = 0;
  g->read_launch_error = 0;
  g->read_done = 0;
  g->pass = QOR_GROOM_PASS_READING;
  g->aborting = 0;
  g->preempted = 0;
  // Has to follow the assignment of g->ring, which batch_min_of reads.
  g->write_batch_min = batch_min_of(g);
}

// ---- pass state ----

static bool stopping(const struct qor_groomer *g) { return qor_log_failed(g->log) || g->aborting; }

// Moves the pass forward as far as its conditions allow and stops at the first one not met.
// Stopping, by abort or log failure, waives the two planning conditions but not the two pending
// lists: requests already issued must drain before the pass can reach done.
void qor_groomer_advance_pass(struct qor_groomer *g) {
  const uint32_t old = g->pass;
  for (;;) {
    switch (g->pass) {
    case QOR_GROOM_PASS_READING:
      if (!(g->read_done || stopping(g))) goto done;
      g->pass = QOR_GROOM_PASS_READS_PLANNED;
      break;
    case QOR_GROOM_PASS_READS_PLANNED:
      if (g->read_pending.head) goto done;
      g->pass = QOR_GROOM_PASS_READS_DONE;
      break;
    case QOR_GROOM_PASS_READS_DONE:
      // next_write meeting first_valid means that no valid slot is left to hand to a write.
      if (!(g->next_write == g->first_valid || stopping(g))) goto done;
      g->pass = QOR_GROOM_PASS_WRITES_PLANNED;
      break;
    case QOR_GROOM_PASS_WRITES_PLANNED:
      if (g->write_pending.head) goto done;
      g->pass = QOR_GROOM_PASS_DONE;
      break;
    case QOR_GROOM_PASS_DONE:
      goto done;
    default:
      g->pass = QOR_GROOM_PASS_INVALID;
      goto done;
    }
  }
done:
  // The kick can come back here through the wake reason's write_more and read_more. That inner
  // call finds the pass unchanged and does not kick again, so the recursion ends.
  if (g->pass != old) qor_groomer_kick_if_ready(g);
}

void qor_groomer_abort(struct qor_groomer *g) {
  if (!g->aborting && !g->preempted)
    kqor_print(KQOR_INFO_PREFIX "%s: groomer aborting\n", kqor_dev_name(g->log->bus_name));
  // Set before advancing, since stopping() reads it to waive the planning conditions. Repeated
  // aborts are harmless to the state and print nothing more.
  g->aborting = 1;
  qor_groomer_advance_pass(g);
}

// Decides whether writing now is worthwhile. While reads continue, it waits for a third of the
// ring, or for so many slots that a read batch would hardly fit. With a read batch of 6, a ring of
// 90 starts at 30 pending slots, while a ring of 8 starts at 1. Once the reads are done, whatever
// remains goes out without waiting for a batch.
bool qor_groomer_write_more(struct qor_groomer *g) {
  if (stopping(g)) {
    qor_groomer_advance_pass(g);
    return false;
  }
  if (g->pass == QOR_GROOM_PASS_READS_DONE) return true;
  const int64_t pending = qor_groomer_ring_dist(g, g->next_write, g->first_valid);
  return pending >= (int64_t)g->ring - 1 - g->read_batch || pending >= (int64_t)(g->ring / 3);
}

bool qor_groomer_read_more(struct qor_groomer *g) {
  if (stopping(g)) {
    qor_groomer_advance_pass(g);
    return false;
  }
  // Nothing to read without an EB under groom (the thread must be able to sleep).
  if (g->read_done || g->eb == QOR_GROOMER_NO_EB) return false;
  uint32_t free;
  // Equal cursors mean an empty ring, so all of it is free. Otherwise one slot is held back,
  // because first_free catching up with last_free would look empty again. In a ring of 10 with
  // first_free 7 and last_free 3, the distance is 6 and 5 slots are free.
  if (g->first_free == g->last_free) free = g->ring;
  else free = qor_groomer_ring_dist(g, g->first_free, g->last_free) - 1;
  return g->read_batch <= free;
}

// Null means the thread can sleep. This is more than a query: write_more and read_more may advance
// the pass when the groomer is stopping, so the lock must be held.
const char *qor_groomer_wake_reason(struct qor_groomer *g) {
  if (__atomic_load_n(&g->control, __ATOMIC_ACQUIRE)) return "wakers";
  if (g->eb == QOR_GROOMER_NO_EB) {
    if (qor_log_agents_stopping(g->log) || (g->gc && qor_gc_has_groom_work(g->gc))) return "invalid leb";
    return nullptr;
  }
  // While stopping with requests still pending, the checks below find no work either, so the
  // thread sleeps until completions empty the lists.
  if (stopping(g) && !g->read_pending.head && !g->write_pending.head) return "aborting, no completions";
  if (qor_groomer_write_more(g)) return "write_more";
  if (qor_groomer_read_more(g)) return "read_more";
  if (g->pass == QOR_GROOM_PASS_DONE) return "STATE_DONE";
  return nullptr;
}

void qor_groomer_kick_if_ready(struct qor_groomer *g) {
  // A thread that is awake needs no broadcast, so the wake reason is not even worked out.
  if (__atomic_load_n(&g->awake, __ATOMIC_ACQUIRE)) return;
  if (qor_groomer_wake_reason(g)) norwyn_condvar_broadcast(&g->cv);
}

void qor_groomer_wake(struct qor_groomer *g) {
  norwyn_spin_lock_irqsave(&g->lock);
  qor_groomer_kick_if_ready(g);
  norwyn_spin_unlock_irqrestore(&g->lock);
}

// ---- slots ----

uint32_t qor_groomer_pages_spanned(const struct qor_groomer *g, uint32_t from, uint32_t to) {
  // Pages are counted from byte offsets, so a page shared by neighbouring packets counts once.
  // With 4160-byte packets, slots [1, 3) cover bytes 4160 to 12480, which is pages 1 to 3, so 3
  // pages.
  if (from == to) return 0;
  auto pages = [g](uint64_t a, uint64_t b) -> uint32_t {
    if (a >= b) return 0;
    const uint64_t start = a * g->packet_size, end = b * g->packet_size;
    return (uint32_t)((end + PAGE_4K - 1) / PAGE_4K - start / PAGE_4K);
  };
  if (from < to) return pages(from, to);
  return pages(from, g->ring) + pages(0, to);
}

void qor_groomer_fill_slots(struct qor_groomer *g, uint32_t position, uint32_t count, uint32_t head_trim,
                            uint32_t tail_bytes) {
  if (!count || !g->ring) return;
  // A packet cut by the end of one read chunk is completed by the next, in the same slot. If 4
  // packets go in at slot 5 with a cut tail, slot 8 becomes incomplete and first_free is 9. A
  // following chunk of 3 with a head trim starts again at slot 8 and leaves first_free at 11.
  const bool reuse = head_trim != 0 && g->incomplete >= 0;
  const uint32_t start = reuse ? (uint32_t)g->incomplete : (uint32_t)g->first_free;
  for (uint32_t i = 0; i < count; i++) {
    struct qor_groomer_slot *s = &g->slots[(start + i) % g->ring];
    s->position = position + i;
    s->remaining = count - i;
    // The reused slot keeps its tail trim, and also its overwritten mark, so an invalidation that
    // arrived between the two reads is not lost.
    if (i == 0 && reuse) {
      s->head_trim = (uint16_t)head_trim;
    } else {
      s->overwritten = 0;
      s->head_trim = s->tail_trim = 0;
    }
  }
  g->slots_read += count;
  g->first_free = (int32_t)((start + count) % g->ring);
  if (tail_bytes) {
    g->incomplete = (int32_t)((start + count - 1) % g->ring);
    g->slots[g->incomplete].tail_trim = (uint16_t)tail_bytes;
  } else {
    g->incomplete = -1;
  }
}

// Slots behind the new position can be released only when no write may still use them. With no
// open or pending write, last_free moves at once and the thread may get room to read. Otherwise
// the position is parked in free_upto of the open request or, failing that, of the one at the head
// of the pending list.
void qor_groomer_set_next_write(struct qor_groomer *g, uint32_t from, uint32_t to) {
  (void)from;
  g->next_write = (int32_t)to;
  if (!g->open && !g->write_pending.head) {
    g->last_free = (int32_t)to;
    qor_groomer_kick_if_ready(g);
  } else if (g->open) {
    g->open->free_upto = to;
  } else {
    g->write_pending.head->free_upto = to;
  }
}

// Marks the slots not yet given to a write whose packets lie in the range. The early exits and the
// break rely on positions ascending around the ring. With positions 10 to 14 and a range of 2 from
// 12, slots 12 and 13 are marked and the scan ends at 14.
void qor_groomer_invalidate_range(struct qor_groomer *g, uint32_t position, uint32_t count) {
  if (g->next_write == g->first_free || !g->ring || !count) return;
  // Widened to 64 bits so that position plus count cannot wrap.
  const uint64_t end = (uint64_t)position + count;
  const uint32_t first_pos = g->slots[g->next_write].position;
  const uint32_t last = (uint32_t)((g->first_free + g->ring - 1) % g->ring);
  const uint32_t last_pos = g->slots[last].position;
  if (end <= first_pos || position > last_pos) return;
  for (uint32_t i = (uint32_t)g->next_write; i != (uint32_t)g->first_free; i = (i + 1) % g->ring) {
    struct qor_groomer_slot *s = &g->slots[i];
    if (s->position >= end) break;
    if (s->position >= position) s->overwritten = 1;
  }
}

// ---- thread states ----

void qor_groomer_wait_idle(struct qor_groomer *g) {
  // The wait returns with the state's lock held, so it is released here.
  qor_wait_on_states(&g->state, 3, QOR_GRM_WAITING, QOR_GRM_STOPPED, QOR_GRM_SHUTTING_DOWN);
  norwyn_spin_unlock_irqrestore(&g->state.lock);
}

void qor_groomer_mark_stopped(struct qor_groomer *g) {
  qor_transition_state(&g->state, QOR_GRM_STOPPED, 0);
  // The exit bit is the last thing the thread writes: once the stopper sees
  // it, the object may be freed.
  norwyn_spin_lock_irqsave(&g->lock);
  // Cleared under the lock that qor_groomer_stop holds while it tests the exit bit, so the
  // broadcast cannot fall between its test and its sleep.
  __atomic_store_n(&g->awake, 0, __ATOMIC_RELEASE);
  __atomic_fetch_or(&g->control, QOR_GROOMER_EXITED, __ATOMIC_ACQ_REL);
  norwyn_condvar_broadcast(&g->cv);
  norwyn_spin_unlock_irqrestore(&g->lock);
}

int32_t qor_groomer_get_state(const struct qor_groomer *g) { return qor_state_value(&g->state); }
const char *qor_groomer_state_name(const struct qor_groomer *g) { return qor_grm_state_name(qor_state_value(&g->state)); }

// ---- start and stop ----

int qor_groomer_start(struct qor_gc *gc, uint32_t index, const struct qor_groomer_io *io, int (*entry)(void *)) {
  if (index != 0) return -EINVAL;
  if (!gc->lock_live) return -EINVAL;
  struct qor_groomer *g = (struct qor_groomer *)kqor_malloc(sizeof(*g));
  if (!g) return -ENOMEM;
  // The object is built before the gc's spinlock is taken, as this allocates memory. An occupied
  // place is therefore noticed only afterwards, and the new object is torn down again.
  int rc = qor_groomer_init(g, gc, io);
  if (rc) {
    kqor_free(g, sizeof(*g));
    return rc;
  }
  norwyn_spin_lock(&gc->lock);
  if (gc->groomer[index]) {
    norwyn_spin_unlock(&gc->lock);
    qor_groomer_teardown(g);
    kqor_free(g, sizeof(*g));
    return -EBUSY;
  }
  gc->groomer[index] = g;
  norwyn_spin_unlock(&gc->lock);
  if (!entry) return 0;
  // Both fields are set before the thread exists, so these stores cannot overwrite what the
  // running thread writes to them.
  __atomic_store_n(&g->awake, 1, __ATOMIC_RELEASE);
  g->threaded = 1;
  rc = norwyn_create_kthread(entry, g, -1, "%s-groom%d", kqor_dev_name(gc->log->bus_name), (int)index);
  if (rc) {
    // The groomer was already published, so it is withdrawn from the gc before its memory goes.
    norwyn_spin_lock(&gc->lock);
    gc->groomer[index] = nullptr;
    norwyn_spin_unlock(&gc->lock);
    qor_groomer_teardown(g);
    kqor_free(g, sizeof(*g));
    return rc;
  }
  return 0;
}

void qor_groomer_stop(struct qor_gc *gc, uint32_t index) {
  if (index != 0 || !gc->lock_live) return;
  norwyn_spin_lock(&gc->lock);
  struct qor_groomer *g = gc->groomer[index];
  norwyn_spin_unlock(&gc->lock);
  if (!g) return;
  norwyn_spin_lock_irqsave(&g->lock);
  __atomic_fetch_or(&g->control, QOR_GROOMER_STOP, __ATOMIC_ACQ_REL);
  norwyn_condvar_broadcast(&g->cv);
  // A groomer started without a thread has nobody to set the exit bit.
  while (g->threaded && !(__atomic_load_n(&g->control, __ATOMIC_ACQUIRE) & QOR_GROOMER_EXITED))
    norwyn_condvar_wait(&g->cv, &g->lock);
  norwyn_spin_unlock_irqrestore(&g->lock);
  norwyn_spin_lock(&gc->lock);
  // Withdrawn only after the thread has exited, so until then lookups through the gc still find a
  // live groomer.
  gc->groomer[index] = nullptr;
  norwyn_spin_unlock(&gc->lock);
  qor_groomer_teardown(g);
  kqor_free(g, sizeof(*g));
}

int qor_groomer_lock_eb_if_active(struct qor_gc *gc, struct qor_groomer **out, uint16_t leb) {
  *out = nullptr;
  struct qor_groomer *g = gc->groomer[0];
  // Tested without the lock first, so lookups in other EBs do not contend for it; the test is
  // repeated once the lock is held.
  if (!g || leb == QOR_GROOMER_NO_EB || __atomic_load_n(&gc->active_eb, __ATOMIC_ACQUIRE) != leb) return 0;
  norwyn_spin_lock_irqsave(&g->lock);
  // The groomer may have finished the EB meanwhile.
  if (__atomic_load_n(&gc->active_eb, __ATOMIC_ACQUIRE) != leb) {
    norwyn_spin_unlock_irqrestore(&g->lock);
    return 0;
  }
  *out = g;
  return 1;
}

void qor_groomer_unlock_eb(struct qor_groomer **holder) {
  // A null holder is accepted, so callers can unlock whether or not the lookup took the lock.
  if (!*holder) return;
  norwyn_spin_unlock_irqrestore(&(*holder)->lock);
  *holder = nullptr;
}
