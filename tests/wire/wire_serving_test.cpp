// How the server's workers share out requests: a request that blocks holds
// back no other connection and no other request of its own connection, and
// a client that vanishes in the middle of a request (a wait, a copy round
// trip, an endless poll) has its file released once the request has ended,
// while the other clients go on.
#include <fcntl.h>

#include <thread>

#include "platform/client/wire_client.h"
#include "platform/client/wire_proto.h"
#include "wire_fixture.h"
#include "wire_raw.h"

namespace {

using namespace std::chrono_literals;

class WireServing : public ::testing::Test {
 protected:
  TempRoot root;
  TestDevice dev{"wycs0", 160};
  void SetUp() override { ASSERT_EQ(platform_misc_register(&dev.misc), 0); }
  void TearDown() override {
    dev.open_gate();  // never leave a request blocked behind a failed check
    if (dev.misc.state) {
      EXPECT_EQ(platform_misc_deregister(&dev.misc), 0);
    }
  }
  int open_dev() {
    int h = rux_dev_open("/dev/wycs0", O_RDWR);
    EXPECT_GE(h, 0);
    return h;
  }
  int blocked() {
    std::lock_guard<std::mutex> g(dev.mu);
    return dev.blocked;
  }
  // One whole request on a working connection: the server still serves.
  bool bump_works(int h, uint8_t seed) {
    uint8_t rec[16];
    memset(rec, seed, sizeof rec);
    return rux_dev_ioctl(h, kCmdBump, rec) == 7 && rec[0] == uint8_t(seed + 1) && rec[15] == uint8_t(seed + 1);
  }
  // A raw connection that has done the open handshake.
  int raw_open() {
    int fd = raw_connect(platform_misc_path(&dev.misc));
    EXPECT_GE(fd, 0);
    std::vector<uint8_t> m;
    put_open(m);
    EXPECT_TRUE(send_all(fd, m));
    rux_wire_hdr h{};
    std::vector<uint8_t> p;
    EXPECT_TRUE(recv_msg(fd, &h, &p));
    EXPECT_EQ(h.type, RUX_WIRE_OPEN_REPLY);
    return fd;
  }
};

TEST_F(WireServing, BlockedRequestsHoldBackNoOtherClientNorTheirOwnConnection) {
  int a = open_dev();
  int b = open_dev();
  long r1 = 0, r2 = 0;
  std::thread t1([&] { r1 = rux_dev_ioctl(a, kCmdBlock, nullptr); });
  std::thread t2([&] { r2 = rux_dev_ioctl(a, kCmdBlock, nullptr); });
  ASSERT_TRUE(eventually([&] { return blocked() == 2; }, 10000ms));

  // The blocked connection itself still answers.
  EXPECT_TRUE(bump_works(a, 40));
  EXPECT_EQ(rux_dev_poll(a, 0, 0), 0);
  // Another connection: many requests in a row, the caller it runs for,
  // its polls.
  int good = 0;
  for (int i = 0; i < 300; ++i) good += bump_works(b, uint8_t(i)) ? 1 : 0;
  EXPECT_EQ(good, 300);
  EXPECT_EQ(rux_dev_ioctl(b, kCmdPid, nullptr), getpid());
  EXPECT_EQ(rux_dev_poll(b, 0, 0), 0);
  // Connections come and go meanwhile.
  for (int i = 0; i < 5; ++i) {
    int c = open_dev();
    EXPECT_TRUE(bump_works(c, uint8_t(i)));
    EXPECT_EQ(rux_dev_close(c), 0);
  }
  EXPECT_TRUE(eventually([&] { return dev.releases.load() == 5; }, 10000ms));
  EXPECT_EQ(blocked(), 2);

  dev.open_gate();
  t1.join();
  t2.join();
  EXPECT_EQ(r1, 11);
  EXPECT_EQ(r2, 11);
  // The workers that served the blocked requests serve again.
  EXPECT_TRUE(bump_works(a, 7));
  rux_dev_close(a);
  rux_dev_close(b);
  EXPECT_TRUE(eventually([&] { return dev.releases.load() == 7; }, 10000ms));
  EXPECT_EQ(dev.opens.load(), 7);
}

TEST_F(WireServing, DisconnectDuringABlockingRequestReleasesAfterIt) {
  int other = open_dev();
  int fd = raw_open();
  std::vector<uint8_t> m;
  rux_wire_ioctl io{kCmdBlock, 0, 0};
  put_msg(m, RUX_WIRE_IOCTL, 1, &io, sizeof io);
  ASSERT_TRUE(send_all(fd, m));
  ASSERT_TRUE(eventually([&] { return blocked() == 1; }, 10000ms));
  // A request queued behind the blocked one on the same connection is served.
  uint8_t rec[16] = {};
  rux_wire_ioctl bump{kCmdBump, 16, 0x1000};
  m.clear();
  put_msg(m, RUX_WIRE_IOCTL, 2, nullptr, 0, sizeof bump + sizeof rec);
  put(m, &bump, sizeof bump);
  put(m, rec, sizeof rec);
  ASSERT_TRUE(send_all(fd, m));
  rux_wire_hdr h{};
  std::vector<uint8_t> p;
  ASSERT_TRUE(recv_msg(fd, &h, &p));
  EXPECT_EQ(h.type, RUX_WIRE_IOCTL_REPLY);
  EXPECT_EQ(h.tag, 2u);

  // The client vanishes while its first request waits.
  close(fd);
  EXPECT_TRUE(bump_works(other, 1));
  EXPECT_EQ(blocked(), 1);
  EXPECT_EQ(dev.releases.load(), 0);  // not while the request runs
  dev.open_gate();
  // The reply goes nowhere; the file is released once, the host goes on.
  EXPECT_TRUE(eventually([&] { return dev.releases.load() == 1; }, 10000ms));
  EXPECT_TRUE(bump_works(other, 2));
  EXPECT_EQ(dev.ioctls.load(), 4);
  rux_dev_close(other);
  EXPECT_TRUE(eventually([&] { return dev.releases.load() == 2; }, 10000ms));
}

TEST_F(WireServing, DisconnectDuringACopyOrAnEndlessPollEndsTheRequest) {
  std::vector<uint8_t> far(64, 3);
  struct { uint64_t addr; uint32_t len, pad; } far_rec{reinterpret_cast<uintptr_t>(far.data()), 64, 0};
  struct Case {
    const char *what;
    bool copy;  // else a poll without a time limit
  } cases[] = {{"copy round trip unanswered", true}, {"endless poll", false}};
  int other = open_dev();
  int released = 0;
  for (const Case &c : cases) {
    int fd = raw_open();
    std::vector<uint8_t> m;
    if (c.copy) {
      rux_wire_ioctl io{kCmdFar, 16, 0x1000};
      put_msg(m, RUX_WIRE_IOCTL, 5, nullptr, 0, sizeof io + sizeof far_rec);
      put(m, &io, sizeof io);
      put(m, &far_rec, sizeof far_rec);
    } else {
      rux_wire_poll pr{0, -1};
      put_msg(m, RUX_WIRE_POLL, 6, &pr, sizeof pr);
    }
    ASSERT_TRUE(send_all(fd, m)) << c.what;
    if (c.copy) {
      // The server asks for the far bytes; the client leaves instead.
      rux_wire_hdr h{};
      std::vector<uint8_t> p;
      ASSERT_TRUE(recv_msg(fd, &h, &p)) << c.what;
      EXPECT_EQ(h.type, RUX_WIRE_COPY_IN) << c.what;
    }
    close(fd);
    released++;
    EXPECT_TRUE(eventually([&] { return dev.releases.load() == released; }, 10000ms)) << c.what;
    if (c.copy) {
      EXPECT_EQ(dev.far_done.load(), 1);
      EXPECT_EQ(dev.far_result.load(), -EFAULT);
    }
    EXPECT_TRUE(bump_works(other, uint8_t(released))) << c.what;
  }
  rux_dev_close(other);
}

}  // namespace
