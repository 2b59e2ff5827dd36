// The controller's system-monitor readings and alarm sources as a test (or
// a profile) moves them: die temperature, voltages, the slot power alarm,
// and the upset report text the controller hands out through CSR 0x1B04.
//
//   0x1B04   upset report: each read takes the next character of the queued
//            text (bit 31 clear), 0x80000000 when none is pending
//   0x510    with `sysmon.temperature_ramp` (tenths of a degree C per
//            second) the die temperature moves from
//            `sysmon.temperature` with the platform clock; otherwise a plain
//            register of the frame
//
// The other readings stay plain registers; the helpers write them in
// degrees and millivolts.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "cardsim/core/card.h"

namespace cardsim {

class SysmonAlerts : public Component {
 public:
  explicit SysmonAlerts(Card &card);

  static uint32_t temperature_code(int celsius);  // (C + 273) x 65536 / 504, rounded up
  static uint32_t voltage_code(int millivolts);    // mV x 1024 / 3000 << 6
  void set_temperature_c(int pipeline, int celsius);
  void set_core_mv(int pipeline, int millivolts);
  void set_aux_mv(int pipeline, int millivolts);
  // Sets or clears the slot power alarm (bit 14 of 0x73C).
  void set_power_alarm(int pipeline, bool on);
  // Queues upset report text (lines end with a carriage return).
  void queue_upset_text(int pipeline, const std::string &text);

  uint32_t read(int pipeline, uint32_t reg);
  bool ramping() const { return ramp_ != 0; }

 private:
  Card &card_;
  std::mutex mu_;
  std::deque<char> text_[2];
  int64_t ramp_ = 0;  // tenths of a degree per second
  int64_t start_tenths_ = 0;
  uint64_t start_us_ = 0;
};

}  // namespace cardsim
