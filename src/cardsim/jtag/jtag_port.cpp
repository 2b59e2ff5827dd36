// The JTAG port registers (see jtag_port.h).
#include "cardsim/jtag/jtag_port.h"

#include "cardsim/core/card.h"

namespace cardsim {

uint32_t JtagPort::read(uint32_t reg) {
  std::lock_guard<std::mutex> g(mu_);
  accesses_++;
  switch (reg) {
    case kEnable: return enable_ ? 1 : 0;
    case kTck: return uint32_t(tck_);
    case kTms: return uint32_t(tms_);
    case kTdi: return uint32_t(tdi_);
    case kTdo: return uint32_t(tap_.tdo());
    default: return 0;
  }
}

void JtagPort::write(uint32_t reg, uint32_t value) {
  std::lock_guard<std::mutex> g(mu_);
  accesses_++;
  int level = int(value & 1);
  if (reg == kEnable) {
    if (level && !enable_) enables_++;
    enable_ = level != 0;
    return;
  }
  if (!enable_) return;
  switch (reg) {
    case kTck:
      if (level && !tck_) tap_.rising_edge(tms_, tdi_);
      tck_ = level;
      return;
    case kTms: tms_ = level; return;
    case kTdi: tdi_ = level; return;
    default: return;
  }
}

namespace {
std::unique_ptr<Component> make(Card &card) {
  const Profile &p = card.profile();
  auto c = std::make_unique<JtagPort>(uint32_t(p.get_u64("jtag.idcode", 0x13631093)));
  c->tap().set_slow_start(uint32_t(p.get_u64("jtag.slow_start", 0)));
  JtagPort *j = c.get();
  const uint32_t base = Card::windows(0).ctrl;
  RegisterOps ops{[j, base](uint32_t o) { return j->read(o - base); },
                  [j, base](uint32_t o, uint32_t v) { j->write(o - base, v); }};
  card.claim_ctrl(0, JtagPort::kEnable, 0x14, ops, "jtag port");
  return c;
}
}  // namespace

}  // namespace cardsim

CARDSIM_REGISTER_COMPONENT(jtag_port, cardsim::make);
