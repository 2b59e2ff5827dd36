// The typed accessors of the flat API, the kind and attribute checks of the
// shared families, and the object-level calls.
#include "lib/rux/handles/rux_api.h"

#include <initializer_list>

#include "lib/rux/handles/rux_handle.h"
#include "lib/rux/handles/rux_registry.h"

namespace {

// Generates the typed C entry points from one accessor list, which is included three times: to
// check names and types, to count the functions, and to define them. A getter passes its attribute
// id and its family's two checks to the generic getter of the catalogue type; a tester passes only
// the attribute check. Shared families test the object's kind against a bit set and then ask the
// object's own class about the attribute, while class families accept one kind and ask that
// class's registry. The object-level calls go straight to the object's virtual methods.
constexpr bool same_text(const char *a, const char *b) {
  while (*a && *a == *b) ++a, ++b;
  // Both texts must end together, so a prefix does not match: "GET" against "GETSET" stops at the
  // terminator against 'S'.
  return *a == *b;
}

// An accessor is named as the catalogue names its attribute, and its
// attribute has values.
#define RUX_ACCESSOR(fam, chk, attribute, acc)                                                \
  static_assert(same_text(rux::attr_table[rux::attr::attribute].name, #attribute),           \
                "accessor " #fam "." #attribute " is not named as the catalogue names it");  \
  static_assert(rux::attr_table[rux::attr::attribute].type != rux::attr_kind::NONE,          \
                "accessor " #fam "." #attribute " names an attribute without values");
#include "lib/rux/handles/rux_accessor_families.def"
#undef RUX_ACCESSOR

// The generic getter and setter of each catalogue type; the function pointer
// types hold them to that type's C type.
template <rux::attr_kind K>
struct typed_access;
// The general template has no definition, so an accessor whose catalogue type has no row below
// fails to compile. A new type needs its RUX_C_TYPE_ name, its generic getter and setter, and a
// row.
#define RUX_TYPED_ACCESS(K, suffix)                                                                   \
  template <>                                                                                         \
  struct typed_access<rux::attr_kind::K> {                                                            \
    using ctype = RUX_C_TYPE_##K;                                                                     \
    static constexpr ctype (*get)(rux_handle_t, uint32_t, qor_error_t *, rux_kind_check_fn,           \
                                  rux_attr_check_fn) = rux_attr_get_##suffix;                         \
    static constexpr qor_error_code_t (*set)(rux_handle_t, uint32_t, ctype, qor_error_t *,            \
                                             rux_kind_check_fn, rux_attr_check_fn) = rux_attr_set_##suffix; \
  };
RUX_TYPED_ACCESS(U8, u8)
RUX_TYPED_ACCESS(U16, u16)
RUX_TYPED_ACCESS(U32, u32)
RUX_TYPED_ACCESS(U64, u64)
RUX_TYPED_ACCESS(I64, i64)
RUX_TYPED_ACCESS(FLOAT, float)
RUX_TYPED_ACCESS(STRING, string)
#undef RUX_TYPED_ACCESS

// The generic access of an attribute by its id.
template <uint32_t id>
using access_of = typed_access<rux::attr_table[id].type>;

// A GET row yields a getter and a tester, which is 2; a GETSET row adds a setter, which makes 3.
constexpr unsigned accessor_count() {
  unsigned n = 0;
#define RUX_ACCESSOR(fam, chk, attribute, acc) n += same_text(#acc, "GETSET") ? 3 : 2;
#include "lib/rux/handles/rux_accessor_families.def"
#undef RUX_ACCESSOR
  return n;
}
// Adding or removing a row in the accessor list stops the build here until the total is changed
// too, so the set of exported functions cannot change unnoticed.
static_assert(accessor_count() == 600, "six hundred typed entry points");

// Bit n stands for kind n, which limits a set to kinds 0 to 63.
struct kind_set {
  uint64_t bits;
  // The range test must come first, because shifting a 64-bit value by 64 or more is undefined.
  constexpr bool has(uint64_t kind) const { return kind < 64 && ((bits >> kind) & 1u); }
};

// kinds({0, 2}) gives binary 101, which is 5. Each number must lie from 0 to 63 for the shift to
// be valid.
constexpr uint64_t kinds(std::initializer_list<int> list) {
  uint64_t b = 0;
  for (int k : list) b |= 1ull << k;
  return b;
}

qor_error_code_t check_kind(rux_handle_t object, qor_error_t *err, uint64_t set) {
  // The record is cleared before the tests, so after a success it holds no error from an earlier
  // call.
  qor_error_clear(err);
  if (!object) return qor_error_set(QOR_ERR_INVALID_HANDLE, 0, err);
  uint64_t kind = rux::handle_cast(object)->kind_id();
  // For example, kHvlBase has bits 3 and 11 set, which is 2056; an object of kind 11 passes and
  // one of kind 2 is refused.
  if (!kind_set{set}.has(kind)) return qor_error_set(QOR_ERR_METHOD_NOT_SUPPORTED, 0, err);
  return 0;
}

// The shared families ask the object's own class which attributes it has;
// they apply no internal rule.
qor_error_code_t check_mapped(rux_handle_t object, uint32_t attr, qor_error_t *err) {
  // Null is tested again because the testers come here without a kind check.
  if (!object) return qor_error_set(QOR_ERR_INVALID_HANDLE, 0, err);
  uint16_t group = 0;
  // The class's own error is dropped by passing null, so the caller sees one code whatever the
  // reason for the refusal.
  if (rux::handle_cast(object)->group_of(attr, &group, nullptr) != 0)
    return qor_error_set(QOR_ERR_METHOD_NOT_SUPPORTED, 0, err);
  return 0;
}

qor_error_code_t check_class(rux::class_registry &reg, rux_handle_t object, uint32_t attr, qor_error_t *err) {
  // A null handle is passed on as a null object, which leaves the answer for it to the registry.
  return reg.check_attr(object ? rux::handle_cast(object) : nullptr, attr, err);
}

// The numbers are the values of kind_id: 0 adapter, 1 cluster, 2 csr_adapter, 3 csr_hvl, 11 hvl,
// 23 vsu. A new kind must be added to each set whose getters and setters should accept it.
constexpr uint64_t kObject = kinds({0, 2, 3, 4, 5, 11, 19});
constexpr uint64_t kStorageWide = kinds({5, 6, 11, 20, 21, 22, 23});
// This is the wide set without kind 20, so an object of that kind passes the size and name checks
// but not the sectors and path checks.
constexpr uint64_t kStorage = kinds({5, 6, 11, 21, 22, 23});
constexpr uint64_t kExtent = kinds({20, 21});
constexpr uint64_t kProduct = kinds({0, 2, 3, 11});
constexpr uint64_t kHvlBase = kinds({3, 11});
constexpr uint64_t kCluster = kinds({1});
constexpr uint64_t kBoard = kinds({0, 2, 3, 4, 11, 19});
constexpr uint64_t kAdapterBase = kinds({0, 2});
constexpr uint64_t kOperation = kinds({12, 13, 14, 17, 18});
// Kinds 10 and 12 to 18 are left out, so the host object (10) and the operation kinds are refused
// here.
constexpr uint64_t kResource = kinds({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 19, 20, 21, 22, 23});

}  // namespace

extern "C" {

// The accessor macros paste these names together from the family and a check suffix. An empty
// suffix picks this pair; a suffix such as _size picks a variant pair, so stems and suffixes must
// match the accessor list.
#define RUX_SHARED_CHECKS(stem, set)                                                    \
  qor_error_code_t rux_##stem##_check_kind(rux_handle_t object, qor_error_t *err) {     \
    return check_kind(object, err, set);                                                \
  }                                                                                     \
  qor_error_code_t rux_##stem##_check_attr(rux_handle_t object, uint32_t attr, qor_error_t *err) { \
    return check_mapped(object, attr, err);                                             \
  }
// Each set reaches check_kind alone; check_mapped takes no set, so a tester can answer for a kind
// that the family's getters refuse.
RUX_SHARED_CHECKS(object, kObject)
RUX_SHARED_CHECKS(storage, kStorageWide)
RUX_SHARED_CHECKS(extent, kExtent)
RUX_SHARED_CHECKS(product, kProduct)
RUX_SHARED_CHECKS(hvl_base, kHvlBase)
RUX_SHARED_CHECKS(cluster, kCluster)
RUX_SHARED_CHECKS(board, kBoard)
RUX_SHARED_CHECKS(adapter_base, kAdapterBase)
RUX_SHARED_CHECKS(operation, kOperation)
RUX_SHARED_CHECKS(resource, kResource)
#undef RUX_SHARED_CHECKS

#define RUX_VARIANT_CHECKS(stem, variant, set)                                                     \
  qor_error_code_t rux_##stem##_check_kind_##variant(rux_handle_t object, qor_error_t *err) {      \
    return check_kind(object, err, set);                                                           \
  }                                                                                                \
  qor_error_code_t rux_##stem##_check_attr_##variant(rux_handle_t object, uint32_t attr, qor_error_t *err) { \
    return check_mapped(object, attr, err);                                                        \
  }
RUX_VARIANT_CHECKS(storage, size, kStorageWide)
RUX_VARIANT_CHECKS(storage, name, kStorageWide)
RUX_VARIANT_CHECKS(storage, sectors, kStorage)
RUX_VARIANT_CHECKS(storage, path, kStorage)
RUX_VARIANT_CHECKS(product, pcie, kProduct)
RUX_VARIANT_CHECKS(product, smp, kProduct)
RUX_VARIANT_CHECKS(product, spare, kProduct)
RUX_VARIANT_CHECKS(hvl_base, pci, kHvlBase)
#undef RUX_VARIANT_CHECKS

#define RUX_CLASS_CHECKS(stem, kind, registry)                                                   \
  qor_error_code_t rux_##stem##_check_kind(rux_handle_t object, qor_error_t *err) {              \
    return check_kind(object, err, kinds({kind}));                                               \
  }                                                                                              \
  qor_error_code_t rux_##stem##_check_attr(rux_handle_t object, uint32_t attr, qor_error_t *err) { \
    return check_class(rux::registry(), object, attr, err);                                      \
  }
RUX_CLASS_CHECKS(hvl, 11, hvl_registry)
RUX_CLASS_CHECKS(adapter, 0, adapter_registry)
RUX_CLASS_CHECKS(csr_adapter, 2, csr_adapter_registry)
RUX_CLASS_CHECKS(csr_hvl, 3, csr_hvl_registry)
RUX_CLASS_CHECKS(vsu, 23, vsu_registry)
#undef RUX_CLASS_CHECKS

// ---- the typed accessors ----
#define RUX_DEFINE_GET(family, check, attribute)                                                 \
  rux_attr_ctype_##attribute rux_##family##_get_##attribute(rux_handle_t object, qor_error_t *err) { \
    return access_of<rux::attr::attribute>::get(object, rux::attr::attribute, err,                \
                                                rux_##family##_check_kind##check,                 \
                                                rux_##family##_check_attr##check);                \
  }                                                                                              \
  bool rux_##family##_has_##attribute(rux_handle_t object, qor_error_t *err) {                   \
    return rux_attr_has(object, rux::attr::attribute, err, rux_##family##_check_attr##check);    \
  }
// A failing kind check answers its own code; the generic setter then runs
// the kind check again, the null test and the attribute check (17).
#define RUX_DEFINE_SET(family, check, attribute)                                                 \
  qor_error_code_t rux_##family##_set_##attribute(rux_handle_t object,                           \
                                                  rux_attr_ctype_##attribute value,              \
                                                  qor_error_t *err) {                            \
    qor_error_code_t r = rux_##family##_check_kind##check(object, err);                          \
    if (r) return r;                                                                             \
    return access_of<rux::attr::attribute>::set(object, rux::attr::attribute, value, err,         \
                                                rux_##family##_check_kind##check,                 \
                                                rux_##family##_check_attr##check);                \
  }
#define RUX_DEFINE_GETSET(family, check, attribute) \
  RUX_DEFINE_GET(family, check, attribute) RUX_DEFINE_SET(family, check, attribute)
#define RUX_ACCESSOR(family, check, attribute, access) RUX_DEFINE_##access(family, check, attribute)
#include "lib/rux/handles/rux_accessor_families.def"
#undef RUX_ACCESSOR

// ---- object-level calls ----
qor_error_code_t rux_open(rux_handle_t object, qor_error_t *err) {
  qor_error_clear(err);
  if (!object) return qor_error_set(QOR_ERR_INVALID_HANDLE, 0, err);
  // The call is virtual, so an adapter's open comes back through this function with the handle of
  // its held device.
  return rux::handle_cast(object)->open(err);
}

qor_error_code_t rux_close(rux_handle_t object, qor_error_t *err) {
  qor_error_clear(err);
  if (!object) return qor_error_set(QOR_ERR_INVALID_HANDLE, 0, err);
  return rux::handle_cast(object)->close(err);
}

bool rux_is_open(rux_handle_t object, qor_error_t *err) {
  // Null simply means not open, and err is left as it was, unlike in open and close, which report
  // an invalid handle.
  if (!object) return false;
  qor_error_clear(err);
  return rux::handle_cast(object)->is_open(err);
}

}  // extern "C"
