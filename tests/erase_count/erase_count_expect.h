// What qor-erase-count prints for a list of counts, computed by the tests
// themselves (long double sums over the listed LEBs), to compare with the
// tool's output.
#pragma once

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace erase_count_expect {

inline std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
inline std::string format(const char *fmt, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

// The summary block as the tool prints it, computed here from the listed
// counts with long double sums.
inline std::string expected_summary(uint32_t total, const std::vector<uint64_t> &listed) {
  if (listed.empty()) return "\nNo matching LEB's found.\n";
  long double sum = 0, sq = 0;
  uint64_t lo = UINT64_MAX, hi = 0;
  for (uint64_t v : listed) {
    sum += v;
    sq += (long double)v * v;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  long double mean = sum / listed.size();
  long double var = sq / listed.size() - mean * mean;
  return format("\n Total blocks: %d\n Min: %8llu\n Max: %8llu\n Avg: %11.2f\n SD:  %11.2f\n\n", int(total),
                (unsigned long long)lo, (unsigned long long)hi, double(mean), double(sqrtl(var > 0 ? var : 0)));
}

}  // namespace erase_count_expect
