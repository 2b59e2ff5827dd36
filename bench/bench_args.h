// Command line of the project's benchmarks: every benchmark takes
// `--quick` (a short run that still checks its results, used by CI) beside
// Google Benchmark's own options.
#pragma once

#include <cstring>

// Removes every "--quick" from argv (argc shrinks, argv[argc] stays NULL)
// and answers whether there was one.
inline bool rux_bench_take_quick(int *argc, char **argv) {
  bool quick = false;
  int out = 0;
  for (int i = 0; i < *argc; i++) {
    if (std::strcmp(argv[i], "--quick") == 0)
      quick = true;
    else
      argv[out++] = argv[i];
  }
  argv[out] = nullptr;
  *argc = out;
  return quick;
}
