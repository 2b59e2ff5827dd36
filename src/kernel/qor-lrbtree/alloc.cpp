// Range tree nodes: geometry, ring primitives, node allocation, the tree
// object and its statistics text.
#include <cerrno>
#include <cinttypes>
#include <cstdio>

#include "kernel/log/qor_log.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/kqor_mem.h"
#include "kernel/qor-lrbtree/lrb_internal.h"

// Answers null on failure. Pass the same size to lrb_free, which hands it on to kqor_free.
void *lrb_zalloc(size_t size) {
  void *p = kqor_malloc(size);
  if (p) memset(p, 0, size);
  return p;
}
void lrb_free(void *p, size_t size) {
  if (p) kqor_free(p, size);
}

// Accepts a null tree or one without a log; kqor_dev_name then gets a null name.
const char *lrb_bus_name(const struct qor_lrbtree *tree) {
  return kqor_dev_name(tree && tree->log ? qor_log_bus_name(tree->log) : nullptr);
}
// A step of zero returns before the log is used, so it also works for a tree without one; any
// other step needs tree->log.
uint64_t lrb_advance(const struct qor_lrbtree *tree, uint64_t addr, uint64_t n) {
  return n == 0 ? addr : qor_log_addr_advance(tree->log, addr, n);
}
uint64_t lrb_stride(const struct qor_lrbtree *tree) { return tree->log ? qor_log_stride(tree->log) : 0; }

// Geometry of one node kind: capacity floor(4080 / size), fill target
// floor((2 * capacity + 2) / 3).
static void lrb_set_geometry(qor_lrbtree_geometry *geo, uint32_t entry_size,
                             struct qor_lrbtree *tree) {
  geo->entry_size = entry_size;
  // The division drops any bytes left over. An entry of 16 bytes would give 4080 / 16 = 255 slots
  // and a fill target of 512 / 3 = 170, which is two thirds rounded up.
  geo->capacity = (QOR_LRBTREE_NODE_BYTES - QOR_LRBTREE_SLOT_OFFSET) / entry_size;
  geo->first_slot = QOR_LRBTREE_SLOT_OFFSET;
  geo->fill_target = (2 * geo->capacity + 2) / 3;
  // This back pointer holds the tree's address, so a tree that is copied or moved needs its
  // geometry set again.
  geo->tree = tree;
}

// An unknown kind keeps the size already set, or takes the 48-bit index size when there is none,
// so the capacity division does not meet a zero from an unset field.
static uint32_t lrb_entry_size_of_kind(uint32_t kind, uint32_t existing) {
  switch (kind) {
  case QOR_LRBTREE_LEAF32: return QOR_LRBTREE_LEAF32_BYTES;
  case QOR_LRBTREE_INDEX32: return QOR_LRBTREE_INDEX32_BYTES;
  case QOR_LRBTREE_LEAF48: return QOR_LRBTREE_LEAF48_BYTES;
  case QOR_LRBTREE_INDEX48: return QOR_LRBTREE_INDEX48_BYTES;
  default: return existing ? existing : QOR_LRBTREE_INDEX48_BYTES;
  }
}

// The kinds are chosen first because the entry sizes follow from them. A key width other than 32
// or 48 leaves the kinds already in the tree.
void qor_lrbtree_init_geometry(struct qor_lrbtree *tree) {
  if (tree->key_width == 32) {
    tree->leaf_kind = QOR_LRBTREE_LEAF32;
    tree->index_kind = QOR_LRBTREE_INDEX32;
  } else if (tree->key_width == 48) {
    tree->leaf_kind = QOR_LRBTREE_LEAF48;
    tree->index_kind = QOR_LRBTREE_INDEX48;
  }
  lrb_set_geometry(&tree->index_geo, lrb_entry_size_of_kind(tree->index_kind, tree->index_geo.entry_size),
                   tree);
  lrb_set_geometry(&tree->leaf_geo, lrb_entry_size_of_kind(tree->leaf_kind, tree->leaf_geo.entry_size),
                   tree);
}

int qor_lrbtree_create(struct qor_lrbtree **out, struct qor_log *log, uint32_t key_width,
                       uint64_t base, uint64_t end) {
  // The zeroed object leaves root_node, stats, top and the release callback unset. *out is written
  // on failure too, as null.
  struct qor_lrbtree *tree = (struct qor_lrbtree *)lrb_zalloc(sizeof(*tree));
  *out = tree;
  if (!tree) return -ENOMEM;
  tree->depth = -1;
  tree->key_width = key_width;
  tree->base = base;
  tree->end = end;
  tree->log = log;
  qor_lrbtree_init_geometry(tree);
  return 0;
}

void qor_lrbtree_destroy(struct qor_lrbtree *tree) {
  if (!tree) return;
  if (tree->root_node) {
    // While stats is set, the data of the root node is still held, so it is given back before the
    // block itself. The tree's memory goes last because both calls read tree->log.
    if (tree->stats) qor_mblk_put_data(tree->log, tree->root_node, nullptr);
    qor_mblk_put(tree->log, tree->root_node);
  }
  if (tree->top) qor_mblk_put(tree->log, tree->top);
  lrb_free(tree, sizeof(*tree));
}

void qor_lrbtree_set_release(struct qor_lrbtree *tree, qor_lrbtree_release_fn callback,
                             void *context) {
  tree->release = callback;
  tree->release_ctx = context;
}

// Answers 0 while no root node statistics are attached, as does the leaf entry count below.
uint64_t qor_lrbtree_mapped_sectors(const struct qor_lrbtree *tree) {
  return tree->stats ? tree->stats->mapped_sectors : 0;
}
uint64_t qor_lrbtree_leaf_entries(const struct qor_lrbtree *tree) {
  return tree->stats ? tree->stats->leaf_entries : 0;
}

void qor_lrbtree_node_init(const struct qor_lrbtree_geometry *geo, void *page, uint64_t address,
                           uint32_t level, uint32_t kind) {
  qor_lrbtree_node_header *h = lrb_hdr(page);
  h->count = 0;
  h->reserved0 = 0;
  h->kind = (uint8_t)kind;
  // Only the low four bits hold the level; the high four keep what the page had. Levels must stay
  // below 16, since 17 would be stored as 1.
  h->level = (uint8_t)((h->level & 0xF0u) | (level & 15u));
  // Starting in the middle of the ring is only a choice of slot, as positions count from head and
  // wrap at the capacity.
  h->head = (uint16_t)(geo->capacity / 2);
  // The address fills the low 56 bits and the top byte of the field is preserved.
  h->addr = (h->addr & 0xFF00000000000000ull) | (address & 0x00FFFFFFFFFFFFFFull);
}

uint8_t *qor_lrbtree_node_entry(const struct qor_lrbtree_geometry *geo, const void *page,
                                uint32_t i) {
  return lrb_entry(geo, page, i);
}

// Copies n entries ring-aware: the source and destination runs are cut where
// either ring wraps (at most three pieces), each piece moved with memmove;
// moving up copies the last piece first so that a move within one node never
// overwrites entries not yet copied.
void lrb_move_raw(const qor_lrbtree_geometry *geo, void *dst, uint32_t dst_head, uint32_t dst_pos,
                  const void *src, uint32_t src_head, uint32_t src_pos, uint32_t n) {
  if (n == 0) return;
  const uint32_t cap = geo->capacity, es = geo->entry_size;
  // Positions count from each node's head and become slots here. n must not exceed the capacity,
  // so that each run wraps at most once.
  uint32_t s0 = (src_head + src_pos) % cap, d0 = (dst_head + dst_pos) % cap;
  uint32_t cut[4], pieces = 0;
  cut[pieces++] = 0;
  // a and b are the distances to the two wrap points, sorted. With capacity 10, s0 = 8, d0 = 5 and
  // n = 7 they are 2 and 5, so slots 8-9 go to 5-6, 0-2 to 7-9, and 3-4 to 0-1.
  uint32_t a = cap - s0, b = cap - d0;
  if (a > b) { uint32_t t = a; a = b; b = t; }
  if (a < n) cut[pieces++] = a;
  // When both rings wrap at the same offset a single cut serves; a second would make an empty
  // piece.
  if (b < n && b != a) cut[pieces++] = b;
  cut[pieces] = n;
  uint8_t *dbase = (uint8_t *)dst + QOR_LRBTREE_SLOT_OFFSET;
  const uint8_t *sbase = (const uint8_t *)src + QOR_LRBTREE_SLOT_OFFSET;
  // A caller that moves entries down by lowering the head passes equal positions, which gives the
  // forward order that such a move needs.
  bool backwards = dst == src && dst_pos > src_pos;
  for (uint32_t k = 0; k < pieces; k++) {
    uint32_t idx = backwards ? pieces - 1 - k : k;
    uint32_t off = cut[idx], len = cut[idx + 1] - off;
    uint32_t ss = (s0 + off) % cap, ds = (d0 + off) % cap;
    memmove(dbase + (size_t)ds * es, sbase + (size_t)ss * es, (size_t)len * es);
  }
}

// Real entries: from the front of src to the end of dst.
void lrb_append_from_front(const qor_lrbtree_geometry *geo, void *dst, void *src, uint32_t c) {
  if (!c) return;
  qor_lrbtree_node_header *d = lrb_hdr(dst), *s = lrb_hdr(src);
  // The copy comes before the header updates because it needs the old head and counts. dst must
  // have c free slots and src at least c entries. The entry statistics stay as they are, since
  // entries only change nodes.
  lrb_move_raw(geo, dst, d->head, d->count, src, s->head, 0, c);
  d->count = (uint16_t)(d->count + c);
  // src loses its first c entries by moving its head alone: head 250 and c = 10 with capacity 255
  // give 5.
  s->head = (uint16_t)((s->head + c) % geo->capacity);
  s->count = (uint16_t)(s->count - c);
}
// Real entries: from the end of src to the front of dst.
void lrb_prepend_from_back(const qor_lrbtree_geometry *geo, void *dst, void *src, uint32_t c) {
  if (!c) return;
  qor_lrbtree_node_header *d = lrb_hdr(dst), *s = lrb_hdr(src);
  // Steps the head back c slots, adding the capacity before subtracting so that the unsigned value
  // does not wrap: head 3 and c = 5 with capacity 255 give 253.
  uint32_t nh = c > d->head ? d->head + geo->capacity - c : d->head - c;
  lrb_move_raw(geo, dst, nh, 0, src, s->head, s->count - c, c);
  d->head = (uint16_t)nh;
  d->count = (uint16_t)(d->count + c);
  s->count = (uint16_t)(s->count - c);
}
// Copies slots only. Counts, heads and statistics stay unchanged, so the caller must update them
// to match.
void qor_lrbtree_node_move(const struct qor_lrbtree_geometry *geo, void *dst_page,
                           uint32_t dst_position, const void *src_page, uint32_t src_position,
                           uint32_t n) {
  lrb_move_raw(geo, dst_page, lrb_hdr(dst_page)->head, dst_position, src_page,
               lrb_hdr(src_page)->head, src_position, n);
}

// Opens a gap of n entries by moving the shorter side, and returns the first new entry. The gap
// holds old bytes until the caller fills it, and may itself wrap round the ring. Needs position <=
// count and count + n <= capacity.
uint8_t *qor_lrbtree_node_make_room(const struct qor_lrbtree_geometry *geo, void *page,
                                    uint32_t position, uint32_t n) {
  qor_lrbtree_node_header *h = lrb_hdr(page);
  const uint32_t cap = geo->capacity, c = h->count, hd = h->head;
  if (c == 0) {
    // An empty node is centred again, so earlier positions of the head do not matter; position
    // should be 0 here.
    h->head = (uint16_t)((cap - n) / 2);
    h->count = (uint16_t)n;
  } else if (position < c / 2) {
    // The entries before the gap move back by n. With head 0, capacity 255, position 2 and n = 1,
    // the head becomes 254, the two front entries land in slots 254 and 0, and slot 1 is free.
    uint32_t nh = n > hd ? hd + cap - n : hd - n;
    lrb_move_raw(geo, page, nh, 0, page, hd, 0, position);
    h->head = (uint16_t)nh;
    h->count = (uint16_t)(c + n);
  } else {
    // The head stays and the tail moves up by n. At position == count nothing is copied, which
    // makes this a plain append.
    lrb_move_raw(geo, page, hd, position + n, page, hd, position, c - position);
    h->count = (uint16_t)(c + n);
  }
  lrb_stat_entries(geo, h->level & 15u, n);
  return lrb_entry(geo, page, position);
}

void qor_lrbtree_node_remove(const struct qor_lrbtree_geometry *geo, void *page, uint32_t position,
                             uint32_t n) {
  if (n == 0) return;
  qor_lrbtree_node_header *h = lrb_hdr(page);
  // t is the number of entries behind the removed ones. position + n must not exceed the count, or
  // this unsigned subtraction wraps.
  const uint32_t c = h->count, hd = h->head, t = c - position - n;
  if (position < t) {
    // The shorter front part slides up over the removed entries before the head skips n slots.
    // With 10 entries, position 1 and n = 2, one entry is copied instead of seven.
    if (position > 0) lrb_move_raw(geo, page, hd, n, page, hd, 0, position);
    h->head = (uint16_t)((hd + n) % geo->capacity);
  } else if (t > 0) {
    lrb_move_raw(geo, page, hd, position, page, hd, position + n, t);
  }
  h->count = (uint16_t)(c - n);
  // The cast comes before the minus sign: negating a uint32_t of 2 would give 4294967294 instead
  // of -2.
  lrb_stat_entries(geo, h->level & 15u, -(int64_t)n);
}

// Fills the page only; tree->stats and tree->depth are not set here. Clearing it first starts
// every counter at 0.
void qor_lrbtree_init_root_node(struct qor_lrbtree *tree, void *page) {
  memset(page, 0, sizeof(qor_lrbtree_root_node));
  qor_lrbtree_root_node *r = (qor_lrbtree_root_node *)page;
  r->format = QOR_LRBTREE_ROOT_FORMAT;
  r->level = QOR_LRBTREE_ROOT_LEVEL;
  r->depth = 1;
  r->key_width = tree->key_width;
  // The same lower bound that lrb_alloc_node passes, so the first search starts at the bottom of
  // the range and base itself is left out.
  r->cursor = tree->base + 1;
  r->base = tree->base;
  r->end = tree->end;
}

// Entry access by the tree's node kinds.
void qor_lrbtree_get_extent(const struct qor_lrbtree *tree, const void *leaf, uint32_t i,
                            struct qor_lrbtree_extent *out) {
  lrb_get_extent(tree, leaf, i, out);
}
void qor_lrbtree_put_extent(const struct qor_lrbtree *tree, void *leaf, uint32_t i,
                            const struct qor_lrbtree_extent *x) {
  lrb_put_extent(tree, leaf, i, x);
}
void qor_lrbtree_get_ientry(const struct qor_lrbtree *tree, const void *node, uint32_t i,
                            struct qor_lrbtree_ientry *out) {
  const uint8_t *e = lrb_entry(&tree->index_geo, node, i);
  // Any index kind other than the 48-bit one is handled as the 32-bit layout, here and in the
  // accessors below.
  if (tree->index_kind == QOR_LRBTREE_INDEX48)
    qor_lrb_index48_unpack(e, out);
  else
    qor_lrb_index32_unpack(e, out);
}
void qor_lrbtree_put_ientry(const struct qor_lrbtree *tree, void *node, uint32_t i,
                            const struct qor_lrbtree_ientry *x) {
  uint8_t *e = lrb_entry(&tree->index_geo, node, i);
  if (tree->index_kind == QOR_LRBTREE_INDEX48)
    qor_lrb_index48_pack(e, x);
  else
    qor_lrb_index32_pack(e, x);
}
uint64_t qor_lrbtree_entry_key(const struct qor_lrbtree *tree, const void *node, uint32_t i) {
  // The node's own level picks the layout, so one call serves leaves and index nodes alike.
  if (lrb_level(node) == 0) {
    const uint8_t *e = lrb_entry(&tree->leaf_geo, node, i);
    // A wide key is 32 low bits followed by 16 high bits: 5 and 1 give 4294967301. The cast must
    // precede the shift, which would otherwise be done in a narrower type.
    return lrb_wide(tree) ? (qor_lrb_ld32(e) | ((uint64_t)qor_lrb_ld16(e + 4) << 32)) : qor_lrb_ld32(e);
  }
  const uint8_t *e = lrb_entry(&tree->index_geo, node, i);
  // The 48-bit index entry has the child first and its key at byte 8; the 32-bit one has the key
  // first and the child at byte 4.
  if (tree->index_kind == QOR_LRBTREE_INDEX48)
    return qor_lrb_ld32(e + 8) | ((uint64_t)qor_lrb_ld16(e + 12) << 32);
  return qor_lrb_ld32(e);
}
struct qor_mblk *qor_lrbtree_child(const struct qor_lrbtree *tree, const void *node, uint32_t i) {
  const uint8_t *e = lrb_entry(&tree->index_geo, node, i);
  // The entry holds the child as a memory pointer, not as a log address. No reference is taken
  // here.
  return (struct qor_mblk *)(uintptr_t)qor_lrb_ld64(tree->index_kind == QOR_LRBTREE_INDEX48 ? e : e + 4);
}

// entries is an array of extents for level 0 and of index entries otherwise. Nothing checks this,
// so level must match what the caller built; the same holds for lrb_unpacked_key.
void lrb_put_unpacked(const struct qor_lrbtree *tree, int level, void *page, uint32_t i,
                      const void *entries, uint32_t j) {
  if (level == 0)
    qor_lrbtree_put_extent(tree, page, i, (const qor_lrbtree_extent *)entries + j);
  else
    qor_lrbtree_put_ientry(tree, page, i, (const qor_lrbtree_ientry *)entries + j);
}
uint64_t lrb_unpacked_key(int level, const void *entries, uint32_t j) {
  return level == 0 ? ((const qor_lrbtree_extent *)entries)[j].key
                    : ((const qor_lrbtree_ientry *)entries)[j].key;
}

void lrb_discard_node(struct qor_lrbtree *tree, struct qor_mblk *b) {
  // A failed eviction is not reported; the block is then only touched.
  if (qor_mblk_evict(tree->log, b) != 0) qor_mblk_touch(b);
}

// Node allocation: round-robin through (base, end) from the statistics'
// cursor.
static struct qor_mblk *lrb_alloc_node(struct qor_lrbtree *tree, uint32_t level) {
  struct qor_mblk *b = nullptr;
  qor_lrbtree_root_node *st = tree->stats;
  // Without statistics there is no cursor to allocate from, so this value stands and the call
  // fails. Past the check below, st is therefore known to be set.
  int r = -ENOMEM;
  if (st)
    r = qor_mblk_alloc_in_range(tree->log, level ? QOR_MBLK_KIND_LRB_INDEX : QOR_MBLK_KIND_LRB_LEAF,
                                &b, tree->base + 1, tree->end, &st->cursor);
  if (r != 0 || !b) {
    kqor_print(KQOR_ERR_PREFIX "%s: failed to allocate %s node: %d\n", lrb_bus_name(tree),
               level ? "index" : "leaf", r);
    LRB_ERROR_STATE(tree, "src/kernel/qor-lrbtree/alloc");
    // The message carries the real code, but the tree records -ENOMEM for every failure, and
    // callers see only null.
    tree->error = -ENOMEM;
    return nullptr;
  }
  if (level) {
    st->index_allocs++;
    st->index_nodes++;
  } else {
    st->leaf_allocs++;
    st->leaf_nodes++;
  }
  // The header is written before the block is marked dirty. Only the data access is given back
  // afterwards; the block itself is not put here and passes to the caller.
  void *page = qor_mblk_get_data(b);
  if (level)
    qor_lrbtree_node_init(&tree->index_geo, page, qor_mblk_addr(b), level, tree->index_kind);
  else
    qor_lrbtree_node_init(&tree->leaf_geo, page, qor_mblk_addr(b), 0, tree->leaf_kind);
  if (!level) qor_mblk_set_leaf(b, 1);
  qor_mblk_mark_dirty(b);
  qor_mblk_put_data(tree->log, b, &page);
  return b;
}

struct qor_mblk *qor_lrbtree_alloc_leaf(struct qor_lrbtree *tree) { return lrb_alloc_node(tree, 0); }
struct qor_mblk *qor_lrbtree_alloc_index(struct qor_lrbtree *tree, uint32_t level) {
  // Level 0 would make lrb_alloc_node build a leaf, so it is raised to 1.
  return lrb_alloc_node(tree, level ? level : 1);
}

// "stats" text of one tree.
int qor_lrbtree_format_stats(const struct qor_lrbtree *tree, char *buf, uint32_t size) {
  // n counts the full length of the text, even where it was cut. With size 16, "depth: 3" and
  // "bits : 48" with their newlines bring n to 19; later lines are skipped, so size - n cannot
  // wrap, and the result 19 tells the caller that the text is incomplete.
  int n = 0;
#define LRB_OUT(...)                                                                  \
  do {                                                                                \
    if ((uint32_t)n < size) n += snprintf(buf + n, size - (uint32_t)n, __VA_ARGS__);  \
  } while (0)
  LRB_OUT("depth: %u\n", (unsigned)tree->depth);
  LRB_OUT("bits : %u\n", tree->key_width);
  LRB_OUT("leaf fan out: %d\n", (int)tree->leaf_geo.capacity);
  LRB_OUT("index fan out: %d\n", (int)tree->index_geo.capacity);
  const qor_lrbtree_root_node *st = tree->stats;
  if (st) {
    // The number of entries that the current nodes could hold: 3 leaves of 255 slots give 765.
    uint64_t lcap = st->leaf_nodes * (uint64_t)tree->leaf_geo.capacity;
    uint64_t icap = st->index_nodes * (uint64_t)tree->index_geo.capacity;
    LRB_OUT("leaf allocs: %" PRIu64 "\n", st->leaf_allocs);
    LRB_OUT("index allocs: %" PRIu64 "\n", st->index_allocs);
    LRB_OUT("leaf frees: %" PRIu64 "\n", st->leaf_frees);
    LRB_OUT("index frees: %" PRIu64 "\n", st->index_frees);
    LRB_OUT("leaf nodes: %" PRIu64 " (%" PRIu64 ")\n", st->leaf_nodes, lcap);
    LRB_OUT("index nodes: %" PRIu64 " (%" PRIu64 ")\n", st->index_nodes, icap);
    // The percentage is rounded down, so 510 of 765 prints 66. With no nodes the capacity is 0,
    // and the test avoids dividing by it.
    LRB_OUT("leaf entries: %" PRIu64 " (%" PRIu64 "%%)\n", st->leaf_entries,
            lcap ? st->leaf_entries * 100 / lcap : 0);
    LRB_OUT("index entries: %" PRIu64 " (%" PRIu64 "%%)\n", st->index_entries,
            icap ? st->index_entries * 100 / icap : 0);
    // Counts 4096 bytes per node and rounds up to whole MiB: 3 nodes print 1 and 257 nodes print
    // 2.
    LRB_OUT("total memory usage: %" PRIu64 "MiB\n",
            ((st->leaf_nodes + st->index_nodes) * 4096 + 0xFFFFF) >> 20);
  }
#undef LRB_OUT
  return n;
}
