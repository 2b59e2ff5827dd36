// The library against the running module host over the socket transport.
#include <errno.h>
#include <string.h>


#include "host_fixture.h"
#include "lib/qor/qor_error.h"
#include "lib/qor/qor_modprobe.h"
#include "lib/qor/uwyc_control.h"
#include "lib/qor/uwyc_ioctl.h"
#include "lib/rux/handles/rux_sdk.h"

namespace {

using host = host_fixture;

// Drives the library's control wrappers over the socket transport against a module host that the
// fixture starts for each test. A test opens the card by number or path, passes the handle's fd to
// the ioctl wrappers, compares the filled records with what the host serves and closes the handle.
// The persistence test also follows a parameter from the driver into the options file and back
// after a reload.
TEST_F(host, InitFindsTheCardAndHandlesOpenByNumberAndPath) {
  qor_error_t err;
  EXPECT_EQ(rux_sdk_init(RUX_INTERNAL_CALLER, &err), 0u) << err.message;
  int reason = -1;
  uwyc_control_device *a = uwyc_open_control_device_by_number(0, &reason);
  ASSERT_NE(a, nullptr) << reason;
  // Number 0 and /dev/wyc0 name the same card; two handles are open on it at once, and both are
  // closed before rux_sdk_fini.
  uwyc_control_device *b = uwyc_open_control_device("/dev/wyc0", &reason);
  ASSERT_NE(b, nullptr) << reason;
  norwyn_ioctl_driver_info_t info;
  ASSERT_EQ(uwyc_get_driver_info(a->fd, &info), 0);
  EXPECT_EQ(info.api_major, 63u);
  EXPECT_EQ(info.api_minor, 5u);
  EXPECT_STREQ(info.version_text, "3.2.11.1581 thornwall@c4965ee1f0b2");
  char text[64];
  ASSERT_EQ(uwyc_get_version_string(b->fd, text, sizeof text), 0);
  EXPECT_STREQ(text, "3.2.11.1581 thornwall@c4965ee1f0b2");
  EXPECT_EQ(uwyc_check_device_kind("/dev/wyc0", 2), 0);
  // A refused request keeps the driver's answer after the passing re-check:
  // ENOTTY from a full card, EINVAL from a card in minimal mode, which
  // refuses every code it does not serve.
  uwyc_record16_t rec = {};
  // Cleared so that the errno checked below must come from this call.
  errno = 0;
  EXPECT_NE(uwyc_ioctl_nr70(a->fd, 0, 0, &rec), 0);
  EXPECT_TRUE(errno == ENOTTY || errno == EINVAL) << strerror(errno);
  EXPECT_EQ(uwyc_close_control_device(a, nullptr), 0);
  EXPECT_EQ(uwyc_close_control_device(b, nullptr), 0);
  EXPECT_EQ(rux_sdk_fini(), 0u);
}

TEST_F(host, ServedWrappersReturnTheirRecords) {
  uwyc_control_device *d = uwyc_open_control_device_by_number(0, nullptr);
  ASSERT_NE(d, nullptr);
  norwyn_ioctl_device_type_t type = {};
  ASSERT_EQ(uwyc_get_device_type(d->fd, &type), 0);
  EXPECT_EQ(type.kind, 2u);
  EXPECT_STREQ(type.device_name, "wyc0");
  norwyn_ioctl_api_version_t api = {};
  ASSERT_EQ(uwyc_get_api_version(d->fd, &api), 0);
  EXPECT_EQ(api.major, 63u);
  // The beacon: on, read back, off, read back (the model's LED driver
  // takes the indicator states).
  uint8_t beacon = 9;
  // beacon starts at 9, which neither state uses, so the first read must really fill it.
  ASSERT_EQ(uwyc_beacon_on(d->fd), 0) << strerror(errno);
  ASSERT_EQ(uwyc_beacon_get(d->fd, &beacon), 0) << strerror(errno);
  EXPECT_EQ(beacon, 1);
  ASSERT_EQ(uwyc_beacon_off(d->fd), 0) << strerror(errno);
  ASSERT_EQ(uwyc_beacon_get(d->fd, &beacon), 0) << strerror(errno);
  EXPECT_EQ(beacon, 0);
  // The device lock is served in minimal mode too.
  uint32_t holder = 0;
  ASSERT_EQ(uwyc_ioctl_lock_acquire(d->fd), 0) << strerror(errno);
  // The lock test does not exempt the holder: even on the fd that acquired the lock it fails with
  // EBUSY and reports the holder's pid, here the test process itself.
  EXPECT_EQ(uwyc_ioctl_lock_test(d->fd, &holder), -1);
  EXPECT_EQ(errno, EBUSY);
  EXPECT_EQ(holder, (uint32_t)getpid());
  EXPECT_EQ(uwyc_ioctl_lock_release(d->fd), 0);
  EXPECT_EQ(uwyc_ioctl_lock_test(d->fd, &holder), 0);
  norwyn_ioctl_config_param_t *params = nullptr;
  uint32_t count = 0;
  // The call allocates the array and the caller frees it.
  ASSERT_EQ(uwyc_config_get_all(d->fd, &params, &count), 0);
  EXPECT_GT(count, 10u);
  bool found = false;
  for (uint32_t i = 0; i < count; ++i) found |= strcmp(params[i].key, "auto_attach") == 0;
  EXPECT_TRUE(found);
  free(params);
  uwyc_close_control_device(d, nullptr);
}

TEST_F(host, PersistedParameterSurvivesAReload) {
  uwyc_control_device *d = uwyc_open_control_device_by_number(0, nullptr);
  ASSERT_NE(d, nullptr);
  norwyn_ioctl_config_param_t param = {};
  snprintf(param.name, sizeof param.name, "BRELLAN_THROTTLE_CAPACITY_WARNING_THRESHOLD");
  ASSERT_EQ(uwyc_config_get(d->fd, &param), 0);
  norwyn_ioctl_config_set_t req = {};
  snprintf(req.name, sizeof req.name, "BRELLAN_THROTTLE_CAPACITY_WARNING_THRESHOLD");
  // The type read from the driver picks the form, so the request matches the parameter.
  req.form = param.type;
  // A value equal to the default would be left out of the options file, so the request moves 7
  // away from it.
  req.value.int_value = param.default_value.int_value + 7;
  ASSERT_EQ(uwyc_config_set(d->fd, &req, UWYC_CONFIG_PERSIST), 0) << strerror(errno);
  uwyc_close_control_device(d, nullptr);
  std::string items;
  ASSERT_TRUE(qor_read_modprobe_options(&items));
  char want[96];
  // The options file uses a shorter parameter name than the one the ioctl takes.
  snprintf(want, sizeof want, "capacity_warning_threshold=%d", req.value.int_value);
  EXPECT_NE(items.find(want), std::string::npos) << items;

  ASSERT_TRUE(restart()) << module_host().log();
  d = uwyc_open_control_device_by_number(0, nullptr);
  ASSERT_NE(d, nullptr);
  // Wiped so that the old value cannot satisfy the comparison below.
  memset(&param, 0, sizeof param);
  snprintf(param.name, sizeof param.name, "BRELLAN_THROTTLE_CAPACITY_WARNING_THRESHOLD");
  ASSERT_EQ(uwyc_config_get(d->fd, &param), 0);
  EXPECT_EQ(param.value.int_value, req.value.int_value);
  uwyc_close_control_device(d, nullptr);
}

}  // namespace
