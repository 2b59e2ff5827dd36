// The flash port component of the model card (see nor_port.h).
#include "cardsim/nor/nor_port.h"

#include <stdio.h>

#include "cardsim/core/card.h"
#include "cardsim/nor/nor_boot.h"

namespace cardsim {

// Turns the host's register accesses into bus cycles of the flash it owns, and registers the
// component that puts those registers in pipeline 0's window. Address and data writes are only
// latched; the control write that follows decides whether a cycle runs, so both must be set before
// the strobe. The port's mutex is held across the cycle, so the flash's own lock is taken inside
// it.
NorPort::NorPort(const NorSettings &settings, const std::string &image_path) : flash_(settings, image_path) {}

uint32_t NorPort::read(uint32_t reg) {
  std::lock_guard<std::mutex> g(mu_);
  accesses_++;
  switch (reg) {
    case kAddress: return address_;
    case kData: return data_;
    case kControl: return control_;
    default: return kUnmodelled;
  }
}

void NorPort::write(uint32_t reg, uint32_t value) {
  std::lock_guard<std::mutex> g(mu_);
  accesses_++;
  switch (reg) {
    case kAddress:
      address_ = value & 0xFFFFFF;
      return;
    case kData:
      data_ = value;
      return;
    case kControl: {
      uint32_t before = control_;
      control_ = value;
      // The old value decides: 1 to 3 runs a cycle, 3 to 3 none, 0 to 3 none, and 3 to 5 a read
      // without passing through 1.
      if (before == 0 || value == before) return;
      if (value == 3) flash_.bus_write(address_, uint16_t(data_));
      else if (value == 5) data_ = (data_ & 0xFFFF0000u) | flash_.bus_read(address_);
      return;
    }
    default:
      return;
  }
}

NorSettings nor_settings_from(const Card &card) {
  NorSettings s;
  const Profile &p = card.profile();
  s.device_id = uint16_t(p.get_u64("nor.device_id", s.device_id));
  s.locked_at_power_up = p.get_u64("nor.locked", 1) != 0;
  s.busy_reads = uint32_t(p.get_u64("nor.busy_reads", s.busy_reads));
  return s;
}

namespace {
std::unique_ptr<Component> make(Card &card) {
  std::string path = card.dir().empty() ? std::string() : card.dir() + "/nor.img";
  auto c = std::make_unique<NorPort>(nor_settings_from(card), path);
  std::string why;
  if (!c->flash().ok(&why)) {
    fprintf(stderr, "cardsim: card %d: NOR flash unavailable: %s\n", card.index(), why.c_str());
    return nullptr;
  }
  // The handlers keep this raw pointer, so the returned component must outlive the claim. They
  // subtract the window base because read() and write() compare against 0x1400 to 0x1408.
  NorPort *p = c.get();
  const uint32_t base = Card::windows(0).ctrl;
  RegisterOps ops{[p, base](uint32_t o) { return p->read(o - base); },
                  [p, base](uint32_t o, uint32_t v) { p->write(o - base, v); }, true};
  card.claim_ctrl(0, NorPort::kAddress, 12, ops, "nor flash port");
  // The card runs the controller image its flash holds (nor_boot.h).
  NorBootVersion boot = nor_boot_version(p->flash());
  if (boot.found) {
    for (uint32_t pl = 0; pl < card.profile().pipelines && pl < 2; pl++) {
      card.poke_ctrl(int(pl), 0x1208, boot.version);
      card.poke_ctrl(int(pl), 0x120C, boot.revision);
    }
  }
  return c;
}
}  // namespace

}  // namespace cardsim

CARDSIM_REGISTER_COMPONENT(nor_flash, cardsim::make);
