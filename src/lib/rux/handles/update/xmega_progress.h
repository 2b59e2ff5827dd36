// Progress of a microcontroller programming run.
//
// mcu_progress counts the bytes of an image as they are programmed (fuse
// bytes, pages, relayed pieces) against the image's total and reports the
// percentage through a rux_progress_t no more often than its interval
// (monotonic clock). Without a record, or with a total of 0, it only counts.
#pragma once

#include <chrono>
#include <cstdint>

#include "lib/rux/handles/update/progress.h"

namespace rux {

class mcu_progress {
 public:
  mcu_progress(const rux_progress_t *record, uint64_t total, std::chrono::milliseconds interval)
      : record_(record), total_(total), interval_(interval), last_(std::chrono::steady_clock::now()) {}
  void advance(uint64_t n) {
    done_ += n;
    if (record_ == nullptr || total_ == 0) return;
    auto now = std::chrono::steady_clock::now();
    if (now - last_ >= interval_) {
      rux_progress_notify(record_, uint32_t(done_ * 100 / total_));
      last_ = now;
    }
  }
  uint64_t done() const { return done_; }
  uint64_t total() const { return total_; }

 private:
  const rux_progress_t *record_;
  uint64_t total_;
  uint64_t done_ = 0;
  std::chrono::milliseconds interval_;
  std::chrono::steady_clock::time_point last_;
};

}  // namespace rux
