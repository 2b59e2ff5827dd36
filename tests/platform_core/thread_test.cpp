// Named threads: names kept in full, registry of live threads, join
// results, and injected creation failures.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "platform/fault_point.h"
#include "platform/thread.h"
#include "test_util.h"

using test_util::eventually;

namespace {
std::atomic<bool> g_release{false};

// Writes through arg with no null check, so a null arg is passed only where creation is expected
// to fail. The caller's string must outlive the thread and be read after the join. The 7 is there
// for platform_thread_join to hand back.
int report_name(void *arg) {
  *static_cast<std::string *>(arg) = platform_thread_name();
  return 7;
}

int wait_for_release(void *) {
  while (!g_release) platform_thread_yield();
  return 0;
}
}  // namespace

TEST(Thread, KeepsLongNameAndAnswersEntryResult) {
  std::string seen;
  platform_thread *t = nullptr;
  const char *name = "wyc0-a-rather-long-thread-name-of-39-ch";  // 39 characters
  ASSERT_EQ(platform_thread_create(&t, report_name, &seen, name, 0), 0);
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(platform_thread_name_of(t), name);
  EXPECT_EQ(platform_thread_join(t), 7);
  EXPECT_EQ(seen, name);

  // Longer names keep their first 39 characters.
  std::string longer = std::string(name) + "-and-more";
  ASSERT_EQ(platform_thread_create(&t, report_name, &seen, longer.c_str(), 0), 0);
  platform_thread_join(t);
  EXPECT_EQ(seen, std::string(name));
}

TEST(Thread, RegistryCountsLiveDetachedThreadsByName) {
  g_release = false;
  // Detached, with no handle asked for, so these threads cannot be joined. The test has to watch
  // the registry to learn that they are gone.
  ASSERT_EQ(platform_thread_create(nullptr, wait_for_release, nullptr, "wyc7-worker", 1), 0);
  ASSERT_EQ(platform_thread_create(nullptr, wait_for_release, nullptr, "wyc7-worker", 1), 0);
  EXPECT_EQ(platform_thread_count_named("wyc7-worker"), 2);
  // A prefix of a live name must not match; the whole name is compared.
  EXPECT_EQ(platform_thread_count_named("wyc7-work"), 0);
  char names[64][PLATFORM_THREAD_NAME_MAX + 1];
  int n = platform_thread_list(names, 64);
  int found = 0;
  // The loop is bounded by the array as well as by n, so a count above 64 could not lead to
  // reading past the last row.
  for (int i = 0; i < n && i < 64; i++) found += std::string(names[i]) == "wyc7-worker";
  EXPECT_EQ(found, 2);
  g_release = true;
  EXPECT_TRUE(eventually([] { return platform_thread_count_named("wyc7-worker") == 0; }));
}

TEST(Thread, InjectedFailuresAndBadArguments) {
  // Skips none and fails the next two creations. The joinable and the detached attempt use up one
  // each, so the third goes through.
  ASSERT_EQ(platform_fault_arm("thread.create", 0, 2, -EAGAIN), 0);
  // Starts as a non-null dummy so that the null check below proves a failed creation clears the
  // handle.
  platform_thread *t = reinterpret_cast<platform_thread *>(1);
  EXPECT_EQ(platform_thread_create(&t, report_name, nullptr, "x", 0), -EAGAIN);
  EXPECT_EQ(t, nullptr);
  EXPECT_EQ(platform_thread_create(nullptr, report_name, nullptr, "x", 1), -EAGAIN);
  std::string seen;
  ASSERT_EQ(platform_thread_create(&t, report_name, &seen, "third", 0), 0);  // the third succeeds
  platform_thread_join(t);
  EXPECT_EQ(seen, "third");
  EXPECT_EQ(platform_fault_fired("thread.create"), 2u);
  platform_fault_disarm("thread.create");
  // The fault point is disarmed by now, so -EINVAL can come only from the missing entry function.
  EXPECT_EQ(platform_thread_create(&t, nullptr, nullptr, "x", 0), -EINVAL);
}

TEST(Thread, SetNameOfForeignThread) {
  // Started by std::thread and not by platform_thread_create, so it has no name yet. The answer is
  // then an empty string, not null.
  std::thread th([] {
    EXPECT_STREQ(platform_thread_name(), "");
    platform_thread_set_name("initiator");
    EXPECT_STREQ(platform_thread_name(), "initiator");
  });
  th.join();
}
