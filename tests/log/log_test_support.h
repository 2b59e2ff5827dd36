// Test support for the data log's pure parts: module start, a small test
// geometry, a LEB log over synthetic EB rows with a metadata block cache,
// and an independent encoder of EB openers written from the record table.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "kernel/log/bitmap/qor_log_vbm.h"
#include "kernel/log/leb/qor_leb.h"
#include "kernel/log/leb/qor_log_layout.h"
#include "kernel/log/qor_log.h"
#include "kernel/log/qor_obj.h"
#include "kernel/port/shim/kqor_mem.h"

namespace logtest {

class ObjEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_EQ(iqor_init_memory(), 0);
    ASSERT_EQ(init_qor_obj(), 0);
  }
  void TearDown() override {
    cleanup_qor_obj();
    iqor_cleanup_memory();
  }
};

// 64 pages of 4096 bytes, 512-byte ECC chunks, 512-byte sectors:
// opener area 17,408, footer area 10,400, 450 units of 520 bytes per EB.
constexpr uint32_t kPageBytes = 4096;
constexpr uint32_t kPages = 64;
constexpr uint32_t kEbBytes = kPageBytes * kPages;
constexpr uint32_t kChunk = 512;
constexpr uint32_t kSector = 512;
constexpr uint32_t kUnit = kSector + 8;
constexpr uint32_t kOpenerArea = 17408;
constexpr uint32_t kFooterArea = 10400;
constexpr uint32_t kUnits = (kEbBytes - kOpenerArea - kFooterArea) / kUnit;

inline void put_le(uint8_t *p, uint64_t v, int n) {
  for (int i = 0; i < n; i++) p[i] = (uint8_t)(v >> (8 * i));
}
inline uint64_t get_le(const uint8_t *p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; i--) v = (v << 8) | p[i];
  return v;
}

// Makes the given EBs the log order, in this order, with sequence numbers
// 64, 128, ... and every other EB of the range erased.
inline void order_lebs(qor_log_lebs *lebs, const std::vector<uint16_t> &ebs) {
  for (uint32_t e = lebs->first_eb; e < (uint32_t)lebs->first_eb + lebs->eb_count; e++)
    lebs->lebs[e].func_state = QOR_LEB_FUNC_ERASED;
  uint64_t seq = 64;
  for (uint16_t eb : ebs) {
    lebs->lebs[eb].func_state = QOR_LEB_FUNC_CLOSED;
    lebs->lebs[eb].sequence = seq;
    lebs->lebs[eb].format_number = lebs->info.format_number;
    seq += 64;
  }
  ASSERT_EQ(qor_relink_leb_headers(lebs, 0), 0);
}

// The LEB side of a log over `span` EBs, every EB usable unless listed.
struct LebLog {
  qor_log core{};
  qor_log_lebs lebs{};
  std::vector<qor_eb_row> rows;
  std::vector<uint16_t> unusable;
  bool ok = false;

  explicit LebLog(uint32_t span = 16, uint8_t cache_format = 0, std::vector<uint16_t> bad = {},
                  uint32_t fast_rescan = 0)
      : rows(span), unusable(std::move(bad)) {
    EXPECT_EQ(qor_log_basic_init(&core, "data", "wyc0", 1, (uint16_t)(span - 1), kUnits), 0);
    for (auto &r : rows) {
      r = qor_eb_row{};
      r.usable_bytes = kEbBytes;
    }
    qor_log_layout layout;
    EXPECT_EQ(qor_log_layout_init(&layout, kEbBytes, kChunk, kSector, fast_rescan, cache_format), 0);
    qor_log_info info{};
    info.format_number = 7;
    info.sector_size = kSector;
    info.capacity_sectors = 1000;
    info.log_id = 1;
    info.cache_format = cache_format;
    info.fast_rescan = fast_rescan;
    ok = qor_log_lebs_init(&lebs, &core, "wyc0", &layout, &info, rows.data(), span, &LebLog::usable, this) == 0;
    EXPECT_TRUE(ok);
  }
  ~LebLog() {
    qor_log_lebs_destroy(&lebs);
    qor_log_basic_destroy(&core);
  }
  static int usable(void *ctx, uint16_t eb) {
    auto *self = (LebLog *)ctx;
    for (uint16_t u : self->unusable)
      if (u == eb) return 0;
    return 1;
  }
  void order(std::vector<uint16_t> ebs) { order_lebs(&lebs, ebs); }
  std::vector<uint16_t> walk() const {
    std::vector<uint16_t> out;
    for (uint16_t eb = lebs.head; eb != QOR_LEB_NONE && out.size() <= lebs.eb_span; eb = lebs.lebs[eb].next)
      out.push_back(eb);
    return out;
  }
  std::vector<uint16_t> free_list() const {
    std::vector<uint16_t> out;
    for (uint16_t eb = lebs.free_head; eb != QOR_LEB_NONE && out.size() <= lebs.eb_span; eb = lebs.lebs[eb].next)
      out.push_back(eb);
    return out;
  }
};

// A log whose own LEB side (log.lebs) is built, with its validity bitmap:
// for the parts that take the log itself (invalidation, the tree's release
// callback, sector lookups).
struct FullLog {
  qor_log log{};
  std::vector<qor_eb_row> rows;
  bool ok = false;
  explicit FullLog(uint32_t span = 8, uint8_t cache_format = 0) : rows(span) {
    EXPECT_EQ(qor_log_basic_init(&log, "data", "wyc0", 1, (uint16_t)(span - 1), kUnits), 0);
    for (auto &r : rows) {
      r = qor_eb_row{};
      r.usable_bytes = kEbBytes;
    }
    qor_log_layout layout;
    EXPECT_EQ(qor_log_layout_init(&layout, kEbBytes, kChunk, kSector, 0, cache_format), 0);
    EXPECT_EQ(layout.units_per_eb, kUnits);
    qor_log_info info{};
    info.format_number = 7;
    info.sector_size = kSector;
    info.capacity_sectors = 1000;
    info.log_id = 1;
    info.cache_format = cache_format;
    log.layout = layout;
    log.info = info;
    ok = qor_log_lebs_init(&log.lebs, &log, "wyc0", &layout, &info, rows.data(), span, nullptr, nullptr) == 0 &&
         qor_log_vbm_create(&log.lebs) == 0 && qor_inflight_init(&log.inflight, 1u << 20) == 0;
    EXPECT_TRUE(ok);
  }
  ~FullLog() {
    qor_inflight_destroy(&log.inflight);
    qor_log_vbm_destroy(&log.lebs);
    qor_log_lebs_destroy(&log.lebs);
    qor_log_basic_destroy(&log);
  }
  // The log order, published to the log's own record (sequence numbers).
  void order(std::vector<uint16_t> ebs) {
    order_lebs(&log.lebs, ebs);
    qor_log_lebs_publish_order(&log.lebs);
  }
  uint64_t addr(uint32_t eb, uint32_t unit) const { return 16 + (uint64_t)eb * log.stride + unit; }
  uint32_t valid(uint16_t eb) const { return log.lebs.lebs[eb].valid_units; }
};

// An EB opener encoded from the record table (not the driver's struct).
struct OpenerFields {
  uint8_t opcode = 0x84;
  uint32_t ebo_eb = 0; // the EB the EBO number names
  uint16_t version = 0x0500;
  uint32_t erase_count = 0, time_stamp = 0;
  uint8_t fast_rescan = 0;
  uint32_t format_number = 7;
  uint8_t volume = 0;
  uint32_t sector_size = 512;
  uint64_t capacity = 1000;
  uint8_t format_flags = 0;
  uint16_t log_id = 1;
  uint64_t sequence = 64;
};
inline std::vector<uint8_t> encode_opener(const OpenerFields &f) {
  std::vector<uint8_t> o(16584, 0);
  o[0] = f.opcode;
  o[1] = 0xFF;
  put_le(&o[2], 0xFFFF, 2);
  put_le(&o[4], (uint32_t)(0xfffffffffe0000ull + f.ebo_eb), 4);
  o[8] = 1;
  o[9] = 2;
  put_le(&o[10], f.version, 2);
  put_le(&o[12], kOpenerArea, 4);
  put_le(&o[16], f.erase_count, 4);
  put_le(&o[20], f.time_stamp, 4);
  put_le(&o[24], 0xFFFF, 4);
  o[104] = 1;
  o[105] = f.fast_rescan;
  put_le(&o[108], f.format_number, 4);
  memset(&o[112], f.volume, 16);
  put_le(&o[128], f.sector_size, 4);
  put_le(&o[132], kFooterArea, 4);
  put_le(&o[136], f.capacity, 8);
  o[168] = 1;
  o[169] = f.format_flags;
  put_le(&o[170], f.log_id, 2);
  put_le(&o[176], f.sequence, 8);
  return o;
}

} // namespace logtest
