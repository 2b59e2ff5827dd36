// Value texts of the status report's coded fields (status_value_texts.def).
//
// A coded field holds a code (an enumeration) or a mask of condition bits;
// the report never shows the number but the fixed text of its table. Only
// the low 32 bits of the library's value count. Enumerations with a default
// answer the text of code 0 for a code past their table; closed tables
// answer "Unknown (N)" (N in decimal) so that an unlisted code is visible and
// never read past the table; masks give the texts of their set bits in bit
// order joined by " | ", or the empty text when no listed bit is set.
#pragma once

#include <cstdint>
#include <string>

namespace rux_status {

enum class value_shape { DEFAULTED, CLOSED, MESSAGES };

struct value_table {
  const char *field;
  value_shape shape;
  const char *const *texts;
  uint32_t count;
};

// The table of the named field; nullptr when the field is not coded.
const value_table *find_value_table(const char *field);
// The text of a value by its table.
std::string value_table_text(const value_table &table, uint64_t value);

}  // namespace rux_status
