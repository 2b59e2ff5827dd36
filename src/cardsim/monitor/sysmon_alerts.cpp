// System-monitor readings and alarm sources of the model; see sysmon_alerts.h.
#include "cardsim/monitor/sysmon_alerts.h"

#include "platform/clock.h"

namespace cardsim {

namespace {
constexpr uint32_t kUpsetText = 0x1B04, kTemp = 0x510, kCore = 0x514, kAux = 0x518, kAlarm = 0x73C;
}

SysmonAlerts::SysmonAlerts(Card &card) : card_(card) {
  const Profile &p = card.profile();
  ramp_ = int64_t(p.get_u64("sysmon.temperature_ramp", 0));
  uint32_t code = uint32_t(p.get_u64("sysmon.temperature", 41350)) & 0xFFFF;
  // Inverse of temperature_code() in tenths of a degree, rounded down: the default 41350 gives
  // 3179 - 2730 = 449, or 44.9 degrees C.
  start_tenths_ = int64_t((uint64_t(code) * 504 * 10) >> 16) - 2730;
  start_us_ = platform_clock_now_us();
}

// Rounding up keeps a whole degree from falling below itself when converted back: 45 gives 41351,
// which reads as 450 tenths, while 41350 would read as 449.
uint32_t SysmonAlerts::temperature_code(int celsius) {
  return uint32_t(((int64_t(celsius) + 273) * 65536 + 503) / 504);
}
// The division drops the fraction before the shift, so the low six bits are zero: 1000 mV gives
// 341 << 6 = 21824.
uint32_t SysmonAlerts::voltage_code(int mv) { return uint32_t(int64_t(mv) * 1024 / 3000) << 6; }

void SysmonAlerts::set_temperature_c(int pl, int c) {
  uint32_t code = temperature_code(c) & 0xFFFF;
  card_.poke_ctrl(pl, kTemp, code | code << 16);
  // With a ramp, reads are computed instead of taken from the register, so the ramp restarts from
  // this temperature now. That start is shared by all pipelines.
  std::lock_guard<std::mutex> g(mu_);
  start_tenths_ = int64_t(c) * 10;
  start_us_ = platform_clock_now_us();
}
void SysmonAlerts::set_core_mv(int pl, int mv) {
  uint32_t code = voltage_code(mv) & 0xFFFF;
  card_.poke_ctrl(pl, kCore, code);
  card_.poke_ctrl(pl, 0x55C, code | code << 16);
}
void SysmonAlerts::set_aux_mv(int pl, int mv) {
  uint32_t code = voltage_code(mv) & 0xFFFF;
  card_.poke_ctrl(pl, kAux, code);
  card_.poke_ctrl(pl, 0x560, code | code << 16);
}
void SysmonAlerts::set_power_alarm(int pl, bool on) {
  uint32_t v = card_.peek_ctrl(pl, kAlarm);
  card_.poke_ctrl(pl, kAlarm, on ? (v | 1u << 14) : (v & ~(1u << 14)));
}
// Text is appended as given, with no separator, so consecutive calls run together unless the text
// carries its own line ends.
void SysmonAlerts::queue_upset_text(int pl, const std::string &text) {
  std::lock_guard<std::mutex> g(mu_);
  text_[pl & 1].insert(text_[pl & 1].end(), text.begin(), text.end());
}

uint32_t SysmonAlerts::read(int pl, uint32_t reg) {
  std::lock_guard<std::mutex> g(mu_);
  if (reg == kUpsetText) {
    auto &q = text_[pl & 1];
    if (q.empty()) return 0x80000000u;
    char c = q.front();
    q.pop_front();
    // The cast stops a character above 0x7F from being sign-extended into bit 31, which marks an
    // empty queue.
    return uint8_t(c);
  }
  // The ramped die temperature, both halves.
  int64_t tenths = start_tenths_ + ramp_ * int64_t(platform_clock_now_us() - start_us_) / 1000000;
  // The divisor is 504 x 10 because the value is in tenths: 509 tenths gives 3239 x 65536 / 5040 =
  // 42117.
  uint32_t code = uint32_t((tenths + 2730) * 65536 / 5040) & 0xFFFF;
  return code | code << 16;
}

namespace {

std::unique_ptr<Component> make(Card &card) {
  auto c = std::make_unique<SysmonAlerts>(card);
  SysmonAlerts *s = c.get();
  for (int pl = 0; pl < card.pipelines(); pl++) {
    const Windows w = Card::windows(pl);
    card.claim_ctrl(pl, kUpsetText, 4,
                    {[s, pl, w](uint32_t o) { return s->read(pl, o - w.ctrl); }, [](uint32_t, uint32_t) {}},
                    "sysmon alerts");
    // The ramp is fixed at construction, so one test is enough. Without a ramp the register stays
    // unclaimed and shows what set_temperature_c() wrote.
    if (s->ramping())
      card.claim_ctrl(pl, kTemp, 4,
                      {[s, pl, w](uint32_t o) { return s->read(pl, o - w.ctrl); }, [](uint32_t, uint32_t) {}},
                      "sysmon alerts");
  }
  return c;
}

}  // namespace

CARDSIM_REGISTER_COMPONENT(sysmon_alerts, make);

}  // namespace cardsim
