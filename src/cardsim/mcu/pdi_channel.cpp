// The PDI channel model; see pdi_channel.h.
#include "cardsim/mcu/pdi_channel.h"

#include "cardsim/core/card.h"

namespace cardsim {

namespace {
// Bridges two host registers to the byte stream of the XMEGA model. A data write goes to
// chip_.pdi_in(), which appends answers to rx_, and data reads drain that queue. Switching the
// channel off ends the link and saves the chip's memories, as stop() also does. mu_ guards the
// queue, the switch and the stall state in these calls.
constexpr uint32_t kControl = 0x880, kData = 0x884, kOnValue = 0x300;
}

PdiChannel::PdiChannel(Card &card) {
  // The chip keeps what it was programmed with across starts of the host.
  if (!card.dir().empty()) path_ = card.dir() + "/xmega_ctrl.img";
  chip_.load(path_);
  std::string mode = card.profile().get_string("pdi.channel", "present");
  if (mode == "absent") fixed_ = 0xFFFFFFFF;
  if (mode == "unavailable") fixed_ = 0xCAFECAFE;
}

uint32_t PdiChannel::read(uint32_t reg) {
  std::lock_guard<std::mutex> g(mu_);
  // A nonzero fixed_ answers for the data register as well, and write() then drops everything.
  if (fixed_ != 0) return fixed_;
  if (reg == kControl) {
    bool busy = tx_busy || std::chrono::steady_clock::now() < stall_until_;
    return (busy ? 0x1u : 0u) | (rx_.empty() ? 0u : 0x2u);
  }
  if (!rx_.empty()) {
    last_ = rx_.front();
    rx_.pop_front();
  }
  return last_;
}

void PdiChannel::write(uint32_t reg, uint32_t value) {
  std::lock_guard<std::mutex> g(mu_);
  if (fixed_ != 0) return;
  if (reg == kControl) {
    // Any value other than 0x300 means off. Writing 0x300 again while on keeps the pending
    // answers.
    bool on = value == kOnValue;
    if (on_ && !on) {
      rx_.clear();
      chip_.pdi_detach();
      chip_.save(path_);
    }
    on_ = on;
    return;
  }
  if (!on_ || tx_busy || std::chrono::steady_clock::now() < stall_until_) return;  // lost while busy
  bytes_sent++;
  chip_.pdi_in(uint8_t(value), rx_);
  // Counted after delivery: stall(3, 50) lets the third byte reach the chip, then writes are lost
  // for 50 ms. A count of 0 leaves the stall disarmed.
  if (stall_after_ > 0 && --stall_after_ == 0) {
    // Nothing in this class clears tx_busy again.
    if (stall_ms_ == 0) tx_busy = true;
    stall_until_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(stall_ms_);
  }
}

void PdiChannel::stop() {
  std::lock_guard<std::mutex> g(mu_);
  chip_.save(path_);
}

void PdiChannel::stall(uint64_t after_bytes, uint32_t ms) {
  std::lock_guard<std::mutex> g(mu_);
  stall_after_ = after_bytes;
  stall_ms_ = ms;
}

namespace {

std::unique_ptr<Component> make(Card &card) {
  auto c = std::make_unique<PdiChannel>(card);
  PdiChannel *p = c.get();
  const Windows w = Card::windows(0);
  card.claim_ctrl(
      0, kControl, 8,
      {[p, w](uint32_t o) { return p->read(o - w.ctrl); }, [p, w](uint32_t o, uint32_t v) { p->write(o - w.ctrl, v); }},
      "pdi");
  for (int pl = 1; pl < card.pipelines(); pl++)
    card.claim_ctrl(pl, kControl, 8, {[](uint32_t) { return 0xFFFFFFFFu; }, [](uint32_t, uint32_t) {}}, "pdi");
  return c;
}

}  // namespace

CARDSIM_REGISTER_COMPONENT(pdi_channel, make);

}  // namespace cardsim
