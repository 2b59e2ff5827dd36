// Three-level tables of 4096-byte leaves, and the bit operations of their
// bitmap member.
//
// Contract:
// - A table holds `count` elements of 4 bytes (1024 per leaf) or 16 bytes
//   (256 per leaf). The top array points to middle arrays of 512 leaf
//   pointers (pages of the log's page pool); leaves are pool pages (base 0)
//   or the data pages of the metadata blocks base + L (leaf number L), which
//   the table keeps one block and one data reference on while it holds them.
// - Creation builds every leaf from element 0 to the last element, so an
//   element's address is two loads from the top array, never a search.
// - Bit b of a bitmap lies in word b >> 5 at bit b & 31 (least significant
//   first): a leaf is the bit string of 32,768 consecutive bits.
// - Every bit change is an atomic read-modify-write of its 32-bit word, so
//   setters and clearers of different bits of one word never lose a bit;
//   the table itself has no lock. Leaves are not added or freed while bits
//   are used.
#pragma once

#include <cstdint>

struct qor_log;

#define QOR_SPARSE_MIDDLE_SLOTS 512u
#define QOR_SPARSE_LEAF_BYTES 4096u
#define QOR_SPARSE_LEAF_BITS 32768u

struct qor_sparse_bitmap {
  void ***top;          // top array (large heap), zero-filled
  uint64_t count;       // elements
  uint64_t populated;   // elements with leaves
  uint64_t released;    // elements below this have given their leaves back
  uint32_t top_bytes;   // 8 x (count / elements per top entry + 1)
  uint8_t may_wait;     // page allocations may wait (0 in every member)
  uint8_t create_blocks; // leaf metadata blocks are created when absent
  uint8_t evict_on_free; // leaf blocks are evicted when the table frees them
  uint8_t leaf_shift;   // log2 of elements per leaf: 10 or 8
  uint32_t elem_bytes;  // 4 or 16
  uint64_t base;        // 0: pool pages; else metadata address of leaf 0
  struct qor_log *log;  // page pool and metadata block cache
  uint32_t kind;        // tag handed to the block cache
};

// Bitmap member over nbits bits (nbits / 32 + 1 words). 0 at once when
// `*out` is set; -ENOMEM, or the first page or block error (the object
// then stays allocated for destroy).
int qor_sparse_bitmap_create(struct qor_sparse_bitmap **out, uint64_t nbits, struct qor_log *log,
                             uint32_t kind, uint64_t base);
// A table of `count` elements of `elem_bytes` (4 or 16) on pool pages.
int qor_sparse_table_create(struct qor_sparse_bitmap **out, uint64_t count, uint32_t elem_bytes,
                            struct qor_log *log);
// Grows a table to cover `count` elements.
int qor_sparse_table_grow(struct qor_sparse_bitmap *t, uint64_t count);
// Gives back the leaves of every top entry below the one holding element x.
void qor_sparse_table_release_prefix(struct qor_sparse_bitmap *t, uint64_t x);
void qor_sparse_bitmap_destroy(struct qor_sparse_bitmap **table);

// Address of element i (null when its leaf is absent).
void *qor_sparse_table_elem(const struct qor_sparse_bitmap *t, uint64_t i);

int qor_sparse_bitmap_word(const struct qor_sparse_bitmap *t, uint64_t b, uint32_t **out);
uint32_t *qor_sparse_bitmap_assign(struct qor_sparse_bitmap *t, uint64_t b, int on);
int qor_sparse_bitmap_test(const struct qor_sparse_bitmap *t, uint64_t b);
// Run of set (clear) bits from b, at most n.
uint64_t qor_sparse_bitmap_set_run(const struct qor_sparse_bitmap *t, uint64_t b, uint64_t n);
uint64_t qor_sparse_bitmap_clear_run(const struct qor_sparse_bitmap *t, uint64_t b, uint64_t n);
// 1 when every bit of [b, b + n) is clear (set); 1 for n = 0.
int qor_sparse_bitmap_all_clear(const struct qor_sparse_bitmap *t, uint64_t b, uint64_t n);
int qor_sparse_bitmap_all_set(const struct qor_sparse_bitmap *t, uint64_t b, uint64_t n);
int qor_sparse_bitmap_set_range(struct qor_sparse_bitmap *t, uint64_t b, uint64_t n);
// The same, counting into *changed the bits that really changed.
int qor_sparse_bitmap_change_range(struct qor_sparse_bitmap *t, uint64_t b, uint64_t n, int on,
                                   uint64_t *changed);
int qor_sparse_bitmap_clear_range(struct qor_sparse_bitmap *t, uint64_t b, uint64_t n);
void qor_sparse_bitmap_dump_word(const uint32_t *word);
