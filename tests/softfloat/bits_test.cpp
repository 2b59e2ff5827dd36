// Bit-range routines against a plain bit-vector model.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "kernel/port/util/kqor_bits.h"

namespace {

// Checks the word-based bit-range calls against a second implementation that keeps one bool per
// bit and walks them singly. Two tests pin hand-computed words and boundary answers, and one
// checks that scans stop at the end address. The last applies the same random operations to a word
// array and a Model, comparing answers as it goes and the whole bitmap after each round.
struct Model {
  std::vector<bool> bits;
  explicit Model(size_t n) : bits(n) {}
  // Does no bounds check, so the caller keeps s + n within bits.size(). With n of 0 the answer is
  // true for either v.
  bool all(int64_t s, uint32_t n, bool v) const {
    for (uint32_t i = 0; i < n; i++)
      if (bits[s + i] != v)
        return false;
    return true;
  }
  // Stops at the first clear bit, at max or at the end of the vector, so a max of 0xFFFFFFFF
  // leaves the end as the limit.
  uint32_t run(int64_t s, uint32_t max) const {
    uint32_t n = 0;
    while (s + n < static_cast<int64_t>(bits.size()) && n < max && bits[s + n])
      n++;
    return n;
  }
  int32_t next(int64_t s) const {
    for (size_t i = s; i < bits.size(); i++)
      if (bits[i])
        return static_cast<int32_t>(i);
    return -1;
  }
};

// Bit i is counted from the low end of word i / 32, so bit 74 is bit 10 of word 2.
void expect_same(const std::vector<uint32_t> &words, const Model &m) {
  for (size_t i = 0; i < m.bits.size(); i++)
    ASSERT_EQ(((words[i / 32] >> (i % 32)) & 1) != 0, m.bits[i]) << "bit " << i;
}

TEST(BitRange, SeventyBitsFromBitFiveTouchThreeWordsOnly) {
  std::vector<uint32_t> w(4, 0);
  qor_bitmap_set_range(w.data(), 5, 70);
  // Bits 5 to 74: 27 in word 0, 32 in word 1 and 11 in word 2 make 70.
  EXPECT_EQ(w, (std::vector<uint32_t>{0xFFFFFFE0u, 0xFFFFFFFFu, 0x000007FFu, 0}));
  EXPECT_TRUE(qor_bitmap_range_is_set(w.data(), 5, 70));
  EXPECT_FALSE(qor_bitmap_range_is_set(w.data(), 4, 70));
  EXPECT_FALSE(qor_bitmap_range_is_set(w.data(), 5, 71));
  // Clears bits 6 to 73, which leaves the two ends of the earlier range, bit 5 and bit 74.
  qor_bitmap_clear_range(w.data(), 6, 68);
  EXPECT_EQ(w, (std::vector<uint32_t>{0x20u, 0, 0x400u, 0}));
}

TEST(BitRange, EdgeCases) {
  // The set bits are 4 to 41 and the lone bit 99 (3 * 32 + 3); the end address is bit 128.
  std::vector<uint32_t> w = {0xFFFFFFF0u, 0x000003FFu, 0, 0x8u};
  const uint32_t *end = w.data() + w.size();
  EXPECT_EQ(qor_bitmap_count_set_run(w.data(), 4, end, 1000), 28u + 10u);  // crosses a word
  EXPECT_EQ(qor_bitmap_count_set_run(w.data(), 4, end, 3), 3u);
  EXPECT_EQ(qor_bitmap_count_set_run(w.data(), 0, end, 100), 0u);
  EXPECT_EQ(qor_bitmap_find_next_set(w.data(), 40, end), 40);
  EXPECT_EQ(qor_bitmap_find_next_set(w.data(), 42, end), 99);
  EXPECT_EQ(qor_bitmap_find_next_set(w.data(), 100, end), -1);
  // Only bit 3 set: nothing from bit 40 on.
  std::vector<uint32_t> one = {0x8u, 0, 0};
  EXPECT_EQ(qor_bitmap_find_next_set(one.data(), 40, one.data() + 3), -1);
  EXPECT_EQ(qor_bitmap_find_next_set(one.data(), 3, one.data() + 3), 3);
  // Zero counts, a start at or past the end, negative starts.
  EXPECT_TRUE(qor_bitmap_range_is_set(w.data(), 8, 0));
  EXPECT_TRUE(qor_bitmap_range_is_clear(w.data(), 8, 0));
  EXPECT_EQ(qor_bitmap_count_set_run(w.data(), 128, end, 10), 0u);
  EXPECT_EQ(qor_bitmap_find_next_set(w.data(), 128, end), -1);
  EXPECT_EQ(qor_bitmap_find_next_set(w.data(), -5, end), -1);
  EXPECT_EQ(qor_bitmap_count_set_run(w.data(), -1, end, 10), 0u);
  EXPECT_FALSE(qor_bitmap_range_is_set(w.data(), -1, 2));
  // A range with a negative start is ignored as a whole, not clipped: clipping both calls to bits
  // 0 to 6 would leave bits 4 to 6 cleared.
  std::vector<uint32_t> before = w;
  qor_bitmap_set_range(w.data(), -3, 10);
  qor_bitmap_clear_range(w.data(), -3, 10);
  EXPECT_EQ(w, before);
}

TEST(BitRange, AllOnesToTheEndStopsAtTheEndAddress) {
  // The run scan must not read the word at the end address: the bitmap
  // sits at the end of its own heap block so ASan sees any over-read.
  std::vector<uint32_t> w(3, 0xFFFFFFFFu);
  EXPECT_EQ(qor_bitmap_count_set_run(w.data(), 7, w.data() + 3, 1000), 89u);
  EXPECT_EQ(qor_bitmap_count_set_run(w.data(), 0, w.data() + 3, 96), 96u);
  EXPECT_EQ(qor_bitmap_count_set_run(w.data(), 0, w.data() + 2, 1000), 64u);
  EXPECT_EQ(qor_bitmap_find_next_set(w.data(), 95, w.data() + 3), 95);
}

TEST(BitRange, RandomOperationsMatchTheModel) {
  std::mt19937_64 rng(0xB17Bull);
  for (int round = 0; round < 200; round++) {
    size_t nwords = 1 + rng() % 12;
    size_t nbits = nwords * 32;
    std::vector<uint32_t> w(nwords, 0);
    Model m(nbits);
    const uint32_t *end = w.data() + nwords;
    for (int op = 0; op < 300; op++) {
      int32_t s = static_cast<int32_t>(rng() % nbits);
      // n runs from 0 to nbits - s, so empty ranges and ranges that reach the last bit both occur.
      uint32_t n = static_cast<uint32_t>(rng() % (nbits - s + 1));
      // Long runs are more interesting than random noise.
      switch (rng() % 6) {
        case 0:
          qor_bitmap_set_range(w.data(), s, n);
          for (uint32_t i = 0; i < n; i++)
            m.bits[s + i] = true;
          break;
        case 1:
          qor_bitmap_clear_range(w.data(), s, n);
          for (uint32_t i = 0; i < n; i++)
            m.bits[s + i] = false;
          break;
        case 2:
          ASSERT_EQ(qor_bitmap_range_is_set(w.data(), s, n), m.all(s, n, true)) << s << "+" << n;
          ASSERT_EQ(qor_bitmap_range_is_clear(w.data(), s, n), m.all(s, n, false)) << s << "+" << n;
          break;
        case 3: {
          uint32_t max = rng() & 1 ? static_cast<uint32_t>(rng() % 100) : 0xFFFFFFFFu;
          ASSERT_EQ(qor_bitmap_count_set_run(w.data(), s, end, max), m.run(s, max))
              << s << " max " << max;
          break;
        }
        case 4:
          ASSERT_EQ(qor_bitmap_find_next_set(w.data(), s, end), m.next(s)) << s;
          break;
        default:  // a scan bounded short of the last word
          if (nwords > 1 && s < static_cast<int32_t>((nwords - 1) * 32)) {
            // Dropping 32 bits mirrors end - 1: a set bit in the last word must neither be found
            // nor lengthen a run.
            Model cut(nbits - 32);
            cut.bits.assign(m.bits.begin(), m.bits.end() - 32);
            ASSERT_EQ(qor_bitmap_find_next_set(w.data(), s, end - 1), cut.next(s));
            ASSERT_EQ(qor_bitmap_count_set_run(w.data(), s, end - 1, 0xFFFFFFFFu), cut.run(s, ~0u));
          }
          break;
      }
    }
    expect_same(w, m);
  }
}

}  // namespace
