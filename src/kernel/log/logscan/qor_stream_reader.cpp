// The packet-stream reader: EB footers, chains of index chunks read in
// parallel, index entries dispatched to the scan, and the fallback to the
// entry-by-entry scan.
#include "kernel/log/logscan/qor_stream_reader.h"

#include <cerrno>
#include <cstring>

#include "kernel/log/entry/qor_log_entry.h"
#include "kernel/log/entry/qor_log_file.h"
#include "kernel/log/leb/qor_leb.h"
#include "kernel/log/logscan/qor_log_scan.h"
#include "kernel/log/vbm/qor_vbm_scan.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/kqor_mem.h"
#include "kernel/port/shim/kqor_time.h"

// Replays a log from the index its EB footers point to instead of visiting every entry. stream_eb
// checks a footer, read_chunks starts one read per chain and each completion starts the chain's
// next chunk; when all are in, replay_chunks turns the entries into runs for the recorder or
// single reads for notes. An EB whose index cannot be used is read entry by entry. One reader
// serves successive EBs, and its lock guards what it shares with completions: in-flight count,
// first error, abandoned flag. The value below bounds the wait for one EB's chunks, in
// microseconds; 0 waits without limit.
uint64_t qor_stream_read_limit_us = QOR_STREAM_READ_LIMIT_US;

namespace {

constexpr uint64_t kAddrMask = 0x00FFFFFFFFFFFFFFull;
// Positive, so it cannot be confused with a negative errno; qor_rescan_read_packet_stream answers
// it by reading the EB entry by entry.
constexpr int kFallback = 1;

// Little-endian value of n bytes, for n up to 8, at any alignment: the bytes 34 12 give 0x1234.
uint64_t le(const uint8_t *p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; i--) v = (v << 8) | p[i];
  return v;
}

const struct qor_log_lebs *lebs_of(const struct qor_log_scan *s) { return s->reader->lebs; }
const char *dev_of(const struct qor_log_scan *s) { return kqor_dev_name(lebs_of(s)->dev_name); }

uint64_t media_pos(const struct qor_log_scan *s, uint16_t eb, uint32_t offset) {
  return qor_log_media_pos(eb, offset / s->reader->src->page_bytes, offset);
}

// Byte offset of the footer in an EB: behind the EB's last whole unit.
uint32_t footer_position(const struct qor_log_lebs *lebs, uint16_t eb) {
  // With an opener area of 24576, 100 data units and 4104-byte units the footer starts at 24576 +
  // 410400 = 434976. replay_chunks uses the same offset as the end of the data.
  return lebs->layout.opener_area + qor_log_eb_data_units(lebs, eb) * lebs->layout.unit_size;
}

// Checks the footer in r->footer; 0 when usable.
int check_footer(struct qor_stream_reader *r) {
  const uint8_t *f = r->footer;
  // The expected address includes the EB number, so a footer that was written for another EB does
  // not match.
  const uint64_t addr = QOR_LOG_ADDR_EB_FOOTER + r->eb;
  if (f[0] != QOR_LOG_OP_EB_FOOTER || f[1] != (uint8_t)(addr >> 48) || le(f + 2, 2) != (uint16_t)(addr >> 32) ||
      le(f + 4, 4) != (uint32_t)addr)
    return -EINVAL;
  if (le(f + 8, 4) != 0 || le(f + 16, 2) != 0) return -EINVAL;
  if (f[QOR_EBF_OFF_FLAGS] & QOR_EBF_FLAG_UNUSABLE) return -EINVAL;
  // Zero units per chunk would give the slots no buffer space, and the chain limit bounds how far
  // read_chunks reads into the list of heads.
  if (le(f + QOR_EBF_OFF_UNITS, 2) == 0 || le(f + QOR_EBF_OFF_CHAINS, 2) > QOR_STREAM_MAX_CHAINS) return -EINVAL;
  return 0;
}

// Reads the index chunks of the footer's chains and waits for all of them.
int read_chunks(struct qor_stream_reader *r) {
  const uint8_t *f = r->footer;
  const uint32_t chains = (uint32_t)le(f + QOR_EBF_OFF_CHAINS, 2);
  // A chunk that is never read keeps an own index no chunk can carry.
  for (uint32_t i = 0; i < r->chunk_count; i++) {
    uint8_t *b = r->slot[i].buf;
    // With 3 chunks the valid indexes are 0 to 2, so each buffer starts out with 3. A slot that no
    // chain reached still holds 3 at the end and fails the check below.
    b[QOR_EBI_OFF_OWN_INDEX] = (uint8_t)r->chunk_count;
    b[QOR_EBI_OFF_OWN_INDEX + 1] = (uint8_t)(r->chunk_count >> 8);
    // A zero descriptor marks the slot as not yet issued; qor_stream_reader_issue relies on it to
    // refuse duplicates.
    r->slot[i].desc = 0;
  }
  norwyn_spin_lock(&r->lock);
  r->first_error = 0;
  norwyn_spin_unlock(&r->lock);
  int rc = 0;
  for (uint32_t c = 0; c < chains && !rc; c++) {
    const uint64_t head = le(f + QOR_EBF_OFF_HEADS + 8 * c, 8);
    // A head with offset 0 is an empty chain.
    if (qor_ebi_desc_offset(head) == 0) continue;
    // A failed start stops further chains, but the reads already issued write into the slots, so
    // the wait below is still needed.
    if (qor_stream_reader_issue(r, head)) rc = -ENOENT;
  }
  // The reads get the limit, not the card: a chunk read still in flight at
  // the deadline leaves the reader to its completions (abandoned), which
  // free it after the last one, so a late completion never writes into
  // freed memory.
  const uint64_t limit = qor_stream_read_limit_us;
  const uint64_t deadline = norwyn_getmicrotime() + limit;
  norwyn_spin_lock(&r->lock);
  // The count cannot touch 0 in the middle of a chain, because a completion issues the next chunk
  // before it gives up its own count. Zero therefore means that every chain has ended.
  while (r->in_flight) {
    const uint64_t now = norwyn_getmicrotime();
    if (limit && now >= deadline) break;
    if (limit)
      (void)norwyn_condvar_timedwait(&r->cv, &r->lock, deadline - now);
    else
      norwyn_condvar_wait(&r->cv, &r->lock);
  }
  // Decided under the same lock as the count, so either the waiter sees the last read end or that
  // read sees the reader abandoned; exactly one side is left to free it.
  if (r->in_flight) {
    r->abandoned = 1;
    norwyn_spin_unlock(&r->lock);
    return -ETIMEDOUT;
  }
  if (!rc) rc = r->first_error;
  norwyn_spin_unlock(&r->lock);
  if (rc) return rc;
  // Each slot must hold the chunk that names itself by that index, which catches both unread
  // chunks and chunks read from the wrong place.
  for (uint32_t i = 0; i < r->chunk_count; i++)
    if (le(r->slot[i].buf + QOR_EBI_OFF_OWN_INDEX, 2) != i) return -EINVAL;
  return 0;
}

// Checks a read chunk's own fields before any entry of the EB is used.
int check_chunk(const struct qor_stream_reader *r, const struct qor_stream_slot *s, uint32_t unit_size) {
  // The entry count must fit in what was really read, not in the buffer's size: a short chunk
  // leaves the rest of its buffer zeroed. The division keeps the test free of overflow.
  const uint32_t read = qor_ebi_desc_units(s->desc) * r->sector_size;
  const uint64_t entries = le(s->buf + QOR_EBI_OFF_ENTRIES, 4);
  if (read < QOR_EBI_OFF_FIRST_ENTRY || entries > (read - QOR_EBI_OFF_FIRST_ENTRY) / 8) return -EINVAL;
  if (le(s->buf + QOR_EBI_OFF_UNIT_BYTES, 4) != unit_size) return -EINVAL;
  return 0;
}

int read_at(struct qor_log_scan *s, uint64_t position, uint32_t bytes) {
  return s->stream->read(s->stream->ctx, qor_log_media_pos_eb(position), qor_log_media_pos_offset(position),
                         s->unit_buf, bytes, 0);
}

// Hands a run to the recorder, cut around the EB's discard window.
int record_cut(struct qor_log_scan *s, uint16_t eb, uint32_t offset, uint32_t kind, uint64_t addr, uint32_t units) {
  const struct qor_leb_record *leb = &lebs_of(s)->lebs[eb];
  const uint32_t unit = lebs_of(s)->layout.unit_size;
  const uint32_t end = offset + units * unit;
  if (leb->discard_end > leb->discard_start && offset < leb->discard_end && end > leb->discard_start) {
    int rc = 0;
    if (offset < leb->discard_start)
      rc = qor_stream_dispatch_entry(s, media_pos(s, eb, offset), kind, addr, (leb->discard_start - offset) / unit);
    if (!rc && end > leb->discard_end) {
      const uint32_t skipped = (leb->discard_end - offset) / unit;
      rc = qor_stream_dispatch_entry(s, media_pos(s, eb, leb->discard_end), kind, addr + skipped, units - skipped);
    }
    return rc;
  }
  return qor_stream_dispatch_entry(s, media_pos(s, eb, offset), kind, addr, units);
}

// Dispatches every entry of every chunk of the EB.
int replay_chunks(struct qor_log_scan *s, struct qor_stream_reader *r) {
  const uint32_t unit = lebs_of(s)->layout.unit_size;
  uint64_t total = 0;
  for (uint32_t c = 0; c < r->chunk_count; c++) {
    // All chunks are checked before the first entry is dispatched. Falling back after some runs
    // were recorded would hand the same units out twice.
    if (check_chunk(r, &r->slot[c], unit)) return kFallback;
    total += le(r->slot[c].buf + QOR_EBI_OFF_ENTRIES, 4);
  }
  if (s->reserve_runs) {
    const int rc = s->reserve_runs(s, total);
    if (rc) return rc;
  }
  for (uint32_t c = 0; c < r->chunk_count; c++) {
    const uint8_t *b = r->slot[c].buf;
    const uint32_t entries = (uint32_t)le(b + QOR_EBI_OFF_ENTRIES, 4);
    // The position is not carried over from one chunk to the next.
    uint64_t pos = 0;
    for (uint32_t j = 0; j < entries; j++) {
      uint64_t e = le(b + QOR_EBI_OFF_FIRST_ENTRY + 8 * j, 8);
      const uint8_t top = (uint8_t)(e >> 56);
      uint32_t kind, units;
      // The top byte doubles as a run length for data packets: 3 means 4 consecutive units, and
      // the low 56 bits are the first unit's address.
      if (top >= 1 && top <= 0x7F) {
        kind = QOR_LOG_OP_DATA_PACKET;
        units = top + 1u;
      } else if (top == QOR_STREAM_POSITION_KIND) {
        // A position entry sets the byte offset (low 32 bits) and the unit count (next 16 bits)
        // for the entry that follows it, which supplies the kind and address. The pair is used up
        // together, so a position entry at the very end of a chunk is an error.
        pos = (uint32_t)e;
        units = (uint32_t)(e >> 32) & 0xFFFF;
        if (++j == entries) return -EINVAL;
        e = le(b + QOR_EBI_OFF_FIRST_ENTRY + 8 * j, 8);
        kind = (uint8_t)(e >> 56);
      } else {
        kind = top;
        units = 1;
      }
      const uint64_t at = pos;
      // Advanced before any entry is dropped, so that the entries after it keep their right
      // offsets.
      pos += (uint64_t)units * unit;
      if (at >= r->footer_pos || units == 0) continue;
      // Cuts a run at the footer. With the footer at 434976 and a run of 4 units at 426768, 8208
      // bytes remain, which is 2 units of 4104, so 2 are kept.
      const uint32_t left = (uint32_t)((r->footer_pos - at) / unit);
      if (units > left) units = left;
      if (!units) continue;
      int rc = record_cut(s, r->eb, (uint32_t)at, kind, e & kAddrMask, units);
      if (rc) return rc;
    }
  }
  return 0;
}

// One EB through its footer: 0, kFallback, or an error that ends the walk.
int stream_eb(struct qor_log_scan *s, struct qor_stream_reader **rp, uint16_t eb, uint32_t option) {
  const struct qor_log_lebs *lebs = lebs_of(s);
  // Makes sure that a reader with a footer buffer exists; the slot buffers are sized only once the
  // footer has told the chunk count and chunk size.
  if (qor_stream_reader_reserve(rp, 1, 0)) return kFallback;
  struct qor_stream_reader *r = *rp;
  r->src = s->stream;
  r->eb = eb;
  r->sector_size = lebs->layout.sector_size;
  r->footer_pos = footer_position(lebs, eb);
  if (s->stream->read(s->stream->ctx, eb, r->footer_pos, r->footer, QOR_STREAM_FOOTER_BYTES, option ? 0x20 : 0))
    return kFallback;
  if (check_footer(r)) return kFallback;
  r->chunk_count = (uint16_t)le(r->footer + QOR_EBF_OFF_CHUNKS, 2);
  r->units_per_chunk = (uint16_t)le(r->footer + QOR_EBF_OFF_UNITS, 2);
  // An EB without chunks needs no more room: if its footer names no chain either, it counts as
  // replayed with nothing to record.
  if (r->chunk_count &&
      qor_stream_reader_reserve(rp, r->chunk_count, (uint32_t)r->units_per_chunk * r->sector_size))
    return kFallback;
  r = *rp;
  const int rc = read_chunks(r);
  if (rc == -ETIMEDOUT) {
    // The abandoned reader belongs to its reads now; the next EB takes a new one.
    *rp = nullptr;
    kqor_print(KQOR_ERR_PREFIX "%s: index chunks of EB %u not read within %llu ms: reading the EB entry by entry\n",
               dev_of(s), (unsigned)eb, (unsigned long long)(qor_stream_read_limit_us / 1000));
  }
  if (rc) return kFallback;
  return replay_chunks(s, r);
}

// The EB entry by entry, without leaving it.
int scan_eb_entries(struct qor_log_scan *s, uint16_t eb, uint64_t stop) {
  struct qor_log_file *f = s->reader;
  f->skip_discard = 1;
  int rc = qor_log_file_begin(f, qor_log_media_pos(eb, 0, 0), QOR_LOG_FILE_FORWARD);
  if (rc) {
    kqor_print(KQOR_ERR_PREFIX "%s: qor_log_file_begin failed with result %d\n", dev_of(s), rc);
    return rc;
  }
  f->stop_count = 0;
  rc = qor_log_scan_entries(s, stop);
  if (rc == -ENOENT) rc = 0;
  // Each EB opens the reader anew; what it saw is kept in the scan.
  if (f->powercut_pads) s->powercut = 1;
  if (f->torn_tail) s->torn_tail = 1;
  if (!rc && f->error_count) rc = -EINVAL;
  return rc;
}

// One read of the reader is over (its error, if any, kept): the waiter is
// told; the last read of an abandoned reader frees it.
void read_put(struct qor_stream_reader *r, int rc) {
  norwyn_spin_lock(&r->lock);
  if (rc && !r->first_error) r->first_error = rc;
  r->in_flight--;
  const bool last = r->abandoned && r->in_flight == 0;
  norwyn_condvar_broadcast(&r->cv);
  norwyn_spin_unlock(&r->lock);
  if (last) qor_stream_reader_free(r);
}

} // namespace

// Creates the reader on first use and only ever grows it; slot buffers are kept between EBs and
// zeroed again. It must be called with no read in flight, as it may replace the slot array and
// resets the count. On -ENOMEM a reader already in *rp stays valid and can be freed or reserved
// again.
int qor_stream_reader_reserve(struct qor_stream_reader **rp, uint16_t slots, uint32_t chunk_bytes) {
  struct qor_stream_reader *r = *rp;
  if (!r) {
    r = (struct qor_stream_reader *)kqor_malloc(sizeof(*r));
    if (!r) return -ENOMEM;
    memset(r, 0, sizeof(*r));
    r->footer = (uint8_t *)kqor_malloc(QOR_STREAM_FOOTER_BYTES);
    if (!r->footer) {
      kqor_free(r, sizeof(*r));
      return -ENOMEM;
    }
    norwyn_init_spin(&r->lock, "hh");
    norwyn_condvar_init(&r->cv, "hh");
    *rp = r;
  }
  if (slots > r->slots) {
    auto *grown = (struct qor_stream_slot *)kqor_malloc(sizeof(struct qor_stream_slot) * slots);
    if (!grown) return -ENOMEM;
    memset(grown, 0, sizeof(struct qor_stream_slot) * slots);
    if (r->slot) {
      // The old slots' buffers move into the new array, so only the array itself is freed.
      memcpy(grown, r->slot, sizeof(struct qor_stream_slot) * r->slots);
      kqor_free(r->slot, sizeof(struct qor_stream_slot) * r->slots);
    }
    r->slot = grown;
    r->slots = slots;
  }
  if (chunk_bytes < r->chunk_bytes) chunk_bytes = r->chunk_bytes;
  for (uint16_t i = 0; i < r->slots; i++) {
    struct qor_stream_slot *s = &r->slot[i];
    // A completion gets just the slot as its cookie and finds the reader through this pointer.
    s->reader = r;
    if (s->buf && s->bytes < chunk_bytes) {
      kqor_free(s->buf, s->bytes);
      s->buf = nullptr;
    }
    if (!s->buf && chunk_bytes) {
      s->buf = (uint8_t *)kqor_malloc(chunk_bytes);
      if (!s->buf) return -ENOMEM;
      // Kept per slot because a failure partway leaves buffers of different sizes, and each is
      // freed by its own size.
      s->bytes = chunk_bytes;
    }
    if (s->buf) memset(s->buf, 0, s->bytes);
  }
  r->chunk_bytes = chunk_bytes;
  norwyn_spin_lock(&r->lock);
  r->in_flight = 0;
  norwyn_spin_unlock(&r->lock);
  return 0;
}

// Completions write into the slots and take the lock, so no read may be in flight here. Null is
// accepted, which is what remains after the last EB's reader was abandoned.
void qor_stream_reader_free(struct qor_stream_reader *r) {
  if (!r) return;
  for (uint16_t i = 0; i < r->slots; i++)
    if (r->slot[i].buf) kqor_free(r->slot[i].buf, r->slot[i].bytes);
  if (r->slot) kqor_free(r->slot, sizeof(struct qor_stream_slot) * r->slots);
  kqor_free(r->footer, QOR_STREAM_FOOTER_BYTES);
  norwyn_condvar_destroy(&r->cv);
  norwyn_destroy_spin(&r->lock);
  kqor_free(r, sizeof(*r));
}

int qor_stream_reader_issue(struct qor_stream_reader *r, uint64_t desc) {
  const uint16_t idx = qor_ebi_desc_index(desc), units = qor_ebi_desc_units(desc);
  // The unit limit keeps the read within the slot's buffer, which holds units_per_chunk sectors.
  if (idx >= r->chunk_count || units > r->units_per_chunk || units == 0) return -EINVAL;
  struct qor_stream_slot *s = &r->slot[idx];
  norwyn_spin_lock(&r->lock);
  // A chunk named twice (two chains meeting, or a chain that loops) would
  // be read over itself again and again. An abandoned reader issues nothing.
  if (s->desc || r->abandoned) {
    norwyn_spin_unlock(&r->lock);
    return -EINVAL;
  }
  s->desc = desc;
  // Counted before the read is submitted, because its completion may run before read_packets
  // returns.
  r->in_flight++;
  norwyn_spin_unlock(&r->lock);
  int rc = r->src->read_packets(r->src->ctx, r->eb, qor_ebi_desc_offset(desc), units, QOR_STREAM_INDEX_ADDR,
                                QOR_STREAM_INDEX_OPCODE, s->buf, qor_stream_reader_read_done, s);
  // On a submission error the completion never runs, so its count is given back here. The error
  // goes to the caller, not into first_error; a calling completion still holds its own count, so
  // the reader cannot be freed under it.
  if (rc) read_put(r, 0);
  return rc;
}

// Follows the chain one chunk further, until the next descriptor has offset 0. When reads complete
// within the call, this nests once per chunk; the refusal of duplicate chunks ends a looping
// chain.
void qor_stream_reader_read_done(void *cookie, int result) {
  struct qor_stream_slot *s = (struct qor_stream_slot *)cookie;
  struct qor_stream_reader *r = s->reader;
  int rc = result < 0 ? result : 0;
  if (!rc) {
    const uint64_t next = le(s->buf + QOR_EBI_OFF_NEXT, 8);
    // Must precede read_put: giving up this read's count first could let the waiter see 0 while
    // the chain still has chunks to read.
    if (qor_ebi_desc_offset(next)) rc = qor_stream_reader_issue(r, next);
  }
  read_put(r, rc);
}

// Data and bitmap runs go to the recorder whole, while notes and records are read from media unit
// by unit. Runs that no callback asks for are dropped without an error.
int qor_stream_dispatch_entry(struct qor_log_scan *s, uint64_t position, uint32_t kind, uint64_t addr,
                              uint32_t units) {
  const struct qor_log_scan_ops *ops = s->ops;
  const uint32_t unit = lebs_of(s)->layout.unit_size;
  const uint16_t eb = qor_log_media_pos_eb(position);
  const uint32_t offset = qor_log_media_pos_offset(position);
  if ((kind & 0xF0) == 0x90) return ops->on_data && s->record_run ? s->record_run(s, position, kind, addr, units) : 0;
  if ((kind & 0xF0) == 0xA0) {
    // Only the run's first address is tested here, and the whole run follows it; the loop below
    // tests each unit's address.
    if ((ops->on_data && (qor_sys_range_has(QOR_SYS_RANGE_VSU, addr) || qor_sys_range_has(QOR_SYS_RANGE_PPS, addr))) ||
        (ops->on_vbm && qor_sys_range_has(QOR_SYS_RANGE_VBM, addr)))
      return s->record_run ? s->record_run(s, position, kind, addr, units) : 0;
    // Notes and records: one packet per unit, each read and handed over.
    for (uint32_t u = 0; u < units; u++) {
      const uint64_t at = media_pos(s, eb, offset + u * unit), a = addr + u;
      int rc = 0;
      // Set for every unit because callbacks look at the scan's position; record_run gets its
      // position as an argument instead.
      s->position = at;
      if (ops->on_eb_note && qor_sys_range_has(QOR_SYS_RANGE_EB_NOTE, a)) {
        rc = read_at(s, at, unit);
        // The note's own result is ignored, as in the entry-by-entry scan, but a failed read still
        // ends the walk.
        if (!rc) (void)ops->on_eb_note(s, s->unit_buf, at);
      } else if (ops->on_discard_record && qor_sys_range_has(QOR_SYS_RANGE_ENUM_RANGES, a)) {
        rc = read_at(s, at, 64);
        if (!rc) rc = ops->on_discard_record(s, s->unit_buf, at);
      } else if (ops->on_trim_note && qor_sys_range_has(QOR_SYS_RANGE_TRIM_NOTE, a)) {
        rc = read_at(s, at, unit);
        if (!rc) rc = ops->on_trim_note(s, s->unit_buf, at);
      } else if (ops->on_erase_note && qor_sys_range_has(QOR_SYS_RANGE_ERASE_NOTE, a)) {
        rc = read_at(s, at, unit);
        if (!rc) rc = ops->on_erase_note(s, (const struct qor_erase_note *)s->unit_buf);
      }
      if (rc) return rc;
    }
    return 0;
  }
  switch (kind) {
  // Known record opcodes are passed over here without calling the checkpoint or metadata
  // callbacks.
  case 0x87: case 0x88: case 0x89: case 0x8A: case 0x8B: case 0x8E: case 0x8F: return 0;
  }
  kqor_print(KQOR_ERR_PREFIX "%s: Found inappropriate opcode (%2x) in index: %d+%d\n", dev_of(s), kind, (int)eb,
             (int)offset);
  return -EINVAL;
}

int qor_rescan_read_packet_stream(struct qor_log_scan *s, uint16_t start_eb, uint64_t stop, uint32_t option) {
  if (start_eb == QOR_LEB_NONE) return 0;
  const uint16_t stop_eb = qor_log_media_pos_eb(stop);
  struct qor_stream_reader *r = nullptr;
  int rc = 0;
  for (uint16_t eb = start_eb; eb != QOR_LEB_NONE; eb = qor_log_next_eb(lebs_of(s), eb)) {
    // Loaded once per EB, before either road hands out anything from it.
    if (s->vbm && s->vbm_eb != QOR_SCAN_NO_EB) {
      rc = qor_vbm_read_block(s->vbm, eb);
      if (rc) break;
      s->bitmap_loaded = s->vbm->loaded;
    }
    // Setting this first tells qor_log_scan_entries that the EB is not new, so a fallback neither
    // loads the bitmap again nor counts the EB twice.
    s->cur_eb = eb;
    rc = s->stream ? stream_eb(s, &r, eb, option) : kFallback;
    if (rc == kFallback) {
      s->fallback_ebs++;
      rc = scan_eb_entries(s, eb, stop);
    } else if (!rc) {
      s->footer_ebs++;
    }
    s->scanned_ebs++;
    if (rc || eb == stop_eb) break;
  }
  // stream_eb returns with its reads finished or with r cleared, so nothing is in flight when the
  // reader is freed.
  qor_stream_reader_free(r);
  return rc;
}
