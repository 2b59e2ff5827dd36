// The sorted replay of a rescan: records, radix sort and the sweep that
// turns them into tree extents.
#include "kernel/log/rsort/qor_rsort.h"

#include <cerrno>
#include <cstring>

#include "kernel/log/bitmap/qor_log_vbm.h"
#include "kernel/log/bitmap/qor_sparse_bitmap.h"
#include "kernel/log/digest/qor_digest.h"
#include "kernel/log/leb/qor_leb_seq_index.h"
#include "kernel/log/qor_log.h"
#include "kernel/port/shim/kqor_mem.h"
#include "kernel/port/shim/kqor_sync.h"
#include "kernel/port/shim/vmalloc_esx.h"

#define RSORT_COUNTS_BYTES (3u * 65536u * 4u)
#define RSORT_LEAF_RECORDS 256u

// One record of the sweep's working set: a record that covers the sweep
// position or did so (removed lazily when it comes to the top).
struct rsort_item {
  int64_t rank; // data: position - key (position at sector s = rank + s); trims: the position
  uint64_t key, end, pos;
  uint32_t index;
};
// A max-heap by (rank, index).
struct rsort_heap {
  struct rsort_item *item;
  uint32_t count;
  uint32_t room;
};
// Data records decide their sectors by rank (the same order at every
// sector both cover); trims by their one position, which holds for every
// sector they name.
struct qor_rsort_active {
  struct rsort_heap data;
  struct rsort_heap trims;
};

static inline struct qor_rsort_record *rec(const struct qor_sparse_bitmap *s, uint64_t i) {
  return (struct qor_rsort_record *)qor_sparse_table_elem(s, i);
}

static void free_heap(struct rsort_heap *h) {
  if (h->item) kqor_vfree(h->item, (size_t)h->room * sizeof(struct rsort_item));
  h->item = nullptr;
  h->count = h->room = 0;
}

static void free_active(struct qor_rsort *rs) {
  struct qor_rsort_active *a = rs->active;
  if (!a) return;
  free_heap(&a->data);
  free_heap(&a->trims);
  kqor_free(a, sizeof(*a));
  rs->active = nullptr;
}

int qor_rsort_create(struct qor_rsort **out, uint64_t records, struct qor_log *log, void *owner) {
  *out = nullptr;
  struct qor_rsort *rs = (struct qor_rsort *)kqor_malloc(sizeof(*rs));
  if (!rs) return -ENOMEM;
  memset(rs, 0, sizeof(*rs));
  rs->log = log;
  rs->owner = owner;
  rs->max_records = (uint32_t)(records < QOR_RSORT_MAX_RECORDS ? records : QOR_RSORT_MAX_RECORDS) + 2;
  rs->capacity = ((uint64_t)rs->max_records + QOR_RSORT_CHUNK - 1) / QOR_RSORT_CHUNK * QOR_RSORT_CHUNK;
  rs->counts = (uint32_t *)kqor_vmalloc(RSORT_COUNTS_BYTES);
  int r = rs->counts ? 0 : -ENOMEM;
  if (!r) {
    memset(rs->counts, 0, RSORT_COUNTS_BYTES);
    r = qor_log_seq_index_build(&log->lebs);
  }
  if (!r) r = qor_sparse_table_create(&rs->store_a, 0, 16, log);
  if (!r) r = qor_sparse_table_create(&rs->store_b, 0, 16, log);
  if (r) {
    qor_rsort_destroy(&rs);
    return r == -ENOMEM ? r : -ENOMEM;
  }
  *out = rs;
  return 0;
}

void qor_rsort_destroy(struct qor_rsort **rsort) {
  struct qor_rsort *rs = rsort ? *rsort : nullptr;
  if (!rs) return;
  if (rs->builder.tree) qor_lrbtree_builder_abort(&rs->builder, -ECANCELED);
  qor_log_seq_index_free(&rs->log->lebs);
  if (rs->counts) kqor_vfree(rs->counts, RSORT_COUNTS_BYTES);
  qor_sparse_bitmap_destroy(&rs->store_a);
  qor_sparse_bitmap_destroy(&rs->store_b);
  free_active(rs);
  kqor_free(rs, sizeof(*rs));
  *rsort = nullptr;
}

int qor_rsort_reserve(struct qor_rsort *rs, uint64_t n) {
  const uint64_t need = (uint64_t)rs->count + n + 2;
  if (need <= rs->reserved) return 0;
  if (need > (uint64_t)QOR_RSORT_MAX_RECORDS) return -ENOMEM;
  uint64_t chunks = rs->chunks;
  while (chunks * QOR_RSORT_CHUNK < need) chunks++;
  const uint64_t records = chunks * QOR_RSORT_CHUNK;
  if (records > rs->capacity || !rs->store_a || !rs->store_b) return -ENOSPC;
  int r = qor_sparse_table_grow(rs->store_a, records);
  if (!r) r = qor_sparse_table_grow(rs->store_b, records);
  if (r) return r;
  rs->chunks = (uint32_t)chunks;
  rs->reserved = (uint32_t)records;
  return 0;
}

static void put_record(struct qor_rsort_record *r, uint64_t key, uint32_t len, int trim, uint64_t pos) {
  r->key_pos = (key & 0x00FFFFFFFFFFFFFFull) | (((pos >> 32) & 0xFFu) << 56);
  r->len = (len & ~QOR_RSORT_TRIM) | (trim ? QOR_RSORT_TRIM : 0u);
  r->pos_lo = (uint32_t)pos;
}

static int append(struct qor_rsort *rs, struct qor_sparse_bitmap *store, uint64_t key, uint32_t len, int trim,
                  uint64_t pos) {
  struct qor_rsort_record *r = rec(store, rs->count);
  if (!r) return -ENOSPC;
  put_record(r, key, len, trim, pos);
  rs->count++;
  return 0;
}

static int add(struct qor_rsort *rs, uint64_t lba, uint32_t len, int trim, uint64_t pos) {
  if (rs->sorted || len >= QOR_RSORT_TRIM || lba >= QOR_RSORT_KEY_END || len > QOR_RSORT_KEY_END - lba)
    return -EINVAL;
  if (len == 0) return 0;
  if ((uint64_t)rs->count + 3 > rs->reserved) {
    int r = qor_rsort_reserve(rs, 1);
    if (r) return r;
  }
  return append(rs, rs->store_a, lba, len, trim, pos);
}

// Position of unit `unit` of EB `eb` in the log order, or 0 when the EB has
// no place in it.
static uint64_t eb_position(const struct qor_rsort *rs, uint32_t eb, uint32_t unit) {
  const struct qor_log_lebs *lebs = &rs->log->lebs;
  if (!lebs->seq_pos_by_eb || eb > lebs->eb_span || unit >= rs->log->stride) return 0;
  const uint16_t p = lebs->seq_pos_by_eb[eb];
  if (p == QOR_LEB_NONE) return 0;
  return (uint64_t)p * rs->log->stride + unit + 16;
}

int qor_rsort_add_data(struct qor_rsort *rs, uint64_t lba, uint32_t len, uint32_t eb, uint32_t unit) {
  const uint64_t pos = eb_position(rs, eb, unit);
  if (!pos) return -EINVAL;
  return add(rs, lba, len, 0, pos);
}

int qor_rsort_add_trim(struct qor_rsort *rs, uint64_t lba, uint32_t len, uint32_t eb, uint32_t unit) {
  const uint64_t pos = eb_position(rs, eb, unit);
  if (!pos) return -EINVAL;
  return add(rs, lba, len, 1, pos);
}

int qor_rsort_add_trim_range(struct qor_rsort *rs, uint64_t lba, uint32_t len, uint64_t log_position) {
  const struct qor_log_lebs *lebs = &rs->log->lebs;
  const uint64_t seq = log_position >> 24;
  const uint32_t unit = (uint32_t)(log_position & 0xFFFFFF);
  uint64_t found = 0;
  uint32_t p = qor_log_seq_index_find(lebs, seq, &found);
  if (found == ~0ull) return 0; // an empty log holds nothing to trim
  const uint64_t stride = rs->log->stride;
  uint64_t pos;
  if (found == seq) {
    if (unit >= stride) return -EINVAL;
    pos = (uint64_t)p * stride + unit + 16;
  } else {
    // The named LEB is gone: everything of the LEB before it is older
    // than the trim, so the trim sits at that LEB's spare unit, behind its
    // last data unit and before the next LEB's first.
    if (found > seq) {
      if (p == 0) return 0; // older than the whole log: nothing is older still
      p--;
    }
    pos = (uint64_t)p * stride + (stride - 1) + 16;
  }
  return add(rs, lba, len, 1, pos);
}

const struct qor_rsort_record *qor_rsort_sorted(const struct qor_rsort *rs, uint32_t i) {
  if (!rs->sorted || i >= rs->count + 1 || !rs->store_b) return nullptr;
  return rec(rs->store_b, i);
}

// ---- sort ----

static inline uint32_t digit(const struct qor_rsort_record *r, int d) {
  return (uint32_t)(qor_rsort_rec_key(r) >> (16 * d)) & 0xFFFFu;
}

// Calls f(record, index) for records [0, n) of a store, a leaf at a time,
// yielding between slices.
template <typename F>
static void for_each_record(const struct qor_sparse_bitmap *s, uint32_t n, F f) {
  for (uint32_t i = 0; i < n;) {
    struct qor_rsort_record *leaf = rec(s, i);
    uint32_t take = RSORT_LEAF_RECORDS - (i & (RSORT_LEAF_RECORDS - 1));
    if (take > n - i) take = n - i;
    for (uint32_t k = 0; k < take; k++) f(&leaf[k], i + k);
    i += take;
    if ((i & (QOR_RSORT_SLICE - 1)) == 0) norwyn_cond_resched();
  }
}

int qor_rsort_sort(struct qor_rsort *rs, uint64_t key_limit) {
  if (rs->sorted) return -EINVAL;
  if ((uint64_t)rs->count + 2 > rs->reserved) {
    int r = qor_rsort_reserve(rs, 0);
    if (r) return r;
  }
  rs->key_limit = key_limit ? key_limit : (1ull << 32);
  int r = append(rs, rs->store_a, rs->key_limit, 1, 0, QOR_RSORT_MARKER_POS);
  if (r) return r;
  const uint32_t n = rs->count;
  uint32_t *c[3] = {rs->counts, rs->counts + 65536, rs->counts + 2 * 65536};
  memset(rs->counts, 0, RSORT_COUNTS_BYTES);
  for_each_record(rs->store_a, n, [&](const struct qor_rsort_record *x, uint32_t) {
    const uint64_t k = qor_rsort_rec_key(x);
    c[0][k & 0xFFFF]++;
    c[1][(k >> 16) & 0xFFFF]++;
    c[2][(k >> 32) & 0xFFFF]++;
  });
  struct qor_sparse_bitmap *src = rs->store_a, *dst = rs->store_b;
  for (int d = 0; d < 3; d++) {
    // A digit shared by every record leaves the order as it is.
    bool trivial = false;
    uint32_t sum = 0;
    for (uint32_t v = 0; v < 65536; v++) {
      const uint32_t k = c[d][v];
      if (k == n) trivial = true;
      c[d][v] = sum;
      sum += k;
    }
    if (trivial) continue;
    uint32_t *slot = c[d];
    // Scatter: each record goes to its digit's next slot; the destination
    // leaf is looked up once per 256 slots of a bucket at most.
    for_each_record(src, n, [&](const struct qor_rsort_record *x, uint32_t) {
      const uint32_t s = slot[digit(x, d)]++;
      *rec(dst, s) = *x;
    });
    struct qor_sparse_bitmap *t = src;
    src = dst;
    dst = t;
  }
  // The sorted records are in store B.
  rs->store_b = src;
  rs->store_a = dst;
  r = append(rs, rs->store_b, QOR_RSORT_KEY_END, 1, 0, QOR_RSORT_MARKER_POS);
  rs->count--; // the end marker is not counted
  qor_sparse_bitmap_destroy(&rs->store_a);
  rs->sorted = 1;
  return r;
}

// ---- apply ----

static inline bool item_above(const struct rsort_item *a, const struct rsort_item *b) {
  if (a->rank != b->rank) return a->rank > b->rank;
  return a->index > b->index;
}

static int heap_push(struct rsort_heap *h, const struct rsort_item *x) {
  if (h->count == h->room) {
    const uint32_t room = h->room ? h->room * 2 : 1024;
    struct rsort_item *item = (struct rsort_item *)kqor_vmalloc((size_t)room * sizeof(*item));
    if (!item) return -ENOMEM;
    if (h->item) {
      memcpy(item, h->item, (size_t)h->count * sizeof(*item));
      kqor_vfree(h->item, (size_t)h->room * sizeof(*item));
    }
    h->item = item;
    h->room = room;
  }
  uint32_t i = h->count++;
  while (i > 0) {
    const uint32_t up = (i - 1) / 2;
    if (!item_above(x, &h->item[up])) break;
    h->item[i] = h->item[up];
    i = up;
  }
  h->item[i] = *x;
  return 0;
}

static void heap_pop(struct rsort_heap *h) {
  const struct rsort_item last = h->item[--h->count];
  uint32_t i = 0;
  for (;;) {
    uint32_t l = 2 * i + 1;
    if (l >= h->count) break;
    if (l + 1 < h->count && item_above(&h->item[l + 1], &h->item[l])) l++;
    if (!item_above(&h->item[l], &last)) break;
    h->item[i] = h->item[l];
    i = l;
  }
  if (h->count) h->item[i] = last;
}

// Drops the records at the top that end at or before `cur`.
static void heap_expire(struct rsort_heap *h, uint64_t cur) {
  while (h->count && h->item[0].end <= cur) heap_pop(h);
}

// The replay's output: runs of sectors at consecutive positions, cut into
// extents, routed to the low or the high tree.
struct rsort_out {
  struct qor_rsort *rs;
  struct qor_lrbtree *lo, *hi, *open; // `open` is the builder's tree
  uint64_t hi_base, limit;
  int fill;
  uint64_t run_lba, run_pos;
  uint32_t run_len;
};

static int out_extent(struct rsort_out *o, uint64_t lba, uint32_t len, uint64_t addr, uint16_t eb, uint32_t unit) {
  struct qor_rsort *rs = o->rs;
  struct qor_lrbtree *tree = lba < o->limit ? o->lo : o->hi;
  if (!tree) return 0;
  uint64_t key = lba;
  if (tree == o->hi) {
    if (lba < o->hi_base) return 0;
    key = lba - o->hi_base;
  }
  int r;
  if (tree != o->open) {
    if (o->open) {
      r = qor_lrbtree_builder_next_leaf(&rs->builder, 1);
      o->open = nullptr;
      if (r) return r;
    }
    qor_lrbtree_builder_init(&rs->builder, tree, o->fill, "rsort");
    r = qor_lrbtree_builder_next_leaf(&rs->builder, 0);
    if (r) return r;
    o->open = tree;
  }
  if (qor_lrbtree_builder_full(&rs->builder)) {
    r = qor_lrbtree_builder_next_leaf(&rs->builder, 0);
    if (r) {
      o->open = nullptr;
      return r;
    }
  }
  r = qor_lrbtree_builder_put(&rs->builder, key, len, addr);
  if (r) return r;
  struct qor_log_lebs *lebs = &rs->log->lebs;
  if (lebs->vbm) {
    r = qor_log_vbm_set_range_nolock(lebs, eb, unit, len);
    if (r) return r;
  }
  if (lebs->info.cache_format && lebs->core) return qor_digest_record_write(lebs, eb, unit, len, 7);
  return 0;
}

// Writes the pending run as extents: at most 64 sectors, never across an
// EB, never across the key limit.
static int out_flush(struct rsort_out *o) {
  struct qor_rsort *rs = o->rs;
  const struct qor_log_lebs *lebs = &rs->log->lebs;
  const uint64_t stride = rs->log->stride, units = rs->log->units_per_eb;
  while (o->run_len) {
    const uint64_t rel = o->run_pos - 16, p = rel / stride, unit = rel % stride;
    if (p >= lebs->leb_count || unit >= units || !lebs->seq_eb_by_pos) return -EINVAL;
    const uint16_t eb = lebs->seq_eb_by_pos[p];
    if (eb == QOR_LEB_NONE) return -EINVAL;
    uint64_t n = o->run_len;
    if (n > QOR_LRBTREE_MAX_EXTENT) n = QOR_LRBTREE_MAX_EXTENT;
    if (n > units - unit) n = units - unit;
    if (o->run_lba < o->limit && o->run_lba + n > o->limit) n = o->limit - o->run_lba;
    const uint64_t addr = 16 + (uint64_t)eb * stride + unit;
    int r = out_extent(o, o->run_lba, (uint32_t)n, addr, eb, (uint32_t)unit);
    if (r) return r;
    o->run_lba += n;
    o->run_pos += n;
    o->run_len -= (uint32_t)n;
  }
  return 0;
}

// Sectors [lba, lba + n) decided at positions pos, pos + 1, ...
static int out_data(struct rsort_out *o, uint64_t lba, uint64_t n, uint64_t pos) {
  while (n) {
    if (o->run_len && (o->run_lba + o->run_len != lba || o->run_pos + o->run_len != pos ||
                       o->run_len >= QOR_LRBTREE_MAX_EXTENT)) {
      int r = out_flush(o);
      if (r) return r;
    }
    if (!o->run_len) {
      o->run_lba = lba;
      o->run_pos = pos;
    }
    uint64_t take = QOR_LRBTREE_MAX_EXTENT - o->run_len;
    if (take > n) take = n;
    o->run_len += (uint32_t)take;
    lba += take;
    pos += take;
    n -= take;
  }
  return 0;
}

static inline bool is_marker(const struct qor_rsort_record *r) {
  return qor_rsort_rec_pos(r) == QOR_RSORT_MARKER_POS || qor_rsort_rec_len(r) == 0;
}

// Walks the sorted records once, in segments over which the newest data
// record and the newest trim covering them do not change. In a segment the
// data wins every sector whose data position is not below the trim's
// position (a trim removes only what is older than itself).
static int sweep(struct qor_rsort *rs, struct rsort_out *o) {
  const uint32_t n = rs->count; // the end marker lies at n
  struct rsort_heap *d = &rs->active->data, *t = &rs->active->trims;
  uint32_t i = 0;
  uint64_t cur = 0;
  const struct qor_rsort_record *next = rec(rs->store_b, 0);
  int r = 0;
  for (;;) {
    if (!d->count && !t->count) {
      while (i < n && is_marker(next)) next = rec(rs->store_b, ++i);
      if (i >= n) break;
      cur = qor_rsort_rec_key(next);
    }
    while (i < n && qor_rsort_rec_key(next) <= cur) {
      if (!is_marker(next)) {
        const uint64_t key = qor_rsort_rec_key(next), pos = qor_rsort_rec_pos(next);
        const bool trim = qor_rsort_rec_trim(next);
        struct rsort_item x = {trim ? (int64_t)pos : (int64_t)pos - (int64_t)key, key,
                               key + qor_rsort_rec_len(next), pos, i};
        r = heap_push(trim ? t : d, &x);
        if (r) return r;
      }
      next = rec(rs->store_b, ++i);
      if ((i & (QOR_RSORT_SLICE - 1)) == 0) norwyn_cond_resched();
    }
    heap_expire(d, cur);
    heap_expire(t, cur);
    if (!d->count && !t->count) continue;
    uint64_t stop = ~0ull;
    if (d->count) stop = d->item[0].end;
    if (t->count && t->item[0].end < stop) stop = t->item[0].end;
    if (i < n && qor_rsort_rec_key(next) < stop) stop = qor_rsort_rec_key(next);
    if (d->count) {
      const struct rsort_item *top = &d->item[0];
      uint64_t from = cur;
      if (t->count) {
        // First sector whose data position reaches the trim's.
        const int64_t first = t->item[0].rank - top->rank;
        if (first > (int64_t)from) from = (uint64_t)first < stop ? (uint64_t)first : stop;
      }
      if (from < stop) {
        r = out_data(o, from, stop - from, top->pos + (from - top->key));
        if (r) return r;
      }
    }
    cur = stop;
  }
  rs->cursor = i;
  return out_flush(o);
}

int qor_rsort_apply(struct qor_rsort *rs, struct qor_lrbtree *lo_tree, struct qor_lrbtree *hi_tree,
                    uint64_t hi_base, int fill) {
  if (!rs->sorted || !rs->store_b) return -EINVAL;
  if (!rs->active) {
    rs->active = (struct qor_rsort_active *)kqor_malloc(sizeof(*rs->active));
    if (!rs->active) return -ENOMEM;
    memset(rs->active, 0, sizeof(*rs->active));
  }
  rs->active->data.count = rs->active->trims.count = 0;
  rs->key_base = hi_base;
  struct rsort_out o = {rs, lo_tree, hi_tree, nullptr, hi_base, rs->key_limit, fill, 0, 0, 0};
  int r = sweep(rs, &o);
  if (!r && o.open) {
    r = qor_lrbtree_builder_next_leaf(&rs->builder, 1);
    o.open = nullptr;
  }
  if (r && rs->builder.tree) qor_lrbtree_builder_abort(&rs->builder, r);
  free_active(rs);
  return r;
}
