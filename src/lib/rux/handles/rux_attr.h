// Attribute catalogue and the generic typed accessors.
//
// The catalogue (ids 0-420, from rux_attr_catalogue.def) gives every
// attribute's name, value type and internal flag, and rux::attr names every
// id by its symbol; rux_attr_ctype_<symbol> is the C type of the attribute's
// values. It is constexpr so typed accessor families take their ids and types
// from it at compile time. Internal attributes are visible only to the
// system's own tools (caller value RUX_INTERNAL_CALLER passed to
// rux_sdk_init) or through a handle's internal-access byte. The generic
// getters and setters run a family's kind and attribute checks, load the
// attribute's group and read or set the typed cache; failures answer the
// type's default with the error record filled.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "lib/qor/qor_error.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum rux_attr_type {
  RUX_ATTR_NONE = 0,
  RUX_ATTR_U16 = 1,
  RUX_ATTR_U64 = 2,
  RUX_ATTR_I64 = 3,
  RUX_ATTR_STRING = 4,
  RUX_ATTR_U32 = 5,
  RUX_ATTR_FLOAT = 6,
  RUX_ATTR_U8 = 7,
} rux_attr_type_t;

typedef struct rux_attr_info {
  const char *name;
  uint32_t type;
  uint32_t internal;
} rux_attr_info_t;

#define RUX_ATTR_COUNT 421
#define RUX_ATTR_MAX_ID 420

// The C type of a catalogue type's values (RUX_C_TYPE_<type>), and of every
// attribute's values by its symbol: rux_attr_ctype_<symbol>, for the typed
// accessors.
#define RUX_C_TYPE_NONE void
#define RUX_C_TYPE_U8 uint8_t
#define RUX_C_TYPE_U16 uint16_t
#define RUX_C_TYPE_U32 uint32_t
#define RUX_C_TYPE_U64 uint64_t
#define RUX_C_TYPE_I64 int64_t
#define RUX_C_TYPE_FLOAT float
#define RUX_C_TYPE_STRING const char *
#define RUX_ATTR(id, symbol, name, type, internal) typedef RUX_C_TYPE_##type rux_attr_ctype_##symbol;
#include "lib/rux/handles/rux_attr_catalogue.def"
#undef RUX_ATTR

// The value the system's own tools pass to rux_sdk_init to see internal
// attributes. It is a convenience switch, not an access control.
#define RUX_INTERNAL_CALLER 0x4e525759u

typedef struct rux_handle *rux_handle_t;

// Kind check and attribute check supplied by an accessor family.
typedef qor_error_code_t (*rux_kind_check_fn)(rux_handle_t object, qor_error_t *err);
typedef qor_error_code_t (*rux_attr_check_fn)(rux_handle_t object, uint32_t attr, qor_error_t *err);

extern const rux_attr_info_t rux_attr_catalogue[RUX_ATTR_COUNT];

uint8_t rux_attr_get_u8(rux_handle_t h, uint32_t attr, qor_error_t *err, rux_kind_check_fn kc, rux_attr_check_fn ac);
uint16_t rux_attr_get_u16(rux_handle_t h, uint32_t attr, qor_error_t *err, rux_kind_check_fn kc, rux_attr_check_fn ac);
uint32_t rux_attr_get_u32(rux_handle_t h, uint32_t attr, qor_error_t *err, rux_kind_check_fn kc, rux_attr_check_fn ac);
int64_t rux_attr_get_i64(rux_handle_t h, uint32_t attr, qor_error_t *err, rux_kind_check_fn kc, rux_attr_check_fn ac);
uint64_t rux_attr_get_u64(rux_handle_t h, uint32_t attr, qor_error_t *err, rux_kind_check_fn kc, rux_attr_check_fn ac);
float rux_attr_get_float(rux_handle_t h, uint32_t attr, qor_error_t *err, rux_kind_check_fn kc, rux_attr_check_fn ac);
// The text belongs to the handle and lives as long as it.
const char *rux_attr_get_string(rux_handle_t h, uint32_t attr, qor_error_t *err, rux_kind_check_fn kc, rux_attr_check_fn ac);

qor_error_code_t rux_attr_set_u8(rux_handle_t h, uint32_t attr, uint8_t v, qor_error_t *err, rux_kind_check_fn kc, rux_attr_check_fn ac);
qor_error_code_t rux_attr_set_u16(rux_handle_t h, uint32_t attr, uint16_t v, qor_error_t *err, rux_kind_check_fn kc, rux_attr_check_fn ac);
qor_error_code_t rux_attr_set_u32(rux_handle_t h, uint32_t attr, uint32_t v, qor_error_t *err, rux_kind_check_fn kc, rux_attr_check_fn ac);
qor_error_code_t rux_attr_set_i64(rux_handle_t h, uint32_t attr, int64_t v, qor_error_t *err, rux_kind_check_fn kc, rux_attr_check_fn ac);
qor_error_code_t rux_attr_set_u64(rux_handle_t h, uint32_t attr, uint64_t v, qor_error_t *err, rux_kind_check_fn kc, rux_attr_check_fn ac);
qor_error_code_t rux_attr_set_float(rux_handle_t h, uint32_t attr, float v, qor_error_t *err, rux_kind_check_fn kc, rux_attr_check_fn ac);
qor_error_code_t rux_attr_set_string(rux_handle_t h, uint32_t attr, const char *v, qor_error_t *err, rux_kind_check_fn kc, rux_attr_check_fn ac);

// True only when the attribute passes the check, loads and is cached; the
// record is not cleared on entry and holds the failing step's error.
bool rux_attr_has(rux_handle_t h, uint32_t attr, qor_error_t *err, rux_attr_check_fn ac);

#ifdef __cplusplus
}

namespace rux {

enum class attr_kind : uint32_t {
  NONE = RUX_ATTR_NONE,
  U8 = RUX_ATTR_U8,
  U16 = RUX_ATTR_U16,
  U32 = RUX_ATTR_U32,
  U64 = RUX_ATTR_U64,
  I64 = RUX_ATTR_I64,
  FLOAT = RUX_ATTR_FLOAT,
  STRING = RUX_ATTR_STRING,
};

struct attr_entry {
  const char *name;
  attr_kind type;
  bool internal;
};

// Every catalogue id by its symbol (rux_attr_catalogue.def), for code that
// names an attribute: attr::board_name instead of its number.
namespace attr {
enum id : uint32_t {
#define RUX_ATTR(id, symbol, name, type, internal) symbol = id,
#include "lib/rux/handles/rux_attr_catalogue.def"
#undef RUX_ATTR
};
}  // namespace attr

// The catalogue as a compile-time table, produced from the one .def list.
inline constexpr attr_entry attr_table[RUX_ATTR_COUNT] = {
#define RUX_ATTR(id, symbol, name, type, internal) {name, attr_kind::type, internal != 0},
#include "lib/rux/handles/rux_attr_catalogue.def"
#undef RUX_ATTR
};

// Every id in the .def is at its own index.
constexpr bool attr_ids_in_order() {
  uint32_t expect = 0;
  bool ok = true;
#define RUX_ATTR(id, symbol, name, type, internal) ok = ok && (id == expect++);
#include "lib/rux/handles/rux_attr_catalogue.def"
#undef RUX_ATTR
  return ok && expect == RUX_ATTR_COUNT;
}
static_assert(attr_ids_in_order(), "catalogue ids must run 0..420 in order");

// The entry's name; "internal data" above 420 and for an internal attribute
// unless the stored caller value unlocks internal attributes.
const char *attribute_name(uint32_t id);
// The entry's type; above 420 code 4 in the record and RUX_ATTR_NONE.
rux_attr_type_t attribute_type(uint32_t id, qor_error_t *err);
// Whether an internal attribute may be seen with this internal-access byte.
bool attribute_visible(uint32_t id, uint8_t handle_internal_access);

// The caller value stored by rux_sdk_init.
void set_caller_value(uint32_t value);
uint32_t caller_value();
bool caller_is_internal();

}  // namespace rux
#endif
