// Part-number patterns (see part_pattern.h).
#include "lib/rux/handles/update/part_pattern.h"

#include <ctype.h>
#include <string.h>

namespace rux {

// Chooses the pattern that best fits a part number. A pattern matches as a prefix, ignoring case,
// with '.' standing for any one character; best_part_pattern keeps the longest match, and the
// earliest among equals.
bool part_pattern_matches(const char *pattern, const char *part) {
  if (pattern == nullptr || part == nullptr) return false;
  size_t n = strlen(pattern);
  if (n > strlen(part)) return false;
  for (size_t i = 0; i < n; i++)
    if (pattern[i] != '.' && tolower((unsigned char)pattern[i]) != tolower((unsigned char)part[i])) return false;
  return true;
}

int best_part_pattern(const std::vector<std::string> &patterns, const char *part) {
  if (part == nullptr) return -1;
  size_t part_len = strlen(part);
  int best = -1;
  size_t best_len = 0;
  for (size_t i = 0; i < patterns.size(); i++) {
    size_t len = patterns[i].size();
    // Starting from best_len 0, this also passes over empty patterns, which would otherwise match
    // every part.
    if (len <= best_len || len > part_len) continue;
    if (!part_pattern_matches(patterns[i].c_str(), part)) continue;
    best = int(i);
    best_len = len;
    if (len == part_len) break;
  }
  return best;
}

}  // namespace rux
