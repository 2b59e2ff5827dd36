// Field tables and the three field builders of the status report.
#include "tools/status/status_fields.h"

#include <string.h>
#include <time.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "lib/rux/handles/host/rux_host_api.h"
#include "lib/rux/handles/rux_attr.h"
#include "tools/status/status_tree.h"
#include "tools/status/status_value_texts.h"

namespace rux_status {

namespace {

#define FAMILY_CHECKS_none nullptr, nullptr
// Builds the names of a family's two check functions by pasting: hvl gives rux_hvl_check_kind and
// rux_hvl_check_attr.
#define FAMILY_CHECKS(f) rux_##f##_check_kind, rux_##f##_check_attr
// Makes one field_row from a line of the field list. The kind and slot arguments are not stored;
// the family is pasted into a macro name, so a new family needs its own FAMILY_CHECKS_OR_NONE_
// definition below.
#define ROW(kind, slot, name, attribute, family, form, internal) \
  {#name, rux::attr::attribute, FAMILY_CHECKS_OR_NONE_##family, field_form::form, internal != 0},
#define FAMILY_CHECKS_OR_NONE_none nullptr, nullptr
#define FAMILY_CHECKS_OR_NONE_hvl FAMILY_CHECKS(hvl)
#define FAMILY_CHECKS_OR_NONE_hvl_base FAMILY_CHECKS(hvl_base)
#define FAMILY_CHECKS_OR_NONE_product FAMILY_CHECKS(product)
#define FAMILY_CHECKS_OR_NONE_board FAMILY_CHECKS(board)
#define FAMILY_CHECKS_OR_NONE_storage FAMILY_CHECKS(storage)
#define FAMILY_CHECKS_OR_NONE_object FAMILY_CHECKS(object)
#define FAMILY_CHECKS_OR_NONE_adapter_base FAMILY_CHECKS(adapter_base)
#define FAMILY_CHECKS_OR_NONE_adapter FAMILY_CHECKS(adapter)
#define FAMILY_CHECKS_OR_NONE_vsu FAMILY_CHECKS(vsu)
#define FAMILY_CHECKS_OR_NONE_host FAMILY_CHECKS(host)
#define FAMILY_CHECKS_OR_NONE_cluster FAMILY_CHECKS(cluster)

// The same field list is included once per object kind. STATUS_FIELD pastes the kind into a macro
// name, and just the chosen kind expands to a row while the other kinds expand to nothing.
#define STATUS_FIELD_hvl(...) ROW(__VA_ARGS__)
#define STATUS_FIELD_adapter(...)
#define STATUS_FIELD_vsu(...)
#define STATUS_FIELD_host(...)
#define STATUS_FIELD_cluster(...)
#define STATUS_FIELD(kind, ...) STATUS_FIELD_##kind(kind, __VA_ARGS__)
// Row order is the order of the list, and collect uses the row index as the slot index, so moving
// a line moves its slot.
constexpr field_row kModule[] = {
#include "tools/status/status_fields.def"
};
#undef STATUS_FIELD_hvl
#undef STATUS_FIELD_adapter
// Between two inclusions the finished kind is made empty and the next one becomes ROW. Both have
// to be undefined first, as a macro may not be redefined with a different body.
#define STATUS_FIELD_hvl(...)
#define STATUS_FIELD_adapter(...) ROW(__VA_ARGS__)
constexpr field_row kAdapter[] = {
#include "tools/status/status_fields.def"
};
#undef STATUS_FIELD_adapter
#undef STATUS_FIELD_vsu
#define STATUS_FIELD_adapter(...)
#define STATUS_FIELD_vsu(...) ROW(__VA_ARGS__)
constexpr field_row kVsu[] = {
#include "tools/status/status_fields.def"
};
#undef STATUS_FIELD_vsu
#undef STATUS_FIELD_host
#define STATUS_FIELD_vsu(...)
#define STATUS_FIELD_host(...) ROW(__VA_ARGS__)
constexpr field_row kHost[] = {
#include "tools/status/status_fields.def"
};
#undef STATUS_FIELD_host
#undef STATUS_FIELD_cluster
#define STATUS_FIELD_host(...)
#define STATUS_FIELD_cluster(...) ROW(__VA_ARGS__)
constexpr field_row kCluster[] = {
#include "tools/status/status_fields.def"
};
#undef STATUS_FIELD

// A field reads an attribute that some object class has: the catalogue
// also gives several names to operation and storage-unit parameters that no
// object carries, and such a field could never be available.
constexpr bool in_a_registry(uint32_t id) {
// Expands each registry line into one comparison, so the function is a chain of tests that ends in
// false when no class has the attribute.
#define RUX_GROUP(cls, group, symbol) \
  if (rux::attr::symbol == id) return true;
#include "lib/rux/handles/rux_class_registries.def"
#undef RUX_GROUP
  return false;
}
template <size_t N>
constexpr bool fields_have_objects(const field_row (&rows)[N]) {
  // Rows of form NONE are exempt, since collect skips them and does not read their attribute.
  for (const field_row &r : rows)
    if (r.form != field_form::NONE && !in_a_registry(r.attr)) return false;
  return true;
}
static_assert(fields_have_objects(kModule) && fields_have_objects(kAdapter) &&
                  fields_have_objects(kVsu) && fields_have_objects(kHost) && fields_have_objects(kCluster),
              "every collected field reads an attribute that an object class has");

// Ties the list to the slot counts used elsewhere: adding or removing a field without changing its
// constant stops the build.
static_assert(sizeof kModule / sizeof kModule[0] == kModuleFields, "275 module fields");
static_assert(sizeof kAdapter / sizeof kAdapter[0] == kAdapterFields, "52 adapter fields");
static_assert(sizeof kVsu / sizeof kVsu[0] == kVsuFields, "12 storage-unit fields");
static_assert(sizeof kHost / sizeof kHost[0] == kHostFields, "11 host fields");
static_assert(sizeof kCluster / sizeof kCluster[0] == kClusterFields, "2 cluster fields");

// Every coded field has its table of value texts.
constexpr bool same(const char *a, const char *b) {
  while (*a && *a == *b) ++a, ++b;
  // Equal only if both strings ended together: "ab" against "abc" stops at the NUL and the 'c' and
  // gives false.
  return *a == *b;
}
// This time just the field names are taken from the value tables; the texts themselves are
// dropped.
#define VALUE_TABLE(field, shape, ...) #field,
constexpr const char *kCodedFields[] = {
#include "tools/status/status_value_texts.def"
};
#undef VALUE_TABLE
template <size_t N>
constexpr bool coded_fields_have_tables(const field_row (&rows)[N]) {
  for (const field_row &r : rows) {
    // NAME and MESSAGES are the forms that value_text looks up by field name; other forms need no
    // table.
    if (r.form != field_form::NAME && r.form != field_form::MESSAGES) continue;
    bool found = false;
    for (const char *name : kCodedFields) found = found || same(name, r.name);
    if (!found) return false;
  }
  return true;
}
static_assert(coded_fields_have_tables(kModule) && coded_fields_have_tables(kAdapter) &&
                  coded_fields_have_tables(kVsu),
              "every coded field has a table in status_value_texts.def");

// Pairs each row array with its class name and its length, so that collect and find_field can work
// on any of the five.
const field_table kModuleTable = {"hvl", kModule, kModuleFields};
const field_table kAdapterTable = {"adapter", kAdapter, kAdapterFields};
const field_table kVsuTable = {"vsu", kVsu, kVsuFields};
const field_table kHostTable = {"host", kHost, kHostFields};
const field_table kClusterTable = {"cluster", kCluster, kClusterFields};

// The value text of one available field.
std::string value_text(rux_handle_t object, const field_row &row, qor_error_t *err) {
  char buf[64];
  // The attribute's stored type picks the getter, and the row's form then decides how the value is
  // written.
  rux_attr_type_t type = (rux_attr_type_t)rux::attr_table[row.attr].type;
  if (type == RUX_ATTR_STRING) return rux_attr_get_string(object, row.attr, err, row.kind_check, row.attr_check);
  if (type == RUX_ATTR_FLOAT) {
    float v = rux_attr_get_float(object, row.attr, err, row.kind_check, row.attr_check);
    // Two decimals, so 3.14159 becomes "3.14".
    std::snprintf(buf, sizeof buf, "%.2f", (double)v);
    return buf;
  }
  if (type == RUX_ATTR_I64) {
    int64_t t = rux_attr_get_i64(object, row.attr, err, row.kind_check, row.attr_check);
    if (row.form == field_form::TIMESTAMP) {
      time_t when = (time_t)t;
      struct tm local;
      char date[32] = "";
      // The date is in local time and stays empty if the conversion fails. With the time zone at
      // UTC, 0 gives "0 (1970-01-01)".
      if (localtime_r(&when, &local)) strftime(date, sizeof date, "%Y-%m-%d", &local);
      std::snprintf(buf, sizeof buf, "%lld (%s)", (long long)t, date);
    } else {
      std::snprintf(buf, sizeof buf, "%lld", (long long)t);
    }
    return buf;
  }
  // The unsigned types are read with the getter of their own width and widened to 64 bits, so one
  // piece of formatting code serves them all.
  uint64_t v = 0;
  switch (type) {
    case RUX_ATTR_U8: v = rux_attr_get_u8(object, row.attr, err, row.kind_check, row.attr_check); break;
    case RUX_ATTR_U16: v = rux_attr_get_u16(object, row.attr, err, row.kind_check, row.attr_check); break;
    case RUX_ATTR_U32: v = rux_attr_get_u32(object, row.attr, err, row.kind_check, row.attr_check); break;
    default: v = rux_attr_get_u64(object, row.attr, err, row.kind_check, row.attr_check); break;
  }
  if (row.form == field_form::NAME || row.form == field_form::MESSAGES) {
    const value_table *table = find_value_table(row.name);
    // If no table is found, the code falls through and the plain number is printed.
    if (table) return value_table_text(*table, v);
  }
  // Hexadecimal has no prefix: 255 becomes "ff".
  if (row.form == field_form::HEX) std::snprintf(buf, sizeof buf, "%llx", (unsigned long long)v);
  else std::snprintf(buf, sizeof buf, "%llu", (unsigned long long)v);
  return buf;
}

// Fills the slots from one table, reading each attribute only after a check that the object has
// it. A slot is left as the caller set it when its row is skipped, or when the attribute is
// missing and show_unavailable is off.
void collect(const field_table &table, rux_handle_t object, status_field *slots, bool show_unavailable,
             bool show_detail, const uint64_t *only) {
  qor_error_t err;
  for (size_t i = 0; i < table.count; ++i) {
    // With only set, the loop handles the single row of that index; a null pointer means the whole
    // table.
    if (only && *only != i) continue;
    const field_row &row = table.rows[i];
    if (row.internal || row.form == field_form::NONE) continue;
    // Cleared for each row, so that a message from an earlier field is not shown as this one's
    // reason.
    qor_error_clear(&err);
    if (rux_attr_has(object, row.attr, &err, row.attr_check)) {
      std::string text = value_text(object, row, &err);
      set_field_text(slots, i, text.c_str(), text.size());
    } else if (show_unavailable) {
      // The error text left by the failed check goes along with the detail flag.
      set_field_unavailable(slots, i, show_detail, err.message);
    }
  }
}

}  // namespace

const field_table &module_table() { return kModuleTable; }
const field_table &adapter_table() { return kAdapterTable; }
const field_table &vsu_table() { return kVsuTable; }
const field_table &host_table() { return kHostTable; }
const field_table &cluster_table() { return kClusterTable; }

// Exact, case-sensitive search in row order. The index found is also the slot number and can serve
// as the only argument of the collectors; -1 means no such field, so test it before converting to
// an unsigned type.
long find_field(const field_table &table, const char *name) {
  for (size_t i = 0; i < table.count; ++i)
    if (strcmp(table.rows[i].name, name) == 0) return (long)i;
  return -1;
}

void collect_module_fields(rux_handle_t object, status_field *slots, bool show_unavailable, bool show_detail,
                           const uint64_t *only) {
  // One open reference across all reads; nothing is read when it fails.
  qor_error_t err;
  if (rux_open(object, &err) != 0) return;
  collect(kModuleTable, object, slots, show_unavailable, show_detail, only);
  // A failed close is just reported on stderr; the slots filled above keep their texts.
  if (rux_close(object, &err) != 0) {
    std::fputs("Unable to close hvl_base handle\n", stderr);
    std::fflush(stderr);
  }
}

void collect_adapter_fields(rux_handle_t object, status_field *slots, bool show_unavailable, bool show_detail,
                            const uint64_t *only) {
  qor_error_t err;
  // As with modules, the open spans all reads, and a failed open returns with the slots untouched,
  // not even marked unavailable.
  if (rux_open(object, &err) != 0) return;
  collect(kAdapterTable, object, slots, show_unavailable, show_detail, only);
  if (rux_close(object, &err) != 0) std::fputs("Unable to close adapter_base handle\n", stderr);
}

void collect_vsu_fields(rux_handle_t object, status_field *slots, bool show_unavailable, bool show_detail,
                        const uint64_t *only) {
  // Storage units, hosts and clusters are read without the open and close pair used for modules
  // and adapters, so here missing attributes are handled field by field in collect.
  collect(kVsuTable, object, slots, show_unavailable, show_detail, only);
}

void collect_host_fields(rux_handle_t object, status_field *slots, bool show_unavailable, bool show_detail,
                         const uint64_t *only) {
  collect(kHostTable, object, slots, show_unavailable, show_detail, only);
}

void collect_cluster_fields(rux_handle_t object, status_field *slots, bool show_unavailable, bool show_detail,
                            const uint64_t *only) {
  collect(kClusterTable, object, slots, show_unavailable, show_detail, only);
}

}  // namespace rux_status
