// Range tree bulk builder: sequential leaves on the right edge of the tree.
#include "kernel/qor-lrbtree/qor_lrbtree_builder.h"

#include <cerrno>
#include <cstring>

#include "kernel/port/shim/kqor_log.h"
#include "kernel/qor-lrbtree/lrb_internal.h"

void qor_lrbtree_builder_init(struct qor_lrbtree_builder *b, struct qor_lrbtree *tree, int fill,
                              const char *label) {
  memset(b, 0, sizeof(*b));
  if (fill < 1 || fill > 100) fill = 100;
  b->tree = tree;
  b->label = label;
  b->key32 = tree->key_width == 32;
  uint32_t ifill = tree->index_geo.capacity * (uint32_t)fill / 100;
  uint32_t lfill = tree->leaf_geo.capacity * (uint32_t)fill / 100;
  b->index_fill = ifill < 2 ? 2 : ifill;
  b->leaf_fill = lfill < 1 ? 1 : lfill;
  // The path stays empty (no references) until the first leaf is opened.
}

// The open leaf keeps only the entries really written.
static void trim_leaf(struct qor_lrbtree_builder *b) {
  qor_lrbtree_node_header *h = lrb_hdr(b->page);
  const uint32_t written = b->write - b->first;
  lrb_stat_entries(&b->tree->leaf_geo, 0, (int64_t)written - (int64_t)h->count);
  h->count = (uint16_t)written;
  b->end = b->write;
}

// Makes the top of the build path the tree's top.
static void install_top(struct qor_lrbtree_builder *b) {
  struct qor_lrbtree *tree = b->tree;
  struct qor_mblk *top = b->path.depth >= 0 ? b->path.slot[b->path.depth].node : nullptr;
  if (!top || top == tree->top) return;
  qor_mblk_put(tree->log, tree->top);
  qor_mblk_get(top);
  tree->top = top;
  tree->depth = b->path.depth;
  tree->stats->top = qor_mblk_addr(top);
  tree->stats->depth = (uint32_t)b->path.depth;
}

void qor_lrbtree_builder_abort(struct qor_lrbtree_builder *b, int error) {
  struct qor_lrbtree *tree = b->tree;
  if (!tree) return;
  if (!tree->error) {
    LRB_ERROR_STATE(tree, "src/kernel/qor-lrbtree/builder");
    tree->error = error < 0 ? error : -EIO;
  }
  if (b->page) {
    trim_leaf(b);
    qor_mblk_put_data(tree->log, b->leaf, &b->page);
  }
  b->page = nullptr;
  if (b->leaf && b->own_leaf) {
    // Not linked yet: nobody else knows it.
    qor_mblk_put(tree->log, b->leaf);
    lrb_discard_node(tree, b->leaf);
  }
  b->leaf = nullptr;
  b->own_leaf = 0;
  // Whatever was linked stays reachable from the top, so the tree can be
  // torn down (it stays in its error state).
  if (b->leaves) install_top(b);
  qor_lrbtree_path_release(tree, &b->path);
  b->tree = nullptr;
}

static int fail(struct qor_lrbtree_builder *b, int r) {
  qor_lrbtree_builder_abort(b, r);
  return r;
}

// The tree maps nothing and has one leaf below its top.
static int tree_is_empty(struct qor_lrbtree *tree) {
  if (!tree->stats || !tree->top || tree->depth != 1) return 0;
  if (tree->stats->mapped_sectors || tree->stats->leaf_entries) return 0;
  return lrb_count(lrb_page(tree->top)) == 1;
}

int qor_lrbtree_builder_next_leaf(struct qor_lrbtree_builder *b, int final) {
  struct qor_lrbtree *tree = b->tree;
  if (!tree) return -EINVAL;
  if (tree->error) return fail(b, tree->error);
  if (final && !b->leaf && !b->leaves) { // nothing was opened: the tree stays as it is
    b->tree = nullptr;
    return 0;
  }
  int r;
  if (b->leaf) {
    // Close the open leaf: its real entry count, then link it.
    trim_leaf(b);
    qor_mblk_mark_dirty(b->leaf);
    qor_mblk_put_data(tree->log, b->leaf, &b->page);
    b->page = nullptr;
    r = qor_lrbtree_append_node(tree, &b->path, b->leaf, b->index_fill);
    if (r) return fail(b, r);
    if (b->own_leaf) qor_mblk_put(tree->log, b->leaf); // the index entry and the path hold it now
    b->leaf = nullptr;
    b->own_leaf = 0;
    if (!final) {
      struct qor_mblk *nl = qor_lrbtree_alloc_leaf(tree);
      if (!nl) return fail(b, -ENOMEM);
      b->leaf = nl;
      b->own_leaf = 1;
      b->page = qor_mblk_get_data(nl);
    }
  } else if (!b->leaves) {
    if (!tree_is_empty(tree)) {
      b->tree = nullptr; // nothing taken, the tree stays as it is
      return -EBUSY;
    }
    r = qor_lrbtree_path_search(tree, &b->path, 0);
    if (r) return fail(b, r);
    b->leaf = b->path.slot[0].node;
    b->own_leaf = 0;
    b->page = qor_mblk_get_data(b->leaf);
  }
  if (b->leaf) {
    qor_lrbtree_node_make_room(&tree->leaf_geo, b->page, 0, b->leaf_fill);
    b->first = b->write = 0;
    b->end = b->leaf_fill;
    b->leaves++;
  }
  if (final) {
    tree->stats->mapped_sectors += b->sectors;
    install_top(b);
    qor_lrbtree_path_release(tree, &b->path);
    b->tree = nullptr;
  }
  return 0;
}

int qor_lrbtree_builder_put(struct qor_lrbtree_builder *b, uint64_t key, uint32_t len, uint64_t addr) {
  if (!b->page || b->write >= b->end) return -EINVAL;
  if (len < 1 || len > QOR_LRBTREE_MAX_EXTENT || addr > QOR_LRBTREE_MAX_ADDR) return -EINVAL;
  if ((b->extents && key < b->last_end) || key + len > (1ull << b->tree->key_width)) return -EINVAL;
  qor_lrbtree_extent x = {key, addr, (uint16_t)len, 0};
  lrb_put_extent(b->tree, b->page, b->write, &x);
  b->write++;
  b->extents++;
  b->sectors += len;
  b->last_end = key + len;
  return 0;
}
