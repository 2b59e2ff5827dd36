// The card monitor's sensor caches, the "sensors" text and the sensor and
// alert services, against the model card (board sensors or the PMP).
#include <gtest/gtest.h>

#include <string>

#include "monitor_card.h"
#include "kernel/brellan/card/brellan_pipeline_state.h"
#include "kernel/brellan/monitor/brellan_monitor_services.h"
#include "kernel/brellan/monitor/brellan_sensors.h"
#include "kernel/brellan/monitor/brellan_smp.h"
#include "kernel/brellan/monitor/brellan_thermal.h"
#include "cardsim/monitor/sysmon_alerts.h"
#include "kernel/core/kqor_info.h"
#include "kernel/port/shim/kqor_time.h"
#include "platform/clock.h"
#include "platform/klog.h"

namespace {

// A PmpCard with the pipeline and monitor state that the sensor code works on, but without the
// monitor thread: tests refresh or poll by hand. With pmp false the readings come from the board's
// own sensor chips.
struct SensorCard : PmpCard {
  explicit SensorCard(bool pmp) : PmpCard(pmp_profile("1", pmp)) {
    // EXPECT is used throughout, because gtest's ASSERT macros return from the function and cannot
    // be used in a constructor.
    EXPECT_EQ(brellan_pipeline_init_state(pl()), 0);
    qor_transition_state(&pl()->channel_state, NORWYN_CHANNEL_RUNNING, 0);
    norwyn_init_spin(&dev->event_lock, "norwyn_event");
    kqor_poll_init(&dev->poll_queue);
    norwyn_init_spin(&pl()->exit_lock, "qor_exit_lk");
    norwyn_condvar_init(&pl()->exit_cv, "qor_exit_cv");
    if (pmp) {
      EXPECT_EQ(vart_link_init(dev), 0);
    }
    // This has to come before the first use of dev->smp, and use_pmp must be set before the node
    // info is loaded and the caches are made.
    EXPECT_EQ(brellan_monitor_state_init(dev), 0);
    dev->smp->use_pmp = pmp;
    if (pmp) brellan_smp_load_node_info(dev);
    brellan_smp_alloc_caches(dev);
  }
  ~SensorCard() {
    // Teardown runs in reverse, caches before the monitor state. The link is closed last, by the
    // PmpCard destructor.
    brellan_smp_free_caches(dev);
    brellan_monitor_state_free(dev);
    norwyn_condvar_destroy(&pl()->exit_cv);
    norwyn_destroy_spin(&pl()->exit_lock);
    kqor_poll_destroy(&dev->poll_queue);
    brellan_pipeline_free_state(pl());
  }
  std::string text() {
    char buf[4096];
    kqor_info_data *h = nullptr;
    EXPECT_EQ(kqor_info_alloc_data_handle(nullptr, buf, sizeof buf, &h), 0);
    brellan_smp_sensors_show(dev, 256, h);
    // The string is cut to the bytes used and copied before the handle is freed.
    std::string out(buf, h->used);
    kqor_info_free_data_handle(h);
    return out;
  }
};

const char kHeader[] = "Node       ID   Name             Units    Value\n";

}  // namespace

TEST(Sensors, BoardSourcesText) {
  SensorCard m(false);
  auto &regs = m.i2c->power_monitor()->regs;
  regs[4] = 24068;  // 12,034 mV
  regs[6] = 2048;   // 2,500 mA
  brellan_smp_refresh(m.dev);
  EXPECT_EQ(m.text(), std::string(kHeader) +
                          "controller 0x80 board            deg_C    35.0  \n"
                          "fpga       0x8c junction         deg_C    44.6  \n"
                          "adapter    0x1d 12.0V            volts    12.034\n"
                          "adapter    0x1e 12.0V            amps      2.500\n");
  // Tenths of a degree; the _c variant below gives whole degrees.
  EXPECT_EQ(brellan_get_board_temp(m.dev), 350);
  EXPECT_EQ(brellan_get_board_temp_c(m.dev), 35);
  EXPECT_EQ(brellan_get_min_temp(m.dev), 350);
  EXPECT_EQ(brellan_get_nand_temp_avg(m.dev), 0);  // no NAND sensors

  // A temperature microcontroller on source 0 replaces the sensor chip.
  m.dev->smp->temp_mcu[0] = 0x88;
  m.i2c->sensor_mcu(0x88)->temperatures = {{128, 301}, {137, 455}, {138, 0}};
  brellan_smp_refresh(m.dev);
  // The zero reading of sensor 138 is left out: 455 alone gives 45 whole degrees, whereas counting
  // the zero would give 22. The maximum stays in tenths.
  EXPECT_EQ(brellan_get_nand_temp_avg(m.dev), 45);
  EXPECT_EQ(brellan_get_nand_temp_max(m.dev), 455);
  // Values move with the model.
  m.i2c->temp_sensor()->regs[0] = 40;
  // Clearing the address hands source 0 back to the sensor chip, whose register value of 40 then
  // reads as 400 tenths.
  m.dev->smp->temp_mcu[0] = 0;
  brellan_smp_refresh(m.dev);
  EXPECT_EQ(brellan_get_board_temp(m.dev), 400);
}

TEST(Sensors, ProcessorSourcesText) {
  SensorCard m(true);
  brellan_smp_refresh(m.dev);
  EXPECT_EQ(m.text(), std::string(kHeader) +
                          "controller 0x80 board            deg_C    35.0  \n"
                          "controller 0x89 NAND_0           deg_C    45.0  \n"
                          "controller 0x1d 12.0V            volts    12.000\n"
                          "controller 0x1e 12.0V            amps      2.500\n"
                          "controller 0x1f 12.0V_ext        volts    12.000\n"
                          "controller 0x00 fan0             rpm    3000.0  \n");
  // A space that answers bytes that are not whole records clears its slot.
  m.pmp->space({1}, 9).resize(254, 0);
  // Records are five bytes long, and 254 bytes make 50 records with 4 bytes left over.
  brellan_smp_refresh(m.dev);
  brellan_smp_cursor c;
  brellan_smp_cursor_reset(&c);
  EXPECT_EQ(brellan_smp_temp_sensor_next(m.dev, &c, nullptr, nullptr, nullptr), 0);
  brellan_smp_cursor_reset(&c);
  // Power sensors have a slot of their own and survive the bad temperature answer.
  EXPECT_EQ(brellan_smp_power_sensor_next(m.dev, &c, nullptr, nullptr, nullptr), 1);
  // Board power through the PMPs above the card.
  uint32_t mw = 0;
  EXPECT_EQ(brellan_svc_pmp_power(m.dev, &mw), 0);
  // 12.000 V times 2.5 A is 30 W.
  EXPECT_EQ(mw, 30000u);
}

TEST(Sensors, ImplausibleNandSensorsAreDisabledOnce) {
  SensorCard m(true);
  m.pmp->set_record({1}, 9, 137, 995);
  m.pmp->set_record({1}, 9, 138, 420);
  m.pmp->set_record({1}, 9, 139, 999);
  m.pmp->set_record({1}, 9, 141, 1200);  // not one of the checked sensors
  brellan_smp_refresh(m.dev);
  uint64_t mark = platform_klog_mark();
  brellan_smp_check_invalid_sensors(m.dev);
  // The second call finds both sensors already disabled and must log nothing more, hence the exact
  // counts below.
  brellan_smp_check_invalid_sensors(m.dev);
  EXPECT_EQ(platform_klog_count_since(mark, "Thermal sensor NAND_0 appears invalid, disabling."), 1u);
  EXPECT_EQ(platform_klog_count_since(mark, "Thermal sensor NAND_2 appears invalid, disabling."), 1u);
  EXPECT_EQ(platform_klog_count_since(mark, "appears invalid"), 2u);
  EXPECT_EQ(m.dev->smp->disabled_count, 2u);
  // Sensor 141 is not checked, so its 1200 stays in and is now the maximum.
  EXPECT_EQ(brellan_get_nand_temp_max(m.dev), 1200);
  // Only 420 and 1200 remain: 1620 / 2 = 810 tenths, or 81 degrees.
  EXPECT_EQ(brellan_get_nand_temp_avg(m.dev), (420 + 1200) / 2 / 10);
  // Later readings of a disabled sensor stay out.
  m.pmp->set_record({1}, 9, 141, 300);
  brellan_smp_refresh(m.dev);
  // The model still reports 995 and 999 for the disabled sensors. A maximum of 420 shows that the
  // refresh did not bring them back.
  EXPECT_EQ(brellan_get_nand_temp_max(m.dev), 420);
}

TEST(Sensors, SensorRecordAndAlertServices) {
  SensorCard m(false);
  m.dev->power_monitor_present = true;
  m.i2c->power_monitor()->regs[6] = 16384;
  brellan_smp_refresh(m.dev);
  norwyn_ioctl_sensors_t rec{};
  ASSERT_EQ(brellan_svc_get_sensors(m.dev, &rec), 0);
  EXPECT_EQ(rec.reg510[0], 41350);
  EXPECT_EQ(rec.reg514, 21845);
  EXPECT_EQ(rec.has_power_chip, 1);
  // At the scale where 2048 is 2.5 A, 16384 is 20 A, so 243000 mW corresponds to 12.15 V.
  EXPECT_EQ(rec.board_power_mw, 243000u);
  EXPECT_EQ(rec.core_temp_limit, 85u);
  EXPECT_EQ(rec.core_temp_release, 78u);
  EXPECT_EQ(rec.nand_temp_release, 78u);
  EXPECT_EQ(rec.nand_temp, 0u);  // this board has no NAND sensor
  // The NAND temperature is the hottest NAND sensor in whole degrees,
  // beside its limit and release point, whatever the slot power reads.
  m.dev->smp->temp_mcu[0] = 0x88;
  m.i2c->sensor_mcu(0x88)->temperatures = {{128, 301}, {137, 455}, {141, 612}, {140, 900}};
  brellan_smp_refresh(m.dev);
  ASSERT_EQ(brellan_svc_get_sensors(m.dev, &rec), 0);
  // 612 tenths cut to whole degrees. Sensor 140 reads 900 but does not count as NAND.
  EXPECT_EQ(rec.nand_temp, 61u);
  EXPECT_EQ(rec.nand_temp_limit, 83u);
  m.dev->smp->temp_mcu[0] = 0;
  brellan_smp_refresh(m.dev);
  norwyn_ioctl_sensor_table_t table{};
  // A count the caller sends in is ignored and overwritten with the real number of entries.
  table.count = 99;
  ASSERT_EQ(brellan_svc_get_sensor_table(m.dev, &table), 0);
  EXPECT_EQ(table.count, 2u);
  EXPECT_EQ(table.entries[0].id, 128);

  // Setpoints: the fixed voltage windows, the temperature alarm.
  struct Case {
    uint32_t kind;
    // The voltage windows can only be queried: kind 2 without the query flag is refused. Kind 1
    // accepts a new upper value and returns the lower one that goes with it.
    uint8_t query;
    uint16_t high;
    int rc;
    uint16_t lo, hi;
  } cases[] = {
      {2, 1, 0, 0, 20753, 22937},
      {2, 0, 0, -EINVAL, 0, 0},
      {4, 1, 0, 0, 51882, 57344},
      {1, 0, 0xB840, 0, 35519, 0xB840},
      {7, 1, 0, -EINVAL, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.kind);
    norwyn_ioctl_setpoint_t sp{};
    sp.kind = c.kind;
    sp.query_only = c.query;
    sp.high = c.high;
    // Set by the service when the record is to go back to the caller.
    bool copy = false;
    EXPECT_EQ(brellan_svc_setpoint(m.dev, &sp, &copy), c.rc);
    if (c.rc == 0) {
      EXPECT_TRUE(copy);
      EXPECT_EQ(sp.low, c.lo);
      EXPECT_EQ(sp.high, c.hi);
    }
  }
  // Alert injection: mask 3 logs two records and raises the real alarms
  // (the voltages are in range but the check for spurious alarms is on).
  uint64_t mark = platform_klog_mark();
  norwyn_ioctl_setpoint_t inj{};
  // Bit 0 is the temperature alert and bit 1 the vccint one.
  inj.alert_mask = 3;
  // Starts as true, so the false below must come from the call.
  bool copy = true;
  EXPECT_EQ(brellan_svc_setpoint(m.dev, &inj, &copy), 0);
  EXPECT_FALSE(copy);
  EXPECT_EQ(platform_klog_count_since(mark, "Setting alert temperature. completion record=0x15e"), 1u);
  EXPECT_EQ(platform_klog_count_since(mark, "Setting alert vccint. completion record=0x35e"), 1u);
  EXPECT_EQ(platform_klog_count_since(mark, "Thermal spurious intr"), 1u);
  EXPECT_EQ(platform_klog_count_since(mark, "Voltage 'core' spurious intr."), 1u);
  // The status record.
  norwyn_ioctl_setpoint_t st{};
  EXPECT_EQ(brellan_svc_setpoint(m.dev, &st, &copy), 0);
  // A request with all fields zero injects nothing and asks for the status.
  EXPECT_TRUE(copy);
  EXPECT_EQ(st.kind, 0u);
}

TEST(Sensors, MonitorThreadStartsAndStops) {
  SensorCard m(false);
  // The thread makes its own caches, so those made by the fixture are released first.
  brellan_smp_free_caches(m.dev);
  ASSERT_EQ(brellan_smp_monitor_start(m.dev), 0);
  EXPECT_TRUE(kqor_test_bit(BRELLAN_PF_SMP_RUNNING_BIT, &m.pl()->flags));
  // Wait until the first tick filled the caches.
  for (int i = 0; i < 200 && brellan_get_board_temp(m.dev) == 0; i++) kqor_msleep(5);
  // The wait above is bounded at 200 rounds of 5 ms. If no tick came, the temperature is still 0
  // and this check fails.
  EXPECT_EQ(brellan_get_board_temp(m.dev), 350);
  brellan_smp_monitor_stop(m.dev);
  brellan_smp_monitor_stop(m.dev);  // idempotent
  EXPECT_FALSE(kqor_test_bit(BRELLAN_PF_SMP_RUNNING_BIT, &m.pl()->flags));
  EXPECT_EQ(brellan_get_board_temp(m.dev), 0);  // the caches live with the thread
}

TEST(Sensors, UpsetAddressReports) {
  SensorCard m(false);
  auto *sys = m.card->find_component<cardsim::SysmonAlerts>();
  ASSERT_NE(sys, nullptr);
  uint32_t logged[3] = {};
  int logs = 0;
  // The hook is a plain function pointer, so its lambda cannot capture. It reaches the locals
  // through these static pointers, which are set again on every run.
  static uint32_t *sink;
  static int *count;
  sink = logged;
  count = &logs;
  m.dev->smp->upset_log = [](norwyn_nand_device *, uint64_t, const uint32_t c[3]) {
    for (int i = 0; i < 3; i++) sink[i] += c[i];
    ++*count;
  };
  // Nothing counted: nothing read, nothing logged.
  brellan_smp_upset_report(m.dev);
  EXPECT_EQ(logs, 0);
  m.dev->smp->reports_upset_addresses = true;
  struct Case {
    // Lines end at a carriage return. The report starts at the PA line, so an LA line ahead of it
    // is skipped, and a line with an unknown tag is left out of the message.
    const char *text;
    const char *message;
  } cases[] = {
      {"PA 0012\rLA 0034\rWD 0056\r", "SEU Address: PA 0012, LA 0034, WD 0056"},
      {"PA 0012\rLA 0034\rXX 1\r", "SEU Address: PA 0012, LA 0034"},
      {"LA 0034\rPA 0001\rLA 0002\rWD 0003\r", "SEU Address: PA 0001, LA 0002, WD 0003"},
      // An eleventh character ends the line: the next one starts the next line.
      {"PA 12345678LA 0002\rWD 9\r", "SEU Address: PA 12345678, LA 0002, WD 9"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    sys->queue_upset_text(0, c.text);
    // Two upsets per case; the report logs them and sets the counter back to zero.
    m.pl()->upset_counts[0] = 2;
    uint64_t mark = platform_klog_mark();
    brellan_smp_upset_report(m.dev);
    EXPECT_EQ(platform_klog_count_since(mark, c.message), 1u);
    EXPECT_EQ(m.pl()->upset_counts[0], 0u);
  }
  EXPECT_EQ(logs, 4);
  // Four reports of two upsets each.
  EXPECT_EQ(logged[0], 8u);
}

TEST(Sensors, LifetimeReportToTheProcessor) {
  SensorCard m(true);
  m.dev->lifetime.endurance_gb = 10000;  // 10^13 bytes
  m.pl()->bytes_written = 2500000000000ull;  // a quarter used
  EXPECT_EQ(brellan_smp_lifetime_report(m.dev), 1);
  std::vector<uint8_t> &rec = m.pmp->space({1}, 43);
  ASSERT_EQ(rec.size(), 10u);
  uint64_t w = 0;
  // Bytes 0 to 7 hold the bytes written, lowest byte first, so the loop starts at the top one.
  for (int i = 7; i >= 0; i--) w = w << 8 | rec[i];
  EXPECT_EQ(w, 2500000000000ull);
  // With R = 10^13 and W = 2.5 x 10^12 the quotient is 25.5, cut to 25, which leaves 75. Adding R
  // / 2 rounds the used share to the nearest percent.
  EXPECT_EQ(rec[8], 75);  // 100 - (R / 2 + W x 100) / R
  EXPECT_EQ(brellan_smp_lifetime_report(m.dev), 0);  // nothing new written
  m.pl()->bytes_written = 20000000000000ull;  // past the rating
  EXPECT_EQ(brellan_smp_lifetime_report(m.dev), 1);
  // Twice the rating would be 200 percent used; the remaining share stops at 0 and does not wrap
  // in its byte.
  EXPECT_EQ(m.pmp->space({1}, 43)[8], 0);
}

TEST(Sensors, ReadingsMoveWithTheClock) {
  cardsim::Profile p = pmp_profile("1", true);
  p.set("pmp.nand_temp_ramp", "10");  // one degree a second
  // Tenths of a degree per second, so the 20 s below add 10 degrees.
  p.set("sysmon.temperature_ramp", "5");
  PmpCard m(p);
  EXPECT_EQ(vart_link_init(m.dev), 0);
  vart_address r = m.route({1});
  uint8_t buf[64];
  auto nand = [&]() {
    uint32_t n = vart_mem_read_all(m.dev, &r, 9, 0, sizeof buf, buf);
    // Each record is a sensor number, a 16-bit value with the low byte first, and two more bytes.
    // The condition keeps a partial record at the end from being read.
    for (uint32_t i = 0; i + 5 <= n; i += 5)
      if (buf[i] == 137) return uint32_t(buf[i + 1] | buf[i + 2] << 8);
    return 0u;
  };
  uint32_t before = nand();
  uint32_t die0 = m.card->bar_read32(cardsim::Card::windows(0).ctrl + 0x510) & 0xFFFF;
  platform_clock_advance(20000000);  // 20 s
  // One degree a second over 20 s is 200 tenths; one tenth is allowed for rounding.
  EXPECT_GE(nand(), before + 199);
  uint32_t die1 = m.card->bar_read32(cardsim::Card::windows(0).ctrl + 0x510) & 0xFFFF;
  // 10 degrees more: about 1,300 codes.
  EXPECT_GT(die1, die0 + 1200);
}

TEST(Sensors, TickCadenceUnderTheTestClock) {
  SensorCard m(true);
  m.dev->smp->fan_minimum_rpm = 2000;
  m.pmp->set_record({1}, 34, 0, 1500);
  m.pmp->set_record({1}, 34, 1, 100);  // a second fan is never compared
  auto now = [] { return platform_clock_now_us(); };
  uint64_t mark = platform_klog_mark();
  platform_clock_advance(10000000);
  // The time is passed in, so the cadence depends only on the clock the test moves.
  brellan_smp_poll(m.dev, now());
  EXPECT_EQ(brellan_get_board_temp(m.dev), 350);
  // Within the second the caches stay as they were.
  m.pmp->set_record({1}, 9, 128, 500);
  platform_clock_advance(500000);
  brellan_smp_poll(m.dev, now());
  EXPECT_EQ(brellan_get_board_temp(m.dev), 350);
  platform_clock_advance(500000);
  brellan_smp_poll(m.dev, now());
  // The two half seconds add up to a full one since the last refresh, so the new value is read.
  EXPECT_EQ(brellan_get_board_temp(m.dev), 500);
  // The fan check: every 5 s, one message per 12 hours.
  for (int i = 0; i < 12; i++) {
    platform_clock_advance(1000000);
    // Twelve seconds hold at least two fan checks, yet only one message may appear.
    brellan_smp_poll(m.dev, now());
  }
  EXPECT_EQ(platform_klog_count_since(mark, "Fan 1500 RPM less than minimum threshold 2000"), 1u);
  // 12 hours in microseconds, which needs the 64-bit constant: 43,200,000,000 does not fit in 32
  // bits.
  platform_clock_advance(43200ull * 1000000);
  brellan_smp_poll(m.dev, now());
  EXPECT_EQ(platform_klog_count_since(mark, "Fan 1500 RPM less than minimum threshold 2000"), 2u);
  EXPECT_EQ(platform_klog_count_since(mark, "Fan 100 RPM"), 0u);
  // While a tool holds the device lock the tick reads nothing.
  m.pmp->set_record({1}, 9, 128, 600);
  m.pl()->lock_count = 1;
  platform_clock_advance(2000000);
  uint32_t reads = m.pmp->reads;
  brellan_smp_poll(m.dev, now());
  // Two seconds have passed, so a refresh is due; the unchanged read count shows that the lock
  // alone held it back.
  EXPECT_EQ(m.pmp->reads, reads);
  EXPECT_EQ(brellan_get_board_temp(m.dev), 500);
  // Released again before the fixture is torn down.
  m.pl()->lock_count = 0;
}
