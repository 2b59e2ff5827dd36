// The XSVF player against the card model's JTAG TAP, over streams that
// xsvf_gen.py assembles: results, image-done register, TAP traces, the
// configuration the device received, waits and progress.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cardsim/jtag/jtag_port.h"
#include "lib/rux/handles/update/xsvf_player.h"
#include "model_port.h"

namespace {

const std::string &stream_dir() {
  static std::string dir = [] {
    char tmpl[] = "/tmp/rux-test-xsvf-XXXXXX";
    std::string d = mkdtemp(tmpl) ? tmpl : "";
    std::string cmd = "python3 " XSVF_GEN_SCRIPT " " + d;
    if (d.empty() || system(cmd.c_str()) != 0) return std::string();
    static std::string keep = d;
    atexit([] { (void)!system(("rm -rf " + keep).c_str()); });
    return d;
  }();
  return dir;
}

std::vector<uint8_t> read_file(const std::string &path, bool *found = nullptr) {
  std::vector<uint8_t> out;
  FILE *f = fopen(path.c_str(), "rb");
  if (found) *found = f != nullptr;
  if (!f) return out;
  int c;
  while ((c = fgetc(f)) != EOF) out.push_back(uint8_t(c));
  fclose(f);
  return out;
}

std::vector<uint8_t> stream(const std::string &name) { return read_file(stream_dir() + "/" + name + ".xsvf"); }

// The TAP trace with repeated states folded, as state names.
std::string folded_trace(const cardsim::JtagTap &tap) {
  std::string out;
  int last = -1;
  for (uint8_t s : tap.trace()) {
    if (s == last) continue;
    if (!out.empty()) out += ' ';
    out += cardsim::jtag_state_name(s);
    last = s;
  }
  return out;
}

bool ends_with(const std::string &s, const std::string &tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

struct sleeps {
  std::vector<uint64_t> us;
  static void record(uint64_t us, void *ctx) { static_cast<sleeps *>(ctx)->us.push_back(us); }
};

struct percents {
  std::vector<uint16_t> seen;
  static void record(uint32_t, uint32_t, uint16_t p, void *ctx) { static_cast<percents *>(ctx)->seen.push_back(p); }
};

struct played {
  int rc;
  uint32_t image_done;
  std::string out;
};

// Plays `bytes` (held in a buffer of exactly their size) on a model card.
played play(cardsim::Card &card, const std::vector<uint8_t> &bytes, sleeps *s, const rux_progress_t *progress,
            bool paged = false) {
  model_port port(card, paged);
  port.write32(rux::kImageDoneRegister, 7);
  rux::xsvf_options o;
  o.sleep_us = sleeps::record;
  o.sleep_context = s;
  std::vector<uint8_t> exact(bytes);
  testing::internal::CaptureStdout();
  int rc = rux::xsvf_play_on_port(port, exact.data(), exact.size(), progress, o);
  fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  return {rc, card.peek_ctrl(0, rux::kImageDoneRegister), out};
}

const char *const kIdcodeTrace =
    "RESET RUNTEST/IDLE DRSELECT IRSELECT IRCAPTURE IRSHIFT IREXIT1 IRUPDATE RUNTEST/IDLE DRSELECT DRCAPTURE "
    "DRSHIFT DREXIT1 DRUPDATE RUNTEST/IDLE";

struct xsvf_case {
  const char *name;
  uint32_t slow_start;  // STATUS captures that read DONE 0 after the start
  int error;            // the player's code (printed text checked when nonzero)
  long command;         // the command number the error line names
  std::vector<uint64_t> sleeps_us;
  const char *trace;  // the folded trace, or its tail when it starts with "..."
};

const std::vector<xsvf_case> kCases = {
    {"complete_only", 0, 0, 0, {}, "RESET"},
    {"reserved5", 0, 4, 1, {}, "RESET"},
    {"unknown_24", 0, 4, 1, {}, "RESET"},
    {"idcode", 0, 0, 0, {}, kIdcodeTrace},
    {"idcode_masked", 0, 0, 0, {}, kIdcodeTrace},
    {"idcode_mismatch", 0, 2, 4, {}, kIdcodeTrace},
    {"configure", 0, 0, 0, {}, "... IRUPDATE RUNTEST/IDLE DRSELECT DRCAPTURE DRSHIFT DREXIT1 DRUPDATE RUNTEST/IDLE"},
    // Two slow STATUS captures: the third attempt matches; every wait is the
    // run-test time, growing by a quarter after each mismatch.
    {"configure_retried", 2, 0, 0, {1000, 1000, 1000, 1000}, "... DREXIT1 DRUPDATE RUNTEST/IDLE"},
    {"configure_exhausted", 10, 3, 17, {4000, 5000, 7000, 8000, 8000}, "... DREXIT1 DRUPDATE RUNTEST/IDLE"},
    {"xsdrinc", 0, 0, 0, {}, "... DRSHIFT DREXIT1 DRUPDATE RUNTEST/IDLE"},
    {"enddr_pause", 0, 0, 0, {}, "... DRSHIFT DREXIT1 DRPAUSE DREXIT2 DRUPDATE DRSELECT DRCAPTURE DREXIT1 DRPAUSE"},
    {"runtest_49", 0, 0, 0, {}, "... IREXIT1 IRUPDATE RUNTEST/IDLE"},
    {"runtest_50", 0, 0, 0, {1000}, "... IREXIT1 IRUPDATE RUNTEST/IDLE"},
    {"sdrsize_56000", 0, 0, 0, {}, "RESET"},
    {"sdrsize_56001", 0, 6, 1, {}, "RESET"},
    {"sir2_overflow", 0, 6, 1, {}, "RESET"},
    {"long_wait", 0, 0, 0, {12000000 / 1000 * 1000}, "RESET RUNTEST/IDLE"},
    {"endir_illegal", 0, 5, 1, {}, "RESET"},
    {"state_illegal", 0, 5, 1, {}, "RESET"},
    {"exit2_illegal", 0, 5, 2, {}, "RESET RUNTEST/IDLE"},
    {"comment", 0, 0, 0, {}, "RESET"},
    {"comment_unterminated", 0, 7, 1, {}, "RESET"},
    {"no_complete", 0, 7, 4, {}, kIdcodeTrace},
    {"sdrtdo_truncated", 0, 7, 2, {}, "RESET"},
};

TEST(XsvfPlayer, GeneratedStreamsGiveTheirResultsTracesAndWaits) {
  ASSERT_FALSE(stream_dir().empty()) << "xsvf_gen.py failed";
  for (const xsvf_case &c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = stream(c.name);
    ASSERT_FALSE(bytes.empty());
    auto card = make_model_card({{"jtag.slow_start", std::to_string(c.slow_start)}});
    auto *jtag = card->find_component<cardsim::JtagPort>();
    ASSERT_NE(jtag, nullptr);
    sleeps s;
    played r = play(*card, bytes, &s, nullptr);
    EXPECT_EQ(r.rc, c.error ? -1 : 0);
    EXPECT_EQ(r.image_done, c.error ? 0u : 1u);
    if (c.error) {
      EXPECT_NE(r.out.find(std::string(rux::xsvf_error_text(c.error)) + "\n"), std::string::npos) << r.out;
      std::string n = std::to_string(c.command);
      EXPECT_NE(r.out.find("ERROR at or near XSVF command #" + n + ".  See line #" + n + " in the XSVF ASCII file.\n"),
                std::string::npos)
          << r.out;
    } else {
      EXPECT_EQ(r.out, "");
    }
    // The very first thing is the reset: six clocks with TMS high.
    ASSERT_GE(jtag->tap().trace().size(), 6u);
    for (int i = 0; i < 6; i++) EXPECT_EQ(jtag->tap().trace()[i], 0);
    std::string trace = folded_trace(jtag->tap());
    std::string want = c.trace;
    if (want.rfind("... ", 0) == 0)
      EXPECT_TRUE(ends_with(trace, want.substr(4))) << trace;
    else
      EXPECT_EQ(trace, want);
    if (std::string(c.name) == "complete_only") { EXPECT_EQ(jtag->tap().rising_edges(), 6u); }
    EXPECT_EQ(s.us, c.sleeps_us);
    EXPECT_FALSE(jtag->enabled());
    EXPECT_EQ(jtag->enables(), 1u);
    bool has_cfg = false;
    std::vector<uint8_t> cfg = read_file(stream_dir() + "/" + c.name + ".cfg", &has_cfg);
    if (has_cfg) {
      EXPECT_EQ(jtag->tap().configuration_bytes(), cfg);
      // The configuration cases start the device and read DONE.
      if (std::string(c.name).rfind("configure", 0) == 0) { EXPECT_TRUE(jtag->tap().done()); }
    }
  }
}

TEST(XsvfPlayer, EveryTruncationIsRefusedWithoutReadingPastTheEnd) {
  ASSERT_FALSE(stream_dir().empty());
  for (const char *name : {"configure", "xsdrinc", "long_wait", "comment"}) {
    std::vector<uint8_t> full = stream(name);
    for (size_t n = 0; n < full.size(); n++) {
      SCOPED_TRACE(std::string(name) + " cut to " + std::to_string(n));
      auto card = make_model_card();
      sleeps s;
      // Each prefix lives in a buffer of its own size: a read past it is a
      // sanitizer report.
      played r = play(*card, std::vector<uint8_t>(full.begin(), full.begin() + long(n)), &s, nullptr);
      EXPECT_EQ(r.rc, -1);
      EXPECT_EQ(r.image_done, 0u);
      EXPECT_NE(r.out.find("ERROR:  Stream ended before XCOMPLETE\n"), std::string::npos) << r.out;
      EXPECT_FALSE(card->find_component<cardsim::JtagPort>()->enabled());
    }
  }
}

TEST(XsvfPlayer, TdoOfAnIndirectCardIsReadThroughTheWindow) {
  ASSERT_FALSE(stream_dir().empty());
  std::vector<uint8_t> bytes = stream("idcode");
  for (bool paged : {true, false}) {
    SCOPED_TRACE(paged ? "paged port" : "direct port");
    cardsim::Profile p = cardsim::Profile::defaults(0);
    p.indirect = true;
    auto card = cardsim::Card::create(p, "", 0);
    sleeps s;
    played r = play(*card, bytes, &s, nullptr, paged);
    // Read directly, TDO is refused by an indirect card and the IDCODE
    // cannot match.
    EXPECT_EQ(r.rc, paged ? 0 : -1);
    EXPECT_EQ(r.image_done, paged ? 1u : 0u);
    EXPECT_EQ(card->indirect_refusals() != 0, !paged);
  }
}

TEST(XsvfPlayer, ProgressFillsTheLongWaitThenTheStream) {
  ASSERT_FALSE(stream_dir().empty());
  percents seen;
  rux_progress_t progress{0, 0, percents::record, -1, &seen};
  auto card = make_model_card();
  sleeps s;
  played r = play(*card, stream("long_wait"), &s, &progress);
  ASSERT_EQ(r.rc, 0);
  // The first wait above 9,999,999 us: 30 steps of (t + 999) / 30 us, each
  // slept in whole milliseconds, reported 1 to 30; then commands 30 to 100.
  std::vector<uint64_t> steps(30, (12000000 + 999) / 30 / 1000 * 1000);
  EXPECT_EQ(s.us, steps);
  ASSERT_GE(seen.seen.size(), 31u);
  for (int i = 0; i < 30; i++) EXPECT_EQ(seen.seen[i], i + 1);
  for (size_t i = 30; i < seen.seen.size(); i++) {
    EXPECT_GE(seen.seen[i], 30);
    if (i > 30) { EXPECT_GE(seen.seen[i], seen.seen[i - 1]); }
  }
  EXPECT_EQ(seen.seen.back(), 100);

  // A second long wait in the same run is an ordinary sleep.
  std::vector<uint8_t> twice = stream("long_wait");
  twice.pop_back();
  std::vector<uint8_t> again = stream("long_wait");
  twice.insert(twice.end(), again.begin(), again.end());
  percents seen2;
  rux_progress_t progress2{0, 0, percents::record, 1 << 30, &seen2};
  sleeps s2;
  auto card2 = make_model_card();
  ASSERT_EQ(play(*card2, twice, &s2, &progress2).rc, 0);
  ASSERT_EQ(s2.us.size(), 31u);
  EXPECT_EQ(s2.us.back(), 12000000u);
  EXPECT_EQ(seen2.seen.size(), 30u);  // the paced command reports never came due
}

TEST(XsvfPlayer, RegisterAccessesPerClock) {
  ASSERT_FALSE(stream_dir().empty());
  auto card = make_model_card();
  auto *jtag = card->find_component<cardsim::JtagPort>();
  sleeps s;
  ASSERT_EQ(play(*card, stream("configure"), &s, nullptr).rc, 0);
  double per_clock = double(jtag->accesses()) / double(jtag->tap().rising_edges());
  printf("xsvf: %llu port accesses for %llu clocks (%.2f a clock)\n", (unsigned long long)jtag->accesses(),
         (unsigned long long)jtag->tap().rising_edges(), per_clock);
  // A shifted bit: TDI, TCK low, TDO (when captured), TCK high.
  EXPECT_LE(per_clock, 4.5);
}

TEST(XsvfPlayer, EveryStateIsReachedAsTheStandardTapSeesIt) {
  ASSERT_FALSE(stream_dir().empty());
  // The targets of xsvf_gen.py's state walk.
  const std::vector<uint8_t> targets = {1, 2, 3, 4, 5, 6, 7, 4, 5, 8, 1, 9, 10, 11, 12, 13, 14,
                                        11, 12, 15, 0, 6, 6, 13, 13, 2, 9, 1};
  auto card = make_model_card();
  auto &tap = card->find_component<cardsim::JtagPort>()->tap();
  sleeps s;
  ASSERT_EQ(play(*card, stream("state_walk"), &s, nullptr).rc, 0);
  // The model's own state table saw every target in order, and the walk
  // ended in the last one.
  size_t at = 0;
  for (uint8_t t : targets) {
    while (at < tap.trace().size() && tap.trace()[at] != t) at++;
    ASSERT_LT(at, tap.trace().size()) << "state " << int(t) << " never reached";
    at++;
  }
  EXPECT_EQ(tap.state(), 1);
  // A pause state targeted again is left through its exit-2 state and
  // entered again: DRPAUSE DREXIT2 ... DRPAUSE.
  std::string trace = folded_trace(tap);
  EXPECT_NE(trace.find("DRPAUSE DREXIT2 DRUPDATE DRSELECT DRCAPTURE DREXIT1 DRPAUSE"), std::string::npos) << trace;
  EXPECT_NE(trace.find("IRPAUSE IREXIT2 IRUPDATE DRSELECT IRSELECT IRCAPTURE IREXIT1 IRPAUSE"), std::string::npos)
      << trace;
}

}  // namespace
