// Kernel log capture: load generations, line splitting, marks, the size
// limit and concurrent writers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/klog.h"

namespace {

using Lines = std::vector<std::string>;

void put(const char *s) { platform_klog_write(s, strlen(s)); }

TEST(Klog, EachLoadReadsBackExactlyItsOwnLines) {
  uint64_t g1 = platform_klog_begin_load();
  put("<6>qorinf one\n<6>qorinf two\n");
  put("<3>qorerr open");  // pending: closed by the next load
  uint64_t g2 = platform_klog_begin_load();
  EXPECT_GT(g2, g1);
  EXPECT_EQ(platform_klog_generation(), g2);
  put(" tail\n");  // not a continuation across loads
  put("<7>qordbg three\n");
  EXPECT_EQ(platform_klog_lines(g1), (Lines{"<6>qorinf one", "<6>qorinf two", "<3>qorerr open"}));
  EXPECT_EQ(platform_klog_lines(g2), (Lines{" tail", "<7>qordbg three"}));
}

TEST(Klog, LineSplitting) {
  struct {
    std::vector<const char *> writes;
    Lines want;
  } cases[] = {
      {{"a\n\nb\n"}, {"a", "", "b"}},
      {{"<6>x", "y", "z\n"}, {"<6>xyz"}},
      {{"<6>x", "<3>y\n"}, {"<6>x", "<3>y"}},
      {{"<6>x\n<3>y"}, {"<6>x", "<3>y"}},  // pending text is read back too
      {{"<6>x", "<a>y\n"}, {"<6>x<a>y"}},  // not a level marker
  };
  for (const auto &c : cases) {
    uint64_t g = platform_klog_begin_load();
    for (const char *w : c.writes)
      put(w);
    EXPECT_EQ(platform_klog_lines(g), c.want);
  }
}

TEST(Klog, MarksCountsAndWait) {
  platform_klog_begin_load();
  put("<6>before\n");
  uint64_t mark = platform_klog_mark();
  put("<6>qorinf alpha\n<6>qorinf beta alpha\n");
  EXPECT_EQ(platform_klog_lines_since(mark), (Lines{"<6>qorinf alpha", "<6>qorinf beta alpha"}));
  EXPECT_EQ(platform_klog_count_since(mark, "alpha"), 2u);
  EXPECT_EQ(platform_klog_count_since(mark, "before"), 0u);

  EXPECT_FALSE(platform_klog_wait_for(mark, "gamma", 20));
  std::thread t([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    put("<6>qorinf gamma\n");
  });
  EXPECT_TRUE(platform_klog_wait_for(mark, "gamma", 10000));
  t.join();
}

TEST(Klog, LimitDropsOldestLines) {
  uint64_t g = platform_klog_begin_load();
  platform_klog_clear();
  uint64_t dropped = platform_klog_dropped();
  platform_klog_set_limit(3);
  put("1\n2\n3\n4\n5\n");
  EXPECT_EQ(platform_klog_lines(g), (Lines{"3", "4", "5"}));
  EXPECT_EQ(platform_klog_dropped() - dropped, 2u);
  platform_klog_set_limit(1000000);
  platform_klog_clear();
  EXPECT_TRUE(platform_klog_lines(g).empty());
}

TEST(Klog, ConcurrentWritersNeverMixLines) {
  uint64_t g = platform_klog_begin_load();
  constexpr int kThreads = 8, kLines = 500;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++) {
    ts.emplace_back([t] {
      // A line in three pieces, each tagged with its thread.
      std::string tag = "[" + std::to_string(t) + "]";
      std::string a = "<6>" + tag + "a", b = tag + "b", c = tag + "c\n";
      for (int i = 0; i < kLines; i++) {
        put(a.c_str());
        put(b.c_str());
        put(c.c_str());
      }
    });
  }
  for (auto &t : ts)
    t.join();
  // A writer interrupted by another thread goes on in a new line, so a
  // line may lose pieces, but pieces of two threads never share a line
  // and no piece is lost.
  size_t whole = 0, pieces = 0;
  for (const std::string &l : platform_klog_lines(g)) {
    std::string owner;
    for (size_t p = l.find('['); p != std::string::npos; p = l.find('[', p + 1)) {
      std::string tag = l.substr(p, l.find(']', p) - p + 1);
      if (owner.empty())
        owner = tag;
      EXPECT_EQ(tag, owner) << l;
      pieces++;
    }
    if (l == "<6>" + owner + "a" + owner + "b" + owner + "c")
      whole++;
  }
  EXPECT_EQ(pieces, size_t{3} * kThreads * kLines);
  EXPECT_GT(whole, 0u);
}

}  // namespace
