// The control device over its socket: eager records, round-trip copies,
// bad addresses, caller identity, concurrent tagged requests, poll and
// removal, through the real client library and the real server.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <chrono>
#include <numeric>
#include <thread>

#include <poll.h>

#include "abi/control/codes.h"
#include "platform/client/rux_root.h"
#include "platform/client/wire_proto.h"
#include "platform/client/wire_client.h"
#include "wire_fixture.h"

namespace {

using namespace std::chrono_literals;

// Drives a registered test device from the client side and checks both ends: what the rux_dev
// calls answer, and what the device's handlers counted or did to the caller's memory. The
// fixture's root is declared before its device, so the environment already points at a temporary
// directory when SetUp registers the socket there. Client and server share one process, which lets
// the tests read the handlers' counters directly, take dev.mu for the blocked count and open the
// gate. A blocked request must be let go before its thread is joined.
class WireTest : public ::testing::Test {
 protected:
  TempRoot root;
  TestDevice dev{"wyct0"};
  void SetUp() override { ASSERT_EQ(platform_misc_register(&dev.misc), 0); }
  void TearDown() override {
    // A test may already have removed the device itself; a second deregister answers -EINVAL and
    // would fail the teardown.
    if (dev.misc.state) {
      EXPECT_EQ(platform_misc_deregister(&dev.misc), 0);
    }
  }
  int open_dev() {
    int h = rux_dev_open("/dev/wyct0", O_RDWR);
    EXPECT_GE(h, 0);
    return h;
  }
};

TEST_F(WireTest, SocketIsCreatedPrivateAndEagerRecordComesBack) {
  std::string path = root.dir() + "/dev/wyct0";
  EXPECT_EQ(std::string(platform_misc_path(&dev.misc)), path);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  int h = open_dev();
  EXPECT_EQ(rux_dev_is_wire(h), 1);
  EXPECT_EQ(dev.opens.load(), 1);
  uint8_t rec[16];
  std::iota(rec, rec + 16, 0);
  EXPECT_EQ(rux_dev_ioctl(h, kCmdBump, rec), 7);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(rec[i], i + 1);
  // Number 99 matches no case in the device's switch, so the driver's own default answer has to
  // travel back unchanged.
  EXPECT_EQ(rux_dev_ioctl(h, test_ioc(0, 99, 0), nullptr), -ENOTTY);
  EXPECT_EQ(rux_dev_close(h), 0);
  // The open was counted before the client call returned, but the release may run after the close
  // has returned, so it is waited for.
  EXPECT_TRUE(eventually([&] { return dev.releases.load() == 1; }));
  EXPECT_EQ(rux_dev_close(h), -EBADF);
  EXPECT_EQ(rux_dev_ioctl(h, kCmdBump, rec), -EBADF);
}

TEST_F(WireTest, RoundTripCopiesBothDirections) {
  int h = open_dev();
  // One byte, one page, and more than one round-trip chunk.
  for (size_t len : {size_t{1}, size_t{4096}, size_t{RUX_WIRE_MAX_CHUNK} * 2 + 123}) {
    std::vector<uint8_t> far(len);
    for (size_t i = 0; i < len; ++i) far[i] = static_cast<uint8_t>(i * 7 + 3);
    // Taken before the call, because the driver overwrites far in place. The sum proves the bytes
    // arrived, and the reversed content proves they came back; with len 1 both orders are the same
    // and the sum is 3.
    std::vector<uint8_t> want(far.rbegin(), far.rend());
    long sum = 0;
    for (uint8_t b : far) sum += b;
    struct { uint64_t addr; uint32_t len, pad; } rec{reinterpret_cast<uintptr_t>(far.data()),
                                                     static_cast<uint32_t>(len), 0};
    EXPECT_EQ(rux_dev_ioctl(h, kCmdFar, &rec), sum) << len;
    EXPECT_EQ(far, want) << len;
  }
  rux_dev_close(h);
}

TEST_F(WireTest, CopyPastTheDeclaredRecordReachesClientMemory) {
  int h = open_dev();
  // The request code declares 16 bytes, the handler copies 32, and the last 8 are a guard against
  // writing too far. Byte 31, for example, comes back as 47.
  uint8_t buf[40];
  std::iota(buf, buf + 40, 0);
  EXPECT_EQ(rux_dev_ioctl(h, kCmdStraddle, buf), 0);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(buf[i], i + 0x10) << i;
  for (int i = 32; i < 40; ++i) EXPECT_EQ(buf[i], i) << i;  // untouched
  rux_dev_close(h);
}

TEST_F(WireTest, BadAddressesAnswerEfaultAndTheConnectionGoesOn) {
  int h = open_dev();
  long page = sysconf(_SC_PAGESIZE);
  auto *map = static_cast<uint8_t *>(mmap(nullptr, page * 2, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(map, MAP_FAILED);
  // With the second page closed, a range starting 4 bytes before it has 4 readable bytes and then
  // faults, which tests a copy that fails partway.
  ASSERT_EQ(mprotect(map + page, page, PROT_NONE), 0);
  auto *ro = static_cast<uint8_t *>(mmap(nullptr, page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(ro, MAP_FAILED);
  struct Case {
    const char *what;
    uint64_t addr;
    uint32_t len;
  } cases[] = {
      {"address 1", 1, 16},
      {"inaccessible page", reinterpret_cast<uintptr_t>(map + page), 8},
      {"range running into an inaccessible page", reinterpret_cast<uintptr_t>(map + page - 4), 8},
      {"read-only page written back", reinterpret_cast<uintptr_t>(ro), 8},
      {"wrapping range", ~uint64_t{0} - 3, 16},
  };
  // All cases share one handle, so a fault that closed the connection would show in the next case.
  // The read-only page passes the read and fails only on the write back. The wrapping range starts
  // at 2^64 - 4, so adding 16 ends at 12.
  for (const Case &c : cases) {
    struct { uint64_t addr; uint32_t len, pad; } rec{c.addr, c.len, 0};
    EXPECT_EQ(rux_dev_ioctl(h, kCmdFar, &rec), -EFAULT) << c.what;
  }
  // A record the client cannot read itself: every copy is a round trip.
  EXPECT_EQ(rux_dev_ioctl(h, kCmdBump, nullptr), -EFAULT);
  EXPECT_EQ(rux_dev_ioctl(h, kCmdBump, map + page), -EFAULT);
  uint8_t rec[16] = {};
  EXPECT_EQ(rux_dev_ioctl(h, kCmdBump, rec), 7);
  EXPECT_EQ(rec[0], 1);
  munmap(map, page * 2);
  munmap(ro, page);
  rux_dev_close(h);
}

TEST_F(WireTest, DriverSeesThePeerPid) {
  int h = open_dev();
  EXPECT_EQ(rux_dev_ioctl(h, kCmdPid, nullptr), getpid());
  // The handler saw a caller, but this thread has none although it is in the same process: the
  // identity belongs to the running request. The pid shortcut reports that as 0 instead of an
  // error.
  platform_caller c;
  EXPECT_EQ(platform_current_caller(&c), -ESRCH);  // not inside a request
  EXPECT_EQ(platform_current_pid(), 0);
  platform_caller fake{4242, 7, 8};
  platform_run_as_caller(&fake, [](void *) { EXPECT_EQ(platform_current_pid(), 4242); }, nullptr);
  rux_dev_close(h);
}

TEST_F(WireTest, BlockingIoctlDoesNotBlockOtherRequests) {
  int h = open_dev();
  long blocked_result = 0;
  std::thread t([&] { blocked_result = rux_dev_ioctl(h, kCmdBlock, nullptr); });
  // The other requests may start only once the handler is waiting; otherwise they could finish
  // before anything was blocked and prove nothing.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> g(dev.mu);
    return dev.blocked == 1;
  }));
  // Many requests from several threads while the first one waits.
  std::vector<std::thread> ts;
  std::atomic<int> good{0};
  for (int k = 0; k < 6; ++k)
    ts.emplace_back([&, k] {
      for (int i = 0; i < 40; ++i) {
        uint8_t rec[16];
        // All threads share one handle, so replies must find the right caller. Each thread has its
        // own range of ten values: k = 2 and i = 13 send 23 and expect 24, so a reply handed to
        // another thread is not counted.
        memset(rec, k * 10 + i % 10, sizeof rec);
        if (rux_dev_ioctl(h, kCmdBump, rec) == 7 && rec[15] == static_cast<uint8_t>(k * 10 + i % 10 + 1)) good++;
      }
    });
  for (auto &x : ts) x.join();
  EXPECT_EQ(good.load(), 240);
  EXPECT_EQ(rux_dev_poll(h, 0, 0), 0);
  {
    std::lock_guard<std::mutex> g(dev.mu);
    // Still waiting here means that all 240 calls finished during the block, not after it.
    EXPECT_EQ(dev.blocked, 1);
  }
  dev.open_gate();
  t.join();
  EXPECT_EQ(blocked_result, 11);
  rux_dev_close(h);
}

TEST_F(WireTest, PollWaitsForTheDeviceEvent) {
  int h = open_dev();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(rux_dev_poll(h, 0, 40), 0);
  // Slightly less than the 40 ms asked for, to leave room for timer rounding.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 35ms);

  std::thread waker([&] {
    std::this_thread::sleep_for(60ms);
    dev.raise(PLATFORM_POLLIN | PLATFORM_POLLPRI);
  });
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(rux_dev_poll(h, POLLIN | POLLPRI, 10000), 3);
  // Far below the 10 second limit, so the wake-up must have ended the wait, not the time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5000ms);
  waker.join();
  // An event argument of 0 does not filter: the whole mask comes back, POLLIN (1) plus POLLPRI
  // (2).
  EXPECT_EQ(rux_dev_poll(h, 0, 0), 3);          // still set: no wait
  EXPECT_EQ(rux_dev_poll(h, POLLOUT, 20), 0);   // not what was asked for
  dev.raise(0);
  EXPECT_EQ(rux_dev_poll(h, 0, 0), 0);
  rux_dev_close(h);
}

TEST_F(WireTest, RemovalEndsConnectionsAndTheSocket) {
  int h = open_dev();
  int h2 = open_dev();
  int poll_result = 1;
  // Runs without a time limit, so only the removal can end it. The starting value 1 differs from
  // the expected answer and shows if the result was never set.
  std::thread poller([&] { poll_result = rux_dev_poll(h2, 0, -1); });
  std::this_thread::sleep_for(20ms);
  long blocked_result = 0;
  std::thread blocker([&] { blocked_result = rux_dev_ioctl(h, kCmdBlock, nullptr); });
  // The ioctl must be inside the handler before removal starts, or there would be no running
  // request to wait for.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> g(dev.mu);
    return dev.blocked == 1;
  }));
  std::atomic<bool> removed{false};
  // Needs its own thread: deregistering blocks until the ioctl ends, and this thread is the one
  // that opens the gate.
  std::thread remover([&] {
    EXPECT_EQ(platform_misc_deregister(&dev.misc), 0);
    removed = true;
  });
  // Removal waits for the running ioctl, not for the endless poll.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(removed.load());
  dev.open_gate();
  remover.join();
  blocker.join();
  poller.join();
  EXPECT_EQ(dev.releases.load(), 2);
  EXPECT_EQ(poll_result, -ENODEV);
  // The finished ioctl races with the closing of its connection: its reply may still get through,
  // or the client may only see the device gone.
  EXPECT_TRUE(blocked_result == 11 || blocked_result == -ENODEV) << blocked_result;
  uint8_t rec[16] = {};
  // The handle is still allocated, so the answer is -ENODEV and not the -EBADF of a closed handle;
  // it still has to be closed below.
  EXPECT_EQ(rux_dev_ioctl(h, kCmdBump, rec), -ENODEV);
  EXPECT_EQ(rux_dev_open("/dev/wyct0", O_RDWR), -ENOENT);
  EXPECT_NE(access((root.dir() + "/dev/wyct0").c_str(), F_OK), 0);
  EXPECT_EQ(platform_misc_count(), 0);
  EXPECT_EQ(platform_misc_deregister(&dev.misc), -EINVAL);
  rux_dev_close(h);
  rux_dev_close(h2);
}

TEST_F(WireTest, OpenRefusedByTheDriverFailsTheClientOpen) {
  dev.fail_open = 1;
  EXPECT_EQ(rux_dev_open("/dev/wyct0", O_RDWR), -ENODEV);
  EXPECT_EQ(dev.releases.load(), 0);  // a refused open is never released
  dev.fail_open = 0;
  int h = open_dev();
  // Exactly 1 shows that the refused attempt left nothing behind in the count.
  EXPECT_EQ(platform_misc_open_count(&dev.misc), 1);
  rux_dev_close(h);
}

TEST_F(WireTest, RegistrationRefusals) {
  TestDevice *keep = TestDevice::self;
  platform_file_operations fops{};
  std::string plain = root.dir() + "/dev/plainfile";
  { int fd = ::open(plain.c_str(), O_CREAT | O_WRONLY, 0644); ASSERT_GE(fd, 0); ::close(fd); }
  struct Case {
    int minor;
    const char *name;
    const platform_file_operations *fops;
    int want;
  } cases[] = {
      {200, "other", &fops, -EBUSY},      // minor taken
      {201, "wyct0", &fops, -EEXIST},     // name taken
      {202, "a/b", &fops, -EINVAL},
      {203, "..", &fops, -EINVAL},
      {204, "ok", nullptr, -EINVAL},
      {256, "ok", &fops, -EINVAL},
      {205, "plainfile", &fops, -EEXIST},  // something else at the path
  };
  // The fixture's device already holds minor 200 and the name wyct0. Each refusal must leave state
  // null, since a set state marks a device as registered.
  for (const Case &c : cases) {
    platform_miscdevice m{c.minor, c.name, c.fops, nullptr};
    EXPECT_EQ(platform_misc_register(&m), c.want) << c.name;
    EXPECT_EQ(m.state, nullptr);
  }
  // A socket left behind by a dead host is replaced.
  std::string stale = root.dir() + "/dev/stale";
  {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strcpy(a.sun_path, stale.c_str());
    // Binding creates the socket file and closing the descriptor does not remove it, so the path
    // stays with nobody listening.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ::close(fd);
  }
  platform_miscdevice m{PLATFORM_MISC_DYNAMIC_MINOR, "stale", &fops, nullptr};
  ASSERT_EQ(platform_misc_register(&m), 0);
  // The chosen number is written back into the caller's struct.
  EXPECT_EQ(m.minor, 254);
  // The fixture's device plus this one; the refused registrations added nothing.
  EXPECT_EQ(platform_misc_count(), 2);
  EXPECT_EQ(platform_misc_deregister(&m), 0);
  TestDevice::self = keep;
}

// Uses no fixture, so no device is registered and the dev directory has to be made by hand. The
// client must tell a regular file from a socket at the resolved path and still report errors as
// negative errno values.
TEST(WireClient, PlainPathsUseTheRealFileCalls) {
  TempRoot root;
  ASSERT_EQ(rux_mkdirs((root.dir() + "/dev").c_str(), 0755), 0);
  std::string f = root.dir() + "/dev/plain";
  { int fd = ::open(f.c_str(), O_CREAT | O_WRONLY, 0644); ASSERT_GE(fd, 0); ::close(fd); }
  int h = rux_dev_open("/dev/plain", O_RDONLY);
  ASSERT_GE(h, 0);
  EXPECT_EQ(rux_dev_is_wire(h), 0);
  int v = 0;
  EXPECT_EQ(rux_dev_ioctl(h, NORWYN_IOCTL_GET_CHANNEL_COUNT, &v), -ENOTTY);
  EXPECT_EQ(rux_dev_close(h), 0);
  EXPECT_EQ(rux_dev_open("/dev/absent", O_RDONLY), -ENOENT);
  EXPECT_EQ(rux_dev_open(nullptr, O_RDONLY), -EINVAL);
}

}  // namespace
