// Test support for read equalization: the driver's memory, PROM records
// built from numbers, and host binary32 references.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kernel/brellan/eq/brellan_eq_model.h"
#include "kernel/port/shim/kqor_mem.h"
#include "platform/klog.h"

namespace eqtest {

class MemoryEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_EQ(iqor_init_memory(), 0); }
  void TearDown() override { iqor_cleanup_memory(); }
};

// The 2-byte encoding of m x 10^k (m: 11-bit signed, k: -18 .. 13).
inline std::vector<uint8_t> Num(int m, int k) {
  const uint32_t w = (uint32_t(m) & 0x7FFu) << 5 | (uint32_t(k + 2) & 31u);
  return {uint8_t(w), uint8_t(w >> 8)};
}

// An equalization record: type, q, d, two unused bytes, numbers a0 .. a7 (a8).
inline std::vector<uint8_t> EqRecord(uint8_t type, uint8_t q, uint8_t d, const std::vector<std::pair<int, int>> &a) {
  std::vector<uint8_t> r = {type, q, d, 0, 0};
  for (auto [m, k] : a) {
    auto n = Num(m, k);
    r.insert(r.end(), n.begin(), n.end());
  }
  return r;
}

// An endurance record: type, then e1 .. e13.
inline std::vector<uint8_t> EnduranceRecord(uint8_t type, const std::vector<std::pair<int, int>> &e) {
  std::vector<uint8_t> r = {type};
  for (auto [m, k] : e) {
    auto n = Num(m, k);
    r.insert(r.end(), n.begin(), n.end());
  }
  return r;
}

inline float F(float32_t v) {
  float f;
  std::memcpy(&f, &v.v, 4);
  return f;
}

inline size_t LogCount(uint64_t mark, const char *needle) { return platform_klog_count_since(mark, needle); }

}  // namespace eqtest
