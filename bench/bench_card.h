// The model card of the benchmarks that run the whole driver in process
// (the crash program's rig, tests/crash/crash_driver.h): built over a
// temporary root, formatted (with atomic writes when asked) and attached.
#pragma once

#include <cstdio>
#include <string>

#include "crash_driver.h"
#include "temp_root.h"

// false, with what went wrong printed under `prog`'s name, when the card
// does not start, the format fails (or does not take atomic writes when
// asked for them) or the attach fails.
inline bool rux_bench_card_up(crash::driver_rig &rig, rux_test::temp_root &root, const char *prog, bool atomic) {
  std::string err;
  if (root.dir().empty() || !rig.start(root.path("/card"), &err)) {
    fprintf(stderr, "%s: the model card does not start: %s\n", prog, err.c_str());
    return false;
  }
  rig.want_atomic_writes(atomic);
  if (rig.format() != 0 || (atomic && !rig.atomic_writes()) || rig.attach() != 0) {
    fprintf(stderr, "%s: no attached card%s\n%s\n", prog, atomic ? " with atomic writes" : "", rig.log().c_str());
    return false;
  }
  return true;
}
