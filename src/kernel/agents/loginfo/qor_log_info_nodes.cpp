// The log's information nodes; see qor_log_info_nodes.h.
#include "kernel/agents/loginfo/qor_log_info_nodes.h"

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "kernel/agents/gc/qor_gc.h"
#include "kernel/agents/gc/qor_gc_info.h"
#include "kernel/agents/scanner/qor_scanner_info.h"
#include "kernel/core/kqor_info.h"
#include "kernel/log/object/qor_log_state.h"
#include "kernel/log/qor_log.h"
#include "kernel/log/vbm/qor_vbm.h"
#include "kernel/port/shim/kqor_mem.h"
#include "kernel/qor-lrbtree/qor_mdtree.h"

// Publishes a device's log statistics as a tree of information nodes and formats their texts when
// they are read. Setup copies the source into one heap object, builds the directories and hands
// that object to the text and table callbacks, which cast it back to reach the log, the trees and
// the counters. The LEB tables walk the live records by position, while the trim table walks a
// private copy taken under the lock. Reads of the interval counters also move a base stored in the
// object. Teardown removes the nodes before it frees the object they point to.
struct qor_log_info_nodes {
  qor_log_info_source src;
  kqor_info_node *dev_dir;
  kqor_info_node *discard;
  kqor_info_node *lrbtree;
  kqor_info_node *log_dir;
  qor_gc_info *groomer;
  qor_scanner_info *scanner;
  // Starts as zeros, so the first interval read shows the totals since the counters began.
  uint64_t interval_base[8];
};

namespace {

// Shared parent of the device directories. It stays null when there is no information root, and
// device setup is then refused.
kqor_info_node *g_qor_dir = nullptr;

qor_log_info_nodes *of(void *data) { return static_cast<qor_log_info_nodes *>(data); }
qor_log_lebs *lebs_of(void *data) { return &of(data)->src.log->lebs; }

int show_used(void *d, uint32_t, kqor_info_data *h) {
  kqor_info_printf(h, "%d\n", int(qor_log_used_lebs(lebs_of(d))));
  return 0;
}
int show_free(void *d, uint32_t, kqor_info_data *h) {
  kqor_info_printf(h, "%d\n", int(lebs_of(d)->erased_count));
  return 0;
}
int show_total(void *d, uint32_t, kqor_info_data *h) {
  const qor_log_lebs *l = lebs_of(d);
  kqor_info_printf(h, "%d\n", int(qor_log_used_lebs(l) + l->erased_count));
  return 0;
}
int show_static(void *d, uint32_t, kqor_info_data *h) {
  const qor_log_layout *ly = &lebs_of(d)->layout;
  // The third number is the unit size less one sector: 4096 and 512 give 3584.
  kqor_info_printf(h, "%u %u %u\n", ly->unit_size, ly->sector_size, ly->unit_size - ly->sector_size);
  return 0;
}
// Backs "leb_stats_hdr", which exists but reads as empty text.
int show_nothing(void *, uint32_t, kqor_info_data *) { return 0; }

int show_stats(void *d, uint32_t, kqor_info_data *h) {
  qor_log *log = of(d)->src.log;
  const qor_log_lebs *l = &log->lebs;
  const qor_log_layout *ly = &l->layout;
  // A unit size of 0 would divide by zero below.
  const uint64_t unit = ly->unit_size ? ly->unit_size : 1;
  uint64_t used = 0, valid = 0, invalid = 0, overhead_index = 0;
  // The index is 32 bits wide, so the loop can end even where a 16-bit EB number would wrap;
  // eb_span bounds it as well as the count.
  for (uint32_t i = l->first_eb; i < uint32_t(l->first_eb) + l->eb_count && i < l->eb_span; i++) {
    const uint16_t eb = uint16_t(i);
    const qor_leb_record *r = &l->lebs[eb];
    uint64_t closed = __atomic_load_n(&r->closed_units, __ATOMIC_RELAXED);
    const uint64_t v = __atomic_load_n(&r->valid_units, __ATOMIC_RELAXED);
    // The two counts are read one after the other without a lock, so valid can be ahead. Raising
    // closed keeps the unsigned difference from wrapping: closed 10 and valid 12 give 0 invalid.
    if (closed < v) closed = v;
    valid += v;
    invalid += closed - v;
    const uint32_t f = __atomic_load_n(&r->func_state, __ATOMIC_RELAXED);
    // Only EBs being written or closed add their capacity to used, whereas valid and invalid are
    // summed over the whole range.
    if (f == QOR_LEB_FUNC_WRITING || f == QOR_LEB_FUNC_CLOSED) used += qor_log_eb_capacity(l, eb);
    // Eight bytes per unit, rounded up to whole sectors for each EB: 1000 units with 512-byte
    // sectors need 8000 bytes, hence 16.
    if (ly->fast_rescan == 1 && ly->sector_size)
      overhead_index += (8ull * ly->units_per_eb + ly->sector_size - 1) / ly->sector_size;
  }
  const uint64_t free_units = l->free_units;
  const uint64_t total = used + free_units;
  const uint64_t raw_all = uint64_t(ly->eb_bytes) * l->eb_count / unit;
  const uint64_t raw = raw_all > total ? raw_all - total : 0;
  const uint64_t overhead = (uint64_t(ly->opener_area) + ly->footer_area) * l->eb_count / unit + overhead_index;
  // Signed, because the parts are read at different moments and may add up to more than used; a
  // negative rest is printed as 0.
  const int64_t rest = int64_t(used) - int64_t(valid) - int64_t(invalid) - int64_t(overhead);
  kqor_info_printf(h, "%s %lu %lu %lu %lu %lu %lu %lu %lu\n", "0.1", (unsigned long)total, (unsigned long)raw,
                   (unsigned long)used, (unsigned long)free_units, (unsigned long)overhead, (unsigned long)invalid,
                   (unsigned long)valid, (unsigned long)(rest > 0 ? rest : 0));
  const qor_gc *gc = of(d)->src.gc;
  // 65535 stands in for the active EB when the source has no gc.
  kqor_info_printf(h, "groomEB %u state %u flags 0x%x.\n", gc ? unsigned(gc->active_eb) : 65535u,
                   unsigned(qor_log_state_of(log)), unsigned(__atomic_load_n(&log->flags, __ATOMIC_RELAXED)));
  return 0;
}

// One row of the LEB tables.
void leb_row(kqor_info_data *h, const qor_log_lebs *l, uint16_t eb) {
  const qor_leb_record *r = &l->lebs[eb];
  // Rows are numbered from the log's first EB, not by the raw EB number.
  const uint32_t index = eb - l->first_eb;
  const uint32_t f = __atomic_load_n(&r->func_state, __ATOMIC_RELAXED);
  // An EB in the unknown state still gets a row, of dashes, so the table by EB has no gaps in its
  // numbering.
  if (f == QOR_LEB_FUNC_UNKNOWN) {
    kqor_info_printf(h, "%5d ----- ----- -------- -------- -------- -------- ---------- ---------- ----- ----------\n",
                     int(index));
    return;
  }
  const qor_log_layout *ly = &l->layout;
  const uint32_t u = qor_log_eb_data_units(l, eb);
  const uint32_t reduced = uint32_t(qor_log_eb_capacity(l, eb));
  uint32_t closed = __atomic_load_n(&r->closed_units, __ATOMIC_RELAXED);
  const uint32_t valid = __atomic_load_n(&r->valid_units, __ATOMIC_RELAXED);
  // Same guard as in show_stats: the counts may be read out of step, and closed - valid must not
  // wrap.
  if (closed < valid) closed = valid;
  // Wear counts as 0 when there is no row table or the EB lies outside it.
  const uint32_t wear = l->rows && eb < l->eb_span ? (l->rows[eb].flags & QOR_EB_ROW_WORN) : 0;
  // Differences are clamped at 0 rather than wrapped. With 1000 data units, a capacity of 950, 900
  // closed and 600 valid, the row shows 100 not closed, 50 lost to the reduced capacity, 300
  // invalid and 50 still to fill.
  kqor_info_printf(h, "%s %5u %8lu %5u %5u %10u %10u %10u %10u %10u %10u %10u %10u %10u %10u %2u\n", "0.1", index,
                   (unsigned long)r->sequence, unsigned(r->prev), unsigned(r->next), u, ly->units_per_eb - u,
                   u - (closed < u ? closed : u), closed, u - (reduced < u ? reduced : u), valid, closed - valid,
                   reduced > closed ? reduced - closed : 0u, f, __atomic_load_n(&r->proc_state, __ATOMIC_RELAXED),
                   wear ? 1u : 0u);
}

// Sequence positions are 1000 + index; the iterator is the EB (+1 so that
// it is never null).
void *by_eb_start(void *d, int64_t *pos, kqor_info_data *) {
  const qor_log_lebs *l = lebs_of(d);
  // With a first EB of 2, position 1003 gives index 3, EB 5 and iterator 6. Positions below 1000
  // are pulled up to the first row, and an index at eb_count ends the table.
  const int64_t i = *pos < 1000 ? 0 : *pos - 1000;
  if (*pos < 1000) *pos = 1000;
  if (i >= l->eb_count) return nullptr;
  return reinterpret_cast<void *>(uintptr_t(l->first_eb + i) + 1);
}
void *by_eb_next(void *d, void *, int64_t *pos) {
  ++*pos;
  return by_eb_start(d, pos, nullptr);
}
// The iterators are plain numbers and no lock is held between rows, so there is nothing to
// release.
void seq_stop(void *, void *, kqor_info_data *) {}
int seq_show(void *d, void *it, kqor_info_data *h) {
  leb_row(h, lebs_of(d), uint16_t(reinterpret_cast<uintptr_t>(it) - 1));
  return 0;
}

void *by_seq_start(void *d, int64_t *pos, kqor_info_data *) {
  const qor_log_lebs *l = lebs_of(d);
  if (*pos < 1000) *pos = 1000;
  uint16_t eb = l->leb_count ? l->head : QOR_LEB_NONE;
  // Position p starts p links after the head; the walk is bounded by the
  // log's LEB count, so a broken link cannot loop.
  for (int64_t k = 0; k < *pos - 1000 && eb != QOR_LEB_NONE; k++) {
    // With 3 LEBs, position 1002 follows two links to the last one; for position 1003 the third
    // step sets the end mark instead of following a link.
    if (k + 1 >= int64_t(l->leb_count)) eb = QOR_LEB_NONE;
    else eb = l->lebs[eb].next;
  }
  if (eb == QOR_LEB_NONE || eb >= l->eb_span || *pos - 1000 >= int64_t(l->leb_count)) return nullptr;
  return reinterpret_cast<void *>(uintptr_t(eb) + 1);
}
// Ignores the iterator and walks again from the head, so no link is kept between rows. The cost
// grows with the square of the row count, and a list that changes during a read can repeat or skip
// rows.
void *by_seq_next(void *d, void *, int64_t *pos) {
  ++*pos;
  return by_seq_start(d, pos, nullptr);
}

const kqor_info_seq_ops kByEb = {by_eb_start, by_eb_next, seq_stop, seq_show};
const kqor_info_seq_ops kBySeq = {by_seq_start, by_seq_next, seq_stop, seq_show};

// ---- "ptrim_stats": the bitmap write list, from a snapshot ----
struct ptrim_entry {
  uint16_t eb;
  uint64_t sequence;
  uint64_t position;  // where the EB's bitmap record is current up to
};
// One heap block that is both the iterator and the data of a reading; the entries run on past the
// declared array of one, up to `capacity`.
struct ptrim_snapshot {
  uint32_t count;     // entries
  uint32_t capacity;
  uint32_t at;        // the row being shown; count: the closing lines
  uint32_t mid;       // first entry at or past the threshold (count: none)
  uint16_t mid_eb;
  uint64_t threshold; // the writer's target
  ptrim_entry entry[1];
};

size_t snapshot_bytes(uint32_t capacity) {
  // Room for one entry is kept even at capacity 0, matching the declared array.
  return offsetof(ptrim_snapshot, entry) + sizeof(ptrim_entry) * (capacity ? capacity : 1);
}

void snapshot_free(ptrim_snapshot *s) {
  // The size passed here must equal the allocated one, so it comes from `capacity`; `count` may be
  // smaller.
  if (s) kqor_free(s, snapshot_bytes(s->capacity));
}

// Allocated before "qor_leb" is taken, for the LEB count seen; taken again
// when the log grew meanwhile.
ptrim_snapshot *snapshot_take(qor_vbm *vbm) {
  qor_log_lebs *l = vbm->lebs;
  // A log that outgrows the allocation eight times in a row ends in null, the same answer as a
  // failed allocation.
  for (int tries = 0; tries < 8; tries++) {
    const uint32_t cap = __atomic_load_n(&l->leb_count, __ATOMIC_RELAXED);
    auto *s = static_cast<ptrim_snapshot *>(kqor_malloc(snapshot_bytes(cap)));
    if (!s) return nullptr;
    std::memset(s, 0, snapshot_bytes(cap));
    // Stored before the first path that can free the block, because snapshot_free takes the size
    // from it.
    s->capacity = cap;
    norwyn_spin_lock(&l->lock);
    // Checked again under the lock: if 10 LEBs were seen and there are now 12, the block is too
    // small, so it is freed outside the lock and a larger one is tried.
    if (l->leb_count > cap) {
      norwyn_spin_unlock(&l->lock);
      snapshot_free(s);
      continue;
    }
    // Copied in the same lock hold as the list, so the mark found below fits the rows it is shown
    // with.
    s->threshold = vbm->target;
    s->mid_eb = QOR_LEB_NONE;
    uint16_t eb = vbm->list_head;
    // The bound on `count` keeps the copy inside the block and also ends a list that links back
    // into itself.
    while (eb != QOR_VBM_NO_EB && eb < l->eb_span && s->count < cap) {
      ptrim_entry *e = &s->entry[s->count++];
      e->eb = eb;
      e->sequence = l->lebs[eb].sequence;
      e->position = vbm->leb[eb].media_pos;
      eb = vbm->leb[eb].list_next;
    }
    norwyn_spin_unlock(&l->lock);
    // The search works on the copy and needs no lock. Positions 10, 20, 30 with a threshold of 20
    // give mid 1; when no entry reaches the threshold, mid stays at count and mid_eb at
    // QOR_LEB_NONE.
    s->mid = s->count;
    for (uint32_t i = 0; i < s->count; i++)
      if (s->entry[i].position >= s->threshold) {
        s->mid = i;
        s->mid_eb = s->entry[i].eb;
        break;
      }
    return s;
  }
  return nullptr;
}

void *ptrim_start(void *d, int64_t *pos, kqor_info_data *) {
  qor_vbm *vbm = of(d)->src.vbm;
  // Only position 0 takes a snapshot; a start at a later position ends the listing, as the earlier
  // snapshot is not kept to resume from.
  if (*pos != 0 || !vbm) return nullptr;
  return snapshot_take(vbm);
}
// One row per entry, then the closing lines; a position past them frees
// the snapshot.
void *ptrim_next(void *, void *it, int64_t *pos) {
  auto *s = static_cast<ptrim_snapshot *>(it);
  ++*pos;
  // With 3 entries, `at` runs through 0, 1 and 2 for the rows and 3 for the closing lines; 4 frees
  // the block.
  if (++s->at > s->count) {
    snapshot_free(s);
    return nullptr;
  }
  return s;
}
// Frees the snapshot of a reading that stops early. After a complete one it relies on being handed
// the null ptrim_next returned, which snapshot_free ignores.
void ptrim_stop(void *, void *it, kqor_info_data *) { snapshot_free(static_cast<ptrim_snapshot *>(it)); }
int ptrim_show(void *, void *it, kqor_info_data *h) {
  const auto *s = static_cast<const ptrim_snapshot *>(it);
  if (s->at < s->count) {
    const ptrim_entry *e = &s->entry[s->at];
    kqor_info_printf(h, "%4d %4u 0x%-12lx 0x%-12lx%s\n", int(s->at), unsigned(e->eb), (unsigned long)e->sequence,
                     (unsigned long)e->position, s->at == s->mid ? "<===" : "");
    return 0;
  }
  // The two ends of the list are taken as min and max without a search, so they are the true
  // extremes only while the list is ordered by position.
  const uint64_t lo = s->count ? s->entry[0].position : 0, hi = s->count ? s->entry[s->count - 1].position : 0;
  kqor_info_printf(h, "Log size: %u, min 0x%-12lxmax 0x%-12lx\n", s->count, (unsigned long)lo, (unsigned long)hi);
  kqor_info_printf(h, "Mid mark pos: %u, within LEB %u time 0x%-12lx\n", s->mid, unsigned(s->mid_eb),
                   (unsigned long)s->threshold);
  return 0;
}
const kqor_info_seq_ops kPtrim = {ptrim_start, ptrim_next, ptrim_stop, ptrim_show};

int show_prealloc(void *d, uint32_t, kqor_info_data *h) {
  (void)d;
  kqor_info_printf(h, "%lu\n", 0ul);
  return 0;
}

int show_phys_usage(void *d, uint32_t, kqor_info_data *h) {
  qor_mdtree *md = of(d)->src.md;
  if (md) kqor_info_printf(h, "%lu\n", (unsigned long)qor_mdtree_mapped_sectors(md));
  else kqor_info_printf(h, "Unknown\n");
  return 0;
}

int show_data_device(void *d, uint32_t, kqor_info_data *h) {
  kqor_info_printf(h, "%s\n", of(d)->src.data_device ? of(d)->src.data_device : "");
  return 0;
}

void counters(qor_log_info_nodes *n, uint64_t v[8]) {
  std::memset(v, 0, 8 * sizeof(uint64_t));
  if (n->src.request_counters) n->src.request_counters(n->src.ctx, v);
  // Columns 3 and 7 are cleared after the callback, so they print as 0 whatever it left there.
  // Without a callback the whole row is 0.
  v[3] = v[7] = 0;
}

void print_counters(kqor_info_data *h, const uint64_t v[8]) {
  kqor_info_printf(h, "%lu %lu %lu %lu   %lu %lu %lu %lu\n", (unsigned long)v[0], (unsigned long)v[1],
                   (unsigned long)v[2], (unsigned long)v[3], (unsigned long)v[4], (unsigned long)v[5],
                   (unsigned long)v[6], (unsigned long)v[7]);
}

int show_requests(void *d, uint32_t, kqor_info_data *h) {
  uint64_t v[8];
  counters(of(d), v);
  print_counters(h, v);
  return 0;
}

int show_interval(void *d, uint32_t, kqor_info_data *h) {
  qor_log_info_nodes *n = of(d);
  uint64_t v[8], diff[8];
  counters(n, v);
  // A base of 100 and a current value of 140 print 40, and 140 becomes the next base.
  for (int i = 0; i < 8; i++) diff[i] = v[i] - n->interval_base[i];
  // The tree renders a text twice (size, then the bytes): only a rendering
  // into a buffer moves the base.
  if (h->buffer) std::memcpy(n->interval_base, v, sizeof v);
  print_counters(h, diff);
  return 0;
}

int make_discard(qor_log_info_nodes *n) {
  if (kqor_info_create_dir(n->dev_dir, "discard", &n->discard) != 0) {
    n->discard = nullptr;
    // A missing directory is tolerated, but a failure to create an entry inside it is returned and
    // makes the whole setup fail.
    return 0;
  }
  int rc = 0;
  // A null pointer simply leaves its entry out. The const is cast away only to fit the creating
  // call; the mode 0444 offers the value for reading.
  if (n->src.discard_count)
    rc = kqor_info_create_var(n->discard, "count", KQOR_INFO_U64, 0444, const_cast<uint64_t *>(n->src.discard_count), 8);
  if (!rc && n->src.discard_sectors)
    rc = kqor_info_create_var(n->discard, "sectors", KQOR_INFO_U64, 0444, const_cast<uint64_t *>(n->src.discard_sectors),
                              8);
  if (!rc && n->src.enable_discard)
    rc = kqor_info_create_var(n->discard, "enable", KQOR_INFO_U32, 0444, const_cast<uint32_t *>(n->src.enable_discard),
                              4);
  if (!rc) rc = kqor_info_create_text(n->discard, "phys_usage", 0444, show_phys_usage, n);
  return rc;
}

int make_log_dir(qor_log_info_nodes *n) {
  // An unnamed log gets the directory name "data". The first error stops the chain, and what was
  // already created is left for the caller to tear down.
  int rc = kqor_info_create_dir(n->dev_dir, n->src.log->name[0] ? n->src.log->name : "data", &n->log_dir);
  if (!rc) rc = kqor_info_create_text(n->log_dir, "used_lebs", 0444, show_used, n);
  if (!rc) rc = kqor_info_create_text(n->log_dir, "free_lebs", 0444, show_free, n);
  if (!rc) rc = kqor_info_create_text(n->log_dir, "total_lebs", 0444, show_total, n);
  if (!rc) rc = kqor_info_create_text(n->log_dir, "stats", 0444, show_stats, n);
  if (!rc) rc = kqor_info_create_text(n->log_dir, "stats_static", 0444, show_static, n);
  if (!rc) rc = kqor_info_create_text(n->log_dir, "leb_stats_hdr", 0444, show_nothing, n);
  if (!rc) rc = kqor_info_create_seqf(n->log_dir, "leb_stats", 0444, &kByEb, n);
  if (!rc) rc = kqor_info_create_seqf(n->log_dir, "leb_stats_by_seq", 0444, &kBySeq, n);
  // `enabled` is looked at only here, so a bitmap enabled after setup gets no table.
  if (!rc && n->src.vbm && n->src.vbm->enabled)
    rc = kqor_info_create_seqf(n->log_dir, "ptrim_stats", 0444, &kPtrim, n);
  if (!rc) rc = kqor_info_create_text(n->log_dir, "prealloc_unused", 0444, show_prealloc, n);
  if (!rc && n->src.gc) rc = qor_gc_info_create(n->log_dir, n->src.gc, &n->groomer);
  if (!rc && n->src.gc) rc = qor_scanner_info_setup(n->log_dir, n->src.gc, &n->scanner);
  return rc;
}

}  // namespace

int qor_log_info_module_init(void) {
  kqor_info_node *root = kqor_info_get_root();
  // A missing root counts as success, and a repeated call keeps the existing directory.
  if (!root || g_qor_dir) return 0;
  return kqor_info_create_dir(root, "qor", &g_qor_dir);
}

void qor_log_info_module_exit(void) {
  if (g_qor_dir) kqor_info_remove_node(&g_qor_dir);
  g_qor_dir = nullptr;
}

int qor_log_info_setup(const struct qor_log_info_source *src, struct qor_log_info_nodes **out) {
  *out = nullptr;
  if (!src || !src->log || !src->device_name) return -EINVAL;
  if (!g_qor_dir) return -ENOENT;
  auto *n = static_cast<qor_log_info_nodes *>(kqor_malloc(sizeof(qor_log_info_nodes)));
  if (!n) return -ENOMEM;
  std::memset(n, 0, sizeof(*n));
  // A shallow copy: the struct may go out of scope after setup, but what its pointers refer to may
  // not.
  n->src = *src;
  int rc = kqor_info_create_dir(g_qor_dir, src->device_name, &n->dev_dir);
  if (rc) {
    // Only the object exists at this point, so it is freed directly; later failures go through
    // teardown.
    kqor_free(n, sizeof(*n));
    return rc;
  }
  rc = make_discard(n);
  if (!rc) {
    rc = kqor_info_create_dir(n->dev_dir, "lrbtree", &n->lrbtree);
    // Cleared so that teardown does not try to remove a directory that was never made.
    if (rc) n->lrbtree = nullptr;
    else if (src->md) rc = qor_mdtree_create_info(n->lrbtree, src->md);
  }
  if (!rc) rc = make_log_dir(n);
  if (!rc) rc = kqor_info_create_text(n->dev_dir, "data_device", 0444, show_data_device, n);
  if (!rc) rc = kqor_info_create_text(n->dev_dir, "request_stats", 0444, show_requests, n);
  if (!rc) rc = kqor_info_create_text(n->dev_dir, "interval_request_stats", 0444, show_interval, n);
  if (rc) {
    // Works on a half-built object because the memset above left the handles not yet created null.
    // It clears only the local pointer; the caller's was set to null on entry.
    qor_log_info_teardown(&n);
    return rc;
  }
  *out = n;
  return 0;
}

void qor_log_info_teardown(struct qor_log_info_nodes **pn) {
  qor_log_info_nodes *n = *pn;
  if (!n) return;
  // The groomer and scanner nodes were created inside log_dir, so they go before it, and the
  // device directory goes last as parent of the rest.
  qor_gc_info_remove(&n->groomer);
  qor_scanner_info_teardown(&n->scanner);
  if (n->log_dir) kqor_info_remove_node(&n->log_dir);
  if (n->lrbtree) kqor_info_remove_node(&n->lrbtree);
  if (n->discard) kqor_info_remove_node(&n->discard);
  if (n->dev_dir) kqor_info_remove_node(&n->dev_dir);
  // Freed only after the nodes are gone, since their callbacks receive this object as data.
  kqor_free(n, sizeof(*n));
  *pn = nullptr;
}

kqor_info_node *qor_log_info_device_dir(const qor_log_info_nodes *nodes) { return nodes ? nodes->dev_dir : nullptr; }
