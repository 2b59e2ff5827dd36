// LEB records, log order, unlinking and address advance of a data log.
#include "kernel/log/leb/qor_leb.h"

#include <cerrno>
#include <cstring>

#include "kernel/log/leb/qor_leb_seq_index.h"

#include "kernel/log/qor_log.h"
#include "kernel/log/stats/qor_leb_stats.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/kqor_mem.h"
#include "kernel/port/shim/vmalloc_esx.h"

// Keeps the LEBs that hold data as a doubly linked chain of 16-bit EB numbers inside an array of
// records indexed by EB. Init sizes the array and the range, relink builds the chain from sequence
// numbers already in the records, and append and unlink then edit it under `lock`, keeping
// leb_count and capacity_units in step. Address advance and publishing follow the same links. Free
// EBs use those links too, so a walk of the log has to start from an EB on the log order.
const char *qor_leb_func_name(uint32_t state) { return qor_leb_func_state_name(state); }
const char *qor_leb_proc_name(uint32_t state) { return qor_leb_proc_state_name(state); }

int qor_log_lebs_init(struct qor_log_lebs *lebs, struct qor_log *core, const char *dev_name,
                      const struct qor_log_layout *layout, const struct qor_log_info *info,
                      struct qor_eb_row *rows, uint32_t eb_span,
                      int (*usable)(void *ctx, uint16_t eb), void *ctx) {
  memset(lebs, 0, sizeof(*lebs));
  lebs->core = core;
  lebs->dev_name = dev_name;
  lebs->layout = *layout;
  if (info) lebs->info = *info;
  lebs->rows = rows;
  lebs->eb_span = eb_span;
  lebs->head = lebs->tail = lebs->free_head = lebs->free_tail = QOR_LEB_NONE;
  lebs->eb_usable = usable;
  lebs->usable_ctx = ctx;
  // A span of at most 65535 keeps the highest EB at 65534, clear of QOR_LEB_NONE. Failing here or
  // below leaves the record array null, which tells destroy that no lock was set up.
  if (eb_span < 2 || eb_span > QOR_LEB_NONE) return -EINVAL;
  // EB 0 is never part of a log: it stands for "none" in several walks.
  uint32_t first = QOR_LEB_NONE, last = 0;
  for (uint32_t eb = 1; eb < eb_span; eb++) {
    if (usable && !usable(ctx, (uint16_t)eb)) continue;
    if (first == QOR_LEB_NONE) first = eb;
    last = eb;
  }
  if (first == QOR_LEB_NONE) return -EINVAL;
  lebs->first_eb = (uint16_t)first;
  // The range spans holes: usable EBs 3, 4 and 9 give first_eb 3 and eb_count 7, so being in range
  // does not mean being usable.
  lebs->eb_count = (uint16_t)(last - first + 1);
  lebs->lebs = (struct qor_leb_record *)kqor_vmalloc(sizeof(struct qor_leb_record) * eb_span);
  if (!lebs->lebs) return -ENOMEM;
  memset(lebs->lebs, 0, sizeof(struct qor_leb_record) * eb_span);
  for (uint32_t eb = 0; eb < eb_span; eb++) {
    struct qor_leb_record *r = &lebs->lebs[eb];
    // A link left at zero would name EB 0 instead of ending the chain.
    r->next = r->prev = QOR_LEB_NONE;
    r->eb_note_pos = ~0ull;
    norwyn_init_spin(&r->bitmap_lock, "bitmap_data_lock");
  }
  norwyn_init_spin(&lebs->lock, "qor_leb");
  norwyn_init_spin(&lebs->cachebits, "cachebits");
  return 0;
}

// Both frees pass sizes computed from eb_span, so that field has to keep its init value until
// here.
void qor_log_lebs_destroy(struct qor_log_lebs *lebs) {
  qor_log_seq_index_free(lebs);
  if (lebs->lebs) {
    for (uint32_t eb = 0; eb < lebs->eb_span; eb++) norwyn_destroy_spin(&lebs->lebs[eb].bitmap_lock);
    kqor_vfree(lebs->lebs, sizeof(struct qor_leb_record) * lebs->eb_span);
    norwyn_destroy_spin(&lebs->lock);
    norwyn_destroy_spin(&lebs->cachebits);
  }
  lebs->lebs = nullptr;
}

uint32_t qor_log_eb_data_units(const struct qor_log_lebs *lebs, uint16_t eb) {
  if (eb >= lebs->eb_span || !lebs->rows) return 0;
  return qor_log_layout_data_units(&lebs->layout, lebs->rows[eb].usable_bytes);
}

uint64_t qor_log_eb_capacity(const struct qor_log_lebs *lebs, uint16_t eb) {
  if (eb >= lebs->eb_span || !lebs->rows) return 0;
  return qor_log_layout_capacity_units(&lebs->layout, lebs->rows[eb].usable_bytes);
}

// Must reject the same states as the first pass of the relink, or the second pass could link an EB
// that was not considered for head and tail.
static int linkable(uint32_t func) {
  return func != QOR_LEB_FUNC_RETIRED && func != QOR_LEB_FUNC_USELESS && func != QOR_LEB_FUNC_ERASED &&
         func != QOR_LEB_FUNC_CORRUPT;
}

// The first pass finds the lowest and highest sequence; the second repeatedly searches the range
// for the smallest sequence above the current one. Sequences 64, 192 and 128 on EBs 5, 6 and 7
// give the chain 5, 7, 6. The cost is the number of linked LEBs times the range.
int qor_relink_leb_headers(struct qor_log_lebs *lebs, int tolerant) {
  uint32_t corrupt = 0, foreign = 0;
  uint16_t head = QOR_LEB_NONE, tail = QOR_LEB_NONE;
  const uint32_t end = (uint32_t)lebs->first_eb + lebs->eb_count;
  for (uint32_t eb = lebs->first_eb; eb < end; eb++) {
    struct qor_leb_record *r = &lebs->lebs[eb];
    if (r->func_state == QOR_LEB_FUNC_RETIRED || r->func_state == QOR_LEB_FUNC_USELESS ||
        r->func_state == QOR_LEB_FUNC_ERASED)
      continue;
    if (r->func_state == QOR_LEB_FUNC_CORRUPT) {
      if (++corrupt >= 2) {
        // `tolerant` only silences the message here; a second CORRUPT LEB fails the relink either
        // way.
        if (!tolerant)
          kqor_print(KQOR_ERR_PREFIX "%s: Unable to relink log -- too many corrupt lebs\n",
                     kqor_dev_name(lebs->dev_name));
        lebs->head = head;
        lebs->tail = tail;
        return -EINVAL;
      }
      continue;
    }
    if (r->format_number != lebs->info.format_number) {
      foreign++;
      continue;
    }
    if (head == QOR_LEB_NONE || r->sequence < lebs->lebs[head].sequence) head = (uint16_t)eb;
    if (tail == QOR_LEB_NONE || r->sequence > lebs->lebs[tail].sequence) tail = (uint16_t)eb;
  }
  lebs->head = head;
  lebs->tail = tail;
  // A tolerant relink goes on without the foreign LEBs, which stay out of the chain and its
  // counts.
  if (foreign && !tolerant) {
    lebs->unsupported_format = 1;
    return -EINVAL;
  }
  lebs->leb_count = 0;
  lebs->capacity_units = 0;
  if (head == QOR_LEB_NONE) return 0;
  uint16_t cur = head;
  // Linked LEBs become CLOSED whatever state they were read with, so none of them is WRITING until
  // the next append.
  lebs->lebs[cur].func_state = QOR_LEB_FUNC_CLOSED;
  lebs->lebs[cur].prev = QOR_LEB_NONE;
  lebs->lebs[cur].next = QOR_LEB_NONE;
  lebs->leb_count = 1;
  lebs->capacity_units = qor_log_eb_capacity(lebs, cur);
  const uint64_t tail_seq = lebs->lebs[tail].sequence;
  while (cur != tail) {
    const uint64_t cur_seq = lebs->lebs[cur].sequence;
    uint16_t best = QOR_LEB_NONE;
    for (uint32_t eb = lebs->first_eb; eb < end; eb++) {
      const struct qor_leb_record *r = &lebs->lebs[eb];
      if (!linkable(r->func_state) || r->format_number != lebs->info.format_number) continue;
      // Of two LEBs with equal sequences only the lower EB is linked. The strict comparisons
      // choose it in both passes, so the walk still arrives at `tail`.
      if (r->sequence <= cur_seq || r->sequence > tail_seq) continue;
      if (best == QOR_LEB_NONE || r->sequence < lebs->lebs[best].sequence) best = (uint16_t)eb;
    }
    if (best == QOR_LEB_NONE) break; // cannot happen: the tail itself qualifies
    struct qor_leb_record *b = &lebs->lebs[best];
    b->func_state = QOR_LEB_FUNC_CLOSED;
    b->next = QOR_LEB_NONE;
    b->prev = cur;
    lebs->lebs[cur].next = best;
    lebs->leb_count++;
    lebs->capacity_units += qor_log_eb_capacity(lebs, best);
    cur = best;
  }
  return 0;
}

// Takes the lock itself, unlike qor_log_take_erased_eb, which must already have removed `eb` from
// the free list because its links are overwritten here.
int qor_log_append_leb(struct qor_log_lebs *lebs, uint16_t eb) {
  if (!qor_log_in_range(lebs, eb)) return -EINVAL;
  norwyn_spin_lock(&lebs->lock);
  struct qor_leb_record *r = &lebs->lebs[eb];
  if (r->func_state != QOR_LEB_FUNC_ERASED) {
    norwyn_spin_unlock(&lebs->lock);
    return -EIO;
  }
  const uint16_t old = lebs->tail;
  if (old != QOR_LEB_NONE) {
    struct qor_leb_record *o = &lebs->lebs[old];
    // Records how many units the old tail held valid at the moment it stopped being the tail.
    __atomic_store_n(&o->closed_units, __atomic_load_n(&o->valid_units, __ATOMIC_RELAXED), __ATOMIC_RELAXED);
    if (o->func_state == QOR_LEB_FUNC_WRITING) o->func_state = QOR_LEB_FUNC_CLOSED;
    o->next = eb;
  } else {
    lebs->head = eb;
  }
  r->func_state = QOR_LEB_FUNC_WRITING;
  r->prev = old;
  r->next = QOR_LEB_NONE;
  // A tail at 192 gives the new LEB 256. Taking the number from the tail keeps sequences rising
  // along the chain, which the sequence index search depends on.
  r->sequence = old != QOR_LEB_NONE ? lebs->lebs[old].sequence + QOR_LEB_SEQ_STEP : QOR_LEB_SEQ_STEP;
  r->format_number = lebs->info.format_number;
  lebs->tail = eb;
  lebs->leb_count++;
  lebs->capacity_units += qor_log_eb_capacity(lebs, eb);
  norwyn_spin_unlock(&lebs->lock);
  return 0;
}

// `eb` must be on the log order, since the counts are lowered without looking for it in the chain.
// Its state and sequence are left as they were.
int qor_log_unlink_leb(struct qor_log_lebs *lebs, uint16_t eb) {
  if (eb == 0 || eb == QOR_LEB_NONE || !qor_log_in_range(lebs, eb)) {
    kqor_print(KQOR_ERR_PREFIX "%s: invalid LEB %u (valid range %u-%u).\n", kqor_dev_name(lebs->dev_name),
               (unsigned)eb, (unsigned)lebs->first_eb, (unsigned)(lebs->first_eb + lebs->eb_count - 1));
    return -EINVAL;
  }
  norwyn_spin_lock(&lebs->lock);
  struct qor_leb_record *r = &lebs->lebs[eb];
  const uint16_t p = r->prev, n = r->next;
  if (p != QOR_LEB_NONE && qor_log_in_range(lebs, p)) lebs->lebs[p].next = n;
  if (n != QOR_LEB_NONE && qor_log_in_range(lebs, n)) lebs->lebs[n].prev = p;
  if (lebs->head == eb) lebs->head = n;
  if (lebs->tail == eb) lebs->tail = p;
  if (lebs->leb_count) lebs->leb_count--;
  lebs->capacity_units -= qor_log_eb_capacity(lebs, eb);
  r->next = r->prev = QOR_LEB_NONE;
  // Read under the lock because the chain may change once it is released; it serves only the
  // failure message below.
  const uint64_t append_seq = lebs->tail != QOR_LEB_NONE ? lebs->lebs[lebs->tail].sequence : ~0ull;
  norwyn_spin_unlock(&lebs->lock);
  if (lebs->stats) {
    // The reset runs after the spinlock is dropped. When it fails, its error is returned with the
    // LEB already out of the chain, so the unlink must not be repeated.
    int rc = qor_leb_stats_reset(lebs->stats, eb);
    if (rc) {
      kqor_print(KQOR_ERR_PREFIX "%s: failed to clear digest for EB %d. (%d)\n", kqor_dev_name(lebs->dev_name),
                 eb, rc);
      kqor_print(KQOR_ERR_PREFIX "%s: seq no: %lu append seq no: %lu\n", kqor_dev_name(lebs->dev_name),
                 (unsigned long)r->sequence, (unsigned long)append_seq);
      return rc;
    }
  }
  return 0;
}

uint64_t qor_log_capacity(const struct qor_log_lebs *lebs) {
  const uint64_t c = lebs->capacity_units + lebs->free_units;
  const uint32_t sector = lebs->layout.sector_size;
  if (lebs->layout.fast_rescan != 1 || sector <= 8) return c;
  // Undoes the 8 bytes per unit that the layout took off each EB's capacity. With 512-byte
  // sectors, 1024 data units count as 1008, and 1008 * 512 / 504 is 1024 again. Sectors of 8 bytes
  // or less return early, as the divisor would be zero or wrap.
  return c * sector / (sector - 8);
}

uint32_t qor_log_used_lebs(const struct qor_log_lebs *lebs) { return lebs->leb_count; }
uint32_t qor_log_total_lebs(const struct qor_log_lebs *lebs) { return lebs->leb_count + lebs->erased_count; }

void qor_log_count_usable_lebs(const struct qor_log_lebs *lebs, uint32_t *usable, uint32_t *total,
                               uint32_t *used) {
  uint32_t n = 0;
  const uint32_t end = (uint32_t)lebs->first_eb + lebs->eb_count;
  // `usable` is counted from states over the whole range, the other two from the list counters. A
  // CORRUPT LEB skipped by the relink therefore counts as usable but not in `total`.
  for (uint32_t eb = lebs->first_eb; eb < end; eb++)
    if (qor_leb_usable_state(lebs->lebs[eb].func_state)) n++;
  if (usable) *usable = n;
  if (total) *total = lebs->erased_count + lebs->leb_count;
  if (used) *used = lebs->leb_count;
}

// For an EB on the free list this answers with its free-list neighbour, because the links are
// shared.
uint16_t qor_log_next_eb(const struct qor_log_lebs *lebs, uint16_t eb) {
  if (!qor_log_in_range(lebs, eb)) return QOR_LEB_NONE;
  return lebs->lebs[eb].next;
}
uint16_t qor_log_prev_eb(const struct qor_log_lebs *lebs, uint16_t eb) {
  if (!qor_log_in_range(lebs, eb)) return QOR_LEB_NONE;
  return lebs->lebs[eb].prev;
}

// `*next` is written before any check, so both error returns leave 65535 in it; `*start` is
// written only on success.
int qor_log_channel_next_eb(const struct qor_log_lebs *lebs, uint16_t eb, uint16_t *next, uint32_t *start) {
  *next = QOR_LEB_NONE;
  if (!lebs || !lebs->lebs) return -EINVAL;
  const uint16_t n = qor_log_next_eb(lebs, eb);
  if (n == QOR_LEB_NONE) return -EIO;
  *next = n;
  if (start) *start = lebs->layout.opener_area;
  return 0;
}

// With stride 101 and 100 units per EB, address 414 is EB 3, unit 95. Advancing by 10 gives unit
// 105, which is 5 units into the successor; if that is EB 7, the result is 16 + 707 + 5 = 728.
uint64_t qor_log_lebs_addr_advance(const struct qor_log_lebs *lebs, uint64_t addr, uint64_t n) {
  if (addr < 16) return addr;
  const uint64_t stride = lebs->layout.stride;
  uint64_t eb = (addr - 16) / stride, rest = (addr - 16) % stride + n;
  if (eb >= lebs->eb_span) return ~0ull;
  uint64_t u = qor_log_eb_data_units(lebs, (uint16_t)eb);
  if (rest < u) return addr + n;
  // Equality moves on too, since unit `u` is already the successor's first. An EB without data
  // units is passed over, and landing exactly at the end of the tail gives all ones.
  while (rest >= u) {
    rest -= u;
    uint16_t next = lebs->lebs[eb].next;
    if (next == QOR_LEB_NONE || next >= lebs->eb_span) return ~0ull;
    eb = next;
    u = qor_log_eb_data_units(lebs, (uint16_t)eb);
  }
  return 16 + stride * eb + rest;
}

void qor_log_lebs_publish_order(struct qor_log_lebs *lebs) {
  struct qor_log *core = lebs->core;
  if (!core || !core->next_eb || !core->leb_seq) return;
  uint32_t span = (uint32_t)core->first_eb + core->eb_count;
  // The span is cut to what both the core's range and the record array cover, as the loops below
  // index both.
  if (span > lebs->eb_span) span = lebs->eb_span;
  // Clearing first keeps EBs that have left the log order from showing an old successor or
  // sequence.
  for (uint32_t eb = 0; eb < span; eb++) {
    core->next_eb[eb] = QOR_LEB_NONE;
    core->leb_seq[eb] = 0;
  }
  // Only the log order: the free list uses the same links.
  uint32_t n = 0;
  // The leb_count bound ends the walk even if the links do not reach QOR_LEB_NONE.
  for (uint16_t eb = lebs->head; eb != QOR_LEB_NONE && eb < span && n < lebs->leb_count; eb = lebs->lebs[eb].next, n++) {
    const uint16_t next = lebs->lebs[eb].next;
    core->next_eb[eb] = next < span ? next : QOR_LEB_NONE;
    core->leb_seq[eb] = lebs->lebs[eb].sequence;
  }
}
