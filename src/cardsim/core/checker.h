// The protocol checker of a model component: each violation of what the
// card expects of the driver is logged on stderr ("cardsim: <where>:
// <check>: <what> (<detail>)", the first 16 of each kind), counted per kind
// and the first one kept, for tests to read. `Check` is the component's
// enum of checks (from its .def, ending in `count`); the names and texts
// come from the same list. Thread-safe; fail() may be called with the
// component's own locks held (the checker's lock is taken last).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

namespace cardsim {

template <class Check>
class Checker {
 public:
  static constexpr size_t kKinds = size_t(Check::count);
  static constexpr uint64_t kLinesPerKind = 16;

  Checker(const char *const (&names)[kKinds], const char *const (&texts)[kKinds]) : names_(names), texts_(texts) {}

  void fail(const std::string &where, Check c, const std::string &detail) {
    const uint64_t n = counts_[size_t(c)]++;
    const std::string line =
        where + ": " + names_[size_t(c)] + ": " + texts_[size_t(c)] + (detail.empty() ? "" : " (" + detail + ")");
    {
      std::lock_guard<std::mutex> g(mu_);
      if (first_.empty()) first_ = line;
    }
    if (n < kLinesPerKind) fprintf(stderr, "cardsim: %s\n", line.c_str());
  }

  uint64_t errors(Check c) const { return counts_[size_t(c)].load(); }
  uint64_t total() const {
    uint64_t n = 0;
    for (const auto &c : counts_) n += c.load();
    return n;
  }
  std::string first() const {
    std::lock_guard<std::mutex> g(mu_);
    return first_;
  }
  void clear() {
    std::lock_guard<std::mutex> g(mu_);
    for (auto &c : counts_) c = 0;
    first_.clear();
  }
  const char *name(Check c) const { return names_[size_t(c)]; }

 private:
  const char *const *names_;
  const char *const *texts_;
  std::atomic<uint64_t> counts_[kKinds] = {};
  mutable std::mutex mu_;
  std::string first_;
};

}  // namespace cardsim
