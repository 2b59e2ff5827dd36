// The groomer's write requests and the packetizer's slot iteration.
#include "kernel/agents/groomer/qor_groomer_write.h"

#include <cerrno>
#include <cstring>

#include "kernel/log/qor_log.h"
#include "kernel/port/shim/kqor_log.h"

// Gathers ranges of ring slots into one open request at a time. Opening takes a request from the
// prepared list and gives it a page budget; adding trims a range to that budget, maps it and
// freezes the links of the runs that joined; closing puts the request on both the pending and the
// ready list. The slot iteration then follows the frozen links through a cursor kept in the
// request, which has to be rewound first.
#define PAGE_4K 4096u

bool qor_groomer_open_write(struct qor_groomer *g) {
  if (g->open) return true;
  struct qor_groomer_req *r = qor_groomer_list_pop_head(&g->prepared);
  if (!r) return false;
  g->open = r;
  g->open_marked = 0;
  g->budget = g->io.max_pages_per_request;
  return true;
}

static uint32_t ring_add(const struct qor_groomer *g, uint32_t a, int64_t n) {
  // The second modulo is needed because % keeps the sign of a negative sum: with a ring of 100,
  // slot 3 moved by -5 gives -2, then 98.
  const int64_t r = g->ring;
  return (uint32_t)((((int64_t)a + n) % r + r) % r);
}

// Maps [from, to) of the slot data into the open request; answers the end
// of what was mapped.
static uint32_t map_range(struct qor_groomer *g, uint32_t from, uint32_t to) {
  struct qor_groomer_req *req = g->open;
  // A range that wraps is mapped as two pieces, since its bytes are not contiguous: 90 to 10 in a
  // ring of 100 gives [90, 100) and [0, 10). When `to` is 0 the second piece would be empty, so
  // one is enough.
  const uint32_t part_end[2] = {from < to ? to : g->ring, to};
  const uint32_t part_start[2] = {from, 0};
  const int parts = from < to ? 1 : (to == 0 ? 1 : 2);
  uint32_t mapped_to = from;
  for (int p = 0; p < parts; p++) {
    const uint32_t a = part_start[p], b = part_end[p];
    if (a >= b) continue;
    const uint32_t pages = qor_groomer_pages_spanned(g, a, b);
    const uint32_t bytes = (b - a) * g->packet_size;
    uint8_t *addr = g->data + (uint64_t)a * g->packet_size;
    const int rc = g->io.map ? g->io.map(g->io.ctx, req, addr, bytes) : 0;
    if (rc) {
      kqor_print(KQOR_ERR_PREFIX "%s: sgl map failed: %s: %d %d %p %d\n", kqor_dev_name(g->log->bus_name),
                 iqor_strerror(rc), (int)g->budget, (int)pages, (void *)addr, (int)bytes);
      // If the second piece fails, the first stays mapped and the answer is slot 0; if the first
      // fails, the answer is `from`, which the caller takes as nothing mapped.
      return mapped_to;
    }
    g->budget = g->budget > pages ? g->budget - pages : 0;
    req->bytes += bytes;
    mapped_to = b % g->ring;
  }
  return mapped_to;
}

uint32_t qor_groomer_add_to_write(struct qor_groomer *g, uint32_t from, uint32_t to, uint32_t run_start, int force) {
  if (from == to || !g->ring) return to;
  if (!qor_groomer_open_write(g)) return from;
  struct qor_groomer_req *req = g->open;
  uint32_t end = to;
  uint32_t pages = qor_groomer_pages_spanned(g, from, end);
  if (pages > g->budget) {
    // Cuts two pages fewer than the excess and leaves the rest to the loop below. With 20 pages, a
    // budget of 10 and 512-byte packets, that is 8 pages or 64 slots.
    const int64_t over = (int64_t)pages - g->budget - 2;
    if (over > 0) {
      const uint64_t cut = (uint64_t)over * PAGE_4K / g->packet_size;
      // A cut as long as the range would carry the end past `from`, so it is skipped and the loop
      // does all the trimming.
      if (cut < qor_groomer_ring_dist(g, from, end)) end = ring_add(g, end, -(int64_t)cut);
    }
    while (end != from && qor_groomer_pages_spanned(g, from, end) > g->budget) end = ring_add(g, end, -1);
  }
  if (end != from) end = map_range(g, from, end);
  const bool shortened = end != to;
  if (end == from) {
    // Nothing fit (or nothing could be mapped): close what the request
    // holds, or give an empty request back.
    if (g->open_marked) {
      qor_groomer_close_write(g);
    } else {
      g->open = nullptr;
      g->budget = 0;
      qor_groomer_list_push_head(&g->prepared, req);
    }
    return from;
  }
  // The run now ends where the request does, so the freezing below copies the shortened end.
  if (shortened) g->slots[run_start].run_end = end;
  if (!g->open_marked) {
    g->open_marked = 1;
    req->groomer = g;
    req->first_slot = req->end_slot = from;
    req->slot_count = 0;
    req->live_runs = -1;
  }
  // Freeze the runs that joined, following their links from the request's end.
  const uint32_t span = qor_groomer_ring_dist(g, req->end_slot, end);
  uint32_t i = req->end_slot, walked = 0;
  while (i != end && walked < span) {
    struct qor_groomer_slot *s = &g->slots[i];
    uint32_t next = s->run_end % g->ring;
    const uint32_t step = qor_groomer_ring_dist(g, i, next);
    // A zero step would stall the walk, so that run is ended at `end` too. Going from 10 to 30, a
    // run 20..40 would bring the walk to 30 slots of 20, so it is clipped to 30.
    if (step == 0 || walked + step > span) {
      // A run that reaches past the new end ends there.
      s->run_end = end;
      next = end;
    }
    s->frozen_run_end = s->run_end;
    s->frozen_overwritten = s->overwritten;
    walked += qor_groomer_ring_dist(g, i, next);
    i = next;
  }
  req->slot_count += qor_groomer_ring_dist(g, from, end);
  req->end_slot = req->free_upto = end;
  g->next_write = (int32_t)end;
  if (!shortened && !force && g->budget > 0) return end;
  qor_groomer_close_write(g);
  return end;
}

void qor_groomer_close_write(struct qor_groomer *g) {
  struct qor_groomer_req *req = g->open;
  if (!req) return;
  // Set before the counting below, which answers 0 for a request without QOR_GROOMER_REQ_FLAG.
  req->flags = QOR_GROOMER_WRITE_FLAGS;
  if (g->io.make_append) g->io.make_append(g->io.ctx, req);
  g->open = nullptr;
  g->open_marked = 0;
  g->budget = 0;
  req->live_runs = -1;
  qor_groomer_write_count_slots(req);
  qor_groomer_list_push_head(&g->write_pending, req);
  g->writes_issued++;
  req->sequence = g->writes_issued;
  // The ready list has its own link: a request sits on the pending list
  // until it completes and on the ready list until it is submitted.
  req->ready_next = nullptr;
  // Added at the tail, so the ready list keeps the order in which requests were closed.
  if (g->ready_tail) g->ready_tail->ready_next = req;
  else g->ready_head = req;
  g->ready_tail = req;
}

void qor_groomer_write_rewind(struct qor_groomer_req *req) { req->cursor = req->first_slot; }

int qor_groomer_write_next_slot(struct qor_groomer_req *req, uint8_t *opcode, uint64_t *logical, uint32_t *slots) {
  const struct qor_groomer *g = req->groomer;
  if (!g || !g->ring) return -ENOENT;
  uint32_t steps = 0;
  // The step limit ends the walk when damaged links jump over end_slot and circle the ring.
  while (req->cursor != req->end_slot && steps++ < g->ring) {
    const struct qor_groomer_slot *s = &g->slots[req->cursor % g->ring];
    const uint32_t next = s->frozen_run_end % g->ring;
    const uint32_t n = qor_groomer_ring_dist(g, req->cursor, next);
    if (n == 0) break;
    // Moved before the overwritten test, so skipped runs are passed and the next call resumes
    // behind the run answered here.
    req->cursor = next;
    if (!s->frozen_overwritten) {
      if (opcode) *opcode = s->opcode;
      if (logical) *logical = s->logical;
      if (slots) *slots = n;
      return 0;
    }
  }
  return -ENOENT;
}

int32_t qor_groomer_write_count_slots(struct qor_groomer_req *req) {
  if (!(req->flags & QOR_GROOMER_REQ_FLAG)) return 0;
  // A negative value means not yet counted; once stored, the count ignores later changes to the
  // slots.
  if (req->live_runs >= 0) return req->live_runs;
  const struct qor_groomer *g = req->groomer;
  int32_t n = 0;
  if (g && g->ring) {
    uint32_t i = req->first_slot, steps = 0;
    while (i != req->end_slot && steps++ < g->ring) {
      const struct qor_groomer_slot *s = &g->slots[i % g->ring];
      const uint32_t next = s->run_end % g->ring;
      if (qor_groomer_ring_dist(g, i, next) == 0) break;
      if (!s->overwritten) n++;
      i = next;
    }
  }
  req->live_runs = n;
  return n;
}
