// The sorted replay: the radix sort against std::stable_sort, the
// reservation in chunks and its limits, and the overlap rules of the apply
// on small hand-made cases (an older record's tail behind a newer one that
// starts inside it, trims, equal keys, the split at the key limit).
#include <random>

#include "../rmap/replay_roads.h"

using namespace replaytest;

namespace {

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new Environment);

struct Rec {
  uint64_t key, pos;
  uint32_t len;
  bool trim;
  bool operator==(const Rec &o) const { return key == o.key && pos == o.pos && len == o.len && trim == o.trim; }
};

std::vector<Rec> sorted_records(const qor_rsort *s) {
  std::vector<Rec> out;
  for (uint32_t i = 0;; i++) {
    const qor_rsort_record *r = qor_rsort_sorted(s, i);
    if (!r) break;
    out.push_back({qor_rsort_rec_key(r), qor_rsort_rec_pos(r), qor_rsort_rec_len(r), qor_rsort_rec_trim(r) != 0});
  }
  return out;
}

// Log-order position of (eb, unit) as the records carry it.
uint64_t record_pos(const ReplayLog &rl, uint16_t eb, uint32_t unit) {
  uint32_t p = 0;
  while (rl.order_ebs[p] != eb) p++;
  return (uint64_t)p * rl.log.stride + unit + 16;
}

struct SortCase {
  const char *name;
  uint32_t records;
  uint64_t key_mask; // keys drawn below this (+1)
  uint32_t distinct; // 0: any key; else keys from this many values
};

class RsortSort : public ::testing::TestWithParam<SortCase> {};

// The sort is stable by key: records of one key keep their order of
// addition, and both markers land where std::stable_sort puts them.
TEST_P(RsortSort, MatchesStableSort) {
  const SortCase sc = GetParam();
  ReplayLog rl(8, 1ull << 32, 1);
  qor_rsort *s = nullptr;
  ASSERT_EQ(qor_rsort_create(&s, sc.records, &rl.log, nullptr), 0);
  std::mt19937_64 rng(sc.records);
  std::vector<uint64_t> keys;
  for (uint32_t i = 0; i < sc.distinct; i++) keys.push_back(rng() & sc.key_mask);
  std::vector<Rec> want;
  for (uint32_t i = 0; i < sc.records; i++) {
    const uint64_t key = sc.distinct ? keys[rng() % sc.distinct] : rng() & sc.key_mask;
    const uint16_t eb = rl.order_ebs[rng() % rl.order_ebs.size()];
    const uint32_t unit = (uint32_t)(rng() % logtest::kUnits), len = 1 + (uint32_t)(rng() % 1000);
    const bool trim = rng() % 4 == 0;
    ASSERT_EQ(trim ? qor_rsort_add_trim(s, key, len, eb, unit) : qor_rsort_add_data(s, key, len, eb, unit), 0);
    want.push_back({key, record_pos(rl, eb, unit), len, trim});
  }
  const uint64_t limit = 1ull << 32;
  ASSERT_EQ(qor_rsort_sort(s, 0), 0);
  want.push_back({limit, QOR_RSORT_MARKER_POS, 1, false});
  std::stable_sort(want.begin(), want.end(), [](const Rec &a, const Rec &b) { return a.key < b.key; });
  want.push_back({QOR_RSORT_KEY_END, QOR_RSORT_MARKER_POS, 1, false});
  EXPECT_TRUE(sorted_records(s) == want);
  EXPECT_EQ(s->store_a, nullptr); // the unsorted store is given back
  EXPECT_EQ(qor_rsort_sort(s, 0), -EINVAL);
  EXPECT_EQ(qor_rsort_add_data(s, 1, 1, rl.order_ebs[0], 0), -EINVAL);
  qor_rsort_destroy(&s);
  EXPECT_EQ(s, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, RsortSort,
    ::testing::Values(SortCase{"low16", 5000, 0xFFFF, 0},        // two passes have one digit
                      SortCase{"bits32", 70000, 0xFFFFFFFF, 0},  // more than one chunk
                      SortCase{"bits48", 20000, 0xFFFFFFFFFFFF, 0},
                      SortCase{"fewkeys", 20000, 0xFFFFFFFFFFFF, 7}, // many equal keys
                      SortCase{"empty", 0, 0xFFFF, 0}),
    [](const ::testing::TestParamInfo<SortCase> &i) { return std::string(i.param.name); });

TEST(RsortReserve, ChunksAndLimits) {
  ReplayLog rl(8, 1ull << 32, 1);
  qor_rsort *s = nullptr;
  ASSERT_EQ(qor_rsort_create(&s, 200000, &rl.log, nullptr), 0);
  EXPECT_EQ(s->max_records, 200002u);
  EXPECT_EQ(s->capacity, 4u * 65536u);
  struct {
    uint64_t n;
    int rc;
    uint32_t reserved;
  } cases[] = {
      {0, 0, 65536},                       // the two markers need a chunk
      {65534, 0, 65536},                   // exactly one chunk
      {65535, 0, 131072},                  // 65,537 records: two chunks
      {4u * 65536u - 2, 0, 4u * 65536u},   // the whole capacity
      {4u * 65536u - 1, -ENOSPC, 4u * 65536u}, // beyond it
      {0xfffdffffull, -ENOMEM, 4u * 65536u},   // beyond what any sort holds
  };
  for (auto &c : cases) {
    EXPECT_EQ(qor_rsort_reserve(s, c.n), c.rc) << c.n;
    EXPECT_EQ(s->reserved, c.reserved) << c.n;
  }
  qor_rsort_destroy(&s);
}

// Adding beyond the maximum given at creation fails with -ENOSPC (the
// rescan then flushes what it has and goes on with the tree).
TEST(RsortReserve, AddsStopAtTheMaximum) {
  ReplayLog rl(8, 1ull << 32, 1);
  qor_rsort *s = nullptr;
  ASSERT_EQ(qor_rsort_create(&s, 10, &rl.log, nullptr), 0);
  uint32_t added = 0;
  int rc = 0;
  while ((rc = qor_rsort_add_data(s, added, 1, rl.order_ebs[0], 0)) == 0) added++;
  EXPECT_EQ(rc, -ENOSPC);
  EXPECT_EQ(added, 65536u - 2);
  EXPECT_EQ(qor_rsort_add_data(s, 0, 1, 0, 0), -EINVAL);                    // EB 0 is not in the log
  EXPECT_EQ(qor_rsort_add_data(s, QOR_RSORT_KEY_END - 1, 2, rl.order_ebs[0], 0), -EINVAL); // key space
  qor_rsort_destroy(&s);
}

// ---- apply ----

struct In {
  char kind; // 'd' data, 't' trim
  uint64_t key;
  uint32_t len;
  uint32_t at; // data: unit of the log's first LEB; the position grows with it
};
struct Out {
  uint64_t from, n, unit; // sectors [from, from + n) at units unit, unit + 1, ...
};

struct ApplyCase {
  const char *name;
  std::vector<In> in;
  std::vector<Out> out;
};

class RsortApply : public ::testing::TestWithParam<ApplyCase> {};

TEST_P(RsortApply, DecidesEachSectorByTheNewestRecord) {
  const ApplyCase ac = GetParam();
  ReplayLog rl(8, 1ull << 32, 3);
  const uint16_t eb = rl.order_ebs[0];
  qor_rsort *s = nullptr;
  ASSERT_EQ(qor_rsort_create(&s, 100, &rl.log, nullptr), 0);
  for (const In &i : ac.in)
    ASSERT_EQ(i.kind == 'd' ? qor_rsort_add_data(s, i.key, i.len, eb, i.at) : qor_rsort_add_trim(s, i.key, i.len, eb, i.at), 0);
  ASSERT_EQ(qor_rsort_sort(s, 0), 0);
  ASSERT_EQ(qor_rsort_apply(s, rl.lo(), nullptr, 1ull << 32, 85), 0);
  qor_rsort_destroy(&s);
  SectorMap want, got;
  for (const Out &o : ac.out)
    for (uint64_t k = 0; k < o.n; k++) want[o.from + k] = rl.addr(eb, (uint32_t)(o.unit + k));
  ASSERT_NO_FATAL_FAILURE(got = mapped(rl));
  EXPECT_TRUE(got == want);
  ASSERT_NO_FATAL_FAILURE(expect_validity_matches(rl, want));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RsortApply,
    ::testing::Values(
        // A newer record starting inside an older one: the older record's
        // tail behind it is still mapped.
        ApplyCase{"tail", {{'d', 0, 100, 0}, {'d', 10, 10, 200}}, {{0, 10, 0}, {10, 10, 200}, {20, 80, 20}}},
        // The same, with the newer record added first.
        ApplyCase{"tail_reversed", {{'d', 10, 10, 200}, {'d', 0, 100, 0}}, {{0, 10, 0}, {10, 10, 200}, {20, 80, 20}}},
        // An older record inside a newer one leaves no trace.
        ApplyCase{"covered", {{'d', 10, 10, 0}, {'d', 0, 100, 200}}, {{0, 100, 200}}},
        // A trim after a write: its sectors stay unmapped.
        ApplyCase{"trim", {{'d', 0, 20, 0}, {'t', 5, 5, 30}}, {{0, 5, 0}, {10, 10, 10}}},
        // A trim before a write decides nothing the write covers.
        ApplyCase{"trim_older", {{'t', 0, 50, 0}, {'d', 5, 5, 30}}, {{5, 5, 30}}},
        // A write right after a long trim note in the same EB: the trim's
        // one position is older than the write at every sector it names.
        ApplyCase{"write_after_long_trim", {{'d', 0, 50, 0}, {'t', 0, 50, 60}, {'d', 40, 5, 61}}, {{40, 5, 61}}},
        // A trim whose tail outlives a newer write and hits older data again.
        ApplyCase{"trim_around_write", {{'d', 0, 30, 0}, {'d', 10, 5, 40}, {'t', 0, 30, 50}, {'d', 20, 2, 51}},
                  {{20, 2, 51}}},
        // Equal keys: the higher position decides the common sectors.
        ApplyCase{"same_key", {{'d', 0, 8, 100}, {'d', 0, 4, 10}}, {{0, 8, 100}}},
        ApplyCase{"same_key_longer_old", {{'d', 0, 4, 100}, {'d', 0, 8, 10}}, {{0, 4, 100}, {4, 4, 14}}},
        // Three layers: the middle one is cut on both sides.
        ApplyCase{"layers",
                  {{'d', 0, 60, 0}, {'d', 20, 30, 100}, {'d', 30, 5, 200}},
                  {{0, 20, 0}, {20, 10, 100}, {30, 5, 200}, {35, 15, 115}, {50, 10, 50}}},
        // 100 sectors at consecutive units: extents of 64 and 36.
        ApplyCase{"long", {{'d', 1000, 100, 0}}, {{1000, 100, 0}}}),
    [](const ::testing::TestParamInfo<ApplyCase> &i) { return std::string(i.param.name); });

TEST(RsortApply, LongRunsBecomeExtentsOfAtMost64) {
  ReplayLog rl(8, 1ull << 32, 3);
  const uint16_t eb = rl.order_ebs[0];
  qor_rsort *s = nullptr;
  ASSERT_EQ(qor_rsort_create(&s, 100, &rl.log, nullptr), 0);
  ASSERT_EQ(qor_rsort_add_data(s, 1000, 100, eb, 0), 0);
  ASSERT_EQ(qor_rsort_sort(s, 0), 0);
  ASSERT_EQ(qor_rsort_apply(s, rl.lo(), nullptr, 1ull << 32, 85), 0);
  qor_rsort_destroy(&s);
  EXPECT_TRUE(lrbtest::check_tree(rl.lo()).extents ==
              (std::vector<lrbtest::DExtent>{{1000, 64, rl.addr(eb, 0)}, {1064, 36, rl.addr(eb, 64)}}));
}

// The key limit splits the records between the trees: keys below 2^32 go
// to the low tree, the others to the high tree less its base; a record
// across the limit is cut there, and nothing is lost on either side.
TEST(RsortApply, KeyLimitSplitsBetweenTheTrees) {
  ReplayLog rl(8, (1ull << 32) + 1000, 3);
  const uint16_t eb = rl.order_ebs[1];
  qor_rsort *s = nullptr;
  ASSERT_EQ(qor_rsort_create(&s, 100, &rl.log, nullptr), 0);
  const uint64_t L = 1ull << 32;
  ASSERT_EQ(qor_rsort_add_data(s, L - 10, 30, eb, 0), 0);
  ASSERT_EQ(qor_rsort_add_data(s, L + 100, 5, eb, 40), 0);
  ASSERT_EQ(qor_rsort_add_data(s, 7, 1, eb, 50), 0);
  ASSERT_EQ(qor_rsort_sort(s, 0), 0);
  ASSERT_EQ(qor_rsort_apply(s, rl.lo(), rl.hi(), L, 85), 0);
  qor_rsort_destroy(&s);
  EXPECT_TRUE(lrbtest::check_tree(rl.lo()).extents ==
              (std::vector<lrbtest::DExtent>{{7, 1, rl.addr(eb, 50)}, {L - 10, 10, rl.addr(eb, 0)}}));
  EXPECT_TRUE(lrbtest::check_tree(rl.hi()).extents ==
              (std::vector<lrbtest::DExtent>{{0, 20, rl.addr(eb, 10)}, {100, 5, rl.addr(eb, 40)}}));
}

// A trim naming a log position removes only older data; one naming a LEB
// that is gone counts from the end of the LEB before it.
TEST(RsortApply, TrimByLogPosition) {
  ReplayLog rl(8, 1ull << 32, 3);
  const uint16_t a = rl.order_ebs[0], b = rl.order_ebs[1], c = rl.order_ebs[2];
  qor_rsort *s = nullptr;
  ASSERT_EQ(qor_rsort_create(&s, 100, &rl.log, nullptr), 0);
  ASSERT_EQ(qor_rsort_add_data(s, 0, 10, a, 0), 0);   // older than the bound
  ASSERT_EQ(qor_rsort_add_data(s, 10, 10, b, 20), 0); // at the bound: stays
  ASSERT_EQ(qor_rsort_add_data(s, 20, 10, b, 5), 0);  // before the bound within its LEB
  ASSERT_EQ(qor_rsort_add_data(s, 30, 10, c, 0), 0);  // newer
  ASSERT_EQ(qor_rsort_add_trim_range(s, 0, 40, rl.position(b, 20)), 0);
  // A sequence between a's and b's LEBs: a's data is older, b's is not.
  const uint64_t gone = ((qor_log_leb_sequence(&rl.log, a) + 1) << 24) | 7;
  ASSERT_EQ(qor_rsort_add_data(s, 100, 4, a, 100), 0);
  ASSERT_EQ(qor_rsort_add_data(s, 104, 4, b, 100), 0);
  ASSERT_EQ(qor_rsort_add_trim_range(s, 100, 8, gone), 0);
  // Older than the whole log: trims nothing.
  ASSERT_EQ(qor_rsort_add_data(s, 200, 4, a, 200), 0);
  ASSERT_EQ(qor_rsort_add_trim_range(s, 200, 4, 1ull << 24), 0);
  ASSERT_EQ(qor_rsort_sort(s, 0), 0);
  ASSERT_EQ(qor_rsort_apply(s, rl.lo(), nullptr, 1ull << 32, 85), 0);
  qor_rsort_destroy(&s);
  SectorMap want, got;
  auto put = [&](uint64_t lba, uint32_t n, uint16_t eb, uint32_t unit) {
    for (uint32_t k = 0; k < n; k++) want[lba + k] = rl.addr(eb, unit + k);
  };
  put(10, 10, b, 20);
  put(30, 10, c, 0);
  put(104, 4, b, 100);
  put(200, 4, a, 200);
  ASSERT_NO_FATAL_FAILURE(got = mapped(rl));
  EXPECT_TRUE(got == want);
}

TEST(RsortApply, RefusesATreeThatMapsSomething) {
  ReplayLog rl(8, 1ull << 32, 3);
  ASSERT_EQ(qor_lrbtree_update(rl.lo(), 500, 4, rl.addr(rl.order_ebs[0], 0), 0, nullptr, nullptr), 0);
  qor_rsort *s = nullptr;
  ASSERT_EQ(qor_rsort_create(&s, 100, &rl.log, nullptr), 0);
  ASSERT_EQ(qor_rsort_add_data(s, 0, 4, rl.order_ebs[0], 10), 0);
  EXPECT_EQ(qor_rsort_apply(s, rl.lo(), nullptr, 1ull << 32, 85), -EINVAL); // not sorted yet
  ASSERT_EQ(qor_rsort_sort(s, 0), 0);
  EXPECT_EQ(qor_rsort_apply(s, rl.lo(), nullptr, 1ull << 32, 85), -EBUSY);
  qor_rsort_destroy(&s);
  EXPECT_TRUE(lrbtest::check_tree(rl.lo()).extents ==
              (std::vector<lrbtest::DExtent>{{500, 4, rl.addr(rl.order_ebs[0], 0)}}));
}

}  // namespace
