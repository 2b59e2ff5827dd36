// The module host over a model card with a power management processor: the
// link learns its address at device start, the sensor, indicator and
// beacon codes answer, the running card's monitor fills its sensor table,
// and the stop report still counts no unmodelled register read.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <unistd.h>

#include "abi/control/control.h"
#include "host_process.h"
#include "lib/qor/uwyc_control.h"
#include "platform/client/wire_client.h"
#include "temp_root.h"

TEST(HostMonitor, SensorAndIndicatorCodesOverTheModel) {
  rux_test::temp_root root("host-monitor");
  rux_test::write_file(root.path("/cards/0/profile"), "board.pmp = 1\npmp.address = 4\npmp.port = 7\n");
  rux_test::host_process host;
  ASSERT_TRUE(host.start(rux_test::host_binary(), root.dir()));
  ASSERT_TRUE(host.wait_ready()) << host.log();
  EXPECT_NE(host.log().find(": PMP Address: 4 7"), std::string::npos) << host.log();
  // The identity came through the processor next to the card.
  EXPECT_NE(host.log().find("Board serial number is 1000001"), std::string::npos) << host.log();
  EXPECT_EQ(host.log().find("failed to load midprom data"), std::string::npos) << host.log();

  int reason = 0;
  uwyc_control_device *cd = uwyc_open_control_device("/dev/wyc0", &reason);
  ASSERT_NE(cd, nullptr) << reason << "\n" << host.log();
  int fd = cd->fd;

  norwyn_ioctl_sensors_t s;
  memset(&s, 0xEE, sizeof s);
  ASSERT_EQ(rux_dev_ioctl(fd, NORWYN_IOCTL_GET_SENSORS, &s), 0);
  EXPECT_EQ(s.reg510[0], 41350);
  EXPECT_EQ(s.reg514, 21845);
  EXPECT_EQ(s.reg518, 54613);
  EXPECT_EQ(s.core_temp_limit, 85u);
  EXPECT_EQ(s.nand_temp_limit, 83u);
  EXPECT_EQ(s.reserved68, 0u);

  // The default card's pipeline runs, so its monitor thread fills the
  // sensor table on its first pass; until then the table is empty.
  norwyn_ioctl_sensor_table_t t;
  for (int i = 0; i < 200; i++) {
    memset(&t, 0xEE, sizeof t);
    ASSERT_EQ(rux_dev_ioctl(fd, NORWYN_IOCTL_GET_SENSOR_TABLE, &t), 0);
    if (t.count != 0) break;
    usleep(50 * 1000);
  }
  EXPECT_GT(t.count, 0u);
  EXPECT_LE(t.count, uint32_t(NORWYN_SENSOR_TABLE_MAX));

  // The beacon turns the indicators on and reads back; the LED state code
  // reports what was applied.
  norwyn_ioctl_beacon_t b = {1, 0};
  ASSERT_EQ(rux_dev_ioctl(fd, NORWYN_IOCTL_BEACON, &b), 0);
  b = {2, 0};
  ASSERT_EQ(rux_dev_ioctl(fd, NORWYN_IOCTL_BEACON, &b), 0);
  EXPECT_EQ(b.request, 1u);
  norwyn_ioctl_led_state_t led;
  memset(&led, 0, sizeof led);
  ASSERT_EQ(rux_dev_ioctl(fd, NORWYN_IOCTL_GET_LED_STATE, &led), 0);
  EXPECT_EQ(led.states[0], 1u);
  EXPECT_EQ(led.states[1], 2u);
  EXPECT_EQ(led.driver_values[0], 50);
  b = {0, 0};
  ASSERT_EQ(rux_dev_ioctl(fd, NORWYN_IOCTL_BEACON, &b), 0);

  // History and alert codes need a running pipeline: the default card's
  // runs, so a set point query is answered.
  norwyn_ioctl_setpoint_t sp;
  memset(&sp, 0, sizeof sp);
  sp.kind = 2;
  sp.query_only = 1;
  EXPECT_EQ(rux_dev_ioctl(fd, NORWYN_IOCTL_SETPOINT, &sp), 0);

  int close_reason = 0;
  uwyc_close_control_device(cd, &close_reason);
  EXPECT_EQ(host.stop(), 0) << host.log();
  EXPECT_NE(host.log().find("card 0: 0 unmodelled register reads\n"), std::string::npos) << host.log();
}
