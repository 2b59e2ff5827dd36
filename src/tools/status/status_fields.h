// Field tables of the status report (status_fields.def) and their builders.
//
// Each table lists its fields in slot order with the library attribute that
// serves the field, the accessor family that reads it, the form of its text
// and its internal flag (internal fields are never collected, listed or
// queried). Coded values (board kinds, states, condition bits) are written
// as the texts of their tables (status_value_texts.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/rux/handles/rux_api.h"

namespace rux_status {

enum class field_form { TEXT, DECIMAL, TWO_DECIMALS, HEX, TIMESTAMP, NAME, MESSAGES, NONE };

struct field_row {
  const char *name;
  uint32_t attr;
  rux_kind_check_fn kind_check;
  rux_attr_check_fn attr_check;
  field_form form;
  bool internal;
};

struct field_table {
  const char *kind;  // "adapter", "hvl", "vsu", "host", "cluster"
  const field_row *rows;
  size_t count;
};

const field_table &module_table();
const field_table &adapter_table();
const field_table &vsu_table();
// Reported only: never listed or queried.
const field_table &host_table();
const field_table &cluster_table();
// Index of the name in the table; -1 when absent.
long find_field(const field_table &table, const char *name);

}  // namespace rux_status
