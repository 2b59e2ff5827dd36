// Page allocations in bulk: many live allocations of mixed sizes never
// overlap, reused pages come back zeroed, accounting returns to where it
// started, threads never get the same pages, and a bad free is caught.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "platform/pages.h"

namespace {

struct Block {
  unsigned char *p;
  size_t count;
};

bool all_zero(const unsigned char *p, size_t bytes) {
  for (size_t i = 0; i < bytes; i += sizeof(uint64_t)) {
    uint64_t v;
    memcpy(&v, p + i, sizeof v);
    if (v) return false;
  }
  return true;
}

// Sorted by address, each block ends before the next begins.
void expect_disjoint(std::vector<Block> blocks) {
  std::sort(blocks.begin(), blocks.end(), [](const Block &a, const Block &b) { return a.p < b.p; });
  for (size_t i = 1; i < blocks.size(); i++)
    ASSERT_LE(blocks[i - 1].p + blocks[i - 1].count * PLATFORM_PAGE_SIZE, blocks[i].p) << "blocks " << i - 1 << ", " << i;
}

}  // namespace

TEST(PagesPool, MixedSizesDisjointZeroedAndReturned) {
  // Sizes on, between and above the small classes; enough of each to fill
  // several 2 MiB regions. Half are freed and asked for again: the second
  // round reuses dirty pages and must still hand them out zeroed.
  const size_t sizes[] = {1, 2, 3, 4, 5, 8, 9, 16, 17, 40};
  uint64_t before = platform_pages_in_use();
  std::vector<Block> live;
  uint64_t pages = 0;
  std::mt19937 rng(7);
  for (int round = 0; round < 2; round++) {
    for (int i = 0; i < 1500; i++) {
      size_t count = sizes[rng() % std::size(sizes)];
      auto *p = static_cast<unsigned char *>(platform_pages_alloc(count));
      ASSERT_NE(p, nullptr);
      ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % PLATFORM_PAGE_SIZE, 0u);
      ASSERT_TRUE(all_zero(p, count * PLATFORM_PAGE_SIZE)) << "count " << count << " round " << round;
      memset(p, 0xC5, count * PLATFORM_PAGE_SIZE);
      live.push_back({p, count});
      pages += count;
    }
    EXPECT_EQ(platform_pages_in_use(), before + pages);
    expect_disjoint(live);
    std::shuffle(live.begin(), live.end(), rng);
    size_t keep = live.size() / 2;
    for (size_t i = keep; i < live.size(); i++) {
      platform_pages_free(live[i].p, live[i].count);
      pages -= live[i].count;
    }
    live.resize(keep);
    EXPECT_EQ(platform_pages_in_use(), before + pages);
  }
  for (const Block &b : live) platform_pages_free(b.p, b.count);
  EXPECT_EQ(platform_pages_in_use(), before);
  // Everything handed back can be had again.
  for (size_t count : sizes) {
    void *p = platform_pages_alloc(count);
    ASSERT_NE(p, nullptr);
    platform_pages_free(p, count);
  }
  EXPECT_EQ(platform_pages_in_use(), before);
}

TEST(PagesPool, ThreadsNeverSharePages) {
  // Each thread stamps its pages with its own mark and checks the mark is
  // intact before freeing: pages given to two threads at once, or freed
  // pages still handed out, break some thread's mark.
  constexpr int kThreads = 8, kRounds = 3000;
  uint64_t before = platform_pages_in_use();
  std::vector<std::thread> threads;
  std::atomic<int> broken{0};
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([&, t] {
      std::mt19937 rng(t + 1);
      std::vector<Block> mine;
      const unsigned char mark = (unsigned char)(0x10 + t);
      for (int r = 0; r < kRounds; r++) {
        if (mine.size() < 64 && (mine.empty() || rng() % 3)) {
          size_t count = 1 + rng() % ((rng() % 4) ? 1 : 16);
          auto *p = static_cast<unsigned char *>(platform_pages_alloc(count));
          if (!p || !all_zero(p, count * PLATFORM_PAGE_SIZE)) {
            broken++;
            continue;
          }
          memset(p, mark, count * PLATFORM_PAGE_SIZE);
          mine.push_back({p, count});
        } else {
          size_t i = rng() % mine.size();
          Block b = mine[i];
          mine[i] = mine.back();
          mine.pop_back();
          for (size_t k = 0; k < b.count * PLATFORM_PAGE_SIZE; k += 512)
            if (b.p[k] != mark) {
              broken++;
              break;
            }
          platform_pages_free(b.p, b.count);
        }
      }
      for (const Block &b : mine) platform_pages_free(b.p, b.count);
    });
  for (auto &t : threads) t.join();
  EXPECT_EQ(broken.load(), 0);
  EXPECT_EQ(platform_pages_in_use(), before);
}

TEST(PagesPoolDeathTest, FreeingTwiceIsCaught) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        // Of three pages taken in a row, the middle one shares its 2 MiB
        // region with at least one other, so the region stays in use.
        void *a = platform_pages_alloc(1);
        void *b = platform_pages_alloc(1);
        void *c = platform_pages_alloc(1);
        platform_pages_free(b, 1);
        platform_pages_free(b, 1);
        platform_pages_free(a, 1);
        platform_pages_free(c, 1);
      },
      "freed twice|double-free|double free");
}
