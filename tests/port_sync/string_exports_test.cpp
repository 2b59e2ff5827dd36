// Byte and string routines with their edge cases, and the export table.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <set>
#include <string>

#include "kernel/port/util/kqor_exports.h"
#include "kernel/port/util/kqor_string.h"
#include "kernel/port/shim/kqor_sync.h"
#include "kernel/port/shim/kqor_time.h"

// Runs the port's integer parsing, overlapping moves, tokenizing, searches and bounded formatting
// against literal expected results, then looks symbols up by name in the export table. Each test
// builds its own inputs locally, so none depends on another having run. The parse rows pair a text
// with both the value and the number of digits consumed, because the two can part: an overflowing
// number saturates while its digits are still counted.
TEST(Strings, StoiReadsLeadingDigitsOnly) {
  struct row {
    const char *text;
    int value, count;
  };
  const row rows[] = {
      {"12ab", 12, 2}, {"-1", 0, 0},  {"", 0, 0},          {" 5", 0, 0},
      {"007", 7, 3},   {"4294967296", INT_MAX, 10},  // too large: saturates, digits still counted
      {"2147483647x", INT_MAX, 10},
  };
  for (const row &r : rows) {
    // No row expects -1, so a call that leaves the count unwritten fails even where 0 is expected.
    int count = -1;
    EXPECT_EQ(kqor_stoi(r.text, &count), r.value) << r.text;
    EXPECT_EQ(count, r.count) << r.text;
  }
}

TEST(Strings, MemmoveOverlapsBothWays) {
  for (int shift : {-3, 3}) {
    char buf[16];
    for (int i = 0; i < 16; i++) buf[i] = (char)('a' + i);
    std::string expect(buf, 16);
    int src = 4, dst = 4 + shift, n = 8;
    // The expected bytes come from a copy of the source taken before the move, so the overlap
    // cannot disturb them. With shift 3, bytes 4 to 11 land on 7 to 14; with shift -3 they land on
    // 1 to 8.
    expect.replace(dst, n, std::string(buf + src, n));
    kqor_memmove(buf + dst, buf + src, n);
    EXPECT_EQ(std::string(buf, 16), expect) << shift;
  }
}

TEST(Strings, TokenizerAndSearches) {
  char text[] = "a=1, b=2,,c";
  char *save = nullptr;
  std::string tokens;
  // Only the first call passes the text; later ones pass null and resume from save. Comma and
  // space both separate, and a run of them counts as one, so ",," yields no empty token.
  for (char *t = qor_strtok_r(text, ", ", &save); t; t = qor_strtok_r(nullptr, ", ", &save)) tokens += std::string(t) + "|";
  EXPECT_EQ(tokens, "a=1|b=2|c|");
  EXPECT_EQ(qor_strspn("  x", " "), 2u);
  EXPECT_STREQ(qor_strpbrk("key=value", "=:"), "=value");
  EXPECT_STREQ(qor_strchr("a.b", '.'), ".b");
  char small[4];
  // The result is the length the whole text needs, 8, although the buffer holds only three
  // characters and the terminator.
  EXPECT_EQ(kqor_snprintf(small, sizeof(small), "%s", "overflow"), 8);
  EXPECT_STREQ(small, "ove");
}

TEST(Exports, TwentyEightDistinctResolvableSymbols) {
  std::set<std::string> names;
  for (const kqor_export &e : kqor_exports) {
    EXPECT_NE(e.address, nullptr) << e.name;
    names.insert(e.name);
  }
  // The set drops repeated names, so the sizes agree only when no two entries share one.
  EXPECT_EQ(names.size(), (size_t)KQOR_EXPORT_COUNT);
  EXPECT_EQ(kqor_export_lookup("norwyn_condvar_signal"), reinterpret_cast<void *>(&norwyn_condvar_signal));
  EXPECT_EQ(kqor_export_lookup("norwyn_usectohz"), reinterpret_cast<void *>(&norwyn_usectohz));
  EXPECT_NE(kqor_export_lookup("__kassert_fail"), nullptr);
  // Only the listed families are offered.
  EXPECT_EQ(kqor_export_lookup("norwyn_spin_lock"), nullptr);
  EXPECT_EQ(kqor_export_lookup(nullptr), nullptr);
}
