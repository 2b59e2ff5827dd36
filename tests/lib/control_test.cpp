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

// Runs one open attempt per row against device 0. Only API 63.5 together with release 3.2.11 is
// accepted: a lower minor (63.4), a higher major (64.5) and a differing last release number
// (3.2.12) all give QOR_ERRNO_API_MISMATCH. ENOTTY and EACCES come back unchanged as the reason,
// so a caller can tell a foreign or forbidden device from an incompatible one.
TEST_F(control, HandshakeMatrix) {
  // The first seven values configure the double, the last two are the expected outcome. An
  // open_errno of 0 injects no open failure, while enotty makes the double answer requests with
  // ENOTTY. The text in what is printed with a failed check to identify the row.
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
    // Device 0 is removed and added again, so each row works on a newly added device and not on
    // the one the row before has used.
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
    // Starts at -7, which no row expects. An open that left the reason unwritten would therefore
    // fail the comparison, even in the successful row, where 0 has to be stored.
    int reason = -7;
    uwyc_control_device *dev = uwyc_open_control_device_by_number(0, &reason);
    EXPECT_EQ(dev != nullptr, c.opens) << c.what;
    EXPECT_EQ(reason, c.reason) << c.what;
    if (dev) {
      EXPECT_EQ(uwyc_close_control_device(dev, nullptr), 0);
    }
    // Nothing loops: ENOTTY everywhere costs one request and one re-check.
    EXPECT_LE(drv().calls().size(), 3u) << c.what;
    // Checked outside the if, so it covers the failing rows too: a handshake that is refused after
    // the device node was opened must close that descriptor itself, because the caller gets no
    // handle to close.
    EXPECT_EQ(drv().open_descriptors(), 0) << c.what;
  }
}

// The three results build on each other, as cards are added and none is removed. With only card
// 255 the answer is 27, with a mismatching card 7 it is 29, and once card 3 matches it is 0. The
// order of the steps matters for that reason.
TEST_F(control, SdkInitReportsAbsentMismatchAndPresent) {
  qor_error_t err;
  // Nothing at all, and a card at number 255 is never looked at.
  drv().add(255);
  EXPECT_EQ(rux_sdk_init(RUX_INTERNAL_CALLER, &err), 27u);
  EXPECT_STREQ(err.message, "The driver is not loaded.");
  EXPECT_TRUE(rux::caller_is_internal());  // stored even without a driver
  EXPECT_FALSE(rux_driver_loaded());

  fake::device &d = drv().add(7);
  // Minor 4 in place of 5 is enough for a mismatch. The major and the release keep the values that
  // add() gives, which match, as card 3 shows below.
  d.api_minor = 4;
  EXPECT_EQ(rux_sdk_init(0, &err), 29u);
  EXPECT_STREQ(err.message, "API version mismatch between device(s) and the Norwyn driver.");
  // The caller flag follows the latest rux_sdk_init call, also when that call fails: this one
  // passed 0 and returned 29, yet the earlier internal mark is gone.
  EXPECT_FALSE(rux::caller_is_internal());

  // Card 7 still reports API 63.4 at this point. One matching card is enough for success, and the
  // mismatch of another card does not spoil the result.
  drv().add(3);
  EXPECT_EQ(rux_sdk_init(0, &err), 0u);
  EXPECT_EQ(err.code, 0u);
  EXPECT_TRUE(rux_driver_loaded());
  EXPECT_EQ(rux_sdk_fini(), 0u);
  // A second call with nothing left to shut down also returns 0, so callers need not track whether
  // they have already finished.
  EXPECT_EQ(rux_sdk_fini(), 0u);
  EXPECT_EQ(drv().open_descriptors(), 0);
}

// Follows what a failed request leaves in errno. ENOTTY is ambiguous, since it may mean an
// unsupported request or a different driver, so it triggers a version re-check that can replace it
// with QOR_ERRNO_API_MISMATCH. Other errors pass through untouched.
TEST_F(control, UnknownRequestKeepsEnottyUnlessTheRecheckFindsAMismatch) {
  drv().add(0);
  uwyc_control_device *dev = uwyc_open_control_device_by_number(0, nullptr);
  ASSERT_NE(dev, nullptr);
  uwyc_record16_t rec = {};
  // Drops the requests made by the open's own handshake. Without this the counts and positions
  // checked below would be off.
  drv().clear_calls();
  // Cleared first so that the ENOTTY seen afterwards must come from this call and not from an
  // earlier one.
  errno = 0;
  EXPECT_EQ(uwyc_ioctl_nr70(dev->fd, 1, 2, &rec), -1);
  EXPECT_EQ(errno, ENOTTY);
  // The unknown request, then the re-check's two requests.
  std::vector<uint32_t> codes = drv().codes_for(0);
  // An ASSERT and not an EXPECT, because the next lines index elements 1 and 2 and would read past
  // the end of a shorter list.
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
  // A count of 1 is the proof that no re-check ran: with one, the two version requests would
  // follow, as in the three codes above.
  EXPECT_EQ(drv().codes_for(0).size(), 1u);

  // The driver changed under us: the re-check tells a mismatch.
  drv().dev(0).api_major = 64;
  // The handle was opened while the driver still reported 63 and is not invalidated by the change.
  // The return value is -1 as before, so only errno separates a mismatch from a merely unknown
  // request.
  EXPECT_EQ(uwyc_ioctl_nr70(dev->fd, 1, 2, &rec), -1);
  EXPECT_EQ(errno, QOR_ERRNO_API_MISMATCH);

  // A channel without an answer is never "has a map".
  drv().dev(0).api_major = 63;
  drv().dev(0).fail[NORWYN_IOCTL_CHANNEL_HAS_EBMAP] = ENOTTY;
  // This wrapper does not use the usual 0 or -1. It returns 0 when the channel has a map, -2 when
  // it has none, and the positive errno when the request fails, here ENOTTY and further down EIO.
  // Testing only for a negative result would take a failure for an answer.
  EXPECT_EQ(uwyc_channel_has_ebmap(dev->fd, 0), ENOTTY);
  drv().dev(0).fail.erase(NORWYN_IOCTL_CHANNEL_HAS_EBMAP);
  EXPECT_EQ(uwyc_channel_has_ebmap(dev->fd, 0), 0);
  drv().dev(0).has_ebmap = 0;
  EXPECT_EQ(uwyc_channel_has_ebmap(dev->fd, 0), -2);
  drv().dev(0).fail[NORWYN_IOCTL_CHANNEL_HAS_EBMAP] = EIO;
  EXPECT_EQ(uwyc_channel_has_ebmap(dev->fd, 0), EIO);
  uwyc_close_control_device(dev, nullptr);
}

// Shows the ownership rule between a device handle and its channels: each open channel holds one
// reference, and the device cannot be closed until they are given back.
TEST_F(control, ChannelObjectsHoldTheHandleOpen) {
  drv().add(0);
  uwyc_control_device *dev = uwyc_open_control_device_by_number(0, nullptr);
  ASSERT_NE(dev, nullptr);
  uwyc_channel *ch = uwyc_channel_open(dev, 0);
  ASSERT_NE(ch, nullptr);
  // The count is 1 with one channel open, so the handle itself is not counted. A freshly opened
  // device without channels can be closed directly, as the other tests do.
  EXPECT_EQ(dev->refcount, 1);
  uint32_t eb_count;
  // The first four bytes of the stored geometry are copied out with memcpy, which needs neither
  // alignment nor a matching type at the source.
  memcpy(&eb_count, ch->geometry, 4);  // geometry byte 8 is the block count
  EXPECT_EQ(eb_count, 1024u);
  int error = 0;
  // The refused close changes nothing: it returns -1 with EBUSY, the descriptor stays open, and
  // both dev and ch remain usable for the calls that follow.
  EXPECT_EQ(uwyc_close_control_device(dev, &error), -1);
  EXPECT_EQ(error, EBUSY);
  EXPECT_EQ(drv().open_descriptors(), 1);
  EXPECT_EQ(uwyc_channel_get_leb_state(ch, 0, 10), 9);
  EXPECT_EQ(uwyc_channel_open(dev, 1), nullptr);  // geometry read fails
  // The failed open of channel 1 must leave no reference behind. If the count stayed at 2, closing
  // ch would bring it down only to 1 and the final close would fail with EBUSY.
  EXPECT_EQ(dev->refcount, 1);
  // Must come before the device is closed. It returns the last reference, after which the same
  // close call that failed above succeeds.
  uwyc_channel_close(ch);
  EXPECT_EQ(uwyc_close_control_device(dev, &error), 0);
  // A null handle is reported as -1 with EINVAL through the out parameter, distinct from the EBUSY
  // of a handle still in use.
  EXPECT_EQ(uwyc_close_control_device(nullptr, &error), -1);
  EXPECT_EQ(error, EINVAL);
}

TEST_F(control, VersionTextAndMismatchReport) {
  drv().add(0);
  uwyc_control_device *dev = uwyc_open_control_device_by_number(0, nullptr);
  ASSERT_NE(dev, nullptr);
  char buf[10];
  // Filling the buffer makes a missing terminator visible. The text takes indexes 0 to 7 of the 10
  // bytes, and if index 8 still held 'x' the string comparison would fail.
  memset(buf, 'x', sizeof buf);
  EXPECT_EQ(uwyc_get_version_string(dev->fd, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "3.2.11.1");  // at most length - 2 characters
  drv().dev(0).fail[NORWYN_IOCTL_GET_VERSION_STRING] = EIO;
  char big[64];
  // On failure the buffer is still filled with a readable fallback text. Code that wants to know
  // whether the version is real has to look at the return value, not at the text.
  EXPECT_EQ(uwyc_get_version_string(dev->fd, big, sizeof big), -1);
  EXPECT_STREQ(big, "No version info provided");
  drv().dev(0).fail.clear();
  uwyc_close_control_device(dev, nullptr);

  // The report names the other driver's release even though its
  // handshake fails.
  drv().dev(0).api_major = 64;
  drv().dev(0).version = "4.0.1.77 other@abc";
  fflush(stderr);
  // A writable array and not a string literal, because mkstemp replaces the six X characters in
  // place. The resulting name is needed again for unlink.
  char path[] = "/tmp/h7-report-XXXXXX";
  int fd = mkstemp(path);
  // Keeps a second descriptor for the real stderr, since the dup2 on the next line closes
  // descriptor 2 before reusing it. Without the copy stderr could not be restored.
  int saved = dup(2);
  dup2(fd, 2);
  uwyc_report_driver_mismatch("qor-proc");
  // Has to happen before descriptor 2 is restored. Text still buffered at that moment would go to
  // the real stderr and be absent from the file.
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::string text(4096, '\0');
  // Reads from an explicit offset of 0. After dup2 both descriptors share one file position, which
  // stands behind the text just written, so a plain read would find nothing.
  ssize_t n = pread(fd, &text[0], text.size(), 0);
  // A failed read returns -1, which would become a huge size if cast directly. It is turned into
  // an empty string, so the comparison below fails in an orderly way.
  text.resize(n > 0 ? (size_t)n : 0);
  close(fd);
  unlink(path);
  EXPECT_EQ(text,
            "Error: This version of qor-proc is not compatible with the running driver.\n"
            "Please install a qor-proc that matches the driver's version.\n"
            "qor-proc version: 3.2.11\n"
            "RUX driver version: 4.0.1\n");
}

// Covers both ends of the fetch: a log larger than the first attempt can take is fetched by one
// larger retry, while an error that asks for no more room ends in a null result and a message, not
// in endless retries.
TEST_F(control, EventLogFetchGrowsOnceOrGivesUp) {
  drv().add(0);
  uwyc_control_device *dev = uwyc_open_control_device_by_number(0, nullptr);
  ASSERT_NE(dev, nullptr);
  std::vector<uint8_t> log(200000, 0xA5);
  // The log carries its own total length in its first four bytes, so 200000 is written over the
  // filler there. The remaining bytes stay 0xA5, which lets the memcmp below notice a truncated or
  // shifted copy.
  uint32_t len = (uint32_t)log.size();
  memcpy(log.data(), &len, 4);
  drv().dev(0).mel = log;
  drv().clear_calls();
  void *got = uwyc_mel_get_log(dev->fd);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(memcmp(got, log.data(), log.size()), 0);
  EXPECT_EQ(drv().codes_for(0).size(), 2u);  // one retry with the size asked for
  // The buffer belongs to the caller after a successful fetch and is given back through the
  // matching free function.
  uwyc_mel_free_log(got);

  drv().dev(0).mel_needed_override = 8;  // keeps failing without asking for more
  testing::internal::CaptureStderr();
  EXPECT_EQ(uwyc_mel_get_log(dev->fd), nullptr);
  // The message shows the raw ioctl result, -1, followed by errno in parentheses; 28 is ENOSPC on
  // Linux. The whole text is compared, so a changed wording breaks this test.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "unexpected NORWYN_IOCTL_QUERY_MEL result -1 (28).\n");
  uwyc_close_control_device(dev, nullptr);
}

TEST_F(control, ConfigSetWithoutADriver) {
  // The descriptor belongs to no device the driver knows: no driver present.
  norwyn_ioctl_config_set_t req = {};
  snprintf(req.name, sizeof req.name, "auto_attach");
  // The same missing driver gives two results: with UWYC_CONFIG_QUIET it counts as success,
  // without the flag it is EINVAL, returned directly and not as -1.
  EXPECT_EQ(uwyc_config_set(-1, &req, UWYC_CONFIG_QUIET), 0);
  EXPECT_EQ(uwyc_config_set(-1, &req, 0), EINVAL);
  // Both answers are decided before any request is sent, so the double has recorded nothing.
  EXPECT_TRUE(drv().calls().empty());
}

// Walks the lock through free, held and free again. The order is essential, because each expected
// result depends on the state left by the calls before it.
TEST_F(control, LockWrappersCarryThePid) {
  drv().add(0);
  uwyc_control_device *dev = uwyc_open_control_device_by_number(0, nullptr);
  ASSERT_NE(dev, nullptr);
  uint32_t holder = 0;
  EXPECT_EQ(uwyc_ioctl_lock_test(dev->fd, &holder), 0);
  EXPECT_EQ(uwyc_ioctl_lock_acquire(dev->fd), 0);
  EXPECT_EQ(uwyc_ioctl_lock_test(dev->fd, &holder), -1);
  EXPECT_EQ(errno, EBUSY);
  // The failed test still fills in the holder. It is this process, which shows that the acquire
  // wrapper passed the caller's pid to the driver.
  EXPECT_EQ(holder, (uint32_t)getpid());
  // The lock is not recursive: a second acquire fails even though the same process already holds
  // it.
  EXPECT_EQ(uwyc_ioctl_lock_acquire(dev->fd), -1);
  EXPECT_EQ(uwyc_ioctl_lock_release(dev->fd), 0);
  // Releasing a lock that nobody holds is an error with EINVAL, whereas the clear below succeeds
  // in that same state.
  EXPECT_EQ(uwyc_ioctl_lock_release(dev->fd), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(uwyc_ioctl_lock_clear(dev->fd), 0);
  // Starts at 9 so that the 1 expected after switching the beacon on must have been written by
  // uwyc_beacon_get.
  uint8_t state = 9;
  EXPECT_EQ(uwyc_beacon_on(dev->fd), 0);
  EXPECT_EQ(uwyc_beacon_get(dev->fd, &state), 0);
  EXPECT_EQ(state, 1);
  uwyc_close_control_device(dev, nullptr);
}

// Every wrapper issues the code of its request in the standard ioctl
// encoding (the codes' wire values are checked with the shared interface).
TEST_F(control, WrapperCodesFollowTheStandardEncoding) {
  drv().add(0);
  uwyc_control_device *dev = uwyc_open_control_device_by_number(0, nullptr);
  ASSERT_NE(dev, nullptr);
  int fd = dev->fd;
  // One scratch area serves as the record of nearly all wrappers through casts. It has to be at
  // least as large as the biggest record; the size field of the common Linux ioctl encoding has 14
  // bits and so ends at 16383, below these 20000 bytes.
  static uint8_t rec[20000];
  static uint8_t table[480];
  static uint16_t utable[480];
  // Each row pairs a call with the one request code it must send; a new wrapper is covered by
  // adding a row. The closures return 0 for success. uwyc_get_leb_state answers with a state, so
  // its row turns every non-negative answer into 0. Closures capture by reference, which is fine
  // while they run inside this test.
  struct Case {
    const char *name;
    std::function<int()> call;
    uint32_t code;
  } cases[] = {
      {"uwyc_get_led_state", [&] { return uwyc_get_led_state(fd, (norwyn_ioctl_led_state_t *)rec); }, NORWYN_IOCTL_GET_LED_STATE},
      {"uwyc_get_format_capacity", [&] { return uwyc_get_format_capacity(fd, (norwyn_ioctl_format_capacity_t *)rec); }, NORWYN_IOCTL_GET_FORMAT_CAPACITY},
      {"uwyc_lebmap_clear", [&] { return uwyc_lebmap_clear(fd); }, NORWYN_IOCTL_LEBMAP_CLEAR},
      {"uwyc_lebmap_persist", [&] { return uwyc_lebmap_persist(fd); }, NORWYN_IOCTL_LEBMAP_PERSIST},
      {"uwyc_get_smp_versions", [&] { return uwyc_get_smp_versions(fd, (norwyn_ioctl_smp_versions_t *)rec); }, NORWYN_IOCTL_GET_SMP_VERSIONS},
      {"uwyc_get_board_info", [&] { return uwyc_get_board_info(fd, (norwyn_ioctl_board_info_t *)rec); }, NORWYN_IOCTL_GET_BOARD_INFO},
      {"uwyc_get_timestamps", [&] { return uwyc_get_timestamps(fd, (norwyn_ioctl_timestamps_t *)rec); }, NORWYN_IOCTL_GET_TIMESTAMPS},
      {"uwyc_ioctl_nr8e", [&] { return uwyc_ioctl_nr8e(fd, (uwyc_record16_t *)rec); }, NORWYN_IOCTL_NR8E},
      {"uwyc_get_eb_details", [&] { return uwyc_get_eb_details(fd, (norwyn_ioctl_eb_details_t *)rec); }, NORWYN_IOCTL_GET_EB_DETAILS},
      {"uwyc_set_erase_counts", [&] { return uwyc_set_erase_counts(fd, (norwyn_ioctl_erase_count_range_t *)rec); }, NORWYN_IOCTL_SET_ERASE_COUNTS},
      {"uwyc_set_lifetime_ext", [&] { return uwyc_set_lifetime_ext(fd, (norwyn_ioctl_lifetime_ext_t *)rec); }, NORWYN_IOCTL_SET_LIFETIME_EXT},
      {"uwyc_get_lifetime_ext", [&] { return uwyc_get_lifetime_ext(fd, (norwyn_ioctl_lifetime_ext_t *)rec); }, NORWYN_IOCTL_GET_LIFETIME_EXT},
      {"uwyc_get_groomer_stats", [&] { return uwyc_get_groomer_stats(fd, (norwyn_ioctl_groomer_stats_t *)rec); }, NORWYN_IOCTL_GET_GROOMER_STATS},
      {"uwyc_set_active_history", [&] { return uwyc_set_active_history(fd, (norwyn_ioctl_active_history_t *)rec); }, NORWYN_IOCTL_SET_ACTIVE_HISTORY},
      {"uwyc_get_active_history", [&] { return uwyc_get_active_history(fd, (norwyn_ioctl_active_history_t *)rec); }, NORWYN_IOCTL_GET_ACTIVE_HISTORY},
      {"uwyc_get_nv_history", [&] { return uwyc_get_nv_history(fd, (norwyn_ioctl_nv_history_t *)rec); }, NORWYN_IOCTL_GET_NV_HISTORY},
      {"uwyc_setpoint", [&] { return uwyc_setpoint(fd, (norwyn_ioctl_setpoint_t *)rec); }, NORWYN_IOCTL_SETPOINT},
      {"uwyc_get_usage_stats", [&] { return uwyc_get_usage_stats(fd, (norwyn_ioctl_usage_stats_t *)rec); }, NORWYN_IOCTL_GET_USAGE_STATS},
      {"uwyc_ioctl_w_fc", [&] { return uwyc_ioctl_w_fc(fd, (uwyc_record40_t *)rec); }, NORWYN_IOCTL_W_FC},
      {"uwyc_ioctl_w_fb", [&] { return uwyc_ioctl_w_fb(fd, (uwyc_record40_t *)rec); }, NORWYN_IOCTL_W_FB},
      {"uwyc_set_write_mode", [&] { return uwyc_set_write_mode(fd, (norwyn_ioctl_write_mode_t *)rec); }, NORWYN_IOCTL_SET_WRITE_MODE},
      {"uwyc_get_throttling", [&] { return uwyc_get_throttling(fd, (norwyn_ioctl_write_mode_t *)rec); }, NORWYN_IOCTL_GET_THROTTLING},
      {"uwyc_get_pci_resource", [&] { return uwyc_get_pci_resource(fd, (norwyn_ioctl_pci_resource_t *)rec); }, NORWYN_IOCTL_GET_PCI_RESOURCE},
      {"uwyc_get_leb_counts", [&] { return uwyc_get_leb_counts(fd, (norwyn_ioctl_leb_counts_t *)rec); }, NORWYN_IOCTL_GET_LEB_COUNTS},
      {"uwyc_get_sensor_table", [&] { return uwyc_get_sensor_table(fd, (norwyn_ioctl_sensor_table_t *)rec); }, NORWYN_IOCTL_GET_SENSOR_TABLE},
      {"uwyc_get_pcie_errors", [&] { return uwyc_get_pcie_errors(fd, (norwyn_ioctl_pcie_errors_t *)rec); }, NORWYN_IOCTL_GET_PCIE_ERRORS},
      {"uwyc_get_pcie_link", [&] { return uwyc_get_pcie_link(fd, (norwyn_ioctl_pcie_link_t *)rec); }, NORWYN_IOCTL_GET_PCIE_LINK},
      {"uwyc_get_pci_info", [&] { return uwyc_get_pci_info(fd, (norwyn_ioctl_pci_info_t *)rec); }, NORWYN_IOCTL_GET_PCI_INFO},
      {"uwyc_get_sensors", [&] { return uwyc_get_sensors(fd, (norwyn_ioctl_sensors_t *)rec); }, NORWYN_IOCTL_GET_SENSORS},
      {"uwyc_get_nand_id", [&] { return uwyc_get_nand_id(fd, (norwyn_ioctl_nand_id_t *)rec); }, NORWYN_IOCTL_GET_NAND_ID},
      {"uwyc_mid_query", [&] { return uwyc_mid_query(fd, (norwyn_ioctl_mid_request_t *)rec); }, NORWYN_IOCTL_MID_QUERY},
      {"uwyc_get_device_type", [&] { return uwyc_get_device_type(fd, (norwyn_ioctl_device_type_t *)rec); }, NORWYN_IOCTL_GET_DEVICE_TYPE},
      {"uwyc_get_unactivated_versions", [&] { return uwyc_get_unactivated_versions(fd, (norwyn_ioctl_unactivated_versions_t *)rec); }, NORWYN_IOCTL_GET_UNACTIVATED_VERSIONS},
      {"uwyc_get_fw_versions", [&] { return uwyc_get_fw_versions(fd, (norwyn_ioctl_fw_versions_t *)rec); }, NORWYN_IOCTL_GET_FW_VERSIONS},
      {"uwyc_get_api_version", [&] { return uwyc_get_api_version(fd, (norwyn_ioctl_api_version_t *)rec); }, NORWYN_IOCTL_GET_API_VERSION},
      {"uwyc_vsu_get_usage", [&] { return uwyc_vsu_get_usage(fd, (norwyn_ioctl_vsu_usage_t *)rec); }, NORWYN_IOCTL_VSU_GET_USAGE},
      {"uwyc_vsu_clean", [&] { return uwyc_vsu_clean(fd, (norwyn_ioctl_vsu_id_t *)rec); }, NORWYN_IOCTL_VSU_CLEAN},
      {"uwyc_vsu_remove", [&] { return uwyc_vsu_remove(fd, (norwyn_ioctl_vsu_id_t *)rec); }, NORWYN_IOCTL_VSU_REMOVE},
      {"uwyc_vsu_create", [&] { return uwyc_vsu_create(fd, (norwyn_ioctl_vsu_create_t *)rec); }, NORWYN_IOCTL_VSU_CREATE},
      {"uwyc_vsu_get_info", [&] { return uwyc_vsu_get_info(fd, (norwyn_ioctl_vsu_info_t *)rec); }, NORWYN_IOCTL_VSU_GET_INFO},
      {"uwyc_vsu_lookup", [&] { return uwyc_vsu_lookup(fd, (norwyn_ioctl_vsu_lookup_t *)rec); }, NORWYN_IOCTL_VSU_LOOKUP},
      {"uwyc_get_nv_flags", [&] { return uwyc_get_nv_flags(fd, (norwyn_ioctl_nv_flags_t *)rec); }, NORWYN_IOCTL_GET_NV_FLAGS},
      {"uwyc_format", [&] { return uwyc_format(fd, (norwyn_ioctl_format_t *)rec); }, NORWYN_IOCTL_FORMAT},
      {"uwyc_get_format_info", [&] { return uwyc_get_format_info(fd, (norwyn_ioctl_format_info_t *)rec); }, NORWYN_IOCTL_GET_FORMAT_INFO},
      {"uwyc_get_capacity", [&] { return uwyc_get_capacity(fd, (norwyn_ioctl_capacity_t *)rec); }, NORWYN_IOCTL_GET_CAPACITY},
      {"uwyc_get_leb_erase_count", [&] { return uwyc_get_leb_erase_count(fd, (norwyn_ioctl_leb_erase_count_t *)rec); }, NORWYN_IOCTL_GET_LEB_ERASE_COUNT},
      {"uwyc_get_channel_count", [&] { return uwyc_get_channel_count(fd, (uint32_t *)rec); }, NORWYN_IOCTL_GET_CHANNEL_COUNT},
      {"uwyc_get_channel_geometry", [&] { return uwyc_get_channel_geometry(fd, 0, (norwyn_ioctl_channel_geometry_t *)rec); }, NORWYN_IOCTL_GET_CHANNEL_GEOMETRY},
      {"uwyc_get_device_info", [&] { return uwyc_get_device_info(fd, 0, (norwyn_ioctl_device_info_t *)rec); }, NORWYN_IOCTL_GET_DEVICE_INFO},
      {"uwyc_get_state", [&] { return uwyc_get_state(fd, 0, (norwyn_ioctl_state_t *)rec); }, NORWYN_IOCTL_GET_STATE},
      {"uwyc_get_leb_state", [&] { return uwyc_get_leb_state(fd, 0, 0, 4) < 0 ? -1 : 0; }, NORWYN_IOCTL_GET_LEB_STATE},
      {"uwyc_get_leb_info", [&] { return uwyc_get_leb_info(fd, 0, 3, (norwyn_ioctl_leb_info_t *)rec); }, NORWYN_IOCTL_GET_LEB_INFO},
      {"uwyc_channel_has_ebmap", [&] { return uwyc_channel_has_ebmap(fd, 0); }, NORWYN_IOCTL_CHANNEL_HAS_EBMAP},
      {"uwyc_beacon_off", [&] { return uwyc_beacon_off(fd); }, NORWYN_IOCTL_BEACON},
      {"uwyc_ioctl_lock_clear", [&] { return uwyc_ioctl_lock_clear(fd); }, NORWYN_IOCTL_LOCK},
      {"uwyc_lebmap_hold", [&] { return uwyc_lebmap_hold(fd, 1); }, NORWYN_IOCTL_LEBMAP_HOLD},
      {"uwyc_set_ecc_level", [&] { return uwyc_set_ecc_level(dev, 2); }, NORWYN_IOCTL_SET_ECC_LEVEL},
      {"uwyc_set_alarm_enables", [&] { return uwyc_set_alarm_enables(fd, 1); }, NORWYN_IOCTL_SET_ALARM_ENABLES},
      {"uwyc_pcie_counters_dump", [&] { return uwyc_pcie_counters_dump(fd, 0); }, NORWYN_IOCTL_PCIE_COUNTERS_DUMP},
      {"uwyc_reload_mid", [&] { return uwyc_reload_mid(fd); }, NORWYN_IOCTL_RELOAD_MID},
      {"uwyc_mid_set", [&] { return uwyc_mid_set(fd, (norwyn_ioctl_mid_request_t *)rec); }, NORWYN_IOCTL_MID_SET},
      {"uwyc_get_version_string", [&] { return uwyc_get_version_string(fd, (char *)rec, 64); }, NORWYN_IOCTL_GET_VERSION_STRING},
      {"uwyc_get_driver_info", [&] { return uwyc_get_driver_info(fd, (norwyn_ioctl_driver_info_t *)rec); }, NORWYN_IOCTL_GET_DRIVER_INFO},
      {"uwyc_get_write_governor", [&] { uwyc_write_governor g; return uwyc_get_write_governor(fd, &g); }, NORWYN_IOCTL_GET_WRITE_GOVERNOR},
      {"uwyc_mel_add_ecc_event", [&] { return uwyc_mel_add_ecc_event(fd, 1, table, nullptr, 0); }, NORWYN_IOCTL_MEL_ADD_EVENT},
      {"uwyc_mel_add_user_failure", [&] { return uwyc_mel_add_user_failure(fd, "qor-frmt", "manual", 3, utable, nullptr, 1); }, NORWYN_IOCTL_MEL_ADD_EVENT},
      {"uwyc_config_enum_size", [&] { return uwyc_config_enum_size(fd, nullptr, nullptr); }, NORWYN_IOCTL_CONFIG_ENUM_SIZE},
  };
  for (const Case &c : cases) {
    // The record is shared, so whatever one wrapper received would otherwise be the input of the
    // next row.
    memset(rec, 0, sizeof rec);
    drv().clear_calls();
    EXPECT_EQ(c.call(), 0) << c.name;
    std::vector<fake::call> calls = drv().calls();
    // Exactly one request per wrapper: a successful call causes no re-check and no hidden extra
    // query. It is an ASSERT because calls[0] is read next.
    ASSERT_EQ(calls.size(), 1u) << c.name;
    const uint32_t sent = calls[0].code;
    EXPECT_EQ(sent, c.code) << c.name;
    EXPECT_EQ(sent, (uint32_t)_IOC(_IOC_DIR(sent), _IOC_TYPE(sent), _IOC_NR(sent), _IOC_SIZE(sent))) << c.name;
    EXPECT_TRUE(_IOC_TYPE(sent) == 'h' || _IOC_TYPE(sent) == 'w') << c.name;
  }
  uwyc_close_control_device(dev, nullptr);
}

// Looks at the raw record that reached the driver, not at return values, to pin down where the
// wrappers put block, type, chip table, location, texts and flag.
TEST_F(control, EventRecordsCarryPayloadLocationAndFlag) {
  drv().add(0);
  uwyc_control_device *dev = uwyc_open_control_device_by_number(0, nullptr);
  ASSERT_NE(dev, nullptr);
  // The mask has one bit per chip: 60 bytes give 480 bits, matching the 480 entries of the table
  // read back below. 0x05 is binary 101, hence bits 0 and 2.
  uint8_t mask[60] = {};
  mask[0] = 0x05;  // chips 0 and 2
  drv().clear_calls();
  ASSERT_EQ(uwyc_mel_add_user_failure_dev(dev, "qor-tool", "reason01", 0x1234, mask, nullptr, 1), 0);
  std::vector<fake::call> calls = drv().calls();
  ASSERT_EQ(calls.size(), 1u);
  // Points into the storage of calls, so it is valid only until that vector is assigned again. The
  // second half of the test has to derive it anew for this reason.
  const norwyn_ioctl_mel_event_t *ev = reinterpret_cast<const norwyn_ioctl_mel_event_t *>(calls[0].record.data());
  EXPECT_EQ(ev->eb, 0x1234u);
  EXPECT_EQ(ev->type, 5u);
  uint16_t t[480];
  memcpy(t, ev->data, sizeof t);
  // The wrapper expands the mask into one 16-bit entry per chip: the block number 0x1234 where the
  // bit is set, 0xFFFF where it is not. Entries 0 and 2 are therefore filled, and entry 1 and the
  // last one, 479, are not.
  EXPECT_EQ(t[0], 0x1234);
  EXPECT_EQ(t[1], 0xFFFF);
  EXPECT_EQ(t[2], 0x1234);
  EXPECT_EQ(t[479], 0xFFFF);
  EXPECT_EQ(ev->context[0], ~0ull);  // no location: two words of -1
  EXPECT_EQ(ev->context[1], 0u);
  // Both texts are exactly eight characters long and are compared over eight bytes, with no
  // terminator expected in the record.
  EXPECT_EQ(memcmp(&ev->replacement[0], "qor-tool", 8), 0);
  EXPECT_EQ(memcmp(&ev->replacement[1], "reason01", 8), 0);
  // This is the last argument of the call, the 1 passed after the null location.
  EXPECT_EQ(ev->reserved1008[0], 1);

  drv().clear_calls();
  ASSERT_EQ(uwyc_mel_add_fpga_upset(dev->fd, 0x11, 0x22, 3, 4, 5, nullptr, 0), 0);
  calls = drv().calls();
  ev = reinterpret_cast<const norwyn_ioctl_mel_event_t *>(calls[0].record.data());
  uint64_t when;
  uint32_t counts[3];
  memcpy(&when, ev->data, 8);
  memcpy(counts, ev->data + 8, 12);
  // The time is passed as two 32-bit halves, low half first: 0x11 and 0x22 combine to 0x22 shifted
  // left by 32 bits plus 0x11, which is 0x2200000011. The three counts 3, 4 and 5 follow from byte
  // 8 of the payload.
  EXPECT_EQ(when, 0x2200000011ull);
  EXPECT_EQ(counts[0], 3u);
  EXPECT_EQ(counts[2], 5u);
  uwyc_close_control_device(dev, nullptr);
}

}  // namespace
