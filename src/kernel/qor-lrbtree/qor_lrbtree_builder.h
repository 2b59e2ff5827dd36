// The bulk builder of a range tree: fills fresh leaves left to right with
// extents given in ascending key order and links each full leaf onto the
// right edge of the tree, building the index levels as it goes. The
// rebuilds after an unclean stop (reverse map, sorted replay) use it instead
// of one tree update per extent.
//
// Contract:
// - The target tree must be attached and map nothing: the first call of
//   qor_lrbtree_builder_next_leaf answers -EBUSY otherwise. Nothing else may
//   use the tree until the build is closed (final = 1).
// - Extents go in with qor_lrbtree_builder_put, in strictly ascending,
//   non-overlapping key order, 1 to 64 sectors each, address at most
//   QOR_LRBTREE_MAX_ADDR; a leaf takes `leaf_fill` entries (capacity x fill
//   percent / 100, at least 1) before qor_lrbtree_builder_full says so, and
//   the caller then opens the next leaf.
// - Index nodes take at most `index_fill` entries (at least 2). After the
//   final close the tree is a sound tree (separators, references, statistics
//   including the mapped sectors), and its leaves and index nodes below the
//   top are filled to the given percentage except the rightmost ones.
// - A failed leaf or index allocation answers -ENOMEM and puts the tree in
//   its error state; the builder has then dropped everything it held. A
//   caller that gives up for its own reason calls qor_lrbtree_builder_abort,
//   which does the same (the half-built tree stays in its error state, torn
//   down with the tree). After a failure, the final close or an abort the
//   builder holds nothing and refuses further calls.
#pragma once

#include <cstdint>

#include "kernel/qor-lrbtree/qor_lrbtree.h"

struct qor_lrbtree_builder {
  struct qor_mblk *leaf; // the open leaf (the builder's block reference)
  void *page;            // its data page (the builder's data reference)
  uint32_t first;        // entry index of the first entry written into the open leaf
  uint32_t write;        // entry index of the next entry
  uint32_t end;          // first + leaf fill
  struct qor_lrbtree *tree;
  struct qor_lrbtree_path path; // the right edge of the tree
  uint32_t index_fill;
  uint32_t leaf_fill;
  uint8_t key32;          // the tree's keys are 32 bits wide
  uint8_t own_leaf;       // the leaf reference is the allocation's (not the path's)
  uint32_t leaves;        // leaves opened
  uint64_t extents;       // extents and sectors written
  uint64_t sectors;
  uint64_t last_end;      // key after the last extent written
  const char *label;      // "rmap" or "rsort", for messages
};

void qor_lrbtree_builder_init(struct qor_lrbtree_builder *b, struct qor_lrbtree *tree, int fill,
                              const char *label);
// Closes the open leaf (if any) and opens the next one, or with `final` set
// closes the build and installs the new top. 0, -EBUSY (tree not empty),
// -ENOMEM, -ENOSPC (the tree would need more levels than it can have).
int qor_lrbtree_builder_next_leaf(struct qor_lrbtree_builder *b, int final);
// Drops what the builder holds after a failure (the tree keeps its error).
void qor_lrbtree_builder_abort(struct qor_lrbtree_builder *b, int error);

static inline int qor_lrbtree_builder_full(const struct qor_lrbtree_builder *b) {
  return b->write >= b->end;
}
// Writes one extent at the write position of the open leaf (room required).
// -EINVAL for an extent out of order, too long or beyond the key width.
int qor_lrbtree_builder_put(struct qor_lrbtree_builder *b, uint64_t key, uint32_t len, uint64_t addr);
