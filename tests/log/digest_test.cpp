// The packet-state map: nibble operations against a naive per-state
// version (histogram moves included), runs, histogram helpers, the
// reclaimable count, and write and drop accounting across chunks and EBs.
#include <algorithm>
#include <random>
#include <vector>

#include "kernel/log/digest/qor_digest.h"
#include "kernel/log/qor_mblk.h"
#include "log_test_support.h"

using namespace logtest;

namespace {

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new ObjEnvironment);

// The naive version: one state per vector element.
struct Naive {
  // A 4096-byte page packs two 4-bit states per byte, hence 8192 elements here.
  std::vector<uint8_t> s = std::vector<uint8_t>(8192);
  // Starts at zero although the page holds 8192 states of 0, so moves out of state 0 can wrap a
  // bucket below zero. The tested histogram starts the same way and wraps alike, so the two still
  // compare equal.
  uint64_t hist[16] = {};
  // Replaces each state in [u, u + n) by f(state, arg) cut to 4 bits. A state that f leaves as it
  // was moves nothing in the histogram. The caller keeps u + n within 8192.
  void apply(uint32_t u, uint32_t n, uint8_t (*f)(uint8_t, uint32_t), uint32_t arg) {
    for (uint32_t i = u; i < u + n; i++) {
      uint8_t nv = f(s[i], arg) & 15;
      if (nv != s[i]) {
        hist[s[i]]--;
        hist[nv]++;
        s[i] = nv;
      }
    }
  }
};
// Reads the nibble directly, without qor_digest_get: even states sit in the low half of a byte,
// odd ones in the high half. In byte 0x71, state 0 is 1 and state 1 is 7.
uint32_t state_of(const std::vector<uint8_t> &page, uint32_t i) { return (page[i / 2] >> (i % 2 * 4)) & 15; }

TEST(Digest, PageOperationsAgreeWithTheNaiveVersion) {
  std::vector<uint8_t> page(4096, 0);
  Naive m;
  uint64_t hist[16] = {};
  // The fixed seed makes every run draw the same sequence, so a reported step number can be
  // reproduced.
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; i++) {
    const uint32_t u = rng() % 8192;
    const uint32_t lim = 8192 - u;
    // A third of the draws give 0 to 4 states, which covers empty ranges and ranges inside one
    // byte; the rest give up to 199. One step in twenty draws up to 8191 instead, and the clip to
    // lim keeps the range inside the page.
    uint32_t n = rng() % 3 == 0 ? rng() % 5 : rng() % 200;
    if (rng() % 20 == 0) n = rng() % 8192;
    if (n > lim) n = lim;
    const uint32_t arg = rng() % 16;
    switch (rng() % 4) {
    case 0:
      qor_digest_set_range(page.data(), u, arg, n, hist);
      // The overwritten states are not counted out, so this bypasses apply(), which would
      // decrement their buckets.
      for (uint32_t k = u; k < u + n; k++) m.s[k] = (uint8_t)arg;
      m.hist[arg] += n; // set counts every state it writes
      break;
    case 1:
      qor_digest_clear_bit0_range(page.data(), u, n, hist);
      m.apply(u, n, [](uint8_t s, uint32_t) { return (uint8_t)(s & ~1); }, 0);
      break;
    case 2:
      qor_digest_clear_mask(page.data(), u, arg, n, hist);
      m.apply(u, n, [](uint8_t s, uint32_t a) { return (uint8_t)(s & ~a); }, arg);
      break;
    case 3:
      qor_digest_mark_accessed(page.data(), u, n, hist);
      // Bit 3 is dropped before the addition, so the result fits in 4 bits: 8 becomes 4 and 4
      // becomes 12. The final OR keeps bit 2 set when the addition carries out of it, as in 5 + 4
      // = 9, which becomes 13. Bits 0 and 1 pass through unchanged.
      m.apply(u, n, [](uint8_t s, uint32_t) { return (uint8_t)(((s & 7) + 4) | 4); }, 0);
      break;
    }
    {
      // A run from a random state agrees with counting state by state.
      const uint32_t mask = rng() % 16, from = rng() % 8192, max = rng() % 300;
      uint32_t st = 0, want = 0;
      uint64_t got_hist[16] = {}, want_hist[16] = {};
      // Hides the outer lim on purpose of this block alone: the run may start anywhere, so its
      // limit is clipped to the states left after from.
      const uint32_t lim = std::min<uint32_t>(max, 8192 - from);
      while (want < lim && (m.s[from + want] & mask) == (m.s[from] & mask)) want_hist[m.s[from + want++]]++;
      ASSERT_EQ(qor_digest_run_count(page.data(), from, &st, lim, mask, 1, got_hist), want);
      // With a zero limit the run is empty and nothing is asserted about st.
      if (lim) {
        ASSERT_EQ(st, (uint32_t)(m.s[from] & mask));
      }
      // The mask decides where the run ends, but the histogram counts whole states: with mask 1,
      // states 7 and 3 share a run and land in buckets 7 and 3.
      for (int k = 0; k < 16; k++) ASSERT_EQ(got_hist[k], want_hist[k]);
    }
    // Whole pages are compared at every 500th step and at the last one, so a mismatch reported at
    // step 1000 may stem from any step after 500.
    if (i % 500 == 0 || i == 19999) {
      for (uint32_t k = 0; k < 8192; k++) ASSERT_EQ(state_of(page, k), m.s[k]) << "state " << k << " step " << i;
      for (int k = 0; k < 16; k++) ASSERT_EQ(hist[k], m.hist[k]) << "bucket " << k << " step " << i;
    }
  }
}

TEST(Digest, TransformsOfSingleStates) {
  struct Case {
    std::vector<uint8_t> in;
    int op; // 0 clear bit 0, 1 mark accessed
    std::vector<uint8_t> out;
  } cases[] = {
      {{7, 6, 3}, 0, {6, 6, 2}},
      {{0, 4, 8, 15}, 1, {4, 12, 4, 15}},
      {{1, 5, 9, 13}, 1, {5, 13, 5, 13}},
  };
  for (const Case &c : cases) {
    std::vector<uint8_t> page(4096, 0);
    uint64_t hist[16] = {};
    // Starting at the odd index 3 puts the first state in the high half of a byte, so the cases
    // straddle byte boundaries.
    for (uint32_t i = 0; i < c.in.size(); i++) qor_digest_set_range(page.data(), 3 + i, c.in[i], 1, hist);
    uint64_t before[16];
    memcpy(before, hist, sizeof(hist));
    if (c.op == 0)
      qor_digest_clear_bit0_range(page.data(), 3, (uint32_t)c.in.size(), hist);
    else
      qor_digest_mark_accessed(page.data(), 3, (uint32_t)c.in.size(), hist);
    for (uint32_t i = 0; i < c.out.size(); i++) EXPECT_EQ(qor_digest_get(page.data(), 3 + i), c.out[i]) << i;
    // Turns the snapshot into the expected histogram by moving each input to its output. For {0,
    // 4, 8, 15} marked accessed, bucket 4 loses one and gains two, while bucket 15 ends where it
    // began.
    for (uint32_t i = 0; i < c.in.size(); i++) before[c.in[i]]--, before[c.out[i]]++;
    for (int k = 0; k < 16; k++) EXPECT_EQ(hist[k], before[k]) << k;
  }
}

TEST(Digest, RunsOfEqualMaskedState) {
  std::vector<uint8_t> page(4096, 0);
  // Lays out states 0-4 as 7, 5-8 as 3 and 9-10 as 6, with zeros after them. Passing a null
  // histogram leaves the counting out.
  qor_digest_set_range(page.data(), 0, 7, 5, nullptr);
  qor_digest_set_range(page.data(), 5, 3, 4, nullptr);
  qor_digest_set_range(page.data(), 9, 6, 2, nullptr);
  uint32_t st = 0;
  // With a last argument of 1 the first state defines the run and is returned in st; with 0, as
  // below, st is the state the run must match.
  EXPECT_EQ(qor_digest_run_is_uniform(page.data(), 0, &st, 100, 15, 1), 5u);
  EXPECT_EQ(st, 7u);
  st = 7;
  EXPECT_EQ(qor_digest_run_is_uniform(page.data(), 0, &st, 3, 15, 0), 3u);
  st = 3;
  EXPECT_EQ(qor_digest_run_is_uniform(page.data(), 0, &st, 100, 15, 0), 0u); // first state differs
  uint64_t hist[16] = {};
  st = 0;
  EXPECT_EQ(qor_digest_run_count(page.data(), 0, &st, 100, 1, 1, hist), 9u); // dirty: 7 and 3
  EXPECT_EQ(st, 1u);
  EXPECT_EQ(hist[7], 5u);
  EXPECT_EQ(hist[3], 4u);
  EXPECT_TRUE(qor_digest_bit0_clear(6));
  EXPECT_FALSE(qor_digest_bit0_clear(7));
}

TEST(Digest, HistogramHelpers) {
  uint64_t a[16], b[16] = {};
  for (int k = 0; k < 16; k++) a[k] = (uint64_t)k;
  qor_digest_hist_add(a, b);
  qor_digest_hist_add(a, b);
  EXPECT_EQ(b[5], 10u);
  qor_digest_hist_sub(a, b);
  EXPECT_EQ(b[15], 15u);
  // After two additions and one subtraction b equals a, so bucket k holds k and the odd buckets
  // sum to 64.
  EXPECT_EQ(qor_digest_hist_sum_matching(b, 1, 1), 1u + 3 + 5 + 7 + 9 + 11 + 13 + 15);
  EXPECT_EQ(qor_digest_hist_check_zero(b, 3, 1), 0);
  qor_digest_hist_zero(b);
  EXPECT_EQ(qor_digest_hist_check_zero(b, 3, 1), 1);
  // Stored unsigned, this is a huge count; the check has to read it as signed to see -2.
  b[4] = (uint64_t)-2;
  EXPECT_EQ(qor_digest_hist_check_nonneg(b, 3, 2), 0);
  // 0x...0071 -> 0x...0061: state 0 goes 1 -> 1, state 1 goes 7 -> 6.
  uint64_t h[16] = {};
  h[7] = 1;
  h[1] = 1;
  qor_digest_hist_update_word(0x71, 0x61, h, ~0ull);
  EXPECT_EQ(h[7], 0u);
  EXPECT_EQ(h[6], 1u);
  EXPECT_EQ(h[1], 1u);
  // The words differ just in state 0 (1 to 2), which is the nibble the mask excludes.
  qor_digest_hist_update_word(0x61, 0x62, h, ~0xFull); // masked out: no move
  EXPECT_EQ(h[1], 1u);
}

TEST(Digest, ReclaimableByFill) {
  LebLog t(4, 1);
  uint64_t hist[16];
  // One distinct bit per bucket, so the returned sum shows exactly which states were counted:
  // 0x555 is states 0, 2, 4, 6, 8 and 10.
  for (int k = 0; k < 16; k++) hist[k] = 1ull << k;
  // Descending fill limits, each strict: 40 itself reclaims nothing, 39 admits states 0 and 2, and
  // each further limit passed admits the next two even states.
  const uint32_t th[4] = {40, 30, 20, 10};
  struct Case {
    // Free and used add up to 100 in every row but the last, so f equals free_units.
    uint64_t free_units, used_units, want;
  } cases[] = {
      {40, 60, 0},                                          // f = 40 >= t1
      {39, 61, (1 << 0) + (1 << 2)},                        // f = 39
      {29, 71, (1 << 0) + (1 << 2) + (1 << 4) + (1 << 6)},  // f = 29
      {19, 81, 0x555},                                      // f = 19: up to 10
      {9, 91, 0x5555},                                      // f = 9: every clean state
      {0, 0, 0},                                            // no capacity
  };
  for (const Case &c : cases) {
    t.lebs.free_units = c.free_units;
    t.lebs.capacity_units = c.used_units;
    EXPECT_EQ(qor_digest_reclaimable(&t.lebs, th, hist), c.want) << c.free_units;
  }
}

TEST(Digest, SplitRange) {
  uint32_t count, offset, chunk, base;
  // The count is measured from the chunk's base, not from the given unit: chunk 1 starts at 8192
  // and holds 10000 - 8192 = 1808 states. The second call is capped at a full chunk, 8192,
  // although it starts at offset 5.
  qor_digest_split_range(8193, 10000, &count, &offset, &chunk, &base);
  EXPECT_EQ(chunk, 1u);
  EXPECT_EQ(offset, 1u);
  EXPECT_EQ(base, 8192u);
  EXPECT_EQ(count, 10000u - 8192);
  qor_digest_split_range(5, 10000, &count, &offset, &chunk, &base);
  EXPECT_EQ(count, 8192u);
}

// A cache-format log whose EBs hold two chunks of states: 8 MiB EBs of
// 512-byte sectors, log order EB 4 then EB 2.
struct BigLog {
  qor_log core{};
  qor_log_lebs lebs{};
  std::vector<qor_eb_row> rows = std::vector<qor_eb_row>(6);
  uint32_t units = 0;
  // Uses EXPECT because ASSERT returns from the function, which a constructor does not allow. The
  // EB states and sequences must be set before the relink, which builds the log order from them:
  // EB 4 gets 64 and EB 2 gets 128.
  BigLog() {
    EXPECT_EQ(qor_log_basic_init(&core, "data", "wyc0", 1, 5, 1000), 0);
    qor_log_layout layout;
    EXPECT_EQ(qor_log_layout_init(&layout, 8u << 20, kChunk, kSector, 0, 1), 0);
    for (auto &r : rows) r = qor_eb_row{}, r.usable_bytes = 8u << 20;
    qor_log_info info{};
    info.format_number = 7;
    info.cache_format = 1;
    EXPECT_EQ(qor_log_lebs_init(&lebs, &core, "wyc0", &layout, &info, rows.data(), 6, nullptr, nullptr), 0);
    units = qor_log_eb_data_units(&lebs, 1);
    for (uint16_t eb = 1; eb < 6; eb++) lebs.lebs[eb].func_state = QOR_LEB_FUNC_ERASED;
    const uint16_t order[] = {4, 2};
    uint64_t seq = 64;
    for (uint16_t eb : order) {
      lebs.lebs[eb].func_state = QOR_LEB_FUNC_CLOSED;
      lebs.lebs[eb].sequence = seq;
      lebs.lebs[eb].format_number = 7;
      seq += 64;
    }
    EXPECT_EQ(qor_relink_leb_headers(&lebs, 0), 0);
  }
  ~BigLog() {
    qor_log_lebs_destroy(&lebs);
    qor_log_basic_destroy(&core);
  }
  // Returns the recorded state of one unit, or 99 if the lookup fails, a value no 4-bit state can
  // equal. The block is put back after the read, pairing each successful lookup.
  uint32_t state(uint16_t eb, uint32_t u) {
    qor_mblk *b = nullptr;
    if (qor_mblk_lookup(&b, &core, 2, qor_digest_block_addr(&lebs, eb, u / 8192), QOR_MBLK_FIND)) return 99;
    uint32_t s = qor_digest_get((const uint8_t *)qor_mblk_data(b), u % 8192);
    qor_mblk_put(&core, b);
    return s;
  }
};

TEST(Digest, WriteAcrossAChunkAndIntoTheNextEb) {
  BigLog t;
  ASSERT_EQ(t.lebs.layout.digest_blocks_per_eb, 2u);
  ASSERT_GT(t.units, 8194u);
  // Kind 9 over units 8190 .. 8193: two states in each chunk.
  ASSERT_EQ(qor_digest_record_write(&t.lebs, 4, 8190, 4, 9), 0);
  for (uint32_t u = 8190; u < 8194; u++) EXPECT_EQ(t.state(4, u), 2u) << u;
  EXPECT_EQ(t.state(4, 8189), 0u);
  EXPECT_EQ(t.lebs.lebs[4].hist[2], 4u);
  EXPECT_EQ(t.lebs.log_hist[2], 4u);
  // Kind 3 records nothing.
  ASSERT_EQ(qor_digest_record_write(&t.lebs, 4, 0, 10, 3), 0);
  EXPECT_EQ(t.state(4, 0), 0u);
  // A write past the end of EB 4 goes on in EB 2, its successor.
  ASSERT_EQ(qor_digest_record_write(&t.lebs, 4, t.units - 2, 5, 0), 0);
  // Of the five units, two end EB 4 and three fill units 0 to 2 of EB 2, leaving its unit 3
  // untouched; the log's histogram sums both EBs.
  EXPECT_EQ(t.state(4, t.units - 1), 7u);
  EXPECT_EQ(t.state(2, 2), 7u);
  EXPECT_EQ(t.state(2, 3), 0u);
  EXPECT_EQ(t.lebs.lebs[4].hist[7], 2u);
  EXPECT_EQ(t.lebs.lebs[2].hist[7], 3u);
  EXPECT_EQ(t.lebs.log_hist[7], 5u);
  // Past the end of the log: what fits is recorded, then the error.
  EXPECT_EQ(qor_digest_record_write(&t.lebs, 2, t.units - 1, 3, 7), -EIO);
  // EB 2 is last in log order, so one of the three units fits and its count goes from 3 to 4.
  EXPECT_EQ(t.lebs.lebs[2].hist[7], 4u);
}

TEST(Digest, DropCountsStatesOutByReason) {
  BigLog t;
  std::vector<std::tuple<uint16_t, uint32_t, uint32_t>> told;
  // A lambda without captures converts to the plain function pointer the hook needs, so the vector
  // travels through hook_ctx.
  t.lebs.packets_overwritten = [](void *ctx, uint16_t eb, uint32_t first, uint32_t count) {
    ((std::vector<std::tuple<uint16_t, uint32_t, uint32_t>> *)ctx)->emplace_back(eb, first, count);
  };
  t.lebs.hook_ctx = &told;
  ASSERT_EQ(qor_digest_record_write(&t.lebs, 2, 8180, 20, 0), 0); // 20 dirty states (7)
  // Clean five of them in the page: states 6.
  {
    qor_mblk *b = nullptr;
    ASSERT_EQ(qor_mblk_lookup(&b, &t.core, 2, qor_digest_block_addr(&t.lebs, 2, 0), QOR_MBLK_FIND), 0);
    qor_digest_clear_bit0_range((uint8_t *)qor_mblk_data(b), 8185, 5, t.lebs.lebs[2].hist);
    qor_mblk_put(&t.core, b);
  }
  // The page call above moved counts in the EB's histogram alone, so the log's histogram is
  // brought into line by hand.
  t.lebs.log_hist[7] -= 5;
  t.lebs.log_hist[6] += 5;
  uint64_t extra[16] = {};
  ASSERT_EQ(qor_digest_account_drop(&t.lebs, 2, 8182, 16, 0, extra), 0);
  // 3 dirty before the clean run, 5 clean, 8 dirty across the chunk boundary.
  EXPECT_EQ(t.lebs.drop_hist[0][7], 11u);
  EXPECT_EQ(t.lebs.drop_hist[0][6], 5u);
  EXPECT_EQ(extra[7], 11u);
  // Dirty units 8180, 8181, 8198 and 8199 lie outside the dropped range: 15 - 11 = 4.
  EXPECT_EQ(t.lebs.lebs[2].hist[7], 4u);
  EXPECT_EQ(t.lebs.lebs[2].hist[6], 0u);
  EXPECT_EQ(t.lebs.log_hist[7], 4u);
  // The hook hears of dirty runs and not of the clean one, and the run of 8 arrives as 2 and 6
  // because chunks are walked separately.
  ASSERT_EQ(told.size(), 3u);
  EXPECT_EQ(told[0], std::make_tuple((uint16_t)2, 8182u, 3u));
  EXPECT_EQ(told[1], std::make_tuple((uint16_t)2, 8190u, 2u));
  EXPECT_EQ(told[2], std::make_tuple((uint16_t)2, 8192u, 6u));
  // Reason 12 counts with reason 3 and tells nobody; 4 and 6 count nothing.
  told.clear();
  ASSERT_EQ(qor_digest_account_drop(&t.lebs, 2, 8180, 2, 12, nullptr), 0);
  EXPECT_EQ(t.lebs.drop_hist[2][7], 2u);
  EXPECT_TRUE(told.empty());
  ASSERT_EQ(qor_digest_account_drop(&t.lebs, 2, 8198, 2, 4, nullptr), 0);
  // Reason 12 took two of the four remaining states; reason 4 leaves the other two counted.
  EXPECT_EQ(t.lebs.lebs[2].hist[7], 2u);
}

TEST(Digest, DropEbZeroesOrEvictsByTheLebMap) {
  BigLog t;
  // Units 8190 to 8193 put states in both chunks, so the drop has two blocks to handle.
  ASSERT_EQ(qor_digest_record_write(&t.lebs, 2, 8190, 4, 0), 0);
  ASSERT_EQ(qor_digest_drop_eb(&t.lebs, 2), 0); // usable: both chunks zeroed, still cached
  EXPECT_EQ(t.state(2, 8190), 0u);
  EXPECT_EQ(t.state(2, 8192), 0u);
  EXPECT_EQ(qor_mblk_is_cached(&t.core, qor_digest_block_addr(&t.lebs, 2, 1)), 1);
  ASSERT_EQ(qor_digest_record_write(&t.lebs, 2, 8190, 4, 0), 0);
  // Changes the answer for EB 2 alone, after fresh states were recorded, so the same drop call now
  // takes the evicting path.
  t.lebs.eb_usable = [](void *, uint16_t eb) { return eb == 2 ? 0 : 1; };
  ASSERT_EQ(qor_digest_drop_eb(&t.lebs, 2), 0); // no longer usable: evicted
  EXPECT_EQ(qor_mblk_is_cached(&t.core, qor_digest_block_addr(&t.lebs, 2, 0)), 0);
  EXPECT_EQ(qor_mblk_is_cached(&t.core, qor_digest_block_addr(&t.lebs, 2, 1)), 0);
  EXPECT_EQ(qor_digest_drop_eb(&t.lebs, 2), 0); // nothing cached: no error
  EXPECT_EQ(qor_digest_drop_eb(&t.lebs, 4), 0);
}

} // namespace
