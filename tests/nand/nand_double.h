// A register double of one pipeline's NAND controller for the channel
// tests: plain registers that read back what was written (with the
// defaults of a working card), the direct NAND bus with per-chip-enable
// status, ID bytes and features, the clock generator's DRP port, and a
// command ring that records every entry and completes bank resets at once.
// Knobs change what the card answers; every register write and every ring
// entry is kept in order for golden comparisons.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "kernel/brellan/nand/brellan_nand.h"

namespace nand_test {

struct entry {
  uint32_t value;
  uint32_t reg;  // controller-window offset
  bool operator==(const entry &o) const { return value == o.value && reg == o.reg; }
};

struct chip {  // one chip enable: the pads behind it
  std::array<std::array<uint8_t, 8>, 32> id{};  // per pad
  std::array<uint8_t, 32> status{};
  std::map<uint8_t, uint8_t> features;
  std::vector<uint8_t> commands;  // every command byte latched
};

class Double {
 public:
  static constexpr uint32_t kCtrl = 0x8000;

  Double() {
    regs_[0x73C] = 0x80000008u;
    regs_[0x1038] = 0xFFFFFFFFu;
    regs_[0x550] = 24000;
    regs_[0x1104] = (7675u << 16) | 7168u;
    regs_[0x1108] = 39u;
    regs_[0x1524] = 0x100000u;
    set_pads(8, 8);
    set_banks(2, 2);
    set_kind(3);
    for (auto &c : chips_)
      for (auto &s : c.status) s = 0xE0;
    for (auto &d : drp_) d = 0;
  }

  void set_pads(uint32_t total, uint32_t data) {
    regs_[0x1204] = (regs_[0x1204] & ~(0xFFu << 4)) | ((total & 0xFFu) << 4);
    regs_[0xD4] = data;
  }
  void set_banks(uint32_t supported, uint32_t chip_enables) { regs_[0xD8] = (supported << 16) | chip_enables; }
  void set_kind(uint32_t kind) { regs_[0x1200] = kind; }
  // Every pad below `pads` of every chip enable answers `id`.
  void set_id(const uint8_t *id5, uint32_t pads, uint32_t chip_enables = 8) {
    for (uint32_t c = 0; c < chip_enables && c < chips_.size(); c++)
      for (uint32_t p = 0; p < 32; p++) {
        chips_[c].id[p].fill(p < pads ? 0x00 : 0xFF);
        if (p < pads) std::memcpy(chips_[c].id[p].data(), id5, 5);
      }
  }

  uint32_t &reg(uint32_t r) { return regs_[r]; }
  chip &ce(uint32_t n) { return chips_[n]; }
  std::vector<std::pair<uint32_t, uint32_t>> &writes() { return writes_; }
  std::vector<entry> &ring() { return ring_; }
  std::array<uint16_t, 128> &drp() { return drp_; }
  uint32_t stuck_banks = 0;   // banks whose reset never completes
  bool drp_ready = true;      // DRP answers ready
  bool drp_locks = true;      // the clock locks after release
  uint32_t doorbells = 0;

  // Wires a channel to the double (engine included).
  void attach(brellan_nand *ch) {
    ch->io = {this, [](void *c, uint32_t r) { return static_cast<Double *>(c)->read(r); },
              [](void *c, uint32_t r, uint32_t v) { static_cast<Double *>(c)->write(r, v); }};
    ch->ops.ctx = this;
    ch->ops.bank_completed = [](void *c, uint32_t b) { return static_cast<Double *>(c)->completed_[b]; };
    engine_ = std::make_unique<brellan_req_engine>();
    std::memset(static_cast<void *>(engine_.get()), 0, sizeof(brellan_req_engine));
    brellan_req_engine *e = engine_.get();
    norwyn_init_spin(&e->issue_lock, "qor_issue");
    norwyn_init_spin(&e->flush_lock, "qor_flush_compl");
    e->geo.ctrl_window_offset = kCtrl;
    e->hooks.ctx = this;
    e->hooks.cmd_write = [](void *c, uint32_t v, uint32_t off) { static_cast<Double *>(c)->command(v, off); };
    e->hooks.doorbell = [](void *c, uint32_t, uint32_t) { static_cast<Double *>(c)->doorbells++; };
    e->hooks.fail_channel = [](void *c, int) { static_cast<Double *>(c)->channel_failed++; };
    ch->e = e;
    ch->ctrl_bar_offset = kCtrl;
  }
  brellan_req_engine *engine() { return engine_.get(); }
  uint32_t channel_failed = 0;
  std::array<uint32_t, 74> lebmap{};  // the LEB map record every EB answers

  uint32_t read(uint32_t r) {
    if (r >= 0x1788 && r < 0x1788 + 32) return lanes_[(r - 0x1788) / 4];
    if (r == 0x160C) {
      uint32_t v = drp_data_ & 0xFFFFu;
      if (drp_ready) v |= 1u << 16;
      if (drp_locks && drp_released_) v |= 1u << 17;
      return v;
    }
    auto it = regs_.find(r);
    return it == regs_.end() ? 0u : it->second;
  }

  void write(uint32_t r, uint32_t v) {
    writes_.push_back({r, v});
    if (r == 0x1784) return bus(v);
    if (r == 0x1608) return drp_control(v);
    regs_[r] = v;
  }

  // Values written to register `r`, in order.
  std::vector<uint32_t> written(uint32_t r) const {
    std::vector<uint32_t> out;
    for (auto &w : writes_)
      if (w.first == r) out.push_back(w.second);
    return out;
  }

 private:
  void command(uint32_t value, uint32_t offset) {
    const uint32_t r = offset - kCtrl;
    ring_.push_back({value, r});
    if (r == 0x190 && (value & 0x0FFFFFFFu) == 0x7CFFFF2u) {
      const uint32_t b = value >> 28;
      if (!(stuck_banks >> b & 1u)) completed_[b] = (completed_[b] + 1) & 0xFFFFFFu;
    }
  }

  void bus(uint32_t v) {
    const uint32_t field = v >> 28, byte = (v >> 16) & 0xFFu, control = v & 0xFFFFu;
    const uint32_t prev = prev_control_;
    prev_control_ = control;
    if (field == 0) return;
    chip &c = chips_[(field - 1) % chips_.size()];
    if (control == 0x121 && prev != 0x121) {
      c.commands.push_back(uint8_t(byte));
      cmd_ = uint8_t(byte);
      out_.clear();
      data_.clear();
      if (cmd_ == 0x70) {
        for (uint32_t p = 0; p < 32; p++) out_.push_back(std::vector<uint8_t>(1, c.status[p]));
      }
    } else if (control == 0x111 && prev != 0x111) {
      addr_ = uint8_t(byte);
      out_.clear();
      if (cmd_ == 0x90) {
        for (uint32_t p = 0; p < 32; p++) out_.push_back(std::vector<uint8_t>(c.id[p].begin(), c.id[p].end()));
      } else if (cmd_ == 0xEE) {
        const uint8_t f = c.features.count(addr_) ? c.features[addr_] : 0;
        for (uint32_t p = 0; p < 32; p++) out_.push_back({f, 0, 0, 0});
      }
      strobe_ = 0;
    } else if (control == 0x101 && prev == 0x100) {
      data_.push_back(uint8_t(byte));
      if (cmd_ == 0xEF && data_.size() == 1) c.features[addr_] = uint8_t(byte);
    } else if (control == 2 && prev == 0 && byte == 0) {
      if (cmd_ == 0x70) strobe_ = 0;
      for (uint32_t p = 0; p < 32; p++) {
        uint8_t b = 0xFF;
        if (p < out_.size() && strobe_ < out_[p].size()) b = out_[p][strobe_];
        lanes_[p / 4] = (lanes_[p / 4] & ~(0xFFu << (8 * (p % 4)))) | (uint32_t(b) << (8 * (p % 4)));
      }
      strobe_++;
    }
  }

  void drp_control(uint32_t v) {
    drp_writes.push_back(v);
    if (v == 0) {
      drp_released_ = true;
      return;
    }
    drp_released_ = false;
    const uint32_t a = (v >> 16) & 0x7Fu;
    if ((v & (1u << 24)) && (v & (1u << 25))) drp_[a] = uint16_t(v & 0xFFFFu);
    drp_data_ = drp_[a];
  }

 public:
  std::vector<uint32_t> drp_writes;

 private:
  std::map<uint32_t, uint32_t> regs_;
  std::vector<std::pair<uint32_t, uint32_t>> writes_;
  std::vector<entry> ring_;
  std::array<chip, 8> chips_{};
  std::array<uint32_t, 8> lanes_{};
  std::array<uint32_t, 8> completed_{};
  std::array<uint16_t, 128> drp_{};
  std::unique_ptr<brellan_req_engine> engine_;
  uint32_t prev_control_ = 0;
  uint8_t cmd_ = 0, addr_ = 0;
  uint32_t strobe_ = 0;
  std::vector<std::vector<uint8_t>> out_;
  std::vector<uint8_t> data_;
  uint32_t drp_data_ = 0;
  bool drp_released_ = false;
};

}  // namespace nand_test
