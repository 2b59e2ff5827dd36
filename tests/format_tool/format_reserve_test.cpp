// The reserve a proposed format would leave: the figures of a small worn
// card, where the reserve falls from plenty through the warning level to
// none, and of the largest card the geometry can describe, where a count
// near 2^37 sectors must still give an exact answer. And the conversion of
// a sector count between sector sizes, in both directions.
#include <gtest/gtest.h>

#include "lib/rux/handles/device_ops/format_reserve.h"

namespace {

using rux::format_reserve_compute;
using rux::format_reserve_input;
using rux::format_reserve_result;

// EB header and index bytes of a 512-byte sector, 896-byte ECC chunk card.
constexpr uint32_t kSpent = 28160;

// `usable` usable packets per EB (three more are the log's own).
norwyn_ioctl_geometry_block_t geometry(uint32_t ebs, uint32_t usable, uint32_t overhead, uint32_t health,
                                       uint32_t warning) {
  norwyn_ioctl_geometry_block_t g = {};
  g.eb_count = ebs;
  g.ecc_chunk_size = 896;
  g.sector_overhead = overhead;
  g.default_sector_size = 512;
  g.block_max_bytes = kSpent + (512 + overhead) * (usable + 3);
  g.health_reserve = health;
  g.reserve_warning_threshold = warning;
  return g;
}

TEST(format_reserve, FallsFromPlentyThroughTheWarningLevelToNone) {
  // 100 EBs of 100 packets; the health reserve keeps 10 % and each EB two
  // packets, so the manufacturer's level is 8,800 packets.
  const norwyn_ioctl_geometry_block_t g = geometry(100, 100, 0, 1000, 1000);
  struct row {
    uint64_t good, sectors, index_type;
    float percent;
    uint64_t status;
  } rows[] = {
      {0, 1000, 2, 100.0f, 0},      // a new card: every packet good
      {8000, 7000, 2, 55.55f, 0},   // 1,000 of 1,800 spare packets left
      {7100, 7000, 2, 5.55f, 1},    // below the 10 % warning level
      {8000, 8800, 2, 0.0f, 2},     // the proposal reaches the level
      {8000, 9500, 2, 0.0f, 2},     // and beyond it
      {8000, 6000, 2, 71.42f, 0},   // 2,000 of 2,800
      {8000, 6000, 1, 70.43f, 0},   // a fast-rescan index costs 94 packets
  };
  for (const row &r : rows) {
    SCOPED_TRACE(testing::Message() << r.good << " good, " << r.sectors << " sectors, index " << r.index_type);
    format_reserve_input in;
    in.geometry = &g;
    in.sector_size = 512;
    in.sector_count = r.sectors;
    in.eb_index_type = r.index_type;
    in.good_packets = r.good;
    format_reserve_result out;
    ASSERT_TRUE(format_reserve_compute(in, &out));
    EXPECT_EQ(out.usable_packets, 10000u);
    EXPECT_FLOAT_EQ(out.percent, r.percent);
    EXPECT_EQ(out.status, r.status);
  }
}

TEST(format_reserve, TheLargestCardGetsExactFigures) {
  // 65,535 EBs of 2^21 packets of 1,024 bytes: nearly 2^37 packets.
  const uint64_t per_eb = 1ull << 21;
  const norwyn_ioctl_geometry_block_t g = geometry(65535, (uint32_t)per_eb, 512, 0, 1000);
  const uint64_t usable = 65535ull * per_eb;
  const uint64_t level = usable - 2 * per_eb;
  // 1,000 spare packets left of 2,000: exactly half, which a count rounded
  // to single precision (steps of 2^13 here) could not tell.
  format_reserve_input in;
  in.geometry = &g;
  in.sector_size = 512;
  in.sector_count = level - 2000;
  in.eb_index_type = 2;
  in.good_packets = level - 1000;
  format_reserve_result out;
  ASSERT_TRUE(format_reserve_compute(in, &out));
  EXPECT_EQ(out.usable_packets, usable);
  EXPECT_FLOAT_EQ(out.percent, 50.0f);
  in.sector_count = level - 1000;
  ASSERT_TRUE(format_reserve_compute(in, &out));
  EXPECT_FLOAT_EQ(out.percent, 0.0f);
  EXPECT_EQ(out.status, 2u);
}

TEST(format_reserve, AGeometryWithoutFiguresGivesNone) {
  norwyn_ioctl_geometry_block_t g = geometry(100, 100, 0, 0, 0);
  format_reserve_input in;
  in.geometry = &g;
  in.sector_count = 10;
  format_reserve_result out;
  g.ecc_chunk_size = 0;
  EXPECT_FALSE(format_reserve_compute(in, &out));
  g = geometry(100, 100, 0, 0, 0);
  g.block_max_bytes = kSpent - 1;  // EBs smaller than their headers
  EXPECT_FALSE(format_reserve_compute(in, &out));
  in.geometry = nullptr;
  EXPECT_FALSE(format_reserve_compute(in, &out));
}

TEST(format_reserve, SectorCountsConvertBetweenSizesExactly) {
  struct row {
    uint64_t count;
    uint32_t requested, current;
    uint64_t expected;
  } rows[] = {
      {1000, 512, 4096, 125},
      {1000, 4096, 512, 8000},  // a larger requested size: more current sectors
      {1000, 512, 512, 1000},
      {(1ull << 40) + 1, 512, 4096, (1ull << 37)},
      {(1ull << 40) + 1, 4096, 512, (1ull << 43) + 8},
      {0xFFFFFFFFFFFFFFFFull, 4096, 512, 0xFFFFFFFFFFFFFFFFull},  // saturates instead of wrapping
      {1000, 0, 512, 0},
      {1000, 512, 0, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(testing::Message() << r.count << " x " << r.requested << " / " << r.current);
    EXPECT_EQ(rux::format_sectors_in(r.count, r.requested, r.current), r.expected);
  }
}

}  // namespace
