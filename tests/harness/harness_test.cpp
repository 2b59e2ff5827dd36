// Checks that the test build itself is what it says it is: the sanitizer
// the build was configured with (RUX_TEST_SANITIZER: "asan", "tsan" or ""
// for a plain build) is compiled in, its runtime is linked and it catches
// a fault; no other sanitizer is present; threads run.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#ifndef RUX_TEST_SANITIZER
#error "the build names its sanitizer in RUX_TEST_SANITIZER"
#endif

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RUX_HAS_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define RUX_HAS_TSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(RUX_HAS_ASAN)
#define RUX_HAS_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__) && !defined(RUX_HAS_TSAN)
#define RUX_HAS_TSAN 1
#endif
#ifndef RUX_HAS_ASAN
#define RUX_HAS_ASAN 0
#endif
#ifndef RUX_HAS_TSAN
#define RUX_HAS_TSAN 0
#endif

// Entry points of the sanitizer runtimes; null when the runtime is not
// linked into the program.
extern "C" void __asan_init(void) __attribute__((weak));
extern "C" void __tsan_init(void) __attribute__((weak));
extern "C" void __ubsan_handle_add_overflow_abort(void *, void *, void *) __attribute__((weak));

namespace {

const std::string kBuild = RUX_TEST_SANITIZER;

TEST(Harness, TheConfiguredSanitizerIsCompiledInAndLinked) {
  ASSERT_TRUE(kBuild.empty() || kBuild == "asan" || kBuild == "tsan") << kBuild;
  struct {
    const char *what;
    bool compiled, linked, wanted;
  } const checks[] = {
      {"AddressSanitizer", RUX_HAS_ASAN != 0, __asan_init != nullptr, kBuild == "asan"},
      // UndefinedBehaviorSanitizer has no compiler macro; its runtime shows it.
      {"UndefinedBehaviorSanitizer", __ubsan_handle_add_overflow_abort != nullptr,
       __ubsan_handle_add_overflow_abort != nullptr, kBuild == "asan"},
      {"ThreadSanitizer", RUX_HAS_TSAN != 0, __tsan_init != nullptr, kBuild == "tsan"},
  };
  for (const auto &c : checks) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.compiled, c.wanted) << "build '" << kBuild << "'";
    EXPECT_EQ(c.linked, c.wanted) << "build '" << kBuild << "'";
  }
}

#if RUX_HAS_ASAN
TEST(HarnessDeathTest, AddressSanitizerStopsAHeapOverflow) {
  EXPECT_DEATH(
      {
        char *p = new char[4];
        volatile size_t n = 5;
        memset(p, 0, n);
        delete[] p;
      },
      "heap-buffer-overflow");
}

TEST(HarnessDeathTest, UndefinedBehaviorSanitizerStopsASignedOverflow) {
  EXPECT_DEATH(
      {
        volatile int big = 0x7fffffff;
        volatile int sum = big + 1;
        (void)sum;
      },
      "signed integer overflow");
}
#endif

TEST(Harness, ThreadsRun) {
  std::atomic<int> n{0};
  std::thread t([&] { n = 1; });
  t.join();
  EXPECT_EQ(n.load(), 1);
}

}  // namespace
