// qor-erase-count over the module host's model card: every LEB the driver
// reports is listed with the count the driver's own erase-count table
// holds, and the statistics equal a computation made here from that
// table. (A new card's blank media holds no LEB map yet, so its counts
// are those of a card never erased.)
// A card whose media carry the openers of an earlier life, each with its own
// erase count laid down here through low-level requests, is formatted: the
// format carries every count on by one (the new log's opener and the EB
// notes after it) and the tool reports those counts at once, its statistics equal to a computation made here from the
// counts this test chose.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "abi/control/control.h"
#include "erase_count_expect.h"
#include "host_fixture.h"
#include "lib/qor/uwyc_control.h"
#include "lib/qor/uwyc_ioctl.h"
#include "platform/client/wire_client.h"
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

// The earlier life's erase count of an EB: spread over 3..200, differing
// from its neighbours.
uint32_t earlier_count(uint16_t eb) { return 3 + (uint32_t(eb) * 37u) % 198u; }

void put32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}
uint32_t get32(const uint8_t *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// A raw low-level request on channel 0 and its data.
struct raw_request {
  std::vector<uint8_t> mem;
  raw_request(uint32_t type, uint16_t eb, uint32_t length) : mem(NORWYN_LL_DATA_OFFSET + length, 0) {
    auto *r = reinterpret_cast<norwyn_user_ll_request *>(mem.data());
    r->type = type;
    r->order_class = 3;
    r->data_kind = 1;
    r->parameter = 0xFFFFFFFFu;
    r->media_eb = eb;
    r->length = length;
  }
  uint8_t *data() { return mem.data() + NORWYN_LL_DATA_OFFSET; }
};
constexpr uint32_t kErase = 0, kRead = 2, kProgram = 6;

TEST_F(erase_count_host, CountsLaidDownBeforeAFormatAreReportedPlusOne) {
  // Wide rows: the first page holds the LEB map's copy page, so the card
  // can be formatted.
  rux_test::write_file(path("/cards/0/profile"), "geometry.pads_per_bank = 25\n");
  ASSERT_TRUE(restart({"--card", path("/cards/0")})) << module_host().log();
  uwyc_control_device *dev = uwyc_open_control_device("/dev/wyc0", nullptr);
  ASSERT_NE(dev, nullptr);
  norwyn_ioctl_channel_geometry_t g{};
  ASSERT_EQ(uwyc_get_channel_geometry(dev->fd, 0, &g), 0);
  const uint32_t ebs = g.geom.eb_count, page = g.geom.page_max_bytes, chunk = g.geom.ecc_chunk_size;
  ASSERT_GT(ebs, 8u);
  ASSERT_GE(page, chunk + 16584u);

  // Every EB but the two the LEB map takes first gets an opener of the
  // earlier life one ECC chunk into its first page: opcode 0x84, its EB's
  // opener address, version 0x0500, its erase count, format 7, log 1.
  for (uint16_t eb = 2; eb < ebs; eb++) {
    raw_request erase(kErase, eb, 0);
    ASSERT_EQ(rux_dev_ioctl(dev->fd, NORWYN_IOCTL_LL_REQUEST, erase.mem.data()), 0) << eb;
    raw_request prog(kProgram, eb, page);
    memset(prog.data(), 0xFF, page);
    uint8_t *o = prog.data() + chunk;
    memset(o, 0, 16584);
    o[0] = 0x84;
    o[1] = 0xFF;
    o[2] = o[3] = 0xFF;
    put32(o + 4, 0xFFFE0000u + eb);
    o[8] = 1;
    o[9] = 2;
    o[10] = 0x00;
    o[11] = 0x05;
    put32(o + 16, earlier_count(eb));
    o[104] = 1;
    put32(o + 108, 7);
    o[168] = 1;
    o[170] = 1;
    ASSERT_EQ(rux_dev_ioctl(dev->fd, NORWYN_IOCTL_LL_REQUEST, prog.mem.data()), 0) << eb;
  }

  norwyn_ioctl_capacity_t cap{};
  ASSERT_EQ(rux_dev_ioctl(dev->fd, NORWYN_IOCTL_GET_CAPACITY, &cap), 0);
  norwyn_ioctl_format_t f{};
  f.capacity_sectors = cap.default_format_bytes / 512;
  f.eb_index_type = 1;
  f.cache_format = 1;
  f.sparse_format = 1;
  ASSERT_EQ(rux_dev_ioctl(dev->fd, NORWYN_IOCTL_FORMAT, &f), 0) << module_host().log();
  bool ended = false;
  for (int i = 0; i < 6000 && !ended; i++) {
    norwyn_ioctl_state_t st{};
    ASSERT_EQ(rux_dev_ioctl(dev->fd, NORWYN_IOCTL_GET_STATE, &st), 0);
    ended = st.client_kind == 0 && st.client_state == 1;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(ended) << module_host().log();
  ASSERT_NE(module_host().log().find("Halvoria format complete."), std::string::npos) << module_host().log();

  // What this test expects from its own counts: every EB the format took
  // carries count + 1 (the new log's opener on the media says so for its
  // EB, the EB notes after it for the others), and so does the driver's
  // table; the map's EBs keep 0.
  std::vector<uint64_t> expected(ebs, 0);
  uint32_t openers = 0;
  for (uint16_t eb = 2; eb < ebs; eb++) {
    expected[eb] = earlier_count(eb) + 1;
    raw_request read(kRead, eb, page);
    ASSERT_EQ(rux_dev_ioctl(dev->fd, NORWYN_IOCTL_LL_REQUEST, read.mem.data()), 0) << eb;
    const uint8_t *o = read.data() + chunk;
    if (o[0] != 0x84) continue;
    EXPECT_EQ(get32(o + 16), earlier_count(eb) + 1) << eb;
    EXPECT_EQ(get32(o + 108), 8u) << "the format number follows the earlier one";
    openers++;
  }
  uwyc_close_control_device(dev, nullptr);
  EXPECT_EQ(openers, 1u) << "the new log's one EB carries an opener; the others are erased";

  std::string table = "Erase counts for all blocks on device '/dev/wyc0':\nBlock\tErases\n";
  for (uint32_t eb = 0; eb < ebs; eb++) table += format("%5d %8u\n", int(eb), unsigned(expected[eb]));
  const std::string summary = expected_summary(ebs, expected);
  rux_test::tool_result r = rux_test::run_tool(QOR_ERASE_COUNT_BINARY, "/dev/wyc0");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, table + summary);
  r = rux_test::run_tool(QOR_ERASE_COUNT_BINARY, "-s /dev/wyc0");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Erase counts for all blocks on device '/dev/wyc0':\n" + summary);
}

}  // namespace
