// qor-erase-count over the module host's model card: every LEB the driver
// reports is listed with the count the driver's own erase-count table
// holds, and the statistics equal a computation made here from that
// table. (A new card's blank media holds no LEB map yet, so its counts
// are those of a card never erased.)
#include <gtest/gtest.h>

#include <vector>

#include "abi/control/control.h"
#include "erase_count_expect.h"
#include "host_fixture.h"
#include "lib/qor/uwyc_control.h"
#include "lib/qor/uwyc_ioctl.h"
#include "tool_run.h"

#ifndef QOR_ERASE_COUNT_BINARY
#define QOR_ERASE_COUNT_BINARY ""
#endif

namespace {

using erase_count_expect::expected_summary;
using erase_count_expect::format;

using erase_count_host = host_fixture;

// The driver's erase-count table of channel 0, asked directly.
std::vector<uint32_t> driver_counts() {
  uwyc_control_device *dev = uwyc_open_control_device("/dev/wyc0", nullptr);
  EXPECT_NE(dev, nullptr);
  if (dev == nullptr) return {};
  norwyn_ioctl_channel_geometry_t g{};
  EXPECT_EQ(uwyc_get_channel_geometry(dev->fd, 0, &g), 0);
  const uint32_t n = g.geom.eb_count;
  std::vector<uint32_t> buf(sizeof(norwyn_ioctl_leb_erase_count_t) / 4 + n, 0);
  auto *h = reinterpret_cast<norwyn_ioctl_leb_erase_count_t *>(buf.data());
  h->channel = 0;
  h->count = n;
  EXPECT_EQ(uwyc_get_leb_erase_count(dev->fd, h), 0);
  EXPECT_EQ(h->eb_count, n);
  uwyc_close_control_device(dev, nullptr);
  return std::vector<uint32_t>(buf.begin() + sizeof *h / 4, buf.end());
}

TEST_F(erase_count_host, TableAndStatisticsEqualTheDriversCounts) {
  const std::vector<uint32_t> counts = driver_counts();
  ASSERT_GT(counts.size(), 0u);
  std::string table = "Erase counts for all blocks on device '/dev/wyc0':\nBlock\tErases\n";
  std::vector<uint64_t> listed;
  for (size_t i = 0; i < counts.size(); ++i) {
    table += format("%5d %8u\n", int(i), counts[i]);
    listed.push_back(counts[i]);
  }
  const std::string summary = expected_summary(uint32_t(counts.size()), listed);
  rux_test::tool_result r = rux_test::run_tool(QOR_ERASE_COUNT_BINARY, "/dev/wyc0");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, table + summary);
  r = rux_test::run_tool(QOR_ERASE_COUNT_BINARY, "-s /dev/wyc0");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Erase counts for all blocks on device '/dev/wyc0':\n" + summary);
}

}  // namespace
