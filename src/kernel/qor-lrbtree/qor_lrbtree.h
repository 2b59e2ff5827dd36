// The range tree: the forward map of one logical sub-range.
//
// A B+-tree of metadata blocks (kernel/log/qor_mblk.h) whose leaves hold
// extents {key, log address, 1 to 64 sectors} and whose index nodes hold the
// first key of each child (node format: qor_lrbtree_node.h). Keys are
// sectors relative to the sub-range start, 32 or 48 bits wide. Every node
// comes from the tree's own range of metadata addresses (base, end).
//
// Contract:
// - Every operation runs under the metadata tree front's semaphore
//   (qor_mdtree.h); nothing here takes a lock.
// - qor_lrbtree_update maps up to 64 sectors or unmaps any range (limit all
//   ones, or address 0 with limit 0: unconditionally; any other nonzero
//   limit: only data whose log position is below it) and hands every piece it takes out of the map to
//   the release callback. A failing callback puts the tree in its error
//   state and its error is returned.
// - Once in its error state (node allocation failed, a release callback
//   failed, a root could not be created) the tree refuses updates and
//   enumerations until it is created anew.
// - Block references: every index entry holds one on its child, the tree one
//   on its top node and on its root metadata node, a path one per slot.
#pragma once

#include <cstdint>

#include "kernel/qor-lrbtree/qor_lrbtree_node.h"

struct qor_log;
struct qor_mblk;
struct qor_lrbtree;
struct kqor_info_node;

struct qor_lrbtree_geometry {
  uint32_t capacity;
  uint32_t entry_size;
  uint32_t first_slot; // 16
  uint32_t fill_target;
  struct qor_lrbtree *tree;
};

// Called for every mapped piece an update removes: `lba` is absolute.
typedef int (*qor_lrbtree_release_fn)(struct qor_lrbtree *tree, void *callback_ctx, uint64_t lba,
                                      uint64_t addr, uint32_t len, void *context);

struct qor_lrbtree {
  int32_t depth; // level of the top node; -1 while detached
  uint32_t key_width;
  uint64_t base; // node addresses lie in (base, end)
  uint64_t end;
  struct qor_mblk *root_node;
  struct qor_mblk *top;
  struct qor_lrbtree_geometry index_geo;
  struct qor_lrbtree_geometry leaf_geo;
  uint32_t index_kind;
  uint32_t leaf_kind;
  struct qor_lrbtree_root_node *stats; // data page of root_node, null while detached
  qor_lrbtree_release_fn release;
  void *release_ctx;
  struct qor_log *log;
  int32_t error;
  uint64_t sub_start; // absolute sector of key 0
};

// Path from the top node down to one node of a level.
struct qor_lrbtree_path_slot {
  struct qor_mblk *node; // one block reference owned by the path
  int32_t index;         // entry followed downward; -1 unset
  uint64_t ceiling;      // exclusive upper key bound below the node; 0 unbounded
};
struct qor_lrbtree_path {
  int32_t depth;
  uint32_t leaf_pos;
  uint8_t flags;
  struct qor_lrbtree_path_slot slot[QOR_LRBTREE_LEVELS];
};

// Update bookkeeping bits in qor_lrbtree_path.flags.
#define QOR_LRB_FIRST_KEY_CHANGED 0x04u
#define QOR_LRB_ENTRIES_REMOVED 0x08u
#define QOR_LRB_LEAF_UNDERFULL 0x10u
#define QOR_LRB_NEW_PLACED 0x20u

// Creation and geometry.
int qor_lrbtree_create(struct qor_lrbtree **out, struct qor_log *log, uint32_t key_width,
                       uint64_t base, uint64_t end);
void qor_lrbtree_init_geometry(struct qor_lrbtree *tree);
void qor_lrbtree_destroy(struct qor_lrbtree *tree);
void qor_lrbtree_set_release(struct qor_lrbtree *tree, qor_lrbtree_release_fn callback,
                             void *context);
uint64_t qor_lrbtree_mapped_sectors(const struct qor_lrbtree *tree);
uint64_t qor_lrbtree_leaf_entries(const struct qor_lrbtree *tree);
int qor_lrbtree_module_init(void);

// Nodes.
struct qor_mblk *qor_lrbtree_alloc_leaf(struct qor_lrbtree *tree);
struct qor_mblk *qor_lrbtree_alloc_index(struct qor_lrbtree *tree, uint32_t level);
void qor_lrbtree_node_init(const struct qor_lrbtree_geometry *geo, void *page, uint64_t address,
                           uint32_t level, uint32_t kind);
uint8_t *qor_lrbtree_node_make_room(const struct qor_lrbtree_geometry *geo, void *page,
                                    uint32_t position, uint32_t n);
void qor_lrbtree_node_remove(const struct qor_lrbtree_geometry *geo, void *page, uint32_t position,
                             uint32_t n);
void qor_lrbtree_node_move(const struct qor_lrbtree_geometry *geo, void *dst_page,
                           uint32_t dst_position, const void *src_page, uint32_t src_position,
                           uint32_t n);
void qor_lrbtree_init_root_node(struct qor_lrbtree *tree, void *page);
// Location of entry i of a node.
uint8_t *qor_lrbtree_node_entry(const struct qor_lrbtree_geometry *geo, const void *page,
                                uint32_t i);
// Unpacked entries of a node of this tree.
void qor_lrbtree_get_extent(const struct qor_lrbtree *tree, const void *leaf, uint32_t i,
                            struct qor_lrbtree_extent *out);
void qor_lrbtree_put_extent(const struct qor_lrbtree *tree, void *leaf, uint32_t i,
                            const struct qor_lrbtree_extent *x);
void qor_lrbtree_get_ientry(const struct qor_lrbtree *tree, const void *node, uint32_t i,
                            struct qor_lrbtree_ientry *out);
void qor_lrbtree_put_ientry(const struct qor_lrbtree *tree, void *node, uint32_t i,
                            const struct qor_lrbtree_ientry *x);
uint64_t qor_lrbtree_entry_key(const struct qor_lrbtree *tree, const void *node, uint32_t i);
struct qor_mblk *qor_lrbtree_child(const struct qor_lrbtree *tree, const void *node, uint32_t i);

// Paths and search.
uint32_t qor_lrbtree_index_search(const struct qor_lrbtree *tree, const void *node, uint64_t key);
uint32_t qor_lrbtree_leaf_search(const struct qor_lrbtree *tree, const void *leaf, uint64_t key);
void qor_lrbtree_path_init(struct qor_lrbtree *tree, struct qor_lrbtree_path *path);
int qor_lrbtree_path_search(struct qor_lrbtree *tree, struct qor_lrbtree_path *path, uint64_t key);
int qor_lrbtree_path_release(struct qor_lrbtree *tree, struct qor_lrbtree_path *path);
int qor_lrbtree_path_release_all(struct qor_lrbtree *tree, struct qor_lrbtree_path *path);
int qor_lrbtree_path_next(struct qor_lrbtree *tree, struct qor_lrbtree_path *path, int level);
int qor_lrbtree_path_prev(struct qor_lrbtree *tree, struct qor_lrbtree_path *path, int level);
int qor_lrbtree_path_is_last(struct qor_lrbtree *tree, struct qor_lrbtree_path *path, int level);
int qor_lrbtree_path_is_first(struct qor_lrbtree *tree, struct qor_lrbtree_path *path, int level);
int qor_lrbtree_propagate_first_key(struct qor_lrbtree *tree, struct qor_lrbtree_path *path,
                                    int level);
typedef int (*qor_lrbtree_walk_fn)(struct qor_lrbtree *tree, struct qor_mblk *node, void *context,
                                   int level);
int qor_lrbtree_walk(struct qor_lrbtree *tree, uint32_t level_mask, qor_lrbtree_walk_fn callback,
                     void *context);
void qor_lrbtree_print_path(struct qor_lrbtree *tree, struct qor_lrbtree_path *path);
void qor_lrbtree_dump_leaf(struct qor_lrbtree *tree, const void *leaf, int verbosity);

// Insertion with split, release with merge, node removal.
int qor_lrbtree_insert(struct qor_lrbtree *tree, struct qor_lrbtree_path *path, int level,
                       uint32_t position, uint32_t count, const void *entries);
int qor_lrbtree_release(struct qor_lrbtree *tree, struct qor_lrbtree_path *path, int level);
int qor_lrbtree_remove_node(struct qor_lrbtree *tree, struct qor_lrbtree_path *path, int level);
int qor_lrbtree_remove_node_fwd(struct qor_lrbtree *tree, struct qor_lrbtree_path *path,
                                int level);
int qor_lrbtree_collapse_top(struct qor_lrbtree *tree, struct qor_lrbtree_path *path, int level);
int qor_lrbtree_append_node(struct qor_lrbtree *tree, struct qor_lrbtree_path *path,
                            struct qor_mblk *node, uint32_t limit);

// Range update.
int qor_lrbtree_update(struct qor_lrbtree *tree, uint64_t start, uint64_t length, uint64_t address,
                       uint64_t limit, int64_t *mapped_out, void *context);
int qor_lrbtree_insert_range(struct qor_lrbtree *tree, uint64_t start, uint64_t length,
                             uint64_t address, int64_t *mapped_out, void *context);
#define QOR_LRB_UNMAP_ALL (~0ull)

// Enumeration (descriptor in qor_mdtree_enum.h).
struct qor_mdtree_enum_ops;
#define QOR_ENUM_MERGE 0x2u
int qor_lrbtree_enumerate(struct qor_lrbtree *tree, uint64_t start, uint64_t length,
                          const struct qor_mdtree_enum_ops *ops, void *context, uint32_t flags);

// Compaction to q percent full nodes.
int qor_lrbtree_compact(struct qor_lrbtree *tree, int q);

// Root: creation, loading and saving.
int qor_lrbtree_attach_root(struct qor_lrbtree *tree, uint64_t address);
int qor_lrbtree_load_root(struct qor_lrbtree *tree, uint64_t address);
int qor_lrbtree_save_root(struct qor_lrbtree *tree);
// Drops the root and top references and clears the error: the tree holds
// no block any more (its blocks may then be freed) and waits for a root.
void qor_lrbtree_detach_root(struct qor_lrbtree *tree);
int qor_lrbtree_attach_node(struct qor_lrbtree *tree, struct qor_mblk *node, void *context,
                            int level);
int qor_lrbtree_save_node(struct qor_lrbtree *tree, struct qor_mblk *node, void *context,
                          int level);

// Text for the "stats" information node (written into buf, at most size bytes).
int qor_lrbtree_format_stats(const struct qor_lrbtree *tree, char *buf, uint32_t size);
int qor_lrbtree_create_info(struct kqor_info_node *directory, struct qor_lrbtree *tree);
