// The NAND model's protocol checker (see nand_checker.h).
#include "cardsim/nand/nand_checker.h"

#include <cstdio>

namespace cardsim {

namespace {
constexpr uint64_t kReportsPerKind = 16;
const char *const kNames[] = {
#define CARDSIM_NAND_CHECK(name, text) #name,
#include "cardsim/nand/nand_checks.def"
#undef CARDSIM_NAND_CHECK
};
const char *const kTexts[] = {
#define CARDSIM_NAND_CHECK(name, text) text,
#include "cardsim/nand/nand_checks.def"
#undef CARDSIM_NAND_CHECK
};
}  // namespace

const char *NandChecker::name(NandCheck c) { return kNames[size_t(c)]; }

void NandChecker::fail(NandCheck c, const std::string &detail) {
  uint64_t n = counts_[size_t(c)]++;
  std::string line = "card " + std::to_string(card_) + " nand: " + name(c) + ": " + kTexts[size_t(c)] +
                     (detail.empty() ? "" : " (" + detail + ")");
  {
    std::lock_guard<std::mutex> g(mu_);
    if (first_.empty()) first_ = line;
  }
  if (n < kReportsPerKind) fprintf(stderr, "cardsim: %s\n", line.c_str());
}

uint64_t NandChecker::total() const {
  uint64_t n = 0;
  for (auto &c : counts_) n += c.load();
  return n;
}

std::string NandChecker::first() const {
  std::lock_guard<std::mutex> g(mu_);
  return first_;
}

void NandChecker::clear() {
  std::lock_guard<std::mutex> g(mu_);
  for (auto &c : counts_) c = 0;
  first_.clear();
}

}  // namespace cardsim
