// Walks the whole generated accessor list: every getter, tester and setter
// of every family against a null object, an object of a foreign kind, an
// internal attribute without unlock, an attribute whose group loaded without
// it, a loaded value, and a setter the class refuses.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "lib/rux/handles/rux_api.h"
#include "lib/rux/handles/rux_handle.h"
#include "lib/rux/handles/rux_sdk.h"

// Defined in a C source file, so the link shows that the header works from C. It passes null
// handles and sums the answers: a setter status other than 1 adds 100, a non-zero float adds 1000,
// so a sum of 1 is just the error code left in the record.
extern "C" int rux_c_header_check(void);

namespace {

// An object of any kind whose only group holds every attribute; it stores
// a value derived from the id of each one when asked to.
class stub : public rux::access_handle {
 public:
  // The kind decides which accessor families accept the stub, and fill decides whether its
  // attributes hold values or stay absent after a successful load.
  stub(uint32_t kind, bool fill) : kind_(kind), fill_(fill) {}
  rux_object_kind_t kind_id() const override { return kind_; }
  const char *type_name() const override { return "stub"; }
  // Ids from 1 to RUX_ATTR_MAX_ID share group 1, so a single load covers them; id 0 and larger ids
  // are refused. The group pointer may be null when the caller just wants to know whether the
  // attribute exists.
  qor_error_code_t group_of(uint32_t attr, uint16_t *group, qor_error_t *err) override {
    if (attr == 0 || attr > RUX_ATTR_MAX_ID) return qor_error_set(QOR_ERR_METHOD_NOT_SUPPORTED, 0, err);
    if (group) *group = 1;
    return 0;
  }
  qor_error_code_t load_group(uint16_t group, qor_error_t *err) override {
    // Counted before anything else, so a test can prove that a refusal came before the load or
    // that a second read used the cache.
    ++loads;
    if (fill_)
      for (uint32_t id = 1; id <= RUX_ATTR_MAX_ID; ++id) {
        // The value must go in through the setter of the declared type. Values follow from the id,
        // so a getter wired to the wrong attribute shows up: id 7 gives 7000 as U64, -7 as I64 and
        // 7.5 as float.
        switch ((rux_attr_type_t)rux::attr_table[id].type) {
          case RUX_ATTR_U8: set_cached_u8(id, (uint8_t)id); break;
          case RUX_ATTR_U16: set_cached_u16(id, (uint16_t)id); break;
          case RUX_ATTR_U32: set_cached_u32(id, id); break;
          case RUX_ATTR_U64: set_cached_u64(id, id * 1000ull); break;
          case RUX_ATTR_I64: set_cached_i64(id, -(int64_t)id); break;
          case RUX_ATTR_FLOAT: set_cached_float(id, id + 0.5f); break;
          case RUX_ATTR_STRING: set_cached_string(id, rux::attr_table[id].name, 64); break;
          default: break;
        }
      }
    // The status is success even when nothing was filled; that is how an attribute can be absent
    // although its group loaded.
    return set_group_result(group, 0, err);
  }
  int loads = 0;

 private:
  uint32_t kind_;
  bool fill_;
};

// One comparable form for results of different types. Numbers are widened to double, which holds
// the small integers and halves used here exactly, so plain equality is enough.
struct value {
  double number = 0;
  std::string text;
  bool operator==(const value &o) const { return number == o.number && text == o.text; }
};

// Mirrors the values stored by stub::load_group; the two switches have to change together. U8 is
// narrowed in both, so an id of 300 would be expected as 44.
value expected_of(uint32_t id) {
  value v;
  switch ((rux_attr_type_t)rux::attr_table[id].type) {
    case RUX_ATTR_U8: v.number = (uint8_t)id; break;
    case RUX_ATTR_U16: case RUX_ATTR_U32: v.number = id; break;
    case RUX_ATTR_U64: v.number = id * 1000.0; break;
    case RUX_ATTR_I64: v.number = -(double)id; break;
    case RUX_ATTR_FLOAT: v.number = id + 0.5f; break;
    case RUX_ATTR_STRING: v.text = rux::attr_table[id].name; break;
    default: break;
  }
  return v;
}

// Takes the numeric results; string getters pick the const char pointer overload below because a
// non-template match is preferred.
template <class T>
value as_value(T x) {
  value v;
  v.number = (double)x;
  return v;
}
value as_value(const char *s) {
  value v;
  // A null pointer becomes visible text, so a getter that answers null instead of an empty string
  // fails the comparison.
  v.text = s ? s : "(null)";
  return v;
}

// One accessor triple with its types erased, so that a single loop can drive getters with
// different return types.
struct row {
  std::string family, name;
  uint32_t id;
  std::function<value(rux_handle_t, qor_error_t *)> get;
  bool (*has)(rux_handle_t, qor_error_t *);
  std::function<qor_error_code_t(rux_handle_t, qor_error_t *)> set;  // empty: no setter
};

#define ROW_GET(family, check, attribute)                                                              \
  rows.push_back({#family, #attribute, rux::attr::attribute,                                           \
                  [](rux_handle_t h, qor_error_t *e) { return as_value(rux_##family##_get_##attribute(h, e)); }, \
                  rux_##family##_has_##attribute, nullptr});
// Has to run after the push in ROW_GET, since it fills the setter of the row just added. The
// setter writes 1, which converts to each settable type.
#define ROW_GETSET(family, check, attribute)                                                        \
  ROW_GET(family, check, attribute)                                                                 \
  rows.back().set = [](rux_handle_t h, qor_error_t *e) { return rux_##family##_set_##attribute(h, 1, e); };

std::vector<row> all_rows() {
  std::vector<row> rows;
// The access word of a list entry is pasted onto ROW_, choosing ROW_GET or ROW_GETSET. A new
// access word in the list needs a macro of that name here.
#define RUX_ACCESSOR(family, check, attribute, access) ROW_##access(family, check, attribute)
#include "lib/rux/handles/rux_accessor_families.def"
#undef RUX_ACCESSOR
  return rows;
}

// A kind each family accepts, and one it refuses.
uint32_t own_kind(const std::string &f) {
  if (f == "extent") return 20;
  if (f == "cluster") return 1;
  if (f == "adapter_base" || f == "adapter") return 0;
  if (f == "vsu") return 23;
  return 11;
}
// Kind 1 belongs to the cluster family, so that family gets 11 as its foreign kind instead.
uint32_t foreign_kind(const std::string &f) { return f == "cluster" ? 11 : 1; }
// The families whose check also guards internal attributes; the others let them through.
bool class_family(const std::string &f) { return f == "hvl" || f == "adapter" || f == "vsu"; }

rux_handle_t H(rux::handle_base &h) { return rux::to_handle(&h); }

class accessors : public ::testing::Test {
 protected:
  // The caller value outlives a single test, so it is reset on both sides; a leftover internal
  // value could open the attributes that the tests expect to be locked.
  void SetUp() override { rux::set_caller_value(0); }
  void TearDown() override {
    rux::set_caller_value(0);
    rux_sdk_fini();
  }
  std::vector<row> rows = all_rows();
};

TEST_F(accessors, TheListHasSixHundredEntryPointsAndTheHeaderIsC) {
  size_t points = 0;
  // A row counts its getter and tester, plus a setter if it has one: 297 x 2 + 6 = 600.
  for (const row &r : rows) points += r.set ? 3 : 2;
  EXPECT_EQ(points, 600u);
  EXPECT_EQ(rows.size(), 297u);
  EXPECT_EQ(rux_c_header_check(), 1);  // only the record's code 1 of the null setter remains
}

TEST_F(accessors, NullObjectAnswersDefaultAndInvalidHandle) {
  for (const row &r : rows) {
    SCOPED_TRACE(r.family + "." + r.name);
    qor_error_t err;
    value v = r.get(nullptr, &err);
    if (rux::attr_table[r.id].type == rux::attr_kind::STRING) EXPECT_EQ(v.text, "");
    else EXPECT_EQ(v.number, 0);
    EXPECT_EQ(err.code, 1u);
    qor_error_set(QOR_ERR_GENERIC_FAILURE, 0, &err);  // the tester overwrites an older error
    EXPECT_FALSE(r.has(nullptr, &err));
    EXPECT_EQ(err.code, 1u);
    if (r.set) {
      EXPECT_EQ(r.set(nullptr, &err), 1u);
    }
  }
}

TEST_F(accessors, ForeignKindIsRefusedWithoutLoading) {
  for (const row &r : rows) {
    SCOPED_TRACE(r.family + "." + r.name);
    // The stub would fill its values if asked, so a default result proves that the kind was
    // checked first.
    stub s(foreign_kind(r.family), true);
    qor_error_t err;
    value v = r.get(H(s), &err);
    EXPECT_EQ(err.code, 20u);
    EXPECT_STREQ(err.message, "The object does not support this interface method.");
    EXPECT_TRUE(v.number == 0 && v.text.empty());
    if (r.set) {
      EXPECT_EQ(r.set(H(s), &err), 20u);
    }
    EXPECT_EQ(s.loads, 0);
  }
}

TEST_F(accessors, LoadedValuesReachTheRightAttributeAndInternalOnesNeedTheUnlock) {
  for (const row &r : rows) {
    SCOPED_TRACE(r.family + "." + r.name);
    stub locked(own_kind(r.family), true);
    qor_error_t err;
    value v = r.get(H(locked), &err);
    bool guarded = class_family(r.family) && rux::attr_table[r.id].internal;
    if (guarded) {
      EXPECT_EQ(err.code, 17u);
      // The message is built from the table's attribute name, so this also checks that the row's
      // id and name belong together.
      EXPECT_EQ(std::string(err.message), std::string(rux::attr_table[r.id].name) + " is not available.");
      EXPECT_FALSE(r.has(H(locked), &err));
      EXPECT_EQ(err.code, 17u);
      if (r.set) {
        EXPECT_EQ(r.set(H(locked), &err), 17u);
      }
      EXPECT_EQ(locked.loads, 0);
    } else {
      // The shared families read internal attributes like any other.
      EXPECT_EQ(err.code, 0u) << err.message;
      EXPECT_EQ(v, expected_of(r.id));
      EXPECT_TRUE(r.has(H(locked), &err));
    }
    // A fresh object, because the unlock is set per object and the load count has to start at
    // zero.
    stub open(own_kind(r.family), true);
    open.set_internal_access(1);
    EXPECT_EQ(r.get(H(open), &err), expected_of(r.id));
    EXPECT_EQ(err.code, 0u) << err.message;
    EXPECT_TRUE(r.has(H(open), &err));
    EXPECT_EQ(open.loads, 1);  // one load serves every later read
  }
}

TEST_F(accessors, AbsentAttributeReadsAsDefaultAndOnlyTheTesterSaysSo) {
  for (const row &r : rows) {
    SCOPED_TRACE(r.family + "." + r.name);
    stub s(own_kind(r.family), false);
    // Unlocked on purpose: a locked internal attribute also answers 17, and here that code must
    // come from the value being absent.
    s.set_internal_access(1);
    qor_error_t err;
    value v = r.get(H(s), &err);
    EXPECT_EQ(err.code, 0u);
    EXPECT_TRUE(v.number == 0 && v.text.empty());
    EXPECT_FALSE(r.has(H(s), &err));
    EXPECT_EQ(err.code, 17u);
  }
}

TEST_F(accessors, SetterOfAnAttributeTheClassDoesNotWriteAnswersFive) {
  int setters = 0;
  for (const row &r : rows) {
    if (!r.set) continue;
    ++setters;
    SCOPED_TRACE(r.family + "." + r.name);
    stub s(own_kind(r.family), true);
    // Without the unlock an internal attribute would be refused with 17 before the class could
    // answer that it is not settable.
    s.set_internal_access(1);
    qor_error_t err;
    // The stub overrides no setter, so the answer comes from its base class, which names the
    // attribute id and the stub's type name in the message.
    EXPECT_EQ(r.set(H(s), &err), 5u);
    EXPECT_EQ(std::string(err.message), "Attribute " + std::to_string(r.id) + " is not settable for object stub.");
  }
  EXPECT_EQ(setters, 6);
}

}  // namespace
