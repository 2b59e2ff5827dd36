// The text report against in-process model cards whose answers fix every
// value: two modules on one adapter, a module whose adapter cannot be
// identified, and each option combination compared with its golden file
// (RUX_UPDATE_GOLDEN=1 rewrites them). Also the condition printers' layout.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "card_double.h"
#include "lib/rux/handles/rux_sdk.h"
#include "tools/status/status_err_warn.h"
#include "tools/status/status_report.h"
#include "tools/status/status_text_report.h"
#include "tools/status/status_tree.h"
#include "status_fixture.h"

namespace {

using namespace rux_status;

using status_test::capture;

using rux_test::read_file;

class report : public status_cards {
 protected:
  report() : status_cards(3) {}
  void SetUp() override {
    status_cards::SetUp();
    card::fill_default_card(*cards_, 0, "SN0001", "BOARD-A");
    card::fill_default_card(*cards_, 1, "SN0002", "BOARD-A");
    card::fill_default_card(*cards_, 2, "SN0003");
    cards_->card(2).images.clear();  // no identity PROM: an unidentified adapter
  }
  std::string run(uint32_t detail, bool err_warn, bool unavailable, bool why) {
    system_record *sys = nullptr;
    EXPECT_TRUE(collect_system(nullptr, &sys, unavailable, why, true));
    if (!sys) return "";
    std::string out = capture([&](FILE *f) { print_report(f, sys, 0, detail, nullptr, true, err_warn); });
    release_system(sys, true);
    return out;
  }
};

TEST_F(report, OptionCombinationsMatchTheirGoldenFiles) {
  struct {
    const char *name;
    uint32_t detail;
    bool err_warn, unavailable, why;
  } cases[] = {
      {"none", 0, false, false, false},          {"all", 0xFFFFFEFFu, false, false, false},
      {"data_volume", 0x10, false, false, false}, {"err_warn", 0, true, false, false},
      {"unavailable_detail", 0, false, true, true}, {"all_unavailable", 0xFFFFFEFFu, false, true, false},
  };
  const bool update = getenv("RUX_UPDATE_GOLDEN") != nullptr;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = std::string(STATUS_GOLDEN_DIR) + "/" + c.name + ".txt";
    const std::string out = run(c.detail, c.err_warn, c.unavailable, c.why);
    if (update) std::ofstream(path) << out;
    EXPECT_EQ(out, read_file(path));
  }
  // -p enables no line of its own.
  EXPECT_EQ(run(0x100, false, false, false), run(0, false, false, false));
}

// Showing unavailable fields changes no board's kind: a native board keeps
// its own serial numbers in its identity line, although the OEM slots then
// hold their unavailable texts.
TEST_F(report, UnavailableTextsLeaveNativeBoardsNative) {
  const char identity[] = "\tModel Card 1600, SN:BOARD-A, QOR SN:QSN0001\n";
  ASSERT_NE(run(0, false, false, false).find(identity), std::string::npos);
  for (bool why : {false, true}) {
    const std::string out = run(0, false, true, why);
    EXPECT_NE(out.find("Model Card 1600, Product Number:Unavailable"), std::string::npos) << out;
    EXPECT_NE(out.find(", SN:BOARD-A, QOR SN:QSN0001\n"), std::string::npos) << out;
  }
}

// Each card raises one system-monitor alarm: its error message carries the
// measured, alarm and allowed values, the alarm value only under the
// message of its own alarm type.
TEST_F(report, ErrorsCarryTheirSensorFigures) {
  cards_->setpoint(0, 0, 0, 0, 2, 0x5800);  // supply voltage of the core
  cards_->setpoint(1, 0, 0, 0, 1, 0xB400);  // die temperature
  cards_->setpoint(2, 0, 0, 0, 8 | 4, 0xB800);  // over-temperature and aux voltage together
  const std::string path = std::string(STATUS_GOLDEN_DIR) + "/errors.txt";
  const std::string out = run(0, false, false, false);
  if (getenv("RUX_UPDATE_GOLDEN")) std::ofstream(path) << out;
  EXPECT_EQ(out, read_file(path));
}

TEST(report_pieces, CommasGroupThreeDigits) {
  struct {
    uint64_t v;
    const char *want;
  } cases[] = {{0, "0"}, {999, "999"}, {1000, "1,000"}, {1234567, "1,234,567"},
               {18446744073709551615ull, "18,446,744,073,709,551,615"}};
  for (const auto &c : cases) EXPECT_EQ(format_with_commas(c.v), c.want);
}

TEST(report_pieces, ConditionPrintersWrapAndAddFigures) {
  err_warn_printer printer;
  auto print = [&](void (*fn)(text_out &, err_warn_printer_base &, uint64_t, rux_handle_t), uint64_t mask) {
    return capture([&](FILE *f) {
      text_out out{f};
      fn(out, printer, mask, nullptr);
    });
  };
  const std::string governing =
      "\t    Power write governing activated, performance may be limited. If \n"
      "\t        this condition persists, switch to a higher powered PCIe slot \n"
      "\t        or attach external power cable. \n";
  EXPECT_EQ(print(print_active_info, 1), governing);
  EXPECT_EQ(print(print_active_warnings, 1u << 5), governing);
  EXPECT_EQ(print(print_active_warnings, 1u << 13), "");
  EXPECT_EQ(print(print_active_warnings, 0x41),
            "\t    The temperature of this device is approaching a critical threshold. \n"
            "\t    Thermal write governing activated, performance may be limited. If \n"
            "\t        this condition persists, increase air flow, lower room \n"
            "\t        temperature or reduce write load. \n");
  // No module to read: every figure reads "Unavailable".
  EXPECT_EQ(print(print_active_errors, 1u << 5),
            "\t    The temperature of this device has surpassed a critical threshold. \n"
            "\t        All reads and writes will fail. \n"
            "\t        Alarm value is Unavailable, Allowed range is Unavailable to Unavailable.\n");
  EXPECT_EQ(print(print_active_errors, 1u << 6),
            "\t    VCCint voltage is out of range. All reads and writes will fail. \n"
            "\t        Min/Avg/Max Unavailable/Unavailable/Unavailable, Alarm value is Unavailable, "
            "Allowed range is Unavailable to Unavailable.\n");
  EXPECT_EQ(print(print_active_errors, 1ull << 10), "");
}

}  // namespace
