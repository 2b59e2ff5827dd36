// A register port over an in-process model card: every access is the
// card's own 32-bit BAR access in pipeline 0's controller window, as a
// mapped register window would make it.
#pragma once

#include <memory>

#include "cardsim/core/card.h"
#include "cardsim/nor/nor_port.h"
#include "lib/rux/handles/update/reg_port.h"

class model_port : public rux::reg_port {
 public:
  explicit model_port(cardsim::Card &card, bool paged = false)
      : card_(card), base_(cardsim::Card::windows(0).ctrl), paged_(paged) {}
  uint32_t read32(uint32_t reg) override { return card_.bar_read32(base_ + reg); }
  void write32(uint32_t reg, uint32_t value) override { card_.bar_write32(base_ + reg, value); }
  bool paged() const override { return paged_; }

 private:
  cardsim::Card &card_;
  uint32_t base_;
  bool paged_;
};

// A model card without a directory, with profile keys set first.
inline std::unique_ptr<cardsim::Card> make_model_card(
    const std::vector<std::pair<std::string, std::string>> &keys = {}) {
  cardsim::Profile p = cardsim::Profile::defaults(0);
  for (auto &k : keys) p.set(k.first, k.second);
  return cardsim::Card::create(p, "", 0);
}
