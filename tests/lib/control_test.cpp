// Control-device handle, handshake, re-check, SDK start and the wrappers,
// against the driver double.
#include <errno.h>
#include <fcntl.h>
#include <linux/ioctl.h>
#include <string.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "lib/qor/qor_error.h"
#include "lib/qor/qor_port.h"
#include "lib/qor/uwyc_control.h"
#include "lib/qor/uwyc_ioctl.h"
#include "lib/rux/handles/rux_sdk.h"
#include "lib_fixture.h"

namespace {

using control = lib_fixture;

TEST_F(control, HandshakeMatrix) {
  struct Case {
    const char *what;
    uint32_t major, minor, rel_major, rel_minor, rel_micro;
    bool enotty;
    int open_errno;
    bool opens;
    int reason;
  } cases[] = {
      {"matching driver", 63, 5, 3, 2, 11, false, 0, true, 0},
      {"API 63.4", 63, 4, 3, 2, 11, false, 0, false, QOR_ERRNO_API_MISMATCH},
      {"API 64.5", 64, 5, 3, 2, 11, false, 0, false, QOR_ERRNO_API_MISMATCH},
      {"release 3.2.12", 63, 5, 3, 2, 12, false, 0, false, QOR_ERRNO_API_MISMATCH},
      {"another driver", 63, 5, 3, 2, 11, true, 0, false, ENOTTY},
      {"no permission", 63, 5, 3, 2, 11, false, EACCES, false, EACCES},
  };
  for (const Case &c : cases) {
    drv().remove(0);
    fake::device &d = drv().add(0);
    d.api_major = c.major;
    d.api_minor = c.minor;
    d.release[0] = c.rel_major;
    d.release[1] = c.rel_minor;
    d.release[2] = c.rel_micro;
    d.enotty_all = c.enotty;
    d.open_errno = c.open_errno;
    drv().clear_calls();
    int reason = -7;
    uwyc_control_device *dev = uwyc_open_control_device_by_number(0, &reason);
    EXPECT_EQ(dev != nullptr, c.opens) << c.what;
    EXPECT_EQ(reason, c.reason) << c.what;
    if (dev) {
      EXPECT_EQ(uwyc_close_control_device(dev, nullptr), 0);
    }
    // Nothing loops: ENOTTY everywhere costs one request and one re-check.
    EXPECT_LE(drv().calls().size(), 3u) << c.what;
    EXPECT_EQ(drv().open_descriptors(), 0) << c.what;
  }
}

TEST_F(control, SdkInitReportsAbsentMismatchAndPresent) {
  qor_error_t err;
  // Nothing at all, and a card at number 255 is never looked at.
  drv().add(255);
  EXPECT_EQ(rux_sdk_init(RUX_INTERNAL_CALLER, &err), 27u);
  EXPECT_STREQ(err.message, "The driver is not loaded.");
  EXPECT_TRUE(rux::caller_is_internal());  // stored even without a driver
  EXPECT_FALSE(rux_driver_loaded());

  fake::device &d = drv().add(7);
  d.api_minor = 4;
  EXPECT_EQ(rux_sdk_init(0, &err), 29u);
  EXPECT_STREQ(err.message, "API version mismatch between device(s) and the Norwyn driver.");
  EXPECT_FALSE(rux::caller_is_internal());

  drv().add(3);
  EXPECT_EQ(rux_sdk_init(0, &err), 0u);
  EXPECT_EQ(err.code, 0u);
  EXPECT_TRUE(rux_driver_loaded());
  EXPECT_EQ(rux_sdk_fini(), 0u);
  EXPECT_EQ(rux_sdk_fini(), 0u);
  EXPECT_EQ(drv().open_descriptors(), 0);
}

TEST_F(control, UnknownRequestKeepsEnottyUnlessTheRecheckFindsAMismatch) {
  drv().add(0);
  uwyc_control_device *dev = uwyc_open_control_device_by_number(0, nullptr);
  ASSERT_NE(dev, nullptr);
  uwyc_record16_t rec = {};
  drv().clear_calls();
  errno = 0;
  EXPECT_EQ(uwyc_ioctl_nr70(dev->fd, 1, 2, &rec), -1);
  EXPECT_EQ(errno, ENOTTY);
  // The unknown request, then the re-check's two requests.
  std::vector<uint32_t> codes = drv().codes_for(0);
  ASSERT_EQ(codes.size(), 3u);
  EXPECT_EQ(codes[1], NORWYN_IOCTL_GET_API_VERSION);
  EXPECT_EQ(codes[2], NORWYN_IOCTL_GET_DRIVER_INFO);
  qor_error_t err;
  EXPECT_EQ(ioctl_result_to_error(0, &err), 11u);  // not success

  // A request failing with another errno is not re-checked.
  drv().dev(0).fail[NORWYN_IOCTL_GET_NAND_ID] = EBUSY;
  drv().clear_calls();
  norwyn_ioctl_nand_id_t id = {};
  EXPECT_EQ(uwyc_get_nand_id(dev->fd, &id), -1);
  EXPECT_EQ(errno, EBUSY);
  EXPECT_EQ(drv().codes_for(0).size(), 1u);

  // The driver changed under us: the re-check tells a mismatch.
  drv().dev(0).api_major = 64;
  EXPECT_EQ(uwyc_ioctl_nr70(dev->fd, 1, 2, &rec), -1);
  EXPECT_EQ(errno, QOR_ERRNO_API_MISMATCH);

  // A channel without an answer is never "has a map".
  drv().dev(0).api_major = 63;
  drv().dev(0).fail[NORWYN_IOCTL_CHANNEL_HAS_EBMAP] = ENOTTY;
  EXPECT_EQ(uwyc_channel_has_ebmap(dev->fd, 0), ENOTTY);
  drv().dev(0).fail.erase(NORWYN_IOCTL_CHANNEL_HAS_EBMAP);
  EXPECT_EQ(uwyc_channel_has_ebmap(dev->fd, 0), 0);
  drv().dev(0).has_ebmap = 0;
  EXPECT_EQ(uwyc_channel_has_ebmap(dev->fd, 0), -2);
  drv().dev(0).fail[NORWYN_IOCTL_CHANNEL_HAS_EBMAP] = EIO;
  EXPECT_EQ(uwyc_channel_has_ebmap(dev->fd, 0), EIO);
  uwyc_close_control_device(dev, nullptr);
}

TEST_F(control, ChannelObjectsHoldTheHandleOpen) {
  drv().add(0);
  uwyc_control_device *dev = uwyc_open_control_device_by_number(0, nullptr);
  ASSERT_NE(dev, nullptr);
  uwyc_channel *ch = uwyc_channel_open(dev, 0);
  ASSERT_NE(ch, nullptr);
  EXPECT_EQ(dev->refcount, 1);
  uint32_t eb_count;
  memcpy(&eb_count, ch->geometry, 4);  // geometry byte 8 is the block count
  EXPECT_EQ(eb_count, 1024u);
  int error = 0;
  EXPECT_EQ(uwyc_close_control_device(dev, &error), -1);
  EXPECT_EQ(error, EBUSY);
  EXPECT_EQ(drv().open_descriptors(), 1);
  EXPECT_EQ(uwyc_channel_get_leb_state(ch, 0, 10), 9);
  EXPECT_EQ(uwyc_channel_open(dev, 1), nullptr);  // geometry read fails
  EXPECT_EQ(dev->refcount, 1);
  uwyc_channel_close(ch);
  EXPECT_EQ(uwyc_close_control_device(dev, &error), 0);
  EXPECT_EQ(uwyc_close_control_device(nullptr, &error), -1);
  EXPECT_EQ(error, EINVAL);
}

TEST_F(control, VersionTextAndMismatchReport) {
  drv().add(0);
  uwyc_control_device *dev = uwyc_open_control_device_by_number(0, nullptr);
  ASSERT_NE(dev, nullptr);
  char buf[10];
  memset(buf, 'x', sizeof buf);
  EXPECT_EQ(uwyc_get_version_string(dev->fd, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "3.2.11.1");  // at most length - 2 characters
  drv().dev(0).fail[NORWYN_IOCTL_GET_VERSION_STRING] = EIO;
  char big[64];
  EXPECT_EQ(uwyc_get_version_string(dev->fd, big, sizeof big), -1);
  EXPECT_STREQ(big, "No version info provided");
  drv().dev(0).fail.clear();
  uwyc_close_control_device(dev, nullptr);

  // The report names the other driver's release even though its
  // handshake fails.
  drv().dev(0).api_major = 64;
  drv().dev(0).version = "4.0.1.77 other@abc";
  fflush(stderr);
  char path[] = "/tmp/h7-report-XXXXXX";
  int fd = mkstemp(path);
  int saved = dup(2);
  dup2(fd, 2);
  uwyc_report_driver_mismatch("qor-proc");
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::string text(4096, '\0');
  ssize_t n = pread(fd, &text[0], text.size(), 0);
  text.resize(n > 0 ? (size_t)n : 0);
  close(fd);
  unlink(path);
  EXPECT_EQ(text,
            "Error: This version of qor-proc is not compatible with the running driver.\n"
            "Please install a qor-proc that matches the driver's version.\n"
            "qor-proc version: 3.2.11\n"
            "RUX driver version: 4.0.1\n");
}

TEST_F(control, EventLogFetchGrowsOnceOrGivesUp) {
  drv().add(0);
  uwyc_control_device *dev = uwyc_open_control_device_by_number(0, nullptr);
  ASSERT_NE(dev, nullptr);
  std::vector<uint8_t> log(200000, 0xA5);
  uint32_t len = (uint32_t)log.size();
  memcpy(log.data(), &len, 4);
  drv().dev(0).mel = log;
  drv().clear_calls();
  void *got = uwyc_mel_get_log(dev->fd);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(memcmp(got, log.data(), log.size()), 0);
  EXPECT_EQ(drv().codes_for(0).size(), 2u);  // one retry with the size asked for
  uwyc_mel_free_log(got);

  drv().dev(0).mel_needed_override = 8;  // keeps failing without asking for more
  testing::internal::CaptureStderr();
  EXPECT_EQ(uwyc_mel_get_log(dev->fd), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "unexpected NORWYN_IOCTL_QUERY_MEL result -1 (28).\n");
  uwyc_close_control_device(dev, nullptr);
}

TEST_F(control, ConfigSetWithoutADriver) {
  // The descriptor belongs to no device the driver knows: no driver present.
  norwyn_ioctl_config_set_t req = {};
  snprintf(req.name, sizeof req.name, "auto_attach");
  EXPECT_EQ(uwyc_config_set(-1, &req, UWYC_CONFIG_QUIET), 0);
  EXPECT_EQ(uwyc_config_set(-1, &req, 0), EINVAL);
  EXPECT_TRUE(drv().calls().empty());
}

TEST_F(control, LockWrappersCarryThePid) {
  drv().add(0);
  uwyc_control_device *dev = uwyc_open_control_device_by_number(0, nullptr);
  ASSERT_NE(dev, nullptr);
  uint32_t holder = 0;
  EXPECT_EQ(uwyc_ioctl_lock_test(dev->fd, &holder), 0);
  EXPECT_EQ(uwyc_ioctl_lock_acquire(dev->fd), 0);
  EXPECT_EQ(uwyc_ioctl_lock_test(dev->fd, &holder), -1);
  EXPECT_EQ(errno, EBUSY);
  EXPECT_EQ(holder, (uint32_t)getpid());
  EXPECT_EQ(uwyc_ioctl_lock_acquire(dev->fd), -1);
  EXPECT_EQ(uwyc_ioctl_lock_release(dev->fd), 0);
  EXPECT_EQ(uwyc_ioctl_lock_release(dev->fd), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(uwyc_ioctl_lock_clear(dev->fd), 0);
  uint8_t state = 9;
  EXPECT_EQ(uwyc_beacon_on(dev->fd), 0);
  EXPECT_EQ(uwyc_beacon_get(dev->fd, &state), 0);
  EXPECT_EQ(state, 1);
  uwyc_close_control_device(dev, nullptr);
}

// Every wrapper issues the code of its request, and each code is the
// standard ioctl encoding of its direction, type, number and size.
TEST_F(control, WrapperCodesFollowTheStandardEncoding) {
  drv().add(0);
  uwyc_control_device *dev = uwyc_open_control_device_by_number(0, nullptr);
  ASSERT_NE(dev, nullptr);
  int fd = dev->fd;
  static uint8_t rec[20000];
  static uint8_t table[480];
  static uint16_t utable[480];
  const unsigned R = _IOC_READ, W = _IOC_WRITE, RW = _IOC_READ | _IOC_WRITE, N = _IOC_NONE;
  struct Case {
    const char *name;
    std::function<int()> call;
    uint32_t literal;
    unsigned dir;
    char type;
    unsigned nr, size;
  } cases[] = {
      {"uwyc_get_led_state", [&] { return uwyc_get_led_state(fd, (norwyn_ioctl_led_state_t *)rec); }, 0xc018682c, RW, 'h', 0x2c, 24},
      {"uwyc_get_format_capacity", [&] { return uwyc_get_format_capacity(fd, (norwyn_ioctl_format_capacity_t *)rec); }, 0x4010686e, W, 'h', 0x6e, 16},
      {"uwyc_lebmap_clear", [&] { return uwyc_lebmap_clear(fd); }, 0x00006893, N, 'h', 0x93, 0},
      {"uwyc_lebmap_persist", [&] { return uwyc_lebmap_persist(fd); }, 0x0000680f, N, 'h', 0x0f, 0},
      {"uwyc_get_smp_versions", [&] { return uwyc_get_smp_versions(fd, (norwyn_ioctl_smp_versions_t *)rec); }, 0x80186892, R, 'h', 0x92, 24},
      {"uwyc_get_board_info", [&] { return uwyc_get_board_info(fd, (norwyn_ioctl_board_info_t *)rec); }, 0x8080683f, R, 'h', 0x3f, 128},
      {"uwyc_get_timestamps", [&] { return uwyc_get_timestamps(fd, (norwyn_ioctl_timestamps_t *)rec); }, 0x80106874, R, 'h', 0x74, 16},
      {"uwyc_ioctl_nr8e", [&] { return uwyc_ioctl_nr8e(fd, (uwyc_record16_t *)rec); }, 0x4010688e, W, 'h', 0x8e, 16},
      {"uwyc_get_eb_details", [&] { return uwyc_get_eb_details(fd, (norwyn_ioctl_eb_details_t *)rec); }, 0x8010688d, R, 'h', 0x8d, 16},
      {"uwyc_set_erase_counts", [&] { return uwyc_set_erase_counts(fd, (norwyn_ioctl_erase_count_range_t *)rec); }, 0x40106889, W, 'h', 0x89, 16},
      {"uwyc_set_lifetime_ext", [&] { return uwyc_set_lifetime_ext(fd, (norwyn_ioctl_lifetime_ext_t *)rec); }, 0x40106885, W, 'h', 0x85, 16},
      {"uwyc_get_lifetime_ext", [&] { return uwyc_get_lifetime_ext(fd, (norwyn_ioctl_lifetime_ext_t *)rec); }, 0x80106884, R, 'h', 0x84, 16},
      {"uwyc_get_groomer_stats", [&] { return uwyc_get_groomer_stats(fd, (norwyn_ioctl_groomer_stats_t *)rec); }, 0x80306863, R, 'h', 0x63, 48},
      {"uwyc_set_active_history", [&] { return uwyc_set_active_history(fd, (norwyn_ioctl_active_history_t *)rec); }, 0x7e9c6899, W, 'h', 0x99, 16028},
      {"uwyc_get_active_history", [&] { return uwyc_get_active_history(fd, (norwyn_ioctl_active_history_t *)rec); }, 0xbe9c6898, R, 'h', 0x98, 16028},
      {"uwyc_get_nv_history", [&] { return uwyc_get_nv_history(fd, (norwyn_ioctl_nv_history_t *)rec); }, 0x80386838, R, 'h', 0x38, 56},
      {"uwyc_setpoint", [&] { return uwyc_setpoint(fd, (norwyn_ioctl_setpoint_t *)rec); }, 0xc0196834, RW, 'h', 0x34, 25},
      {"uwyc_get_usage_stats", [&] { return uwyc_get_usage_stats(fd, (norwyn_ioctl_usage_stats_t *)rec); }, 0xc058682b, RW, 'h', 0x2b, 88},
      {"uwyc_ioctl_w_fc", [&] { return uwyc_ioctl_w_fc(fd, (uwyc_record40_t *)rec); }, 0xc02877fc, RW, 'w', 0xfc, 40},
      {"uwyc_ioctl_w_fb", [&] { return uwyc_ioctl_w_fb(fd, (uwyc_record40_t *)rec); }, 0xc02877fb, RW, 'w', 0xfb, 40},
      {"uwyc_set_write_mode", [&] { return uwyc_set_write_mode(fd, (norwyn_ioctl_write_mode_t *)rec); }, 0x4028683e, W, 'h', 0x3e, 40},
      {"uwyc_get_throttling", [&] { return uwyc_get_throttling(fd, (norwyn_ioctl_write_mode_t *)rec); }, 0x80286828, R, 'h', 0x28, 40},
      {"uwyc_get_pci_resource", [&] { return uwyc_get_pci_resource(fd, (norwyn_ioctl_pci_resource_t *)rec); }, 0x8010681e, R, 'h', 0x1e, 16},
      {"uwyc_get_leb_counts", [&] { return uwyc_get_leb_counts(fd, (norwyn_ioctl_leb_counts_t *)rec); }, 0xc050681c, RW, 'h', 0x1c, 80},
      {"uwyc_get_sensor_table", [&] { return uwyc_get_sensor_table(fd, (norwyn_ioctl_sensor_table_t *)rec); }, 0xc2086812, RW, 'h', 0x12, 520},
      {"uwyc_get_pcie_errors", [&] { return uwyc_get_pcie_errors(fd, (norwyn_ioctl_pcie_errors_t *)rec); }, 0x80306862, R, 'h', 0x62, 48},
      {"uwyc_get_pcie_link", [&] { return uwyc_get_pcie_link(fd, (norwyn_ioctl_pcie_link_t *)rec); }, 0x80686861, R, 'h', 0x61, 104},
      {"uwyc_get_pci_info", [&] { return uwyc_get_pci_info(fd, (norwyn_ioctl_pci_info_t *)rec); }, 0x80186810, R, 'h', 0x10, 24},
      {"uwyc_get_sensors", [&] { return uwyc_get_sensors(fd, (norwyn_ioctl_sensors_t *)rec); }, 0x80486819, R, 'h', 0x19, 72},
      {"uwyc_get_nand_id", [&] { return uwyc_get_nand_id(fd, (norwyn_ioctl_nand_id_t *)rec); }, 0x8010681d, R, 'h', 0x1d, 16},
      {"uwyc_mid_query", [&] { return uwyc_mid_query(fd, (norwyn_ioctl_mid_request_t *)rec); }, 0x44206826, W, 'h', 0x26, 1056},
      {"uwyc_get_device_type", [&] { return uwyc_get_device_type(fd, (norwyn_ioctl_device_type_t *)rec); }, 0xc058681f, RW, 'h', 0x1f, 88},
      {"uwyc_get_unactivated_versions", [&] { return uwyc_get_unactivated_versions(fd, (norwyn_ioctl_unactivated_versions_t *)rec); }, 0x8010689d, R, 'h', 0x9d, 16},
      {"uwyc_get_fw_versions", [&] { return uwyc_get_fw_versions(fd, (norwyn_ioctl_fw_versions_t *)rec); }, 0x80186820, R, 'h', 0x20, 24},
      {"uwyc_get_api_version", [&] { return uwyc_get_api_version(fd, (norwyn_ioctl_api_version_t *)rec); }, 0x80086817, R, 'h', 0x17, 8},
      {"uwyc_vsu_get_usage", [&] { return uwyc_vsu_get_usage(fd, (norwyn_ioctl_vsu_usage_t *)rec); }, 0x801868ed, R, 'h', 0xed, 24},
      {"uwyc_vsu_clean", [&] { return uwyc_vsu_clean(fd, (norwyn_ioctl_vsu_id_t *)rec); }, 0xc00868ec, RW, 'h', 0xec, 8},
      {"uwyc_vsu_remove", [&] { return uwyc_vsu_remove(fd, (norwyn_ioctl_vsu_id_t *)rec); }, 0x400868e9, W, 'h', 0xe9, 8},
      {"uwyc_vsu_create", [&] { return uwyc_vsu_create(fd, (norwyn_ioctl_vsu_create_t *)rec); }, 0xc03868e8, RW, 'h', 0xe8, 56},
      {"uwyc_vsu_get_info", [&] { return uwyc_vsu_get_info(fd, (norwyn_ioctl_vsu_info_t *)rec); }, 0xc14868ea, RW, 'h', 0xea, 328},
      {"uwyc_vsu_lookup", [&] { return uwyc_vsu_lookup(fd, (norwyn_ioctl_vsu_lookup_t *)rec); }, 0xc01068eb, RW, 'h', 0xeb, 16},
      {"uwyc_get_nv_flags", [&] { return uwyc_get_nv_flags(fd, (norwyn_ioctl_nv_flags_t *)rec); }, 0x80086873, R, 'h', 0x73, 8},
      {"uwyc_format", [&] { return uwyc_format(fd, (norwyn_ioctl_format_t *)rec); }, 0xc038684b, RW, 'h', 0x4b, 56},
      {"uwyc_get_format_info", [&] { return uwyc_get_format_info(fd, (norwyn_ioctl_format_info_t *)rec); }, 0xc030684d, RW, 'h', 0x4d, 48},
      {"uwyc_get_capacity", [&] { return uwyc_get_capacity(fd, (norwyn_ioctl_capacity_t *)rec); }, 0xc038684a, RW, 'h', 0x4a, 56},
      {"uwyc_get_leb_erase_count", [&] { return uwyc_get_leb_erase_count(fd, (norwyn_ioctl_leb_erase_count_t *)rec); }, 0x80106888, R, 'h', 0x88, 16},
      {"uwyc_get_channel_count", [&] { return uwyc_get_channel_count(fd, (uint32_t *)rec); }, 0x80046800, R, 'h', 0x00, 4},
      {"uwyc_get_channel_geometry", [&] { return uwyc_get_channel_geometry(fd, 0, (norwyn_ioctl_channel_geometry_t *)rec); }, 0xc0f06801, RW, 'h', 0x01, 240},
      {"uwyc_get_device_info", [&] { return uwyc_get_device_info(fd, 0, (norwyn_ioctl_device_info_t *)rec); }, 0xc388681b, RW, 'h', 0x1b, 904},
      {"uwyc_get_state", [&] { return uwyc_get_state(fd, 0, (norwyn_ioctl_state_t *)rec); }, 0xc0286815, RW, 'h', 0x15, 40},
      {"uwyc_get_leb_state", [&] { return uwyc_get_leb_state(fd, 0, 0, 4) < 0 ? -1 : 0; }, 0xc0106872, RW, 'h', 0x72, 16},
      {"uwyc_get_leb_info", [&] { return uwyc_get_leb_info(fd, 0, 3, (norwyn_ioctl_leb_info_t *)rec); }, 0x40706805, W, 'h', 0x05, 112},
      {"uwyc_channel_has_ebmap", [&] { return uwyc_channel_has_ebmap(fd, 0); }, 0xc0086829, RW, 'h', 0x29, 8},
      {"uwyc_beacon_off", [&] { return uwyc_beacon_off(fd); }, 0xc0086811, RW, 'h', 0x11, 8},
      {"uwyc_ioctl_lock_clear", [&] { return uwyc_ioctl_lock_clear(fd); }, 0xc0086833, RW, 'h', 0x33, 8},
      {"uwyc_lebmap_hold", [&] { return uwyc_lebmap_hold(fd, 1); }, 0x40046806, W, 'h', 0x06, 4},
      {"uwyc_set_ecc_level", [&] { return uwyc_set_ecc_level(dev, 2); }, 0x4004680a, W, 'h', 0x0a, 4},
      {"uwyc_set_alarm_enables", [&] { return uwyc_set_alarm_enables(fd, 1); }, 0x40046839, W, 'h', 0x39, 4},
      {"uwyc_pcie_counters_dump", [&] { return uwyc_pcie_counters_dump(fd, 0); }, 0x00006808, N, 'h', 0x08, 0},
      {"uwyc_reload_mid", [&] { return uwyc_reload_mid(fd); }, 0x0000682a, N, 'h', 0x2a, 0},
      {"uwyc_mid_set", [&] { return uwyc_mid_set(fd, (norwyn_ioctl_mid_request_t *)rec); }, 0x44206827, W, 'h', 0x27, 1056},
      {"uwyc_get_version_string", [&] { return uwyc_get_version_string(fd, (char *)rec, 64); }, 0x84006816, R, 'h', 0x16, 1024},
      {"uwyc_get_driver_info", [&] { return uwyc_get_driver_info(fd, (norwyn_ioctl_driver_info_t *)rec); }, 0x84286832, R, 'h', 0x32, 1064},
      {"uwyc_get_write_governor", [&] { uwyc_write_governor g; return uwyc_get_write_governor(fd, &g); }, 0x80606886, R, 'h', 0x86, 96},
      {"uwyc_mel_add_ecc_event", [&] { return uwyc_mel_add_ecc_event(fd, 1, table, nullptr, 0); }, 0x43f86804, W, 'h', 0x04, 1016},
      {"uwyc_mel_add_user_failure", [&] { return uwyc_mel_add_user_failure(fd, "qor-frmt", "manual", 3, utable, nullptr, 1); }, 0x43f86804, W, 'h', 0x04, 1016},
      {"uwyc_config_enum_size", [&] { return uwyc_config_enum_size(fd, nullptr, nullptr); }, 0x80086835, R, 'h', 0x35, 8},
  };
  for (const Case &c : cases) {
    memset(rec, 0, sizeof rec);
    drv().clear_calls();
    EXPECT_EQ(c.call(), 0) << c.name;
    std::vector<fake::call> calls = drv().calls();
    ASSERT_EQ(calls.size(), 1u) << c.name;
    EXPECT_EQ(calls[0].code, c.literal) << c.name;
    EXPECT_EQ(c.literal, (uint32_t)_IOC(c.dir, c.type, c.nr, c.size)) << c.name;
  }
  uwyc_close_control_device(dev, nullptr);
}

TEST_F(control, EventRecordsCarryPayloadLocationAndFlag) {
  drv().add(0);
  uwyc_control_device *dev = uwyc_open_control_device_by_number(0, nullptr);
  ASSERT_NE(dev, nullptr);
  uint8_t mask[60] = {};
  mask[0] = 0x05;  // chips 0 and 2
  drv().clear_calls();
  ASSERT_EQ(uwyc_mel_add_user_failure_dev(dev, "qor-tool", "reason01", 0x1234, mask, nullptr, 1), 0);
  std::vector<fake::call> calls = drv().calls();
  ASSERT_EQ(calls.size(), 1u);
  const norwyn_ioctl_mel_event_t *ev = reinterpret_cast<const norwyn_ioctl_mel_event_t *>(calls[0].record.data());
  EXPECT_EQ(ev->eb, 0x1234u);
  EXPECT_EQ(ev->type, 5u);
  uint16_t t[480];
  memcpy(t, ev->data, sizeof t);
  EXPECT_EQ(t[0], 0x1234);
  EXPECT_EQ(t[1], 0xFFFF);
  EXPECT_EQ(t[2], 0x1234);
  EXPECT_EQ(t[479], 0xFFFF);
  EXPECT_EQ(ev->context[0], ~0ull);  // no location: two words of -1
  EXPECT_EQ(ev->context[1], 0u);
  EXPECT_EQ(memcmp(&ev->replacement[0], "qor-tool", 8), 0);
  EXPECT_EQ(memcmp(&ev->replacement[1], "reason01", 8), 0);
  EXPECT_EQ(ev->reserved1008[0], 1);

  drv().clear_calls();
  ASSERT_EQ(uwyc_mel_add_fpga_upset(dev->fd, 0x11, 0x22, 3, 4, 5, nullptr, 0), 0);
  calls = drv().calls();
  ev = reinterpret_cast<const norwyn_ioctl_mel_event_t *>(calls[0].record.data());
  uint64_t when;
  uint32_t counts[3];
  memcpy(&when, ev->data, 8);
  memcpy(counts, ev->data + 8, 12);
  EXPECT_EQ(when, 0x2200000011ull);
  EXPECT_EQ(counts[0], 3u);
  EXPECT_EQ(counts[2], 5u);
  uwyc_close_control_device(dev, nullptr);
}

}  // namespace
