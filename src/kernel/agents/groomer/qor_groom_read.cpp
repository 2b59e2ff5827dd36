// LEB data ranges and the planning of the groomer's reads.
#include "kernel/agents/groomer/qor_groom_read.h"

#include <cerrno>

#include "kernel/agents/groomer/qor_groomer.h"
#include "kernel/log/leb/qor_leb.h"
#include "kernel/log/object/qor_log_channel.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/util/kqor_string.h"
#include "kernel/port/shim/kqor_sync.h"
#include "kernel/qor-lrbtree/qor_mdtree.h"

// Plans the reads of an EB's valid units page by page, and finds the logical extents whose data
// lies in a LEB. The batch planner asks for the next valid run, converts its position to a media
// address, cuts it at the page end and records the chunk; a unit cut there is carried into the
// next batch. Two front ends drive it, one building a single page read and one filling the
// groomer's ring, and the position and carry of one batch must reach the next unchanged. The range
// functions instead filter an enumeration of the metadata tree.
void qor_groom_read_plan(qor_groom_page_bytes_fn page_bytes, void *ctx, uint32_t unit, uint32_t *count, uint32_t *skip,
                         uint32_t *carry, uint64_t addr, uint64_t *addr_out, int *more) {
  const uint16_t eb = qor_media_addr_eb(addr);
  uint32_t page = qor_media_addr_page(addr), offset = qor_media_addr_offset(addr);
  uint64_t want = (uint64_t)*count * unit;
  uint64_t avail;
  *skip = 0;
  if (*carry > 0 && *carry < unit) {
    // The first unit's first part was read at the end of the page before:
    // this read starts at the next page with its second part.
    *skip = unit - *carry;
    // The address handed in names the cut unit's first byte, which lies on the page already read.
    page++;
    offset = 0;
    *carry = 0;
    // With 520-byte units and a carry of 64, 456 bytes were read before, so three units still want
    // 1560 - 456 = 1104 bytes.
    want = want > *skip ? want - *skip : 0;
    avail = page_bytes(ctx, eb, page);
  } else {
    *carry = 0;
    // A page that cannot be looked up has 0 bytes here, which brings the count down to 0 and lets
    // the batch planner fail.
    const uint32_t pb = page_bytes(ctx, eb, page);
    avail = pb > offset ? pb - offset : 0;
  }
  if (want > avail) {
    const uint64_t over = want - avail;
    *carry = (uint32_t)(over % unit);
    // Ten units of 520 bytes on a 4096-byte page are 1104 bytes over: two units drop out entirely,
    // eight are kept, and 64 bytes of the eighth are carried.
    const uint64_t drop = over / unit;
    *count = drop < *count ? (uint32_t)(*count - drop) : 0;
  }
  *more = want >= avail;
  *addr_out = qor_media_addr(eb, page, offset);
}

void qor_groom_pages_init(struct qor_groom_pages *p, const struct qor_log_channel *ch, uint32_t opener_area,
                          uint32_t unit, uint32_t fixed_page_bytes) {
  // A channel that cannot tell its pages is dropped here, so later look-ups need to test only this
  // pointer.
  p->ch = ch && ch->ops && ch->ops->eb_page ? ch : nullptr;
  p->opener_area = opener_area;
  p->unit = unit;
  p->fixed = fixed_page_bytes;
  p->eb = 0xFFFFu;
  p->page = p->start = p->bytes = 0;
}

// Looks the page holding `byte` up and keeps it. 0 or -EINVAL.
static int pages_at(struct qor_groom_pages *p, uint16_t eb, uint32_t byte) {
  // Comparing the distance from the start, not start + bytes, keeps the test free of 32-bit
  // overflow.
  if (p->eb == eb && byte >= p->start && byte - p->start < p->bytes) return 0;
  uint32_t page = 0, start = 0, bytes = 0;
  if (p->ch) {
    const int rc = p->ch->ops->eb_page(p->ch->pipe, eb, byte, &page, &start, &bytes);
    if (rc) return rc;
    // The page must hold the byte asked for and its number must fit the address's 16 bits, or
    // masking would name another page. A page that holds its byte also guarantees that the walk in
    // pages_page moves forward.
    if (bytes == 0 || byte < start || byte - start >= bytes || page > 0xFFFFu) return -EINVAL;
  } else {
    if (!p->fixed || byte / p->fixed > 0xFFFFu) return -EINVAL;
    // With 16384-byte pages, byte 40000 lies on page 2, which starts at 32768.
    page = byte / p->fixed;
    start = page * p->fixed;
    bytes = p->fixed;
  }
  // The cache changes only after every check has passed, so a failed look-up keeps the last good
  // page.
  p->eb = eb;
  p->page = page;
  p->start = start;
  p->bytes = bytes;
  return 0;
}

// Looks page `page` up: the cached one, the one behind it, or a walk from
// the EB's first page.
static int pages_page(struct qor_groom_pages *p, uint16_t eb, uint32_t page) {
  if (p->eb == eb && p->page == page) return 0;
  // Page sizes may differ, so an earlier page cannot be found by stepping back; the walk restarts
  // at byte 0.
  if (p->eb != eb || p->page > page) {
    const int rc = pages_at(p, eb, 0);
    if (rc) return rc;
  }
  while (p->page < page) {
    const int rc = pages_at(p, eb, p->start + p->bytes);
    if (rc) return rc;
  }
  // A pipeline whose page numbers skip the wanted one ends the walk beyond it.
  return p->page == page ? 0 : -EINVAL;
}

int qor_groom_pages_unit_addr(struct qor_groom_pages *p, uint16_t eb, uint32_t position, uint64_t *addr) {
  // With an opener area of 8192 and 520-byte units, position 10 is byte 13392, which on fixed
  // 4096-byte pages is page 3, offset 1104.
  const uint64_t byte = (uint64_t)p->opener_area + (uint64_t)position * p->unit;
  // EB bytes are kept in 32 bits; a larger one is refused before the cast could wrap it.
  if (byte > 0xFFFFFFFFull) return -EINVAL;
  const int rc = pages_at(p, eb, (uint32_t)byte);
  if (rc) return rc;
  *addr = qor_media_addr(eb, p->page, (uint32_t)byte - p->start);
  return 0;
}

uint32_t qor_groom_pages_bytes(struct qor_groom_pages *p, uint16_t eb, uint32_t page) {
  return pages_page(p, eb, page) == 0 ? p->bytes : 0;
}

// Reverses the unit address look-up. The offset is added as given, so the address should come from
// this same page geometry.
int qor_groom_pages_byte(struct qor_groom_pages *p, uint64_t addr, uint32_t *byte) {
  const int rc = pages_page(p, qor_media_addr_eb(addr), qor_media_addr_page(addr));
  if (rc) return rc;
  *byte = p->start + qor_media_addr_offset(addr);
  return 0;
}

int qor_groom_plan_batch(const struct qor_groom_batch_ops *ops, uint32_t unit, uint32_t units, uint32_t cap,
                         uint32_t run_limit, struct qor_groom_batch *b) {
  b->runs = b->chunks = 0;
  if (!unit) return -EINVAL;
  if (!run_limit) run_limit = 1;
  if (!cap) cap = 1;
  uint32_t pos = b->position;
  if (pos >= units) {
    b->done = 1;
    return 0;
  }
  // This moves pos over invalid units. If none is valid any more, pos arrives at the end and the
  // batch is done without a chunk.
  uint32_t len = ops->next_run(ops->ctx, &pos, units, cap);
  if (b->carry && !(len > 0 && pos == b->carry_position)) {
    // The cut unit was invalidated since its first part was read.
    if (ops->abandon) ops->abandon(ops->ctx, b->carry_position);
    // Otherwise the next valid unit would be read as the second part of the dropped one.
    b->carry = 0;
  }
  uint32_t batch_page = 0;
  int rc = 0;
  while (pos < units && len > 0) {
    uint64_t addr = 0;
    rc = ops->unit_addr(ops->ctx, pos, &addr);
    if (rc) break;
    // Only the first chunk of a batch can have a carry coming in, because a chunk that leaves one
    // reaches its page end and closes the batch.
    uint32_t count = len, skip = 0, carry = b->carry;
    uint64_t at = 0;
    int more = 0;
    qor_groom_read_plan(ops->page_bytes, ops->ctx, unit, &count, &skip, &carry, addr, &at, &more);
    // Nothing is recorded yet and pos still names this run, so the next batch plans it in full.
    if (b->chunks && qor_media_addr_page(at) != batch_page) break; // another page: the next batch
    if (count == 0) {
      // A geometry that leaves no byte of the unit on its page.
      rc = -EINVAL;
      break;
    }
    ops->record(ops->ctx, pos, count, skip, carry);
    b->chunks++;
    b->runs++;
    batch_page = qor_media_addr_page(at);
    if (carry) {
      // The last unit continues on the next page: it is counted once its
      // second part is read.
      b->carry = carry;
      // For a chunk of 8 units from 20 whose last is cut, pos stays at 27, so the next batch meets
      // unit 27 again and continues it.
      b->carry_position = pos + count - 1;
      pos += count - 1;
    } else {
      b->carry = 0;
      pos += count;
    }
    if (b->runs >= run_limit || more) break;
    len = ops->next_run(ops->ctx, &pos, units, cap);
  }
  // The position is kept on an error too, so chunks already recorded are not planned twice.
  b->position = pos;
  b->done = pos >= units && !b->carry;
  return rc;
}

namespace {
// Context for the callbacks below: it wraps the caller's run search to hold a read within its room
// and collects the chunks in out.
struct page_plan {
  struct qor_groom_pages *pages;
  uint16_t eb;
  uint32_t room;
  uint32_t (*next_run)(void *, uint32_t *, uint32_t, uint32_t);
  void *ctx;
  struct qor_groom_page_read *out;
};
} // namespace

// With a cut unit pending the room must be at least 1, because the batch planner takes an answer
// of 0 there as proof that the unit is no longer valid.
static uint32_t pp_next_run(void *c, uint32_t *position, uint32_t end, uint32_t limit) {
  struct page_plan *p = (struct page_plan *)c;
  // Never more slots than the batch may take (on the page geometries the
  // pages table gives, a page's units keep below this anyway).
  if (p->out->slots >= p->room) return 0;
  // With 32 slots of room and 30 taken, a run is cut to 2 units. The rest stays at the planning
  // position for the next batch.
  if (limit > p->room - p->out->slots) limit = p->room - p->out->slots;
  return p->next_run(p->ctx, position, end, limit);
}
static int pp_unit_addr(void *c, uint32_t position, uint64_t *addr) {
  struct page_plan *p = (struct page_plan *)c;
  return qor_groom_pages_unit_addr(p->pages, p->eb, position, addr);
}
static uint32_t pp_page_bytes(void *c, uint16_t eb, uint32_t page) {
  return qor_groom_pages_bytes(((struct page_plan *)c)->pages, eb, page);
}
static void pp_record(void *c, uint32_t position, uint32_t count, uint32_t head, uint32_t tail) {
  struct qor_groom_page_read *r = ((struct page_plan *)c)->out;
  if (r->chunks == QOR_GROOM_READ_CHUNKS) return; // the run limit keeps below this
  struct qor_groom_read_chunk *k = &r->chunk[r->chunks++];
  k->position = position;
  k->count = count;
  k->head = head;
  k->tail = tail;
  // The planner knows only positions; the byte offset is filled in once the batch is complete.
  k->at = 0;
  r->slots += count;
}
// Only notes the loss; releasing what was kept of the first part is left to the caller.
static void pp_abandon(void *c, uint32_t) { ((struct page_plan *)c)->out->abandoned = 1; }

int qor_groom_plan_page_read(struct qor_groom_pages *pages, uint16_t eb, uint32_t units, uint32_t cap,
                             uint32_t run_limit, uint32_t room,
                             uint32_t (*next_run)(void *ctx, uint32_t *position, uint32_t end, uint32_t limit),
                             void *ctx, struct qor_groom_batch *b, struct qor_groom_page_read *out) {
  kqor_memset(out, 0, sizeof(*out));
  struct page_plan p = {pages, eb, room, next_run, ctx, out};
  const struct qor_groom_batch_ops ops = {&p, pp_next_run, pp_unit_addr, pp_page_bytes, pp_record, pp_abandon};
  // The chunk array must hold every run, since pp_record drops a chunk beyond it while the planner
  // would still move past its units.
  if (run_limit > QOR_GROOM_READ_CHUNKS) run_limit = QOR_GROOM_READ_CHUNKS;
  const int rc = qor_groom_plan_batch(&ops, pages->unit, units, cap, run_limit, b);
  // Chunks planned before a failing look-up are still read; the look-up
  // fails again at the start of the next batch.
  if (rc && !out->chunks) return rc;
  for (uint32_t c = 0; c < out->chunks; c++) {
    struct qor_groom_read_chunk *k = &out->chunk[c];
    uint64_t addr = 0;
    uint32_t byte = 0;
    int lrc = qor_groom_pages_unit_addr(pages, eb, k->position, &addr);
    if (!lrc) lrc = qor_groom_pages_byte(pages, addr, &byte);
    if (lrc) {
      // One chunk that cannot be placed voids the whole read, so no half-located chunk list is
      // handed out.
      out->chunks = 0;
      return lrc;
    }
    if (c == 0) {
      out->offset = byte + k->head;
      // The look-ups just made leave the page of the unit's first byte in the cache.
      out->page = pages->page;
      if (k->head) out->page++; // the unit's second part: the next page
    }
    k->at = byte + k->head - out->offset;
    // The length is set anew for each chunk and so ends with the last one. Units 0 to 1 and 5 to 6
    // of 520 bytes give at = 2600 and len = 2600 + 1040 = 3640, with the gap between them
    // included.
    out->len = k->at + k->count * pages->unit - k->head - k->tail;
  }
  return 0;
}

// ---- LEB data ranges ----

void qor_leb_range_filter_init(struct qor_leb_range_filter *f, const struct qor_log_lebs *lebs, uint16_t eb, uint32_t n,
                               const struct qor_mdtree_enum_ops *inner, void *ctx) {
  const uint64_t s = lebs->layout.stride;
  const uint32_t d = qor_log_eb_data_units(lebs, eb);
  f->inner = inner;
  f->ctx = ctx;
  f->count = 0;
  // An EB without data units keeps a count of 0, which spares the caller the enumeration, and d -
  // 1 below cannot wrap.
  if (d == 0) return;
  f->first[0] = (uint64_t)eb * s + 16;
  // Both ends are inclusive: with stride 1000, EB 3 and 900 data units the range is 3016 to 3915.
  f->last[0] = (uint64_t)eb * s + (d - 1) + 16;
  f->count = 1;
  if (n > 1 && eb < lebs->eb_span) {
    const uint16_t p = lebs->lebs[eb].prev;
    if (p != QOR_LEB_NONE && p < lebs->eb_span) {
      const uint32_t pd = qor_log_eb_data_units(lebs, p);
      // This keeps pd - n + 1 from wrapping. A previous LEB with fewer than n - 1 units is left
      // out entirely, not shortened. With n = 9, EB 2 and 900 units the range is 2908 to 2915,
      // eight units.
      if (pd >= n - 1 && pd > 0) {
        f->first[1] = (uint64_t)p * s + (pd - n + 1) + 16;
        f->last[1] = (uint64_t)p * s + (pd - 1) + 16;
        f->count = 2;
      }
    }
  }
}

// An extent is judged by its first log address alone and passed on whole, even if it runs past the
// range. The inner callback's answer goes back to the enumeration unchanged.
static int filter_data(uint64_t base, uint64_t length, void *context, uint64_t addr, struct qor_lrbtree_extent *extent) {
  const struct qor_leb_range_filter *f = (const struct qor_leb_range_filter *)context;
  for (uint32_t i = 0; i < f->count; i++)
    if (addr >= f->first[i] && addr <= f->last[i])
      return f->inner->on_data_range ? f->inner->on_data_range(base, length, f->ctx, addr, extent) : 0;
  return 0;
}

static const struct qor_mdtree_enum_ops filter_ops = {filter_data, nullptr, nullptr};

int qor_leb_addr_ranges(const struct qor_log_lebs *lebs, struct qor_mdtree *md, uint16_t eb, uint64_t lba, uint64_t len,
                        uint32_t n, const struct qor_mdtree_enum_ops *inner, void *ctx) {
  struct qor_leb_range_filter f;
  qor_leb_range_filter_init(&f, lebs, eb, n, inner, ctx);
  if (!f.count) return 0;
  // The filter lives on this stack frame, so nothing may keep its address beyond the enumeration.
  return qor_mdtree_enumerate(md, lba, len, &filter_ops, &f, QOR_MDTREE_ENUM_MERGE);
}

namespace {
struct report_ctx {
  const char *bus;
  const char *dev;
  uint16_t eb;
};
} // namespace

static int report_extent(uint64_t base, uint64_t length, void *context, uint64_t, struct qor_lrbtree_extent *) {
  const struct report_ctx *r = (const struct report_ctx *)context;
  // The last LBA printed is inclusive: base 100 with length 8 reads 100 through 107.
  if (length == 1)
    kqor_print(KQOR_INFO_PREFIX "%s: LEB %4u contains data from LBA %lu (device: %s).\n", r->bus, (unsigned)r->eb,
               (unsigned long)base, r->dev);
  else
    kqor_print(KQOR_INFO_PREFIX "%s: LEB %4u contains data from LBA %lu through LBA %lu (device: %s).\n", r->bus,
               (unsigned)r->eb, (unsigned long)base, (unsigned long)(base + length - 1), r->dev);
  return 0;
}

static const struct qor_mdtree_enum_ops report_ops = {report_extent, nullptr, nullptr};

int qor_leb_content_report(const struct qor_log_lebs *lebs, struct qor_mdtree *md, uint16_t eb, uint64_t sectors,
                           const char *bus_name, const char *dev_name) {
  struct report_ctx r = {kqor_dev_name(bus_name), dev_name ? dev_name : "", eb};
  for (uint64_t start = 0; start < sectors;) {
    // A device of 120000000 sectors is walked in windows of 50000000, 50000000 and 20000000.
    const uint64_t n = sectors - start < QOR_LEB_REPORT_WINDOW ? sectors - start : QOR_LEB_REPORT_WINDOW;
    // n = 1 limits the report to this LEB's own data units, without the tail of the previous LEB.
    const int rc = qor_leb_addr_ranges(lebs, md, eb, start, n, 1, &report_ops, &r);
    if (rc < 0) return rc;
    start += n;
    if (start < sectors) norwyn_schedule_yield();
  }
  return 0;
}

// ---- the groomer's planning ----

namespace {
// Joins the two sides of the groomer's planning: validity and addresses come from the source,
// while planned chunks and abandoned packets go to the groomer.
struct groomer_plan {
  struct qor_groomer *g;
  const struct qor_groom_unit_source *src;
};
} // namespace

static uint32_t gp_next_run(void *c, uint32_t *pos, uint32_t end, uint32_t limit) {
  const struct groomer_plan *p = (const struct groomer_plan *)c;
  return p->src->next_run(p->src->ctx, pos, end, limit);
}
static int gp_unit_addr(void *c, uint32_t pos, uint64_t *addr) {
  const struct groomer_plan *p = (const struct groomer_plan *)c;
  return p->src->unit_addr(p->src->ctx, pos, addr);
}
static uint32_t gp_page_bytes(void *c, uint16_t eb, uint32_t page) {
  const struct groomer_plan *p = (const struct groomer_plan *)c;
  return p->src->page_bytes(p->src->ctx, eb, page);
}
static void gp_record(void *c, uint32_t pos, uint32_t count, uint32_t head, uint32_t tail) {
  qor_groomer_fill_slots(((struct groomer_plan *)c)->g, pos, count, head, tail);
}
static void gp_abandon(void *c, uint32_t) { qor_groomer_abandon_incomplete(((struct groomer_plan *)c)->g); }

void qor_groomer_abandon_incomplete(struct qor_groomer *g) {
  if (g->incomplete >= 0) g->slots[g->incomplete].overwritten = 1;
  g->next_read = g->first_free;
  if (g->read_pending.head) {
    struct qor_groomer_req *newest = g->read_pending.head;
    // The end is a ring index and wraps: in a ring of 64, 63 becomes 0.
    newest->end_with_tail = (newest->end_with_tail + 1) % g->ring;
  } else {
    g->first_valid = g->next_logical = g->first_free;
    g->expected_logical = ~0ull;
  }
  // Cleared last, because the slot index is needed above. Left set, it would hand the next batch a
  // carry for a packet already given up.
  g->incomplete = -1;
}

int qor_groomer_plan_batch(struct qor_groomer *g, const struct qor_groom_unit_source *src) {
  struct groomer_plan p = {g, src};
  struct qor_groom_batch_ops ops = {&p, gp_next_run, gp_unit_addr, gp_page_bytes, gp_record, gp_abandon};
  struct qor_groom_batch b = {};
  b.position = g->next_plan;
  // The batch state is rebuilt on each call, so the slot's tail_trim must still hold the packet's
  // unread bytes; another value would shift where its second part starts.
  if (g->incomplete >= 0) {
    b.carry = g->slots[g->incomplete].tail_trim;
    b.carry_position = g->slots[g->incomplete].position;
  }
  g->last_read_page = 0xFFFF;
  const uint32_t cap = g->attempt > 1 ? 1 : g->read_batch;
  const int rc = qor_groom_plan_batch(&ops, g->packet_size, g->packets, cap, g->max_vbm_runs, &b);
  // Stored before the error is returned, so packets already placed in slots are not planned again.
  g->next_plan = b.position;
  // Also reached when the batch found no valid packet, or when planning had already arrived at the
  // end; each such call advances the pass.
  if (b.done) {
    g->read_done = 1;
    qor_groomer_advance_pass(g);
  }
  return rc;
}
