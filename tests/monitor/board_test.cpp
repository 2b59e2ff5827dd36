// Board peripherals, thermal and power control and the system-monitor
// alarms against the model card.
#include <gtest/gtest.h>

#include <cstring>

#include "monitor_card.h"
#include "kernel/brellan/board/brellan_peripherals.h"
#include "kernel/brellan/card/brellan_channel.h"
#include "kernel/brellan/csr/brellan_csr.h"
#include "kernel/brellan/card/brellan_pipeline_state.h"
#include "kernel/brellan/monitor/brellan_smp.h"
#include "kernel/brellan/monitor/brellan_thermal.h"
#include "platform/klog.h"

namespace {

// A model card whose device carries the monitor state and a throttle slot.
struct BoardCard : PmpCard {
  // The slot is filled in and attached before the pipeline state is initialised, and the three
  // throttle registers get their values before the monitor state is. Those values, 800 at 0x94,
  // 400 at 0x90 and 200 at 0x98, are the bases the tests count from: a request of 50 on the first
  // is expected to read back as 850.
  explicit BoardCard(const cardsim::Profile &p = pmp_profile("1", false)) : PmpCard(p) {
    slot.powercut_flush_mode = BRELLAN_POWERCUT_FLUSH_DISABLED;
    slot.i2s_owner = BRELLAN_I2S_OWNER_NONE;
    pl()->throttle_slot = &slot;
    pl()->slot_master = 1;
    EXPECT_EQ(brellan_pipeline_init_state(pl()), 0);
    qor_transition_state(&pl()->channel_state, NORWYN_CHANNEL_RUNNING, 0);
    norwyn_init_spin(&dev->event_lock, "norwyn_event");
    kqor_poll_init(&dev->poll_queue);
    card->poke_ctrl(0, 0x94, 800);
    card->poke_ctrl(0, 0x90, 400);
    card->poke_ctrl(0, 0x98, 200);
    EXPECT_EQ(brellan_monitor_state_init(dev), 0);
  }
  // Teardown runs in the reverse order of the set-up. The device belongs to the base class, whose
  // destructor runs after this body, so it is still there for the three calls.
  ~BoardCard() {
    brellan_monitor_state_free(dev);
    kqor_poll_destroy(&dev->poll_queue);
    brellan_pipeline_free_state(pl());
  }
  uint32_t reg(uint32_t r) { return card->peek_ctrl(0, r); }
  brellan_smp *smp() { return dev->smp; }
  // Nothing in this class sets a failed channel back to running, so a test needs a new card, or
  // must put its failing case last.
  bool failed() { return qor_state_value(&pl()->channel_state) == NORWYN_CHANNEL_BAD; }
  brellan_throttle_slot slot{};
};

}  // namespace

TEST(BoardPeripherals, IndicatorStates) {
  // Activity levels.
  EXPECT_EQ(brellan_activity_byte_level(150000000), 117);
  EXPECT_EQ(brellan_activity_byte_level(450000000), 240);
  EXPECT_EQ(brellan_activity_byte_level(700000000), 246);
  EXPECT_EQ(brellan_activity_count_level(400), 240);
  EXPECT_EQ(brellan_led_selector(1, 0, 0, 0), 0x00);
  // The states take two bits each from the lowest up: 1 + 12 + 32 + 192 = 0xED. The first one goes
  // in inverted: 0 gives 1 here, and 1 gives 0 in the line above.
  EXPECT_EQ(brellan_led_selector(0, 3, 2, 3), 0x01 | 3 << 2 | 2 << 4 | 3 << 6);

  BoardCard m;
  struct Case {
    uint32_t mode;
    uint8_t w, r;
    int override_flag;
    // The expected states, in the order in which brellan_led_selector takes them.
    uint8_t s[4];
  } cases[] = {
      {BRELLAN_POWERCUT_FLUSH_DISABLED, 200, 50, 0, {0, 3, 2, 3}},
      {BRELLAN_POWERCUT_FLUSH_DISABLED, 0, 0, 0, {0, 0, 1, 0}},
      {BRELLAN_POWERCUT_FLUSH_DISABLED, 20, 150, 0, {0, 2, 3, 3}},
      {BRELLAN_POWERCUT_FLUSH_DISABLED, 200, 50, 1, {1, 0, 0, 0}},
      {BRELLAN_POWERCUT_FLUSH_ENABLED, 200, 50, 1, {1, 1, 1, 1}},
      {0, 200, 50, 0, {1, 0, 0, 0}},
  };
  // The rows run in order on one card. The last one leaves flush mode 0 and the states {1, 0, 0,
  // 0} behind, and the check after the loop depends on that.
  for (const Case &c : cases) {
    SCOPED_TRACE(int(c.w));
    m.slot.powercut_flush_mode = c.mode;
    brellan_led_set_states(m.dev, c.w, c.r, c.override_flag);
    EXPECT_EQ(std::memcmp(m.dev->led_states, c.s, 4), 0);
    EXPECT_EQ(m.i2c->leds()->regs[5], brellan_led_selector(c.s[0], c.s[1], c.s[2], c.s[3]));
  }
  // Unchanged states send nothing.
  m.i2c->leds()->regs[5] = 0xEE;
  // Flush mode is still 0, so these arguments lead to the same {1, 0, 0, 0} as the last row, and
  // the marker 0xEE stays in the register.
  brellan_led_set_states(m.dev, 200, 50, 0);
  EXPECT_EQ(m.i2c->leds()->regs[5], 0xEE);

  // The beacon, and the states and driver values the LED code reports.
  uint32_t req = 1;
  EXPECT_EQ(brellan_board_beacon(m.dev, &req), 0);
  req = 2;
  EXPECT_EQ(brellan_board_beacon(m.dev, &req), 0);
  // Request 2 is a query: it overwrites the caller's 2 with the beacon's state, 1 for on here and
  // 0 after it has been switched off below.
  EXPECT_EQ(req, 1u);
  uint32_t s[4];
  brellan_led_get_states(m.dev, &s[0], &s[1], &s[2], &s[3]);
  EXPECT_EQ(s[0], 1u);
  EXPECT_EQ(s[1], 2u);  // rate 1 is reported as blinking
  uint8_t dv[6];
  brellan_led_get_driver_values(m.dev, dv);
  EXPECT_EQ(dv[0], 50);
  EXPECT_EQ(dv[1], 32);
  // The beacon had to change the states, so this write replaced the marker 0xEE: 0 + 12 + 48 + 192
  // = 0xFC.
  EXPECT_EQ(m.i2c->leds()->regs[5], brellan_led_selector(1, 3, 3, 3));
  req = 0;
  brellan_board_beacon(m.dev, &req);
  req = 2;
  brellan_board_beacon(m.dev, &req);
  EXPECT_EQ(req, 0u);
}

TEST(BoardPeripherals, PowerChipAndSwitch) {
  BoardCard m;
  auto &regs = m.i2c->power_monitor()->regs;
  regs[6] = 16384;
  regs[4] = 24300;
  regs[3] = 500;
  regs[11] = 9830;
  // The current register counts 20000 mA for 16384, the bus register half millivolts (24300 gives
  // 12150) and the shunt register steps of 10 microvolts (500 gives 5000). 20 A at 12.15 V make
  // the 243 W expected of both power figures.
  EXPECT_EQ(brellan_power_chip_current_ma(m.dev), 20000);
  EXPECT_EQ(brellan_power_chip_power_mw(m.dev), 243000u);
  EXPECT_EQ(brellan_power_chip_bus_mv(m.dev), 12150u);
  EXPECT_EQ(brellan_power_chip_shunt_uv(m.dev), 5000u);
  // 240000 does not fit in 16 bits: 240000 - 3 * 65536 leaves 43392.
  EXPECT_EQ(brellan_power_chip_peak_power_mw(m.dev), 240000u & 0xFFFF);  // a 16-bit figure
  EXPECT_EQ(brellan_power_chip_power_vi_mw(m.dev), 243000u);
  // As a signed 16-bit number 0xC000 is -16384. The current keeps its sign, while the power is cut
  // off at 0.
  regs[6] = 0xC000;  // a negative current: no load
  EXPECT_LT(brellan_power_chip_current_ma(m.dev), 0);
  EXPECT_EQ(brellan_power_chip_power_mw(m.dev), 0u);
  // Set-up: a limit of 5 W or less becomes 25 W.
  EXPECT_EQ(brellan_power_chip_setup(m.dev, 4000, true), 0);
  // The limit sits in the upper byte in steps of 600 mW: 25000 / 600 is 41 after rounding down.
  // Reading it back therefore gives 24600 mW and not the 25000 that was set.
  EXPECT_EQ(regs[20], (41 << 8) + 2);
  EXPECT_EQ(regs[0], 10655);
  EXPECT_EQ(regs[21], 65520);
  uint32_t limit = 0;
  EXPECT_EQ(brellan_power_chip_get_power_limit(m.dev, &limit), 0);
  EXPECT_EQ(limit, 41u * 600);
  EXPECT_TRUE(brellan_power_chip_present(m.dev));
  // Peaks restart from the current reading.
  regs[7] = 9999;
  EXPECT_EQ(brellan_power_chip_reset_peaks(m.dev, 8), 0);
  EXPECT_EQ(regs[7], regs[3]);
  // Temperature sensor.
  EXPECT_EQ(brellan_temp_sensor_read(m.dev), 35);
  // The register holds the byte 251, which has to be read as a signed value to give -5.
  m.i2c->temp_sensor()->regs[0] = uint8_t(-5);
  EXPECT_EQ(brellan_temp_sensor_read(m.dev), -5);
  // An absent chip: figures 0, writes -1.
  m.i2c->power_monitor()->present = false;
  EXPECT_EQ(brellan_power_chip_power_mw(m.dev), 0u);
  EXPECT_EQ(brellan_power_chip_set_power_limit(m.dev, 30000), -1);
  EXPECT_FALSE(brellan_power_chip_present(m.dev));

  // PCIe switch: bytes in reverse order; absent part -2.
  uint8_t out[4];
  // The switch is still absent at this point, so -1 shows that the null buffer is noticed before
  // the part's absence would give -2.
  EXPECT_EQ(brellan_pcie_switch_read(m.dev, 0x63C, nullptr), -1);
  EXPECT_EQ(brellan_pcie_switch_read(m.dev, 0x63C, out), -2);
  m.i2c->pcie_switch()->present = true;
  m.i2c->pcie_switch()->regs[0x63C] = 0x11223344;
  ASSERT_EQ(brellan_pcie_switch_read(m.dev, 0x63C, out), 0);
  EXPECT_EQ(out[0], 0x44);
  EXPECT_EQ(out[3], 0x11);
}

TEST(Thermal, RequestsAtTheReleaseAndTripPoints) {
  BoardCard m;
  // The request rises in a straight line from 0 at 78 C to 32 * 800 = 25600 at 86 C. At 82 C, 4 of
  // the 8 degrees are covered, which gives 12800.
  const uint32_t L = 85, base = 800;
  struct Case {
    uint32_t temp;
    uint32_t request;
    bool fails;
  } cases[] = {
      {L - 7, 0, false},
      {L - 3, (base << 5) * 4 / 8, false},
      {L + 1, 32 * base, false},
      {L + 2, 1, true},
  };
  // The failing row has to stay last: the card is shared by the rows, and the channel does not
  // recover once it is disabled.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.temp);
    uint64_t mark = platform_klog_mark();
    // The temperature is passed in steps of 1/128 degree, hence the shift by 7, while the release
    // and trip points are in whole degrees.
    EXPECT_EQ(brellan_thermal_throttle_calc(m.dev, c.temp << 7, L - 7, L + 1, 7), c.request);
    EXPECT_EQ(m.failed(), c.fails);
    if (c.fails) {
      EXPECT_EQ(platform_klog_count_since(mark, "Thermal (87 C) over maximum (85 C) - disabling channel."), 1u);
    }
  }
  EXPECT_EQ(brellan_sysmon_setpoint_code(90), 0xB840u);
  brellan_sysmon_set_setpoint(m.dev, BRELLAN_ALERT_TEMP, 0, 0xB840);
  // The new code lands in the lower half of the register; the upper half reads 0xC7B4.
  EXPECT_EQ(m.reg(BRELLAN_SYSMON_TEMP_ALARM), 0xC7B4B840u);
  // 41350 * 504 / 65536 is just under 318, so it is cut to 317, and 317 - 273 gives 44 and not 45.
  EXPECT_EQ(brellan_sysmon_temp_c(41350), 44);
  EXPECT_EQ(brellan_sysmon_check_voltages(m.dev), 0);
  m.card->poke_ctrl(0, BRELLAN_SYSMON_CORE, 20754 - 1);
  EXPECT_EQ(brellan_sysmon_check_voltages(m.dev), 1);
}

TEST(Thermal, ControllerThrottlesFromTheFilteredTemperature) {
  BoardCard m;
  m.dev->thermal_monitoring = true;
  brellan_thermal_init(m.dev);
  uint32_t a, b, c;
  uint64_t now = 10000000;
  // 45 C: no request.
  EXPECT_EQ(brellan_thermal_poll(m.dev, now, &a, &b, &c), 0u);
  // 83 C: the filter climbs towards it and the request follows.
  uint32_t code83 = uint32_t(((83 + 273) << 16) / 504) + 1;
  // The + 1 in code83 makes up for the division rounding down. 46291 would convert back to 355 -
  // 273 = 82 C, while 46292 gives 83 C.
  m.card->poke_ctrl(0, BRELLAN_SYSMON_TEMP, code83);
  uint32_t last = 0;
  for (int i = 1; i <= 40; i++) {
    now += 1000000;
    // The first index picks the throttle register and the second the source of the request: column
    // 0 is thermal, column 1 slot power. Only the thermal request for register 0x94 is filled in
    // here.
    uint32_t req[3][3] = {};
    req[0][0] = brellan_thermal_poll(m.dev, now, &a, &b, &c);
    // While the filter climbs, the request may stand still but must not fall.
    EXPECT_GE(req[0][0], last);
    last = req[0][0];
    brellan_thermal_report(m.dev, req[0][0]);
    brellan_throttle_combine(m.dev, req);
  }
  EXPECT_GT(last, 0u);
  // The combined request is added to the base of 800, so repeated rounds do not pile up on the
  // register's previous value.
  EXPECT_EQ(m.reg(0x94), 800 + last);
  EXPECT_EQ(m.smp()->thermal_reason, 1u);
  // Within one second the applied request is answered again.
  EXPECT_EQ(brellan_thermal_poll(m.dev, now + 10, &a, &b, &c), last);
  // An implausible reading is replaced by the last good one.
  uint64_t mark = platform_klog_mark();
  // 65535 * 504 / 65536 is cut to 503, and 503 - 273 gives the 230 C of the message.
  m.card->poke_ctrl(0, BRELLAN_SYSMON_TEMP, 0xFFFF);  // 230 C
  // A full second has to pass first, as an earlier poll would repeat the last answer without
  // judging the new reading.
  now += 1000000;
  brellan_thermal_poll(m.dev, now, &a, &b, &c);
  EXPECT_EQ(platform_klog_count_since(mark, "Ignoring unlikely temperature 230"), 1u);
  // The reading was dropped: 83 C stays the last good value, and the channel keeps running
  // although 230 C is far over the limit.
  EXPECT_EQ(m.smp()->last_good_temp, 83);
  EXPECT_FALSE(m.failed());
}

TEST(SysmonAlarms, EachAlarmIsJudgedOnItsOwn) {
  struct Case {
    const char *name;
    // One bit per alarm: 0x100 temperature, 0x200 core, 0x400 aux, 0x800 over-temperature. 0x600
    // thus raises core and aux in one interrupt.
    uint32_t status;
    // A zero alarm value means that the model's own register is left as it is, see the two tests
    // in the loop. The real core case pokes 20000 into both halves, which is below the low limit
    // of 20753.
    uint32_t core_alarm, aux_alarm, temp_code;
    int spurious_check;
    bool fails;
    uint32_t event;
    // A spurious alarm leaves its interrupt enabled, whereas one that fails the channel leaves it
    // masked.
    bool unmasked;
    const char *message;
  } cases[] = {
      {"spurious aux", 0x400, 0, 0, 41350, 1, false, 0, true, "Voltage 'aux' spurious intr."},
      {"real aux", 0x400, 0, 51000u | 51000u << 16, 41350, 1, true, 4, false, "Voltage 'aux' is out of spec."},
      // A spurious aux alarm no longer hides a real core alarm.
      {"spurious aux with real core", 0x600, 20000u | 20000u << 16, 0, 41350, 1, true, 2, false,
       "Voltage 'core' is out of spec."},
      {"aux without spurious check", 0x400, 0, 0, 41350, 0, true, 4, false, "Voltage 'aux' is out of spec."},
      {"spurious temperature", 0x100, 0, 0, 41350, 1, false, 0, true, "Thermal spurious intr (Actual=44 C"},
      {"real over-temperature", 0x800, 0, 0, 0xFFFF, 1, true, 8, false, "Overtemperature detected (230 C)."},
      {"spurious over-temperature with spurious core", 0xA00, 0, 0, 41350, 1, false, 0, true,
       "Overtemperature spurious intr"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A new card for each case, since a real alarm leaves the channel failed and the event
    // recorded.
    BoardCard m;
    // The mask starts at 0, so a bit found set afterwards was put there by the handler.
    m.card->poke_ctrl(0, BRELLAN_INTR_MASK, 0);
    if (c.core_alarm) m.card->poke_ctrl(0, BRELLAN_SYSMON_CORE_ALARM, c.core_alarm);
    if (c.aux_alarm) m.card->poke_ctrl(0, BRELLAN_SYSMON_AUX_ALARM, c.aux_alarm);
    m.card->poke_ctrl(0, BRELLAN_SYSMON_TEMP, c.temp_code);
    uint64_t mark = platform_klog_mark();
    brellan_sysmon_alert_intr(m.dev, c.status, c.spurious_check);
    EXPECT_EQ(platform_klog_count_since(mark, c.message), 1u);
    EXPECT_EQ(m.failed(), c.fails);
    EXPECT_EQ(m.dev->alert_status.kind, c.event);
    EXPECT_EQ((m.reg(BRELLAN_INTR_MASK) & BRELLAN_ALERT_INTR_BIT) == 0, c.unmasked);
    if (c.event == 2) {
      EXPECT_EQ(m.dev->alert_status.low, 20753);
      EXPECT_EQ(m.dev->alert_status.high, 22937);
    }
  }
}

TEST(SlotPower, AlarmDrivesTheThrottleRegisters) {
  struct Case {
    uint32_t board_kind, controller_kind, limit_mw;
    uint32_t step;
    // Tells whether register 0x90 takes the request too or stays at its base of 400.
    bool all_three;
  } cases[] = {
      {2, 3, 35000, 10, false},
      {6, 3, 34000, 1, true},
      {2, 2, 34000, 1, false},
      {6, 3, 24050, 1, true},  // printed as 24.050 watts
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.limit_mw);
    BoardCard m;
    m.dev->board_kind = c.board_kind;
    m.dev->controller_kind = c.controller_kind;
    m.dev->slot_power_limit_mw = c.limit_mw;
    m.dev->power_monitor_present = true;
    m.dev->pcie_power_monitoring = true;
    uint64_t mark = platform_klog_mark();
    brellan_power_monitor_init(m.dev);
    EXPECT_EQ(m.reg(0xC00), 1u);
    char text[96];
    // %03u keeps the leading zero of the fraction: 24050 mW has to read 24.050, not 24.50.
    std::snprintf(text, sizeof text, "Limit set to %u.%03u watts.", c.limit_mw / 1000, c.limit_mw % 1000);
    EXPECT_EQ(platform_klog_count_since(mark, text), 1u);

    m.card->poke_ctrl(0, 0x73C, 0x80000008u | 1u << 14);
    brellan_pcie_power_alarm_intr(m.dev);
    uint64_t now = 1000000;
    uint32_t req[3][3] = {};
    // Slot power fills column 1, one row per throttle register. The poll only works out the
    // requests; brellan_throttle_combine then writes the registers.
    brellan_power_monitor_poll(m.dev, now, &req[0][1], &req[1][1], &req[2][1]);
    brellan_throttle_combine(m.dev, req);
    EXPECT_EQ(m.smp()->power_level, c.step);
    EXPECT_EQ(m.slot.power_level, c.step);
    // A level is worth an eighth of the base: level 10 gives 800 + 1000 = 1800, level 1 gives 900.
    EXPECT_EQ(m.reg(0x94), 800 + c.step * 800 / 8);
    EXPECT_EQ(m.reg(0x90), c.all_three ? 400 + c.step * 400 / 8 : 400);
    EXPECT_EQ(m.dev->alert_status.kind, BRELLAN_ALERT_POWER);
    EXPECT_NE(m.dev->event_flag & BRELLAN_ALERT_POWER, 0u);

    // The power stays low: the level decays one step per sample to 0.
    for (int i = 0; i < 40 && m.smp()->power_state == 1; i++) {
      now += 100000;
      brellan_power_monitor_poll(m.dev, now, &req[0][1], &req[1][1], &req[2][1]);
      // Without this call the level would fall but 0x94 would keep its raised value.
      brellan_throttle_combine(m.dev, req);
    }
    EXPECT_EQ(m.smp()->power_level, 0u);
    EXPECT_EQ(m.reg(0x94), 800u);
    EXPECT_EQ(m.dev->event_flag & BRELLAN_ALERT_POWER, 0u);
  }

  // A slave follows the slot's level.
  BoardCard m;
  m.pl()->slot_master = 0;
  m.slot.power_level = 77;
  uint32_t a, b, c;
  brellan_power_throttle_adjust(m.dev, &a, &b, &c);
  EXPECT_EQ(m.smp()->power_level, 77u);
  // 77 * 800 / 8 = 7700, worked out from this card's own base with the level taken from the slot.
  EXPECT_EQ(a, 77u * 800 / 8);

  // Lock mode switches the power monitor off and back on.
  m.dev->pcie_power_monitoring = true;
  brellan_power_monitor_suspend(m.dev);
  EXPECT_EQ(m.reg(0xC00), 0u);
  EXPECT_EQ(m.reg(0xC10), 2u);
  brellan_power_monitor_resume(m.dev);
  EXPECT_EQ(m.reg(0xC00), 1u);
  EXPECT_EQ(m.reg(0xC10), 1u);
  EXPECT_EQ(m.reg(0xC14), 1u);
}

TEST(BoardPeripherals, ActivityDrivesTheIndicators) {
  BoardCard m;
  // The counters are running totals and the rows add to them. The last row adds nothing and
  // expects the idle states, so the levels follow the change since the previous update and not the
  // total.
  brellan_card_counters &c = m.dev->counters;
  struct Case {
    uint64_t written, read, erases;
    uint8_t s[4];
  } cases[] = {
      {450000000, 0, 0, {0, 3, 1, 3}},        // write level 240, no reads
      {0, 150000000, 0, {0, 0, 2, 2}},        // read level 117
      {0, 0, 400, {0, 3, 1, 3}},              // 400 erases a second: write level 240
      {0, 0, 0, {0, 0, 1, 0}},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.written + k.read + k.erases);
    c.bytes_written += k.written;
    c.bytes_read += k.read;
    c.erases += k.erases;
    brellan_activity_update(m.dev);
    EXPECT_EQ(std::memcmp(m.dev->led_states, k.s, 4), 0);
  }
  // The tick updates once a second, on the slot master only.
  c.bytes_written += 450000000;
  brellan_activity_tick(m.dev, 500000);
  // Half a second is too early: the new bytes are already counted, but the idle state of the last
  // row still stands.
  EXPECT_EQ(m.dev->led_states[1], 0);
  brellan_activity_tick(m.dev, 1000000);
  EXPECT_EQ(m.dev->led_states[1], 3);
  // A failed channel overrides: all on.
  brellan_fail_channel(m.pl(), false);
  brellan_activity_update(m.dev);
  EXPECT_EQ(m.dev->led_states[0], 1);
}

TEST(BoardPeripherals, BootLoaderAndExternalPowerProbes) {
  {
    // The default profile has neither part, so both probes say no. The block ends this card before
    // the second one is built.
    BoardCard m;
    EXPECT_FALSE(brellan_smp_boot_mode_probe(m.dev));
    EXPECT_FALSE(brellan_switch_external_power_probe(m.dev));
  }
  cardsim::Profile p = pmp_profile("1", false);
  // These settings must come before the card is constructed, because the constructor takes the
  // profile.
  p.set("i2c.sensor_mcu", "0");
  p.set("i2c.sensor_boot", "1");
  p.set("i2c.pcie_switch", "1");
  p.set("i2c.external_power", "1");
  BoardCard m(p);
  EXPECT_TRUE(brellan_smp_boot_mode_probe(m.dev));
  EXPECT_TRUE(brellan_switch_external_power_probe(m.dev));
}

TEST(SlotPower, RegisterAGoesToEveryPipelineOfTheCard) {
  cardsim::Profile p = pmp_profile("1", false);
  p.pipelines = 2;
  BoardCard m(p);
  // The second pipeline shares the slot and is linked behind the first; the next check makes sure
  // of the link the test relies on.
  norwyn_nand_device *second = m.new_device(1, &m.slot);
  ASSERT_EQ(m.pl()->next, &second->pipeline);
  // 777 differs from the master's base on purpose: a result of 827 would mean that the pipeline's
  // own base had been used.
  m.card->poke_ctrl(1, 0x94, 777);
  // Rows are registers and columns are sources, so 50 goes to 0x94 and 7 to 0x90.
  uint32_t req[3][3] = {{0, 50, 0}, {0, 0, 7}, {0, 0, 0}};
  brellan_throttle_combine(m.dev, req);
  EXPECT_EQ(m.reg(0x94), 850u);
  EXPECT_EQ(m.card->peek_ctrl(1, 0x94), 850u);  // the master's base plus the request
  EXPECT_EQ(m.reg(0x90), 407u);                  // register B: the monitor's own pipeline only
  EXPECT_EQ(m.card->peek_ctrl(1, 0x90), 0u);
  EXPECT_EQ(m.smp()->combined_events, 1u);
  // Unchanged requests write nothing.
  m.card->poke_ctrl(0, 0x94, 1);
  // The same requests again: the poked 1 would turn back into 850 if the register were written.
  brellan_throttle_combine(m.dev, req);
  EXPECT_EQ(m.reg(0x94), 1u);
}
