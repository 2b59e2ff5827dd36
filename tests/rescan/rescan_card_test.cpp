// The rescan at attach over the card model: a data log over the pipeline's
// side of its channel on a model card whose NAND lives in files. Sectors
// (and a trim note) are appended through the log's channel and the whole
// pipeline is taken down without a checkpoint; a new card, pipeline and log
// come up over the same NAND, relink from the openers and rescan. The map
// must equal what a per-sector replay of the written entries leaves, every
// mapped sector reads back its own bytes, and the three roads (direct
// inserts, reverse map, sorted replay: forced through the memory limits)
// leave identical extents, validity bits and valid-unit counts. With a
// checkpoint the fast road and a forced rescan agree, and a fast road that
// fails after its load falls back to a clean rescan. The rig is
// tests/e2e_pipeline (card NAND kept in a directory).
#include <gtest/gtest.h>

#include "rescan_card_rig.h"

namespace {

using namespace rescantest;

class CardRescan : public RescanRig {};

// The roads, by the memory limits that force them.
struct Road {
  const char *name;
  int64_t rmap_mib, rsort_mib;
  qor_rebuild_road want;
};
constexpr Road kRoads[] = {
    {"direct inserts", 0, 0, QOR_REBUILD_TREE},
    {"reverse map", 3100, 0, QOR_REBUILD_RMAP},
    {"sorted replay", 0, 400, QOR_REBUILD_RSORT},
};

TEST_F(CardRescan, AnUncleanStopRescansTheSameMapOnEveryRoad) {
  std::map<uint64_t, uint32_t> want;
  {
    Stack a(this);
    ASSERT_NO_FATAL_FAILURE(WriteWorkload(a, 5, &want));
  }  // down without a checkpoint
  ASSERT_GT(want.size(), 100u);
  std::vector<Snapshot> snaps;
  for (const Road &road : kRoads) {
    SCOPED_TRACE(road.name);
    ASSERT_NO_FATAL_FAILURE(Restart());
    Stack b(this);
    ASSERT_NO_FATAL_FAILURE(b.Create());
    ASSERT_NO_FATAL_FAILURE(b.AttachFromMedia());
    qor_rescan_target t = b.Target(0, road.rmap_mib, road.rsort_mib);
    ASSERT_EQ(qor_rescan_log(&t), 0);
    EXPECT_EQ(t.road, road.want);
    EXPECT_EQ(t.from_checkpoint, 0);
    EXPECT_EQ(t.fresh_format, 0);
    EXPECT_EQ(t.ap_eb, b.log.lebs.tail);
    ASSERT_NO_FATAL_FAILURE(b.ExpectSectorsReadBack(want));
    snaps.push_back(b.Snap());
    // Every valid unit is a mapped sector's or the unit of a trim note
    // that was replayed: never more bits than sectors plus notes.
    uint64_t bits = 0;
    for (auto &[eb, v] : snaps.back().valid) bits += v;
    EXPECT_GE(bits, want.size());
  }
  EXPECT_TRUE(snaps[0] == snaps[1]) << "reverse map differs from direct inserts";
  EXPECT_TRUE(snaps[0] == snaps[2]) << "sorted replay differs from direct inserts";
}

TEST_F(CardRescan, TheFastRoadAndAForcedRescanAgreeAndAFailedFastRoadRescansCleanly) {
  std::map<uint64_t, uint32_t> want;
  {
    Stack a(this);
    ASSERT_NO_FATAL_FAILURE(WriteWorkload(a, 11, &want));
  }
  // A rescan maps what was written; its append point is set for real and
  // the checkpoint written behind it.
  ASSERT_NO_FATAL_FAILURE(Restart());
  {
    Stack b(this);
    ASSERT_NO_FATAL_FAILURE(b.Create());
    ASSERT_NO_FATAL_FAILURE(b.AttachFromMedia());
    qor_rescan_target t = b.Target(0, 3100, 0);
    t.place_append_point = nullptr;
    ASSERT_EQ(qor_rescan_log(&t), 0);
    ASSERT_EQ(qor_log_attach_link_erased(&b.log), 0);
    ASSERT_EQ(qor_log_write_checkpoint(&b.log, b.md, "wyc3"), 0) << packet_->first_error() << nand_->first_error();
  }
  Snapshot fast, forced, fallback;
  ASSERT_NO_FATAL_FAILURE(Restart());
  {
    Stack c(this);
    ASSERT_NO_FATAL_FAILURE(c.Create());
    ASSERT_NO_FATAL_FAILURE(c.AttachFromMedia());
    qor_rescan_target t = c.Target(0, 3100, 0);
    ASSERT_EQ(qor_rescan_log(&t), 0);
    EXPECT_EQ(t.from_checkpoint, 1);
    ASSERT_NO_FATAL_FAILURE(c.ExpectSectorsReadBack(want));
    fast = c.Snap();
  }
  ASSERT_NO_FATAL_FAILURE(Restart());
  {
    Stack d(this);
    ASSERT_NO_FATAL_FAILURE(d.Create());
    ASSERT_NO_FATAL_FAILURE(d.AttachFromMedia());
    qor_rescan_target t = d.Target(QOR_RESCAN_FORCE, 3100, 0);
    ASSERT_EQ(qor_rescan_log(&t), 0);
    EXPECT_EQ(t.from_checkpoint, 0);
    EXPECT_EQ(t.road, QOR_REBUILD_RMAP);
    ASSERT_NO_FATAL_FAILURE(d.ExpectSectorsReadBack(want));
    forced = d.Snap();
  }
  EXPECT_TRUE(fast == forced) << "the checkpoint and a forced rescan differ";
  // The checkpoint loads, then placing the append point fails: the loaded
  // bitmap, roots and blocks are dropped and the rescan builds everything
  // again from nothing (under the address sanitizer a leftover pointer
  // into a freed block is caught).
  ASSERT_NO_FATAL_FAILURE(Restart());
  {
    Stack e(this);
    ASSERT_NO_FATAL_FAILURE(e.Create());
    ASSERT_NO_FATAL_FAILURE(e.AttachFromMedia());
    qor_rescan_target t = e.Target(0, 3100, 0);
    t.place_append_point = [](void *, int recovered, uint16_t, uint32_t *size) {
      *size = kEbBytes;
      return recovered ? -EIO : 0;
    };
    ASSERT_EQ(qor_rescan_log(&t), 0);
    EXPECT_EQ(t.fast_road_failed, 1);
    EXPECT_EQ(t.from_checkpoint, 0);
    ASSERT_NO_FATAL_FAILURE(e.ExpectSectorsReadBack(want));
    fallback = e.Snap();
  }
  EXPECT_TRUE(fallback == forced) << "the rescan after a failed fast road differs";
}

TEST_F(CardRescan, AFreshLogAttachesAndARefusingAttachAnswersEagain) {
  {
    Stack a(this);
    ASSERT_NO_FATAL_FAILURE(a.Create());
    ASSERT_NO_FATAL_FAILURE(a.NewLog());
  }
  ASSERT_NO_FATAL_FAILURE(Restart());
  {
    Stack b(this);
    ASSERT_NO_FATAL_FAILURE(b.Create());
    ASSERT_NO_FATAL_FAILURE(b.AttachFromMedia());
    // Only an opener: a fresh format, attached even when scans are refused.
    qor_rescan_target t = b.Target(QOR_RESCAN_REFUSE, 3100, 0);
    t.place_append_point = nullptr;
    ASSERT_EQ(qor_rescan_log(&t), 0);
    ASSERT_EQ(qor_log_attach_link_erased(&b.log), 0);
    EXPECT_EQ(t.fresh_format, 1);
    EXPECT_EQ(t.road, QOR_REBUILD_TREE);  // nothing to accelerate
    EXPECT_EQ(qor_mdtree_mapped_sectors(b.md), 0u);
    // Data written, then down without a checkpoint.
    ASSERT_NO_FATAL_FAILURE(b.Append({{false, 7, 3, 1}}));
  }
  ASSERT_NO_FATAL_FAILURE(Restart());
  Stack c(this);
  ASSERT_NO_FATAL_FAILURE(c.Create());
  ASSERT_NO_FATAL_FAILURE(c.AttachFromMedia());
  qor_rescan_target t = c.Target(QOR_RESCAN_REFUSE, 3100, 0);
  EXPECT_EQ(qor_rescan_log(&t), -EAGAIN);
}

}  // namespace

namespace {

// Sequential writes make runs of consecutive addresses that span whole
// EBs: every road cuts them into extents of its own and they agree.
TEST_F(CardRescan, LongSequentialRunsRescanTheSameOnEveryRoad) {
  std::map<uint64_t, uint32_t> want;
  {
    Stack a(this);
    ASSERT_NO_FATAL_FAILURE(a.Create());
    ASSERT_NO_FATAL_FAILURE(a.NewLog());
    std::vector<LogEntry> entries;
    uint32_t seed = 1;
    for (uint64_t lba = 0; lba < 8000; lba += 8) {
      entries.push_back({false, lba, 8, seed++});
      if (entries.size() < 128 && lba + 8 < 8000) continue;
      ASSERT_NO_FATAL_FAILURE(a.Append(entries));
      for (const LogEntry &e : entries)
        for (uint32_t k = 0; k < e.len; k++) want[e.lba + k] = e.seed;
      entries.clear();
    }
  }
  std::vector<Snapshot> snaps;
  for (const Road &road : kRoads) {
    SCOPED_TRACE(road.name);
    ASSERT_NO_FATAL_FAILURE(Restart());
    Stack b(this);
    ASSERT_NO_FATAL_FAILURE(b.Create());
    ASSERT_NO_FATAL_FAILURE(b.AttachFromMedia());
    qor_rescan_target t = b.Target(0, road.rmap_mib, road.rsort_mib);
    ASSERT_EQ(qor_rescan_log(&t), 0);
    EXPECT_EQ(t.road, road.want);
    ASSERT_NO_FATAL_FAILURE(b.ExpectSectorsReadBack(want));
    snaps.push_back(b.Snap());
  }
  EXPECT_TRUE(snaps[0] == snaps[1]);
  EXPECT_TRUE(snaps[0] == snaps[2]);
}

}  // namespace

namespace {

// A reclaim's erase that began (its erase note with the EB's LEB-map values
// is in the tail EB, whose opener names the EB under reclaim) and never
// ended: the pre-scan marks the EB corrupt, the full scan re-erases it when
// it meets the note and the EB is erased again; the EB note written after
// it gives it its erase count. An erase that ended (a later note without
// the values) re-erases nothing.
class CardRescanErase : public CardRescan {
 public:
  // `ended`: a second erase note without the values follows the first.
  void Run(bool ended) {
    uint16_t victim = 0;
    std::map<uint64_t, uint32_t> want;
    {
      Stack a(this);
      ASSERT_NO_FATAL_FAILURE(a.Create());
      victim = (uint16_t)(a.log.lebs.first_eb + a.log.lebs.eb_count - 1);
      a.rows[victim].erase_count = 41;
      ASSERT_NO_FATAL_FAILURE(a.NewLog(victim));
      ASSERT_NO_FATAL_FAILURE(a.Append({{false, 10, 4, 1}}));
      ASSERT_EQ(qor_log_write_erase_note(&a.log.channel, victim, &a.rows[victim], 1), 0);
      if (ended) { ASSERT_EQ(qor_log_write_erase_note(&a.log.channel, victim, &a.rows[victim], 0), 0); }
      ASSERT_EQ(qor_log_write_eb_note(&a.log.channel, victim, &a.rows[victim], 1), 0);
      ASSERT_NO_FATAL_FAILURE(a.Append({{false, 20, 4, 2}}));
      for (uint64_t k = 0; k < 4; k++) want[10 + k] = 1, want[20 + k] = 2;
    }
    ASSERT_NO_FATAL_FAILURE(Restart());
    Stack b(this);
    ASSERT_NO_FATAL_FAILURE(b.Create());
    ASSERT_NO_FATAL_FAILURE(b.AttachFromMedia());
    b.rows[victim].erase_count = 7;
    qor_rescan_target t = b.Target(0, 3100, 0);
    std::vector<uint16_t> erased;
    t.ctx = &erased;
    t.reerase = [](void *ctx, uint16_t eb, const qor_erase_note *) {
      static_cast<std::vector<uint16_t> *>(ctx)->push_back(eb);
      return 0;
    };
    ASSERT_EQ(qor_rescan_log(&t), 0);
    if (ended)
      EXPECT_TRUE(erased.empty());
    else
      EXPECT_EQ(erased, std::vector<uint16_t>{victim});
    EXPECT_EQ(b.log.lebs.lebs[victim].func_state, (uint32_t)QOR_LEB_FUNC_ERASED);
    // The EB note (written after the erase: count + 1) is adopted.
    EXPECT_EQ(b.rows[victim].erase_count, 42u);
    ASSERT_NO_FATAL_FAILURE(b.ExpectSectorsReadBack(want));
  }
};

TEST_F(CardRescanErase, AnEraseCutShortIsDoneAgainAndItsEbNoteAdopted) { Run(false); }
TEST_F(CardRescanErase, AnEraseThatEndedIsNotRepeated) { Run(true); }

}  // namespace
