// The stored format record over the model card, the whole driver in
// process: after a format the format-info code answers from the NV data;
// NV data without a format record (what the start's scan leaves on media
// formatted before the record was kept: openers carrying no record) still
// answers from the openers, with the same fields; a device without NV data
// answers -1 and a cleared record; after a restart the record is the NV
// data's again, scanned from the format's openers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "abi/control/control.h"
#include "crash_driver.h"
#include "kernel/brellan/card/brellan_card.h"
#include "kernel/brellan/monitor/qor_nv_data.h"
#include "kernel/core/norwyn_ioctl.h"
#include "kernel/core/qor_nand_dev.h"
#include "kernel/port/shim/kqor_sync.h"
#include "temp_root.h"

namespace {

norwyn_nand_device *dev_of(crash::driver_rig &rig) { return static_cast<norwyn_nand_device *>(rig.nand_device()); }

// GET_FORMAT_INFO: its answer and the 48 bytes it copied out.
std::pair<int, std::vector<uint8_t>> format_info(crash::driver_rig &rig) {
  std::vector<uint8_t> rec(48, 0xEE);
  const int rc = norwyn_control_ioctl(dev_of(rig), NORWYN_IOCTL_GET_FORMAT_INFO, rec.data());
  return {rc, rec};
}

uint64_t capacity_of(const std::vector<uint8_t> &rec) {
  uint64_t v;
  std::memcpy(&v, rec.data() + 32, 8);
  return v;
}

// The NV data as the start's scan leaves it over openers that carry no
// record: a fresh record in an image holding no opener.
void forget_format_record(norwyn_nand_device *dev) {
  auto *s = static_cast<qor_nv_state *>(dev->nv_data);
  norwyn_spin_lock_irqsave(&dev->nv_lock);
  std::memset(s->buffer, 0, QOR_NV_OPENER_OFFSET);
  std::memset(s->buffer + QOR_NV_OPENER_OFFSET + QOR_NV_SIZE, 0,
              QOR_NV_OPENER_SIZE - QOR_NV_OPENER_OFFSET - QOR_NV_SIZE);
  norwyn_spin_unlock_irqrestore(&dev->nv_lock);
}

TEST(FormatRecordModel, TheRecordComesFromTheNvDataTheOpenersOfOlderMediaOrNothing) {
  rux_test::temp_root root("format-record");
  crash::driver_rig rig;
  std::string err;
  ASSERT_TRUE(rig.start(root.path("/card"), &err)) << err;
  EXPECT_EQ(format_info(rig).first, -1) << "blank media";
  ASSERT_EQ(rig.format(), 0) << rig.log();
  qor_nv_format_info nv;
  ASSERT_EQ(qor_nv_data_get_format_info(dev_of(rig), &nv), 0) << "the format refreshed the NV data's record";
  const auto stored = format_info(rig);
  ASSERT_EQ(stored.first, 0);
  EXPECT_EQ(stored.second[0] | stored.second[1] << 8, 0x0500);
  EXPECT_EQ(capacity_of(stored.second), nv.sectors);
  EXPECT_GT(nv.sectors, 0u);

  // Media formatted before the NV data kept the record: the openers answer
  // the same fields.
  forget_format_record(dev_of(rig));
  ASSERT_NE(qor_nv_data_get_format_info(dev_of(rig), &nv), 0);
  const auto from_openers = format_info(rig);
  EXPECT_EQ(from_openers.first, 0);
  EXPECT_EQ(from_openers.second, stored.second);
  std::vector<uint8_t> flags(8, 0xEE);
  EXPECT_EQ(norwyn_control_ioctl(dev_of(rig), NORWYN_IOCTL_GET_NV_FLAGS, flags.data()), 0);

  // No NV data at all: -1, everything cleared.
  void *saved = dev_of(rig)->nv_data;
  dev_of(rig)->nv_data = nullptr;
  const auto nothing = format_info(rig);
  EXPECT_EQ(nothing.first, -1);
  EXPECT_EQ(nothing.second, std::vector<uint8_t>(48, 0));
  EXPECT_EQ(norwyn_control_ioctl(dev_of(rig), NORWYN_IOCTL_GET_NV_FLAGS, flags.data()), -1);
  EXPECT_EQ(flags, std::vector<uint8_t>(8, 0));
  dev_of(rig)->nv_data = saved;
  rig.stop();

  // A restart scans the NV data from the format's openers: the record is
  // the NV data's again.
  ASSERT_TRUE(rig.start(root.path("/card"), &err)) << err;
  ASSERT_EQ(qor_nv_data_get_format_info(dev_of(rig), &nv), 0) << rig.log();
  EXPECT_EQ(format_info(rig), stored);
  rig.stop();
}

}  // namespace
