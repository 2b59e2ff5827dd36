// Attribute catalogue lookups and the generic typed accessors.
#include "lib/rux/handles/rux_attr.h"

#include <atomic>

#include "lib/rux/handles/rux_handle.h"

// Looks up attributes by id and carries typed reads and writes from an opaque handle to the object
// behind it. A read goes through getter_prologue, which runs the family's checks and has the
// object load the attribute, and then takes the value from the object's cache. A write goes
// through setter_prologue and then to the object's own setter. The lookups use the constexpr table
// of the header, while this array holds the same list for C callers. Whether internal attributes
// are shown depends on one caller value shared by the whole process.
extern "C" const rux_attr_info_t rux_attr_catalogue[RUX_ATTR_COUNT] = {
#define RUX_ATTR(id, symbol, name, type, internal) {name, RUX_ATTR_##type, internal},
#include "lib/rux/handles/rux_attr_catalogue.def"
#undef RUX_ATTR
};

namespace rux {

namespace {
// Atomic, so a store in one thread and a lookup in another do not race. The initial 0 differs from
// RUX_INTERNAL_CALLER, so internal attributes stay hidden until that value is stored.
std::atomic<uint32_t> g_caller_value{0};
const char kInternalName[] = "internal data";
}  // namespace

void set_caller_value(uint32_t value) { g_caller_value.store(value); }
uint32_t caller_value() { return g_caller_value.load(); }
bool caller_is_internal() { return caller_value() == RUX_INTERNAL_CALLER; }

const char *attribute_name(uint32_t id) {
  // Must come before the table is indexed: the last entry is 420.
  if (id > RUX_ATTR_MAX_ID) return kInternalName;
  const attr_entry &e = attr_table[id];
  if (e.internal && !caller_is_internal()) return kInternalName;
  return e.name;
}

rux_attr_type_t attribute_type(uint32_t id, qor_error_t *err) {
  if (id > RUX_ATTR_MAX_ID) {
    qor_error_format(QOR_ERR_INVALID_ATTRIBUTE, 0, err, id, "");
    return RUX_ATTR_NONE;
  }
  // The cast keeps the meaning because attr_kind takes its numbers from rux_attr_type_t; STRING,
  // for example, is 4 in both.
  return (rux_attr_type_t)attr_table[id].type;
}

// Either grant is enough for an internal attribute: the process-wide caller value or the handle's
// own byte. attribute_name looks only at the caller value.
bool attribute_visible(uint32_t id, uint8_t handle_internal_access) {
  if (id > RUX_ATTR_MAX_ID) return false;
  return !attr_table[id].internal || caller_is_internal() || handle_internal_access != 0;
}

}  // namespace rux

namespace {

using rux::handle_base;

// Steps 1-5 of every generic getter; answers the object when the value may
// be read from the cache.
handle_base *getter_prologue(rux_handle_t h, uint32_t attr, qor_error_t *err, rux_kind_check_fn kc,
                             rux_attr_check_fn ac) {
  qor_error_clear(err);
  // The kind check runs before the null test, so it may be handed a null handle, and its own error
  // stays in the record. The test below covers families without a kind check.
  if (kc && kc(h, err) != 0) return nullptr;
  if (!h) {
    qor_error_set(QOR_ERR_INVALID_HANDLE, 0, err);
    return nullptr;
  }
  if (ac && ac(h, attr, err) != 0) return nullptr;
  handle_base *o = rux::handle_cast(h);
  // Loading has to come before the cache is read, since the readers used by the getters report an
  // empty cache slot only through a result.
  if (o->load_attribute(attr, err) != 0) return nullptr;
  return o;
}

// Unlike the getter's prologue, this replaces a failed check's error with "not available" plus the
// attribute's name, and it loads nothing before the write.
qor_error_code_t setter_prologue(rux_handle_t h, uint32_t attr, qor_error_t *err, rux_kind_check_fn kc,
                                 rux_attr_check_fn ac) {
  qor_error_clear(err);
  if (kc && kc(h, err) != 0)
    return qor_error_format(QOR_ERR_NOT_AVAILABLE, 0, err, attr <= RUX_ATTR_MAX_ID ? rux::attr_table[attr].name : rux::attribute_name(attr));
  if (!h) return qor_error_set(QOR_ERR_INVALID_HANDLE, 0, err);
  if (ac && ac(h, attr, err) != 0)
    return qor_error_format(QOR_ERR_NOT_AVAILABLE, 0, err, attr <= RUX_ATTR_MAX_ID ? rux::attr_table[attr].name : rux::attribute_name(attr));
  return 0;
}

}  // namespace

extern "C" {

// The reader's result is dropped on purpose: if the load succeeded but the attribute is absent,
// value keeps its zero and the record stays clear.
#define RUX_GENERIC_GET(suffix, T, reader)                                                        \
  T rux_attr_get_##suffix(rux_handle_t h, uint32_t attr, qor_error_t *err, rux_kind_check_fn kc, \
                          rux_attr_check_fn ac) {                                                 \
    T value{};                                                                                    \
    handle_base *o = getter_prologue(h, attr, err, kc, ac);                                       \
    if (o) o->reader(attr, &value);                                                               \
    return value;                                                                                 \
  }
RUX_GENERIC_GET(u8, uint8_t, get_cached_u8)
RUX_GENERIC_GET(u16, uint16_t, get_cached_u16)
RUX_GENERIC_GET(u32, uint32_t, get_cached_u32)
RUX_GENERIC_GET(i64, int64_t, get_cached_i64)
RUX_GENERIC_GET(u64, uint64_t, get_cached_u64)
RUX_GENERIC_GET(float, float, get_cached_float)
#undef RUX_GENERIC_GET

const char *rux_attr_get_string(rux_handle_t h, uint32_t attr, qor_error_t *err, rux_kind_check_fn kc,
                                rux_attr_check_fn ac) {
  const char *text = "";
  handle_base *o = getter_prologue(h, attr, err, kc, ac);
  // Puts the empty string back after a failed read, whatever the reader left in text.
  if (o && !o->get_cached_string(attr, &text)) text = "";
  return text;
}

#define RUX_GENERIC_SET(suffix, T, setter)                                                            \
  qor_error_code_t rux_attr_set_##suffix(rux_handle_t h, uint32_t attr, T v, qor_error_t *err,       \
                                         rux_kind_check_fn kc, rux_attr_check_fn ac) {               \
    qor_error_code_t r = setter_prologue(h, attr, err, kc, ac);                                      \
    if (r) return r;                                                                                 \
    return rux::handle_cast(h)->setter(attr, v, err);                                                \
  }
RUX_GENERIC_SET(u8, uint8_t, set_u8)
RUX_GENERIC_SET(u16, uint16_t, set_u16)
RUX_GENERIC_SET(u32, uint32_t, set_u32)
RUX_GENERIC_SET(i64, int64_t, set_i64)
RUX_GENERIC_SET(u64, uint64_t, set_u64)
RUX_GENERIC_SET(float, float, set_float)
RUX_GENERIC_SET(string, const char *, set_string)
#undef RUX_GENERIC_SET

bool rux_attr_has(rux_handle_t h, uint32_t attr, qor_error_t *err, rux_attr_check_fn ac) {
  if (!h) {
    qor_error_set(QOR_ERR_INVALID_HANDLE, 0, err);
    return false;
  }
  if (ac && ac(h, attr, err) != 0) return false;
  handle_base *o = rux::handle_cast(h);
  if (o->load_attribute(attr, err) != 0) return false;
  // is_cached answers an error code, so 0 means present. This is where an attribute missing from a
  // loaded group becomes false.
  return o->is_cached(attr, err) == 0;
}

}  // extern "C"
