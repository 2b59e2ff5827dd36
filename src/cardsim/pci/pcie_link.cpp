/*
 * Models the link registers and error status bits of a PCI Express function in the card's
 * configuration space. The constructor lays out the error reporting registers and installs an
 * observer, and configuration accesses drive the rest: a write is counted, acted on if it touches
 * Link Control and published in the state file, while a read looks for injected errors. The mutex
 * covers the link flag, the counters and the state file; latching goes to the configuration space
 * without it.
 */
#include "cardsim/pci/pcie_link.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include "cardsim/core/card.h"

namespace cardsim {

namespace {
constexpr uint32_t kLinkControl = kPcieCap + 0x10, kLinkStatus = kPcieCap + 0x12;
constexpr uint16_t kLinkDisable = 0x10, kRetrainLink = 0x20;

// Link Status layout: speed in bits 0-3, width in bits 4-9, so speed 2 and width 8 give 0x82.
uint16_t negotiated(const Profile &p) {
  return uint16_t((p.link_speed & 0xF) | ((p.link_width & 0x3F) << 4));
}
}  // namespace

PcieLink::PcieLink(Card &card) : card_(card) {
  platform::ConfigSpace &cfg = card.config();
  cfg.add_ext_capability(0x0001, 1, kAerCap, 0x48);
  cfg.set_clear_mask(kAerCap + 0x04, 4, kAerUncorrectableMask);
  cfg.set_write_mask(kAerCap + 0x08, 4, kAerUncorrectableMask);
  cfg.set_write_mask(kAerCap + 0x0C, 4, kAerUncorrectableMask);
  cfg.init32(kAerCap + 0x0C, 0x00062030);  // the usual fatal severities
  cfg.set_clear_mask(kAerCap + 0x10, 4, kAerCorrectableMask);
  cfg.set_write_mask(kAerCap + 0x14, 4, kAerCorrectableMask);
  // A card without a directory keeps both paths empty, which turns off the inject and state files.
  if (!card.dir().empty()) {
    inject_path_ = card.dir() + "/pcie-inject";
    state_path_ = card.dir() + "/pcie-state";
  }
  card.observe_config([this](bool write, uint32_t offset, unsigned width, uint32_t value) {
    on_access(write, offset, width, value);
  });
}

void PcieLink::start() {
  std::lock_guard<std::mutex> g(mu_);
  save_state_locked();
}

bool PcieLink::link_up() const {
  std::lock_guard<std::mutex> g(mu_);
  return !disabled_;
}

uint64_t PcieLink::retrains() const {
  std::lock_guard<std::mutex> g(mu_);
  return retrains_;
}

uint64_t PcieLink::config_writes() const {
  std::lock_guard<std::mutex> g(mu_);
  return writes_;
}

void PcieLink::latch(uint16_t device_status, uint32_t aer_uncorrectable, uint32_t aer_correctable) {
  platform::ConfigSpace &cfg = card_.config();
  cfg.set_bits(kPcieCap + 0x0A, 2, device_status & 0xF);
  cfg.set_bits(kAerCap + 0x04, 4, aer_uncorrectable & kAerUncorrectableMask);
  cfg.set_bits(kAerCap + 0x10, 4, aer_correctable & kAerCorrectableMask);
}

void PcieLink::on_access(bool write, uint32_t offset, unsigned width, uint32_t) {
  if (!write) {
    if (!inject_path_.empty()) take_inject_file();
    return;
  }
  std::lock_guard<std::mutex> g(mu_);
  writes_++;
  // True for a write of any width that covers the low byte of Link Control, where both bits acted
  // on lie.
  if (offset <= kLinkControl && offset + width > kLinkControl) link_control_written();
  save_state_locked();
}

void PcieLink::link_control_written() {
  platform::ConfigSpace &cfg = card_.config();
  // Read back rather than taken from the written value, so the offset and width of the write do
  // not matter here.
  uint32_t control = cfg.read(kLinkControl, 2);
  disabled_ = (control & kLinkDisable) != 0;
  if (control & kRetrainLink) {
    retrains_++;
    cfg.clear_bits(kLinkControl, 2, kRetrainLink);  // training is over at once
  }
  cfg.init16(kLinkStatus, disabled_ ? 0 : negotiated(card_.profile()));
}

void PcieLink::take_inject_file() {
  if (access(inject_path_.c_str(), F_OK) != 0) return;
  std::ifstream in(inject_path_);
  std::string key, value;
  uint16_t status = 0;
  uint32_t uncorrectable = 0, correctable = 0;
  while (in >> key >> value) {
    // Base 0 takes decimal and 0x-hex; text that is no number gives 0, which latches nothing.
    uint32_t v = uint32_t(strtoul(value.c_str(), nullptr, 0));
    if (key == "device_status") status = uint16_t(v);
    if (key == "aer_uncorrectable") uncorrectable = v;
    if (key == "aer_correctable") correctable = v;
  }
  // Only the reader that removes the file applies it, so it latches once.
  if (unlink(inject_path_.c_str()) == 0) latch(status, uncorrectable, correctable);
}

void PcieLink::save_state_locked() {
  if (state_path_.empty()) return;
  std::ostringstream text;
  text << "link = " << (disabled_ ? "disabled" : "up") << "\nretrains = " << retrains_
       << "\nconfig_writes = " << writes_ << "\n";
  // The rename swaps the file in one step, so a reader finds the old or the new text whole; a
  // failed write returns early and leaves the previous file.
  std::string tmp = state_path_ + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << text.str();
    if (!out.flush()) return;
  }
  std::rename(tmp.c_str(), state_path_.c_str());
}

namespace {
std::unique_ptr<Component> make(Card &card) { return std::make_unique<PcieLink>(card); }
}  // namespace

CARDSIM_REGISTER_COMPONENT(pcie_link, make);

}  // namespace cardsim
