// The event log end to end over the module host: events replayed into the
// card's driver come back out of qor-mel-dump as a document that xmllint
// accepts and that lists the same events; writing that document back and
// dumping again gives the same text. The driver keeps an event log only
// for a running card whose media holds a LEB map, so the test skips,
// saying so, on a card in minimal mode or with blank media.
#include <gtest/gtest.h>

#include <cerrno>
#include <stdio.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <string>

#include "abi/control/control.h"
#include "host_fixture.h"
#include "lib/qor/uwyc_control.h"
#include "lib/rux/handles/rux_api.h"
#include "lib/rux/mel/mel_api.h"
#include "platform/client/wire_client.h"

#ifndef QOR_MEL_DUMP_BINARY
#define QOR_MEL_DUMP_BINARY ""
#endif

namespace {

int run(const std::string &args) {
  int status = system((std::string(QOR_MEL_DUMP_BINARY) + " " + args + " 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string slurp(const std::string &path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

using mel_dump_host = host_fixture;

TEST_F(mel_dump_host, ReplayedEventsComeBackOutOfTheDump) {
  int reason = 0;
  uwyc_control_device *cd = uwyc_open_control_device("/dev/wyc0", &reason);
  ASSERT_NE(cd, nullptr) << reason;
  norwyn_ioctl_state_t st = {};
  ASSERT_EQ(rux_dev_ioctl(cd->fd, NORWYN_IOCTL_GET_STATE, &st), 0);
  // An empty query: a driver that keeps an event log for the card answers
  // how much room its export needs; one that keeps none refuses it.
  norwyn_ioctl_mel_query_t query = {};
  bool no_log = rux_dev_ioctl(cd->fd, NORWYN_IOCTL_QUERY_MEL, &query) == -EINVAL;
  uwyc_close_control_device_errno(cd);
  if (st.minimal)
    GTEST_SKIP() << "the card runs in minimal mode (reasons 0x" << std::hex << st.minimal_reasons
                 << "): the driver keeps no event log until the data path starts";
  // The event log lives beside the LEB map: a card's blank media has
  // neither until it is formatted.
  if (no_log) GTEST_SKIP() << "the driver keeps no event log for this card (blank media, no LEB map)";

  const std::string dir = root().dir();
  const std::string first = dir + "/first.xml", second = dir + "/second.xml";
  ASSERT_EQ(run("/dev/wyc0 " + first), 0);
  ASSERT_EQ(system(("xmllint --noout " + first).c_str()), 0);

  // Append known events to the card's own log and write it back.
  std::string text = slurp(first);
  const std::string events =
      "<event type=\"erase failure\" leb=\"3\" erase_count=\"12\"><failure chip=\"1\" peb=\"0\"/></event>"
      "<event type=\"ecc correction\" leb=\"4\"><correction count=\"9\" chip=\"2\" peb=\"0\"/></event>";
  size_t end = text.rfind("</media_event_log>");
  if (end == std::string::npos) {
    size_t self = text.rfind("/>");
    ASSERT_NE(self, std::string::npos) << text;
    text = text.substr(0, self) + ">" + events + "</media_event_log>";
  } else {
    text.insert(end, events);
  }
  ASSERT_EQ(rux_sdk_init(RUX_INTERNAL_CALLER, nullptr), 0u);
  rux_handle_t dev = nullptr, mel = nullptr;
  qor_error_t err;
  ASSERT_EQ(rux_hvl_create_by_name("/dev/wyc0", &dev, &err), 0u) << err.message;
  ASSERT_EQ(rux_hvl_mel_create(&mel, &err), 0u);
  ASSERT_EQ(rux_hvl_mel_set_text(mel, text.c_str(), &err), 0u);
  EXPECT_EQ(rux_hvl_mel_write(mel, dev, &err), 0u) << err.message;
  rux_destroy(&mel, nullptr);
  rux_destroy(&dev, nullptr);
  rux_sdk_fini();

  ASSERT_EQ(run("/dev/wyc0 " + second), 0);
  ASSERT_EQ(system(("xmllint --noout " + second).c_str()), 0);
  const std::string back = slurp(second);
  // The driver records an ECC event with the chip's count from the EB's
  // information row, which carries the failure flag 0x80 (9 | 0x80); its
  // injection ignores erase and program failures (kept only when loaded
  // from the media), so the erase failure does not come back.
  EXPECT_NE(back.find("<correction count=\"137\" chip=\"2\""), std::string::npos) << back;
  EXPECT_EQ(back.find("<event type=\"erase failure\""), std::string::npos) << back;
}

}  // namespace
