// The JTAG port registers (see jtag_port.h).
#include "cardsim/jtag/jtag_port.h"

#include <stdio.h>
#include <string.h>

#include "cardsim/core/card.h"
#include "cardsim/nor/nor_boot.h"

namespace cardsim {

// Turns register accesses into TAP clocks and carries a loaded configuration from one run to the
// next. make() hooks read() and write() into the controller window; write() latches TMS and TDI,
// and a TCK rise hands both to tap_. Switching the port off and stop() lead to save_locked(),
// while keep_configuration() loads the file that start() later takes two version words from. mu_
// guards the port's state during these calls.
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
    // Counts changes from off to on, so writing 1 to a port that is already on adds nothing.
    if (level && !enable_) enables_++;
    if (!level && enable_) save_locked();
    enable_ = level != 0;
    return;
  }
  if (!enable_) return;
  switch (reg) {
    case kTck:
      // TMS and TDI must be written before this rise, because the TAP samples their latched
      // levels. tck_ starts at 1, so a first write of 1 clocks nothing; 0 followed by 1 gives one
      // edge.
      if (level && !tck_) tap_.rising_edge(tms_, tdi_);
      tck_ = level;
      return;
    case kTms: tms_ = level; return;
    case kTdi: tdi_ = level; return;
    default: return;
  }
}

void JtagPort::keep_configuration(Card *card, const std::string &path) {
  std::lock_guard<std::mutex> g(mu_);
  card_ = card;
  path_ = path;
  kept_.clear();
  if (path_.empty()) return;
  if (FILE *f = fopen(path_.c_str(), "rb")) {
    uint8_t buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) kept_.insert(kept_.end(), buf, buf + n);
    fclose(f);
  }
}

// The caller must hold mu_, as write() and stop() do; locking it again here would deadlock.
void JtagPort::save_locked() {
  if (path_.empty() || !tap_.done() || tap_.configuration_bits() == 0) return;
  std::vector<uint8_t> now = tap_.configuration_bytes();
  if (now == kept_) return;
  // Writing to a second file and renaming it leaves the previous image in place when a write
  // fails.
  std::string tmp = path_ + ".tmp";
  FILE *f = fopen(tmp.c_str(), "wb");
  if (!f) return;
  bool ok = fwrite(now.data(), 1, now.size(), f) == now.size();
  // fclose stands first so that the file is closed even after a short write, and so that a failed
  // final flush counts as an error.
  ok = fclose(f) == 0 && ok;
  if (ok && rename(tmp.c_str(), path_.c_str()) == 0) kept_ = now;
  else remove(tmp.c_str());
}

void JtagPort::start() {
  // The device configured from the kept configuration: when it carries a
  // boot stamp, that is the controller firmware the card runs. This runs
  // once every component is built, so it takes the place of the version
  // the NOR flash's stamp set.
  std::lock_guard<std::mutex> g(mu_);
  // The 16-byte minimum covers le32(12), which reads bytes 12 to 15.
  if (card_ == nullptr || kept_.size() < 16 || memcmp(kept_.data(), kNorBootMagic, sizeof kNorBootMagic) != 0) return;
  // Lowest byte first: 01 02 03 04 gives 0x04030201.
  auto le32 = [this](size_t at) {
    return uint32_t(kept_[at]) | uint32_t(kept_[at + 1]) << 8 | uint32_t(kept_[at + 2]) << 16 | uint32_t(kept_[at + 3]) << 24;
  };
  for (int pl = 0; pl < card_->pipelines() && pl < 2; pl++) {
    card_->poke_ctrl(pl, 0x1208, le32(8));
    card_->poke_ctrl(pl, 0x120C, le32(12));
  }
}

void JtagPort::stop() {
  std::lock_guard<std::mutex> g(mu_);
  save_locked();
}

namespace {
std::unique_ptr<Component> make(Card &card) {
  const Profile &p = card.profile();
  auto c = std::make_unique<JtagPort>(uint32_t(p.get_u64("jtag.idcode", 0x13631093)));
  c->tap().set_slow_start(uint32_t(p.get_u64("jtag.slow_start", 0)));
  c->keep_configuration(&card, card.dir().empty() ? std::string() : card.dir() + "/jtag.img");
  JtagPort *j = c.get();
  const uint32_t base = Card::windows(0).ctrl;
  // The handlers subtract the window base to get offsets such as 0x804. The raw pointer stays
  // valid after the return, since moving a unique_ptr does not move its object.
  RegisterOps ops{[j, base](uint32_t o) { return j->read(o - base); },
                  [j, base](uint32_t o, uint32_t v) { j->write(o - base, v); }};
  card.claim_ctrl(0, JtagPort::kEnable, 0x14, ops, "jtag port");
  return c;
}
}  // namespace

}  // namespace cardsim

CARDSIM_REGISTER_COMPONENT(jtag_port, cardsim::make);
