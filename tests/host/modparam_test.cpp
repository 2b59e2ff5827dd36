// Module parameters: parsing and range checks per type, the module's own
// check, and the parameter files kept current.
#include <gtest/gtest.h>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>

#include "temp_root.h"
#include "platform/modparam.h"

namespace {

using rux_test::read_file;

// Drives one module description through the parameter code: platform_param_set stores text into
// plain variables, platform_param_format reads them back, and publishing mirrors them into files.
// The variables are globals that are not fully reset between tests, so values carry over and the
// tests depend on running in the order written. The registry test at the end stands apart, with
// two descriptions of its own that have no parameters.
int v_int = 1;
unsigned v_uint = 2;
long v_long = 3;
unsigned long v_ulong = 4;
int v_bool = 0;
char *v_charp = nullptr;
// Room for seven characters and the terminating zero: "1234567" is accepted and "12345678" is
// refused as too long.
char v_str[8] = "abc";
int v_arr[3] = {7};
// Number of elements in use: "5,-6,7" makes it 3 and a following "9" brings it back to 1.
unsigned v_arr_n = 1;

const platform_param params[] = {
    {"i", PLATFORM_PARAM_INT, &v_int, nullptr, 0, nullptr, 0},
    {"u", PLATFORM_PARAM_UINT, &v_uint, nullptr, 0, nullptr, 0},
    {"l", PLATFORM_PARAM_LONG, &v_long, nullptr, 0, nullptr, 0},
    {"ul", PLATFORM_PARAM_ULONG, &v_ulong, nullptr, 0, nullptr, 0},
    {"b", PLATFORM_PARAM_BOOL, &v_bool, nullptr, 0, nullptr, 0},
    {"cp", PLATFORM_PARAM_CHARP, &v_charp, nullptr, 0, nullptr, 0},
    {"s", PLATFORM_PARAM_STRING, v_str, nullptr, sizeof v_str, nullptr, 0},
    {"a", PLATFORM_PARAM_INT_ARRAY, v_arr, nullptr, 3, &v_arr_n, 0644},
};

// A nonzero return refuses the value and err carries the reason; the caller of platform_param_set
// gets -EPERM and a message that ends in "unlucky". The name is compared first, so the null value
// of a bare "b" never reaches strcmp.
int check(const char *name, const char *value, char *err, size_t len) {
  if (!strcmp(name, "i") && !strcmp(value, "13")) {
    snprintf(err, len, "unlucky");
    return 1;
  }
  return 0;
}

const platform_module mod = {"rux-param-test", nullptr, nullptr, params, 8, check};

std::string shown(const char *name) {
  char buf[128];
  EXPECT_GE(platform_param_format(platform_param_find(&mod, name), buf, sizeof buf), 0);
  return buf;
}

// Numbers take C prefixes: "0x10" shows as 16 and "010" as octal 8. A bool given by name alone
// counts as Y.
TEST(ModParam, ValuesParseStoreAndShowPerType) {
  struct Case {
    const char *name;
    const char *value;  // nullptr: name given alone
    const char *shows;
  } cases[] = {
      {"i", "-42", "-42\n"},        {"i", "0x10", "16\n"},          {"i", "010", "8\n"},
      {"i", "2147483647", "2147483647\n"},                          {"u", "4294967295", "4294967295\n"},
      {"l", "-9000000000", "-9000000000\n"},                         {"ul", "18446744073709551615", "18446744073709551615\n"},
      {"b", "Y", "Y\n"},            {"b", "0", "N\n"},              {"b", "on", "Y\n"},
      {"b", "n", "N\n"},            {"b", nullptr, "Y\n"},          {"cp", "hello world", "hello world\n"},
      {"cp", "", "\n"},             {"s", "1234567", "1234567\n"},  {"a", "5,-6,7", "5,-6,7\n"},
      {"a", "9", "9\n"},
  };
  for (const Case &c : cases) {
    char err[128];
    EXPECT_EQ(platform_param_set(&mod, c.name, c.value, err, sizeof err), 0) << c.name << "=" << c.value << ": " << err;
    EXPECT_EQ(shown(c.name), c.shows) << c.name << "=" << (c.value ? c.value : "(none)");
  }
  EXPECT_EQ(v_arr_n, 1u);
  // Release sets the pointer back to null, which shows as (null); the empty string in the table
  // above shows as a bare newline instead.
  platform_params_release(&mod);
  EXPECT_EQ(v_charp, nullptr);
  EXPECT_EQ(shown("cp"), "(null)\n");
}

// Known values go in first, so a refused text that was stored anyway would show at the end. The
// range cases sit one past the limit, such as 2147483648 for an int, and -1 for an unsigned is
// refused instead of wrapping to 4294967295.
TEST(ModParam, BadValuesAreRefusedWithAMessageAndLeaveTheVariable) {
  v_int = 77;
  v_uint = 5;
  struct Case {
    const char *name, *value;
    int want;
    const char *says;
  } cases[] = {
      {"nope", "1", -ENOENT, "unknown parameter 'nope'"},
      {"i", "abc", -EINVAL, "invalid value 'abc' for parameter 'i'"},
      {"i", "", -EINVAL, "invalid value"},
      {"i", "12x", -EINVAL, "invalid value"},
      {"i", "2147483648", -ERANGE, "out of range"},
      {"i", "-2147483649", -ERANGE, "out of range"},
      {"u", "-1", -EINVAL, "invalid value"},
      {"u", "4294967296", -ERANGE, "out of range"},
      {"b", "maybe", -EINVAL, "bool expected"},
      {"s", "12345678", -ERANGE, "too long"},
      {"a", "1,2,3,4", -ERANGE, "at most 3"},
      {"a", "1,,2", -EINVAL, "invalid value"},
      {"i", "13", -EPERM, "refused for parameter 'i': unlucky"},
  };
  for (const Case &c : cases) {
    char err[256];
    EXPECT_EQ(platform_param_set(&mod, c.name, c.value, err, sizeof err), c.want) << c.name << "=" << c.value;
    EXPECT_NE(strstr(err, c.says), nullptr) << err;
  }
  EXPECT_EQ(v_int, 77);
  EXPECT_EQ(v_uint, 5u);
  EXPECT_EQ(std::string(v_str), "1234567");
}

TEST(ModParam, FilesAreWrittenAtPublishAndKeptCurrent) {
  rux_test::temp_root root("host-modparam");
  std::string dir = root.path("/sys/module/rux-param-test/parameters/");
  v_int = 5;
  ASSERT_EQ(platform_sysfs_publish(&mod), 0);
  EXPECT_EQ(read_file(dir + "i"), "5\n");
  // Mode 0 in the table still gives a file that everyone may read, 0444.
  EXPECT_EQ(std::filesystem::status(dir + "i").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::group_read | std::filesystem::perms::others_read);
  // Only parameter names in the directory.
  size_t files = 0;
  for (auto &e : std::filesystem::directory_iterator(dir)) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 8u);
  // Set through the registry: the file follows.
  ASSERT_EQ(platform_param_set(&mod, "i", "6", nullptr, 0), 0);
  EXPECT_EQ(read_file(dir + "i"), "6\n");
  // Changed by the driver directly, then announced by name or by address.
  v_int = 7;
  EXPECT_EQ(read_file(dir + "i"), "6\n");
  EXPECT_EQ(platform_param_changed("i"), 0);
  EXPECT_EQ(read_file(dir + "i"), "7\n");
  v_bool = 1;
  EXPECT_EQ(platform_param_changed_addr(&v_bool), 0);
  EXPECT_EQ(read_file(dir + "b"), "Y\n");
  EXPECT_EQ(platform_param_changed("nope"), -ENOENT);
  EXPECT_EQ(platform_param_changed_addr(&root), -ENOENT);
  platform_sysfs_unpublish(&mod);
  EXPECT_FALSE(std::filesystem::exists(root.path("/sys/module/rux-param-test")));
  // The name is still in params, but lookups by name cover published modules, so it is no longer
  // found.
  EXPECT_EQ(platform_param_changed("i"), -ENOENT);
  platform_params_release(&mod);
}

TEST(ModParam, ModuleRegistry) {
  static const platform_module a = {"rux-reg-a", nullptr, nullptr, nullptr, 0, nullptr};
  static const platform_module a2 = {"rux-reg-a", nullptr, nullptr, nullptr, 0, nullptr};
  EXPECT_EQ(platform_module_register(&a), 0);
  // The name is the key, not the address: a2 is another object yet is refused, which leaves a as
  // the single module below.
  EXPECT_EQ(platform_module_register(&a2), -EEXIST);
  EXPECT_EQ(platform_module_find("rux-reg-a"), &a);
  EXPECT_EQ(platform_module_single(), &a);
  EXPECT_EQ(platform_module_register(nullptr), -EINVAL);
  platform_module_unregister(&a);
  EXPECT_EQ(platform_module_find("rux-reg-a"), nullptr);
}

}  // namespace
