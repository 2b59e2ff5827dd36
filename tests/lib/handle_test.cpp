// Attribute catalogue, handle caches, load groups and generic accessors.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "lib/rux/handles/rux_attr.h"
#include "lib/rux/handles/rux_handle.h"

namespace {

// Covers the attribute layer from the static catalogue up to the public rux_attr accessors. The
// catalogue gives an id its name, type and internal flag. An accessor runs the optional checks,
// finds the attribute's group through group_of, has load_group fill the typed caches if that group
// has no stored result, and answers from the cache. test_handle is a small object that counts its
// loads, so the tests can tell a cached answer from a new load. The caller value and the fini
// callbacks are process-wide, so tests that depend on them set them up first.
TEST(Catalogue, CountsByTypeAndInternalFlags) {
  std::map<uint32_t, int> by_type;
  int internal = 0;
  for (int i = 0; i < RUX_ATTR_COUNT; ++i) {
    by_type[rux_attr_catalogue[i].type]++;
    internal += rux_attr_catalogue[i].internal;
    ASSERT_NE(rux_attr_catalogue[i].name, nullptr);
    ASSERT_NE(rux_attr_catalogue[i].name[0], '\0') << i;
  }
  // The eight counts add up to 421, matching ids 0 to 420, so changing one entry's type moves two
  // of them.
  EXPECT_EQ(by_type[RUX_ATTR_U32], 104);
  EXPECT_EQ(by_type[RUX_ATTR_U64], 96);
  EXPECT_EQ(by_type[RUX_ATTR_U8], 88);
  EXPECT_EQ(by_type[RUX_ATTR_STRING], 62);
  EXPECT_EQ(by_type[RUX_ATTR_FLOAT], 46);
  EXPECT_EQ(by_type[RUX_ATTR_U16], 21);
  EXPECT_EQ(by_type[RUX_ATTR_I64], 3);
  EXPECT_EQ(by_type[RUX_ATTR_NONE], 1);
  EXPECT_EQ(internal, 134);
}

TEST(Catalogue, SpotEntries) {
  struct Case {
    uint32_t id;
    const char *name;
    rux_attr_type_t type;
    uint32_t internal;
  } cases[] = {
      {0, "none", RUX_ATTR_NONE, 0},
      {1, "active_media_pct", RUX_ATTR_FLOAT, 0},
      {59, "first_use_ts", RUX_ATTR_I64, 0},
      {132, "internal data", RUX_ATTR_U8, 1},
      {136, "force", RUX_ATTR_U8, 0},
      {142, "force", RUX_ATTR_U8, 0},
      {151, "sector_size_bytes", RUX_ATTR_U32, 0},
      {157, "internal data", RUX_ATTR_U8, 1},
      {164, "hvl_state", RUX_ATTR_U64, 0},
      {217, "leb_mapping", RUX_ATTR_STRING, 1},
      {224, "lifetime_ext_target_date", RUX_ATTR_I64, 1},
      {285, "persistent_uid", RUX_ATTR_STRING, 0},
      {326, "sector_size_bytes", RUX_ATTR_U32, 0},
      {331, "serial_number", RUX_ATTR_STRING, 0},
      {394, "virtual_controller_number", RUX_ATTR_U16, 0},
      {400, "sector_size_bytes", RUX_ATTR_U32, 1},
      {403, "vsu_type", RUX_ATTR_U64, 0},
      {420, "write_throttling_state", RUX_ATTR_U64, 0},
  };
  // One name can belong to several ids: sector_size_bytes is at 151, 326 and 400, and of these
  // just 400 is internal. A name alone therefore does not identify an attribute.
  for (const Case &c : cases) {
    EXPECT_STREQ(rux_attr_catalogue[c.id].name, c.name) << c.id;
    EXPECT_EQ(rux_attr_catalogue[c.id].type, (uint32_t)c.type) << c.id;
    EXPECT_EQ(rux_attr_catalogue[c.id].internal, c.internal) << c.id;
  }
}

// The symbols name the ids they stand for, also where the catalogue gives
// one name to several ids.
TEST(Catalogue, SymbolsNameTheirIds) {
  struct {
    uint32_t symbol, id;
    const char *name;
  } const cases[] = {
      {rux::attr::none, 0, "none"},
      {rux::attr::atomic_writes_available, 3, "atomic_writes_available"},
      {rux::attr::format_atomic_writes_available, 138, "atomic_writes_available"},
      {rux::attr::internal_132, 132, "internal data"},
      {rux::attr::attach_force, 136, "force"},
      {rux::attr::format_force, 142, "force"},
      {rux::attr::format_size_bytes, 153, "size_bytes"},
      {rux::attr::update_part_number, 189, "part_number"},
      {rux::attr::part_number, 264, "part_number"},
      {rux::attr::serial_number, 331, "serial_number"},
      {rux::attr::size_bytes, 338, "size_bytes"},
      {rux::attr::vsu_sector_size_bytes, 400, "sector_size_bytes"},
      {rux::attr::vsu_type_internal, 401, "vsu_type"},
      {rux::attr::vsu_type, 403, "vsu_type"},
      {rux::attr::write_throttling_state, 420, "write_throttling_state"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(c.symbol, c.id) << c.name;
    EXPECT_STREQ(rux_attr_catalogue[c.symbol].name, c.name) << c.id;
  }
}

TEST(Catalogue, NamesOfInternalAttributesDependOnTheCallerValue) {
  rux::set_caller_value(0);
  EXPECT_STREQ(rux::attribute_name(421), "internal data");
  // Ids from 421 up lie past the catalogue and get the masking name, for the internal caller below
  // as well.
  EXPECT_STREQ(rux::attribute_name(1000), "internal data");
  EXPECT_STREQ(rux::attribute_name(rux::attr::leb_mapping), "internal data");
  EXPECT_STREQ(rux::attribute_name(rux::attr::serial_number), "serial_number");
  rux::set_caller_value(RUX_INTERNAL_CALLER);
  EXPECT_STREQ(rux::attribute_name(rux::attr::leb_mapping), "leb_mapping");
  EXPECT_STREQ(rux::attribute_name(421), "internal data");
  rux::set_caller_value(0);
  EXPECT_FALSE(rux::attribute_visible(rux::attr::leb_mapping, 0));
  // Visibility follows the second argument here; the caller value is 0 at this point.
  EXPECT_TRUE(rux::attribute_visible(rux::attr::leb_mapping, 1));
  EXPECT_TRUE(rux::attribute_visible(rux::attr::serial_number, 0));

  qor_error_t err;
  qor_error_clear(&err);
  EXPECT_EQ(rux::attribute_type(420, &err), RUX_ATTR_U64);
  EXPECT_EQ(err.code, 0u);
  EXPECT_EQ(rux::attribute_type(421, &err), RUX_ATTR_NONE);
  EXPECT_EQ(err.code, 4u);
  EXPECT_STREQ(err.message, "Invalid attribute 421 specified for object .");
}

// A handle whose groups are: 1 -> {serial_number (text), beacon_state (u8)},
// 2 -> {bus_amps (float)} which fails until told otherwise,
// 3 -> {hardware_generation (u16)} which loads without a value.
class test_handle : public rux::access_handle {
 public:
  // Counts load_group calls by group, failed ones included.
  std::map<uint16_t, int> loads;
  bool group2_fails = true;

  rux_object_kind_t kind_id() const override { return RUX_KIND_FW_ARCHIVE_ENTRY; }
  const char *type_name() const override { return "fw_archive_entry"; }
  // Maps an attribute to the group that loads it. Attributes in one group share a single load; an
  // attribute outside the switch yields an error and leaves *group unset.
  qor_error_code_t group_of(uint32_t attr, uint16_t *group, qor_error_t *err) override {
    switch (attr) {
      case rux::attr::serial_number:
      case rux::attr::beacon_state: *group = 1; return 0;
      case rux::attr::bus_amps: *group = 2; return 0;
      case rux::attr::hardware_generation: *group = 3; return 0;
      default: return qor_error_set(QOR_ERR_METHOD_NOT_SUPPORTED, 0, err);
    }
  }
  // Stores the values first and then records the group's result, which later reads consult instead
  // of loading again. A failure is recorded too, and a group may succeed without storing a value,
  // as group 3 does.
  qor_error_code_t load_group(uint16_t group, qor_error_t *err) override {
    loads[group]++;
    switch (group) {
      case 1:
        set_cached_string(rux::attr::serial_number, "SN1234", 8);
        set_cached_u8(rux::attr::beacon_state, 1);
        return set_group_result(1, 0, err);
      case 2:
        if (group2_fails) {
          // errno must be set right before set_group_errno, which receives no error number as an
          // argument.
          errno = EBUSY;
          return set_group_errno(2, 0, err);
        }
        set_cached_float(rux::attr::bus_amps, 1.5f);
        return set_group_result(2, 0, err);
      default: return set_group_result(group, 0, err);
    }
  }
};

rux_handle_t H(test_handle &h) { return rux::to_handle(&h); }

TEST(HandleCaches, FailedGroupIsRememberedUntilFlushed) {
  test_handle h;
  qor_error_t err;
  // A failing getter returns zero, so the record is what tells a failure from a real 0.0.
  EXPECT_FLOAT_EQ(rux_attr_get_float(H(h), rux::attr::bus_amps, &err, nullptr, nullptr), 0.0f);
  EXPECT_EQ(err.code, 32u);
  h.group2_fails = false;
  // The stored failure comes back with its message, without a new load.
  EXPECT_FLOAT_EQ(rux_attr_get_float(H(h), rux::attr::bus_amps, &err, nullptr, nullptr), 0.0f);
  EXPECT_EQ(err.code, 32u);
  EXPECT_STREQ(err.message, "The device is busy.");
  EXPECT_EQ(h.loads[2], 1);
  // Refreshing drops the remembered failure, so the next read calls load_group again and finds
  // group2_fails off.
  EXPECT_EQ(rux_object_refresh(H(h), &err), 0u);
  EXPECT_FLOAT_EQ(rux_attr_get_float(H(h), rux::attr::bus_amps, &err, nullptr, nullptr), 1.5f);
  EXPECT_EQ(err.code, 0u);
  EXPECT_EQ(h.loads[2], 2);
}

TEST(HandleCaches, GroupLoadsOnceAndFlushKeepsTextsAsEmpty) {
  test_handle h;
  qor_error_t err;
  EXPECT_STREQ(rux_attr_get_string(H(h), rux::attr::serial_number, &err, nullptr, nullptr), "SN1234");
  EXPECT_EQ(rux_attr_get_u8(H(h), rux::attr::beacon_state, &err, nullptr, nullptr), 1);
  EXPECT_EQ(h.loads[1], 1);
  h.flush_cache();
  // Text stays "cached" (empty), every other type is gone.
  EXPECT_EQ(h.is_cached(rux::attr::serial_number, &err), 0u);
  EXPECT_EQ(h.is_cached(rux::attr::beacon_state, &err), 17u);
  EXPECT_STREQ(err.message, "beacon_state is not available.");
  // With the group no longer marked as loaded, the next getter reloads it instead of settling for
  // the emptied text.
  EXPECT_FALSE(h.group_loaded(1));
  EXPECT_EQ(h.is_cached(421, &err), 17u);
  EXPECT_STREQ(err.message, "internal data is not available.");
}

TEST(HandleCaches, StringBufferSizeIsFixedByTheFirstStore) {
  test_handle h;
  h.set_cached_string(rux::attr::device_name, "abc", 4);
  // The first store fixed the room at 4 characters; the 64 passed here is ignored and the ten
  // letters are cut to "abcd".
  h.set_cached_string(rux::attr::device_name, "abcdefghij", 64);
  const char *t = nullptr;
  ASSERT_TRUE(h.get_cached_string(rux::attr::device_name, &t));
  EXPECT_STREQ(t, "abcd");
  h.set_cached_string(rux::attr::device_name, "xy", 64);
  // t still points at the handle's own buffer. Stores and clears rewrite it in place, so a text
  // obtained earlier changes under its holder, who must copy it to keep it.
  EXPECT_STREQ(t, "xy");
  h.clear_cached_string(rux::attr::device_name);
  EXPECT_STREQ(t, "");
  EXPECT_TRUE(h.has_cached_string(rux::attr::device_name));
}

TEST(HandleCaches, AbsentValueAndHasAndDefaultSetters) {
  test_handle h;
  qor_error_t err;
  // Group 3 loads without a value: default with a clear record; has is false.
  EXPECT_EQ(rux_attr_get_u16(H(h), rux::attr::hardware_generation, &err, nullptr, nullptr), 0);
  EXPECT_EQ(err.code, 0u);
  qor_error_clear(&err);
  // The answer needs a value, not merely a loaded group: group 3 loaded without error, yet the
  // result is false with code 17.
  EXPECT_FALSE(rux_attr_has(H(h), rux::attr::hardware_generation, &err, nullptr));
  EXPECT_EQ(err.code, 17u);
  EXPECT_TRUE(rux_attr_has(H(h), rux::attr::serial_number, &err, nullptr));
  EXPECT_FALSE(rux_attr_has(nullptr, rux::attr::serial_number, &err, nullptr));
  EXPECT_EQ(err.code, 1u);
  EXPECT_EQ(rux_attr_get_u8(nullptr, rux::attr::beacon_state, &err, nullptr, nullptr), 0);
  EXPECT_EQ(err.code, 1u);

  // test_handle overrides no setter, so the base class refuses with code 5. The 4 in the text is
  // the id of beacon_state, not the value 7.
  EXPECT_EQ(rux_attr_set_u32(H(h), rux::attr::beacon_state, 7, &err, nullptr, nullptr), 5u);
  EXPECT_STREQ(err.message, "Attribute 4 is not settable for object fw_archive_entry.");
  EXPECT_EQ(h.open(&err), 20u);
  EXPECT_FALSE(h.is_open(&err));
  EXPECT_EQ(err.code, 20u);
}

qor_error_code_t deny_kind(rux_handle_t, qor_error_t *err) { return qor_error_set(20, 0, err); }
qor_error_code_t deny_attr(rux_handle_t, uint32_t, qor_error_t *err) { return qor_error_set(20, 0, err); }

TEST(HandleCaches, FailingChecksStopAccessorsBeforeAnyLoad) {
  test_handle h;
  qor_error_t err;
  // A getter passes on the check's own code and returns an empty text, not null.
  EXPECT_STREQ(rux_attr_get_string(H(h), rux::attr::serial_number, &err, deny_kind, nullptr), "");
  EXPECT_EQ(err.code, 20u);
  EXPECT_STREQ(rux_attr_get_string(H(h), rux::attr::serial_number, &err, nullptr, deny_attr), "");
  EXPECT_EQ(err.code, 20u);
  EXPECT_EQ(h.loads[1], 0);
  // Setters turn a failed check into code 17 naming the attribute.
  EXPECT_EQ(rux_attr_set_u8(H(h), rux::attr::beacon_state, 1, &err, deny_kind, nullptr), 17u);
  EXPECT_STREQ(err.message, "beacon_state is not available.");
  EXPECT_EQ(rux_attr_set_u8(H(h), rux::attr::beacon_state, 1, &err, nullptr, deny_attr), 17u);
}

TEST(HandleCaches, RequireAttributeWrapsTheUnderlyingText) {
  test_handle h;
  qor_error_t err;
  rux::set_caller_value(0);
  EXPECT_EQ(h.require_attribute(rux::attr::serial_number, &err), 0u);
  // The failed load is wrapped: code 12 names the attribute and carries the underlying message in
  // brackets with an ioctl failure prefix. The next case has no failed group, so its brackets hold
  // the code 17 text for the absent value.
  EXPECT_EQ(h.require_attribute(rux::attr::bus_amps, &err), 12u);
  EXPECT_STREQ(err.message, "Missing bus_amps required to perform function. [ioctl failure: The device is busy.].");
  EXPECT_EQ(h.require_attribute(rux::attr::hardware_generation, &err), 12u);
  EXPECT_STREQ(err.message,
               "Missing hardware_generation required to perform function. [hardware_generation is not available.].");
  // 999 is outside the switch in group_of, so code 20 comes back unwrapped.
  EXPECT_EQ(h.require_attribute(999, &err), 20u);
}

// Each callback takes the next number from g_fini_order and stores it as its own position, so 1
// and 2 prove the order and the counter proves how many calls were made.
int g_fini_order = 0;
int g_fini_a = 0, g_fini_b = 0;
void fini_a() { g_fini_a = ++g_fini_order; }
void fini_b() { g_fini_b = ++g_fini_order; }

TEST(HandleModel, FiniCallbacksRunInOrderOnce) {
  // Drains callbacks left by earlier tests before the counters are zeroed.
  rux_run_fini_callbacks();
  g_fini_order = g_fini_a = g_fini_b = 0;
  rux_sdk_add_fini_callback(fini_a);
  rux_sdk_add_fini_callback(fini_b);
  rux_run_fini_callbacks();
  EXPECT_EQ(g_fini_a, 1);
  EXPECT_EQ(g_fini_b, 2);
  // The first run emptied the list, so this one calls nothing and the counter stays at 2.
  rux_run_fini_callbacks();
  EXPECT_EQ(g_fini_order, 2);
}

TEST(HandleModel, RefreshAndAccessInfoNeedTheRightClass) {
  qor_error_t err;
  EXPECT_EQ(rux_object_refresh(nullptr, &err), 1u);
  test_handle h;
  // Starting at 9 proves that the zeros are really written to both outputs.
  uint32_t a = 9;
  uint16_t b = 9;
  EXPECT_EQ(rux_object_get_access_info(H(h), &a, &b, &err), 0u);
  EXPECT_EQ(a, 0u);
  EXPECT_EQ(b, 0u);
  EXPECT_EQ(rux_object_get_access_info(nullptr, &a, &b, &err), 1u);
}

}  // namespace
