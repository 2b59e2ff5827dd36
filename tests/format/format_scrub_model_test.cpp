// The format's scrub over the model card, the whole driver in process:
// chips made to fail through the card's fault rules (a chip that reads
// nothing on every page, a bank whose first page does not read on one
// chip, a chip with bit errors the decoder corrects, a chip whose erase
// fails and that then reads back wrong or erased) are found by the probe
// of the erased EB's banks or by the erase's failure mask and tested;
// those that fail are retired from their bank in the LEB map (on the media
// too: a restart loads the same map), the others are kept, no other chip
// is touched, and the formatted card attaches. A failed erase names its
// chip alone and leaves the channel running.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crash_driver.h"
#include "kernel/brellan/card/brellan_card.h"
#include "kernel/brellan/engine/brellan_sync_ops.h"
#include "kernel/brellan/lebmap/brellan_lebmap.h"
#include "temp_root.h"

namespace {

// The base pad mask of each bank of an EB (record words from byte 132).
std::vector<uint32_t> base_masks(brellan_pipeline *pl, uint16_t eb) {
  const uint32_t *r = brellan_lebmap_get_eb_record(pl->lebmap, eb);
  std::vector<uint32_t> out;
  for (uint32_t b = 0; b < pl->lebmap->g.banks; b++) out.push_back(r ? r[33 + b] : 0);
  return out;
}

std::vector<std::vector<uint32_t>> all_masks(brellan_pipeline *pl) {
  std::vector<std::vector<uint32_t>> out;
  for (uint32_t eb = 0; eb < pl->lebmap->g.eb_count; eb++) out.push_back(base_masks(pl, uint16_t(eb)));
  return out;
}

uint8_t chip_state(brellan_pipeline *pl, uint16_t eb, uint32_t chip) {
  return reinterpret_cast<const uint8_t *>(pl->eb_info + uint64_t(eb) * BRELLAN_EB_INFO_WORDS)[chip];
}

struct Case {
  const char *what;
  uint16_t eb;
  uint32_t bank, pad;
  const char *action;  // of the read rules on the chip's pages of the EB (none: nullptr)
  bool first_page_only;
  bool retired;      // the pad leaves the bank's mask
  bool erase_fails;  // the format's erase of the EB fails on the chip
};

TEST(FormatScrubModel, FailingChipsAreRetiredAndPassingOnesKept) {
  rux_test::temp_root root("format-scrub");
  crash::driver_rig rig;
  std::string err;
  ASSERT_TRUE(rig.start(root.path("/card"), &err)) << err;
  ASSERT_EQ(rig.format(), 0) << rig.log();
  brellan_pipeline *pl = rig.pipeline();
  const cardsim::NandGeometry g = rig.array().geometry();
  ASSERT_GE(g.banks, 2u);
  const Case cases[] = {
      {"a chip that reads nothing on every page is found by the probe", 40, 1, 5, "fail", false, true, false},
      {"a bank whose first page does not read: its bad chip is found", 41, 1, 7, "corrupt 40", true, true, false},
      {"a chip whose bits the decoder corrects is kept", 42, 0, 3, "corrupt 2", false, false, false},
      // Chips past the eighth pad of a bank past the first: a failure record
      // names such a chip alone, and the channel runs on.
      {"the erase fails and the chip reads back wrong", 43, 1, 20, "corrupt 40", false, true, true},
      {"the erase fails but the chip reads erased", 44, 1, 24, nullptr, false, false, true},
  };
  const auto before = all_masks(pl);
  for (const Case &c : cases) {
    const uint32_t chip = g.chip(c.bank, c.pad);
    if (c.erase_fails) {
      const std::string r = "nand_erase " + std::to_string(chip) + ":" + std::to_string(c.eb) + " 1 fail";
      ASSERT_GT(rig.card().faults().add(r, &err), 0) << r << ": " << err;
    }
    for (uint32_t p = 0; c.action && p < (c.first_page_only ? 1u : g.pages); p++) {
      const std::string r = "nand_read " + std::to_string(chip) + ":" + std::to_string(uint64_t(c.eb) * g.pages + p) +
                            " 1+ " + c.action;
      ASSERT_GT(rig.card().faults().add(r, &err), 0) << r << ": " << err;
    }
  }
  ASSERT_EQ(rig.format(), 0) << rig.log();
  rig.card().faults().clear();
  const std::string log = rig.log();
  auto check = [&](const char *when) {
    SCOPED_TRACE(when);
    const auto after = all_masks(pl);
    for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      std::vector<uint32_t> want = before[c.eb];
      if (c.retired) want[c.bank] &= ~(1u << c.pad);
      EXPECT_EQ(after[c.eb], want);
      EXPECT_EQ(brellan_lebmap_get_eb_status(pl->lebmap, c.eb), 0u) << "the EB stays usable";
    }
    for (uint32_t eb = 0; eb < after.size(); eb++) {
      bool listed = false;
      for (const Case &c : cases) listed |= c.eb == eb;
      if (!listed) {
        EXPECT_EQ(after[eb], before[eb]) << "EB " << eb << " changed";
      }
    }
  };
  check("after the format");
  for (const Case &c : cases) {
    if (c.retired) {
      EXPECT_GE(chip_state(pl, c.eb, g.chip(c.bank, c.pad)), 160u) << c.what;
    }
  }
  EXPECT_NE(log.find("failed the blank test"), std::string::npos) << log;
  EXPECT_NE(log.find("EB 40 has 1 suspect chips"), std::string::npos) << log;
  EXPECT_NE(log.find("EB 41 has 25 suspect chips"), std::string::npos) << log;
  EXPECT_EQ(log.find("EB 42 has"), std::string::npos) << log;
  EXPECT_NE(log.find("EB 43 has 1 suspect chips"), std::string::npos) << log;
  EXPECT_NE(log.find("EB 44 has 1 suspect chips"), std::string::npos) << "a forgiven erase failure is still reported";
  EXPECT_EQ(log.find("Failed to read command failure record"), std::string::npos) << log;
  EXPECT_NE(log.find("Halvoria format complete."), std::string::npos);
  ASSERT_EQ(rig.attach(), 0) << rig.attach_log();
  ASSERT_EQ(rig.detach(), 0) << rig.log();
  rig.stop();
  // The map on the media says the same.
  ASSERT_TRUE(rig.start(root.path("/card"), &err)) << err;
  pl = rig.pipeline();
  check("after a restart");
  ASSERT_EQ(rig.attach(), 0) << rig.attach_log();
  ASSERT_EQ(rig.detach(), 0) << rig.log();
  rig.stop();
}

// A failed erase of one chip, as the card's rule table makes it, fails the
// erase with a mask naming that chip alone (die (bank x planes + plane) x
// pads + pad over the card's real pads and planes), and the channel runs
// on: the same erase then succeeds and the card formats and attaches.
TEST(FormatScrubModel, AFailedEraseNamesItsChipAloneAndTheChannelRunsOn) {
  rux_test::temp_root root("erase-failure");
  crash::driver_rig rig;
  std::string err;
  ASSERT_TRUE(rig.start(root.path("/card"), &err)) << err;
  ASSERT_EQ(rig.format(), 0) << rig.log();
  brellan_pipeline *pl = rig.pipeline();
  const cardsim::NandGeometry g = rig.array().geometry();
  const uint32_t planes = pl->nand.planes ? pl->nand.planes : 1;
  ASSERT_EQ(planes, 1u) << "the rules name one block per chip";
  ASSERT_GT(g.pads, 8u);
  ASSERT_GE(g.banks, 2u);
  const struct {
    uint32_t bank, pad;
  } chips[] = {{0, 0}, {0, 9}, {1, 3}, {1, g.pads - 1}, {g.banks - 1, 12}};
  for (const auto &c : chips) {
    SCOPED_TRACE("bank " + std::to_string(c.bank) + " pad " + std::to_string(c.pad));
    const uint16_t eb = 50;
    const std::string r =
        "nand_erase " + std::to_string(g.chip(c.bank, c.pad)) + ":" + std::to_string(eb) + " 1 fail";
    ASSERT_GT(rig.card().faults().add(r, &err), 0) << r << ": " << err;
    uint8_t mask[BRELLAN_FAIL_MASK_BYTES] = {};
    EXPECT_EQ(brellan_sync_erase_block(&pl->reqs, eb, mask, 0), -5) << rig.log();
    rig.card().faults().clear();
    const uint32_t die = (c.bank * planes) * g.pads + c.pad;
    for (uint32_t bit = 0; bit < BRELLAN_FAIL_MASK_BYTES * 8; bit++)
      EXPECT_EQ((mask[bit / 8] >> (bit % 8)) & 1, bit == die ? 1 : 0) << "die " << bit;
    EXPECT_EQ(brellan_sync_erase_block(&pl->reqs, eb, mask, 0), 0) << "the channel runs on\n" << rig.log();
  }
  EXPECT_EQ(rig.log().find("Failed to read command failure record"), std::string::npos) << rig.log();
  ASSERT_EQ(rig.format(), 0) << rig.log();
  ASSERT_EQ(rig.attach(), 0) << rig.attach_log();
  std::vector<uint8_t> out(8 * 512, 0xA5), in(8 * 512);
  ASSERT_EQ(rig.write(64, 8, out.data()), 0);
  ASSERT_EQ(rig.read(64, 8, in.data()), 0);
  EXPECT_EQ(in, out);
  ASSERT_EQ(rig.detach(), 0) << rig.log();
  rig.stop();
}

}  // namespace
