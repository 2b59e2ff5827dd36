// The upgrade on a pipeline whose LEB map runs over an in-memory media
// laid down by the model as old-format media: the start finds the old map,
// refuses attach with its message, carries the old usage record into the
// device's history and the old erase counts into the EB information rows;
// the format's upgraded map write records the salvaged chips (their pads
// leave the EBs' masks) and persists both copies, which ends the pending
// upgrade. With detection off the old media is left alone.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cardsim/core/profile.h"
#include "cardsim/oldmedia/old_media.h"
#include "kernel/brellan/card/brellan_card.h"
#include "kernel/brellan/card/brellan_card_map.h"
#include "kernel/brellan/card/brellan_datapipe.h"
#include "kernel/brellan/card/brellan_upgrade_card.h"
#include "kernel/brellan/lebmap/brellan_lebmap.h"
#include "kernel/brellan/monitor/qor_nv_data.h"
#include "kernel/port/shim/kqor_mem.h"
#include "kernel/port/util/kqor_state.h"
#include "platform/klog.h"

namespace {

constexpr uint32_t kEbs = 64, kPage = 36864, kPages = 16, kPads = 8;

size_t count(const std::vector<std::string> &lines, const std::string &what) {
  size_t n = 0;
  for (const std::string &l : lines) n += l.find(what) != std::string::npos;
  return n;
}

// The pipeline's media: pages as programmed (or laid down by the model),
// erased pages all 0xFF. A read of a later page of the old map EB must
// come with that EB's old seed in its LEB map record.
struct Media {
  std::map<std::pair<uint16_t, uint16_t>, std::vector<uint8_t>> pages;
  brellan_pipeline *pl = nullptr;
  cardsim::OldMedia *old = nullptr;
  int wrong_seed_reads = 0;

  static Media *of(void *c) { return static_cast<Media *>(c); }
  brellan_lebmap_media_ops ops() {
    brellan_lebmap_media_ops o{};
    o.ctx = this;
    o.read = [](void *c, uint16_t eb, uint16_t pg, uint32_t off, void *buf, uint32_t len) {
      Media *m = of(c);
      if (m->old && pg > 0 && eb == m->old->map_eb() && m->pl->lebmap &&
          brellan_lebmap_get_eb_record(m->pl->lebmap, eb)[BRELLAN_LEBMAP_W_SEED] != (m->old->seed_of(eb) & 0xFFFFu))
        m->wrong_seed_reads++;
      auto it = m->pages.find({eb, pg});
      for (uint32_t i = 0; i < len; i++)
        static_cast<uint8_t *>(buf)[i] =
            it == m->pages.end() || off + i >= it->second.size() ? 0xFF : it->second[off + i];
      return 0;
    };
    o.program = [](void *c, uint16_t eb, uint16_t pg, const void *buf, uint32_t len) {
      auto &v = of(c)->pages[{eb, pg}];
      v.assign(static_cast<const uint8_t *>(buf), static_cast<const uint8_t *>(buf) + len);
      return 0;
    };
    o.erase = [](void *c, uint16_t eb) {
      Media *m = of(c);
      for (auto it = m->pages.begin(); it != m->pages.end();)
        it = it->first.first == eb ? m->pages.erase(it) : std::next(it);
      return 0;
    };
    o.page_bytes = [](void *, uint16_t, uint16_t) { return kPage; };
    o.channel_bad = [](void *) { return false; };
    o.attached = [](void *) { return false; };
    o.wall_seconds = [](void *) { return uint64_t(100) * 86400; };
    return o;
  }
};

brellan_lebmap_geom geometry() {
  brellan_lebmap_geom g{};
  g.eb_count = kEbs;
  g.banks = 2;
  g.planes = 1;
  g.pads = kPads;
  g.data_pads = 7;
  g.header_pads = 1;
  g.pad_page_bytes = 4608;
  g.chunk_media = 520;
  g.chunk_data = 512;
  g.align = 8;
  g.min_good_pads = 4;
  g.pages_per_eb = kPages;
  g.split_mode = 2;
  return g;
}

class UpgradeCard : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static bool once = [] {
      iqor_init_memory();
      return true;
    }();
    (void)once;
  }
  void SetUp() override {
    mem_.reset(new uint8_t[sizeof(norwyn_nand_device)]());
    dev_ = reinterpret_cast<norwyn_nand_device *>(mem_.get());
    std::strcpy(dev_->dev_name, "wyc0");
    dev_->bus_name = dev_->dev_name;
    pl_ = &dev_->pipeline;
    pl_->dev = dev_;
    qor_state_init(&pl_->channel_state, "qor_channel_state", NORWYN_CHANNEL_RUNNING);
    norwyn_init_spin(&dev_->nv_lock, "qor_nv_data");
    norwyn_init_spin(&pl_->nand_stats_lock, "qor_nand_stats");
    ASSERT_EQ(qor_nv_data_init(dev_, nullptr), 0);
    info_.assign(size_t(kEbs) * BRELLAN_EB_INFO_WORDS, 7);
    pl_->eb_info = info_.data();
    pl_->eb_info_count = kEbs;

    cardsim::Profile p = cardsim::Profile::defaults(0);
    p.set("old_media.enabled", "1");
    p.set("old_media.eb_count", std::to_string(kEbs));
    p.set("old_media.pages_per_eb", std::to_string(kPages));
    p.set("old_media.page_bytes", std::to_string(kPage));
    // Chip 5 = bank 0 pad 5 in EB 20, chip 12 = bank 1 pad 4 in EB 33.
    p.set("old_media.action.0", "1 5/20 12/33");
    p.set("old_media.usage.0", "40 0xC0FFEE04 6");
    std::string error;
    ASSERT_TRUE(old_.load(p, &error)) << error;
    for (uint32_t eb = 0; eb < kEbs; eb++)
      for (uint32_t pg = 0; pg < kPages; pg++) {
        std::vector<uint8_t> b = old_.page(eb, pg);
        bool erased = true;
        for (uint8_t v : b) erased &= v == 0xFF;
        if (!erased) media_.pages[{uint16_t(eb), uint16_t(pg)}] = b;
      }
    media_.pl = pl_;
    media_.old = &old_;
    auto g = geometry();
    auto ops = media_.ops();
    ASSERT_EQ(brellan_card_map_create(pl_, &g, "wyc0", &ops), 0);
    gen_ = platform_klog_begin_load();
  }
  void TearDown() override {
    brellan_upgrade_teardown(pl_);
    brellan_card_map_destroy(pl_);
    qor_nv_data_free(dev_);
    norwyn_destroy_spin(&dev_->nv_lock);
    norwyn_destroy_spin(&pl_->nand_stats_lock);
    qor_state_destroy(&pl_->channel_state);
  }
  std::vector<std::string> lines() const { return platform_klog_lines(gen_); }
  qor_nv_data *history() { return qor_nv_record(static_cast<qor_nv_state *>(dev_->nv_data)); }
  bool pad_in_mask(uint32_t eb, uint32_t bank, uint32_t pad) {
    return (brellan_lebmap_get_eb_record(pl_->lebmap, eb)[BRELLAN_LEBMAP_W_MASK(bank, 0)] >> pad) & 1u;
  }

  std::unique_ptr<uint8_t[]> mem_;
  norwyn_nand_device *dev_ = nullptr;
  brellan_pipeline *pl_ = nullptr;
  std::vector<uint32_t> info_;
  cardsim::OldMedia old_;
  Media media_;
  uint64_t gen_ = 0;
};

TEST_F(UpgradeCard, StartRefusesAttachAndFormatCarriesTheChipsOver) {
  pl_->identity.upgrade_detection = 1;
  brellan_start_load_lebmap(pl_);
  std::vector<std::string> l = lines();
  EXPECT_EQ(count(l, "Upgrade: Found old LEB map revision 7 in EB 2."), 1u);
  EXPECT_EQ(count(l, "old LEB map recovered successfully."), 1u);
  EXPECT_EQ(count(l, "Upgrade: attach disabled."), 1u);
  EXPECT_EQ(media_.wrong_seed_reads, 0);
  EXPECT_EQ(dev_->attach_disabled, 1);
  EXPECT_EQ(pl_->upgrade_pending, 1);
  EXPECT_TRUE(brellan_upgrade_chip_marked(&pl_->upgrade, 20, 5));
  EXPECT_TRUE(brellan_upgrade_chip_marked(&pl_->upgrade, 33, 12));
  // The usage history and the erase counts of the old media.
  // The record is packed: its fields are copied out before they are compared.
  const uint64_t phys_written = history()->phys_written, origin = history()->origin,
                 first_use = history()->first_use;
  EXPECT_EQ(phys_written, 6 * 1000000000ull);
  EXPECT_EQ(origin, 1600000000ull);
  EXPECT_EQ(first_use, 1600000000ull + 10);
  for (uint32_t eb = 0; eb < kEbs; eb++) {
    if (!old_.data_eb(eb)) continue;
    SCOPED_TRACE(eb);
    EXPECT_EQ(info_[size_t(eb) * BRELLAN_EB_INFO_WORDS + BRELLAN_EB_INFO_ERASE_COUNT], old_.erase_count(eb));
  }

  ASSERT_EQ(brellan_lebmap_write_upgraded(pl_), 0);
  l = lines();
  EXPECT_EQ(count(l, "wrote preserved LEB map."), 1u);
  EXPECT_EQ(count(l, "cannot write upgraded LEB map."), 0u);
  EXPECT_EQ(pl_->upgrade_pending, 0);
  EXPECT_EQ(pl_->upgrade.chips, nullptr);
  EXPECT_TRUE(pl_->lebmap->valid[0] && pl_->lebmap->valid[1]);
  EXPECT_FALSE(pad_in_mask(20, 0, 5));
  EXPECT_FALSE(pad_in_mask(33, 1, 4));
  EXPECT_TRUE(pad_in_mask(20, 1, 5));
  EXPECT_TRUE(pad_in_mask(21, 0, 5));
  // Nothing is pending any more: a second write changes nothing.
  EXPECT_EQ(brellan_lebmap_write_upgraded(pl_), 0);
}

TEST_F(UpgradeCard, WithoutDetectionTheOldMediaIsNotRead) {
  pl_->identity.upgrade_detection = 0;
  EXPECT_EQ(brellan_upgrade_detect(pl_, nullptr), 0);
  EXPECT_EQ(pl_->upgrade_pending, 0);
  EXPECT_EQ(count(lines(), "Upgrade:"), 0u);
  EXPECT_EQ(brellan_lebmap_write_upgraded(pl_), 0);
  EXPECT_EQ(count(lines(), "wrote preserved LEB map."), 0u);
}

}  // namespace
