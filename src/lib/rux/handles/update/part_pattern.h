// Part-number patterns of a firmware archive's manifest sections.
//
// A pattern matches a part number when it is not longer than the part
// number and each of its characters equals the part number's character at
// the same place (ignoring case) or is a full stop, which matches any
// character. best_part_pattern picks among candidates in order: the longest
// match wins, the first among equally long ones, and one exactly as long as
// the part number ends the search. Nothing reads past either string's end.
#pragma once

#include <string>
#include <vector>

namespace rux {

bool part_pattern_matches(const char *pattern, const char *part);
// The index of the best match, or -1.
int best_part_pattern(const std::vector<std::string> &patterns, const char *part);

}  // namespace rux
