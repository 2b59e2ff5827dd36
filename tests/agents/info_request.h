// The information control record as a tool sends it, for tests that read
// and write the nodes under one directory of the information tree.
//
// Contract:
// - info_dir{"norwyn.a.b."} names nodes by their path below that prefix.
// - rw() sends one record (integer nodes: 4 bytes for UINT32, 8 for UINT64)
//   and answers info_ioctl_proc's result, the node's value in *out.
// - read() and text() expect success (a failed record is a test failure)
//   and answer the value, or the text up to its first NUL; show() answers
//   false instead when the node cannot be read (a removed node).
// - Texts fit kInfoTextBytes; the record cuts a longer one.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "abi/control/config.h"
#include "kernel/core/kqor_info.h"

namespace infotest {

constexpr uint32_t kInfoTextBytes = 16384;

struct info_dir {
  std::string prefix;

  int rw(const std::string &node, uint32_t type, uint32_t flags, uint64_t value, uint64_t *out) const {
    norwyn_ioctl_info_request_t rec{};
    uint64_t word = 0;
    snprintf(rec.path, sizeof rec.path, "%s", (prefix + node).c_str());
    rec.size = type == KQOR_INFO_U64 ? 8 : 4;
    rec.type = type;
    rec.flags = flags;
    rec.value = value;
    const int rc = info_ioctl_proc(&rec, &word);
    if (out) *out = rec.value;
    return rc;
  }
  uint64_t read(const std::string &node, uint32_t type) const {
    uint64_t v = ~0ull;
    EXPECT_EQ(rw(node, type, NORWYN_INFO_FLAG_READ, 0, &v), 0) << prefix << node;
    return v;
  }
  bool show(const std::string &node, std::string *out, uint32_t type = KQOR_INFO_SHOW) const {
    norwyn_ioctl_info_request_t rec{};
    std::unique_ptr<char[]> data(new char[kInfoTextBytes]());
    snprintf(rec.path, sizeof rec.path, "%s", (prefix + node).c_str());
    rec.size = kInfoTextBytes;
    rec.type = type;
    rec.flags = NORWYN_INFO_FLAG_READ;
    if (info_ioctl_proc(&rec, data.get()) != 0) return false;
    *out = std::string(data.get(), strnlen(data.get(), kInfoTextBytes));
    return true;
  }
  std::string text(const std::string &node, uint32_t type = KQOR_INFO_SHOW) const {
    std::string s;
    EXPECT_TRUE(show(node, &s, type)) << prefix << node;
    return s;
  }
};

}  // namespace infotest
