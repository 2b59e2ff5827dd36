// The groomer thread; see qor_groomer_thread.h.
#include "kernel/agents/groomer/qor_groomer_thread.h"

#include <cerrno>
#include <cstring>

#include "kernel/agents/destager/qor_destager_thread.h"
#include "kernel/agents/gc/qor_gc.h"
#include "kernel/agents/gc/qor_gc_queue.h"
#include "kernel/agents/gc/qor_gc_water.h"
#include "kernel/agents/groomer/qor_groom_read.h"
#include "kernel/agents/groomer/qor_groom_rerecord.h"
#include "kernel/agents/groomer/qor_groomer.h"
#include "kernel/agents/groomer/qor_groomer_data.h"
#include "kernel/log/bitmap/qor_log_vbm.h"
#include "kernel/log/entry/qor_log_entry.h"
#include "kernel/log/enumrange/qor_enum_ranges.h"
#include "kernel/log/logscan/qor_sys_ranges.h"
#include "kernel/log/passnote/qor_pass_notes.h"
#include "kernel/log/inflight/qor_inflight.h"
#include "kernel/log/iowait/qor_io_wait.h"
#include "kernel/log/leb/qor_leb.h"
#include "kernel/log/object/qor_log_hold.h"
#include "kernel/log/object/qor_log_state.h"
#include "kernel/log/qor_log.h"
#include "kernel/log/reclaim/qor_leb_reclaim.h"
#include "kernel/log/reclaim/qor_log_notes.h"
#include "kernel/log/space/qor_log_space.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/kqor_mem.h"
#include "kernel/port/shim/vmalloc_esx.h"
#include "kernel/port/shim/kqor_strerror.h"
#include "kernel/port/shim/kqor_time.h"
#include "kernel/qor-lrbtree/qor_mdtree.h"

namespace {

// Metadata ranges the groomer recognises in 0xA0 packets.
constexpr uint64_t kVbmStart = 0xFFFFFFFEF70000ull, kVbmEnd = 0xFFFFFFFFF70000ull;
constexpr uint64_t kDiscardStart = 0xFFFFFFFFFF79F0ull, kTrimStart = 0xFFFFFFFFFF79E0ull;

const char *dev_of(const qor_groomer *g) { return kqor_dev_name(g->log->bus_name); }

bool stop_requested(const qor_groomer *g) {
  return (__atomic_load_n(&g->control, __ATOMIC_ACQUIRE) & QOR_GROOMER_STOP) != 0;
}
bool must_stop(const qor_groomer *g) { return stop_requested(g) || qor_log_agents_stopping(g->log) || g->aborting; }

uint64_t io_timeout(const qor_groomer *g) {
  return g->io.io_timeout_usec ? g->io.io_timeout_usec : QOR_GROOMER_IO_TIMEOUT_USEC;
}

bool stopping_cb(void *arg) {
  const qor_groomer *g = static_cast<const qor_groomer *>(arg);
  return stop_requested(g) || qor_log_agents_stopping(g->log);
}

// Waits for an outstanding I/O; once a stop is asked for, at most the I/O
// time-out more. 0 when it completed, -ETIMEDOUT when the thread gave up
// (the wait's payload stays the completion's until it runs).
int wait_io(qor_groomer *g, qor_io_wait *w) {
  const int rc = qor_io_wait_until(w, io_timeout(g), stopping_cb, g);
  if (rc)
    kqor_print(KQOR_ERR_PREFIX "%s: Groomer timed out waiting for IO to complete on shutdown, assuming hung hardware\n",
               dev_of(g));
  return rc;
}

bool is_data(uint8_t opcode) { return (opcode & 0xF0) == 0x90; }
bool is_sector_metadata(uint8_t opcode, uint64_t addr) {
  return (opcode & 0xF0) == 0xA0 && addr >= QOR_MDTREE_SYS_START && !(addr >= kVbmStart && addr < kVbmEnd) &&
         !(addr >= kDiscardStart && addr < kDiscardStart + 16) && !(addr >= kTrimStart && addr < kTrimStart + 16) &&
         !qor_sys_range_has(QOR_SYS_RANGE_PASS_NOTE, addr);
}
bool is_droppable(uint8_t opcode, uint64_t addr) {
  return (opcode & 0xF0) == 0xA0 && !is_sector_metadata(opcode, addr) && addr >= QOR_MDTREE_SYS_START;
}

// Submits the prepared copy of [lba, lba + n) only while no host write of
// those sectors is in flight and the tree still maps every one of them to
// the old copy at old_addr; the check and the submission hold the tree's
// semaphore and the submission order (qor_inflight.h), so a host write of
// them is either seen here or submitted after the copy and so later in
// the log. An overlapping write in flight is waited for (its completion
// records it, and the check then fails) for at most the I/O time-out.
// 0 submitted; 1 cancelled (the data stays for another pass); a negative
// error when a stop is asked for meanwhile (cancelled too).
int submit_if_current(qor_groomer *g, void *handle, uint64_t lba, uint32_t n, uint64_t old_addr) {
  qor_mdtree *md = g->io.md;
  qor_inflight *t = &g->log->inflight;
  const uint64_t limit = io_timeout(g);
  const uint64_t since = norwyn_getmicrotime();
  for (;;) {
    norwyn_rwsem_down_read(&md->sem);
    qor_inflight_order_lock(t);
    uint64_t off = 0;
    const bool in_flight = qor_inflight_find_overlap(t, lba, n, &off) != 0;
    const bool current = !in_flight && qor_groom_still_mapped_held(md, lba, n, old_addr);
    if (current) {
      void (*checked)(void *, uint64_t, uint32_t) = __atomic_load_n(&g->io.checked, __ATOMIC_ACQUIRE);
      if (checked) checked(g->io.ctx, lba, n);
      g->io.append_submit(g->io.ctx, handle);
    }
    qor_inflight_order_unlock(t);
    norwyn_rwsem_up_read(&md->sem);
    if (current) return 0;
    const bool waited_out = norwyn_getmicrotime() - since >= limit;
    if (!in_flight || waited_out || must_stop(g)) {
      g->io.append_cancel(g->io.ctx, handle);
      return in_flight && !waited_out ? -EINTR : 1;
    }
    kqor_msleep(1);
  }
}

// Copies and reads in flight at once: the reads of the next slots go on
// while the parsed ones are written.
constexpr uint32_t kWriteWindow = 16;
constexpr uint32_t kReadWindow = 8;

// One submitted copy of packets [first, first + n) of the EB, sectors
// lba.., from ring slots [slot, req.free_upto), waiting for its completion
// and re-recording. Its request part sits on the write pending list
// (newest at the head) while it is outstanding.
struct pending_copy {
  qor_groomer_req req;
  qor_io_wait *w;
  uint16_t eb;
  uint32_t first;
  uint32_t n;
  uint64_t lba;
};

// A launched read covers the chunks of one planned batch, all on one page
// of the EB (qor_groom_plan_page_read); each chunk's first slot is kept.
// One launched read; its request part sits on the read pending list. It
// parses the slots from its first slot up to its end including the tail
// (req.end_with_tail).
struct pending_read {
  qor_groomer_req req;
  qor_io_wait *w;
  uint32_t position;  // the first packet, for the messages
  uint32_t offset;    // EB byte of the read's first byte
  uint32_t len;
  uint32_t chunks;
  qor_groom_read_chunk chunk[QOR_GROOM_READ_CHUNKS];
  uint32_t slot[QOR_GROOM_READ_CHUNKS];
};

// The outstanding I/O of a pass, oldest first in each window.
struct ring_pass {
  pending_copy copies[kWriteWindow];
  uint32_t copy_head, copy_count;
  pending_read reads[kReadWindow];
  uint32_t read_head, read_count;
  qor_groom_page_read plan;  // the batch being planned
  qor_groom_pages pages;
};

// Waits for the oldest copy and re-records it; its slots are freed (last
// free moves to the end it recorded). 0, 1 when its data stays for
// another pass, or a hard error (log failed, stopping, hung hardware).
int finish_oldest(qor_groomer *g, ring_pass *rp) {
  qor_log *log = g->log;
  pending_copy *c = &rp->copies[rp->copy_head];
  const uint32_t unit = log->lebs.layout.unit_size;
  int rc = wait_io(g, c->w);
  if (rc) return rc;  // the caller lets the window go
  const int status = c->w->status;
  const uint16_t new_eb = c->w->eb;
  const uint32_t new_off = c->w->offset;
  qor_io_wait_put(c->w);
  c->w = nullptr;
  norwyn_spin_lock_irqsave(&g->lock);
  qor_groomer_list_remove(&g->write_pending, &c->req);
  g->last_free = int32_t(c->req.free_upto);
  if (!g->write_pending.head) g->last_free = g->next_write;
  g->writes_completed++;
  qor_groomer_advance_pass(g);
  norwyn_spin_unlock_irqrestore(&g->lock);
  rp->copy_head = (rp->copy_head + 1) % kWriteWindow;
  rp->copy_count--;
  if (status) {
    if (status == -ENOSPC) {
      g->aborting = 1;
      g->gc->enabled = 0;
      return status;
    }
    if (status == -EIO && log->channel.ops && log->channel.ops->channel_state &&
        log->channel.ops->channel_state(log->channel.pipe) == NORWYN_CHANNEL_BAD) {
      kqor_print(KQOR_ERR_PREFIX "%s: Groomer aborting due to channel failure.\n", dev_of(g));
      g->aborting = 1;
      g->gc->enabled = 0;
      return status;
    }
    kqor_print(KQOR_ERR_PREFIX "%s: groomer is unable to write data due to -EIO @ %d+%d len: %d\n", dev_of(g),
               int(c->eb), int(c->first), int(c->n * unit));
    return 1;
  }
  const qor_log_layout *ly = &log->lebs.layout;
  if (new_off < ly->opener_area) return 1;
  const uint64_t new_addr = uint64_t(new_eb) * log->stride + (new_off - ly->opener_area) / unit + 16;
  const uint64_t old_addr = uint64_t(c->eb) * log->stride + c->first + 16;
  qor_groom_rerecord_result r{};
  rc = qor_groom_rerecord(g->io.md, log, c->lba, c->n, old_addr, new_addr, &r);
  if (rc) {
    kqor_print(KQOR_ERR_PREFIX "%s: groomer is unable to write data due to an unexpected error (%s) @ %d+%d len: %d\n",
               dev_of(g), iqor_strerror(rc), int(new_eb), int(new_off), int(c->n * unit));
    if (!qor_log_failed(log)) qor_log_fail(log, QOR_LOG_FAIL_RECLAIM, new_eb, new_off);
    return -EINVAL;
  }
  g->runs_skipped += r.skipped_runs;
  g->units_copied += r.moved;
  g->gc->data_copied += uint64_t(r.moved) * unit;
  return 0;
}

// Lookups that found a newer write mark slots overwritten too, under the
// groomer's lock.
void mark_overwritten(qor_groomer *g, qor_groomer_slot *slot) {
  norwyn_spin_lock_irqsave(&g->lock);
  slot->overwritten = 1;
  norwyn_spin_unlock_irqrestore(&g->lock);
}

// Reads the oldest launched read's result into its slots: the packet
// headers give each slot its opcode and logical address, records that
// are not moved by a copy are dropped (their slots overwritten), and a
// failed read leaves its data in the EB for the next pass. 0 or a hard
// error (channel failure, an opcode the groomer cannot handle).
int parse_oldest(qor_groomer *g, ring_pass *rp) {
  qor_log *log = g->log;
  const qor_log_channel *ch = &log->channel;
  const uint32_t unit = log->lebs.layout.unit_size;
  pending_read *r = &rp->reads[rp->read_head];
  const int status = r->w->status;
  int rc = 0;
  if (status) {
    g->read_errors++;
    if (status == -EIO && ch->ops && ch->ops->channel_state && ch->ops->channel_state(ch->pipe) == NORWYN_CHANNEL_BAD) {
      kqor_print(KQOR_ERR_PREFIX "%s: Groomer aborting due to channel failure.\n", dev_of(g));
      g->aborting = 1;
      g->gc->enabled = 0;
      rc = status;
    } else if (status == -EIO) {
      kqor_print(KQOR_ERR_PREFIX "%s: groomer is unable to read data due to -EIO @ %d+%d len: %d\n", dev_of(g),
                 int(g->eb), int(r->position), int(r->len));
    } else if (status == -1024) {
      if (g->attempt >= 4)
        kqor_print(KQOR_ERR_PREFIX "%s: groomer is unable to recover data due to an uncorrectable ECC @ %d+%d error "
                   "len: %d\n",
                   dev_of(g), int(g->eb), int(r->position), int(r->len));
    } else {
      kqor_print(KQOR_ERR_PREFIX "%s: groomer is unable to read data due to an unexpected error (%s) @ %d+%d len: %d\n",
                 dev_of(g), iqor_strerror(status), int(g->eb), int(r->position), int(r->len));
    }
  }
  if (status) {
    // Every slot the read touched, a straddling packet's first part too:
    // its data stays valid in the EB for the next pass.
    for (uint32_t s = r->req.first_slot; s != r->req.end_slot; s = (s + 1) % g->ring) mark_overwritten(g, &g->slots[s]);
  } else {
    // The chunks' bytes into their slots.
    for (uint32_t c = 0; c < r->chunks; c++) {
      const qor_groom_read_chunk *k = &r->chunk[c];
      const uint8_t *from = r->w->payload + k->at;
      for (uint32_t i = 0; i < k->count; i++) {
        const uint32_t skip = i == 0 ? k->head : 0;
        const uint32_t bytes = unit - skip - (i + 1 == k->count ? k->tail : 0);
        std::memcpy(g->data + size_t((r->slot[c] + i) % g->ring) * unit + skip, from, bytes);
        from += bytes;
      }
    }
  }
  for (uint32_t s = r->req.first_slot; s != r->req.end_with_tail && !rc && !status; s = (s + 1) % g->ring) {
    qor_groomer_slot *slot = &g->slots[s];
    // Overwritten meanwhile, or a straddling packet given up.
    if (__atomic_load_n(&slot->overwritten, __ATOMIC_ACQUIRE)) continue;
    const uint8_t *data = g->data + size_t(s) * unit;
    const auto *h = reinterpret_cast<const qor_packet_header *>(data);
    const uint64_t addr = qor_packet_addr(h);
    slot->opcode = h->opcode;
    slot->logical = addr;
    if (is_data(h->opcode) || is_sector_metadata(h->opcode, addr)) continue;
    mark_overwritten(g, slot);
    if (is_droppable(h->opcode, addr)) {
      // A discard record or a pass-over note that still names a live LEB
      // is copied first; one whose copy failed stays (the EB then is not
      // reclaimed).
      int kept = qor_log_carry_enum_ranges(log, h, g->io.append_prepare, g->io.append_submit, g->io.ctx);
      if (kept == 1) kept = qor_log_carry_pass_note(log, h, g->io.append_prepare, g->io.append_submit, g->io.ctx);
      if (kept >= 0) qor_log_vbm_clear_range(&log->lebs, g->eb, slot->position, 1);
      continue;
    }
    const uint32_t *words = reinterpret_cast<const uint32_t *>(h);
    kqor_print(KQOR_ERR_PREFIX "%s: Don't know how to handle opcode 0x%2.2x on %u, %u: 0x%x:0x%x\n", dev_of(g),
               unsigned(qor_log_op_class(h->opcode)), unsigned(g->eb), unsigned(slot->position), words[0], words[1]);
    if (!qor_log_failed(log)) qor_log_fail(log, QOR_LOG_FAIL_RECLAIM, g->eb, slot->position);
    rc = -EINVAL;
  }
  qor_io_wait_put(r->w);
  r->w = nullptr;
  norwyn_spin_lock_irqsave(&g->lock);
  qor_groomer_list_remove(&g->read_pending, &r->req);
  g->first_valid = int32_t(r->req.end_with_tail);
  g->next_logical = g->first_valid;
  if (rc) qor_groomer_abort(g);
  qor_groomer_advance_pass(g);
  norwyn_spin_unlock_irqrestore(&g->lock);
  rp->read_head = (rp->read_head + 1) % kReadWindow;
  rp->read_count--;
  return rc;
}

uint32_t vbm_next_run(void *c, uint32_t *position, uint32_t end, uint32_t limit) {
  const qor_groomer *g = static_cast<const qor_groomer *>(c);
  return qor_log_vbm_next_run(&g->log->lebs, g->eb, position, end, limit);
}

// The reads fail (nothing can be planned or read): the pass ends with what
// is left valid, for the next pass.
void fail_reads(qor_groomer *g, int error) {
  norwyn_spin_lock_irqsave(&g->lock);
  g->read_launch_error = error;
  g->read_done = 1;
  qor_groomer_abort(g);
  qor_groomer_advance_pass(g);
  norwyn_spin_unlock_irqrestore(&g->lock);
}

// Plans the next batch of reads (qor_groom_plan_batch: the valid runs from
// the planning position, cut at page ends, all on one page, at most the
// run limit; a single packet per run and a single run per read in the
// retry passes) and launches it as one read of that page's byte range
// into the free slots at first free. The read goes through the rig's
// asynchronous read when it has one, else the channel's read without
// waiting, else the channel's waiting read, completed here.
// false when nothing was launched (reads done, or no room).
bool launch_read(qor_groomer *g, ring_pass *rp, qor_groom_pages *pages) {
  qor_log *log = g->log;
  const qor_log_channel *ch = &log->channel;
  if (rp->read_count == kReadWindow) return false;
  qor_groom_page_read *pr = &rp->plan;
  qor_groom_batch b{};
  norwyn_spin_lock_irqsave(&g->lock);
  if (!qor_groomer_read_more(g)) {
    norwyn_spin_unlock_irqrestore(&g->lock);
    return false;
  }
  // One slot always stays free: a full ring would read as empty.
  const uint32_t room =
      g->first_free == g->last_free ? g->ring - 1 : qor_groomer_ring_dist(g, g->first_free, g->last_free) - 1;
  b.position = g->next_plan;
  if (g->incomplete >= 0) {
    b.carry = g->slots[g->incomplete].tail_trim;
    b.carry_position = g->slots[g->incomplete].position;
  }
  const uint32_t packets = g->packets;
  const uint32_t cap = g->attempt > 1 ? 1 : g->read_batch;
  const uint32_t runs = g->attempt > 1 ? 1 : g->max_vbm_runs;
  norwyn_spin_unlock_irqrestore(&g->lock);
  const int planned = qor_groom_plan_page_read(pages, g->eb, packets, cap, runs, room, vbm_next_run, g, &b, pr);
  if (planned) {
    kqor_print(KQOR_ERR_PREFIX "%s: groomer cannot plan the reads of EB %u at %u (%d)\n", dev_of(g), unsigned(g->eb),
               unsigned(b.position), planned);
    fail_reads(g, -EIO);
    return false;
  }
  qor_io_wait *w = pr->chunks ? qor_io_wait_new(pr->len, "qor_groom_read") : nullptr;
  if (pr->chunks && !w) return false;  // planned again on the next turn of the loop
  norwyn_spin_lock_irqsave(&g->lock);
  if (pr->abandoned) qor_groomer_abandon_incomplete(g);
  g->next_plan = b.position;
  if (b.done) g->read_done = 1;
  if (!pr->chunks) {
    if (b.done) qor_groomer_advance_pass(g);
    norwyn_spin_unlock_irqrestore(&g->lock);
    return false;
  }
  pending_read *r = &rp->reads[(rp->read_head + rp->read_count) % kReadWindow];
  std::memset(static_cast<void *>(r), 0, sizeof *r);
  r->w = w;
  r->position = pr->chunk[0].position;
  r->offset = pr->offset;
  r->len = pr->len;
  r->chunks = pr->chunks;
  for (uint32_t c = 0; c < pr->chunks; c++) {
    const qor_groom_read_chunk &k = pr->chunk[c];
    // A chunk with a head continues the unit in the straddling slot.
    r->slot[c] = k.head && g->incomplete >= 0 ? uint32_t(g->incomplete) : uint32_t(g->first_free);
    r->chunk[c] = k;
    qor_groomer_fill_slots(g, k.position, k.count, k.head, k.tail);
  }
  const qor_groom_read_chunk &last = pr->chunk[pr->chunks - 1];
  r->req.groomer = g;
  r->req.first_slot = r->slot[0];
  r->req.end_slot = uint32_t(g->first_free);
  // A unit that crosses the page end is parsed by the read of its second part.
  r->req.end_with_tail = last.tail ? (r->req.end_slot + g->ring - 1) % g->ring : r->req.end_slot;
  r->req.head_trim = pr->chunk[0].head;
  r->req.tail_trim = last.tail;
  r->req.flags = QOR_GROOMER_REQ_FLAG | (g->attempt == 4 ? 0u : 0x20u);
  r->req.owner = r;
  g->next_read = int32_t(r->req.end_with_tail);
  g->last_read_eb = g->eb;
  g->last_read_page = uint16_t(pr->page);
  g->last_read_offset = pr->offset;
  qor_groomer_list_push_head(&g->read_pending, &r->req);
  if (b.done) qor_groomer_advance_pass(g);
  norwyn_spin_unlock_irqrestore(&g->lock);
  rp->read_count++;
  int rc;
  if (g->io.read_async) {
    rc = g->io.read_async(g->io.ctx, g->eb, r->offset, w->payload, r->len, qor_io_wait_read_done, w);
  } else if (ch->ops && ch->ops->read_eb_async) {
    // The thread may wait for a request here (no lock held).
    rc = ch->ops->read_eb_async(ch->pipe, g->eb, r->offset, w->payload, r->len, 1, qor_io_wait_read_done, w);
  } else {
    rc = ch->ops && ch->ops->read_eb ? ch->ops->read_eb(ch->pipe, g->eb, r->offset, w->payload, r->len) : -EOPNOTSUPP;
    qor_io_wait_read_done(w, rc);
    return true;
  }
  // Not started: completed here with the launch's error.
  if (rc) qor_io_wait_read_done(w, rc);
  return true;
}

// Ditch mode: a packet of cached data that is clean (its copy is on the
// slower storage) and whose storage unit is at or over its physical limit
// is dropped from the map instead of copied.
bool ditchable(const qor_groomer *g, uint32_t position, uint64_t lba) {
  const qor_destager_ops *o = g->io.ditch;
  if (qor_destager_packet_dirty(&g->log->lebs, g->eb, position)) return false;
  return o->over_limit(o->ctx, lba) != 0;
}

// Drops a run [lba, lba + n) of the EB under groom from the map where it
// still maps to this LEB's data or older; a failure fails the log. 0 or
// the error.
int ditch_run(qor_groomer *g, uint64_t lba, uint32_t n) {
  qor_log *log = g->log;
  norwyn_spin_lock(&log->lebs.lock);
  const uint64_t seq = log->lebs.lebs[g->eb].sequence;
  norwyn_spin_unlock(&log->lebs.lock);
  uint64_t freed = 0;
  int err = 0;
  const int step = qor_destager_ditch_run(g->io.ditch, seq, lba, n, &freed, &err);
  if (step == QOR_DITCH_UNMAP_FAILED) {
    kqor_print(KQOR_ERR_PREFIX "%s: Groomer failed to ditch sectors for range start %lu len %lu (%d)\n", dev_of(g),
               (unsigned long)lba, (unsigned long)n, err);
  } else if (step == QOR_DITCH_ACCOUNT_FAILED) {
    kqor_print(KQOR_ERR_PREFIX "%s: Groomer failed to update VSU accounting: %d\n", dev_of(g), err);
  } else {
    __atomic_add_fetch(&g->units_ditched, freed, __ATOMIC_RELAXED);
    return 0;
  }
  if (!qor_log_failed(log)) qor_log_fail(log, QOR_LOG_FAIL_RECLAIM, lba, n);
  return err < 0 ? err : -EIO;
}

// Slots [start, end) leave the ring without a copy (dropped, or left for
// another pass): the next write starts behind them.
void skip_slots(qor_groomer *g, uint32_t start, uint32_t end) {
  norwyn_spin_lock_irqsave(&g->lock);
  qor_groomer_set_next_write(g, start, end);
  if (!g->write_pending.head) qor_groomer_advance_pass(g);
  norwyn_spin_unlock_irqrestore(&g->lock);
}

// A copy that maps its slots: its completion records the result in the
// wait and then lets go of the slot data it mapped (qor_groomer_data.h),
// so a copy let go unwaited on hung hardware keeps the slots' memory
// until the card is done with it.
struct mapped_copy {
  qor_io_wait *w;
  qor_groomer_data *buf;
};

void mapped_copy_done(void *cookie, int status, uint16_t eb, uint32_t byte_offset) {
  auto *m = static_cast<mapped_copy *>(cookie);
  qor_io_wait *w = m->w;
  qor_groomer_data *buf = m->buf;
  kqor_free(m, sizeof(*m));
  qor_groomer_data_put(buf);
  qor_io_wait_append_done(w, status, eb, byte_offset);
}

// A prepared copy that will not be submitted (or failed to be prepared):
// the references its completion would have let go.
void drop_copy(qor_io_wait *w, mapped_copy *m) {
  if (m) {
    qor_groomer_data_put(m->buf);
    kqor_free(m, sizeof(*m));
  }
  if (w) {
    qor_io_wait_put(w);  // the completion's reference: it never runs
    qor_io_wait_put(w);
  }
}

// Prepares the copy of slots [start, start + k) as packets of `opcode` at
// lba..: the sectors of the slots (behind their old packet headers) are
// mapped into the append as a list of pieces, one a slot, and the append
// builds the headers for the new place. A pipeline without such an
// append gets the sectors copied into the wait's own payload. 0 with
// *w, *m (null for the copied form) and *handle, or an error with
// nothing left behind.
int prepare_copy(qor_groomer *g, uint32_t start, uint32_t k, uint8_t opcode, uint64_t lba, qor_io_wait **w,
                 mapped_copy **m, void **handle) {
  const uint32_t unit = g->log->lebs.layout.unit_size;
  const uint32_t sector = unit - QOR_LOG_PACKET_HEADER_BYTES;
  *w = nullptr;
  *m = nullptr;
  if (!g->io.append_submit || !g->io.append_cancel || !g->io.md || !g->data) return -EOPNOTSUPP;
  if (!g->io.append_prepare_segments && !g->io.append_prepare) return -EOPNOTSUPP;
  const bool mapped = g->io.append_prepare_segments != nullptr;
  qor_io_wait *wait = qor_io_wait_new(mapped ? 0 : k * sector, "qor_groom_append");
  if (!wait) return -ENOMEM;
  int rc;
  if (mapped) {
    auto *mc = static_cast<mapped_copy *>(kqor_malloc(sizeof(mapped_copy)));
    if (!mc) {
      drop_copy(wait, nullptr);
      return -ENOMEM;
    }
    mc->w = wait;
    mc->buf = qor_groomer_data_hold(g);
    qor_append_segment pieces[QOR_GROOM_RERECORD_MAX];
    for (uint32_t i = 0; i < k; i++)
      pieces[i] = {g->data + size_t((start + i) % g->ring) * unit + QOR_LOG_PACKET_HEADER_BYTES, sector};
    rc = g->io.append_prepare_segments(g->io.ctx, opcode, lba, k, pieces, k, mapped_copy_done, mc, handle);
    if (rc) {
      drop_copy(wait, mc);
      return rc;
    }
    *m = mc;
  } else {
    for (uint32_t i = 0; i < k; i++)
      std::memcpy(wait->payload + size_t(i) * sector,
                  g->data + size_t((start + i) % g->ring) * unit + QOR_LOG_PACKET_HEADER_BYTES, sector);
    rc = g->io.append_prepare(g->io.ctx, opcode, lba, k, wait->payload, qor_io_wait_append_done, wait, handle);
    if (rc) {
      drop_copy(wait, nullptr);
      return rc;
    }
  }
  *w = wait;
  return 0;
}

// Gives the parsed slots from next write up to first valid to copies:
// runs of slots not overwritten with consecutive positions, one opcode and
// consecutive logical addresses, within one sub-range of the tree; each
// run is copied only while it is still current (submit_if_current).
// Overwritten slots are skipped (freed at once when no copy is pending).
// 0 when it wrote what it could, or a hard error.
int plan_writes(qor_groomer *g, ring_pass *rp) {
  qor_log *log = g->log;
  const uint32_t unit = log->lebs.layout.unit_size;
  const uint32_t sector = unit - QOR_LOG_PACKET_HEADER_BYTES;
  for (;;) {
    if (must_stop(g)) return -EINTR;
    if (rp->copy_count == kWriteWindow) {
      const int rc = finish_oldest(g, rp);
      if (rc < 0) return rc;
    }
    norwyn_spin_lock_irqsave(&g->lock);
    const uint32_t start = uint32_t(g->next_write), limit = uint32_t(g->first_valid);
    if (start == limit) {
      norwyn_spin_unlock_irqrestore(&g->lock);
      return 0;
    }
    if (g->slots[start].overwritten) {
      qor_groomer_set_next_write(g, start, (start + 1) % g->ring);
      if (!g->write_pending.head) qor_groomer_advance_pass(g);
      norwyn_spin_unlock_irqrestore(&g->lock);
      continue;
    }
    const qor_groomer_slot *first = &g->slots[start];
    uint32_t k = 1;
    while (k < QOR_GROOM_RERECORD_MAX && (start + k) % g->ring != limit) {
      const qor_groomer_slot *s = &g->slots[(start + k) % g->ring];
      if (s->overwritten || s->opcode != first->opcode || s->logical != first->logical + k ||
          s->position != first->position + k)
        break;
      k++;
    }
    norwyn_spin_unlock_irqrestore(&g->lock);
    const uint64_t lba = first->logical;
    const uint8_t opcode = first->opcode;
    const uint32_t position = first->position;
    // In ditch mode a run of data also ends where the test to drop it
    // changes.
    bool drop = false;
    if (g->ditch && g->io.ditch && g->io.ditch->over_limit && is_data(opcode)) {
      drop = ditchable(g, position, lba);
      for (uint32_t i = 1; i < k; i++)
        if (ditchable(g, position + i, lba + i) != drop) {
          k = i;
          break;
        }
    }
    // A run must stay within one of the tree's sub-ranges.
    if (g->io.md) {
      for (uint32_t r = 0; r < g->io.md->nranges; r++) {
        const qor_mdtree_range *rg = &g->io.md->range[r];
        if (lba >= rg->start && lba < rg->end && lba + k > rg->end) k = uint32_t(rg->end - lba);
      }
    }
    const uint32_t end = (start + k) % g->ring;
    if (drop) {
      const int rc = ditch_run(g, lba, k);
      if (rc < 0) return rc;
      // Dropped slots are skipped like overwritten ones.
      skip_slots(g, start, end);
      continue;
    }
    void *handle = nullptr;
    mapped_copy *m = nullptr;
    qor_io_wait *w = nullptr;
    int rc = prepare_copy(g, start, k, opcode, lba, &w, &m, &handle);
    if (rc == -EOPNOTSUPP) {
      rc = 1;  // nothing to copy with: the data stays for another pass
    } else if (rc) {
      kqor_print(KQOR_ERR_PREFIX "%s: groomer is unable to write data due to an unexpected error (%s) @ %d+%d len: "
                 "%d\n",
                 dev_of(g), iqor_strerror(rc), int(g->eb), int(position), int(k));
      rc = 1;
    } else {
      rc = submit_if_current(g, handle, lba, k, uint64_t(g->eb) * log->stride + position + 16);
      // A run a newer write replaced meanwhile is not copied; the next
      // pass finds what of it is still valid.
      if (rc > 0) g->runs_skipped++;
      // Cancelled: its completion never runs.
      if (rc != 0) drop_copy(w, m);
    }
    if (rc != 0) {
      if (rc < 0) return rc;
      skip_slots(g, start, end);
      continue;
    }
    pending_copy *c = &rp->copies[(rp->copy_head + rp->copy_count) % kWriteWindow];
    std::memset(static_cast<void *>(&c->req), 0, sizeof c->req);
    c->w = w;
    c->eb = g->eb;
    c->first = position;
    c->n = k;
    c->lba = lba;
    c->req.groomer = g;
    c->req.first_slot = start;
    c->req.end_slot = end;
    c->req.free_upto = end;
    c->req.slot_count = k;
    c->req.flags = QOR_GROOMER_WRITE_FLAGS;
    c->req.owner = c;
    rp->copy_count++;
    // The copy spends the credit host writes earned.
    qor_gc_account_request(g->gc, QOR_GC_REQ_APPEND, QOR_GC_REQ_FLAG_GROOMER, uint64_t(k) * sector, 0);
    norwyn_spin_lock_irqsave(&g->lock);
    g->slots[start].run_end = end;
    g->slots[start].frozen_run_end = end;
    g->slots[start].frozen_overwritten = 0;
    c->req.sequence = ++g->writes_issued;
    g->next_write = int32_t(end);
    qor_groomer_list_push_head(&g->write_pending, &c->req);
    norwyn_spin_unlock_irqrestore(&g->lock);
  }
}

// After a stop or a hard error: every outstanding read and copy is waited
// for (a copy that completes is still re-recorded) up to the I/O
// time-out once stopping; past it (or at once after a wait that already
// gave up, `hung`) the rest are let go unwaited (their completions free
// what they share) and taken off the ring's lists.
void drain(qor_groomer *g, ring_pass *rp, bool hung) {
  bool let_go = false;
  while (rp->copy_count) {
    if (!hung && finish_oldest(g, rp) != -ETIMEDOUT) continue;
    hung = true;
    let_go = true;
    pending_copy *c = &rp->copies[rp->copy_head];
    norwyn_spin_lock_irqsave(&g->lock);
    qor_groomer_list_remove(&g->write_pending, &c->req);
    norwyn_spin_unlock_irqrestore(&g->lock);
    qor_io_wait_put(c->w);
    rp->copy_head = (rp->copy_head + 1) % kWriteWindow;
    rp->copy_count--;
  }
  while (rp->read_count) {
    pending_read *r = &rp->reads[rp->read_head];
    if (!hung && wait_io(g, r->w) == -ETIMEDOUT) hung = true;
    norwyn_spin_lock_irqsave(&g->lock);
    qor_groomer_list_remove(&g->read_pending, &r->req);
    norwyn_spin_unlock_irqrestore(&g->lock);
    qor_io_wait_put(r->w);
    rp->read_head = (rp->read_head + 1) % kReadWindow;
    rp->read_count--;
  }
  norwyn_spin_lock_irqsave(&g->lock);
  qor_groomer_abort(g);
  norwyn_spin_unlock_irqrestore(&g->lock);
  // A copy let go may still be read by the card from the slots it maps:
  // the buffer stays with those copies (they let it go as they complete)
  // and the ring takes a fresh one before it is filled again.
  if (let_go) qor_groomer_data_retire(g);
}

// One pass over the EB's valid packets through the slot ring: reads are
// launched ahead into free slots, parsed in order as they complete, and
// the parsed slots are given to copies when a third of the ring (or
// nearly all of it) is waiting, when every read completed, or when
// nothing else can go on. Every copy it submitted is finished before it
// answers, so the valid count afterwards is the pass's result. 0, or a
// hard error.
int ring_body(qor_groomer *g, ring_pass *rp) {
  for (;;) {
    if (must_stop(g)) return -EINTR;
    bool progressed = false;
    while (launch_read(g, rp, &rp->pages)) progressed = true;
    while (rp->read_count && qor_io_wait_done(rp->reads[rp->read_head].w)) {
      const int rc = parse_oldest(g, rp);
      if (rc < 0) return rc;
      progressed = true;
    }
    norwyn_spin_lock_irqsave(&g->lock);
    const bool reads_over = g->pass >= QOR_GROOM_PASS_READS_DONE;
    const bool stalled = !progressed && !qor_groomer_read_more(g) && !rp->read_count;
    const bool write = qor_groomer_write_more(g) || reads_over || stalled;
    const bool pending = g->next_write != g->first_valid;
    norwyn_spin_unlock_irqrestore(&g->lock);
    if (write && pending) {
      const int rc = plan_writes(g, rp);
      if (rc < 0) return rc;
      progressed = true;
    }
    while (rp->copy_count && qor_io_wait_done(rp->copies[rp->copy_head].w)) {
      const int rc = finish_oldest(g, rp);
      if (rc < 0) return rc;
      progressed = true;
    }
    norwyn_spin_lock_irqsave(&g->lock);
    qor_groomer_advance_pass(g);
    const bool done = g->pass == QOR_GROOM_PASS_DONE;
    norwyn_spin_unlock_irqrestore(&g->lock);
    if (done && !rp->copy_count && !rp->read_count) return 0;
    if (progressed) continue;
    // Nothing could go on: wait for the oldest outstanding I/O, the copy
    // first (it frees slots), else the read.
    if (rp->copy_count) {
      const int rc = finish_oldest(g, rp);
      if (rc < 0) return rc;
    } else if (rp->read_count) {
      const int rc = wait_io(g, rp->reads[rp->read_head].w);
      if (rc < 0) return rc;
    } else if (!done) {
      // No I/O and no progress: the ring state is inconsistent.
      norwyn_spin_lock_irqsave(&g->lock);
      g->pass = QOR_GROOM_PASS_INVALID;
      norwyn_spin_unlock_irqrestore(&g->lock);
      return -EINVAL;
    }
  }
}

// The EB notes that still lie in the EB (the latest note of each EB that
// has not been opened since it was written: after a format, every EB's
// note sits in the log's first EB) are not data of the forward map, so no
// copy would re-record them; they are written again at the append point
// instead, before the pass reads the EB, or the EB could never be emptied
// and its erase would lose the only record of those EBs' erase counts.
// The new note's place is not known here: the old note's bit is cleared
// and its position forgotten, as when its EB is opened, and a rescan takes
// the new note as the latest. 0, or the first write's error.
int rewrite_eb_notes(qor_groomer *g, uint16_t eb) {
  qor_log *log = g->log;
  qor_log_lebs *l = &log->lebs;
  const uint64_t first = 16 + uint64_t(eb) * log->stride;
  const uint64_t end = first + log->stride;
  for (uint32_t leb = 0; leb < l->eb_span; leb++) {
    const uint64_t pos = __atomic_load_n(&l->lebs[leb].eb_note_pos, __ATOMIC_ACQUIRE);
    if (pos == ~0ull || pos < first || pos >= end) continue;
    if (must_stop(g)) return -EINTR;
    const int rc = qor_log_write_eb_note(&log->channel, uint16_t(leb), l->rows ? &l->rows[leb] : nullptr, 0);
    if (rc) {
      kqor_print(KQOR_ERR_PREFIX "%s: Failed to rewrite LEB records @ %u, code %d\n", dev_of(g), unsigned(eb), rc);
      return rc;
    }
    qor_log_eb_note_retire(l, uint16_t(leb));
  }
  return 0;
}

// One pass over the slot ring, from a ring reset for the EB. Every read
// and copy it started is finished (or let go on hung hardware) before it
// answers. 0, or a hard error.
int groom_pass(qor_groomer *g, uint16_t eb) {
  int rc = rewrite_eb_notes(g, eb);
  if (rc) return rc < 0 ? rc : -EIO;
  const qor_log_channel *ch = &g->log->channel;
  if (!g->io.read_async && (!ch->ops || (!ch->ops->read_eb && !ch->ops->read_eb_async))) return -EOPNOTSUPP;
  // A buffer retired after a hung shutdown is replaced before any slot is
  // filled.
  if (qor_groomer_data_ensure(g) != 0) return 1;
  norwyn_spin_lock_irqsave(&g->lock);
  qor_groomer_reset_eb(g, eb);
  norwyn_spin_unlock_irqrestore(&g->lock);
  ring_pass *rp = static_cast<ring_pass *>(kqor_malloc(sizeof(ring_pass)));
  if (!rp) return 1;
  std::memset(static_cast<void *>(rp), 0, sizeof *rp);
  // Reads are cut at the EB's page ends as the pipeline lays them out (a
  // pipeline that does not tell: pages of its page size).
  const uint32_t unit = g->log->lebs.layout.unit_size;
  qor_groom_pages_init(&rp->pages, ch, g->log->lebs.layout.opener_area, unit, g->page_bytes ? g->page_bytes : unit);
  rc = ring_body(g, rp);
  if (rc < 0 || rp->copy_count || rp->read_count) drain(g, rp, rc == -ETIMEDOUT);
  kqor_free(rp, sizeof(*rp));
  return rc;
}

void back_to_normal(qor_groomer *g, uint16_t eb) { qor_gc_abandon_groom_leb(g->gc, eb); }

uint32_t valid_of(const qor_groomer *g, uint16_t eb) {
  return __atomic_load_n(&g->log->lebs.lebs[eb].valid_units, __ATOMIC_ACQUIRE);
}

// The LEB stays in GROOM while it is erased (so the selector does not look
// at it meanwhile) and returns to NORMAL afterwards, or when the reclaim
// fails; a reclaim that could not unlink it left it in BRICK.
int reclaim(qor_groomer *g, uint16_t eb, uint32_t valid_at_start) {
  qor_gc *gc = g->gc;
  qor_log *log = g->log;
  qor_gc_record_effectiveness(gc, valid_at_start, eb);
  int rc = 1;
  if (g->io.reclaim) {
    // The erase must not reach the media before what replaced the EB's
    // data has: the copies just made, and host writes that superseded the
    // rest, may still wait in the card's write buffer, and a power cut
    // after the erase would lose the old data and the new.
    rc = g->io.flush ? g->io.flush(g->io.ctx) : 0;
    if (rc) {
      kqor_print(KQOR_ERR_PREFIX "%s: Groomer could not flush before reclaiming EB %u (%d)\n", dev_of(g),
                 unsigned(eb), rc);
    } else {
      // Reads that looked the data up at its old place before it was
      // re-recorded and have not been issued yet wait on the frozen LEB and
      // look again after the reclaim's thaw, instead of reading an erased EB.
      if (log->held) qor_log_freeze_leb(log, eb);
      rc = qor_leb_reclaim(g->io.reclaim, eb);
      if (rc && log->held) qor_leb_thaw(log, eb);
      if (rc) kqor_print(KQOR_ERR_PREFIX "%s: Groomer could not reclaim EB %u (%d)\n", dev_of(g), unsigned(eb), rc);
    }
  }
  norwyn_spin_lock(&log->eb_maint);
  qor_leb_proc_move(gc, eb, QOR_LEB_OP_RECLAIMED);
  gc->reason[eb] = QOR_GROOM_REASON_NONE;
  norwyn_spin_unlock(&log->eb_maint);
  if (rc == 0) {
    g->lebs_reclaimed++;
    return 0;
  }
  return rc < 0 && qor_log_failed(log) ? rc : 1;
}

// The EB the append point left last, while host writes are in progress:
// some of them may still be recorded there (their units are not valid
// yet, so the groomer would not copy them and the reclaim would erase
// them). Such an EB is groomed later.
bool closed_under_writes(const qor_groomer *g, uint16_t eb) {
  qor_log *log = g->log;
  qor_log_lebs *l = &log->lebs;
  norwyn_spin_lock(&l->lock);
  const bool just_closed = l->tail != QOR_LEB_NONE && l->tail < l->eb_span && l->lebs[l->tail].prev == eb;
  norwyn_spin_unlock(&l->lock);
  if (!just_closed || !log->account) return false;
  norwyn_spin_lock(&log->account->lock);
  const uint64_t writing = log->account->writes_in_progress;
  norwyn_spin_unlock(&log->account->lock);
  return writing != 0;
}

// Only an EB of the log order is groomed (the append EB too, which the
// take closes first). A request can outlive its EB: a candidate checked
// before another request had its EB groomed and erased is queued after,
// and finds the EB on the free list, or open again as a new append EB;
// grooming it would ask the reclaim to erase an EB outside the log (which
// refuses it, -EINVAL) or close and erase a fresh EB under its writes.
// Such a request is given back.
bool in_log_order(const qor_groomer *g, uint16_t eb, bool append_eb) {
  qor_log_lebs *l = &g->log->lebs;
  norwyn_spin_lock(&l->lock);
  const uint32_t f = l->lebs[eb].func_state;
  norwyn_spin_unlock(&l->lock);
  if (f == QOR_LEB_FUNC_CLOSED || f == QOR_LEB_FUNC_CORRUPT || f == QOR_LEB_FUNC_UNKNOWN) return true;
  if (f == QOR_LEB_FUNC_WRITING && append_eb) return true;
  kqor_print(KQOR_INFO_PREFIX "%s: Groomer gives back EB %u in state %s: not in the log\n", dev_of(g), unsigned(eb),
             qor_leb_func_name(f));
  return false;
}

}  // namespace

int qor_groomer_groom_leb(struct qor_groomer *g, uint16_t eb, int urgent) {
  qor_log *log = g->log;
  qor_gc *gc = g->gc;
  g->urgent = uint8_t(urgent != 0);
  if (closed_under_writes(g, eb)) {
    back_to_normal(g, eb);
    return 1;
  }
  const qor_log_channel *ch = &log->channel;
  const bool append_eb = ch->ops && ch->ops->append_eb && ch->ops->append_eb(ch->pipe) == eb;
  if (!in_log_order(g, eb, append_eb)) {
    back_to_normal(g, eb);
    return 1;
  }
  if (append_eb && ch->ops->advance_append_point) {
    uint16_t now_at = QOR_LOG_NO_EB;
    const int rc = ch->ops->advance_append_point(ch->pipe, eb, &now_at);
    if (rc) {
      kqor_print(KQOR_ERR_PREFIX "%s: failed to advance append point\n", dev_of(g));
      qor_log_fail(log, QOR_GC_LOG_FAIL_GROOMER, eb, 0);
      back_to_normal(g, eb);
      return rc;
    }
    // It is now the EB the append point left last: host writes still in
    // progress may land there, their units not valid yet.
    if (closed_under_writes(g, eb)) {
      back_to_normal(g, eb);
      return 1;
    }
  }
  const uint32_t valid_at_start = valid_of(g, eb);
  g->valid_at_take = valid_at_start;
  if (valid_at_start == 0) {
    // No data to copy, but the notes the EB holds still go first.
    const int rc = rewrite_eb_notes(g, eb);
    if (rc) {
      back_to_normal(g, eb);
      return rc < 0 ? rc : -EIO;
    }
    return reclaim(g, eb, 0);
  }

  g->rate = qor_gc_compute_rate(gc, eb);
  __atomic_store_n(&gc->active_eb, eb, __ATOMIC_RELEASE);
  qor_groomer_reset_eb(g, eb);
  const uint64_t started = norwyn_getmicrotime();
  int rc = 0;
  static const uint32_t attempts[] = {1, 3, 4};
  for (uint32_t a : attempts) {
    g->attempt = a;
    rc = groom_pass(g, eb);
    if (rc < 0 || valid_of(g, eb) == 0) break;
  }
  g->groom_usec += norwyn_getmicrotime() - started;
  qor_groomer_reset_eb(g, QOR_GROOMER_NO_EB);
  __atomic_store_n(&gc->active_eb, uint16_t(QOR_GROOMER_NO_EB), __ATOMIC_RELEASE);
  qor_gc_reset_rate(gc);
  const uint32_t left = valid_of(g, eb);
  if (left == 0 && !qor_log_failed(log)) return reclaim(g, eb, valid_at_start);
  if (rc < 0) {
    back_to_normal(g, eb);
    return qor_log_failed(log) ? rc : 1;
  }
  kqor_print(KQOR_ERR_PREFIX "%s: Groomer was unable to groom EB %d after %d retries (error %d): %d sectors were "
             "ungroomed\n",
             dev_of(g), int(eb), int(g->attempt), -EIO, int(left));
  g->lebs_failed++;
  qor_leb_groom_failed(gc, eb);
  return 1;
}

int qor_groomer_thread(void *arg) {
  qor_groomer *g = static_cast<qor_groomer *>(arg);
  qor_log *log = g->log;
  qor_gc *gc = g->gc;
  // Wait until the log runs (or will not).
  for (;;) {
    const int32_t s = qor_log_state_of(log);
    if (s == QOR_LOG_RUNNING) break;
    if (s == QOR_LOG_AGENTS_QUIESCING || s == QOR_LOG_UNRECOVERABLE_ERROR || s == QOR_LOG_AGENTS_STOPPED ||
        stop_requested(g)) {
      qor_groomer_mark_stopped(g);
      return 0;
    }
    norwyn_spin_lock_irqsave(&g->lock);
    if (!stop_requested(g)) norwyn_condvar_timedwait(&g->cv, &g->lock, 10000);
    norwyn_spin_unlock_irqrestore(&g->lock);
  }
  qor_transition_state(&g->state, QOR_GRM_BUSY, 0);
  while (!stop_requested(g) && !qor_log_agents_stopping(log) && !g->aborting) {
    if (!qor_gc_has_groom_work(gc) && qor_gc_needs_space(gc) && gc->ops.wake_selector) gc->ops.wake_selector(gc->ops.ctx);
    norwyn_spin_lock_irqsave(&g->lock);
    if (!qor_groomer_wake_reason(g)) {
      qor_transition_state(&g->state, QOR_GRM_WAITING, 0);
      __atomic_store_n(&g->awake, 0, __ATOMIC_RELEASE);
      norwyn_condvar_timedwait(&g->cv, &g->lock, QOR_GROOMER_SLEEP_USEC);
      __atomic_store_n(&g->awake, 1, __ATOMIC_RELEASE);
    }
    norwyn_spin_unlock_irqrestore(&g->lock);
    if (stop_requested(g) || qor_log_agents_stopping(log)) break;
    qor_transition_state(&g->state, QOR_GRM_BUSY, 0);
    int urgent = 0;
    const uint16_t eb = qor_gc_take_groom_leb(gc, &urgent);
    if (eb == QOR_LEB_NONE) continue;
    if (!gc->enabled || gc->paused) {
      if (++g->discarded % 4000 == 0)
        kqor_print(KQOR_INFO_PREFIX "%s: The groomer is discarding many requests because it is %s (count %d)\n",
                   dev_of(g), gc->enabled ? "paused" : "disabled", int(g->discarded));
      back_to_normal(g, eb);
      continue;
    }
    if (!qor_gc_has_groom_work(gc) && gc->ops.wake_selector) gc->ops.wake_selector(gc->ops.ctx);
    g->ditch = __atomic_load_n(&gc->ditch_mode, __ATOMIC_ACQUIRE);
    (void)qor_groomer_groom_leb(g, eb, urgent);
    g->ditch = 0;
  }
  qor_transition_state(&g->state, QOR_GRM_SHUTTING_DOWN, 0);
  qor_groomer_mark_stopped(g);
  return 0;
}
