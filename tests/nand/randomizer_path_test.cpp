// The randomizer on the whole data path, over the driver in process and a
// model card: what the driver writes is stored scrambled (no run of the
// written byte survives on any pad), reads with the EB's seed give it
// back, also after a restart (the seeds come back from the EB header
// chunks), and reads with another seed do not. The model checks that
// every program's seed words cover its page (no count mismatch).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cardsim/nand/nand.h"
#include "cardsim/nand/nand_array.h"
#include "crash_driver.h"
#include "kernel/brellan/card/brellan_card.h"
#include "kernel/brellan/lebmap/brellan_lebmap.h"
#include "temp_root.h"

namespace {

constexpr uint8_t kFill = 0x5C;
constexpr uint32_t kSectors = 64;  // 32 KiB: whole chunks of several pads
constexpr size_t kRun = 16;        // a run this long of kFill on a pad is the data in clear

// Programmed pad pages holding a run of kRun bytes of kFill, and the
// programmed pad pages looked at.
struct Scan {
  uint64_t pages = 0, with_run = 0;
};

Scan scan(cardsim::NandArray &a) {
  const cardsim::NandGeometry &g = a.geometry();
  Scan s;
  std::vector<uint8_t> raw(g.raw_page());
  for (uint32_t bank = 0; bank < g.all_banks(); bank++)
    for (uint32_t pad = 0; pad < g.pads; pad++)
      for (uint32_t block = 0; block < g.chip_blocks(); block++)
        for (uint32_t page = 0; page < g.pages; page++) {
          if (a.page_state(bank, pad, block, page) != cardsim::PageState::programmed) continue;
          s.pages++;
          a.read(bank, pad, block, page, raw.data(), 0, raw.size());
          size_t run = 0;
          for (uint8_t v : raw) {
            run = v == kFill ? run + 1 : 0;
            if (run >= kRun) break;
          }
          if (run >= kRun) s.with_run++;
        }
  return s;
}

// Every EB's seed but the map copies' changed (a seed of 0 stays: its
// bytes are stored in clear anyway).
void flip_seeds(brellan_pipeline *pl, uint16_t by) {
  brellan_lebmap *m = pl->lebmap;
  for (uint32_t eb = 0; eb < m->g.eb_count; eb++) {
    if (eb == m->copy_eb[0] || eb == m->copy_eb[1]) continue;
    uint32_t *rec = brellan_lebmap_get_eb_record(m, eb);
    if ((rec[BRELLAN_LEBMAP_W_SEED] & 0xFFFFu) != 0) rec[BRELLAN_LEBMAP_W_SEED] ^= by;
  }
}

TEST(RandomizerPath, DataIsStoredScrambledAndReadsBackOnlyWithItsSeed) {
  rux_test::temp_root root("randomizer-path");
  const std::string dir = root.path("/card");
  crash::driver_rig rig;
  std::string err;
  ASSERT_TRUE(rig.start(dir, &err)) << err;
  ASSERT_EQ(rig.format(), 0) << rig.log();
  ASSERT_EQ(rig.attach(), 0) << rig.attach_log();
  const std::vector<uint8_t> data(kSectors * crash::kSectorBytes, kFill);
  std::vector<uint8_t> back(data.size());
  ASSERT_EQ(rig.write(128, kSectors, data.data()), 0);
  ASSERT_EQ(rig.flush(), 0);
  ASSERT_EQ(rig.read(128, kSectors, back.data()), 0);
  EXPECT_EQ(back, data);
  ASSERT_EQ(rig.detach(), 0);

  // On the media: no pad page carries the written byte in clear.
  const Scan s = scan(rig.array());
  EXPECT_GT(s.pages, 0u);
  EXPECT_EQ(s.with_run, 0u) << "of " << s.pages << " programmed pad pages";

  // A restart: the map's copies hold no seeds, the header chunks do.
  rig.stop();
  ASSERT_TRUE(rig.start(dir, &err)) << err;
  ASSERT_EQ(rig.attach(), 0) << rig.attach_log();
  std::fill(back.begin(), back.end(), 0);
  ASSERT_EQ(rig.read(128, kSectors, back.data()), 0);
  EXPECT_EQ(back, data) << "the data after a restart";

  auto *nand = rig.card().find_component<cardsim::Nand>();
  ASSERT_NE(nand, nullptr);
  EXPECT_EQ(nand->total_errors(), 0u) << nand->first_error();

  // Another seed descrambles to other bytes, packets whose tags the
  // depacketizer refuses: the read fails (the retries see the same bytes,
  // and the channel is failed).
  flip_seeds(rig.pipeline(), 0x0101);
  std::fill(back.begin(), back.end(), 0);
  const int wrong = rig.read(128, kSectors, back.data());
  EXPECT_TRUE(wrong != 0 || back != data) << "a read with the wrong seed gave the data back";
  EXPECT_NE(back, data);
}

}  // namespace
