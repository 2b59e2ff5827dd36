// Range-tree enumeration callbacks (`qor_mdtree_enum_ops`).
//
// An enumeration walks a logical range in ascending order and calls
// on_data_range for every mapped piece (with the log address of its first
// sector and a copy of the whole extent, or null when pieces were merged) and
// on_empty_range for every unmapped piece; on_leaf is told when a leaf is
// entered. A callback answers 0 to continue, a positive value to continue
// (for on_data_range with an extent: the extent copy was changed and is
// written back), a negative value to stop (-EAGAIN stops quietly).
#pragma once

#include <cstdint>

struct qor_lrbtree;
struct qor_lrbtree_extent;

struct qor_mdtree_enum_ops {
  int (*on_data_range)(uint64_t base, uint64_t length, void *context, uint64_t addr,
                       struct qor_lrbtree_extent *extent);
  int (*on_empty_range)(uint64_t base, uint64_t length, void *context);
  int (*on_leaf)(uint64_t base, uint64_t length, void *context, struct qor_lrbtree *tree,
                 const void *leaf);
};
