// The reserved system address ranges of the log stream, generated from
// qor_sys_ranges.def: one enumerator per range, its first address and
// count as QOR_SYS_LBA_<name> and QOR_SYS_LBA_<name>_COUNT, and the range
// test (defined with the log scan core). Free of other dependencies, so
// the log file reader can use it too.
#pragma once

#include <cstdint>

enum qor_sys_range {
#define QOR_SYS_RANGE(name, first, count) QOR_SYS_RANGE_##name,
#include "kernel/log/logscan/qor_sys_ranges.def"
#undef QOR_SYS_RANGE
  QOR_SYS_RANGE_COUNT
};
#define QOR_SYS_RANGE(name, first, count)                                                                            \
  static constexpr uint64_t QOR_SYS_LBA_##name = first;                                                             \
  static constexpr uint64_t QOR_SYS_LBA_##name##_COUNT = count;
#include "kernel/log/logscan/qor_sys_ranges.def"
#undef QOR_SYS_RANGE

// Whether `addr` lies in the reserved range.
int qor_sys_range_has(enum qor_sys_range range, uint64_t addr);
