// One model card attached in this process for the tests of the log's
// agents over the whole driver (the crash program's in-process rig,
// tests/crash/crash_driver.h): a temporary root, the card started,
// formatted (optionally in the cache format) and attached, tagged sectors
// written and checked, and a bounded wait.
//
// Contract:
// - attached_card c("name"); ASSERT_NO_FATAL_FAILURE(c.up()); then c.d is
//   the attached storage device and c.rig the rig (its own calls stay
//   available). up(true) formats in the cache format. Everything is torn
//   down by the rig's destructor (module stop detaches cleanly).
// - tagged(tag, lba) is the sector a test writes: `tag` bytes with the LBA
//   in its first 8 bytes; tag_of() tells which tag a sector read back
//   carries ('0' zeros, '?' anything else). write_tagged writes `count`
//   sectors from `lba` in writes of at most 64 and answers the first error.
// - wait_for(done, limit) polls `done` every 2 ms until it holds (true) or
//   the limit passes (false).
// - gc() is the attached log's groomer control; groomer() waits (10 s at
//   most) for its groomer and answers it, or null.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "../crash/crash_driver.h"
#include "kernel/agents/gc/qor_gc.h"
#include "kernel/agents/groomer/qor_groomer.h"
#include "kernel/core/device/qor_device.h"
#include "temp_root.h"

namespace agents_test {

inline std::vector<uint8_t> tagged(char tag, uint64_t lba) {
  std::vector<uint8_t> s(crash::kSectorBytes, uint8_t(tag));
  std::memcpy(s.data(), &lba, sizeof(lba));
  return s;
}

inline char tag_of(const std::vector<uint8_t> &s, uint64_t lba) {
  if (s.size() == crash::kSectorBytes && s.size() > 8) {
    uint64_t at = 0;
    std::memcpy(&at, s.data(), sizeof(at));
    if (at == lba && std::all_of(s.begin() + 8, s.end(), [&](uint8_t b) { return b == s[8]; }) && s[8] > ' ')
      return char(s[8]);
  }
  if (std::all_of(s.begin(), s.end(), [](uint8_t b) { return b == 0; })) return '0';
  return '?';
}

template <class F>
bool wait_for(F done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    usleep(2000);
  }
  return true;
}

struct attached_card {
  rux_test::temp_root root;
  crash::driver_rig rig;
  qor_device *d = nullptr;

  explicit attached_card(const char *name) : root(name) {}

  void up(bool cache_format = false) {
    ASSERT_FALSE(root.dir().empty());
    std::string err;
    ASSERT_TRUE(rig.start(root.path("/card"), &err)) << err;
    rig.want_cache_format(cache_format);
    ASSERT_EQ(rig.format(), 0) << rig.log();
    ASSERT_EQ(rig.attach(), 0) << rig.attach_log();
    d = rig.device();
    ASSERT_NE(d, nullptr);
  }

  // A detach and an attach again (flags of the attach); d follows.
  void reattach(uint32_t flags = 0) {
    ASSERT_EQ(rig.detach(), 0) << rig.log();
    ASSERT_EQ(rig.attach(flags), 0) << rig.attach_log();
    d = rig.device();
    ASSERT_NE(d, nullptr);
  }

  int write_tagged(uint64_t lba, uint64_t count, char tag) {
    std::vector<uint8_t> buf;
    for (uint64_t l = lba; l < lba + count;) {
      const uint32_t n = uint32_t(std::min<uint64_t>(64, lba + count - l));
      buf.clear();
      for (uint32_t i = 0; i < n; i++) {
        const auto s = tagged(tag, l + i);
        buf.insert(buf.end(), s.begin(), s.end());
      }
      const int rc = rig.write(l, n, buf.data());
      if (rc) return rc;
      l += n;
    }
    return 0;
  }

  // The tag of one sector read back ('!' when the read fails).
  char read_tag(uint64_t lba) {
    std::vector<uint8_t> s(crash::kSectorBytes);
    if (rig.read(lba, 1, s.data()) != 0) return '!';
    return tag_of(s, lba);
  }

  qor_gc *gc() const { return d ? static_cast<qor_gc *>(d->log.agents.ctx) : nullptr; }

  qor_groomer *groomer() const {
    qor_gc *g = gc();
    if (!g) return nullptr;
    wait_for([&] { return __atomic_load_n(&g->groomer[0], __ATOMIC_ACQUIRE) != nullptr; }, std::chrono::seconds(10));
    return __atomic_load_n(&g->groomer[0], __ATOMIC_ACQUIRE);
  }
};

}  // namespace agents_test
