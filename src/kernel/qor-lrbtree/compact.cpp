// Range tree compaction: one left-to-right pass that packs the leaves to a
// fill target by moving entries between neighbours and rebuilds the index
// levels in the old index nodes, so that no node needs to be allocated
// (unless a fill below 100 % needs more index nodes than the tree had).
#include <cerrno>

#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/vmalloc_esx.h"
#include "kernel/qor-lrbtree/lrb_internal.h"

namespace {

struct lrb_nodes {
  struct qor_mblk **v;
  uint64_t n;
  uint64_t cap;
};

struct lrb_collect {
  lrb_nodes level[QOR_LRBTREE_LEVELS];
  bool count_only;
};

int lrb_collect_cb(struct qor_lrbtree *tree, struct qor_mblk *node, void *context, int level) {
  (void)tree;
  lrb_collect *c = (lrb_collect *)context;
  lrb_nodes *l = &c->level[level];
  if (!c->count_only) {
    if (l->n >= l->cap) return -EIO;
    qor_mblk_get(node);
    l->v[l->n] = node;
  }
  l->n++;
  return 0;
}

void lrb_nodes_free(lrb_nodes *l) {
  if (l->v) kqor_vfree(l->v, l->cap * sizeof(struct qor_mblk *));
  l->v = nullptr;
}

} // namespace

int qor_lrbtree_compact(struct qor_lrbtree *tree, int q) {
  if (tree->error) return tree->error;
  if (tree->depth <= 0 || !tree->top || !tree->stats) return 0;
  if (q <= 0) return -EINVAL;
  const uint64_t lcap = tree->leaf_geo.capacity, icap = tree->index_geo.capacity;
  uint64_t t = lcap * (uint64_t)q / 100, u = icap * (uint64_t)q / 100;
  if (t > lcap) t = lcap;
  if (u > icap) u = icap;
  if (t < 1) t = 1;
  if (u < 2) u = 2;
  kqor_print(KQOR_INFO_PREFIX "%s: Compacting tree to %d%% full blocks (%d leaf and %d index entries per block)\n",
             lrb_bus_name(tree), q, (int)t, (int)u);

  const int old_depth = tree->depth;
  lrb_collect c = {};
  c.count_only = true;
  int r = qor_lrbtree_walk(tree, 0x1Fu, lrb_collect_cb, &c);
  if (r) return r;
  if (c.level[0].n == 0) {
    kqor_print(KQOR_ERR_PREFIX "%s: failed to get first leaf\n", lrb_bus_name(tree));
    return -ENOENT;
  }
  for (int l = 0; l <= tree->depth; l++) {
    c.level[l].cap = c.level[l].n ? c.level[l].n : 1;
    c.level[l].n = 0;
    c.level[l].v = (struct qor_mblk **)kqor_vmalloc(c.level[l].cap * sizeof(struct qor_mblk *));
    if (!c.level[l].v) {
      for (int k = 0; k <= tree->depth; k++) lrb_nodes_free(&c.level[k]);
      return -ENOMEM;
    }
  }
  c.count_only = false;
  r = qor_lrbtree_walk(tree, 0x1Fu, lrb_collect_cb, &c);
  if (r) {
    for (int l = 0; l <= tree->depth; l++) {
      for (uint64_t i = 0; i < c.level[l].n; i++) qor_mblk_put(tree->log, c.level[l].v[i]);
      lrb_nodes_free(&c.level[l]);
    }
    return r;
  }

  // From here on the collected arrays hold the only references the
  // compaction relies on: the entries' and the tree's are given up.
  for (int l = 1; l <= tree->depth; l++)
    for (uint64_t i = 0; i < c.level[l].n; i++) {
      const void *pg = lrb_page(c.level[l].v[i]);
      for (uint32_t k = 0; k < lrb_count(pg); k++) qor_mblk_put(tree->log, qor_lrbtree_child(tree, pg, k));
    }
  qor_mblk_put(tree->log, tree->top);
  tree->top = nullptr;

  // Leaves: pack left to right.
  const qor_lrbtree_geometry *lg = &tree->leaf_geo;
  lrb_nodes *leaves = &c.level[0];
  uint64_t w = 0, freed_leaves = 0;
  uint64_t o = lrb_count(lrb_page(leaves->v[0]));
  for (uint64_t i = 1; i < leaves->n; i++) {
    struct qor_mblk *nb = leaves->v[i], *ob = leaves->v[w];
    void *np = lrb_page(nb), *op = lrb_page(ob);
    uint64_t nn = lrb_count(np);
    if (o >= t) {
      leaves->v[++w] = nb;
      o = nn;
    } else if (o + nn > t) {
      lrb_append_from_front(lg, op, np, (uint32_t)(t - o));
      qor_mblk_mark_dirty(ob);
      qor_mblk_mark_dirty(nb);
      leaves->v[++w] = nb;
      o = nn - (t - o);
    } else {
      struct qor_mblk *gone;
      if (o < nn) {
        lrb_prepend_from_back(lg, np, op, (uint32_t)o);
        leaves->v[w] = nb;
        gone = ob;
      } else {
        lrb_append_from_front(lg, op, np, (uint32_t)nn);
        gone = nb;
      }
      qor_mblk_mark_dirty(leaves->v[w]);
      qor_mblk_mark_dirty(gone);
      o += nn;
      qor_mblk_put(tree->log, gone);
      lrb_discard_node(tree, gone);
      freed_leaves++;
    }
  }
  leaves->n = w + 1;

  // Index levels: rebuilt bottom-up in the old index nodes, level by level.
  struct qor_mblk **children = leaves->v;
  uint64_t m = leaves->n, used = 0, entries = 0;
  int level = 0;
  uint64_t spare_from[QOR_LRBTREE_LEVELS] = {}; // next unused node per old level
  struct qor_mblk **out = nullptr;
  uint64_t out_cap = 0;
  do {
    level++;
    if (level >= QOR_LRBTREE_LEVELS) {
      r = -ENOSPC;
      break;
    }
    uint64_t need = (m + u - 1) / u;
    struct qor_mblk **nodes = (struct qor_mblk **)kqor_vmalloc(need * sizeof(struct qor_mblk *));
    if (!nodes) {
      r = -ENOMEM;
      break;
    }
    for (uint64_t j = 0; j < need; j++) {
      struct qor_mblk *b = nullptr;
      // Old nodes of this level first, then any other spare index node.
      for (int l = level; !b && l <= old_depth; l++)
        if (spare_from[l] < c.level[l].n) b = c.level[l].v[spare_from[l]++];
      for (int l = level - 1; !b && l >= 1; l--)
        if (spare_from[l] < c.level[l].n) b = c.level[l].v[spare_from[l]++];
      if (!b) b = qor_lrbtree_alloc_index(tree, (uint32_t)level);
      if (!b) {
        r = -ENOMEM;
        break;
      }
      void *pg = lrb_page(b);
      qor_lrbtree_node_init(&tree->index_geo, pg, qor_mblk_addr(b), (uint32_t)level, tree->index_kind);
      uint64_t first = j * u, cnt = m - first < u ? m - first : u;
      lrb_hdr(pg)->count = (uint16_t)cnt;
      for (uint64_t k = 0; k < cnt; k++) {
        struct qor_mblk *child = children[first + k];
        const void *cp = lrb_page(child);
        qor_lrbtree_ientry e = {lrb_count(cp) ? qor_lrbtree_entry_key(tree, cp, 0) : 0,
                                (uint64_t)(uintptr_t)child}; // the array's reference becomes the entry's
        qor_lrbtree_put_ientry(tree, pg, (uint32_t)k, &e);
      }
      qor_mblk_mark_dirty(b);
      nodes[j] = b;
      entries += cnt;
      used++;
    }
    if (r) {
      kqor_vfree(nodes, need * sizeof(struct qor_mblk *));
      break;
    }
    if (out) kqor_vfree(out, out_cap * sizeof(struct qor_mblk *));
    out = nodes;
    out_cap = need;
    children = nodes;
    m = need;
  } while (m > 1);

  if (!r) {
    tree->top = children[0]; // the array's reference is the tree's now
    tree->depth = level;
    tree->stats->top = qor_mblk_addr(tree->top);
    tree->stats->depth = (uint32_t)level;
    // Old index nodes that were not reused are freed.
    for (int l = 1; l <= old_depth; l++)
      for (uint64_t i = spare_from[l]; i < c.level[l].n; i++) {
        qor_mblk_put(tree->log, c.level[l].v[i]);
        lrb_discard_node(tree, c.level[l].v[i]);
      }
    tree->stats->leaf_nodes -= freed_leaves;
    tree->stats->index_nodes = used;
    tree->stats->index_entries = entries;
  } else {
    LRB_ERROR_STATE(tree, "src/kernel/qor-lrbtree/tree");
    tree->error = r;
  }
  if (out) kqor_vfree(out, out_cap * sizeof(struct qor_mblk *));
  for (int l = 0; l < QOR_LRBTREE_LEVELS; l++) lrb_nodes_free(&c.level[l]);
  return r;
}
