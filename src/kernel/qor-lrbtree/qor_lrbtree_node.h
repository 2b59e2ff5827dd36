// On-media format of range tree nodes and of the tree's root metadata node.
//
// Every node is one 4096-byte metadata block, little-endian: a 16-byte
// header, then `capacity` entry slots used as a ring (entry i of a node lives
// in slot (head + i) mod capacity, entries in ascending key order). Leaf
// entries are packed and unaligned (9 bytes with 32-bit keys, 11 with 48-bit
// keys) and hold an extent of 1 to 64 sectors with a 34-bit log address;
// index entries hold the smallest key of a child's subtree and the child
// (a block pointer in memory, (address << 1) | 1 in a saved tree).
// The root metadata node (160 bytes at the start of its block) records the
// depth, the top node, the node address range, the allocation cursor and the
// statistics; in memory it is the tree's live statistics record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#define QOR_LRBTREE_NODE_BYTES 4096u
#define QOR_LRBTREE_SLOT_OFFSET 16u
#define QOR_LRBTREE_LEVELS 5      // path slots: levels 0 (leaves) to 4
#define QOR_LRBTREE_MAX_EXTENT 64u
#define QOR_LRBTREE_MAX_ADDR 0x3FFFFFFFEull
#define QOR_LRBTREE_ROOT_LEVEL 15u // level nibble of a root metadata node
#define QOR_LRBTREE_ROOT_FORMAT 2u

enum qor_lrbtree_node_kind {
  QOR_LRBTREE_LEAF32 = 1,
  QOR_LRBTREE_INDEX32 = 2,
  QOR_LRBTREE_LEAF48 = 3,
  QOR_LRBTREE_INDEX48 = 4,
};

// Metadata block kinds the tree hands to the cache.
#define QOR_MBLK_KIND_LRB_ROOT 4u
#define QOR_MBLK_KIND_LRB_INDEX 5u
#define QOR_MBLK_KIND_LRB_LEAF 6u
#define QOR_MBLK_KIND_LRB_CHILD 8u

struct qor_lrbtree_node_header {
  uint8_t reserved0;
  uint8_t kind;
  uint8_t level; // low nibble: level; high nibble reserved
  uint8_t reserved3;
  uint16_t count;
  uint16_t head;
  uint64_t addr; // low 56 bits: the node's own metadata address
};
static_assert(sizeof(qor_lrbtree_node_header) == 16);
static_assert(offsetof(qor_lrbtree_node_header, kind) == 1);
static_assert(offsetof(qor_lrbtree_node_header, level) == 2);
static_assert(offsetof(qor_lrbtree_node_header, count) == 4);
static_assert(offsetof(qor_lrbtree_node_header, head) == 6);
static_assert(offsetof(qor_lrbtree_node_header, addr) == 8);

struct qor_lrbtree_root_node {
  uint8_t format; // 2
  uint8_t reserved1;
  uint8_t level; // low nibble 15
  uint8_t reserved3[5];
  uint32_t depth;
  uint32_t key_width;
  uint8_t reserved16[16];
  uint64_t top;
  uint64_t leaf_nodes;
  uint64_t index_nodes;
  uint64_t leaf_entries;
  uint64_t index_entries;
  uint64_t leaf_allocs;
  uint64_t index_allocs;
  uint64_t leaf_frees;
  uint64_t index_frees;
  uint64_t mapped_sectors;
  uint8_t reserved112[24];
  uint64_t cursor; // next node address to try
  uint64_t base;   // exclusive lower bound of node addresses
  uint64_t end;    // exclusive upper bound
};
static_assert(sizeof(qor_lrbtree_root_node) == 160);
static_assert(offsetof(qor_lrbtree_root_node, depth) == 8);
static_assert(offsetof(qor_lrbtree_root_node, key_width) == 12);
static_assert(offsetof(qor_lrbtree_root_node, top) == 32);
static_assert(offsetof(qor_lrbtree_root_node, leaf_nodes) == 40);
static_assert(offsetof(qor_lrbtree_root_node, mapped_sectors) == 104);
static_assert(offsetof(qor_lrbtree_root_node, cursor) == 136);
static_assert(offsetof(qor_lrbtree_root_node, base) == 144);
static_assert(offsetof(qor_lrbtree_root_node, end) == 152);

// Entry sizes by node kind.
#define QOR_LRBTREE_LEAF32_BYTES 9u
#define QOR_LRBTREE_INDEX32_BYTES 12u
#define QOR_LRBTREE_LEAF48_BYTES 11u
#define QOR_LRBTREE_INDEX48_BYTES 14u

// Unpacked leaf entry.
struct qor_lrbtree_extent {
  uint64_t key;
  uint64_t addr;
  uint16_t len; // 1 to 64
  uint16_t reserved;
};
static_assert(sizeof(qor_lrbtree_extent) == 24);

// Unpacked index entry.
struct qor_lrbtree_ientry {
  uint64_t key;
  uint64_t child; // struct qor_mblk * in memory, (addr << 1) | 1 when saved
};
static_assert(sizeof(qor_lrbtree_ientry) == 16);

static inline uint32_t qor_lrb_ld32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}
static inline uint16_t qor_lrb_ld16(const uint8_t *p) {
  uint16_t v;
  memcpy(&v, p, 2);
  return v;
}
static inline uint64_t qor_lrb_ld64(const uint8_t *p) {
  uint64_t v;
  memcpy(&v, p, 8);
  return v;
}
static inline void qor_lrb_st32(uint8_t *p, uint32_t v) { memcpy(p, &v, 4); }
static inline void qor_lrb_st16(uint8_t *p, uint16_t v) { memcpy(p, &v, 2); }
static inline void qor_lrb_st64(uint8_t *p, uint64_t v) { memcpy(p, &v, 8); }

// Packed length/address byte of a leaf entry.
static inline uint8_t qor_lrb_lenbyte(uint64_t addr, uint32_t len) {
  return (uint8_t)((((addr >> 32) & 3u) << 6) | ((len - 1) & 63u));
}

static inline void qor_lrb_leaf32_pack(uint8_t *e, const qor_lrbtree_extent *x) {
  qor_lrb_st32(e, (uint32_t)x->key);
  e[4] = qor_lrb_lenbyte(x->addr, x->len);
  qor_lrb_st32(e + 5, (uint32_t)x->addr);
}
static inline void qor_lrb_leaf48_pack(uint8_t *e, const qor_lrbtree_extent *x) {
  qor_lrb_st32(e, (uint32_t)x->key);
  qor_lrb_st16(e + 4, (uint16_t)(x->key >> 32));
  e[6] = qor_lrb_lenbyte(x->addr, x->len);
  qor_lrb_st32(e + 7, (uint32_t)x->addr);
}
static inline void qor_lrb_leaf32_unpack(const uint8_t *e, qor_lrbtree_extent *x) {
  uint8_t b = e[4];
  x->key = qor_lrb_ld32(e);
  x->len = (uint16_t)((b & 63u) + 1);
  x->addr = ((uint64_t)(b >> 6) << 32) | qor_lrb_ld32(e + 5);
  x->reserved = 0;
}
static inline void qor_lrb_leaf48_unpack(const uint8_t *e, qor_lrbtree_extent *x) {
  uint8_t b = e[6];
  x->key = qor_lrb_ld32(e) | ((uint64_t)qor_lrb_ld16(e + 4) << 32);
  x->len = (uint16_t)((b & 63u) + 1);
  x->addr = ((uint64_t)(b >> 6) << 32) | qor_lrb_ld32(e + 7);
  x->reserved = 0;
}
static inline void qor_lrb_index32_pack(uint8_t *e, const qor_lrbtree_ientry *x) {
  qor_lrb_st32(e, (uint32_t)x->key);
  qor_lrb_st64(e + 4, x->child);
}
static inline void qor_lrb_index48_pack(uint8_t *e, const qor_lrbtree_ientry *x) {
  qor_lrb_st64(e, x->child);
  qor_lrb_st32(e + 8, (uint32_t)x->key);
  qor_lrb_st16(e + 12, (uint16_t)(x->key >> 32));
}
static inline void qor_lrb_index32_unpack(const uint8_t *e, qor_lrbtree_ientry *x) {
  x->key = qor_lrb_ld32(e);
  x->child = qor_lrb_ld64(e + 4);
}
static inline void qor_lrb_index48_unpack(const uint8_t *e, qor_lrbtree_ientry *x) {
  x->child = qor_lrb_ld64(e);
  x->key = qor_lrb_ld32(e + 8) | ((uint64_t)qor_lrb_ld16(e + 12) << 32);
}
