// Three-level tables and the bitmap member's bit operations.
#include "kernel/log/bitmap/qor_sparse_bitmap.h"

#include <cerrno>
#include <cstring>

#include "kernel/log/qor_fpa.h"
#include "kernel/log/qor_log.h"
#include "kernel/log/qor_mblk.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/kqor_mem.h"
#include "kernel/port/shim/vmalloc_esx.h"

// Keeps large arrays in 4096-byte leaves reached through a top array and middle pages, and runs
// atomic bit operations on the arrays with 4-byte elements. Create and grow both end in build,
// which fills in the missing leaves; release and destroy hand them back through free_top_slot. The
// bit operations find their word through qor_sparse_table_elem, so a missing leaf shows up as a
// null word that each of them has to handle. Whether base is zero decides where a leaf comes from
// and how it must be returned. With 1024 elements per leaf, one top entry spans 524288 elements.
static inline uint32_t top_shift(const struct qor_sparse_bitmap *t) { return t->leaf_shift + 9u; }
// Rounds up to whole leaves: 1024 four-byte elements need 1 leaf and 1025 need 2. Zero is handled
// apart because elems - 1 would wrap.
static inline uint64_t leaf_count_for(const struct qor_sparse_bitmap *t, uint64_t elems) {
  return elems ? ((elems - 1) >> t->leaf_shift) + 1 : 0;
}

static int get_leaf(struct qor_sparse_bitmap *t, uint64_t leaf, void **out) {
  // With base 0 the leaf is a plain pool page; otherwise it is the data page of the metadata block
  // at base + leaf, so a block already in the cache brings its contents into the table.
  if (!t->base) return qor_fpa_get_page(out, &t->log->mblk.fpa, t->may_wait);
  struct qor_mblk *b = nullptr;
  int rc = qor_mblk_lookup(&b, t->log, t->kind, t->base + leaf,
                           t->create_blocks ? QOR_MBLK_FIND_OR_CREATE : QOR_MBLK_FIND);
  if (rc) return rc;
  *out = qor_mblk_get_data(b); // the lookup's block reference stays with the table
  return 0;
}

static void put_leaf(struct qor_sparse_bitmap *t, uint64_t leaf, void *page) {
  if (!t->base) {
    qor_fpa_put_page(&t->log->mblk.fpa, page);
    return;
  }
  // The table remembers only data pages, so the block has to be found again by its address, and
  // that lookup takes a reference of its own.
  struct qor_mblk *b = nullptr;
  if (qor_mblk_lookup(&b, t->log, t->kind, t->base + leaf, QOR_MBLK_FIND)) return;
  qor_mblk_put_data(t->log, b, nullptr);
  qor_mblk_put(t->log, b); // this lookup's
  qor_mblk_put(t->log, b); // the one held since the leaf was built
  if (t->evict_on_free) qor_mblk_evict(t->log, b);
}

// Builds every missing leaf of [0, elems).
static int build(struct qor_sparse_bitmap *t, uint64_t elems) {
  // Only the first build allocates the top array; when the table grows, the array is already
  // there.
  if (!t->top) {
    t->top = (void ***)kqor_vmalloc(t->top_bytes);
    if (!t->top) return -ENOMEM;
    memset(t->top, 0, t->top_bytes);
  }
  const uint64_t leaves = leaf_count_for(t, elems);
  // Starts behind the released prefix so that growing does not bring back leaves already given up.
  // After a failure the leaves built so far stay in place.
  for (uint64_t leaf = t->released >> t->leaf_shift; leaf < leaves; leaf++) {
    const uint64_t ts = leaf >> 9, ms = leaf & 511;
    if ((ts + 1) * sizeof(void *) > t->top_bytes) return -EINVAL;
    if (!t->top[ts]) {
      void *page = nullptr;
      int rc = qor_fpa_get_page(&page, &t->log->mblk.fpa, t->may_wait);
      if (rc) return rc;
      // The middle page must start zeroed, since a null slot is what marks a leaf as absent for
      // build, lookup and free.
      memset(page, 0, QOR_SPARSE_LEAF_BYTES);
      t->top[ts] = (void **)page;
    }
    if (t->top[ts][ms]) continue;
    void *page = nullptr;
    int rc = get_leaf(t, leaf, &page);
    if (rc) return rc;
    t->top[ts][ms] = page;
    // Counts whole leaves, so populated can exceed count: 10 four-byte elements give 1024.
    uint64_t end = (leaf + 1) << t->leaf_shift;
    if (end > t->populated) t->populated = end;
  }
  return 0;
}

static int create(struct qor_sparse_bitmap **out, uint64_t count, uint32_t elem_bytes, struct qor_log *log,
                  uint32_t kind, uint64_t base) {
  if (*out) return 0;
  struct qor_sparse_bitmap *t = (struct qor_sparse_bitmap *)kqor_malloc(sizeof(*t));
  if (!t) return -ENOMEM;
  memset(t, 0, sizeof(*t));
  t->count = count;
  t->elem_bytes = elem_bytes;
  // 4096 / 16 = 256 elements is a shift of 8, and 4096 / 4 = 1024 is a shift of 10.
  t->leaf_shift = elem_bytes == 16 ? 8 : 10;
  // The division rounds down and the + 1 covers the rest: 600000 four-byte elements give 600000 /
  // 524288 + 1 = 2 entries, 16 bytes.
  t->top_bytes = (uint32_t)(8 * (count / (1ull << top_shift(t)) + 1));
  t->create_blocks = base ? 1 : 0;
  t->base = base;
  t->log = log;
  t->kind = kind;
  *out = t;
  return build(t, count);
}

int qor_sparse_bitmap_create(struct qor_sparse_bitmap **out, uint64_t nbits, struct qor_log *log,
                             uint32_t kind, uint64_t base) {
  // The + 1 adds a word even when nbits is a multiple of 32: 32768 bits become 1025 words and so 2
  // leaves. Code that works out the leaf count elsewhere must use the same formula.
  return create(out, nbits / 32 + 1, 4, log, kind, base);
}

int qor_sparse_table_create(struct qor_sparse_bitmap **out, uint64_t count, uint32_t elem_bytes,
                            struct qor_log *log) {
  // The leaf shift is chosen for these two sizes only; another size would not match its leaves.
  if (elem_bytes != 4 && elem_bytes != 16) return -EINVAL;
  return create(out, count, elem_bytes, log, 0, 0);
}

int qor_sparse_table_grow(struct qor_sparse_bitmap *t, uint64_t count) {
  if (count <= t->count) return 0;
  const uint32_t need = (uint32_t)(8 * (count / (1ull << top_shift(t)) + 1));
  // Only the top array is replaced. The middle pages and leaves are carried over by pointer, so
  // element addresses stay the same, but nobody may be walking the old array when it is freed.
  if (need > t->top_bytes && t->top) {
    void ***top = (void ***)kqor_vmalloc(need);
    if (!top) return -ENOMEM;
    memset(top, 0, need);
    memcpy(top, t->top, t->top_bytes);
    kqor_vfree(t->top, t->top_bytes);
    t->top = top;
  }
  // Updated after the copy and the free, which both need the old size.
  if (need > t->top_bytes) t->top_bytes = need;
  t->count = count;
  return build(t, count);
}

static void free_top_slot(struct qor_sparse_bitmap *t, uint64_t ts) {
  void **mid = t->top[ts];
  if (!mid) return;
  // The index is signed so that counting down can stop at -1.
  for (int ms = (int)QOR_SPARSE_MIDDLE_SLOTS - 1; ms >= 0; ms--) {
    if (!mid[ms]) continue;
    // Rebuilds the leaf number from its two indexes: top slot 1, middle slot 3 is leaf 515. A
    // block-backed leaf is found by that number.
    put_leaf(t, (ts << 9) | (uint64_t)ms, mid[ms]);
    mid[ms] = nullptr;
  }
  qor_fpa_put_page(&t->log->mblk.fpa, mid);
  t->top[ts] = nullptr;
}

// Works in whole top entries: for 4-byte elements x = 600000 frees elements 0 to 524287 and keeps
// those from 524288 on. x must not exceed the table's count.
void qor_sparse_table_release_prefix(struct qor_sparse_bitmap *t, uint64_t x) {
  const uint64_t limit = x >> top_shift(t);
  if (!t->top || !limit) return;
  for (uint64_t ts = limit; ts-- > 0;) free_top_slot(t, ts);
  // x is rounded down to the entry boundary, and the test keeps released from moving back.
  if (x > t->released) t->released = limit << top_shift(t);
}

void qor_sparse_bitmap_destroy(struct qor_sparse_bitmap **table) {
  struct qor_sparse_bitmap *t = table ? *table : nullptr;
  if (!t) return;
  // The top array is null when its allocation failed during creation; a partly built table is
  // freed slot by slot like a full one.
  if (t->top) {
    for (uint64_t ts = t->top_bytes / sizeof(void *); ts-- > 0;) free_top_slot(t, ts);
    kqor_vfree(t->top, t->top_bytes);
  }
  memset(t, 0, sizeof(*t));
  kqor_free(t, sizeof(*t));
  *table = nullptr;
}

void *qor_sparse_table_elem(const struct qor_sparse_bitmap *t, uint64_t i) {
  if (!t->top || i >= t->count) return nullptr;
  // Example for 4-byte elements: i = 525313 gives top slot 1, middle slot 1 and element 1 of that
  // leaf, byte offset 4.
  const uint64_t ts = i >> top_shift(t), ms = (i >> t->leaf_shift) & 511;
  void **mid = t->top[ts];
  if (!mid || !mid[ms]) return nullptr;
  return (uint8_t *)mid[ms] + (i & ((1ull << t->leaf_shift) - 1)) * t->elem_bytes;
}

// ---- bits ----

static inline uint32_t *word_of(const struct qor_sparse_bitmap *t, uint64_t b) {
  return (uint32_t *)qor_sparse_table_elem(t, b >> 5);
}
static inline uint32_t load(const uint32_t *w) { return __atomic_load_n(w, __ATOMIC_ACQUIRE); }
static inline uint32_t span_mask(uint32_t from, uint32_t n) { // n bits from bit `from`, n in 1..32
  // from + n must not exceed 32. A shift by 32 is undefined for a 32-bit value, hence the separate
  // case; from 4, n 3 gives 0x70.
  return (n >= 32 ? 0xffffffffu : ((1u << n) - 1)) << from;
}

int qor_sparse_bitmap_word(const struct qor_sparse_bitmap *t, uint64_t b, uint32_t **out) {
  *out = word_of(t, b);
  // The result is 0 even for an absent word; callers have to test *out.
  return 0;
}

uint32_t *qor_sparse_bitmap_assign(struct qor_sparse_bitmap *t, uint64_t b, int on) {
  uint32_t *w = word_of(t, b);
  if (!w) return nullptr;
  const uint32_t m = 1u << (b & 31);
  if (on)
    __atomic_fetch_or(w, m, __ATOMIC_ACQ_REL);
  else
    __atomic_fetch_and(w, ~m, __ATOMIC_ACQ_REL);
  return w;
}

int qor_sparse_bitmap_test(const struct qor_sparse_bitmap *t, uint64_t b) {
  const uint32_t *w = word_of(t, b);
  // A bit whose leaf is absent reads as clear.
  return w && (load(w) >> (b & 31)) & 1;
}

// Sets or clears [b, b + n) word by word with atomic read-modify-writes.
int qor_sparse_bitmap_change_range(struct qor_sparse_bitmap *t, uint64_t b, uint64_t n, int on,
                                   uint64_t *changed) {
  uint64_t flipped = 0;
  if (changed) *changed = 0;
  while (n) {
    uint32_t *w = word_of(t, b);
    // Words before the missing one stay changed, and *changed already holds their flips.
    if (!w) return -EINVAL;
    const uint32_t from = (uint32_t)(b & 31);
    // Stops at the word boundary: b = 30 and n = 40 are done as 2, 32 and 6 bits.
    const uint32_t take = (uint32_t)(n < 32 - from ? n : 32 - from);
    const uint32_t m = span_mask(from, take);
    const uint32_t old = on ? __atomic_fetch_or(w, m, __ATOMIC_ACQ_REL) : __atomic_fetch_and(w, ~m, __ATOMIC_ACQ_REL);
    // Uses the value from before the atomic operation, so concurrent callers never count the same
    // flip twice. Setting mask 0xf0 over 0x30 counts 2.
    flipped += (uint64_t)__builtin_popcount((on ? ~old : old) & m);
    if (changed) *changed = flipped;
    b += take;
    n -= take;
  }
  return 0;
}

int qor_sparse_bitmap_set_range(struct qor_sparse_bitmap *t, uint64_t b, uint64_t n) {
  return qor_sparse_bitmap_change_range(t, b, n, 1, nullptr);
}
int qor_sparse_bitmap_clear_range(struct qor_sparse_bitmap *t, uint64_t b, uint64_t n) {
  return qor_sparse_bitmap_change_range(t, b, n, 0, nullptr);
}

// Run of bits equal to `value` from b, at most n.
static uint64_t run_of(const struct qor_sparse_bitmap *t, uint64_t b, uint64_t n, int value) {
  uint64_t run = 0;
  while (run < n) {
    const uint32_t *w = word_of(t, b + run);
    // An absent leaf ends a run of either kind, so all_clear and all_set both answer 0 across it.
    if (!w) break;
    const uint32_t from = (uint32_t)((b + run) & 31);
    uint32_t v = load(w);
    if (!value) v = ~v;
    v >>= from; // bits of interest from position 0
    const uint32_t avail = 32 - from;
    // Counting the zeros of ~v gives the length of the run of ones, and the full word is split off
    // because ctz of 0 is undefined. For 0xf0 from bit 4, v is 0xf and the run is 4.
    const uint32_t ones = v == 0xffffffffu ? 32 : (uint32_t)__builtin_ctz(~v);
    const uint32_t got = ones < avail ? ones : avail;
    run += got;
    // Stopping short of the word's end means an opposite bit was met; otherwise the run goes on in
    // the next word.
    if (got < avail) break;
  }
  // The last word is counted whole, so the run can pass n and is cut back here.
  return run < n ? run : n;
}

uint64_t qor_sparse_bitmap_set_run(const struct qor_sparse_bitmap *t, uint64_t b, uint64_t n) {
  return run_of(t, b, n, 1);
}
uint64_t qor_sparse_bitmap_clear_run(const struct qor_sparse_bitmap *t, uint64_t b, uint64_t n) {
  return run_of(t, b, n, 0);
}
int qor_sparse_bitmap_all_clear(const struct qor_sparse_bitmap *t, uint64_t b, uint64_t n) {
  return run_of(t, b, n, 0) == n;
}
int qor_sparse_bitmap_all_set(const struct qor_sparse_bitmap *t, uint64_t b, uint64_t n) {
  return run_of(t, b, n, 1) == n;
}

void qor_sparse_bitmap_dump_word(const uint32_t *word) {
  kqor_print(KQOR_INFO_PREFIX "   Bits: %p %08x\n", (const void *)word, word ? load(word) : 0u);
}
