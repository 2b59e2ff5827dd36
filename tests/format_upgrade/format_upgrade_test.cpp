// The format of a pipeline whose older media awaits its upgrade.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "abi/control/control.h"
#include "crash_driver.h"
#include "kernel/brellan/card/brellan_card.h"
#include "kernel/brellan/card/brellan_format.h"
#include "kernel/brellan/lebmap/brellan_lebmap.h"
#include "temp_root.h"

namespace {

uint32_t *row_count(brellan_pipeline *pl, uint32_t eb) {
  return pl->eb_info + uint64_t(eb) * BRELLAN_EB_INFO_WORDS + BRELLAN_EB_INFO_ERASE_COUNT;
}

bool usable(brellan_pipeline *pl, uint32_t eb) {
  return eb >= 2 && pl->lebmap && brellan_lebmap_get_eb_status(pl->lebmap, uint16_t(eb)) == 0;
}

// The counts the older media carried, as the detection installs them.
uint32_t old_count(uint32_t eb) { return 100 + eb % 7; }

// As the upgrade's detection leaves a pipeline: the upgrade pending and
// the old erase counts in the rows.
void pretend_old_media(brellan_pipeline *pl) {
  for (uint32_t eb = 0; eb < pl->eb_info_count; eb++) *row_count(pl, eb) = old_count(eb);
  pl->upgrade_pending = 1;
  pl->lebmap->upgrade_pending = 1;
}

TEST(FormatUpgrade, TheFormatKeepsTheEraseCountsCarriedOverFromTheOlderMedia) {
  rux_test::temp_root root("format-upgrade");
  crash::driver_rig rig;
  std::string err;
  ASSERT_TRUE(rig.start(root.path("/card"), &err)) << err;
  // Media that holds a log of this format too: its openers must not win.
  ASSERT_EQ(rig.format(), 0) << rig.log();
  brellan_pipeline *pl = rig.pipeline();
  pretend_old_media(pl);
  ASSERT_EQ(rig.format(), 0) << rig.log();
  EXPECT_EQ(pl->upgrade_pending, 0);
  const std::string log = rig.log();
  EXPECT_NE(log.find("Upgrade: Wrote new LEB map"), std::string::npos) << log;
  EXPECT_NE(log.find("Upgrade: successfully completed."), std::string::npos) << log;
  uint32_t wrong = 0, checked = 0;
  std::string first;
  for (uint32_t eb = 2; eb < pl->eb_info_count; eb++) {
    if (!usable(pl, eb)) continue;
    checked++;
    if (*row_count(pl, eb) != old_count(eb) + 1 && wrong++ == 0)
      first = "EB " + std::to_string(eb) + ": " + std::to_string(*row_count(pl, eb)) + ", want " +
              std::to_string(old_count(eb) + 1);
  }
  EXPECT_GT(checked, 100u);
  EXPECT_EQ(wrong, 0u) << "first " << first;
  ASSERT_EQ(rig.attach(), 0) << rig.attach_log();
  ASSERT_EQ(rig.detach(), 0);
}

TEST(FormatUpgrade, AFormatRefusedAsBusyLeavesTheLebMapAlone) {
  rux_test::temp_root root("format-upgrade-busy");
  crash::driver_rig rig;
  std::string err;
  ASSERT_TRUE(rig.start(root.path("/card"), &err)) << err;
  ASSERT_EQ(rig.format(), 0) << rig.log();
  ASSERT_EQ(rig.attach(), 0) << rig.attach_log();
  brellan_pipeline *pl = rig.pipeline();
  pl->upgrade_pending = 1;
  const size_t before = rig.journal_size();
  norwyn_ioctl_format_t rec{};
  rec.sector_size = crash::kSectorBytes;
  rec.cache_format = 1;
  rec.sparse_format = 1;
  rec.capacity_sectors = rig.sectors();
  EXPECT_EQ(brellan_format_start(pl, &rec), -EBUSY);
  EXPECT_EQ(rig.journal_size(), before) << "the media changed under the attached device";
  EXPECT_EQ(pl->upgrade_pending, 1) << "the upgrade stays pending";
  pl->upgrade_pending = 0;
  ASSERT_EQ(rig.detach(), 0);
}

}  // namespace
