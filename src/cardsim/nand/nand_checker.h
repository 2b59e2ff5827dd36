// The NAND model's protocol checker: every violation of what the card
// expects of the driver (nand_checks.def) is logged on stderr
// ("cardsim: card C nand: <check>: <what> (<detail>)", at most 16 lines per
// kind), counted per kind and the first one kept, for tests to read.
// Thread-safe. The NAND array keeps one of its own when it is opened
// without the component (card index -1).
#pragma once

#include <cstdint>
#include <string>

#include "cardsim/core/checker.h"

namespace cardsim {

enum class NandCheck {
#define CARDSIM_NAND_CHECK(name, text) name,
#include "cardsim/nand/nand_checks.def"
#undef CARDSIM_NAND_CHECK
  count
};

class NandChecker {
 public:
  explicit NandChecker(int card_index = -1);
  void fail(NandCheck c, const std::string &detail) { checks_.fail(where_, c, detail); }
  uint64_t errors(NandCheck c) const { return checks_.errors(c); }
  uint64_t total() const { return checks_.total(); }
  std::string first() const { return checks_.first(); }
  void clear() { checks_.clear(); }
  static const char *name(NandCheck c);

 private:
  std::string where_;
  Checker<NandCheck> checks_;
};

}  // namespace cardsim
