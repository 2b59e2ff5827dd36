// Metadata block cache and page pool: hashing, lookup modes, references and
// eviction, allocation in a range, the block limit, walks, the pool's spare
// pages and preallocation mode, and the object layer's start and stop.
#include <cstring>
#include <string>

#include "kernel/log/format/qor_format_registry.h"
#include "kernel/log/qor_mblk_table.h"
#include "kernel/port/shim/kqor_config.h"
#include "lrb_test_support.h"
#include "platform/klog.h"

using namespace lrbtest;

namespace {

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new ObjEnvironment);

TEST(Mblk, Fnv1aMatchesPublishedVectors) {
  struct Case {
    const char *in;
    uint32_t want;
  } cases[] = {{"", 0x811c9dc5u}, {"a", 0xe40c292cu}, {"foobar", 0xbf9cf968u}};
  for (const Case &c : cases) EXPECT_EQ(qor_fnv1a32(c.in, strlen(c.in)), c.want) << c.in;
  // A bucket is the hash of the address's eight bytes, least significant first.
  for (uint64_t a : {0ull, 1ull, 0xEFFFFF00000001ull, 0xFFFFFFFFFF6E30ull}) {
    uint8_t b[8];
    // Shifting the bytes out, instead of copying the integer, gives the same byte order on every
    // host. The mask keeps the low 18 bits of the hash, so a bucket number lies between 0 and
    // 262143.
    for (int i = 0; i < 8; i++) b[i] = (uint8_t)(a >> (8 * i));
    EXPECT_EQ(qor_mblk_hash(a), qor_fnv1a32(b, 8) & 0x3ffffu);
  }
}

TEST(Mblk, LookupModes) {
  TestLog tl;
  qor_log *log = &tl.log;
  qor_mblk *b = nullptr;
  // The rows share one log and run in order, each relying on the blocks and references the earlier
  // rows left. No row gives its reference back, so address 10 goes from 1 after "create" to 2
  // after "find present", while the refused second create adds none.
  struct Case {
    const char *what;
    uint64_t addr;
    int mode;
    bool with_out;
    int rc;
    uint64_t count_after;
    uint32_t refs_after; // of the block at addr, when cached
  } cases[] = {
      {"find absent", 10, QOR_MBLK_FIND, true, -ENOENT, 0, 0},
      {"create", 10, QOR_MBLK_CREATE, true, 0, 1, 1},
      {"create again", 10, QOR_MBLK_CREATE, true, -EEXIST, 1, 1},
      {"find present", 10, QOR_MBLK_FIND, true, 0, 1, 2},
      {"find or create, no out", 11, QOR_MBLK_FIND_OR_CREATE, false, 0, 2, 0},
      {"find or create present", 11, QOR_MBLK_FIND_OR_CREATE, true, 0, 2, 1},
  };
  for (const Case &c : cases) {
    // Starting from a junk pointer shows that a failed lookup really writes nullptr to its out
    // argument; starting from nullptr would hide a missing write.
    b = (qor_mblk *)0x1;
    int rc = qor_mblk_lookup(c.with_out ? &b : nullptr, log, 6, c.addr, c.mode);
    EXPECT_EQ(rc, c.rc) << c.what;
    if (c.with_out && rc) {
      EXPECT_EQ(b, nullptr) << c.what;
    }
    EXPECT_EQ(qor_mblk_count(log), c.count_after) << c.what;
    if (qor_mblk_is_cached(log, c.addr)) {
      qor_mblk *peek = nullptr;
      ASSERT_EQ(qor_mblk_lookup(&peek, log, 6, c.addr, QOR_MBLK_FIND), 0);
      // The peek holds a reference of its own, which is taken off again. Address 11, created
      // without an out pointer, reads 1 here and so compares as 0.
      EXPECT_EQ(qor_mblk_refs(peek) - 1, c.refs_after) << c.what;
      qor_mblk_put(log, peek);
    }
  }
  // A new block's page reads as zeros.
  ASSERT_EQ(qor_mblk_lookup(&b, log, 6, 12, QOR_MBLK_CREATE), 0);
  const uint8_t *p = (const uint8_t *)qor_mblk_data(b);
  EXPECT_TRUE(std::all_of(p, p + 4096, [](uint8_t x) { return x == 0; }));
  qor_mblk *found = nullptr;
  qor_mblk_find_by_data(log, p, &found);
  EXPECT_EQ(found, b);
  qor_mblk_put(log, b);
}

TEST(Mblk, EvictionRefusesReferencedBlocks) {
  TestLog tl;
  qor_log *log = &tl.log;
  qor_mblk *b = nullptr;
  ASSERT_EQ(qor_mblk_lookup(&b, log, 1, 42, QOR_MBLK_CREATE), 0);
  // The reference from the creating lookup is still held, so eviction by block and by address both
  // refuse, and the block stays counted until the put below.
  EXPECT_EQ(qor_mblk_evict(log, b), -EBUSY);
  EXPECT_EQ(qor_mblk_evict_addr(log, 42), -EBUSY);
  EXPECT_EQ(qor_mblk_count(log), 1u);
  qor_mblk_put(log, b);
  EXPECT_EQ(qor_mblk_evict_addr(log, 42), 0);
  EXPECT_EQ(qor_mblk_count(log), 0u);
  EXPECT_EQ(qor_mblk_evict_addr(log, 42), -ENOENT);
  EXPECT_FALSE(qor_mblk_is_cached(log, 42));
  // Free-all takes every block, referenced or not.
  for (uint64_t a = 0; a < 5; a++) ASSERT_EQ(qor_mblk_lookup(a & 1 ? &b : nullptr, log, 1, a, QOR_MBLK_CREATE), 0);
  // Addresses 1 and 3 were created with an out pointer and still hold a reference, 0, 2 and 4 do
  // not, so both kinds are present. `b` must not be used after this call.
  qor_mblk_free_all(log);
  EXPECT_EQ(qor_mblk_count(log), 0u);
  EXPECT_FALSE(qor_mblk_is_cached(log, 3));
}

TEST(Mblk, ZeroAndMove) {
  TestLog tl;
  qor_log *log = &tl.log;
  EXPECT_EQ(qor_mblk_zero(log, 1, 5), -ENOENT);
  qor_mblk *b = nullptr, *c = nullptr;
  ASSERT_EQ(qor_mblk_lookup(&b, log, 1, 5, QOR_MBLK_CREATE), 0);
  ASSERT_EQ(qor_mblk_lookup(&c, log, 1, 6, QOR_MBLK_CREATE), 0);
  // The pattern makes the zeroing visible, since a new page already reads as zeros.
  memset(qor_mblk_data(b), 0xAB, 4096);
  ASSERT_EQ(qor_mblk_zero(log, 1, 5), 0);
  EXPECT_EQ(((uint8_t *)qor_mblk_data(b))[4095], 0);
  EXPECT_TRUE(qor_mblk_flags(b) & QOR_MBLK_DIRTY);
  // Address 6 is occupied by `c`. The refused move leaves `b` where it was, so the next move can
  // still take it from 5 to 7, even though a reference to it is held.
  EXPECT_EQ(qor_mblk_move(log, b, 6), -EEXIST);
  EXPECT_EQ(qor_mblk_move(log, b, 7), 0);
  EXPECT_FALSE(qor_mblk_is_cached(log, 5));
  qor_mblk *d = nullptr;
  ASSERT_EQ(qor_mblk_lookup(&d, log, 1, 7, QOR_MBLK_FIND), 0);
  EXPECT_EQ(d, b);
  qor_mblk_put(log, d);
  qor_mblk_put(log, b);
  qor_mblk_put(log, c);
}

TEST(Mblk, AllocationInARangeWrapsAndEndsWhenFull) {
  TestLog tl;
  qor_log *log = &tl.log;
  // The upper bound is exclusive: the range offers the four addresses 100 to 103.
  const uint64_t lo = 100, hi = 104;
  qor_mblk *b = nullptr;
  uint64_t cursor = 3; // below the range: starts at lo
  ASSERT_EQ(qor_mblk_alloc_in_range(log, 6, &b, lo, hi, &cursor), 0);
  EXPECT_EQ(qor_mblk_addr(b), 100u);
  EXPECT_EQ(cursor, 101u);
  qor_mblk_put(log, b);
  ASSERT_EQ(qor_mblk_lookup(nullptr, log, 6, 101, QOR_MBLK_CREATE), 0);
  ASSERT_EQ(qor_mblk_lookup(nullptr, log, 6, 103, QOR_MBLK_CREATE), 0);
  // 101 is taken: the next free address is 102; then 103 is taken and the cursor wraps.
  ASSERT_EQ(qor_mblk_alloc_in_range(log, 6, &b, lo, hi, &cursor), 0);
  EXPECT_EQ(qor_mblk_addr(b), 102u);
  qor_mblk_put(log, b);
  EXPECT_EQ(cursor, 103u);
  // Starting at 103 the search tries 103, 100, 101 and 102. Blocks 100 and 102 have no references
  // left but are still cached, and a cached address counts as taken, so the search fails instead
  // of reusing them.
  EXPECT_EQ(qor_mblk_alloc_in_range(log, 6, &b, lo, hi, &cursor), -EEXIST);
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(cursor, 103u); // every address tried once, back at the start
  EXPECT_EQ(qor_mblk_count(log), 4u);
  qor_mblk_evict_addr(log, 100);
  // The cursor is still 103, which is taken, so the search wraps to the address just evicted and
  // leaves the cursor one past it.
  ASSERT_EQ(qor_mblk_alloc_in_range(log, 6, &b, lo, hi, &cursor), 0);
  EXPECT_EQ(qor_mblk_addr(b), 100u);
  EXPECT_EQ(cursor, 101u);
  qor_mblk_put(log, b);
}

TEST(Mblk, BlockLimitFailsTheLog) {
  TestLog tl;
  qor_log *log = &tl.log;
  // The limit is a global, not a property of this log, so the test sets it back to 0 at its end.
  max_md_blocks_per_device = 3;
  for (uint64_t a = 0; a < 3; a++) ASSERT_EQ(qor_mblk_lookup(nullptr, log, 1, a, QOR_MBLK_CREATE), 0);
  EXPECT_EQ(qor_mblk_lookup(nullptr, log, 1, 3, QOR_MBLK_CREATE), -ENOMEM);
  EXPECT_TRUE(qor_log_failed(log));
  EXPECT_EQ(log->fail_reason, 3);
  // The limit applies to new blocks only: address 2 is already cached, so find-or-create still
  // succeeds on the failed log and the count stays at 3.
  EXPECT_EQ(qor_mblk_lookup(nullptr, log, 1, 2, QOR_MBLK_FIND_OR_CREATE), 0);
  EXPECT_EQ(qor_mblk_count(log), 3u);
  // The parameter is sign-extended: a negative value is a huge limit.
  max_md_blocks_per_device = -1;
  EXPECT_EQ(qor_mblk_lookup(nullptr, log, 1, 3, QOR_MBLK_CREATE), 0);
  max_md_blocks_per_device = 0;
}

TEST(Mblk, WalkInCreationOrderWithStopCodes) {
  TestLog tl;
  qor_log *log = &tl.log;
  // The addresses are out of numeric order so that a walk sorted by address could not pass for one
  // in creation order.
  for (uint64_t a : {50, 10, 30, 20}) ASSERT_EQ(qor_mblk_lookup(nullptr, log, 1, a, QOR_MBLK_CREATE), 0);
  struct Walk {
    std::vector<uint64_t> seen;
    int stop_at;
    int answer;
  };
  auto cb = [](qor_log *l, qor_mblk *b, void *ctx) -> int {
    Walk *w = (Walk *)ctx;
    w->seen.push_back(qor_mblk_addr(b));
    qor_mblk_put(l, b); // the walk's reference is the callback's
    // The count includes the block just seen, so it is at least 1 here and a `stop_at` of 0 lets
    // the walk run to its end.
    return (int)w->seen.size() == w->stop_at ? w->answer : 0;
  };
  struct Case {
    int stop_at, answer, rc;
    std::vector<uint64_t> seen;
  } cases[] = {{0, 0, 0, {50, 10, 30, 20}}, {2, 1, 0, {50, 10}}, {3, -5, -5, {50, 10, 30}}};
  // A positive answer ends the walk early but counts as success: answer 1 at the second block
  // gives 0. A negative answer also ends it and is returned as it is, here -5 at the third block.
  for (const Case &c : cases) {
    Walk w{{}, c.stop_at, c.answer};
    EXPECT_EQ(qor_mblk_for_each(log, cb, &w), c.rc);
    EXPECT_EQ(w.seen, c.seen);
  }
  // A callback may evict the block it is given.
  auto evict = [](qor_log *l, qor_mblk *b, void *) -> int {
    // The put has to come first, because eviction returns -EBUSY while the walk's reference is
    // held, and that nonzero result would stop the walk.
    qor_mblk_put(l, b);
    return qor_mblk_evict(l, b);
  };
  EXPECT_EQ(qor_mblk_for_each(log, evict, nullptr), 0);
  EXPECT_EQ(qor_mblk_count(log), 0u);
}

TEST(Mblk, BlockWriteConsumesTheReference) {
  TestLog tl;
  qor_log *log = &tl.log;
  std::vector<uint64_t> written;
  // A channel that refuses the record at address 9 and completes the others at once.
  qor_log_pipe_ops ops{};
  ops.append_record = [](void *pipe, uint8_t op, uint64_t addr, const void *, uint32_t len,
                         void (*done)(void *, int), void *cookie) -> int {
    EXPECT_EQ(op, 0x8A);
    EXPECT_EQ(len, 4096u);
    ((std::vector<uint64_t> *)pipe)->push_back(addr);
    // A refused record never reaches its completion call, so the writer has to clean up on the
    // error return itself. The other records complete before the append returns.
    if (addr == 9) return -5;
    done(cookie, 0);
    return 0;
  };
  log->channel.ops = &ops;
  log->channel.pipe = &written;
  for (uint64_t a : {7, 8, 9, 10}) ASSERT_EQ(qor_mblk_lookup(nullptr, log, 1, a, QOR_MBLK_CREATE), 0);
  // The error at 9 stops the walk, so 10 is never submitted.
  EXPECT_EQ(qor_mblk_for_each(log, qor_mblk_write, nullptr), -5);
  EXPECT_EQ(written, (std::vector<uint64_t>{7, 8, 9}));
  // Eviction works only on unreferenced blocks, so success here shows that the write dropped the
  // walk's reference after a completed record (7 and 8) and after a refused one (9). Block 10 was
  // not visited and never had one.
  for (uint64_t a : {7, 8, 9, 10}) EXPECT_EQ(qor_mblk_evict_addr(log, a), 0) << a;
}

TEST(Fpa, NormalModeKeepsAtMost512SparePages) {
  qor_memstat ms;
  qor_memstat_init(&ms);
  {
    // The log lives in an inner scope so that its teardown runs before the last check. `ms` is
    // declared outside because the log points to it until then.
    TestLog tl;
    qor_log *log = &tl.log;
    log->memstat = &ms;
    qor_fpa *pool = &log->mblk.fpa;
    void *p = nullptr;
    ASSERT_EQ(qor_fpa_get_page(&p, pool, 1), 0);
    // Topped up before the page was handed out.
    EXPECT_EQ(qor_fpa_free_bytes(pool), 512u * 4096);
    EXPECT_EQ(qor_memstat_current(&ms), 513u * 4096);
    void *q = nullptr;
    ASSERT_EQ(qor_fpa_get_page(&q, pool, 1), 0);
    // Now 512 pages are spare and two are handed out, 514 in all. Returning `p` to a full pool
    // lowers the total to 513, and returning `q` lowers it to 512.
    EXPECT_EQ(qor_fpa_free_bytes(pool), 512u * 4096);
    ASSERT_EQ(qor_fpa_put_page(pool, p), 0); // beyond 512: back to the system
    EXPECT_EQ(qor_fpa_free_bytes(pool), 512u * 4096);
    EXPECT_EQ(qor_memstat_current(&ms), 513u * 4096);
    memset(q, 0x5A, 4096);
    ASSERT_EQ(qor_fpa_put_page(pool, q), 0);
    EXPECT_EQ(qor_memstat_current(&ms), 512u * 4096);
    // Pages come out of the pool zeroed.
    void *r = nullptr;
    ASSERT_EQ(qor_fpa_get_page(&r, pool, 1), 0);
    const uint8_t *rb = (const uint8_t *)r;
    EXPECT_TRUE(std::all_of(rb, rb + 4096, [](uint8_t x) { return x == 0; }));
    qor_fpa_put_page(pool, r);
  }
  // Tearing the log down gives every pooled page back.
  EXPECT_EQ(qor_memstat_current(&ms), 0u);
}

TEST(Fpa, PreallocationModeUsesItsFootprintFirst) {
  qor_memstat ms;
  qor_memstat_init(&ms);
  // This count is not tied to one log, so the test compares against its starting value instead of
  // assuming zero.
  const uint32_t free_before = qor_mblk_cache_free_count();
  {
    TestLog tl;
    qor_log *log = &tl.log;
    log->memstat = &ms;
    EXPECT_EQ(qor_mblk_prealloc(log, 0, 0, 9, 0, 0), 0); // flag clear: nothing
    EXPECT_EQ(qor_mblk_cache_free_count(), free_before);
    EXPECT_EQ(qor_memstat_current(&ms), 0u);
    log->prealloc = 1;
    ASSERT_EQ(qor_mblk_prealloc(log, 0, 0, 9, 0, 0), 0);
    EXPECT_EQ(qor_mblk_cache_free_count(), free_before + 10);
    EXPECT_EQ(qor_fpa_free_bytes(&log->mblk.fpa), 10u * 4096);
    const uint64_t footprint = qor_memstat_current(&ms);
    // Each of the ten preallocated blocks costs one page and one block descriptor, and both are
    // charged to the log at once.
    EXPECT_EQ(footprint, 10u * (4096 + sizeof(qor_mblk)));
    uint64_t mark = platform_klog_mark();
    for (uint64_t a = 0; a < 10; a++) ASSERT_EQ(qor_mblk_lookup(nullptr, log, 1, a, QOR_MBLK_CREATE), 0);
    // The first ten blocks draw on the reserve, so the charged total must not move.
    EXPECT_EQ(qor_memstat_current(&ms), footprint);
    EXPECT_EQ(platform_klog_count_since(mark, "preallocated memory footprint exceeded"), 0u);
    for (uint64_t a = 10; a < 13; a++) ASSERT_EQ(qor_mblk_lookup(nullptr, log, 1, a, QOR_MBLK_CREATE), 0);
    // Three blocks go beyond the reserve, yet the message appears once, not once for each block.
    EXPECT_EQ(platform_klog_count_since(mark, "preallocated memory footprint exceeded"), 1u);
    // Evicted blocks keep their memory for the next ones.
    ASSERT_EQ(qor_mblk_evict_addr(log, 0), 0);
    // The thirteen blocks had emptied the pool, so the one spare page is the one block 0 gave
    // back.
    EXPECT_EQ(qor_fpa_free_bytes(&log->mblk.fpa), 4096u);
  }
  // Thirteen blocks were created against a reserve of ten, and the difference of three is what
  // remains in the free cache once the log is gone.
  EXPECT_EQ(qor_mblk_cache_free_count(), free_before + 3);
}

TEST(ObjLayer, StartAndStopNumberFormatsAfresh) {
  // The layer is already running at this point, so it is stopped first; the restart leaves it
  // running for the tests that follow.
  ASSERT_EQ(cleanup_qor_obj(), 0);
  ASSERT_EQ(init_qor_obj(), 0);
  qor_formatter_link a = {}, b = {};
  EXPECT_EQ(qor_formatters_add(&a), 101u);
  EXPECT_EQ(qor_formatters_add(&b), 102u);
  EXPECT_EQ(qor_formatters_running(), 2u);
  // The links are local variables, so they are taken out again before they go out of scope.
  qor_formatters_remove(&a);
  qor_formatters_remove(&b);
  EXPECT_EQ(qor_formatters_running(), 0u);
  // The cache works after the restart.
  TestLog tl;
  EXPECT_EQ(qor_mblk_lookup(nullptr, &tl.log, 1, 1, QOR_MBLK_CREATE), 0);
}

} // namespace
