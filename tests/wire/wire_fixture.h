// A temporary root and a test control device with a recording ioctl
// handler, shared by the wire tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/miscdev.h"
#include "platform/uaccess.h"

// Request codes of the test device (standard encoding, type 't').
constexpr uint32_t test_ioc(uint32_t dir, uint32_t nr, uint32_t size) {
  return (dir << 30) | (size << 16) | (uint32_t{'t'} << 8) | nr;
}
// Reads the 16-byte record, adds 1 to each byte, writes it back; answers 7.
constexpr uint32_t kCmdBump = test_ioc(3, 1, 16);
// Record {u64 addr, u32 len, u32 pad}: reads len bytes at addr (outside the
// record), writes them back reversed; answers the sum of the bytes read, or
// -EFAULT when a copy fails.
constexpr uint32_t kCmdFar = test_ioc(1, 2, 16);
// Blocks until the test opens the gate; answers 11.
constexpr uint32_t kCmdBlock = test_ioc(0, 3, 0);
// Record of 16 bytes, but reads and writes 32 bytes at arg (past the
// declared size): each byte read + 0x10 is written back; answers 0.
constexpr uint32_t kCmdStraddle = test_ioc(3, 4, 16);
// Answers the caller's pid as the driver sees it (-ESRCH when none).
constexpr uint32_t kCmdPid = test_ioc(0, 5, 0);

struct TestDevice {
  platform_miscdevice misc{};
  platform_file_operations fops{};
  platform_poll_queue pollq{};
  std::atomic<unsigned> event_mask{0};
  std::atomic<int> opens{0}, releases{0}, ioctls{0};
  std::atomic<int> fail_open{0};
  std::atomic<int> far_done{0};      // kCmdFar calls that have returned
  std::atomic<long> far_result{0};   // what the last one answered
  std::mutex mu;
  std::condition_variable cv;
  bool gate_open = false;
  int blocked = 0;
  std::vector<pid_t> seen_pids;

  static TestDevice *self;

  TestDevice(const char *name, int minor = 200) {
    self = this;
    fops.open = [](platform_inode *ino, platform_file *f) -> int {
      if (self->fail_open) return -ENODEV;
      if (platform_iminor(ino) != static_cast<unsigned>(self->misc.minor)) return -ENXIO;
      f->private_data = self;
      self->opens++;
      return 0;
    };
    fops.release = [](platform_inode *, platform_file *f) -> int {
      EXPECT_EQ(f->private_data, self);
      self->releases++;
      return 0;
    };
    fops.poll = [](platform_file *f, platform_poll_table *pt) -> unsigned {
      platform_poll_wait(f, &self->pollq, pt);
      return self->event_mask.load();
    };
    fops.unlocked_ioctl = [](platform_file *f, unsigned cmd, unsigned long arg) -> long {
      return self->ioctl(f, cmd, arg);
    };
    platform_poll_queue_init(&pollq, "test-poll");
    misc.minor = minor;
    misc.name = name;
    misc.fops = &fops;
  }

  void open_gate() {
    std::lock_guard<std::mutex> g(mu);
    gate_open = true;
    cv.notify_all();
  }
  void raise(unsigned mask) {
    event_mask = mask;
    platform_poll_queue_wake(&pollq);
  }

  static long far(void *ua) {
    struct { uint64_t addr; uint32_t len, pad; } rec;
    if (platform_copy_from_user(&rec, ua, sizeof rec)) return -EFAULT;
    std::vector<uint8_t> buf(rec.len);
    if (platform_copy_from_user(buf.data(), reinterpret_cast<void *>(rec.addr), rec.len)) return -EFAULT;
    long sum = 0;
    for (uint8_t b : buf) sum += b;
    std::vector<uint8_t> rev(buf.rbegin(), buf.rend());
    if (platform_copy_to_user(reinterpret_cast<void *>(rec.addr), rev.data(), rec.len)) return -EFAULT;
    return sum;
  }

  long ioctl(platform_file *, unsigned cmd, unsigned long arg) {
    ioctls++;
    void *ua = reinterpret_cast<void *>(arg);
    switch (cmd) {
      case kCmdBump: {
        uint8_t rec[16];
        if (platform_copy_from_user(rec, ua, sizeof rec)) return -EFAULT;
        for (auto &b : rec) b++;
        if (platform_copy_to_user(ua, rec, sizeof rec)) return -EFAULT;
        return 7;
      }
      case kCmdFar: {
        long rc = far(ua);
        far_result = rc;
        far_done++;
        return rc;
      }
      case kCmdBlock: {
        std::unique_lock<std::mutex> l(mu);
        blocked++;
        cv.notify_all();
        cv.wait(l, [&] { return gate_open; });
        blocked--;
        return 11;
      }
      case kCmdStraddle: {
        uint8_t b[32];
        if (platform_copy_from_user(b, ua, sizeof b)) return -EFAULT;
        for (auto &x : b) x += 0x10;
        if (platform_copy_to_user(ua, b, sizeof b)) return -EFAULT;
        return 0;
      }
      case kCmdPid: {
        platform_caller c;
        int rc = platform_current_caller(&c);
        if (rc) return rc;
        std::lock_guard<std::mutex> g(mu);
        seen_pids.push_back(c.pid);
        return c.pid;
      }
      default:
        return -ENOTTY;
    }
  }
};
inline TestDevice *TestDevice::self = nullptr;

// Waits until cond() holds, re-checking every millisecond, at most `limit`;
// answers the last check.
inline bool eventually(const std::function<bool()> &cond,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return cond();
}

// Gives the test its own root directory under /tmp.
class TempRoot {
 public:
  TempRoot() {
    char tmpl[] = "/tmp/rux-wire-XXXXXX";
    char *d = mkdtemp(tmpl);
    EXPECT_NE(d, nullptr);
    dir_ = d ? d : "/tmp";
    const char *old = getenv("HALVORIA_ROOT");
    had_ = old != nullptr;
    if (old) old_ = old;
    setenv("HALVORIA_ROOT", dir_.c_str(), 1);
  }
  ~TempRoot() {
    if (had_) setenv("HALVORIA_ROOT", old_.c_str(), 1);
    else unsetenv("HALVORIA_ROOT");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string &dir() const { return dir_; }

 private:
  std::string dir_, old_;
  bool had_ = false;
};
