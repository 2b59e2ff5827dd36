// The storage device end to end through the module host's control device
// over a formattable model card: attach refusals, attach and detach
// (graceful and forced) seen through the state query, the format capacity
// and DETACH_READY, TRIM ranges, and the automatic attach of a formatted
// card at the next module start.
#include <gtest/gtest.h>

#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "abi/control/control.h"
#include "host_process.h"
#include "lib/qor/uwyc_control.h"
#include "platform/client/wire_client.h"
#include "temp_root.h"

namespace {

// Wide rows: page 0 of an EB must hold the LEB map's copy page, so this
// card can be formatted.
constexpr const char *kProfile = "geometry.pads_per_bank = 25\n";

constexpr uint32_t kDetached = 1, kAttached = 6;
constexpr uint32_t kKindNone = 0, kKindDevice = 1;

size_t count(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

class Control {
 public:
  explicit Control(rux_test::host_process &host) {
    int reason = 0;
    cd_ = uwyc_open_control_device("/dev/wyc0", &reason);
    EXPECT_NE(cd_, nullptr) << reason << "\n" << host.log();
  }
  ~Control() {
    if (cd_) uwyc_close_control_device(cd_, nullptr);
  }
  bool ok() const { return cd_ != nullptr; }
  int ioctl(unsigned long code, void *arg) { return rux_dev_ioctl(cd_->fd, code, arg); }

  norwyn_ioctl_state_t state() {
    norwyn_ioctl_state_t st = {};
    EXPECT_EQ(ioctl(NORWYN_IOCTL_GET_STATE, &st), 0);
    return st;
  }
  int attach(uint32_t flags) { return ioctl(NORWYN_IOCTL_ATTACH, &flags); }
  int detach(uint32_t flags) { return ioctl(NORWYN_IOCTL_DETACH, &flags); }
  int trim(uint64_t lba, uint64_t n) {
    norwyn_ioctl_trim_t t = {};
    t.lba = lba;
    t.count = n;
    return ioctl(NORWYN_IOCTL_TRIM, &t);
  }
  uint64_t default_sectors(uint32_t sector_size = 512) {
    norwyn_ioctl_capacity_t cap = {};
    cap.sector_size = sector_size;
    EXPECT_EQ(ioctl(NORWYN_IOCTL_GET_CAPACITY, &cap), 0);
    return cap.default_format_bytes / (sector_size ? sector_size : 512);
  }
  int start_format(uint32_t sector_size = 0) {
    norwyn_ioctl_format_t f = {};
    f.sector_size = sector_size;
    f.capacity_sectors = default_sectors(sector_size ? sector_size : 512);
    f.eb_index_type = 1;
    f.cache_format = 1;
    f.sparse_format = 1;
    for (int i = 0; i < 16; i++) f.volume_id[i] = uint8_t(0x30 + i);
    return ioctl(NORWYN_IOCTL_FORMAT, &f);
  }
  bool wait_detached(int seconds = 120) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
      norwyn_ioctl_state_t st = state();
      if (st.client_kind == kKindNone && st.client_state == kDetached) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // A format to its end.
  void format(rux_test::host_process &host, uint32_t sector_size = 0) {
    ASSERT_EQ(start_format(sector_size), 0) << host.log();
    ASSERT_TRUE(wait_detached()) << host.log();
  }

 private:
  uwyc_control_device *cd_ = nullptr;
};

class DeviceHost : public ::testing::Test {
 protected:
  void SetUp() override { rux_test::write_file(root_.path("/cards/0/profile"), kProfile); }
  bool start(const std::vector<std::string> &args = {}) {
    mark_ = host_.log().size();
    return host_.start(rux_test::host_binary(), root_.dir(), args) && host_.wait_ready();
  }
  void restart(const std::vector<std::string> &args = {}) {
    EXPECT_EQ(host_.stop(), 0) << host_.log();
    ASSERT_TRUE(start(args)) << host_.log();
  }
  std::string run_log() { return host_.log().substr(mark_); }
  size_t mark_ = 0;
  rux_test::temp_root root_{"device-host"};
  rux_test::host_process host_;
};

// Attach refusals, each leaving the pipeline DETACHED with no client: a
// card without a format (attach disabled), a card formatted with 4096-byte
// sectors, and a pipeline another client owns (a running format, an
// attached device).
TEST_F(DeviceHost, AttachRefusalsLeaveThePipelineDetached) {
  ASSERT_TRUE(start()) << host_.log();
  Control c(host_);
  ASSERT_TRUE(c.ok());
  ASSERT_EQ(c.state().minimal, 0u) << host_.log();

  // Blank media: no LEB map, attach disabled.
  EXPECT_EQ(c.attach(0), -EINVAL);
  EXPECT_EQ(count(run_log(), "Attaching explicitly disabled"), 1u) << run_log();
  EXPECT_EQ(c.detach(0), -EINVAL);
  EXPECT_EQ(count(run_log(), "qor-blk not attached"), 1u) << run_log();

  // While a format runs it owns the pipeline.
  ASSERT_EQ(c.start_format(4096), 0) << host_.log();
  EXPECT_EQ(c.attach(0), -EBUSY);
  ASSERT_TRUE(c.wait_detached()) << host_.log();

  // 4096-byte sectors are refused with both messages.
  EXPECT_EQ(c.attach(0), -EIO) << run_log();
  EXPECT_EQ(count(run_log(), "Unable to attach device formatted with 4096 byte sectors."), 1u) << run_log();
  EXPECT_EQ(count(run_log(), "Please reformat this device with supported sector size instead."), 1u);
  norwyn_ioctl_state_t st = c.state();
  EXPECT_EQ(st.client_state, kDetached);
  EXPECT_EQ(st.client_kind, kKindNone);

  // An attached device owns the pipeline: a second attach and a format are
  // refused and the device is untouched.
  c.format(host_);
  ASSERT_EQ(c.attach(0), 0) << run_log();
  EXPECT_EQ(c.attach(0), -EBUSY);
  EXPECT_EQ(c.start_format(), -EBUSY);
  st = c.state();
  EXPECT_EQ(st.client_state, kAttached);
  EXPECT_EQ(st.client_kind, kKindDevice);
  EXPECT_EQ(c.detach(0), 0);
  EXPECT_EQ(c.state().client_state, kDetached);
}

// Attach, graceful detach, reattach and forced detach; while attached the
// format capacity is the log's, DETACH_READY answers 1 and TRIM refuses
// ranges beyond the device's sectors (and ranges that wrap around).
TEST_F(DeviceHost, AttachDetachCycles) {
  ASSERT_TRUE(start({"auto_attach=0"})) << host_.log();
  Control c(host_);
  ASSERT_TRUE(c.ok());
  c.format(host_);
  const uint64_t sectors = c.default_sectors();
  ASSERT_GT(sectors, 0u);

  norwyn_ioctl_format_capacity_t detached_cap = {};
  EXPECT_EQ(c.ioctl(NORWYN_IOCTL_GET_FORMAT_CAPACITY, &detached_cap), 0) << "the format left its stored record";
  EXPECT_GT(detached_cap.capacity, sectors) << "the usable EBs hold more than the default format";

  for (uint32_t flags : {0u, 2u}) {
    SCOPED_TRACE(flags);
    const size_t before = count(host_.log(), "Attach succeeded.");
    ASSERT_EQ(c.attach(0), 0) << run_log();
    EXPECT_EQ(count(host_.log(), "Attach succeeded."), before + 1);
    norwyn_ioctl_state_t st = c.state();
    EXPECT_EQ(st.client_state, kAttached);
    EXPECT_EQ(st.client_kind, kKindDevice);

    norwyn_ioctl_format_capacity_t cap = {};
    EXPECT_EQ(c.ioctl(NORWYN_IOCTL_GET_FORMAT_CAPACITY, &cap), 0);
    EXPECT_GT(cap.capacity, 0u);
    uint32_t ready = 7;
    EXPECT_EQ(c.ioctl(NORWYN_IOCTL_DETACH_READY, &ready), 0);
    EXPECT_EQ(ready, 1u);

    struct {
      uint64_t lba, n;
      int rc;
    } trims[] = {
        {sectors, 1, -EINVAL},                 // first sector beyond the device
        {sectors - 1, 2, -EINVAL},             // ends beyond it
        {0xFFFFFFFFFFFFFFF0ull, 0x20, -EINVAL},  // wraps to LBA 0
        {0xFFFFFFFFF70000ull, 8, -EINVAL},      // the driver's parameter store
        {0, sectors, -EOPNOTSUPP},              // the whole device: the discard is the block front end's
    };
    for (auto &t : trims) EXPECT_EQ(c.trim(t.lba, t.n), t.rc) << t.lba << " +" << t.n;

    EXPECT_EQ(c.detach(flags), 0) << run_log();
    st = c.state();
    EXPECT_EQ(st.client_state, kDetached);
    EXPECT_EQ(st.client_kind, kKindNone);
    EXPECT_EQ(c.detach(flags), -EINVAL);
    EXPECT_EQ(c.trim(0, 1), -EINVAL);
  }
}

// A formatted card attaches by itself at the next module start; with
// auto_attach 0 it does not.
TEST_F(DeviceHost, AutomaticAttachOfAFormattedCard) {
  ASSERT_TRUE(start()) << host_.log();
  {
    Control c(host_);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c.state().client_state, kDetached);
    c.format(host_);
  }
  restart({"background_attach=0"});
  {
    EXPECT_EQ(count(run_log(), "Attach succeeded."), 1u) << run_log();
    Control c(host_);
    ASSERT_TRUE(c.ok());
    norwyn_ioctl_state_t st = c.state();
    EXPECT_EQ(st.client_state, kAttached);
    EXPECT_EQ(st.client_kind, kKindDevice);
  }
  restart({"auto_attach=0"});
  {
    EXPECT_EQ(count(run_log(), "not auto attaching device"), 1u) << run_log();
    EXPECT_EQ(count(run_log(), "Attach succeeded."), 0u) << run_log();
    Control c(host_);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c.state().client_state, kDetached);
  }
}

// A forced detach while an attach runs: the attach either finishes first
// (the detach then detaches it) or gives up (-EINTR) and unwinds; either
// way the pipeline ends DETACHED with no client and attaches again.
TEST_F(DeviceHost, ForcedDetachDuringAttach) {
  ASSERT_TRUE(start({"auto_attach=0"})) << host_.log();
  Control c(host_);
  ASSERT_TRUE(c.ok());
  c.format(host_);
  int aborted = 0;
  for (int round = 0; round < 5; round++) {
    SCOPED_TRACE(round);
    std::atomic<int> attach_rc{1};
    std::thread attacher([&] {
      Control a(host_);
      attach_rc = a.ok() ? a.attach(0) : -1000;
    });
    int detach_rc = -EINVAL;
    while (attach_rc.load() == 1 && detach_rc != 0) detach_rc = c.detach(2);
    attacher.join();
    EXPECT_TRUE(attach_rc == 0 || attach_rc == -EINTR) << attach_rc << "\n" << run_log();
    if (attach_rc == -EINTR) aborted++;
    if (detach_rc != 0) { EXPECT_EQ(c.detach(2), 0); }
    norwyn_ioctl_state_t st = c.state();
    EXPECT_EQ(st.client_state, kDetached);
    EXPECT_EQ(st.client_kind, kKindNone);
  }
  ASSERT_EQ(c.attach(0), 0) << run_log();
  EXPECT_EQ(c.detach(0), 0);
  RecordProperty("aborted_attaches", aborted);
}

}  // namespace
