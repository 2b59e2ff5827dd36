// The model's JTAG TAP driven line by line through its registers: the
// standard state walk, the IDCODE shift and the port's enable.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "cardsim/jtag/jtag_port.h"
#include "lib/rux/handles/update/jtag_port.h"
#include "model_port.h"

namespace {

struct rig {
  std::unique_ptr<cardsim::Card> card = make_model_card({{"jtag.idcode", "0x0a5b6c7d"}});
  model_port port{*card};
  rux::jtag_port jtag{port};
  cardsim::JtagTap &tap = card->find_component<cardsim::JtagPort>()->tap();
  void walk(const char *tms) {
    for (const char *c = tms; *c; c++) jtag.tms_transition(*c == '1');
  }
};

TEST(JtagTap, TmsSequencesFollowTheStandardStateMachine) {
  struct walk_case {
    const char *tms;  // from RESET
    uint8_t state;
  } cases[] = {
      {"0", 1},       {"01", 2},       {"010", 3},     {"0100", 4},    {"01001", 5},   {"010010", 6},
      {"0100101", 7}, {"01001011", 8}, {"011", 9},     {"0110", 10},   {"01100", 11},  {"011001", 12},
      {"0110010", 13}, {"01100101", 14}, {"011001011", 15}, {"0111", 0}, {"01001010", 4}, {"0100111", 2},
  };
  for (const walk_case &c : cases) {
    SCOPED_TRACE(c.tms);
    rig r;
    r.jtag.enable(true);
    r.walk(c.tms);
    EXPECT_EQ(r.tap.state(), c.state);
    // Five clocks with TMS high reach RESET from anywhere.
    r.walk("11111");
    EXPECT_EQ(r.tap.state(), 0);
  }
}

TEST(JtagTap, IdcodeShiftsOutLowestBitFirstAfterReset) {
  rig r;
  r.jtag.enable(true);
  r.walk("100");  // RESET (IDCODE selected), RUNTEST/IDLE, RUNTEST/IDLE
  r.walk("100");  // DRSELECT, DRCAPTURE, DRSHIFT
  ASSERT_EQ(r.tap.state(), 4);
  uint32_t id = 0;
  for (int i = 0; i < 32; i++) {
    r.jtag.tms(i == 31);
    r.jtag.tdi(0);
    r.jtag.tck(0);
    id |= uint32_t(r.jtag.tdo()) << i;
    r.jtag.tck(1);
  }
  EXPECT_EQ(id, 0x0a5b6c7du);
  EXPECT_EQ(r.tap.state(), 5);
}

TEST(JtagTap, LinesAreIgnoredWhileThePortIsOff) {
  rig r;
  r.walk("0100");
  EXPECT_EQ(r.tap.rising_edges(), 0u);
  EXPECT_EQ(r.tap.state(), 0);
  r.jtag.enable(true);
  r.walk("0100");
  EXPECT_EQ(r.tap.rising_edges(), 4u);
  r.jtag.enable(false);
  r.walk("1111");
  EXPECT_EQ(r.tap.state(), 4);
}

}  // namespace
