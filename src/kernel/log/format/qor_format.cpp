// The low-level format of a pipeline; see qor_format.h.
#include "kernel/log/format/qor_format.h"

#include <cerrno>
#include <cstring>

#include "kernel/log/format/qor_format_registry.h"
#include "kernel/log/format/qor_format_scrub.h"
#include "kernel/log/reclaim/qor_log_notes.h"
#include "kernel/log/scan/qor_log_recover.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/kqor_mem.h"
#include "kernel/port/shim/kqor_sync.h"
#include "kernel/port/shim/kqor_time.h"
#include "kernel/port/util/kqor_state.h"

namespace {

constexpr uint64_t kGB = 1000000000ull;
constexpr uint64_t kMB = 1000000ull;
constexpr uint32_t kUnknown = 0xFFFFFFFFu;

// The size classes of raw media, ending with 0.
constexpr uint64_t kClasses[] = {80 * kGB, 160 * kGB, 320 * kGB, 640 * kGB, 1280 * kGB, 0};

bool sector_size_ok(uint32_t s) { return s >= 512 && s <= 4096 && (s & (s - 1)) == 0; }

// Bytes of user data the usable EBs hold at a sector size and fast-rescan
// level (0 when the layout leaves no data unit).
uint64_t hold_bytes(const qor_format_sizes *s, uint32_t sector, uint32_t level) {
  return qor_format_usable_sectors(s, sector, level, 0) * sector;
}

// One entry of a log EB's stream after its opener area: a unit of the
// packet header and one sector holding the body.
struct stream_entry {
  uint8_t opcode;
  uint64_t addr;
  uint8_t body[80];
  uint32_t body_len;
};

struct qor_formatter {
  qor_formatter_link link;  // first: the registry's view
  volatile uint8_t cancel;
  qor_log_channel ch;
  qor_format_request req;
  qor_log_layout layout;
  qor_log_info info;
  uint32_t number;
  uint32_t eb_count;
  uint32_t remaining;  // EBs still to do (atomic: the progress reads it)
  uint32_t *counts;    // erase count by EB (kUnknown: not known)
  uint32_t *noted;     // erase count of the newest EB note by EB (kUnknown: none)
  qor_eb_row *rows;    // the recovery's view of the EB rows
  uint8_t *held;       // the EB held an opener of a previous log
  uint32_t *held_format;  // format number of that opener
  qor_format_eb *recs; // the format's record of each EB (erase, tests)
  uint8_t *buf;        // the stream of one log EB: opener area and units
  uint32_t buf_bytes;
  uint64_t sequence;
  uint32_t openers;    // openers written
  // The erases and the notes of this format, by EB.
  uint32_t *erases;    // erases started (counted before each one)
  uint32_t *on_media;  // count of this format's newest note on the media (kUnknown: none)
  uint32_t *note_at;   // index of the EB's note in `entries` (kUnknown: none)
  uint8_t *erased;     // erased by this format
  uint8_t *clean;      // erased, tested and usable: free for a log EB
  uint8_t *keep;       // holds an opener of this format
  uint8_t *waiting;    // program test held until a free EB takes its note
  uint8_t last_round;  // no EB is left to erase: held tests go ahead
  stream_entry *entries;  // the stream: a note per usable EB, the stamp
  uint32_t n_entries;  // 0 until the stream is built
  uint32_t laid;       // entries on the media
  int late_rc;         // error of a note written between the erases
};

// Formats running, by pipe, for the cancel at pipeline stop.
norwyn_spinlock g_pipes_lock;
qor_formatter *g_pipes[16];
uint32_t g_pipes_init;

void pipes_init() {
  if (__atomic_exchange_n(&g_pipes_init, 1u, __ATOMIC_ACQ_REL) == 0) norwyn_init_spin(&g_pipes_lock, "qor_fmt_pipes");
}

bool pipes_add(qor_formatter *f) {
  pipes_init();
  norwyn_spin_lock(&g_pipes_lock);
  bool ok = false;
  for (auto &slot : g_pipes)
    if (!slot) {
      slot = f;
      ok = true;
      break;
    }
  norwyn_spin_unlock(&g_pipes_lock);
  return ok;
}

void pipes_remove(qor_formatter *f) {
  norwyn_spin_lock(&g_pipes_lock);
  for (auto &slot : g_pipes)
    if (slot == f) slot = nullptr;
  norwyn_spin_unlock(&g_pipes_lock);
}

bool pipe_running(void *pipe, bool cancel) {
  pipes_init();
  norwyn_spin_lock(&g_pipes_lock);
  bool found = false;
  for (auto *slot : g_pipes)
    if (slot && slot->ch.pipe == pipe) {
      found = true;
      if (cancel) __atomic_store_n(&slot->cancel, uint8_t(1), __ATOMIC_RELEASE);
    }
  norwyn_spin_unlock(&g_pipes_lock);
  return found;
}

bool cancelled(qor_formatter *f) { return __atomic_load_n(&f->cancel, __ATOMIC_ACQUIRE) != 0; }

const char *name_of(const qor_log_channel *ch) { return ch->geo.name ? ch->geo.name : "?"; }

bool has_services(const qor_log_pipe_ops *o) {
  return o && o->eb_usable && o->format_claim && o->format_release && o->erase_eb && o->read_eb &&
         o->write_eb_start && o->lebmap_begin && o->lebmap_commit;
}

void formatter_free_format_state(qor_formatter *f);

void formatter_free(qor_formatter *f) {
  formatter_free_format_state(f);
  if (f->counts) kqor_free(f->counts, sizeof(uint32_t) * f->eb_count);
  if (f->noted) kqor_free(f->noted, sizeof(uint32_t) * f->eb_count);
  if (f->rows) kqor_free(f->rows, sizeof(qor_eb_row) * f->eb_count);
  if (f->held) kqor_free(f->held, f->eb_count);
  if (f->held_format) kqor_free(f->held_format, sizeof(uint32_t) * f->eb_count);
  if (f->recs) kqor_free(f->recs, sizeof(qor_format_eb) * f->eb_count);
  if (f->buf) kqor_free(f->buf, f->buf_bytes);
  kqor_free(f, sizeof *f);
}

bool usable(qor_formatter *f, uint32_t eb) {
  // EB 0 is never part of a log (several walks use it as "none").
  return eb != 0 && f->ch.ops->eb_usable(f->ch.pipe, uint16_t(eb)) == 1;
}

// The old opener of every usable EB: its erase count, and the previous
// format number (the largest found).
uint32_t opener_counts(qor_formatter *f) {
  uint32_t previous = 0;
  qor_eb_opener *o = reinterpret_cast<qor_eb_opener *>(f->buf + f->layout.ecc_chunk);
  for (uint32_t eb = 0; eb < f->eb_count; eb++) {
    f->counts[eb] = kUnknown;
    f->noted[eb] = kUnknown;
    f->held[eb] = 0;
    f->held_format[eb] = 0;
    if (!usable(f, eb)) continue;
    if (f->ch.ops->read_eb(f->ch.pipe, uint16_t(eb), f->layout.ecc_chunk, o, sizeof *o) != 0) continue;
    if (o->opcode != QOR_EB_OPENER_OPCODE || o->ebo_number != uint32_t(QOR_EB_OPENER_ADDR_BASE + eb) ||
        o->version < QOR_EB_OPENER_VERSION_MIN || o->version > QOR_EB_OPENER_VERSION_MAX || o->log_id != 1)
      continue;
    f->counts[eb] = o->erase_count;
    f->held[eb] = 1;
    f->held_format[eb] = o->format_number;
    if (o->format_number > previous) previous = o->format_number;
  }
  return previous;
}

// The previous log read through the format's own read service.
int src_usable(void *ctx, uint16_t eb) { return usable(static_cast<qor_formatter *>(ctx), eb) ? 1 : 0; }
int src_read_opener(void *ctx, uint16_t eb, qor_eb_opener *out) {
  auto *f = static_cast<qor_formatter *>(ctx);
  return f->ch.ops->read_eb(f->ch.pipe, eb, f->layout.ecc_chunk, out, sizeof *out);
}
int src_start_read(void *ctx, uint16_t eb, uint32_t page, void *buffer, void (*done)(void *, int), void *cookie) {
  auto *f = static_cast<qor_formatter *>(ctx);
  const uint32_t pb = f->ch.geo.page_bytes;
  done(cookie, f->ch.ops->read_eb(f->ch.pipe, eb, page * pb, buffer, pb));
  return 0;
}
uint32_t src_pages(void *ctx, uint16_t) {
  auto *f = static_cast<qor_formatter *>(ctx);
  return f->ch.geo.page_bytes ? f->ch.geo.eb_bytes / f->ch.geo.page_bytes : 0;
}
// Every EB note of the previous log, newest last.
int on_eb_note(void *ctx, uint16_t eb, const qor_eb_note *note, uint64_t) {
  auto *f = static_cast<qor_formatter *>(ctx);
  if (eb < f->eb_count) f->noted[eb] = note->erase_count;
  return 0;
}

// Recovers the erase counts of the previous log: the openers give the
// counts of the EBs that hold one; the EB notes found walking the previous
// log give the counts of the EBs it had erased (their rows are marked
// unknown by the walk); EBs still unknown take the truncated average of
// the known counts. Answers the previous format number (0 none) or an
// error when the previous log cannot be read and the request does not
// force the format.
// The counts the pipeline's rows carried over from media of the older
// format (nothing of the previous log is of this format); unknown ones
// take the truncated average of the known.
int upgraded_counts(qor_formatter *f) {
  uint64_t sum = 0, known = 0;
  for (uint32_t eb = 0; eb < f->eb_count; eb++) {
    f->counts[eb] = f->ch.ops->erase_count ? f->ch.ops->erase_count(f->ch.pipe, uint16_t(eb)) : kUnknown;
    if (f->counts[eb] >= kUnknown - 1) f->counts[eb] = kUnknown;
    f->held[eb] = 0;
    if (usable(f, eb) && f->counts[eb] != kUnknown) sum += f->counts[eb], known++;
  }
  const uint32_t avg = known ? uint32_t(sum / known) : 0;
  for (uint32_t eb = 0; eb < f->eb_count; eb++)
    if (f->counts[eb] == kUnknown) f->counts[eb] = avg;
  return 0;
}

int recover_counts(qor_formatter *f, uint32_t *previous) {
  const char *name = name_of(&f->ch);
  if (f->req.upgrade) {
    *previous = 0;
    return upgraded_counts(f);
  }
  *previous = opener_counts(f);
  for (uint32_t eb = 0; eb < f->eb_count; eb++) {
    f->rows[eb] = qor_eb_row{};
    f->rows[eb].usable_bytes = f->ch.geo.eb_bytes;
    f->rows[eb].erase_count = f->counts[eb];
  }
  qor_eb_opener_source openers{src_usable, src_read_opener, f};
  qor_log_page_source pages{src_start_read, src_pages, f, f->ch.geo.page_bytes};
  qor_log_recover_media media{&f->ch, f->rows, &openers, &pages};
  uint32_t number = 0;
  int rc = f->ch.geo.page_bytes ? qor_log_recover_for_format(&media, on_eb_note, f, &number) : -ENOENT;
  if (number > *previous) *previous = number;
  if (rc != 0 && rc != -ENOENT) {
    if (!f->req.force) {
      kqor_err("%s: cannot recover existing LEB records.\n", name);
      return rc;
    }
    kqor_info("%s: WARNING: existing leb records could not be recovered, format proceeding anyway due to --force "
              "flag.\n", name);
  }
  // A note counts for an EB whose count the walk left unknown (erased or
  // corrupt in the previous log, or without a readable opener), and for an
  // EB whose opener is of an older format than the log holding the note: a
  // format cut short noted the EB (with the count after its erase) before
  // it began to erase it, so the opener is at best as new as the note and,
  // once the erase began, stale (a read rebuilds it from the parity pad
  // while one chip is erased): the note over-counts by one at most, the
  // opener would lose the erase.
  for (uint32_t eb = 0; eb < f->eb_count; eb++) {
    if (rc == 0 && f->rows[eb].erase_count == kUnknown) f->counts[eb] = kUnknown;
    if (f->noted[eb] != kUnknown && f->held[eb] && f->held_format[eb] < number) f->counts[eb] = kUnknown;
    if (f->counts[eb] == kUnknown && f->noted[eb] != kUnknown) f->counts[eb] = f->noted[eb];
  }
  uint64_t sum = 0, known = 0;
  for (uint32_t eb = 0; eb < f->eb_count; eb++)
    if (usable(f, eb) && f->counts[eb] != kUnknown) sum += f->counts[eb], known++;
  const uint32_t avg = known ? uint32_t(sum / known) : 0;
  for (uint32_t eb = 0; eb < f->eb_count; eb++)
    if (f->counts[eb] == kUnknown) f->counts[eb] = avg;
  return 0;
}

void done_one(qor_formatter *f) {
  if (__atomic_load_n(&f->remaining, __ATOMIC_RELAXED)) __atomic_sub_fetch(&f->remaining, 1u, __ATOMIC_RELAXED);
}

void formatter_free_format_state(qor_formatter *f) {
  const uint32_t n = f->eb_count;
  if (f->erases) kqor_free(f->erases, sizeof(uint32_t) * n);
  if (f->on_media) kqor_free(f->on_media, sizeof(uint32_t) * n);
  if (f->note_at) kqor_free(f->note_at, sizeof(uint32_t) * n);
  if (f->erased) kqor_free(f->erased, n);
  if (f->clean) kqor_free(f->clean, n);
  if (f->keep) kqor_free(f->keep, n);
  if (f->waiting) kqor_free(f->waiting, n);
  if (f->entries) kqor_free(f->entries, sizeof(stream_entry) * (n + 1));
  f->erases = f->on_media = f->note_at = nullptr;
  f->erased = f->clean = f->keep = f->waiting = nullptr;
  f->entries = nullptr;
}

int formatter_alloc_format_state(qor_formatter *f) {
  const uint32_t n = f->eb_count;
  f->erases = static_cast<uint32_t *>(kqor_malloc(sizeof(uint32_t) * n));
  f->on_media = static_cast<uint32_t *>(kqor_malloc(sizeof(uint32_t) * n));
  f->note_at = static_cast<uint32_t *>(kqor_malloc(sizeof(uint32_t) * n));
  f->erased = static_cast<uint8_t *>(kqor_malloc(n));
  f->clean = static_cast<uint8_t *>(kqor_malloc(n));
  f->keep = static_cast<uint8_t *>(kqor_malloc(n));
  f->waiting = static_cast<uint8_t *>(kqor_malloc(n));
  f->entries = static_cast<stream_entry *>(kqor_malloc(sizeof(stream_entry) * (n + 1)));
  if (!f->erases || !f->on_media || !f->note_at || !f->erased || !f->clean || !f->keep || !f->waiting || !f->entries)
    return -ENOMEM;
  for (uint32_t eb = 0; eb < n; eb++) {
    f->erases[eb] = 0;
    f->on_media[eb] = kUnknown;
    f->note_at[eb] = kUnknown;
  }
  std::memset(f->erased, 0, n);
  std::memset(f->clean, 0, n);
  std::memset(f->keep, 0, n);
  std::memset(f->waiting, 0, n);
  f->last_round = 0;
  return 0;
}

// The count an EB has once this format's erases of it are done: the
// recovered count plus the erases started (at least the one every usable
// EB gets).
uint32_t count_after(const qor_formatter *f, uint32_t eb) {
  const uint32_t c = f->counts[eb];
  if (c >= kUnknown - 1) return c;
  return c + (f->erases[eb] ? f->erases[eb] : 1);
}

void lay_entry(qor_formatter *f, uint8_t *at, const stream_entry *e) {
  qor_packet_header h;
  qor_packet_header_set(&h, e->opcode, e->addr);
  std::memcpy(at, &h, sizeof h);
  std::memset(at + sizeof h, 0, f->layout.sector_size);
  std::memcpy(at + sizeof h, e->body, e->body_len);
}

stream_entry eb_note_entry(qor_formatter *f, uint16_t eb, uint32_t count) {
  uint8_t banks[64];
  uint32_t words[8] = {};
  if (f->ch.ops->lebmap_values) f->ch.ops->lebmap_values(f->ch.pipe, eb, banks, words);
  qor_eb_note n;
  const uint32_t now = f->ch.ops->now ? f->ch.ops->now(f->ch.pipe) : 0;
  qor_eb_note_build(&n, eb, count, 0, now, words);
  // The pipeline's row follows the note.
  if (f->ch.ops->set_erase_count) f->ch.ops->set_erase_count(f->ch.pipe, eb, count);
  stream_entry e{};
  e.opcode = n.header.opcode;
  e.addr = qor_packet_addr(&n.header);
  e.body_len = sizeof n - sizeof n.header;
  std::memcpy(e.body, reinterpret_cast<const uint8_t *>(&n) + sizeof n.header, e.body_len);
  return e;
}

stream_entry stamp_entry() {
  stream_entry stamp{};
  stamp.opcode = QOR_LOG_OP_FORMAT_STAMP;
  stamp.addr = QOR_LOG_FORMAT_STAMP_ADDR;
  return stamp;
}

// The stream of the new log: one EB note per usable EB with the count the
// EB has once this format erased it, then the format stamp.
void build_stream(qor_formatter *f) {
  uint32_t n = 0;
  for (uint32_t eb = 0; eb < f->eb_count; eb++) {
    if (!usable(f, eb)) continue;
    f->note_at[eb] = n;
    f->entries[n++] = eb_note_entry(f, uint16_t(eb), count_after(f, eb));
  }
  f->entries[n++] = stamp_entry();
  f->n_entries = n;
}

// Writes a log EB on the erased EB `eb`: its opener (the next sequence
// number, the card's NV data) and `count` entries from `entries`. 0 or the
// media's error.
int write_log_eb(qor_formatter *f, uint32_t eb, const stream_entry *entries, uint32_t count) {
  const qor_log_pipe_ops *o = f->ch.ops;
  std::memset(f->buf, 0xFF, f->buf_bytes);
  auto *op = reinterpret_cast<qor_eb_opener *>(f->buf + f->layout.ecc_chunk);
  qor_format_write_eb_opener(op, &f->info, uint16_t(eb), f->sequence, count_after(f, eb),
                             o->now ? o->now(f->ch.pipe) : 0, &f->layout);
  // The card's NV data travels in every opener; the first one of the
  // format is also the card's stored format record.
  if (o->format_nv_record) o->format_nv_record(f->ch.pipe, op, f->openers == 0 ? 1 : 0);
  const uint32_t unit = f->layout.unit_size;
  for (uint32_t i = 0; i < count; i++) lay_entry(f, f->buf + f->layout.opener_area + i * unit, &entries[i]);
  const int rc = o->write_eb_start(f->ch.pipe, uint16_t(eb), f->buf, f->layout.opener_area + count * unit);
  if (rc != 0) {
    kqor_err("%s: Format was unable to save the EBO to EB %u (error %d)\n", name_of(&f->ch), eb, rc);
    return rc;
  }
  f->keep[eb] = 1;
  f->clean[eb] = 0;
  f->recs[eb].written = 1;
  f->sequence++;
  f->openers++;
  return 0;
}

// A free EB that can take a log EB of notes: erased and tested by this
// format, not `busy`, holding nothing yet (and a log EB has room for a note).
bool free_eb_for_notes(qor_formatter *f, uint32_t busy) {
  if (qor_log_layout_capacity_units(&f->layout, f->ch.geo.eb_bytes) < 2) return false;
  for (uint32_t eb = 0; eb < f->eb_count; eb++)
    if (eb != busy && f->clean[eb] && !f->keep[eb] && usable(f, eb)) return true;
  return false;
}

// Notes of EBs erased again after their note reached the media (the
// program test's erases) go into a further log EB, ending with the format
// stamp like every log EB of the format: the first free EB this format
// erased and tested (not `busy`). Answers 0 (also when no EB is free yet:
// the notes stay due and a later call writes them) or the media's error.
int write_late_notes(qor_formatter *f, uint32_t busy) {
  const uint32_t room = qor_log_layout_capacity_units(&f->layout, f->ch.geo.eb_bytes);
  if (room < 2) return 0;
  for (;;) {
    uint32_t due = 0;
    for (uint32_t eb = 0; eb < f->eb_count; eb++)
      due += f->on_media[eb] != kUnknown && f->on_media[eb] < count_after(f, eb);
    if (due == 0) return 0;
    uint32_t target = f->eb_count;
    for (uint32_t eb = 0; eb < f->eb_count && target == f->eb_count; eb++)
      if (eb != busy && f->clean[eb] && !f->keep[eb] && usable(f, eb)) target = eb;
    if (target == f->eb_count) return 0;
    // Room for at most a few notes at a time: a log EB holds fewer units
    // than the card has EBs only on large cards.
    stream_entry late[16];
    uint32_t eb_of[16], n = 0;
    const uint32_t most = room - 1 < 16 ? room - 1 : 16;
    for (uint32_t eb = 0; eb < f->eb_count && n < most; eb++) {
      if (f->on_media[eb] == kUnknown || f->on_media[eb] >= count_after(f, eb)) continue;
      eb_of[n] = eb;
      late[n++] = eb_note_entry(f, uint16_t(eb), count_after(f, eb));
    }
    late[n] = stamp_entry();
    const int rc = write_log_eb(f, target, late, n + 1);
    if (rc != 0) return rc;
    kqor_info("%s: Format: EB %u holds the notes of %u EBs erased again\n", name_of(&f->ch), target, n);
    for (uint32_t i = 0; i < n; i++) f->on_media[eb_of[i]] = count_after(f, eb_of[i]);
  }
}

// Before each erase of the program test: the erase is counted, and a note
// already on the media is followed by one with the new count before the
// erase (a cut then over-counts the EB by one, never under-counts it). A
// note still waiting in the stream takes the new count. While no free EB
// can take the further note, the test is held (QOR_FORMAT_SCRUB_HOLD) and
// resumed once one is erased; only when no EB is left to erase does it go
// ahead and the note follow after the erase.
int before_test_erase(void *ctx, uint16_t eb) {
  auto *f = static_cast<qor_formatter *>(ctx);
  if (eb >= f->eb_count) return 0;
  const uint32_t at = f->note_at[eb];
  if (f->n_entries && at != kUnknown && at >= f->laid) {
    f->erases[eb]++;
    f->entries[at] = eb_note_entry(f, eb, count_after(f, eb));
    return 0;
  }
  if (f->late_rc == 0 && f->on_media[eb] != kUnknown && !f->last_round && !free_eb_for_notes(f, eb))
    return QOR_FORMAT_SCRUB_HOLD;
  f->erases[eb]++;
  if (f->late_rc == 0) f->late_rc = write_late_notes(f, eb);
  return 0;
}

// Erases a usable EB for the format and tests the chips its erase or a
// probe of its banks calls into question (failed chips are retired in the
// LEB map). 1 when it is erased and usable, 0 when it must be left out,
// -EINTR, or the LEB map's or a note's error.
int erase_for_format(qor_formatter *f, uint32_t eb) {
  const qor_format_scrub_hook hook{before_test_erase, f};
  f->erases[eb]++;
  const int rc = qor_format_scrub_eb(&f->ch, uint16_t(eb), &f->recs[eb], f->req.quick, &f->cancel, &hook);
  f->erased[eb] = 1;
  if (rc == QOR_FORMAT_SCRUB_HELD) {
    // Erased, its program test waits for a free EB: not usable yet.
    f->waiting[eb] = 1;
    f->clean[eb] = 0;
    return 0;
  }
  f->clean[eb] = rc == 1 ? 1 : 0;
  done_one(f);
  if (rc >= 0 && f->late_rc != 0) return f->late_rc;
  return rc;
}

// Resumes the EBs whose program test was held, while a free EB can take
// their notes (in the last round, all of them): 0, -EINTR, or the LEB
// map's or a note's error.
int resume_waiting(qor_formatter *f) {
  const qor_format_scrub_hook hook{before_test_erase, f};
  for (uint32_t eb = 0; eb < f->eb_count; eb++) {
    if (!f->waiting[eb]) continue;
    if (!f->last_round && !free_eb_for_notes(f, eb)) return 0;
    const int rc = qor_format_scrub_resume(&f->ch, uint16_t(eb), &f->recs[eb], f->req.quick, &f->cancel, &hook);
    if (rc == QOR_FORMAT_SCRUB_HELD) continue;
    f->waiting[eb] = 0;
    f->clean[eb] = rc == 1 ? 1 : 0;
    done_one(f);
    if (rc < 0) return rc;
    if (f->late_rc != 0) return f->late_rc;
  }
  return 0;
}

int format_body(qor_formatter *f) {
  const char *name = name_of(&f->ch);
  const qor_log_pipe_ops *o = f->ch.ops;
  if (cancelled(f)) return -EINTR;
  kqor_info("%s: Format thread starting\n", name);
  if (f->req.upgrade && f->req.quick) {
    f->req.quick = 0;
    kqor_info("%s: WARNING: Upgrade is pending, disallowing quick format, forcing scrub mode.\n", name);
  }
  uint32_t previous = 0;
  int rc = recover_counts(f, &previous);
  if (rc != 0) return rc;
  f->info.format_number = previous + 1;
  if (o->set_client_state) o->set_client_state(f->ch.pipe, QOR_CLIENT_ATTACHED);
  if (o->set_layout)
    o->set_layout(f->ch.pipe, f->layout.opener_area, f->layout.footer_area, f->layout.sector_size,
                  f->layout.unit_size);
  if (o->set_fast_rescan) o->set_fast_rescan(f->ch.pipe, f->req.eb_index_type);
  qor_log_report_geometry(name, "Newly-formatted geometry:", &f->layout, &f->info, f->eb_count);

  rc = o->lebmap_begin(f->ch.pipe);
  if (rc != 0) {
    kqor_err("%s: Format could not prepare the LEB map (error %d)\n", name, rc);
    return rc;
  }
  rc = formatter_alloc_format_state(f);
  // The stream has a note per usable EB and the stamp; it is built once
  // the first log EB is erased and tested, so its notes count that EB's
  // erases.
  for (uint32_t eb = 0; rc == 0 && eb < f->eb_count; eb++)
    if (!usable(f, eb)) done_one(f);
  // Log EBs take the stream, each after its own opener: the first usable
  // EBs whose erase is clean, sequence numbers 1, 2, ... EBs that hold no
  // opener of the previous log come first, so the previous log's notes
  // stay on the media until the new ones are written.
  uint32_t eb = 0;
  bool any = false;  // second pass: EBs of the previous log too
  while (rc == 0 && (f->n_entries == 0 || f->laid < f->n_entries)) {
    while (eb < f->eb_count && (!usable(f, eb) || f->erased[eb] || (f->held[eb] && !any))) eb++;
    if (eb >= f->eb_count && !any) {
      any = true;
      eb = 0;
      continue;
    }
    if (eb >= f->eb_count) {
      kqor_err("%s: Not enough good EBs to format.\n", name);
      rc = -ENOSPC;
      break;
    }
    const int clean = erase_for_format(f, eb);
    if (clean < 0) {
      rc = clean;
      break;
    }
    if (clean == 0) {
      eb++;
      continue;
    }
    if (f->n_entries == 0) build_stream(f);
    const uint32_t room = qor_log_layout_capacity_units(&f->layout, f->ch.geo.eb_bytes);
    const uint32_t take = f->n_entries - f->laid < room ? f->n_entries - f->laid : room;
    if (take == 0) {
      rc = -ENOSPC;
      break;
    }
    rc = write_log_eb(f, eb, f->entries + f->laid, take);
    if (rc != 0) break;
    for (uint32_t e = 0; e < f->eb_count; e++)
      if (f->note_at[e] != kUnknown && f->note_at[e] >= f->laid && f->note_at[e] < f->laid + take)
        f->on_media[e] = count_after(f, e);
    f->laid += take;
    eb++;
  }
  // Every other usable EB is erased: it joins the new log's free list. A
  // free EB lets the held program tests go on (their notes go there).
  for (uint32_t e = 0; rc == 0 && e < f->eb_count; e++) {
    if (!usable(f, e) || f->erased[e]) continue;
    const int clean = erase_for_format(f, e);
    if (clean < 0) rc = clean;
    if (clean == 1) rc = resume_waiting(f);
  }
  // No EB left to erase: held tests go ahead, and notes that found no free
  // EB when their EB was erased again follow.
  f->last_round = 1;
  if (rc == 0) rc = resume_waiting(f);
  if (rc == 0) rc = write_late_notes(f, f->eb_count);
  uint32_t due = 0;
  for (uint32_t e = 0; rc == 0 && e < f->eb_count; e++)
    due += f->on_media[e] != kUnknown && f->on_media[e] < count_after(f, e);
  if (due) kqor_info("%s: Format: no free EB for the notes of %u EBs erased again\n", name, due);
  formatter_free_format_state(f);
  if (rc != 0) return rc;
  rc = o->lebmap_commit(f->ch.pipe);
  if (rc != 0) {
    kqor_err("%s: Format could not write the LEB map (error %d)\n", name, rc);
    return rc;
  }
  __atomic_store_n(&f->remaining, 0u, __ATOMIC_RELAXED);
  kqor_info("%s: Halvoria format complete.\n", name);
  kqor_info("%s:   %lu bytes, %lu sectors, %u bytes per sector\n", name,
            (unsigned long)(f->info.capacity_sectors * f->info.sector_size), (unsigned long)f->info.capacity_sectors,
            f->info.sector_size);
  if (f->req.upgrade) kqor_info("%s: Upgrade: successfully completed.\n", name);
  kqor_info("%s: Format thread exiting\n", name);
  return 0;
}

int format_thread(void *arg) {
  auto *f = static_cast<qor_formatter *>(arg);
  const int rc = format_body(f);
  if (rc != 0) kqor_err("%s: Format failed (%d)\n", name_of(&f->ch), rc);
  if (f->ch.ops->set_layout) f->ch.ops->set_layout(f->ch.pipe, 0, 0, 0, 0);
  qor_formatters_remove(&f->link);
  f->ch.ops->format_release(f->ch.pipe, rc);
  // Last: a cancel waits for this, and the pipe is not touched after it.
  pipes_remove(f);
  formatter_free(f);
  return rc;
}

}  // namespace

uint64_t qor_format_usable_sectors(const qor_format_sizes *s, uint32_t sector_size, uint32_t fast_rescan,
                                   int cache_format) {
  if (sector_size == 0) sector_size = s->default_sector_size;
  qor_log_layout l;
  if (s->eb_bytes == 0 ||
      qor_log_layout_init(&l, s->eb_bytes, s->ecc_chunk, sector_size, fast_rescan, cache_format) != 0)
    return 0;
  return uint64_t(s->usable_ebs) * qor_log_layout_capacity_units(&l, s->eb_bytes);
}

int qor_format_default_size(const char *name, const qor_format_sizes *s, qor_format_capacity *q) {
  if (q->sector_size == 0) q->sector_size = s->default_sector_size;
  if (!sector_size_ok(q->sector_size)) return -EINVAL;
  if (q->want_limit) {
    uint64_t l = q->limit ? q->limit : 524288u;
    if (l < 65536) l = 65536;
    if (l > uint64_t(q->sector_size) * 131072u) l = uint64_t(q->sector_size) * 131072u;
    q->limit = l;
  } else {
    q->limit = 0;
  }
  q->sector_space = uint64_t(q->sector_size) << 48;
  uint64_t def = 0;
  if (s->default_mb) {
    def = s->default_mb * kMB;
  } else if (s->raw_bytes <= kClasses[0]) {
    // Media below the smallest class (small cards): what the usable EBs
    // hold is both the default and the largest size.
    def = hold_bytes(s, q->sector_size, 1);
  } else {
    for (int i = 0; kClasses[i + 1]; i++)
      if (s->raw_bytes > kClasses[i] && s->raw_bytes <= kClasses[i + 1]) def = kClasses[i];
    if (def == 0) {
      kqor_err("%s: Unknown device capacity.\n", name);
      return -EINVAL;
    }
  }
  uint64_t max = def;
  if (s->max_mb) {
    max = s->max_mb * kMB > def ? s->max_mb * kMB : def;
  } else if (def == 785 * kGB) {
    max = 845 * kGB;
  } else if (def == 365 * kGB) {
    max = 395 * kGB;
  } else if (def == 600 * kGB) {
    max = 645 * kGB;
  } else if (def == 1294 * kGB || def == 1300 * kGB) {
    max = def;
  } else if (def == 1205 * kGB) {
    max = 1294 * kGB;
  } else if (def >= 80 * kGB) {
    max = def * 108 / 100;
  }
  if (s->raw_bytes <= kClasses[0] && max > def) max = def;
  q->default_bytes = def;
  q->max_bytes = max;
  return 0;
}

int qor_format_check(const qor_log_channel *ch, const qor_format_sizes *sizes, const qor_format_request *req,
                     qor_log_layout *layout) {
  const char *name = name_of(ch);
  qor_format_capacity q{};
  q.sector_size = req->sector_size;
  if (req->sector_size != 0 && !sector_size_ok(req->sector_size)) {
    kqor_err("%s: Unsupported sector size %u\n", name, req->sector_size);
    return -EINVAL;
  }
  if (qor_format_default_size(name, sizes, &q) != 0) {
    kqor_err("%s: Invalid geometry limits!\n", name);
    return -EINVAL;
  }
  const uint64_t max_sectors = q.max_bytes / q.sector_size;
  // What the usable EBs can hold bounds the capacity too, whatever the
  // size class says.
  const uint64_t hold = hold_bytes(sizes, q.sector_size, req->eb_index_type) / q.sector_size;
  if (req->capacity_sectors == 0 || req->capacity_sectors > max_sectors || req->capacity_sectors > hold) {
    kqor_err("%s: Unsupported physical capacity (%lu), OS max %lu bytes\n", name,
             (unsigned long)(req->capacity_sectors * q.sector_size), (unsigned long)q.max_bytes);
    return -EINVAL;
  }
  if (req->pps_sectors >= req->capacity_sectors) {
    kqor_err("%s: Parameter store of %u sectors does not fit the capacity\n", name, req->pps_sectors);
    return -EINVAL;
  }
  if (req->eb_index_type > 2) {
    kqor_err("%s: Unsupported fast rescan support level %u\n", name, req->eb_index_type);
    return -EINVAL;
  }
  if (req->eb_index_type == 0 && req->atomic_writes) {
    kqor_err("%s: Atomic writes are not supported at requested fast rescan support level.\n", name);
    return -EINVAL;
  }
  if (req->eb_index_type == 0 && req->persistent_trim) {
    kqor_err("%s: Persistent trim is not supported at requested fast rescan support level.\n", name);
    return -EINVAL;
  }
  if (qor_log_layout_init(layout, ch->geo.eb_bytes, ch->geo.ecc_chunk, q.sector_size, req->eb_index_type,
                          req->cache_format == 2) != 0) {
    kqor_err("%s: Invalid geometry limits!\n", name);
    return -EINVAL;
  }
  return 0;
}

int qor_format_start(const qor_log_channel *ch, const qor_format_sizes *sizes, qor_format_request *req) {
  if (ch == nullptr || !has_services(ch->ops)) return -EOPNOTSUPP;
  if (ch->geo.eb_count < 2) return -EINVAL;
  auto *f = static_cast<qor_formatter *>(kqor_malloc(sizeof(qor_formatter)));
  if (f == nullptr) return -ENOMEM;
  memset(static_cast<void *>(f), 0, sizeof *f);
  f->ch = *ch;
  f->eb_count = ch->geo.eb_count;
  f->link.cancel = &f->cancel;
  f->number = qor_formatters_add(&f->link);
  req->format_number = f->number;
  f->req = *req;
  int rc = qor_format_check(ch, sizes, req, &f->layout);
  if (rc == 0) {
    // One log EB's stream: its opener area and a unit per EB note and the
    // stamp, at most what the EB holds.
    const uint64_t stream = uint64_t(f->layout.opener_area) + uint64_t(f->layout.unit_size) * (f->eb_count + 1);
    f->buf_bytes = uint32_t(stream < ch->geo.eb_bytes ? stream : ch->geo.eb_bytes);
    if (f->buf_bytes < f->layout.opener_area) f->buf_bytes = f->layout.opener_area;
    f->buf = static_cast<uint8_t *>(kqor_malloc(f->buf_bytes));
    f->counts = static_cast<uint32_t *>(kqor_malloc(sizeof(uint32_t) * f->eb_count));
    f->noted = static_cast<uint32_t *>(kqor_malloc(sizeof(uint32_t) * f->eb_count));
    f->rows = static_cast<qor_eb_row *>(kqor_malloc(sizeof(qor_eb_row) * f->eb_count));
    f->held = static_cast<uint8_t *>(kqor_malloc(f->eb_count));
    f->held_format = static_cast<uint32_t *>(kqor_malloc(sizeof(uint32_t) * f->eb_count));
    f->recs = static_cast<qor_format_eb *>(kqor_malloc(sizeof(qor_format_eb) * f->eb_count));
    if (!f->buf || !f->counts || !f->noted || !f->rows || !f->held || !f->held_format || !f->recs) rc = -ENOMEM;
    else std::memset(static_cast<void *>(f->recs), 0, sizeof(qor_format_eb) * f->eb_count);
  }
  if (rc == 0) rc = ch->ops->format_claim(ch->pipe, f->number);
  if (rc != 0) {
    qor_formatters_remove(&f->link);
    formatter_free(f);
    return rc;
  }
  f->remaining = f->eb_count;
  f->sequence = 1;
  qor_log_info &i = f->info;
  i.fast_rescan = req->eb_index_type;
  i.cache_format = req->cache_format == 2;
  i.sparse_format = req->sparse_format == 2;
  i.log_id = 1;
  memcpy(i.volume_id, req->volume_id, 16);
  i.sector_size = f->layout.sector_size;
  i.capacity_sectors = req->capacity_sectors;
  i.pps_sectors = req->pps_sectors;
  i.persistent_trim = req->persistent_trim ? 1 : 0;
  i.atomic_writes = req->atomic_writes ? 1 : 0;
  if (!pipes_add(f)) {
    qor_formatters_remove(&f->link);
    ch->ops->format_release(ch->pipe, -EBUSY);
    formatter_free(f);
    return -EBUSY;
  }
  rc = norwyn_create_kthread(format_thread, f, -1, "qor-fmt-%s", name_of(ch));
  if (rc != 0) {
    pipes_remove(f);
    qor_formatters_remove(&f->link);
    ch->ops->format_release(ch->pipe, rc);
    formatter_free(f);
    return rc;
  }
  return 0;
}

int qor_format_progress(void *pipe) {
  pipes_init();
  int pct = -1;
  norwyn_spin_lock(&g_pipes_lock);
  for (auto *slot : g_pipes)
    if (slot && slot->ch.pipe == pipe && slot->eb_count) {
      const uint64_t left = __atomic_load_n(&slot->remaining, __ATOMIC_RELAXED);
      pct = int(100 - 100 * left / slot->eb_count);
    }
  norwyn_spin_unlock(&g_pipes_lock);
  return pct;
}

void qor_format_cancel_pipe(void *pipe) {
  if (!pipe_running(pipe, true)) return;
  while (pipe_running(pipe, false)) kqor_msleep(1);
}

void qor_format_write_eb_opener(qor_eb_opener *out, const qor_log_info *info, uint16_t eb, uint64_t sequence,
                                uint32_t erase_count, uint32_t now, const qor_log_layout *layout) {
  qor_eb_opener_fill(out, info, eb, sequence, erase_count, now, layout->opener_area, layout->footer_area);
  out->eb_under_reclaim = 0xFFFF;
  out->zero_152 = 0;
}

void qor_log_report_geometry(const char *name, const char *label, const qor_log_layout *l, const qor_log_info *info,
                             uint32_t eb_count) {
  kqor_info("%s: %s\n", name, label);
  kqor_info("%s:   %u EBs, %u data units of %u bytes per EB, opener area %u, footer area %u\n", name, eb_count,
            l->units_per_eb, l->unit_size, l->opener_area, l->footer_area);
  kqor_info("%s:   sector size %u, capacity %lu sectors, fast-rescan level %u%s%s\n", name, info->sector_size,
            (unsigned long)info->capacity_sectors, info->fast_rescan, info->cache_format ? ", cache format" : "",
            info->sparse_format ? ", sparse" : "");
}
