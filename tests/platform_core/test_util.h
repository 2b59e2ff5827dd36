// Helpers shared by the platform core tests.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/atomic_check.h"

namespace test_util {

// Polls `cond` until it holds or `seconds` of real time pass.
inline bool eventually(const std::function<bool()> &cond, double seconds = 5.0) {
  // Measured on the real steady clock, so advancing the platform clock in a test does not shorten
  // the wait.
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // One last look, for a condition that came true during the final sleep or when the time allowed
  // was zero.
  return cond();
}

inline double real_seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Records atomic-context violations instead of aborting while alive.
class ViolationRecorder {
 public:
  ViolationRecorder() {
    count() = 0;
    last() = "";
    // The previous handler is put back by the destructor, so nested recorders must end in reverse
    // order. They would also share one count and one context, since that state is static.
    prev_ = platform_set_atomic_violation_handler(&ViolationRecorder::record);
  }
  ~ViolationRecorder() { platform_set_atomic_violation_handler(prev_); }
  int violations() const { return count().load(); }
  std::string last_context() const {
    std::lock_guard<std::mutex> g(mu());
    return last();
  }

 private:
  static std::atomic<int> &count() {
    static std::atomic<int> c{0};
    return c;
  }
  static std::string &last() {
    static std::string s;
    return s;
  }
  static std::mutex &mu() {
    static std::mutex m;
    return m;
  }
  // The handler gets no user pointer, which is why the state lives in statics. The context is
  // stored before the count rises, so whoever sees the new count finds its text in place.
  static void record(const char *what, const char *context) {
    std::lock_guard<std::mutex> g(mu());
    last() = std::string(what) + ": " + context;
    count()++;
  }
  platform_atomic_violation_fn prev_;
};

}  // namespace test_util
