// Value texts of the coded fields, generated from status_value_texts.def.
#include "tools/status/status_value_texts.h"

#include <string.h>

namespace rux_status {

namespace {

#define BRK ""
#define VALUE_TABLE(field, shape, ...) constexpr const char *k_##field[] = {__VA_ARGS__};
#include "tools/status/status_value_texts.def"
#undef VALUE_TABLE

// The same .def is expanded twice: first into one text array per field, here into one row pointing
// at that array. The count comes from the array's size, so adding a text needs no second edit.
#define VALUE_TABLE(field, shape, ...) \
  {#field, value_shape::shape, k_##field, (uint32_t)(sizeof k_##field / sizeof k_##field[0])},
constexpr value_table kTables[] = {
#include "tools/status/status_value_texts.def"
};
#undef VALUE_TABLE
#undef BRK

// Masks are judged on 32 bits, so a message table has at most 32 texts.
constexpr bool masks_fit() {
  for (const value_table &t : kTables)
    if (t.shape == value_shape::MESSAGES && t.count > 32) return false;
  return true;
}
static_assert(masks_fit(), "a message table lists at most 32 bits");

}  // namespace

const value_table *find_value_table(const char *field) {
  for (const value_table &t : kTables)
    if (strcmp(t.field, field) == 0) return &t;
  return nullptr;
}

std::string value_table_text(const value_table &table, uint64_t value) {
  // Narrowing comes before both lookups, so 0x100000002 is read as code 2.
  const uint32_t code = (uint32_t)value;
  if (table.shape == value_shape::MESSAGES) {
    std::string out;
    // For a three-text table, value 5 gives texts 0 and 2 joined; value 8 gives the empty text,
    // since bit 3 is never visited. The 32-text limit also keeps this shift within the word.
    for (uint32_t bit = 0; bit < table.count; ++bit) {
      if (!(code & (1u << bit))) continue;
      if (!out.empty()) out += " | ";
      out += table.texts[bit];
    }
    return out;
  }
  if (code < table.count) return table.texts[code];
  if (table.shape == value_shape::DEFAULTED) return table.texts[0];
  return "Unknown (" + std::to_string(code) + ")";
}

}  // namespace rux_status
