// Sibling windows: the balancing engine of the range tree.
//
// An operation that has to rebalance collects up to three neighbouring nodes
// of one level around the path's node (plus one new node when all are
// full), decides how many entries each should hold, and moves entries only
// between neighbours to reach those counts, delivering new (pending)
// entries straight into their final node on the way.
#pragma once

#include <cstdint>

#include "kernel/qor-lrbtree/qor_lrbtree.h"

#define QOR_LRB_WINDOW_MAX 4 // three neighbours and one added node

struct qor_lrbtree_balance {
  uint16_t current;
  uint16_t desired;
};

struct qor_lrbtree_window {
  struct qor_lrbtree_path *path;
  uint32_t strategy; // 0: even distribution
  uint32_t path_pos; // window position the path stands on
  uint32_t level;
  struct qor_lrbtree_balance bal[QOR_LRB_WINDOW_MAX];
  struct qor_mblk *node[QOR_LRB_WINDOW_MAX]; // one reference each
  uint32_t count;
  uint32_t target;
  const struct qor_lrbtree_geometry *geo;
};

int qor_lrbtree_window_build(struct qor_lrbtree *tree, struct qor_lrbtree_path *path, int level,
                             uint32_t strategy, struct qor_lrbtree_window *w);
uint32_t qor_lrbtree_window_total(const struct qor_lrbtree_window *w);
void qor_lrbtree_window_even(struct qor_lrbtree *tree, struct qor_lrbtree_window *w);
void qor_lrbtree_window_even_except(struct qor_lrbtree *tree, struct qor_lrbtree_window *w,
                                    uint32_t first, uint32_t k);
int qor_lrbtree_window_underfull(struct qor_lrbtree *tree, const struct qor_lrbtree_window *w);
// Moves entries so that every node reaches its desired count, inserting
// `count` pending unpacked entries at `position` of the target on the way.
int qor_lrbtree_window_balance(struct qor_lrbtree *tree, struct qor_lrbtree_window *w,
                               const void *pending, uint32_t position, uint32_t count);
int qor_lrbtree_window_goto(struct qor_lrbtree *tree, struct qor_lrbtree_window *w,
                            uint32_t position);
int qor_lrbtree_window_finish(struct qor_lrbtree *tree, struct qor_lrbtree_window *w,
                              int return_to_target);
int qor_lrbtree_window_add_node(struct qor_lrbtree *tree, struct qor_lrbtree_window *w,
                                uint32_t position);
void qor_lrbtree_window_drop(struct qor_lrbtree_window *w, uint32_t position);
int qor_lrbtree_grow(struct qor_lrbtree *tree, struct qor_lrbtree_window *w, int level);
