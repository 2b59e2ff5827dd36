// The upgrade of a model card of the older format through the whole driver
// in process: the card's own media (laid down by its profile) is found at
// start, attach is refused, and the format carries the chips to replace,
// the erase counts and the usage record into the new format.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "abi/control/control.h"
#include "crash_driver.h"
#include "kernel/brellan/card/brellan_card.h"
#include "kernel/brellan/card/brellan_format.h"
#include "kernel/brellan/lebmap/brellan_lebmap.h"
#include "kernel/brellan/monitor/qor_nv_data.h"
#include "temp_root.h"

namespace {

uint32_t *row_count(brellan_pipeline *pl, uint32_t eb) {
  return pl->eb_info + uint64_t(eb) * BRELLAN_EB_INFO_WORDS + BRELLAN_EB_INFO_ERASE_COUNT;
}

bool usable(brellan_pipeline *pl, uint32_t eb) {
  return eb >= 2 && pl->lebmap && brellan_lebmap_get_eb_status(pl->lebmap, uint16_t(eb)) == 0;
}

// The erase counts the older media's headers carry (the model's rule:
// data EBs from EB 4 on, the old map in EBs 2 and 3); EBs without a data
// EB's header get the data EBs' average.
uint32_t old_count(uint32_t eb, uint32_t ebs) {
  if (eb >= 4) return 100 + eb % 7;
  uint64_t sum = 0;
  for (uint32_t e = 4; e < ebs; e++) sum += 100 + e % 7;
  return uint32_t(sum / (ebs - 4));
}

size_t count(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// A card directory whose profile asks for older media: the chips to
// replace are chip 5 (bank 0 pad 5) of EB 20 and chip 31 (bank 1 pad 6) of
// EB 33; the newest usage record (sequence 6) lies in EB 40.
struct Media {
  const char *layout;
  const char *ecc;  // "current" or "bch11"
};

std::string old_card(const rux_test::temp_root &root, const Media &media) {
  const std::string dir = root.path("/card");
  std::filesystem::create_directories(dir);
  std::ofstream f(dir + "/profile");
  f << crash::card_profile_text() << "old_media.enabled = 1\n"
    << "old_media.layout = " << media.layout << "\n"
    << "old_media.ecc = " << media.ecc << "\n"
    << "old_media.action.0 = 1 5/20\n"
    << "old_media.action.1 = 2 31/33\n"
    << "old_media.usage.0 = 40 0xC0FFEE04 6\n"
    << "old_media.usage.1 = 41 0xC0FFEE04 4\n";
  return dir;
}

qor_nv_data *history(crash::driver_rig &rig) {
  auto *dev = static_cast<norwyn_nand_device *>(rig.nand_device());
  return qor_nv_record(static_cast<qor_nv_state *>(dev->nv_data));
}

bool pad_in_mask(brellan_pipeline *pl, uint32_t eb, uint32_t bank, uint32_t pad) {
  return (brellan_lebmap_get_eb_record(pl->lebmap, eb)[BRELLAN_LEBMAP_W_MASK(bank, 0)] >> pad) & 1u;
}

class OldFormatCard : public ::testing::TestWithParam<Media> {};

TEST_P(OldFormatCard, IsRefusedAtAttachAndFormattedWithItsChipsCountsAndHistory) {
  rux_test::temp_root root("format-upgrade");
  const std::string dir = old_card(root, GetParam());
  crash::driver_rig rig;
  std::string err;
  ASSERT_TRUE(rig.start(dir, &err)) << err;
  brellan_pipeline *pl = rig.pipeline();
  std::string log = rig.log();
  const bool bch11 = std::string(GetParam().ecc) == "bch11";
  EXPECT_EQ(count(log, "Upgrade: Detected 11bit ECC media via probe of EB 0."), bch11 ? 1u : 0u) << log;
  EXPECT_EQ(count(log, "entering raw mode for LEB map recovery."), bch11 ? 1u : 0u) << log;
  EXPECT_EQ(pl->upgrade.media_state, bch11 ? BRELLAN_UPGRADE_MEDIA_BCH11 : BRELLAN_UPGRADE_MEDIA_CURRENT);
  EXPECT_EQ(count(log, "Upgrade: Found old LEB map revision 7 in EB 2."), 1u) << log;
  EXPECT_EQ(count(log, "old LEB map recovered successfully."), 1u) << log;
  EXPECT_EQ(count(log, "Upgrade: Retrieving old NV data from block 40"), 1u) << log;
  EXPECT_EQ(count(log, "Upgrade: attach disabled."), 1u) << log;
  EXPECT_EQ(pl->upgrade_pending, 1);
  EXPECT_TRUE(brellan_upgrade_chip_marked(&pl->upgrade, 20, 5));
  EXPECT_TRUE(brellan_upgrade_chip_marked(&pl->upgrade, 33, 31));
  EXPECT_FALSE(brellan_upgrade_chip_marked(&pl->upgrade, 21, 5));
  // The usage record of sequence 6 (its counters are sequence x 10^9 ...).
  uint64_t phys_written = history(rig)->phys_written, origin = history(rig)->origin;
  EXPECT_EQ(phys_written, 6 * 1000000000ull);
  EXPECT_EQ(origin, 1600000000ull);

  EXPECT_EQ(rig.attach(), -EINVAL);
  EXPECT_EQ(count(rig.attach_log(), "Attaching explicitly disabled"), 1u) << rig.attach_log();

  ASSERT_EQ(rig.format(), 0) << rig.log();
  log = rig.log();
  EXPECT_EQ(count(log, "wrote preserved LEB map."), 1u) << log;
  EXPECT_EQ(count(log, "Upgrade: successfully completed."), 1u) << log;
  EXPECT_EQ(pl->upgrade_pending, 0);
  // The salvaged chips left their EBs; their neighbours did not.
  EXPECT_FALSE(pad_in_mask(pl, 20, 0, 5));
  EXPECT_FALSE(pad_in_mask(pl, 33, 1, 6));
  EXPECT_TRUE(pad_in_mask(pl, 20, 1, 5));
  EXPECT_TRUE(pad_in_mask(pl, 21, 0, 5));
  EXPECT_TRUE(pad_in_mask(pl, 33, 0, 6));
  // Every usable EB keeps its old count, one more for the format's erase.
  uint32_t wrong = 0, checked = 0;
  std::string first;
  for (uint32_t eb = 2; eb < pl->eb_info_count; eb++) {
    if (!usable(pl, eb)) continue;
    checked++;
    const uint32_t want = old_count(eb, pl->eb_info_count) + 1;
    if (*row_count(pl, eb) != want && wrong++ == 0)
      first = "EB " + std::to_string(eb) + ": " + std::to_string(*row_count(pl, eb)) + ", want " +
              std::to_string(want);
  }
  EXPECT_GT(checked, 100u);
  EXPECT_EQ(wrong, 0u) << "first " << first;

  ASSERT_EQ(rig.attach(), 0) << rig.attach_log();
  std::vector<uint8_t> data(8 * crash::kSectorBytes, 0x5C), back(data.size());
  ASSERT_EQ(rig.write(64, 8, data.data()), 0);
  ASSERT_EQ(rig.read(64, 8, back.data()), 0);
  EXPECT_EQ(back, data);
  phys_written = history(rig)->phys_written;
  EXPECT_GE(phys_written, 6 * 1000000000ull) << "the carried-over usage went on counting";
  ASSERT_EQ(rig.detach(), 0);

  // At the next start the card is of this format: no older media is found
  // any more (the identity PROM still says the card came from the older
  // generation), and it attaches.
  rig.stop();
  ASSERT_TRUE(rig.start(dir, &err)) << err;
  pl = rig.pipeline();
  log = rig.log();
  EXPECT_EQ(count(log, "Upgrade: Found old LEB map"), 0u) << log;
  EXPECT_EQ(pl->upgrade_pending, 0);
  ASSERT_EQ(rig.attach(), 0) << rig.attach_log();
  ASSERT_EQ(rig.read(64, 8, back.data()), 0);
  EXPECT_EQ(back, data);
  EXPECT_FALSE(pad_in_mask(pl, 20, 0, 5)) << "the replaced chip stays out after a restart";
  ASSERT_EQ(rig.detach(), 0);
}

INSTANTIATE_TEST_SUITE_P(Media, OldFormatCard,
                         ::testing::Values(Media{"plain", "current"}, Media{"randomized", "current"},
                                           Media{"plain", "bch11"}, Media{"randomized", "bch11"}),
                         [](const ::testing::TestParamInfo<Media> &i) {
                           return std::string(i.param.layout) + "_" + i.param.ecc;
                         });

// The old map's event pages of the randomized layout were written with the
// card's randomizer on, keyed by the seed in the EB's header: the default
// card above recovers its chips only through reads carrying that seed. A
// card whose older writer had the randomizer off holds them in clear: the
// same reads then descramble them into garbage, and nothing is recovered.
TEST(FormatUpgrade, TheOldMapPagesReadBackOnlyWithTheSeedTheyWereWrittenWith) {
  rux_test::temp_root root("format-upgrade-seed");
  const std::string dir = old_card(root, Media{"randomized", "current"});
  {
    std::ofstream f(dir + "/profile", std::ios::app);
    f << "old_media.randomizer = 0\n";
  }
  crash::driver_rig rig;
  std::string err;
  ASSERT_TRUE(rig.start(dir, &err)) << err;
  brellan_pipeline *pl = rig.pipeline();
  const std::string log = rig.log();
  EXPECT_EQ(count(log, "Upgrade: Found old LEB map revision 7 in EB 2."), 1u) << log;
  EXPECT_EQ(count(log, "old LEB map recovered successfully."), 0u) << log;
  EXPECT_EQ(count(log, "could not recover old LEB map."), 1u) << log;
  EXPECT_FALSE(brellan_upgrade_chip_marked(&pl->upgrade, 20, 5));
  EXPECT_FALSE(brellan_upgrade_chip_marked(&pl->upgrade, 33, 31));
  EXPECT_EQ(rig.attach(), -EINVAL) << "attach stays refused";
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
