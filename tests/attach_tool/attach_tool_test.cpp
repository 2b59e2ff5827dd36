// qor-attach and qor-detach run in the test process against the model-card
// double, whose answers a test can change: the attach flags each option
// sends, the driver's refusals and what they become (no erase-block map,
// old data format, clean-only attach that needs a full scan), the detach's
// shared budget of ten busy waits, and the progress figures an attach
// shows for each client state.
#include <gtest/gtest.h>

#include <cstring>

#include "lib/rux/handles/device_ops/attach_operation.h"
#include "tool_main_fixture.h"
#include "tools/attach/attach_main.h"
#include "tools/detach/detach_main.h"

namespace {

// Checks two command-line tools by planting ioctl answers or errno values in a fake card, calling
// the tool's main function through run, and comparing exit code, streams and the requests the fake
// recorded. The two fixtures differ in the main function they pass on and in the card state they
// start from. Rows of a table share one fake card, so each row sets its answers and clears old
// records before it runs. The progress test needs no card and calls the percentage function
// directly.
bool has(const std::string &text, const std::string &what) { return text.find(what) != std::string::npos; }

class attach_double : public tool_main_fixture {
 protected:
  attach_double() : tool_main_fixture("qor-attach", attach_main) {}
  // The flag words of the attach requests sent so far.
  std::vector<uint32_t> attach_words() {
    std::vector<uint32_t> words;
    for (const fake::call &c : cards_->drv().calls()) {
      // The copy below takes exactly four bytes, so a record of another size is passed over.
      if (c.code != NORWYN_IOCTL_ATTACH || c.record.size() != 4) continue;
      uint32_t w = 0;
      memcpy(&w, c.record.data(), 4);
      words.push_back(w);
    }
    return words;
  }
};

// Every request carries bit 1; -c adds 8 and -r adds 4. The two exclude each other and the last
// one given wins: "-c -r" sends 5, not 13. -q adds no bit.
TEST_F(attach_double, EachOptionSendsItsFlags) {
  struct row {
    const char *args;
    uint32_t flags;
  } rows[] = {
      {"", 1}, {"-c", 9}, {"-r", 5}, {"-c -r", 5}, {"-r -c", 9}, {"--clean", 9}, {"--rescan -q", 5},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.args);
    // Without this, the words of earlier rows would still be in the list compared below.
    cards_->drv().clear_calls();
    std::vector<std::string> args;
    // Splits at single spaces: "-c -r" gives "-c" and "-r", and an empty string gives no argument,
    // leaving only the device node.
    for (const char *p = r.args; *p;) {
      const char *e = strchr(p, ' ');
      args.emplace_back(p, e ? size_t(e - p) : strlen(p));
      p = e ? e + 1 : p + strlen(p);
    }
    args.push_back("/dev/wyc0");
    run(args);  // the double does not know the request: the run fails after it
    // Comparing whole vectors also proves that exactly one attach request went out.
    EXPECT_EQ(attach_words(), std::vector<uint32_t>{r.flags});
  }
}

TEST_F(attach_double, AnAttachedCardIsNamedByItsBlockDevice) {
  cards_->answer(0, NORWYN_IOCTL_ATTACH, uint32_t(0));
  rux_test::tool_result r = run({"/dev/wyc0"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(has(r.out, " /dev/wyc0 - attached. (Warning: device name not available)\n")) << r.out;
  EXPECT_EQ(r.err, "");
  r = run({"-q", "/dev/wyc0"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");  // no name known: nothing at all
  // Attached already: the driver is not asked again.
  norwyn_ioctl_state_t st = {};
  st.client_state = 6;
  cards_->answer(0, NORWYN_IOCTL_GET_STATE, st);
  // The two runs above already sent attach requests, so the check compares against this count, not
  // zero.
  const unsigned before = cards_->count(0, NORWYN_IOCTL_ATTACH);
  r = run({"/dev/wyc0"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(has(r.out, " /dev/wyc0 - already attached. (Warning: device name not available)\n")) << r.out;
  EXPECT_EQ(cards_->count(0, NORWYN_IOCTL_ATTACH), before);
}

TEST_F(attach_double, RefusalsBecomeTheirMessagesAndExitCodes) {
  struct row {
    const char *what;
    uint32_t client_state;
    int attach_errno;
    bool ebmap;
    int code;
    const char *message;
    // Whether the attach request reaches the driver; false where the tool refuses on the card's
    // state or missing map alone.
    bool asked;
  } rows[] = {
      {"no erase-block map", 1, 0, false, 6, "Error: Device '/dev/wyc0' does not contain persistent LEB map.\n   Please contact the device vendor.\n", false},
      {"old data format", 1, ENOENT, true, 5, "Error: Unsupported data format version on '/dev/wyc0'.\n", true},
      {"clean only, full scan needed", 1, EAGAIN, true, 1,
       "Error: Device '/dev/wyc0' had an error while attaching. Failed because a clean only attach was specified, but a "
       "full scan is required.\n",
       true},
      {"busy", 1, EBUSY, true, 7, "had an error while attaching. The device is busy.\n", true},
      {"failed card", 10, 0, true, 1, "Device is not in a valid state to handle request.\n", false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    norwyn_ioctl_state_t st = {};
    st.client_state = r.client_state;
    cards_->answer(0, NORWYN_IOCTL_GET_STATE, st);
    cards_->drv().dev(0).has_ebmap = r.ebmap ? 1 : 0;
    // A planted errno outlasts its row, so a row with 0 has to remove it: "failed card" follows
    // the row that planted EBUSY.
    if (r.attach_errno)
      cards_->drv().dev(0).fail[NORWYN_IOCTL_ATTACH] = r.attach_errno;
    else
      cards_->drv().dev(0).fail.erase(NORWYN_IOCTL_ATTACH);
    cards_->clear_counts();
    const rux_test::tool_result t = run({"-c", "/dev/wyc0"});
    EXPECT_EQ(t.code, r.code) << t.err;
    EXPECT_TRUE(has(t.err, r.message)) << t.err;
    EXPECT_TRUE(has(t.err, "Additional details about the error may be found in system logs.\n")) << t.err;
    // Checks only whether the driver was asked, not how often.
    EXPECT_EQ(cards_->count(0, NORWYN_IOCTL_ATTACH) != 0, r.asked);
  }
}

// State 2 covers 0 to 10 percent, state 4 starts at 10 and state 5 ends at 100. Step 50 gives 10 +
// 5 = 15 in state 4 and 20 + 40 = 60 in state 5. Steps above 100 count as 100, and 0xFFFFFFFF
// counts as 0. A finished attach shows 100 whatever the state.
TEST(attach_progress, EachClientStateFillsItsShare) {
  struct row {
    uint32_t state, step;
    bool finished;
    uint8_t percent;
  } rows[] = {
      {2, 0, false, 0},    {2, 100, false, 10}, {4, 50, false, 15}, {5, 50, false, 60},
      {5, 100, false, 100}, {5, 250, false, 100}, {2, 0xFFFFFFFFu, false, 0}, {4, 0xFFFFFFFFu, false, 10},
      {6, 0, false, 0},    {6, 0, true, 100},   {1, 30, true, 100},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(testing::Message() << "state " << r.state << " step " << r.step << (r.finished ? " finished" : ""));
    EXPECT_EQ(rux::hvl_attach_handle::progress_of(r.state, r.step, r.finished), r.percent);
  }
}

class detach_double : public tool_main_fixture {
 protected:
  detach_double() : tool_main_fixture("qor-detach", detach_main) {}
  void SetUp() override {
    tool_main_fixture::SetUp();
    norwyn_ioctl_state_t st = {};
    // A detached card would be answered with "already detached" before any detach request.
    st.client_state = 6;  // attached
    cards_->answer(0, NORWYN_IOCTL_GET_STATE, st);
  }
};

// Readiness waits and detach retries share one budget of ten 200 ms waits.
TEST_F(detach_double, ABusyCardGetsTenWaitsInAll) {
  struct row {
    const char *what;
    uint32_t ready;
    int detach_errno;
    unsigned ready_asks, detach_asks;
    int code;
    const char *message;
  } rows[] = {
      {"never ready", 0, 0, 11, 0, 7, "Error: failed to detach /dev/wyc0: device busy.\n"},
      {"ready, detach busy", 1, EBUSY, 1, 11, 7, "Error: failed to detach /dev/wyc0: device busy.\n"},
      {"ready, detach refused", 1, EIO, 1, 1, 1,
       "Error: Device '/dev/wyc0' had an error while detaching. Failed to read from or write to the device.\n"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    cards_->answer(0, NORWYN_IOCTL_DETACH_READY, r.ready);
    if (r.detach_errno)
      cards_->drv().dev(0).fail[NORWYN_IOCTL_DETACH] = r.detach_errno;
    else
      cards_->drv().dev(0).fail.erase(NORWYN_IOCTL_DETACH);
    cards_->clear_counts();
    const rux_test::tool_result t = run({"-q", "/dev/wyc0"});
    EXPECT_EQ(t.code, r.code) << t.err;
    // Compared whole, so nothing else may reach stderr; -q silences stdout but not the error.
    EXPECT_EQ(t.err, r.message);
    EXPECT_EQ(t.out, "");
    EXPECT_EQ(cards_->count(0, NORWYN_IOCTL_DETACH_READY), r.ready_asks);
    EXPECT_EQ(cards_->count(0, NORWYN_IOCTL_DETACH), r.detach_asks);
  }
}

TEST_F(detach_double, AReadyCardDetaches) {
  cards_->answer(0, NORWYN_IOCTL_DETACH_READY, uint32_t(1));
  cards_->answer(0, NORWYN_IOCTL_DETACH, uint32_t(0));
  const rux_test::tool_result t = run({"/dev/wyc0"});
  EXPECT_EQ(t.code, 0) << t.err;
  EXPECT_TRUE(has(t.out, " /dev/wyc0 - detached. (Warning: device name not available)\n")) << t.out;
  EXPECT_EQ(cards_->count(0, NORWYN_IOCTL_DETACH), 1u);
}

}  // namespace
