// A pipeline's EB geometry over plain tables: per EB its banks' LEB map
// values, its status and its information row.
#pragma once

#include <cstdint>
#include <vector>

#include "kernel/log/eb/qor_eb_dev.h"

struct FakeEbDev {
  qor_eb_dev dev{};
  std::vector<std::vector<qor_eb_bank>> banks;  // [EB][bank]; an empty vector: no record
  std::vector<int> status;
  std::vector<std::vector<uint32_t>> rows;

  FakeEbDev(const qor_eb_geometry &g, const std::vector<qor_eb_bank> &every_eb) {
    dev.geo = g;
    banks.assign(g.eb_count, every_eb);
    status.assign(g.eb_count, QOR_EB_STATUS_DATA);
    rows.assign(g.eb_count, std::vector<uint32_t>(QOR_EB_INFO_WORDS, 0));
    dev.src.ctx = this;
    dev.src.bank = [](void *c, uint16_t eb, uint32_t b, qor_eb_bank *out) {
      auto *f = static_cast<FakeEbDev *>(c);
      if (eb >= f->banks.size() || b >= f->banks[eb].size()) return -2;
      *out = f->banks[eb][b];
      return 0;
    };
    dev.src.status = [](void *c, uint16_t eb) { return static_cast<FakeEbDev *>(c)->status[eb]; };
    dev.src.row = [](void *c, uint16_t eb) { return static_cast<FakeEbDev *>(c)->rows[eb].data(); };
  }
  FakeEbDev(const FakeEbDev &) = delete;
  FakeEbDev &operator=(const FakeEbDev &) = delete;
};

// A bank whose chips of `mask` are good, each carrying `chip_bytes` of a
// page in each of two planes; data bytes are D-byte chunks of W raw bytes.
inline qor_eb_bank MakeBank(uint32_t mask, uint32_t chip_bytes, uint32_t header_pad, uint32_t D, uint32_t W) {
  qor_eb_bank b{};
  const uint32_t chips = (uint32_t)__builtin_popcount(mask);
  b.plane_mask = mask;
  b.plane_bytes = chips * chip_bytes;
  b.data_bytes = 2 * b.plane_bytes;
  b.packet_bytes = b.data_bytes / W * D;
  b.header_pad = header_pad;
  return b;
}
