// A NAND channel wired to the register double, with the log lines of the
// test at hand and an LEB map of uniform records.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kernel/brellan/nand/brellan_nand.h"
#include "nand_double.h"
#include "platform/klog.h"

class NandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mark_ = platform_klog_mark();
    std::memset(static_cast<void *>(&ch_), 0, sizeof ch_);
    brellan_nand_init(&ch_, "wyc0", nullptr);
    d_.attach(&ch_);
    ch_.flags = &flags_;
    ch_.ops.lebmap = [](void *c, uint16_t eb) -> const uint32_t * {
      return static_cast<nand_test::Double *>(c)->lebmap.data();
    };
  }
  void TearDown() override { brellan_nand_release(&ch_); }

  bool logged(const char *needle) { return platform_klog_count_since(mark_, needle) > 0; }
  std::vector<std::string> lines() { return platform_klog_lines_since(mark_); }

  nand_test::Double d_;
  brellan_nand ch_;
  uint32_t flags_ = 0;
  uint64_t mark_ = 0;
};
