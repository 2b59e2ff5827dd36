// 32-bit atomics and bit operations over strings of words.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "kernel/port/shim/kqor_sync.h"

// Checks the values the operations return on one thread first, then lets four threads work on the
// same words, where an update that is not atomic would show as a wrong final value. Both the
// counters and the bit strings are plain integers owned by the test, and the threads are joined
// before the result is compared.
TEST(Atomics, AddAndSubAnswerTheNewValue) {
  int32_t v = 5;
  EXPECT_EQ(kqor_atomic_add(3, &v), 8);
  EXPECT_EQ(kqor_atomic_sub(10, &v), -2);
  EXPECT_EQ(v, -2);
  uint32_t u = 0;
  // Unsigned values wrap: 0 - 1 gives 0xFFFFFFFF, and adding 2 to that gives 1.
  EXPECT_EQ(kqor_atomic_sub(1u, &u), 0xFFFFFFFFu);
  EXPECT_EQ(kqor_atomic_add(2u, &u), 1u);
  // The answer is the value found. Here -2 matches and 7 is stored; the next call finds 7 instead
  // of -2 and stores nothing.
  EXPECT_EQ(kqor_atomic_cmpxchg(&v, -2, 7), -2);
  EXPECT_EQ(kqor_atomic_cmpxchg(&v, -2, 9), 7);
  EXPECT_EQ(kqor_atomic_read(&v), 7);

  int32_t shared = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; i++)
    threads.emplace_back([&, i] {
      for (int r = 0; r < 10000; r++) (i % 2) ? kqor_atomic_add(2, &shared) : kqor_atomic_sub(1, &shared);
    });
  for (auto &t : threads) t.join();
  // Two threads add 20000 each and two subtract 10000 each, which leaves 20000.
  EXPECT_EQ(kqor_atomic_read(&shared), 2 * 10000 * 2 - 10000 * 2);
}

TEST(Bits, WordAndBitPlacement) {
  struct row {
    uint32_t nr;
    int word;
    uint32_t mask;
  };
  // The word is nr / 32 and the bit nr % 32: 100 = 3 * 32 + 4, so word 3, mask 1 << 4.
  const row rows[] = {{0, 0, 1u}, {31, 0, 0x80000000u}, {32, 1, 1u}, {63, 1, 0x80000000u}, {100, 3, 1u << 4}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.nr);
    uint32_t words[4] = {};
    EXPECT_EQ(kqor_test_bit(r.nr, words), 0);
    EXPECT_EQ(kqor_test_and_set_bit(r.nr, words), 0);
    EXPECT_EQ(words[r.word], r.mask);
    EXPECT_EQ(kqor_test_bit(r.nr, words), 1);
    // Setting a set bit leaves it set and answers all ones.
    EXPECT_EQ(kqor_test_and_set_bit(r.nr, words), -1);
    EXPECT_EQ(words[r.word], r.mask);
    EXPECT_EQ(kqor_test_and_clear_bit(r.nr, words), -1);
    EXPECT_EQ(words[r.word], 0u);
    EXPECT_EQ(kqor_test_and_clear_bit(r.nr, words), 0);
    kqor_set_bit(r.nr, words);
    EXPECT_EQ(words[r.word], r.mask);
    kqor_clear_bit(r.nr, words);
    for (uint32_t w : words) EXPECT_EQ(w, 0u);
  }
}

TEST(Bits, ConcurrentSettersOfOneWordLoseNoBit) {
  uint32_t words[2] = {};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back([&, t] {
      // Thread t sets bits t, t + 4, t + 8 and so on, so all four threads write to both words.
      for (uint32_t nr = t; nr < 64; nr += 4) kqor_set_bit(nr, words);
    });
  for (auto &t : threads) t.join();
  EXPECT_EQ(words[0], 0xFFFFFFFFu);
  EXPECT_EQ(words[1], 0xFFFFFFFFu);
  EXPECT_GE(kqor_current_cpu(), 0);
}
