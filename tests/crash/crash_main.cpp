// The crash program's entry: the campaign's size from the command line
// (crash_options.h), the rest for GoogleTest.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <vector>

#include "crash_options.h"

namespace crash {

// The object is built on the first call and lives until exit. Callers get a reference to it, so
// what main stores here is what later readers see.
options &campaign_options() {
  static options o;
  return o;
}

}  // namespace crash

int main(int argc, char **argv) {
  crash::options &o = crash::campaign_options();
  std::vector<char *> rest{argv[0]};
  for (int i = 1; i < argc; i++) {
    const char *a = argv[i];
    // Answers false on another name, so the chain of || below tries the next option. On a match it
    // takes the following argument too, moving i past it, and ends the program with status 2 if
    // that argument is absent or has trailing characters.
    auto value = [&](const char *name, auto *out) {
      if (std::strcmp(a, name) != 0) return false;
      if (i + 1 >= argc) {
        std::cerr << name << " needs a number\n";
        std::exit(2);
      }
      // Base 0 lets the prefix choose the base: 0x10 reads as 16.
      char *end = nullptr;
      const unsigned long long v = std::strtoull(argv[++i], &end, 0);
      if (!end || *end) {
        std::cerr << name << ": not a number: " << argv[i] << "\n";
        std::exit(2);
      }
      *out = static_cast<std::remove_pointer_t<decltype(out)>>(v);
      return true;
    };
    if (value("--seed", &o.seed) || value("--points", &o.points) || value("--ops", &o.ops) ||
        value("--kills", &o.kills) || value("--ack-durable", &o.ack_durable) || value("--only", &o.only) ||
        value("--torn", &o.torn) || value("--groomer", &o.groomer) || value("--pressure", &o.pressure_tenths) || value("--trims", &o.trims) ||
        value("--ptrim", &o.ptrim))
      continue;
    rest.push_back(argv[i]);
  }
  // Counted before the null is appended, so the terminator is not taken for an argument.
  int n = int(rest.size());
  rest.push_back(nullptr);
  ::testing::InitGoogleTest(&n, rest.data());
  return RUN_ALL_TESTS();
}
