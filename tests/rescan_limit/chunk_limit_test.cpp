// The footer road's chunk reads have a limit: a model card that holds one
// index chunk read far beyond it makes the rescan read that EB entry by
// entry instead of waiting, the attach ends with the same maps as a rescan
// of the pages alone, and the held read, completing after the reader gave
// up on it, lands in memory that is still the reader's (the ASan build
// checks that). The footer and its chain heads are decoded here from the
// media, with this file's own offsets.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../crash/crash_driver.h"
#include "../crash/crash_maps.h"
#include "kernel/brellan/card/brellan_card.h"
#include "kernel/brellan/engine/brellan_engine.h"
#include "kernel/core/device/qor_device.h"
#include "kernel/log/leb/qor_leb.h"
#include "kernel/log/logscan/qor_stream_reader.h"
#include "kernel/log/qor_log.h"
#include "kernel/log/rescan/qor_rescan.h"
#include "temp_root.h"

namespace {

using crash::driver_rig;

// EB footer: opcode 0x85 at byte 0, chain count (u16) at 22, chain heads
// (u64 each) from 24; a head's byte offset in the EB is its upper 32 bits.
constexpr uint8_t kFooterOpcode = 0x85;
constexpr uint32_t kChains = 22, kHeads = 24;

uint64_t le(const uint8_t *p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; i--) v = v << 8 | p[i];
  return v;
}

struct limit_guard {
  uint64_t saved = qor_stream_read_limit_us;
  ~limit_guard() {
    qor_stream_read_limit_us = saved;
    qor_rescan_footer_road = 1;
  }
};

// Where an EB's first index chunk starts: its byte offset in the EB, or 0
// when the EB has no footer with a chain; *after_footer tells whether the
// chunk's page is one the footer read (10016 bytes) reads first.
constexpr uint32_t kFooterBytes = 10016;
uint32_t first_chunk(qor_log *log, uint16_t eb, bool *after_footer) {
  const qor_log_layout &l = log->lebs.layout;
  const uint32_t page = log->channel.geo.page_bytes;
  const uint32_t footer = l.opener_area + (l.eb_bytes - l.opener_area - l.footer_area) / l.unit_size * l.unit_size;
  const uint32_t from = footer / page * page;
  std::vector<uint8_t> b((footer - from + kHeads + 8 + page - 1) / page * page);
  if (log->channel.ops->read_eb(log->channel.pipe, eb, from, b.data(), uint32_t(b.size()))) return 0;
  const uint8_t *f = &b[footer - from];
  if (f[0] != kFooterOpcode || le(f + kChains, 2) == 0) return 0;
  const uint32_t at = uint32_t(le(f + kHeads, 8) >> 32);
  *after_footer = at / page >= footer / page && at / page <= (footer + kFooterBytes - 1) / page;
  return at;
}

TEST(RescanLimit, AChunkReadHeldPastTheLimitFallsBackToTheEntriesAndLandsSafelyLate) {
  rux_test::temp_root root{"rescan-limit"};
  std::string err;
  uint16_t eb = QOR_LEB_NONE;
  uint32_t offset = 0;
  bool after_footer = false;
  {
    driver_rig rig;
    ASSERT_TRUE(rig.start(root.path("/card"), &err)) << err;
    rig.want_persistent_trim(false);  // EB footers are written only without it
    ASSERT_EQ(rig.format(), 0) << rig.log();
    ASSERT_EQ(rig.attach(), 0) << rig.attach_log();
    qor_log *log = &rig.storage_device()->log;
    ASSERT_EQ(log->lebs.layout.fast_rescan, 1u);
    std::vector<uint8_t> buf(64 * crash::kSectorBytes);
    const uint64_t sectors = uint64_t(log->lebs.layout.units_per_eb) * 4;
    for (uint64_t lba = 0; lba < sectors; lba += 64) {
      for (size_t i = 0; i < buf.size(); i++) buf[i] = uint8_t(lba + i / crash::kSectorBytes);
      ASSERT_EQ(rig.write(lba, 64, buf.data()), 0);
    }
    ASSERT_EQ(rig.flush(), 0);
    // The last closed EB with a footer (the EB the log began in is read entry by entry anyway).
    for (uint16_t e = log->lebs.head; e != QOR_LEB_NONE && e != log->lebs.tail; e = qor_log_next_eb(&log->lebs, e))
      if (const uint32_t at = first_chunk(log, e, &after_footer)) {
        eb = e;
        offset = at;
      }
    ASSERT_NE(eb, QOR_LEB_NONE) << "no closed EB with a footer";
    // The NAND as it is now, without a detach, twice.
    for (const char *name : {"/a", "/b"}) {
      ASSERT_TRUE(crash::copy_card_files(root.path("/card"), root.path(name)));
      auto a = cardsim::NandArray::replay(rig.array().journal(), rig.journal_size(), rig.array().geometry(),
                                          root.path(name), &err);
      ASSERT_TRUE(a != nullptr) << err;
    }
    rig.stop();
  }
  limit_guard guard;

  // The pages alone: the maps to compare with.
  crash::map_snapshot pages;
  {
    qor_rescan_footer_road = 0;
    driver_rig rig;
    ASSERT_TRUE(rig.start(root.path("/b"), &err)) << err;
    crash::map_watch watch;
    ASSERT_EQ(rig.attach(), 0) << rig.attach_log();
    std::vector<crash::map_snapshot> maps = watch.take();
    ASSERT_EQ(maps.size(), 1u);
    pages = maps[0];
    rig.stop();
    qor_rescan_footer_road = 1;
  }

  // The footer road, with the card holding the chunk's read of its page (the footer's read comes
  // first when they share it) for 5 s against
  // a limit of 0.5 s (the whole card waits with it, as a busy die holds its channel).
  qor_stream_read_limit_us = 500000;
  driver_rig rig;
  ASSERT_TRUE(rig.start(root.path("/a"), &err)) << err;
  brellan_pipeline *pl = rig.pipeline();
  ASSERT_NE(pl, nullptr);
  const uint32_t page_bytes = pl->reqs.geo.page_bytes, banks = pl->nand.banks;
  ASSERT_GT(page_bytes, 0u);
  ASSERT_GT(banks, 0u);
  const uint32_t phys = brellan_media_phys_page(&pl->reqs, eb, uint16_t(offset / page_bytes));
  const uint32_t chip = (phys % banks) * pl->nand.total_pads;  // pad 0 of the page's bank
  const uint64_t nand_page = (uint64_t(eb) + pl->nand.block_base) * (1u << pl->nand.page_bits) + (phys >> pl->nand.bank_log2);
  const int held = rig.card().faults().add(
      "nand_read " + std::to_string(chip) + ":" + std::to_string(nand_page) + (after_footer ? " 2" : " 1") + " delay 5000000", &err);
  ASSERT_NE(held, 0) << err;
  crash::map_watch watch;
  ASSERT_EQ(rig.attach(), 0) << rig.attach_log();
  std::vector<crash::map_snapshot> maps = watch.take();
  ASSERT_EQ(maps.size(), 1u);
  EXPECT_EQ(rig.card().faults().fired(held), 1u) << "the chunk read was held";
  const std::string want = "index chunks of EB " + std::to_string(eb) + " not read within 500 ms";
  EXPECT_NE(rig.attach_log().find(want), std::string::npos) << rig.attach_log();
  // The held EB and the open tail were read entry by entry, to the same maps as the pages alone.
  EXPECT_GE(maps[0].fallback_ebs, 2u);
  EXPECT_EQ(maps[0].error, 0);
  EXPECT_FALSE(maps[0].extents.empty());
  EXPECT_EQ(crash::describe_difference(maps[0], pages), "");
  // The device serves what was written.
  std::vector<uint8_t> back(64 * crash::kSectorBytes);
  for (uint64_t lba = 0; lba < 64 * 8; lba += 64) {
    ASSERT_EQ(rig.read(lba, 64, back.data()), 0);
    for (size_t i = 0; i < back.size(); i++) ASSERT_EQ(back[i], uint8_t(lba + i / crash::kSectorBytes)) << lba;
  }
  ASSERT_EQ(rig.detach(), 0) << rig.log();
  rig.stop();
}

}  // namespace
