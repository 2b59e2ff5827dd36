// The low-level user request through the control device of a model card
// that the module host started: an erase, a page program and a read
// round-trip data on the model's NAND, each request giving the channel user
// lock back, and the media-changing requests are refused with -EBUSY while
// a storage device owns the channel.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "abi/control/control.h"
#include "host_process.h"
#include "lib/qor/uwyc_control.h"
#include "platform/client/wire_client.h"
#include "temp_root.h"

namespace {

constexpr uint32_t kErase = 0, kRead = 2, kProgram = 6, kRaw = 1;

struct User {
  std::vector<uint8_t> mem;
  User(uint32_t type, uint16_t eb, uint32_t offset, uint32_t length)
      : mem(NORWYN_LL_DATA_OFFSET + length, 0) {
    norwyn_user_ll_request *r = h();
    r->type = type;
    r->order_class = 3;
    r->data_kind = kRaw;
    r->parameter = 0xFFFFFFFFu;
    r->media_eb = eb;
    r->media_offset = offset;
    r->length = length;
  }
  norwyn_user_ll_request *h() { return reinterpret_cast<norwyn_user_ll_request *>(mem.data()); }
  uint8_t *data() { return mem.data() + NORWYN_LL_DATA_OFFSET; }
};

TEST(LlRequestHost, EraseProgramReadThroughTheControlDevice) {
  rux_test::temp_root root{"ll-request"};
  rux_test::host_process host;
  host.start(rux_test::host_binary(), root.dir(), {});
  ASSERT_TRUE(host.wait_ready()) << host.log();
  int reason = 0;
  uwyc_control_device *cd = uwyc_open_control_device("/dev/wyc0", &reason);
  ASSERT_NE(cd, nullptr) << reason << "\n" << host.log();
  const int fd = cd->fd;

  norwyn_ioctl_state_t st = {};
  ASSERT_EQ(rux_dev_ioctl(fd, NORWYN_IOCTL_GET_STATE, &st), 0);
  // The default card runs its data path.
  ASSERT_EQ(st.minimal, 0u) << "minimal-mode reasons 0x" << std::hex << st.minimal_reasons << "\n" << host.log();

  norwyn_ioctl_channel_geometry_t geo = {};
  ASSERT_EQ(rux_dev_ioctl(fd, NORWYN_IOCTL_GET_CHANNEL_GEOMETRY, &geo), 0);
  const uint32_t page = geo.geom.page_max_bytes;
  ASSERT_GT(page, 0u);
  const uint16_t eb = uint16_t(geo.geom.eb_count / 2);

  User erase(kErase, eb, 0, 0);
  ASSERT_EQ(rux_dev_ioctl(fd, NORWYN_IOCTL_LL_REQUEST, erase.mem.data()), 0);
  User prog(kProgram, eb, 0, page);
  for (uint32_t i = 0; i < page; i++) prog.data()[i] = uint8_t(i * 13 + 5);
  ASSERT_EQ(rux_dev_ioctl(fd, NORWYN_IOCTL_LL_REQUEST, prog.mem.data()), 0);
  User read(kRead, eb, 0, page);
  ASSERT_EQ(rux_dev_ioctl(fd, NORWYN_IOCTL_LL_REQUEST, read.mem.data()), 0);
  EXPECT_EQ(0, std::memcmp(read.data(), prog.data(), page)) << host.log();

  // Each media-changing request gives the channel user lock back: a
  // second erase, program and read of the same EB run as the first.
  User erase2(kErase, eb, 0, 0);
  ASSERT_EQ(rux_dev_ioctl(fd, NORWYN_IOCTL_LL_REQUEST, erase2.mem.data()), 0);
  User blank(kRead, eb, 0, page);
  ASSERT_EQ(rux_dev_ioctl(fd, NORWYN_IOCTL_LL_REQUEST, blank.mem.data()), 0);
  EXPECT_EQ(std::vector<uint8_t>(blank.data(), blank.data() + page), std::vector<uint8_t>(page, 0xFF))
      << "an erased page reads as all 0xFF";
  User prog2(kProgram, eb, 0, page);
  for (uint32_t i = 0; i < page; i++) prog2.data()[i] = uint8_t(i * 7 + 1);
  ASSERT_EQ(rux_dev_ioctl(fd, NORWYN_IOCTL_LL_REQUEST, prog2.mem.data()), 0);
  User read2(kRead, eb, 0, page);
  ASSERT_EQ(rux_dev_ioctl(fd, NORWYN_IOCTL_LL_REQUEST, read2.mem.data()), 0);
  EXPECT_EQ(0, std::memcmp(read2.data(), prog2.data(), page));

  // A storage device on the channel: the erase and the program are
  // refused, the read runs; after the detach the erase runs again. The
  // card is formatted first (blank media leaves it attach-disabled).
  uint32_t attach = 0;
  EXPECT_EQ(rux_dev_ioctl(fd, NORWYN_IOCTL_ATTACH, &attach), -EINVAL) << "an attach-disabled card refuses the attach";
  norwyn_ioctl_capacity_t cap = {};
  cap.sector_size = 512;
  ASSERT_EQ(rux_dev_ioctl(fd, NORWYN_IOCTL_GET_CAPACITY, &cap), 0);
  norwyn_ioctl_format_t fmt = {};
  fmt.capacity_sectors = cap.default_format_bytes / 512;
  fmt.eb_index_type = 1;
  fmt.force = 1;  // the page written above is no opener of an earlier log
  ASSERT_EQ(rux_dev_ioctl(fd, NORWYN_IOCTL_FORMAT, &fmt), 0) << host.log();
  for (int i = 0; i < 6000; i++) {
    ASSERT_EQ(rux_dev_ioctl(fd, NORWYN_IOCTL_GET_STATE, &st), 0);
    if (st.client_kind == 0 && st.client_state == 1) break;  // no client, DETACHED
    usleep(20000);
  }
  ASSERT_EQ(rux_dev_ioctl(fd, NORWYN_IOCTL_ATTACH, &attach), 0) << host.log();
  const uint16_t free_eb = uint16_t(geo.geom.eb_count - 1);
  User again(kErase, free_eb, 0, 0);
  EXPECT_EQ(rux_dev_ioctl(fd, NORWYN_IOCTL_LL_REQUEST, again.mem.data()), -EBUSY);
  User prog3(kProgram, free_eb, 0, page);
  EXPECT_EQ(rux_dev_ioctl(fd, NORWYN_IOCTL_LL_REQUEST, prog3.mem.data()), -EBUSY);
  User read3(kRead, eb, 0, page);
  EXPECT_EQ(rux_dev_ioctl(fd, NORWYN_IOCTL_LL_REQUEST, read3.mem.data()), 0);
  uint32_t detach = 0;
  ASSERT_EQ(rux_dev_ioctl(fd, NORWYN_IOCTL_DETACH, &detach), 0) << host.log();
  User after(kErase, free_eb, 0, 0);
  EXPECT_EQ(rux_dev_ioctl(fd, NORWYN_IOCTL_LL_REQUEST, after.mem.data()), 0) << "the detach gave the channel back";
  uwyc_close_control_device_errno(cd);
  EXPECT_EQ(host.stop(), 0) << host.log();
  // The running data path reads no register the model does not know.
  EXPECT_NE(host.log().find("card 0: 0 unmodelled register reads\n"), std::string::npos) << host.log();
}

}  // namespace
