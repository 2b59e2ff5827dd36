// Request codes of the shared interface: their 32-bit wire values, the
// count and uniqueness, the standard encoding of every code, and the
// interface headers compiled as C.
#include <gtest/gtest.h>
#include <linux/ioctl.h>

#include <algorithm>
#include <set>
#include <vector>

#include "abi/control/control.h"

extern "C" int abi_c_check(uint32_t code);

namespace {

struct code_entry {
  uint32_t code;
  const char *name;
};
const code_entry all_codes[] = {
#define NORWYN_CODE(name, type, nr, dir, record, lock, minimal, handler, answer) {NORWYN_IOCTL_##name, #name},
#include "abi/control/codes.def"
};

// A few codes against values written down independently: direction, record
// size, type and number as the standard ioctl layout spells them, and the
// 32-bit value the tools have always sent.
TEST(AbiCodes, WireValuesOfSampleCodes) {
  const unsigned R = _IOC_READ, W = _IOC_WRITE, RW = _IOC_READ | _IOC_WRITE, N = _IOC_NONE;
  struct {
    uint32_t code;
    uint32_t wire;
    unsigned dir;
    char type;
    unsigned nr, size;
  } const cases[] = {
      {NORWYN_IOCTL_GET_CHANNEL_COUNT, 0x80046800u, R, 'h', 0x00, 4},
      {NORWYN_IOCTL_LL_REQUEST, 0xcf786802u, RW, 'h', 0x02, 3960},
      {NORWYN_IOCTL_MEL_CLEAR, 0x00006807u, N, 'h', 0x07, 0},
      {NORWYN_IOCTL_GET_DEVICE_INFO, 0xc388681bu, RW, 'h', 0x1b, 904},
      {NORWYN_IOCTL_MID_QUERY, 0x44206826u, W, 'h', 0x26, 1056},
      {NORWYN_IOCTL_SETPOINT, 0xc0196834u, RW, 'h', 0x34, 25},
      {NORWYN_IOCTL_CONFIG_GET, 0xe2c06836u, RW, 'h', 0x36, 8896},
      {NORWYN_IOCTL_CONFIG_SET, 0x50e06837u, W, 'h', 0x37, 4320},
      {NORWYN_IOCTL_NR60, 0x40016860u, W, 'h', 0x60, 1},
      {NORWYN_IOCTL_GET_ACTIVE_HISTORY, 0xbe9c6898u, R, 'h', 0x98, 16028},
      {NORWYN_IOCTL_VSU_GET_INFO, 0xc14868eau, RW, 'h', 0xea, 328},
      {NORWYN_IOCTL_W_FC, 0xc02877fcu, RW, 'w', 0xfc, 40},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(c.code, c.wire) << std::hex << c.wire;
    EXPECT_EQ(c.wire, uint32_t(_IOC(c.dir, c.type, c.nr, c.size))) << std::hex << c.wire;
    EXPECT_EQ(_IOC_DIR(c.code), c.dir) << std::hex << c.wire;
    EXPECT_EQ(_IOC_SIZE(c.code), c.size) << std::hex << c.wire;
    EXPECT_EQ(_IOC_TYPE(c.code), unsigned(c.type)) << std::hex << c.wire;
    EXPECT_EQ(_IOC_NR(c.code), c.nr) << std::hex << c.wire;
  }
}

// Every code bit for bit: a fingerprint (FNV-1a over the sorted values,
// little-endian) taken from the codes as the tools have always sent them.
// Any change of any code's direction, size, type or number changes it.
TEST(AbiCodes, EveryCodeKeepsItsWireValue) {
  std::vector<uint32_t> values;
  for (const code_entry &c : all_codes) values.push_back(c.code);
  std::sort(values.begin(), values.end());
  uint32_t h = 0x811c9dc5u;
  for (uint32_t v : values) {
    for (int k = 0; k < 4; ++k) {
      h ^= (v >> (8 * k)) & 0xFFu;
      h *= 0x01000193u;
    }
  }
  EXPECT_EQ(h, 0x626b08c5u);
}

TEST(AbiCodes, CountUniquenessAndStandardEncoding) {
  ASSERT_EQ(sizeof all_codes / sizeof all_codes[0], 121u);
  EXPECT_EQ(unsigned(NORWYN_IOCTL_CODE_COUNT), 121u);
  std::set<uint32_t> values, keys;
  for (const code_entry &c : all_codes) {
    EXPECT_TRUE(values.insert(c.code).second) << c.name;
    EXPECT_TRUE(keys.insert(c.code & 0xFFFFu).second) << c.name << ": type and number taken";
    EXPECT_TRUE(_IOC_TYPE(c.code) == 'h' || _IOC_TYPE(c.code) == 'w') << c.name;
    // The driver's own decoders agree with the standard layout.
    EXPECT_EQ(NORWYN_IOC_DIR(c.code), _IOC_DIR(c.code)) << c.name;
    EXPECT_EQ(NORWYN_IOC_SIZE(c.code), _IOC_SIZE(c.code)) << c.name;
    EXPECT_EQ(NORWYN_IOC_TYPE(c.code), _IOC_TYPE(c.code)) << c.name;
    EXPECT_EQ(NORWYN_IOC_NR(c.code), _IOC_NR(c.code)) << c.name;
    // A code without a record carries no size.
    if (_IOC_DIR(c.code) == _IOC_NONE) {
      EXPECT_EQ(_IOC_SIZE(c.code), 0u) << c.name;
    }
  }
  // The index follows the list.
  EXPECT_EQ(all_codes[NORWYN_IOCTL_INDEX_GET_CHANNEL_COUNT].code, uint32_t(NORWYN_IOCTL_GET_CHANNEL_COUNT));
  EXPECT_EQ(all_codes[NORWYN_IOCTL_INDEX_W_FC].code, uint32_t(NORWYN_IOCTL_W_FC));
}

TEST(AbiCodes, HeadersCompileAsC) {
  EXPECT_EQ(abi_c_check(NORWYN_IOCTL_GET_API_VERSION), 8);
  EXPECT_EQ(abi_c_check(NORWYN_IOCTL_CSR_READ), 40);
  EXPECT_EQ(abi_c_check(NORWYN_IOCTL_W_FB), 40);
  EXPECT_EQ(abi_c_check(0), 121);
}

}  // namespace
