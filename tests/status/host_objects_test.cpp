// The host and cluster objects: what this system's platform objects answer,
// the kind and attribute checks of their accessors, and the load rules (a
// group's status, each item asked once) over platform objects of the test's
// own that answer some items.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "card_double.h"
#include "lib/rux/handles/host/rux_host_api.h"
#include "lib/rux/handles/host/rux_host_handle.h"
#include "lib/rux/handles/rux_sdk.h"
#include "tools/status/status_fields.h"
#include "tools/status/status_tree.h"

namespace {

// Answers the items whose bit is in `answers` with values of its own and
// fails the others with 9; counts every question.
class counting_host : public rux::host_handle_platform {
 public:
  explicit counting_host(uint32_t answers) : answers_(answers) {}
  qor_error_code_t fetch(unsigned item, qor_error_t *err) override {
    ++asked[item];
    if (!(answers_ & (1u << item))) return qor_error_set(QOR_ERR_DEVICE_COMMUNICATION, 0, err);
    if (item < 5) bytes[item] = 17179869184ull + item;
    else flags[item - 5] = 1;
    available |= 1u << item;
    return 0;
  }
  unsigned asked[10] = {};

 private:
  uint32_t answers_;
};

class named_cluster : public rux::cluster_handle_platform {
 public:
  qor_error_code_t fetch(unsigned item, qor_error_t *) override {
    ++asked[item];
    if (item == 0) cluster_name = "rack-7";
    else ip_address = "10.0.0.7";
    available |= 1u << item;
    return 0;
  }
  unsigned asked[2] = {};
};

class host_objects : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/h11-hostobj-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("HALVORIA_ROOT", root_.c_str(), 1);
    cards_ = std::make_unique<card::double_driver>(1);
  }
  void TearDown() override {
    cards_.reset();
    rux_sdk_fini();
    std::filesystem::remove_all(root_);
    unsetenv("HALVORIA_ROOT");
  }
  std::string root_;
  std::unique_ptr<card::double_driver> cards_;
};

TEST_F(host_objects, OnThisSystemOnlyDriverLoadedHasAValue) {
  qor_error_t err;
  rux_handle_t host = nullptr;
  ASSERT_EQ(rux_host_create(&host, &err), 0u);
  ASSERT_NE(host, nullptr);
  EXPECT_TRUE(rux_host_has_driver_loaded(host, &err));
  EXPECT_EQ(rux_host_get_driver_loaded(host, &err), 1);
  struct {
    const char *name;
    bool (*has)(rux_handle_t, qor_error_t *);
  } others[] = {
      {"norwyn_trim_running", rux_host_has_norwyn_trim_running},
      {"is_cluster_master", rux_host_has_is_cluster_master},
      {"os_trim_active", rux_host_has_os_trim_active},
      {"os_trim_supported", rux_host_has_os_trim_supported},
      {"trim_enabled", rux_host_has_trim_enabled},
      {"ram_available_kernel_bytes", rux_host_has_ram_available_kernel_bytes},
      {"ram_available_physical_bytes", rux_host_has_ram_available_physical_bytes},
      {"ram_available_virtual_bytes", rux_host_has_ram_available_virtual_bytes},
      {"ram_total_physical_bytes", rux_host_has_ram_total_physical_bytes},
      {"ram_total_virtual_bytes", rux_host_has_ram_total_virtual_bytes},
  };
  for (const auto &o : others) {
    SCOPED_TRACE(o.name);
    EXPECT_FALSE(o.has(host, &err));
    EXPECT_EQ(err.code, (uint32_t)QOR_ERR_OS_NOT_SUPPORTED);
    EXPECT_STREQ(err.message, "Not supported on current OS.");
  }
  EXPECT_EQ(rux_host_get_ram_total_physical_bytes(host, &err), 0u);
  EXPECT_EQ(err.code, (uint32_t)QOR_ERR_OS_NOT_SUPPORTED);
  EXPECT_EQ(rux_host_set_trim_enabled(host, 1, &err), (qor_error_code_t)QOR_ERR_ATTRIBUTE_NOT_SETTABLE);

  // The cluster object cannot be made here, and the pointer stays.
  rux_handle_t cluster = host;
  EXPECT_EQ(rux_cluster_create(&cluster, &err), (qor_error_code_t)QOR_ERR_OS_NOT_SUPPORTED);
  EXPECT_EQ(cluster, host);
  EXPECT_EQ(rux_destroy(&host, &err), 0u);
  // The registry is built again after the library ends.
  rux_sdk_fini();
  ASSERT_EQ(rux_host_create(&host, &err), 0u);
  EXPECT_TRUE(rux_host_has_driver_loaded(host, &err));
  rux_destroy(&host, nullptr);
}

TEST_F(host_objects, AccessorsCheckTheObjectKind) {
  qor_error_t err;
  rux_handle_t host = nullptr;
  ASSERT_EQ(rux_host_create(&host, &err), 0u);
  auto *cluster_object = new rux::cluster_handle(nullptr);
  rux_handle_t cluster = rux::to_handle(cluster_object);
  struct {
    const char *what;
    qor_error_code_t got, want;
  } cases[] = {
      {"set, null", rux_host_set_trim_enabled(nullptr, 1, &err), QOR_ERR_INVALID_HANDLE},
      {"set, cluster", rux_host_set_trim_enabled(cluster, 1, &err), QOR_ERR_METHOD_NOT_SUPPORTED},
      {"open", rux_open(host, &err), QOR_ERR_METHOD_NOT_SUPPORTED},
  };
  for (const auto &c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  EXPECT_EQ(rux_host_get_driver_loaded(cluster, &err), 0);
  EXPECT_EQ(err.code, (uint32_t)QOR_ERR_METHOD_NOT_SUPPORTED);
  EXPECT_EQ(rux_host_get_driver_loaded(nullptr, &err), 0);
  EXPECT_EQ(err.code, (uint32_t)QOR_ERR_INVALID_HANDLE);
  EXPECT_STREQ(rux_cluster_get_cluster_name(host, &err), "");
  EXPECT_EQ(err.code, (uint32_t)QOR_ERR_METHOD_NOT_SUPPORTED);
  // Without a platform object the cluster has no value and no failure.
  EXPECT_FALSE(rux_cluster_has_cluster_name(cluster, &err));
  rux_destroy(&cluster, nullptr);
  rux_destroy(&host, nullptr);
}

// A group succeeds when one of its items answers, reports the last failure
// when none does, and is not loaded again; each item is asked once.
TEST_F(host_objects, GroupsFollowTheirItemsAndAskEachItemOnce) {
  ASSERT_TRUE(rux_host_registry_ready());
  auto platform = std::make_shared<counting_host>((1u << 1) | (1u << 9));
  rux::host_handle object(platform);
  rux_handle_t host = rux::to_handle(&object);
  qor_error_t err;
  // Memory: only item 1 (available physical) answers, so the group loads.
  EXPECT_TRUE(rux_host_has_ram_available_physical_bytes(host, &err));
  EXPECT_EQ(rux_host_get_ram_available_physical_bytes(host, &err), 17179869185ull);
  EXPECT_FALSE(rux_host_has_ram_total_physical_bytes(host, &err));
  EXPECT_EQ(err.code, (uint32_t)QOR_ERR_NOT_AVAILABLE);
  // TRIM: no item answers; the group fails with the items' failure and
  // keeps failing without asking again.
  EXPECT_FALSE(rux_host_has_trim_enabled(host, &err));
  EXPECT_EQ(err.code, (uint32_t)QOR_ERR_DEVICE_COMMUNICATION);
  EXPECT_FALSE(rux_host_has_os_trim_active(host, &err));
  EXPECT_EQ(err.code, (uint32_t)QOR_ERR_DEVICE_COMMUNICATION);
  EXPECT_TRUE(rux_host_has_is_cluster_master(host, &err));
  EXPECT_EQ(rux_host_get_is_cluster_master(host, &err), 1);
  // After a flush the groups load again from the stored values.
  object.flush_cache();
  EXPECT_EQ(rux_host_get_ram_available_physical_bytes(host, &err), 17179869185ull);
  EXPECT_FALSE(rux_host_has_trim_enabled(host, &err));
  for (unsigned item = 0; item < 10; ++item) EXPECT_EQ(platform->asked[item], 1u) << item;
}

TEST_F(host_objects, TheClusterRefreshesOnEveryReadAndAsksOnce) {
  ASSERT_TRUE(rux_cluster_registry_ready());
  auto platform = std::make_shared<named_cluster>();
  auto *object = new rux::cluster_handle(platform);
  rux_handle_t cluster = rux::to_handle(object);
  qor_error_t err;
  for (int round = 0; round < 2; ++round) {
    EXPECT_TRUE(rux_cluster_has_cluster_name(cluster, &err));
    EXPECT_STREQ(rux_cluster_get_cluster_name(cluster, &err), "rack-7");
    EXPECT_STREQ(rux_cluster_get_ip_address(cluster, &err), "10.0.0.7");
  }
  EXPECT_FALSE(object->group_loaded(1));
  EXPECT_EQ(platform->asked[0], 1u);
  EXPECT_EQ(platform->asked[1], 1u);
  rux_destroy(&cluster, nullptr);
}

// The host field builder writes byte counts in full and flags as 0 or 1;
// an index past the table fills nothing.
TEST_F(host_objects, HostFieldsAreDecimalTexts) {
  ASSERT_TRUE(rux_host_registry_ready());
  rux::host_handle object(std::make_shared<counting_host>(0x3FF));
  rux_handle_t host = rux::to_handle(&object);
  rux_status::status_field slots[rux_status::kHostFields] = {};
  const uint64_t past = rux_status::kHostFields;
  rux_status::collect_host_fields(host, slots, true, true, &past);
  for (const auto &s : slots) EXPECT_EQ(s.text, nullptr);
  rux_status::collect_host_fields(host, slots, false, false, nullptr);
  struct {
    const char *field, *text;
  } want[] = {
      {"driver_loaded", "1"},
      {"ram_total_physical_bytes", "17179869184"},
      {"ram_available_physical_bytes", "17179869185"},
      {"ram_total_virtual_bytes", "17179869186"},
      {"ram_available_virtual_bytes", "17179869187"},
      {"ram_available_kernel_bytes", "17179869188"},
      {"trim_enabled", "1"},
      {"os_trim_supported", "1"},
      {"os_trim_active", "1"},
      {"norwyn_trim_running", "1"},
      {"is_cluster_master", "1"},
  };
  for (const auto &w : want)
    EXPECT_STREQ(slots[rux_status::find_field(rux_status::host_table(), w.field)].text, w.text) << w.field;
  rux_status::free_fields(slots, rux_status::kHostFields);
}

}  // namespace
