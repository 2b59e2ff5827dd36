// Metadata tree front: sub-ranges, request cutting, enumeration, roots,
// compaction, statistics and the metadata block estimate.
#include "kernel/qor-lrbtree/qor_mdtree.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>

#include "kernel/log/qor_log.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/qor-lrbtree/lrb_internal.h"

// Joins the range trees into one map over absolute sectors. Each request is cut at sub-range
// boundaries, rebased to keys relative to its sub-range and passed to the tree that covers it,
// while enumeration shifts keys back to absolute sectors before the caller's callbacks see them.
// Updates, compaction and root operations hold the front's semaphore for writing across all the
// pieces they touch, because the trees take no lock themselves. Sub-ranges must be added in
// ascending order, since the walks only move forward through the array. The trees need a root,
// attached or loaded, before they can serve requests.
static const char *md_name(struct qor_mdtree *md) {
  return kqor_dev_name(md && md->log ? qor_log_bus_name(md->log) : nullptr);
}

uint64_t qor_mdtree_root_address(uint32_t position) { return QOR_MDTREE_ROOT_BASE + 8ull * position; }

// The slot is claimed only after the tree exists, so a failed call leaves nranges unchanged and
// the array holds complete entries. The name pointer is stored as is and must outlive the front.
int qor_mdtree_add_range(struct qor_mdtree *md, const char *name, uint64_t start, uint64_t end) {
  if (md->nranges >= QOR_MDTREE_MAX_RANGES) {
    kqor_print(KQOR_ERR_PREFIX "%s: unable to add range %s [%" PRIu64 " - %" PRIu64 ") to the medatata map\n",
               md_name(md), name, start, end);
    return -ENOSPC;
  }
  // Keys are relative to start, so the size of the sub-range decides and not its position. Exactly
  // 2^32 sectors still fit 32 bits because the largest key is 2^32 - 1.
  uint32_t width = end - start > (1ull << 32) ? 48 : 32;
  struct qor_lrbtree *tree = nullptr;
  // One node address per 16 sectors gives each sub-range its own window: "lo" spans 2^28 addresses
  // from QOR_MDTREE_NODE_BASE, and "hi" starts where that window ends.
  int r = qor_lrbtree_create(&tree, md->log, width, (start >> 4) + QOR_MDTREE_NODE_BASE,
                             (end >> 4) + QOR_MDTREE_NODE_BASE);
  if (r) return r;
  // Needed to turn relative keys back into absolute sectors, which the release callback expects.
  tree->sub_start = start;
  qor_mdtree_range *rg = &md->range[md->nranges++];
  rg->start = start;
  rg->end = end;
  rg->tree = tree;
  rg->name = name;
  return 0;
}

int qor_mdtree_create(struct qor_mdtree **out, struct qor_log *log, uint64_t capacity,
                      uint64_t lba_limit) {
  *out = nullptr;
  struct qor_mdtree *md = (struct qor_mdtree *)lrb_zalloc(sizeof(*md));
  if (!md) return -ENOMEM;
  md->capacity = capacity;
  md->lba_limit = lba_limit;
  md->log = log;
  // Must come before the first sub-range is added: the failure path below runs qor_mdtree_destroy,
  // which deletes the semaphore.
  norwyn_rwsem_init(&md->sem, "qor_mdtree");
  int r = qor_mdtree_add_range(md, "lo", 0, 1ull << 32);
  // Without sectors beyond 2^32 there is no "hi", and "sys" then takes position 1 instead of 2.
  if (!r && lba_limit > (1ull << 32)) r = qor_mdtree_add_range(md, "hi", 1ull << 32, lba_limit);
  if (!r) r = qor_mdtree_add_range(md, "sys", QOR_MDTREE_SYS_START, QOR_MDTREE_SPACE_END);
  if (r) {
    // Works on a partly built front, because nranges counts just the trees that were created.
    qor_mdtree_destroy(&md);
    return r;
  }
  *out = md;
  return 0;
}

// Accepts a null front and clears the caller's pointer after freeing.
void qor_mdtree_destroy(struct qor_mdtree **mdp) {
  struct qor_mdtree *md = *mdp;
  if (!md) return;
  for (uint32_t i = 0; i < md->nranges; i++) qor_lrbtree_destroy(md->range[i].tree);
  norwyn_rwsem_delete(&md->sem);
  lrb_free(md, sizeof(*md));
  *mdp = nullptr;
}

// Reaches the sub-ranges present at the time of the call; one added later needs its callback set
// separately.
void qor_mdtree_set_release(struct qor_mdtree *md, qor_lrbtree_release_fn callback, void *context) {
  for (uint32_t i = 0; i < md->nranges; i++) qor_lrbtree_set_release(md->range[i].tree, callback, context);
}

// Cuts [lba, lba + length) at sub-range boundaries (and into pieces of 64
// sectors when mapping) and hands each piece to its tree.
static int md_cut(struct qor_mdtree *md, uint64_t lba, uint64_t length, uint64_t address,
                  uint64_t limit, bool insert, int64_t *mapped_out, void *context, const char *what) {
  if (length == 0) return 0;
  norwyn_rwsem_down_write(&md->sem);
  uint64_t pos = lba;
  const uint64_t end = lba + length;
  // Decided once from the starting address: nonzero maps, zero unmaps. Mapping pieces are capped
  // at QOR_LRBTREE_MAX_EXTENT, while an unmap is cut just at sub-range ends.
  const bool mapping = address != 0;
  int r = -EINVAL;
  uint32_t i = 0;
  for (;;) {
    while (i < md->nranges && md->range[i].end <= pos) i++;
    // The position lies past the last sub-range or in a hole between two. Pieces already handed to
    // a tree stay applied; nothing is rolled back.
    if (i >= md->nranges || md->range[i].start > pos) {
      kqor_print(KQOR_ERR_PREFIX "%s: Unable to %s metadata for sectors %" PRIu64 " - %" PRIu64 "\n",
                 md_name(md), what, pos, end);
      r = -EINVAL;
      break;
    }
    const qor_mdtree_range *rg = &md->range[i];
    // For example, 16 sectors at 2^32 - 8 become 8 sectors at key 2^32 - 8 of "lo" and 8 at key 0
    // of "hi".
    uint64_t n = (end < rg->end ? end : rg->end) - pos;
    if (mapping && n > QOR_LRBTREE_MAX_EXTENT) n = QOR_LRBTREE_MAX_EXTENT;
    if (insert)
      r = qor_lrbtree_insert_range(rg->tree, pos - rg->start, n, address, mapped_out, context);
    else
      r = qor_lrbtree_update(rg->tree, pos - rg->start, n, address, mapping ? 0 : limit, mapped_out, context);
    // Leaving here on the last piece also avoids advancing the log address beyond the data being
    // mapped.
    if (r || pos + n == end) break;
    pos += n;
    // Log addresses are advanced by the log rather than by plain addition. Mapping 100 sectors
    // gives a piece of 64 at the given address and one of 36 at the address 64 sectors further on.
    if (mapping) address = qor_log_addr_advance(md->log, address, n);
  }
  norwyn_rwsem_up_write(&md->sem);
  return r;
}

int qor_mdtree_insert_range(struct qor_mdtree *md, uint64_t lba, uint64_t length, uint64_t address,
                            int64_t *mapped_out, void *context) {
  return md_cut(md, lba, length, address, 0, true, mapped_out, context, "add");
}

// A nonzero limit with address 0 restricts the unmap by log position and is not subject to the
// length cap. When mapping, the limit is ignored, as md_cut passes 0 to the tree.
int qor_mdtree_update_range(struct qor_mdtree *md, uint64_t lba, uint64_t length, uint64_t address,
                            uint64_t limit, int64_t *mapped_out, void *context) {
  if (address == 0) {
    if (limit == 0) {
      // A plain unmap: it never maps anything at address 0.
      if (length > QOR_MDTREE_MAX_UNMAP) return -EINVAL;
      limit = QOR_LRB_UNMAP_ALL;
    }
  }
  return md_cut(md, lba, length, address, limit, false, mapped_out, context, "update");
}

// The front's own descriptor for a sub-range that does not start at 0.
struct md_shift {
  const struct qor_mdtree_enum_ops *ops;
  void *context;
  // Added to positions and keys on the way to the caller and subtracted from the extent key on the
  // way back.
  uint64_t start;
};

static int md_shift_data(uint64_t base, uint64_t length, void *context, uint64_t addr,
                         struct qor_lrbtree_extent *extent) {
  md_shift *s = (md_shift *)context;
  if (!s->ops->on_data_range) return 0;
  // Shifted in place, so the callback sees an absolute key and can modify the extent directly.
  if (extent) extent->key += s->start;
  int r = s->ops->on_data_range(base + s->start, length, s->context, addr, extent);
  // Whatever the callback stored, the tree keeps range-relative keys.
  if (extent) extent->key -= s->start;
  return r;
}

static int md_shift_empty(uint64_t base, uint64_t length, void *context) {
  md_shift *s = (md_shift *)context;
  return s->ops->on_empty_range ? s->ops->on_empty_range(base + s->start, length, s->context) : 0;
}

static const struct qor_mdtree_enum_ops md_shift_ops = {md_shift_data, md_shift_empty, nullptr};

// Walks the sub-ranges in ascending order and reports absolute sectors throughout. Holes between
// sub-ranges and the stretch beyond the last one go to on_empty_range like unmapped space inside a
// tree. A nonzero callback result for such a hole ends the walk and is returned.
int qor_mdtree_enumerate(struct qor_mdtree *md, uint64_t lba, uint64_t length,
                         const struct qor_mdtree_enum_ops *ops, void *context, uint32_t flags) {
  const bool write = flags & QOR_MDTREE_ENUM_WRITE;
  if (!(flags & QOR_MDTREE_ENUM_HELD)) {
    if (write)
      norwyn_rwsem_down_write(&md->sem);
    else
      norwyn_rwsem_down_read(&md->sem);
  }
  uint64_t pos = lba;
  const uint64_t end = lba + length;
  int r = -ENOENT;
  for (uint32_t i = 0; i < md->nranges && pos < end; i++) {
    const qor_mdtree_range *rg = &md->range[i];
    if (rg->end <= pos) continue;
    if (rg->start > pos) {
      // Clipped to the request, which may end inside the hole.
      uint64_t gap_end = rg->start < end ? rg->start : end;
      if (ops->on_empty_range) {
        int g = ops->on_empty_range(pos, gap_end - pos, context);
        if (g) {
          r = g;
          break;
        }
      }
      pos = gap_end;
      if (pos == end) break;
    }
    uint64_t n = (end < rg->end ? end : rg->end) - pos;
    // Keys of a sub-range starting at 0 are already absolute, so the caller's descriptor is used
    // without the shifting layer.
    if (rg->start == 0) {
      r = qor_lrbtree_enumerate(rg->tree, pos, n, ops, context, flags & QOR_MDTREE_ENUM_MERGE);
    } else {
      md_shift s = {ops, context, rg->start};
      r = qor_lrbtree_enumerate(rg->tree, pos - rg->start, n, &md_shift_ops, &s,
                                flags & QOR_MDTREE_ENUM_MERGE);
    }
    // -ENOENT from one tree does not end the walk; the following sub-ranges are still visited.
    if (r != 0 && r != -ENOENT) break;
    pos += n;
  }
  // Beyond the last sub-range.
  if ((r == 0 || r == -ENOENT) && pos < end && ops->on_empty_range) r = ops->on_empty_range(pos, end - pos, context);
  if (write)
    norwyn_rwsem_up_write(&md->sem);
  else
    norwyn_rwsem_up_read(&md->sem);
  return r;
}

struct md_find {
  uint64_t *out;
};
static int md_find_data(uint64_t, uint64_t, void *, uint64_t, struct qor_lrbtree_extent *) { return 0; }
static int md_find_empty(uint64_t base, uint64_t, void *context) {
  *((md_find *)context)->out = base;
  // Nonzero stops the enumeration at the first empty piece; qor_mdtree_find_unmapped recognises
  // this value as success.
  return -EAGAIN;
}

// Mapped pieces return 0 and are passed over. Sectors outside the sub-ranges count as unmapped
// too. Anything but a find, errors included, gives -ENOSPC and leaves *out unwritten.
int qor_mdtree_find_unmapped(struct qor_mdtree *md, uint64_t *out, uint64_t lba, uint64_t length) {
  static const struct qor_mdtree_enum_ops ops = {md_find_data, md_find_empty, nullptr};
  md_find f = {out};
  int r = qor_mdtree_enumerate(md, lba, length, &ops, &f, 0);
  return r == -EAGAIN ? 0 : -ENOSPC;
}

// Stops at the first tree that fails; trees before it stay compacted.
int qor_mdtree_compact(struct qor_mdtree *md, int percent) {
  norwyn_rwsem_down_write(&md->sem);
  int r = 0;
  for (uint32_t i = 0; i < md->nranges && !r; i++) r = qor_lrbtree_compact(md->range[i].tree, percent);
  norwyn_rwsem_up_write(&md->sem);
  return r;
}

// The selector is 0 to save, 1 to load and 2 to attach. The first failure ends the loop, leaving
// later sub-ranges untouched.
static int md_roots(struct qor_mdtree *md, int which) {
  norwyn_rwsem_down_write(&md->sem);
  int r = 0;
  for (uint32_t i = 0; i < md->nranges && !r; i++) {
    struct qor_lrbtree *t = md->range[i].tree;
    // The address follows from the position in the array, so loading needs the same set of
    // sub-ranges as saving did. "sys" has its root at base + 16 when "hi" exists and at base + 8
    // when it does not.
    uint64_t a = qor_mdtree_root_address(i);
    r = which == 0 ? qor_lrbtree_save_root(t) : which == 1 ? qor_lrbtree_load_root(t, a) : qor_lrbtree_attach_root(t, a);
  }
  norwyn_rwsem_up_write(&md->sem);
  return r;
}
int qor_mdtree_save_roots(struct qor_mdtree *md) { return md_roots(md, 0); }
int qor_mdtree_load_roots(struct qor_mdtree *md) { return md_roots(md, 1); }
int qor_mdtree_attach_roots(struct qor_mdtree *md) { return md_roots(md, 2); }

// Afterwards the trees hold no blocks and their errors are cleared; they wait for roots to be
// loaded or attached.
void qor_mdtree_reset_roots(struct qor_mdtree *md) {
  norwyn_rwsem_down_write(&md->sem);
  for (uint32_t i = 0; i < md->nranges; i++) qor_lrbtree_detach_root(md->range[i].tree);
  norwyn_rwsem_up_write(&md->sem);
}

int qor_mdtree_error(struct qor_mdtree *md) {
  for (uint32_t i = 0; i < md->nranges; i++)
    if (md->range[i].tree->error) return md->range[i].tree->error;
  return 0;
}

uint64_t qor_mdtree_mapped_sectors(struct qor_mdtree *md) {
  uint64_t s = 0;
  for (uint32_t i = 0; i < md->nranges; i++) s += qor_lrbtree_mapped_sectors(md->range[i].tree);
  return s;
}

uint64_t qor_mdtree_leaf_entries(struct qor_mdtree *md) {
  uint64_t s = 0;
  for (uint32_t i = 0; i < md->nranges; i++) s += qor_lrbtree_leaf_entries(md->range[i].tree);
  return s;
}

// Average extent length in thousandths of a sector: 20000 sectors in 2500 entries give 8000. With
// no front, no entries or at most 10000 mapped sectors it falls back to 4000, or 4 sectors.
uint64_t qor_mdtree_avg_extent_milli(struct qor_mdtree *md) {
  if (!md) return 4000;
  uint64_t mapped = qor_mdtree_mapped_sectors(md), entries = qor_mdtree_leaf_entries(md);
  if (mapped <= 10000 || !entries) return 4000;
  return mapped * 1000 / entries;
}

int qor_mdtree_info_cleanup(void) { return 0; }

// n grows by the length each line would need, so after truncation it reaches size or more and
// MD_OUT writes nothing further. The result can therefore exceed size.
int qor_mdtree_format_stats(struct qor_mdtree *md, char *buf, uint32_t size) {
  int n = 0;
#define MD_OUT(...)                                                                  \
  do {                                                                               \
    if ((uint32_t)n < size) n += snprintf(buf + n, size - (uint32_t)n, __VA_ARGS__); \
  } while (0)
  MD_OUT("capacity: %" PRIu64 "\n", md->capacity);
  MD_OUT("lbalimit: %" PRIu64 "\n", md->lba_limit);
  uint32_t max_depth = 0;
  uint64_t la = 0, ia = 0, lf = 0, ifr = 0, ln = 0, in = 0, le = 0, ie = 0, lc = 0, ic = 0;
  for (uint32_t i = 0; i < md->nranges; i++) {
    const qor_mdtree_range *rg = &md->range[i];
    const struct qor_lrbtree *t = rg->tree;
    if (rg->start > 0xC0000000ull)
      MD_OUT("sub-range %d: [0x%14.14" PRIx64 " - 0x%14.14" PRIx64 "]\n", (int)i, rg->start, rg->end);
    else
      MD_OUT("sub-range %d: [%14" PRIu64 " - %14" PRIu64 "]\n", (int)i, rg->start, rg->end);
    MD_OUT("\tname: %s\n", rg->name);
    MD_OUT("\tdepth: %u\n", (unsigned)t->depth);
    MD_OUT("\tbits:  %u\n", t->key_width);
    MD_OUT("\tleaf fan out: %d\n", (int)t->leaf_geo.capacity);
    MD_OUT("\tindex fan out: %d\n", (int)t->index_geo.capacity);
    // The sign test keeps the -1 of a detached tree from turning into a huge unsigned maximum.
    if (t->depth > 0 && (uint32_t)t->depth > max_depth) max_depth = (uint32_t)t->depth;
    // A detached tree has no statistics page and adds nothing to the totals.
    if (const qor_lrbtree_root_node *st = t->stats) {
      la += st->leaf_allocs;
      ia += st->index_allocs;
      lf += st->leaf_frees;
      ifr += st->index_frees;
      ln += st->leaf_nodes;
      in += st->index_nodes;
      le += st->leaf_entries;
      ie += st->index_entries;
      // Entry capacity of the allocated nodes, the base for the fill percentages below.
      lc += st->leaf_nodes * t->leaf_geo.capacity;
      ic += st->index_nodes * t->index_geo.capacity;
    }
  }
  MD_OUT("max depth: %u\n", max_depth);
  MD_OUT("leaf allocs: %" PRIu64 "\n", la);
  MD_OUT("index allocs: %" PRIu64 "\n", ia);
  MD_OUT("leaf frees: %" PRIu64 "\n", lf);
  MD_OUT("index frees: %" PRIu64 "\n", ifr);
  MD_OUT("leaf nodes: %" PRIu64 " (%" PRIu64 ")\n", ln, lc);
  MD_OUT("index nodes: %" PRIu64 " (%" PRIu64 ")\n", in, ic);
  MD_OUT("leaf entries: %" PRIu64 " (%" PRIu64 "%%)\n", le, lc ? le * 100 / lc : 0);
  MD_OUT("index entries: %" PRIu64 " (%" PRIu64 "%%)\n", ie, ic ? ie * 100 / ic : 0);
  // Counts 4096 bytes per node and rounds up, so a single node shows as 1MiB.
  MD_OUT("total memory usage: %" PRIu64 "MiB\n", ((ln + in) * 4096 + 0xFFFFF) >> 20);
#undef MD_OUT
  return n;
}

static uint64_t md_div_up(uint64_t a, uint64_t b) { return b ? (a + b - 1) / b : a; }

// Estimates leaves from the extent count, then adds index levels until one node remains. With
// 1000000 sectors, 4 per extent, percent -1 and the smaller key format, f is 302 and g is 227: 828
// leaves, 4 + 1 index nodes and 3 fixed blocks make 836.
uint64_t qor_mdtree_estimate_blocks(uint64_t capacity, uint64_t lba_limit, int percent,
                                    uint64_t sectors_per_extent, uint64_t limit, uint64_t *fixed_out,
                                    uint64_t *index_out, uint64_t *leaves_out) {
  uint64_t C, D;
  if (lba_limit <= 0xFFFFFFFFull && capacity <= (1ull << 32)) {
    C = 340;
    D = 453;
  } else {
    C = 291;
    D = 370;
  }
  uint64_t f, g;
  if (percent == -1) {
    // Percent -1 means nodes two thirds full; other values below 1 are treated as 1.
    f = (2 * D + 2) / 3;
    g = (2 * C + 2) / 3;
  } else {
    uint64_t p = percent > 0 ? (uint64_t)percent : 1;
    f = (D * p + 99) / 100;
    g = (C * p + 99) / 100;
  }
  if (f < 1) f = 1;
  // A fan-out of 1 would never shrink a level, and the loop below would not end.
  if (g < 2) g = 2;
  uint64_t x = capacity / (sectors_per_extent ? sectors_per_extent : 1);
  uint64_t L = md_div_up(x, f), I = 0, y = L;
  do {
    y = md_div_up(y, g);
    I += y;
  } while (y > 1);
  // A limit of 0 means none. Otherwise leaves and index nodes shrink in proportion, rounding down,
  // while the 3 fixed blocks stay whole.
  if (limit && L + I + 3 > limit) {
    // The products reach beyond 64 bits for large maps and limits.
    unsigned __int128 total = (unsigned __int128)L + I + 3;
    L = (uint64_t)((unsigned __int128)L * limit / total);
    I = (uint64_t)((unsigned __int128)I * limit / total);
  }
  if (leaves_out) *leaves_out = L;
  if (index_out) *index_out = I;
  if (fixed_out) *fixed_out = 3;
  return L + I + 3;
}
