// The output of the text report: a stream and its number format.
//
// Numbers that the report computes itself (capacities, measured values of
// the condition messages) are written in fixed notation with the precision
// in force: 6 digits after the point until the first capacity line of the
// run sets 2, which then holds for the rest of the run. Slot texts are
// written as stored.
#pragma once

#include <cstdint>
#include <cstdio>

#include "lib/rux/handles/rux_api.h"

namespace rux_status {

struct text_out {
  FILE *stream;
  int precision = 6;
};

// A value in the current number format.
void put_number(text_out &out, double value);

// Attribute reads of a device or unit object by field name ("hvl",
// "adapter" or "vsu" table), through the field's own accessor family.
bool object_has(rux_handle_t object, const char *kind, const char *field);
double object_number(rux_handle_t object, const char *kind, const char *field);  // 0 when unreadable
uint64_t object_u64(rux_handle_t object, const char *kind, const char *field);   // 0 when unreadable

}  // namespace rux_status
