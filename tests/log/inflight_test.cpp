// The in-flight range table: bucket sizing and placement as a table of
// capacities and ranges, the overlap answer against a brute-force search
// over every range entered (random ranges, long and short, many queries),
// the edge cases of equal starts and ranges starting before the query, and
// inserts and removes racing overlap searches (ThreadSanitizer).
#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "kernel/log/inflight/qor_inflight.h"
#include "log_test_support.h"

using namespace logtest;

namespace {

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new ObjEnvironment);

struct Table {
  qor_inflight t{};
  explicit Table(uint64_t capacity) { EXPECT_EQ(qor_inflight_init(&t, capacity), 0); }
  ~Table() { qor_inflight_destroy(&t); }
};

// The answer of an overlap query worked out over every range: the lowest
// start, the longest among equal starts, clipped to the query.
struct Answer {
  uint64_t length, offset;
  bool operator==(const Answer &o) const { return length == o.length && (length == 0 || offset == o.offset); }
};
std::ostream &operator<<(std::ostream &os, const Answer &a) { return os << a.length << "@" << a.offset; }

Answer brute(const std::vector<qor_inflight_range *> &in, uint64_t lba, uint64_t len) {
  const qor_inflight_range *best = nullptr;
  for (const qor_inflight_range *r : in) {
    if (!(r->start < lba + len && r->start + r->length > lba)) continue;
    if (!best || r->start < best->start || (r->start == best->start && r->length > best->length)) best = r;
  }
  if (!best) return {0, 0};
  if (best->start >= lba) return {std::min(best->length, lba + len - best->start), best->start - lba};
  return {std::min(best->start + best->length, lba + len) - lba, 0};
}

Answer query(qor_inflight *t, uint64_t lba, uint64_t len) {
  uint64_t off = 12345;
  const uint64_t n = qor_inflight_find_overlap(t, lba, len, &off);
  return {n, n ? off : 0};
}

TEST(Inflight, BucketsFollowTheCapacity) {
  struct Case {
    uint64_t capacity;
    uint32_t buckets;
    uint64_t span;
  } cases[] = {
      {1ull << 30, 4096, 262144},         // the largest table
      {1ull << 48, 4096, (1ull << 48) / 4096},
      {4096ull * 8188, 4096, 8188},       // exactly the minimum span
      {4096ull * 8188 - 1, 2048, (4096ull * 8188 - 1) / 2048},
      {20000, 2, 10000},
      {16376, 2, 8188},
      {16375, 1, 16375},
      {8187, 1, 8187},
      {1, 1, 1},
      {0, 1, 1},                          // an empty log still places ranges
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.capacity);
    Table t(c.capacity);
    EXPECT_EQ(t.t.bucket_count, c.buckets);
    EXPECT_EQ(t.t.span, c.span);
  }
}

// A table never built (a log without one) takes nothing and finds nothing.
TEST(Inflight, ATableNeverBuiltHoldsNothing) {
  qor_inflight t{};
  qor_inflight_range r;
  qor_inflight_range_init(&r, 10, 8);
  qor_inflight_insert(&t, &r);
  EXPECT_EQ(r.link.next, &r.link);
  EXPECT_EQ(query(&t, 0, 100), (Answer{0, 0}));
  qor_inflight_remove(&t, &r);
  qor_inflight_destroy(&t);
}

TEST(Inflight, RangesGoToTheBucketOfTheirStartOrTheLargeList) {
  Table t(20000);  // two buckets of 10,000
  struct Case {
    uint64_t start, length;
    int bucket;  // -1: the large list
  } cases[] = {
      {0, 1, 0},          {9999, 2048, 0}, {10000, 8, 1},
      {19999, 1, 1},      {50000, 8, 1},   // past the capacity: the last bucket
      {0, 2048, 0},       {0, 2049, -1},   {15000, 100000, -1},
  };
  std::vector<qor_inflight_range> r(std::size(cases));
  for (size_t i = 0; i < std::size(cases); i++) {
    SCOPED_TRACE(i);
    const Case &c = cases[i];
    qor_inflight_range_init(&r[i], c.start, c.length);
    const uint32_t large = t.t.large_count;
    qor_inflight_insert(&t.t, &r[i]);
    if (c.bucket < 0) {
      EXPECT_EQ(t.t.large_count, large + 1);
      EXPECT_EQ(t.t.large.head.prev, &r[i].link);
    } else {
      EXPECT_EQ(t.t.large_count, large);
      EXPECT_EQ(t.t.buckets[c.bucket].head.prev, &r[i].link);
    }
  }
  for (auto &x : r) {
    qor_inflight_remove(&t.t, &x);
    EXPECT_EQ(x.link.next, &x.link);
    EXPECT_EQ(x.link.prev, &x.link);
  }
  EXPECT_EQ(t.t.large_count, 0u);
  for (uint32_t b = 0; b < t.t.bucket_count; b++) EXPECT_EQ(t.t.buckets[b].head.next, &t.t.buckets[b].head);
  // A range of length 0 is never entered.
  qor_inflight_range z;
  qor_inflight_range_init(&z, 5, 0);
  qor_inflight_insert(&t.t, &z);
  EXPECT_EQ(z.link.next, &z.link);
  EXPECT_EQ(query(&t.t, 0, 100), (Answer{0, 0}));
  qor_inflight_remove(&t.t, &z);
}

TEST(Inflight, OverlapAnswersTheLowestStartClippedToTheQuery) {
  Table t(20000);
  qor_inflight_range a, b, c, d;
  qor_inflight_range_init(&a, 100, 8);
  qor_inflight_range_init(&b, 96, 8);
  qor_inflight_insert(&t.t, &a);
  qor_inflight_insert(&t.t, &b);
  struct Case {
    uint64_t lba, len;
    Answer want;
  } cases[] = {
      {100, 4, {4, 0}},   // the range starting at 96 wins
      {90, 20, {8, 6}},   // starts inside the query
      {104, 4, {4, 0}},   // only the one at 100
      {108, 10, {0, 0}},  // past both
      {0, 96, {0, 0}},    // ends right before
      {0, 97, {1, 96}},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(std::to_string(k.lba) + "+" + std::to_string(k.len));
    EXPECT_EQ(query(&t.t, k.lba, k.len), k.want);
  }
  // Equal starts: the longer one; a range in the other bucket and one on
  // the large list are seen from a query in the first.
  qor_inflight_range_init(&c, 96, 20);
  qor_inflight_insert(&t.t, &c);
  EXPECT_EQ(query(&t.t, 90, 40), (Answer{20, 6}));
  qor_inflight_range_init(&d, 5000, 10000);
  qor_inflight_insert(&t.t, &d);
  EXPECT_EQ(query(&t.t, 9990, 5), (Answer{5, 0}));
  EXPECT_EQ(query(&t.t, 14999, 100), (Answer{1, 0}));
  for (auto *x : {&a, &b, &c, &d}) qor_inflight_remove(&t.t, x);
  EXPECT_EQ(query(&t.t, 0, 20000), (Answer{0, 0}));
}

// Random ranges over a table of many buckets, against the brute force.
// Queries longer than a bucket and ranges crossing bucket ends included,
// so a search that skips a list that can hold an overlap shows.
TEST(Inflight, OverlapMatchesABruteForceSearch) {
  for (uint64_t capacity : {uint64_t(20000), uint64_t(1) << 26, uint64_t(5000)}) {
    SCOPED_TRACE(capacity);
    Table t(capacity);
    std::mt19937_64 rng(capacity);
    std::vector<qor_inflight_range> pool(400);
    std::vector<qor_inflight_range *> in;
    const uint64_t space = std::max<uint64_t>(capacity, 30000) + 5000;
    auto pick_len = [&]() -> uint64_t {
      switch (rng() % 4) {
        case 0: return 1 + rng() % 8;
        case 1: return 1 + rng() % 2048;
        case 2: return 2049 + rng() % 30000;
        default: return 2048;
      }
    };
    for (auto &r : pool) {
      qor_inflight_range_init(&r, rng() % space, pick_len());
      qor_inflight_insert(&t.t, &r);
      in.push_back(&r);
    }
    for (int round = 0; round < 3; round++) {
      for (int q = 0; q < 2000; q++) {
        const uint64_t lba = rng() % space;
        const uint64_t len = q % 3 == 0 ? 1 + rng() % 40000 : 1 + rng() % 64;
        ASSERT_EQ(query(&t.t, lba, len), brute(in, lba, len)) << lba << "+" << len;
      }
      // Take a third out and search again.
      for (size_t i = 0; i < in.size() / 3; i++) {
        const size_t k = rng() % in.size();
        qor_inflight_remove(&t.t, in[k]);
        in.erase(in.begin() + long(k));
      }
    }
    for (auto *r : in) qor_inflight_remove(&t.t, r);
  }
}

// Writers enter and take out ranges while readers search: every list keeps
// its own lock, so nothing is lost and the table ends empty.
TEST(Inflight, InsertsAndRemovesRaceSearches) {
  Table t(1ull << 24);
  constexpr int kWriters = 4, kRounds = 2000;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> seen{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; w++)
    threads.emplace_back([&, w] {
      std::vector<qor_inflight_range> mine(8);
      for (int i = 0; i < kRounds; i++) {
        for (size_t k = 0; k < mine.size(); k++) {
          qor_inflight_range_init(&mine[k], uint64_t(w) * 100000 + k * 3000, k % 3 == 0 ? 5000 : 64);
          qor_inflight_insert(&t.t, &mine[k]);
        }
        for (auto &r : mine) qor_inflight_remove(&t.t, &r);
      }
    });
  std::thread reader([&] {
    uint64_t n = 0;
    while (!stop.load()) {
      uint64_t off = 0;
      n += qor_inflight_find_overlap(&t.t, n % 400000, 3000, &off) ? 1 : 0;
    }
    seen.store(n);
  });
  for (auto &th : threads) th.join();
  stop.store(true);
  reader.join();
  EXPECT_EQ(t.t.large_count, 0u);
  for (uint32_t b = 0; b < t.t.bucket_count; b++) EXPECT_EQ(t.t.buckets[b].head.next, &t.t.buckets[b].head);
  EXPECT_EQ(query(&t.t, 0, 1ull << 24), (Answer{0, 0}));
}

}  // namespace
