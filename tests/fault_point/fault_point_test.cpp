// Named fault points: which checks fail for a rule, re-arming and
// disarming, refused rules, and checks racing from many threads.
#include "platform/fault_point.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

namespace {

// Arms named fault points and reads back, check by check, which calls fail and with what error. A
// rule lets its first skip checks pass, fails the next times checks, then passes again. Rules are
// reached by name alone and outlive the test body that armed them, so TearDown disarms them all
// and confirms that none is left for the next test. The run helper turns a series of checks into a
// string that can be compared with a drawn pattern.
class FaultPoint : public ::testing::Test {
 protected:
  void TearDown() override {
    platform_fault_disarm_all();
    EXPECT_EQ(platform_fault_armed(), 0);
  }
  // The answers of `n` checks of `name`, as a string: '.' passed, 'x' failed.
  static std::string run(const char *name, int n, int err) {
    std::string seen;
    for (int i = 0; i < n; i++) {
      int rc = platform_fault_check(name);
      // Anything but zero is drawn as 'x' below, so a wrong error code would be caught only here.
      EXPECT_TRUE(rc == 0 || rc == err) << rc;
      seen += rc ? 'x' : '.';
    }
    return seen;
  }
};

TEST_F(FaultPoint, RulesFailExactlyTheirChecks) {
  struct Case {
    int skip, times;
    const char *seen;  // eight checks
  } const cases[] = {
      {0, 1, "x......."},
      {0, 3, "xxx....."},
      {2, 1, "..x....."},
      {3, 2, "...xx..."},
      {7, 1, ".......x"},
      {8, 1, "........"},
      {0, PLATFORM_FAULT_FOREVER, "xxxxxxxx"},
      {5, PLATFORM_FAULT_FOREVER, ".....xxx"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "skip " << c.skip << " times " << c.times);
    // The same name is armed for each case with no disarm between, so the expected patterns also
    // rely on arming to restart the count. Skip 3 and times 2 pass checks 1 to 3, fail 4 and 5,
    // and pass 6 to 8.
    ASSERT_EQ(platform_fault_arm("test.point", c.skip, c.times, -EIO), 0);
    EXPECT_EQ(run("test.point", 8, -EIO), c.seen);
    EXPECT_EQ(platform_fault_fired("test.point"), uint64_t(std::count(c.seen, c.seen + 8, 'x')));
  }
}

TEST_F(FaultPoint, PointsAreIndependentAndRearmingRestartsTheCount) {
  ASSERT_EQ(platform_fault_arm("a", 1, 1, -ENOMEM), 0);
  ASSERT_EQ(platform_fault_arm("b", 0, 1, -EAGAIN), 0);
  EXPECT_EQ(platform_fault_armed(), 2);
  EXPECT_EQ(platform_fault_check("b"), -EAGAIN);
  EXPECT_EQ(platform_fault_check("a"), 0);
  EXPECT_EQ(platform_fault_check("unarmed"), 0);
  EXPECT_EQ(platform_fault_check(nullptr), 0);
  // This is the second check of "a", so its one skip is used up; the checks of other names in
  // between did not count towards it.
  EXPECT_EQ(platform_fault_check("a"), -ENOMEM);
  EXPECT_EQ(platform_fault_check("a"), 0);
  // A name is matched whole.
  ASSERT_EQ(platform_fault_arm("module.start.dev", 0, PLATFORM_FAULT_FOREVER, -EIO), 0);
  // Neither a shorter name nor a longer one that shares the armed name's beginning sets it off.
  EXPECT_EQ(platform_fault_check("module.start"), 0);
  EXPECT_EQ(platform_fault_check("module.start.dev2"), 0);
  EXPECT_EQ(platform_fault_check("module.start.dev"), -EIO);
  // Arming again replaces the rule and its count.
  ASSERT_EQ(platform_fault_arm("a", 0, 2, -EIO), 0);
  EXPECT_EQ(platform_fault_fired("a"), 0u);
  EXPECT_EQ(run("a", 3, -EIO), "xx.");
  platform_fault_disarm("a");
  EXPECT_EQ(platform_fault_fired("a"), 0u);
  // The two left are "b" and "module.start.dev". The rule of "b" has already spent its single
  // failure, so a spent rule still counts as armed until it is disarmed.
  EXPECT_EQ(platform_fault_armed(), 2);
  platform_fault_disarm("never armed");
  EXPECT_EQ(platform_fault_armed(), 2);
}

TEST_F(FaultPoint, MalformedRulesAreRefused) {
  struct Case {
    const char *name;
    int skip, times, err;
  } const cases[] = {
      {nullptr, 0, 1, -EIO}, {"", 0, 1, -EIO},    {"p", -1, 1, -EIO}, {"p", 0, 0, -EIO},
      {"p", 0, -2, -EIO},    {"p", 0, 1, 0},      {"p", 0, 1, EIO},   {"p", 0, 1, -4096},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(platform_fault_arm(c.name, c.skip, c.times, c.err), -EINVAL)
        << (c.name ? c.name : "null") << " " << c.skip << " " << c.times << " " << c.err;
  }
  // A refused rule leaves nothing behind, so checks of its name go on passing.
  EXPECT_EQ(platform_fault_armed(), 0);
  EXPECT_EQ(platform_fault_check("p"), 0);
}

// Many threads check one point: exactly the armed number of checks fail,
// and arming and disarming other points meanwhile does not disturb it.
TEST_F(FaultPoint, ConcurrentChecksFailExactlyTheArmedNumber) {
  // The threads make 40000 checks together: the first 100 pass, the next 777 fail and the
  // remaining 39123 pass, whichever thread makes them.
  constexpr int kThreads = 8, kChecks = 5000, kFails = 777;
  ASSERT_EQ(platform_fault_arm("shared", 100, kFails, -EBUSY), 0);
  std::atomic<int> failed{0};
  // Holds the threads until all are created, so that their checks overlap instead of running one
  // thread after another.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([&] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < kChecks; i++)
        if (platform_fault_check("shared") == -EBUSY) failed++;
    });
  std::thread churn([&] {
    while (!go) std::this_thread::yield();
    for (int i = 0; i < 2000; i++) {
      platform_fault_arm("other", 0, 1, -EIO);
      platform_fault_disarm("other");
    }
  });
  go = true;
  for (auto &t : threads) t.join();
  churn.join();
  // The failures the callers saw and the number the fault point recorded are compared separately,
  // after the joins, so a lost or doubled count on either side shows.
  EXPECT_EQ(failed.load(), kFails);
  EXPECT_EQ(platform_fault_fired("shared"), uint64_t(kFails));
}

}  // namespace
