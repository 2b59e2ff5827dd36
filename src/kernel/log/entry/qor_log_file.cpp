// The log file reader over a page source.
#include "kernel/log/entry/qor_log_file.h"

#include <cerrno>
#include <cstring>

#include "kernel/log/entry/qor_pass_note.h"
#include "kernel/log/leb/qor_leb.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/vmalloc_esx.h"
#include "kernel/port/util/kqor_string.h"

static const char *dev_of(const struct qor_log_file *r) { return kqor_dev_name(r->lebs->dev_name); }

int qor_log_file_create(struct qor_log_file *reader, struct qor_log_lebs *lebs,
                        const struct qor_log_page_source *src) {
  memset(reader, 0, sizeof(*reader));
  reader->lebs = lebs;
  reader->src = src;
  reader->eb = QOR_LEB_NONE;
  reader->stop_count = QOR_LOG_FILE_UNLIMITED;
  for (int i = 0; i < QOR_LOG_FILE_BUFFERS; i++) {
    struct qor_log_file_buffer *b = &reader->buffers[i];
    b->eb = QOR_LEB_NONE;
    b->status = QOR_LOG_BUF_IDLE;
    b->ready = 1;
    norwyn_init_spin(&b->lock, "qor_logf_lk");
    norwyn_condvar_init(&b->cv, "qor_logf_cv");
  }
  for (int i = 0; i < QOR_LOG_FILE_BUFFERS; i++) {
    reader->buffers[i].data = (uint8_t *)kqor_vmalloc(src->page_bytes);
    if (!reader->buffers[i].data) {
      qor_log_file_destroy(reader);
      return -ENOMEM;
    }
  }
  return 0;
}

// Waits until the buffer's read (if any) has finished; its status.
static int32_t wait_buffer(struct qor_log_file_buffer *b) {
  norwyn_spin_lock(&b->lock);
  while (!b->ready) norwyn_condvar_wait(&b->cv, &b->lock);
  const int32_t status = b->status;
  norwyn_spin_unlock(&b->lock);
  return status;
}

static void read_done(void *cookie, int result) {
  struct qor_log_file_buffer *b = (struct qor_log_file_buffer *)cookie;
  norwyn_spin_lock(&b->lock);
  b->status = result;
  b->ready = 1;
  norwyn_condvar_signal(&b->cv);
  norwyn_spin_unlock(&b->lock);
}

void qor_log_file_destroy(struct qor_log_file *reader) {
  if (reader->run) kqor_vfree(reader->run, size_t(QOR_LOG_FILE_RUN_PAGES) * reader->src->page_bytes);
  reader->run = nullptr;
  reader->run_count = reader->bad_count = 0;
  for (int i = 0; i < QOR_LOG_FILE_BUFFERS; i++) {
    struct qor_log_file_buffer *b = &reader->buffers[i];
    wait_buffer(b);
    if (b->data) kqor_vfree(b->data, reader->src->page_bytes);
    b->data = nullptr;
    norwyn_condvar_destroy(&b->cv);
    norwyn_destroy_spin(&b->lock);
  }
}

static uint32_t eb_bytes(const struct qor_log_file *r, uint16_t eb) {
  return r->src->pages_in_eb(r->src->ctx, eb) * r->src->page_bytes;
}

// Which page a buffer holds (eb, page) is the reader's own; only status and
// ready are shared with the completions.
static struct qor_log_file_buffer *holding(struct qor_log_file *r, uint16_t eb, uint32_t page) {
  for (int i = 0; i < QOR_LOG_FILE_BUFFERS; i++) {
    struct qor_log_file_buffer *b = &r->buffers[i];
    if (b->eb != QOR_LEB_NONE && b->eb == eb && b->page == page) return b;
  }
  return nullptr;
}

// A buffer to reuse: one that holds no page of [page, page + 4) of the EB,
// waited for when its read is still running.
static struct qor_log_file_buffer *victim(struct qor_log_file *r, uint16_t eb, uint32_t page) {
  for (int i = 0; i < QOR_LOG_FILE_BUFFERS; i++) {
    struct qor_log_file_buffer *b = &r->buffers[i];
    if (b->eb == QOR_LEB_NONE || b->eb != eb || b->page < page || b->page >= page + QOR_LOG_FILE_BUFFERS) {
      wait_buffer(b);
      return b;
    }
  }
  return nullptr;
}

// Starts the read of a page into a free buffer.
static struct qor_log_file_buffer *start(struct qor_log_file *r, uint16_t eb, uint32_t page, uint32_t window) {
  struct qor_log_file_buffer *b = victim(r, eb, window);
  if (!b) return nullptr;
  b->eb = eb;
  b->page = page;
  norwyn_spin_lock(&b->lock);
  b->status = QOR_LOG_BUF_READING;
  b->ready = 0;
  norwyn_spin_unlock(&b->lock);
  if (r->src->start_read(r->src->ctx, eb, page, b->data, read_done, b)) {
    norwyn_spin_lock(&b->lock);
    b->status = -EIO; // no request: the page counts as failed
    b->ready = 1;
    norwyn_spin_unlock(&b->lock);
  }
  return b;
}

static bool in_range(uint16_t eb, uint32_t page, uint16_t reb, uint32_t first, uint32_t count) {
  return count && eb == reb && page >= first && page - first < count;
}

// The page from a run read (a read_pages source): the run that holds it, or
// a new run from it to at most QOR_LOG_FILE_RUN_PAGES pages on. 1 with *data
// set; 0 when the page must be read on its own (no run source, no memory,
// or the run it belongs to failed).
static int load_from_run(struct qor_log_file *r, uint16_t eb, uint32_t page, const uint8_t **data) {
  const struct qor_log_page_source *s = r->src;
  const uint32_t pb = s->page_bytes;
  if (!s->read_pages) return 0;
  if (in_range(eb, page, r->run_eb, r->run_first, r->run_count)) {
    *data = r->run + size_t(page - r->run_first) * pb;
    return 1;
  }
  if (in_range(eb, page, r->bad_eb, r->bad_first, r->bad_count)) return 0;
  if (!r->run) {
    r->run = (uint8_t *)kqor_vmalloc(size_t(QOR_LOG_FILE_RUN_PAGES) * pb);
    if (!r->run) return 0;
  }
  const uint32_t pages = s->pages_in_eb(s->ctx, eb);
  if (page >= pages) return 0;
  const uint32_t count = pages - page < QOR_LOG_FILE_RUN_PAGES ? pages - page : QOR_LOG_FILE_RUN_PAGES;
  r->run_count = 0;
  if (s->read_pages(s->ctx, eb, page, count, r->run)) {
    r->bad_eb = eb;
    r->bad_first = page;
    r->bad_count = count;
    return 0;
  }
  r->run_eb = eb;
  r->run_first = page;
  r->run_count = count;
  *data = r->run;
  return 1;
}

// The data of a page: waits for it (starting its read when no buffer has
// it) and keeps the pages after it in the EB in flight. 0 or the read's
// error.
static int load(struct qor_log_file *r, uint16_t eb, uint32_t page, const uint8_t **data) {
  if (load_from_run(r, eb, page, data)) return 0;
  struct qor_log_file_buffer *b = holding(r, eb, page);
  if (!b) b = start(r, eb, page, page);
  if (!b) return -EIO;
  const uint32_t pages = r->src->pages_in_eb(r->src->ctx, eb);
  for (uint32_t p = page + 1; p < page + QOR_LOG_FILE_BUFFERS && p < pages; p++)
    if (!holding(r, eb, p)) start(r, eb, p, page);
  *data = b->data;
  const int32_t status = wait_buffer(b);
  return status;
}

static int page_reads_erased(struct qor_log_file *r, uint16_t eb, uint32_t page) {
  const uint8_t *d = nullptr;
  if (load(r, eb, page, &d)) return 0;
  for (uint32_t i = 0; i < r->src->page_bytes; i++)
    if (d[i] != 0xFF) return 0;
  return 1;
}

int qor_log_file_eb_unwritten(struct qor_log_file *r, uint16_t eb, uint32_t first_page) {
  const uint32_t pages = r->src->pages_in_eb(r->src->ctx, eb);
  for (uint32_t p = first_page; p < pages; p++)
    if (!page_reads_erased(r, eb, p)) return 0;
  return 1;
}

static int next_in_eb(struct qor_log_file *r, uint32_t *opcode);

// 1 when every page of `eb` after `page` reads erased (or there is none).
static int rest_reads_erased(struct qor_log_file *r, uint16_t eb, uint32_t page) {
  const uint32_t pages = r->src->pages_in_eb(r->src->ctx, eb);
  for (uint32_t p = page + 1; p < pages; p++)
    if (!page_reads_erased(r, eb, p)) return 0;
  return 1;
}

// The cursor and what it knows of its EB, kept while another EB is looked
// at.
struct cursor {
  uint16_t eb;
  uint32_t offset, error_count, md_entries;
  uint8_t other_entries;
};
static cursor save_cursor(const struct qor_log_file *r) {
  return cursor{r->eb, r->offset, r->error_count, r->eb_md_entries, r->eb_other_entries};
}
static void restore_cursor(struct qor_log_file *r, const cursor &c) {
  r->eb = c.eb;
  r->offset = c.offset;
  r->error_count = c.error_count;
  r->eb_md_entries = c.md_entries;
  r->eb_other_entries = c.other_entries;
}

// 1 when the last entry of EB `eb` is a checkpoint start record (what
// follows a closed append point, the EB footer and its index chunks, and
// padding do not count): the checkpoint writer moves the append point into
// a fresh EB right after that record, so the EB after it in log order is
// the checkpoint's first metadata EB. Read strictly, every read error
// answers 0.
static int ends_with_checkpoint_start(struct qor_log_file *r, uint16_t eb) {
  if (eb == QOR_LEB_NONE) return 0;
  const cursor saved = save_cursor(r);
  r->probing = 1;
  r->eb = eb;
  r->offset = 0;
  uint32_t last = 0;
  int ok = 1;
  for (;;) {
    uint32_t op = 0, len = 0;
    const int rc = next_in_eb(r, &op);
    if (rc < 0) ok = 0;
    if (rc) break;
    if (op == QOR_LOG_OP_EB_FOOTER) break;
    if (!r->eb_neutral) last = op;
    if (qor_log_entry_length(&r->lebs->layout, op, &len)) {
      ok = 0;
      break;
    }
    r->offset += len;
  }
  r->probing = 0;
  restore_cursor(r, saved);
  return ok && last == QOR_LOG_OP_CHECKPOINT_START;
}

// 1 when EB `eb` holds no entry after its opener (padding and fill at
// most): an EB the log opened and wrote nothing into; also when it is the
// tail EB and its first entry (or its opener) lies on a torn last page
// (the power went while the EB's first program was under way). Read
// strictly.
static int holds_nothing(struct qor_log_file *r, uint16_t eb) {
  if (eb == QOR_LEB_NONE) return 0;
  const cursor saved = save_cursor(r);
  const uint8_t torn = r->torn_tail;
  r->probing = 1;
  r->eb = eb;
  r->offset = 0;
  uint32_t op = 0;
  const int rc = next_in_eb(r, &op);
  int nothing = rc == 1;
  if (rc < 0 && eb == r->lebs->tail) {
    // The first page from the entry on that cannot be read.
    const uint32_t pages = r->src->pages_in_eb(r->src->ctx, eb);
    uint32_t p = r->offset / r->src->page_bytes;
    const uint8_t *d = nullptr;
    while (p < pages && !load(r, eb, p, &d)) p++;
    nothing = p < pages && rest_reads_erased(r, eb, p);
  }
  r->probing = 0;
  r->torn_tail = torn;
  restore_cursor(r, saved);
  return nothing;
}

// Copies n bytes at `offset` of the cursor's EB, across pages; 0 or the
// read's error, with nothing counted (for looks elsewhere in the log).
static int peek(struct qor_log_file *r, uint32_t offset, uint8_t *out, uint32_t n) {
  const uint32_t pb = r->src->page_bytes;
  while (n) {
    const uint8_t *d = nullptr;
    const int rc = load(r, r->eb, offset / pb, &d);
    if (rc) return rc;
    const uint32_t in_page = pb - offset % pb, take = n < in_page ? n : in_page;
    memcpy(out, d + offset % pb, take);
    out += take;
    offset += take;
    n -= take;
  }
  return 0;
}

// Looks along the log after EB `eb` for a pass-over note naming `page` of
// the EB as it is now; 1 with the note's position. Read strictly: an EB
// with a read error is left at the error and the look goes on with the
// next. Whatever the look reads leaves the cursor's state as it was.
static int find_pass_note(struct qor_log_file *r, uint16_t eb, uint32_t page, uint64_t *position) {
  struct qor_log_lebs *l = r->lebs;
  const uint64_t sequence = l->lebs[eb].sequence;
  const uint32_t pb = r->src->page_bytes;
  const cursor saved = save_cursor(r);
  const uint8_t torn = r->torn_tail;
  const uint32_t pads = r->powercut_pads;
  r->probing = 1;
  int found = 0;
  uint32_t guard = 0;
  uint8_t unit[sizeof(struct qor_packet_header) + sizeof(struct qor_pass_note)];
  for (uint16_t e = qor_log_next_eb(l, eb); e != QOR_LEB_NONE && !found && guard++ < l->eb_span;
       e = qor_log_next_eb(l, e)) {
    r->eb = e;
    r->offset = 0;
    for (;;) {
      uint32_t op = 0, len = 0;
      if (next_in_eb(r, &op)) break;
      if (qor_log_op_class(op) == QOR_LOG_OP_SYSTEM_PACKET && !peek(r, r->offset, unit, sizeof unit) &&
          qor_pass_note_names(unit, eb, page, sequence)) {
        *position = qor_log_media_pos(e, r->offset / pb, r->offset);
        found = 1;
        break;
      }
      if (qor_log_entry_length(&l->layout, op, &len) || !len) break;
      r->offset += len;
    }
  }
  r->probing = 0;
  r->torn_tail = torn;
  r->powercut_pads = pads;
  restore_cursor(r, saved);
  return found;
}

// The page `page` of `eb` is passed over as the end of the EB's written
// part: kept in the LEB record with the note that names it, looked for
// (with `look`) the first time the page is met; the attach writes a note
// where none was found and records it there. 1 when a note names it.
static int passed_over(struct qor_log_file *r, uint16_t eb, uint32_t page, int look) {
  struct qor_log_lebs *l = r->lebs;
  struct qor_leb_record *rec = &l->lebs[eb];
  norwyn_spin_lock(&l->lock);
  const int known = rec->passed && rec->passed_sequence == rec->sequence && rec->passed_page == page;
  const uint64_t note = known ? rec->pass_note_pos : 0;
  norwyn_spin_unlock(&l->lock);
  if (known) return note != 0;
  uint64_t pos = 0;
  const int found = look && find_pass_note(r, eb, page, &pos);
  norwyn_spin_lock(&l->lock);
  rec->passed = 1;
  rec->passed_sequence = rec->sequence;
  rec->passed_page = page;
  rec->pass_note_pos = found ? pos : 0;
  norwyn_spin_unlock(&l->lock);
  return found;
}

// A read error at `page` of `eb` (the cursor's EB): 1 when the EB's
// written part ends there, else the counted error. It ends there:
// - at the torn last page of the tail EB (every later page reads erased);
// - unless the reader is strict, at a page a failed checkpoint could not
//   program: in an EB that held only a checkpoint's metadata records so far
//   (version, blocks, end); in an EB of which nothing could be read when
//   the EB before it ends with a checkpoint start (its first metadata EB);
//   or at the last written page of an EB that the log left for an EB it
//   then wrote nothing into (the start record's page, whose program failed
//   while the append point moved on);
// - unless the reader is strict, at the last written page of an EB that a
//   pass-over note later in the log names: an earlier attach passed over
//   it by one of the rules above, and the note keeps that decision once
//   the page no longer looks the part (data written after it in newer
//   EBs).
// None of these pages held anything acknowledged: what a checkpoint writes
// is never replayed by a rescan, and a page whose program failed completed
// none of the writes it carried. Each page passed over is kept in its LEB
// record, so the attach can write the note where none names it yet.
static int read_error(struct qor_log_file *r, uint16_t eb, uint32_t page, int rc) {
  if (!r->probing) {
    const int rest_erased = rest_reads_erased(r, eb, page);
    if (eb == r->lebs->tail && rest_erased) {
      r->torn_tail = 1;
      kqor_print(KQOR_INFO_PREFIX "%s: unreadable last page %u of tail EB %u taken as the end of the log\n",
                 dev_of(r), page, eb);
      (void)passed_over(r, eb, page, 0);
      return 1;
    }
    const char *why = nullptr;
    if (!r->strict) {
      if (r->eb_md_entries && !r->eb_other_entries) why = "in an unfinished checkpoint's metadata";
      else if (!r->eb_md_entries && !r->eb_other_entries && ends_with_checkpoint_start(r, qor_log_prev_eb(r->lebs, eb)))
        why = "in the first metadata EB of an unfinished checkpoint";
      else if (rest_erased && eb != r->lebs->tail && holds_nothing(r, qor_log_next_eb(r->lebs, eb)))
        why = "last written before an EB the log left empty";
      if (why) {
        (void)passed_over(r, eb, page, 1);
      } else if (rest_erased && passed_over(r, eb, page, 1)) {
        why = "named by a pass-over note";
      }
    }
    if (why) {
      kqor_print(KQOR_INFO_PREFIX "%s: unreadable page %u of EB %u %s: the rest of the EB is passed over\n",
                 dev_of(r), page, eb, why);
      return 1;
    }
  }
  r->error_count++;
  return rc < 0 ? rc : -EIO;
}

static int byte_at(struct qor_log_file *r, uint32_t offset, uint8_t *out) {
  const uint32_t pb = r->src->page_bytes, page = offset / pb;
  const uint8_t *d = nullptr;
  int rc = load(r, r->eb, page, &d);
  if (rc) return read_error(r, r->eb, page, rc);
  *out = d[offset % pb];
  return 0;
}

static void note_position(struct qor_log_file *r) {
  const uint32_t pb = r->src->page_bytes;
  kqor_snprintf(r->position, sizeof(r->position), "%d:%d+%d (%d)", r->eb, r->offset / pb, r->offset % pb,
                r->offset);
}

static int in_index_range(uint64_t addr) {
  return addr >= QOR_LOG_ADDR_INDEX_FIRST && addr <= QOR_LOG_ADDR_INDEX_LAST;
}

// What the entry under the cursor tells of its EB: a checkpoint's metadata
// record, another entry, or neither (the EB footer and its index chunks,
// which the pipeline lays behind whatever the EB held: eb_neutral).
static void note_entry(struct qor_log_file *r, uint32_t op) {
  const uint32_t cls = qor_log_op_class(op);
  r->eb_neutral = 0;
  if (cls == QOR_LOG_OP_CHECKPOINT_VERSION || cls == QOR_LOG_OP_METADATA_BLOCK || cls == QOR_LOG_OP_CHECKPOINT_END) {
    r->eb_md_entries++;
    return;
  }
  if (cls == QOR_LOG_OP_EB_FOOTER) {
    r->eb_neutral = 1;
    return;
  }
  if (cls == QOR_LOG_OP_SYSTEM_PACKET && (r->probing || !r->eb_other_entries)) {
    struct qor_packet_header h;
    const uint32_t pb = r->src->page_bytes;
    const uint8_t *d = nullptr;
    // The header lies on the page just read (entries start on 8-byte
    // boundaries).
    if (r->offset % pb + sizeof h <= pb && !load(r, r->eb, r->offset / pb, &d)) {
      memcpy(&h, d + r->offset % pb, sizeof h);
      if (in_index_range(qor_packet_addr(&h))) {
        r->eb_neutral = 1;
        return;
      }
    }
  }
  r->eb_other_entries = 1;
}

// The entry under the cursor within the current EB: 0 with its raw opcode,
// 1 at the end of the EB's written part, or an error.
static int next_in_eb(struct qor_log_file *r, uint32_t *opcode) {
  if (r->eb == QOR_LEB_NONE) return -ENOENT;
  const struct qor_log_layout *g = &r->lebs->layout;
  if (r->offset == 0) {
    // A new EB: nothing of it read yet (also when its opener cannot be).
    r->eb_md_entries = 0;
    r->eb_other_entries = 0;
    uint8_t b = 0;
    int rc = byte_at(r, g->ecc_chunk, &b);
    if (rc) return rc;
    if (b != QOR_LOG_OP_EB_OPENER) {
      kqor_print(KQOR_ERR_PREFIX "%s: Discovered invalid open for erase block %d\n", dev_of(r), r->eb);
      return -EINVAL;
    }
    r->offset = g->opener_area;
  }
  const uint32_t end = eb_bytes(r, r->eb), pb = r->src->page_bytes;
  const struct qor_leb_record *leb = &r->lebs->lebs[r->eb];
  for (;;) {
    if (r->skip_discard && leb->discard_end > leb->discard_start && r->offset >= leb->discard_start &&
        r->offset < leb->discard_end)
      r->offset = leb->discard_end;
    if (r->offset >= end) return 1;
    uint8_t b = 0;
    int rc = byte_at(r, r->offset, &b);
    if (rc) return rc;
    if (b == QOR_LOG_OP_SPACE_UNWRITTEN) return 1;
    // Zeros are the card's fill of a page flushed before it was full (the
    // packetizer's fill command): padding, as 0xF7 is.
    if (b != QOR_LOG_OP_SPACE_POWERCUT && b != QOR_LOG_OP_SPACE_PAD && b != QOR_LOG_ZERO_FILL) {
      // An entry whose end lies on a page that cannot be read: at the torn
      // end of the tail it is not part of the log.
      uint32_t len = 0;
      if (!qor_log_entry_length(g, b, &len) && len && (r->offset + len - 1) / pb != r->offset / pb &&
          r->offset + len <= end) {
        const uint8_t *d = nullptr;
        const uint32_t last_page = (r->offset + len - 1) / pb;
        rc = load(r, r->eb, last_page, &d);
        if (rc) return read_error(r, r->eb, last_page, rc);
        // Its end on a page never programmed (pages are programmed in
        // order, so the power went while this one waited in the card's
        // write buffer): the entry was never whole, and the log ends
        // before it.
        if (r->eb == r->lebs->tail && page_reads_erased(r, r->eb, last_page)) {
          r->torn_tail = 1;
          kqor_print(KQOR_INFO_PREFIX "%s: entry at %d+%d runs into unwritten page %u: the end of the log\n",
                     dev_of(r), r->eb, r->offset, last_page);
          return 1;
        }
      }
      note_entry(r, b);
      *opcode = b;
      return 0;
    }
    if (b == QOR_LOG_OP_SPACE_POWERCUT) r->powercut_pads++;
    const uint32_t pkt_skip = g->unit_size - (r->offset - g->opener_area) % g->unit_size;
    const uint32_t page_skip = pb - r->offset % pb;
    const uint32_t skip = pkt_skip < page_skip ? pkt_skip : page_skip;
    if (!skip) {
      kqor_print(KQOR_ERR_PREFIX "skip == 0: pkt_skip: %d page_skip: %d addr: %d+%d\n", pkt_skip, page_skip, r->eb,
                 r->offset);
      return -EINVAL;
    }
    r->offset += skip;
  }
}

// Moves to the next EB in the reader's direction; -ENOENT when there is none
// or the stop count is used up.
static int step_eb(struct qor_log_file *r) {
  if (r->stop_count == 0) {
    r->eb = QOR_LEB_NONE;
    return -ENOENT;
  }
  const uint16_t next = r->direction == QOR_LOG_FILE_FORWARD ? qor_log_next_eb(r->lebs, r->eb)
                                                              : qor_log_prev_eb(r->lebs, r->eb);
  if (r->stop_count != QOR_LOG_FILE_UNLIMITED) r->stop_count--;
  r->eb = next;
  r->offset = 0;
  return next == QOR_LEB_NONE ? -ENOENT : 0;
}

int qor_log_file_begin(struct qor_log_file *reader, uint64_t start, uint32_t direction) {
  reader->direction = direction;
  reader->stop_count = QOR_LOG_FILE_UNLIMITED;
  reader->error_count = 0;
  reader->torn_tail = 0;
  reader->powercut_pads = 0;
  reader->last_opcode = 0;
  for (int i = 0; i < QOR_LOG_FILE_BUFFERS; i++) {
    wait_buffer(&reader->buffers[i]);
    reader->buffers[i].status = QOR_LOG_BUF_IDLE;
    reader->buffers[i].eb = QOR_LEB_NONE;
  }
  reader->run_count = reader->bad_count = 0;
  reader->eb_md_entries = 0;
  reader->eb_other_entries = 0;
  if (start == QOR_LOG_FILE_FROM_END) {
    reader->eb = direction == QOR_LOG_FILE_FORWARD ? reader->lebs->head : reader->lebs->tail;
    reader->offset = 0;
  } else {
    reader->eb = qor_log_media_pos_eb(start);
    reader->offset = qor_log_media_pos_offset(start);
  }
  if (reader->eb == QOR_LEB_NONE || !qor_log_in_range(reader->lebs, reader->eb)) {
    reader->eb = QOR_LEB_NONE;
    return -ENOENT;
  }
  const uint8_t *d = nullptr;
  const uint32_t page = reader->offset / reader->src->page_bytes;
  int rc = load(reader, reader->eb, page, &d);
  if (rc && read_error(reader, reader->eb, page, rc) != 1) return rc < 0 ? rc : -EIO;
  return 0;
}

int qor_log_get_next_entry(struct qor_log_file *reader, uint32_t *opcode, uint64_t *position) {
  *opcode = 0xFF;
  if (reader->error_count) return -EIO;
  for (;;) {
    if (reader->eb == QOR_LEB_NONE) {
      *position = QOR_LOG_POS_NONE;
      return -ENOENT;
    }
    uint32_t op = 0;
    int rc = next_in_eb(reader, &op);
    if (rc < 0) return rc;
    if (rc == 1) {
      if (step_eb(reader)) {
        *position = QOR_LOG_POS_NONE;
        return -ENOENT;
      }
      continue;
    }
    reader->last_opcode = op;
    note_position(reader);
    *opcode = qor_log_op_class(op);
    *position = qor_log_media_pos(reader->eb, reader->offset / reader->src->page_bytes, reader->offset);
    return 0;
  }
}

int qor_log_file_skip_entry(struct qor_log_file *reader, uint32_t opcode) {
  uint32_t len = 0;
  if (qor_log_entry_length(&reader->lebs->layout, opcode, &len)) {
    kqor_print(KQOR_ERR_PREFIX "%s: unknown entry 0x%x seen in log @%d+%d\n", dev_of(reader), opcode, reader->eb,
               reader->offset);
    return -EINVAL;
  }
  return qor_log_file_skip(reader, len);
}

int qor_log_file_skip(struct qor_log_file *reader, uint32_t bytes) {
  if (reader->eb == QOR_LEB_NONE) return -ENOENT;
  reader->offset += bytes;
  return 0;
}

int qor_log_file_seek_back(struct qor_log_file *reader, uint32_t bytes) {
  if (reader->eb == QOR_LEB_NONE) return -ENOENT;
  if (bytes > reader->offset) return -EINVAL;
  reader->offset -= bytes;
  return 0;
}

int qor_log_file_copy_out(struct qor_log_file *reader, void *buffer, uint32_t n) {
  if (reader->eb == QOR_LEB_NONE) return -ENOENT;
  const int rc = peek(reader, reader->offset, (uint8_t *)buffer, n);
  if (rc) {
    note_position(reader);
    kqor_print(KQOR_ERR_PREFIX "%s: log file copy out failed at %s with error %d\n", dev_of(reader),
               reader->position, rc);
    reader->error_count++;
    return rc < 0 ? rc : -EIO;
  }
  return 0;
}

int qor_log_file_packet_addr(struct qor_log_file *reader, uint64_t *addr) {
  struct qor_packet_header h;
  int rc = qor_log_file_copy_out(reader, &h, sizeof(h));
  if (!rc) *addr = qor_packet_addr(&h);
  return rc;
}

static int unknown_entry(struct qor_log_file *r, uint32_t op) {
  kqor_print(KQOR_ERR_PREFIX "%s: unknown entry 0x%x seen in log @%d+%d\n", dev_of(r), op, r->eb, r->offset);
  return -EINVAL;
}

int qor_log_find_checkpoint_start(struct qor_log_file *reader, uint16_t eb, uint64_t *position) {
  if (eb == QOR_LEB_NONE || !qor_log_in_range(reader->lebs, eb)) return -ENOENT;
  reader->eb = eb;
  reader->offset = 0;
  for (;;) {
    int has_data = 0;
    for (;;) {
      uint32_t op = 0, len = 0;
      // The pages a failed checkpoint could not program end their EB here
      // (read_error): the start record lies in an earlier EB.
      int rc = next_in_eb(reader, &op);
      if (rc < 0) return rc;
      if (rc == 1) break;
      if (qor_log_op_class(op) == QOR_LOG_OP_DATA_PACKET) has_data = 1;
      if (op == QOR_LOG_OP_CHECKPOINT_START) {
        *position = qor_log_media_pos(reader->eb, reader->offset / reader->src->page_bytes, reader->offset);
        return 0;
      }
      if (qor_log_entry_length(&reader->lebs->layout, op, &len)) return unknown_entry(reader, op);
      reader->offset += len;
    }
    if (has_data || step_eb(reader)) return -ENOENT;
  }
}

int qor_log_find_last_entry(struct qor_log_file *reader, uint64_t *position, uint8_t *record,
                            uint32_t *opcode, uint32_t *kind) {
  *position = QOR_LOG_POS_NONE;
  *kind = 0;
  *opcode = 0xFF;
  uint16_t eb = reader->lebs->tail;
  if (eb == QOR_LEB_NONE) return -ENOENT;
  uint64_t pos = QOR_LOG_POS_NONE;
  uint32_t k = 0, last = 0xFF;
  while (eb != QOR_LEB_NONE && !k) {
    reader->eb = eb;
    reader->offset = 0;
    for (;;) {
      uint32_t op = 0, len = 0;
      int rc = next_in_eb(reader, &op);
      if (rc < 0) return rc;
      if (rc == 1) break;
      const uint64_t here = qor_log_media_pos(eb, reader->offset / reader->src->page_bytes, reader->offset);
      const uint32_t cls = qor_log_op_class(op);
      switch (cls) {
      case QOR_LOG_OP_CHECKPOINT_END: pos = here, k = 2, last = cls; break;
      case QOR_LOG_OP_CHECKPOINT_START:
      case QOR_LOG_OP_CHECKPOINT_VERSION:
      case QOR_LOG_OP_METADATA_BLOCK: pos = here, k = 1, last = cls; break;
      case QOR_LOG_OP_DATA_PACKET: pos = here, k = 3, last = cls; break;
      case QOR_LOG_OP_FORMAT_STAMP: pos = here, k = 5, last = cls; break;
      case QOR_LOG_OP_SYSTEM_PACKET: {
        uint64_t addr = 0;
        rc = qor_log_file_packet_addr(reader, &addr);
        if (rc) return rc;
        if ((k == 2 || k == 5) && in_index_range(addr)) break; // index chunks after the record
        pos = here, last = cls;
        k = k == 2 || k == 5 ? 3 : 4;
        break;
      }
      default: break; // footer and fill leave the answer as it was
      }
      if (qor_log_entry_length(&reader->lebs->layout, op, &len)) return unknown_entry(reader, op);
      reader->offset += len;
    }
    if (!k) eb = qor_log_prev_eb(reader->lebs, eb);
  }
  *position = pos;
  *kind = k;
  *opcode = last;
  if (k == 2 && record) {
    reader->eb = qor_log_media_pos_eb(pos);
    reader->offset = qor_log_media_pos_offset(pos);
    return qor_log_file_copy_out(reader, record, QOR_LOG_CHECKPOINT_END_BYTES);
  }
  return 0;
}
