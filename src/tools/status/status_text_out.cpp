// Number output and direct attribute reads of the text report.
#include "tools/status/status_text_out.h"

#include <string.h>

#include "lib/rux/handles/rux_attr.h"
#include "tools/status/status_fields.h"

namespace rux_status {

namespace {

// Reads single attributes straight from a library handle for the text report, and prints numbers.
// The readers take a kind and a field name, find the row in the field tables and use its attribute
// and check functions. An unknown kind falls back to the module table; an unknown field, or a row
// without an attribute check, gives no row, and the readers then answer false or 0.
const field_row *row_of(const char *kind, const char *field) {
  const field_table &t = strcmp(kind, "adapter") == 0 ? adapter_table()
                         : strcmp(kind, "vsu") == 0   ? vsu_table()
                                                      : module_table();
  long i = find_field(t, field);
  if (i < 0 || !t.rows[i].attr_check) return nullptr;
  return &t.rows[i];
}

}  // namespace

// The precision comes from the output object: at 2, 3.14159 prints as 3.14.
void put_number(text_out &out, double value) { fprintf(out.stream, "%.*f", out.precision, value); }

bool object_has(rux_handle_t object, const char *kind, const char *field) {
  const field_row *r = row_of(kind, field);
  qor_error_t err;
  return r && object && rux_attr_has(object, r->attr, &err, r->attr_check);
}

// Floats are read directly to keep their fraction; other types go through object_u64, and integers
// above 2^53 may be rounded as a double.
double object_number(rux_handle_t object, const char *kind, const char *field) {
  const field_row *r = row_of(kind, field);
  if (!r || !object) return 0;
  qor_error_t err;
  if ((rux_attr_type_t)rux::attr_table[r->attr].type == RUX_ATTR_FLOAT)
    return rux_attr_get_float(object, r->attr, &err, r->kind_check, r->attr_check);
  return (double)object_u64(object, kind, field);
}

uint64_t object_u64(rux_handle_t object, const char *kind, const char *field) {
  const field_row *r = row_of(kind, field);
  if (!r || !object) return 0;
  qor_error_t err;
  // The attribute's declared type picks the getter, and a float loses its fraction: 3.9 gives 3.
  // Types not listed give 0, so a caller that must tell a real 0 from an absent attribute needs
  // object_has.
  switch ((rux_attr_type_t)rux::attr_table[r->attr].type) {
    case RUX_ATTR_U8: return rux_attr_get_u8(object, r->attr, &err, r->kind_check, r->attr_check);
    case RUX_ATTR_U16: return rux_attr_get_u16(object, r->attr, &err, r->kind_check, r->attr_check);
    case RUX_ATTR_U32: return rux_attr_get_u32(object, r->attr, &err, r->kind_check, r->attr_check);
    case RUX_ATTR_U64: return rux_attr_get_u64(object, r->attr, &err, r->kind_check, r->attr_check);
    case RUX_ATTR_I64: return (uint64_t)rux_attr_get_i64(object, r->attr, &err, r->kind_check, r->attr_check);
    case RUX_ATTR_FLOAT: return (uint64_t)rux_attr_get_float(object, r->attr, &err, r->kind_check, r->attr_check);
    default: return 0;
  }
}

}  // namespace rux_status
