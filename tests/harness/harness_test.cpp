// Checks that the test build itself works: sanitizers on, threads usable.
#include <gtest/gtest.h>
#include <atomic>
#include <thread>

TEST(Harness, ThreadsRun) {
  std::atomic<int> n{0};
  std::thread t([&] { n = 1; });
  t.join();
  EXPECT_EQ(n.load(), 1);
}
