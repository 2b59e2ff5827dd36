// The live sensor fields of running model cards, against the sensors the
// model fixes: the board's power monitor chip (one steady load of 12.15 V
// and 5 A, every peak at the present reading) and, on a card with a power
// management processor, its records (set here to the chip's load; NAND_0
// at 45.0 C). Voltage and current averages come from the monitor's power
// sensors, peaks from the chip, the power from the chip's current at the
// nominal 12.15 V.
// Average and peak figures come from different registers, so a peak below
// its average, or a raw register shown as degrees, fails here.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "host_fixture.h"
#include "tool_run.h"

#ifndef QOR_STATUS_BINARY
#define QOR_STATUS_BINARY ""
#endif

namespace {

struct sensor_case {
  const char *field;
  const char *chip_card;  // the default card: power from its monitor chip
  const char *pmp_card;   // power and temperatures from the PMP
};

// "-" reads "Unavailable: <field> is not available.".
const sensor_case kCases[] = {
    {"adapter.bus_volts", "12.15", "12.15"},
    {"adapter.bus_min_volts", "12.15", "12.15"},
    {"adapter.bus_peak_volts", "12.15", "12.15"},
    {"adapter.bus_amps", "5.00", "5.00"},
    {"adapter.bus_peak_amps", "5.00", "5.00"},
    {"adapter.bus_watts", "60.75", "60.75"},
    {"adapter.bus_peak_watts", "60.77", "60.77"},
    {"hvl.nand_thermal_deg_c", "0", "45"},  // the default board has no NAND sensor
    {"hvl.nand_thermal_threshold_deg_c", "83", "83"},
    {"hvl.nand_throttle_start_deg_c", "78", "78"},
    {"hvl.controller_threshold_max_deg_c", "85", "85"},
    {"hvl.controller_throttle_start_deg_c", "78", "78"},
};

class sensor_fields : public host_fixture {
 protected:
  // Every case's field, one line each; the monitor's first pass fills the
  // power figures, so the query is repeated until the bus voltage shows.
  std::string query() {
    std::string args;
    for (const sensor_case &c : kCases) args += std::string(" -F ") + c.field;
    std::string out;
    for (int i = 0; i < 100; i++) {
      out = rux_test::run_tool(QOR_STATUS_BINARY, args + " /dev/wyc0", rux_test::tool_stderr::discard).out;
      if (out.rfind("Unavailable", 0) != 0) break;
      usleep(100 * 1000);
    }
    return out;
  }
  void check(bool pmp) {
    const std::string out = query();
    size_t at = 0;
    for (const sensor_case &c : kCases) {
      SCOPED_TRACE(c.field);
      const size_t end = out.find('\n', at);
      ASSERT_NE(end, std::string::npos) << out;
      const std::string want = pmp ? c.pmp_card : c.chip_card;
      const std::string name = std::string(c.field).substr(std::string(c.field).find('.') + 1);
      EXPECT_EQ(out.substr(at, end - at), want == "-" ? "Unavailable: " + name + " is not available." : want);
      at = end + 1;
    }
  }
};

TEST_F(sensor_fields, ChipCardShowsItsMonitorChip) { check(false); }

TEST_F(sensor_fields, PmpCardShowsItsProcessorRecords) {
  rux_test::write_file(path("/cards/0/profile"), "board.pmp = 1\npmp.volts_mv = 12150\npmp.amps_ma = 5000\n");
  ASSERT_TRUE(restart({"--card", path("/cards/0")})) << module_host().log();
  check(true);
}

}  // namespace
