// The NAND model's protocol checker: every violation of what the card
// expects of the driver (nand_checks.def) is logged on stderr
// ("cardsim: card C nand: <check>: <what> (<detail>)", at most 16 lines per
// kind), counted per kind and the first one kept, for tests to read.
// Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace cardsim {

enum class NandCheck {
#define CARDSIM_NAND_CHECK(name, text) name,
#include "cardsim/nand/nand_checks.def"
#undef CARDSIM_NAND_CHECK
  count
};

class NandChecker {
 public:
  explicit NandChecker(int card_index = -1) : card_(card_index) {}
  void fail(NandCheck c, const std::string &detail);
  uint64_t errors(NandCheck c) const { return counts_[size_t(c)].load(); }
  uint64_t total() const;
  std::string first() const;
  void clear();
  static const char *name(NandCheck c);

 private:
  int card_;
  std::atomic<uint64_t> counts_[size_t(NandCheck::count)] = {};
  mutable std::mutex mu_;
  std::string first_;
};

}  // namespace cardsim
