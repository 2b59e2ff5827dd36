// Reclaim over the card model: a LEB holding packets is reclaimed while
// another EB takes the appends. The EB reads erased afterwards, and the
// three notes land in the append EB through the pipeline's real record
// append, back to back, one unit each, in order: the erase note with the
// LEB-map values, the erase note after the erase, and the EB note with the
// new erase count (decoded here from the record tables).
#include <gtest/gtest.h>

#include <vector>

#include "../e2e_pipeline/pipeline_rig.h"
#include "kernel/brellan/engine/brellan_sync_ops.h"
#include "kernel/brellan/logpipe/brellan_log_pipe.h"
#include "kernel/log/leb/qor_log_free_list.h"
#include "kernel/log/object/qor_log_hold.h"
#include "kernel/log/qor_log.h"
#include "kernel/log/qor_obj.h"
#include "kernel/log/reclaim/qor_leb_reclaim.h"

namespace {

using namespace e2e;

constexpr uint32_t kSector = 512, kUnitBytes = 8 + kSector;
constexpr uint16_t kVictim = 5;

brellan_req_engine *g_engine;

class ReclaimModel : public PipelineRig {
 public:
  void SetUp() override {
    PipelineRig::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(init_qor_obj(), 0);
    obj_up_ = true;
    brellan_packet_format f{kH, 0, kP, kS};
    ASSERT_EQ(brellan_log_pipe_init(&pipe_, &e_, nullptr, &f, 3), 0);
    pipe_up_ = true;
    ASSERT_EQ(qor_log_basic_init(&log_, "log0", "wyc3", 1, 15, 450), 0);
    log_up_ = true;
    // The log pipe's table with the erase of the engine.
    g_engine = &e_;
    ops_ = *brellan_log_pipe_ops(&pipe_);
    ops_.erase_eb = [](void *, uint16_t eb, uint8_t *mask) { return brellan_sync_erase_block(g_engine, eb, mask, 0); };
    log_.channel.pipe = &pipe_;
    log_.channel.ops = &ops_;
    log_.channel.sector_size = kSector;
    log_.eb_under_reclaim = QOR_LOG_NO_EB;
    norwyn_init_spin(&log_.eb_maint, "qor_eb_maintainence");
    rows_.assign(16, qor_eb_row{});
    for (auto &r : rows_) r.usable_bytes = 4096 * 64, r.erase_count = 30;
    rows_[kVictim].erase_count = 12;
    rows_[kVictim].time_stamp = 777;
    qor_log_layout layout;
    ASSERT_EQ(qor_log_layout_init(&layout, 4096 * 64, 512, kSector, 0, 0), 0);
    qor_log_info info{};
    info.format_number = 7;
    info.sector_size = kSector;
    info.capacity_sectors = 1000;
    info.log_id = 1;
    ASSERT_EQ(qor_log_lebs_init(&log_.lebs, &log_, "wyc3", &layout, &info, rows_.data(), 16, nullptr, nullptr), 0);
    lebs_up_ = true;
    ASSERT_EQ(qor_log_hold_init(&log_), 0);
    hold_up_ = true;
  }
  void TearDown() override {
    if (hold_up_) qor_log_hold_destroy(&log_);
    if (lebs_up_) qor_log_lebs_destroy(&log_.lebs);
    if (log_up_) {
      norwyn_destroy_spin(&log_.eb_maint);
      qor_log_basic_destroy(&log_);
    }
    if (pipe_up_) brellan_log_pipe_destroy(&pipe_);
    if (obj_up_) cleanup_qor_obj();
    PipelineRig::TearDown();
  }
  std::vector<uint8_t> ReadBack(uint16_t eb, uint32_t off, uint32_t bytes) {
    std::vector<uint8_t> out(bytes);
    Done d;
    ReadRaw(&d, out.data(), eb, off, bytes);
    EXPECT_TRUE(Wait({&d}));
    EXPECT_EQ(d.status.load(), 0);
    return out;
  }

  brellan_log_pipe pipe_{};
  qor_log_pipe_ops ops_{};
  qor_log log_{};
  std::vector<qor_eb_row> rows_;
  bool obj_up_ = false, pipe_up_ = false, log_up_ = false, lebs_up_ = false, hold_up_ = false;
};

uint32_t le32(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint64_t addr_of(const uint8_t *p) { return uint64_t(p[1]) << 48 | uint64_t(p[2] | p[3] << 8) << 32 | le32(p + 4); }

TEST_F(ReclaimModel, TheEbIsErasedAndItsNotesLandInTheAppendEb) {
  // The victim holds packets; EB 3 takes the appends.
  ASSERT_NO_FATAL_FAILURE(OpenEb(kVictim));
  std::vector<uint8_t> data(4 * kP, 0x5A);
  Done wrote;
  Packets(&wrote, data.data(), 4, 100);
  ASSERT_TRUE(Wait({&wrote}));
  ASSERT_EQ(wrote.status.load(), 0);
  ASSERT_NE(ReadBack(kVictim, 0, kPageLogical)[kH + 8], 0xFF);

  qor_log_lebs *l = &log_.lebs;
  for (uint32_t e = l->first_eb; e < uint32_t(l->first_eb) + l->eb_count; e++) l->lebs[e].func_state = QOR_LEB_FUNC_ERASED;
  uint64_t seq = 64;
  for (uint16_t eb : {uint16_t(4), kVictim, uint16_t(6)}) {
    l->lebs[eb].func_state = QOR_LEB_FUNC_CLOSED;
    l->lebs[eb].sequence = seq;
    l->lebs[eb].format_number = 7;
    seq += 64;
  }
  ASSERT_EQ(qor_relink_leb_headers(l, 0), 0);
  ASSERT_NO_FATAL_FAILURE(OpenEb(kEb));

  qor_reclaim rc;
  qor_reclaim_init(&rc, &log_, nullptr);
  ASSERT_EQ(qor_leb_reclaim(&rc, kVictim), 0) << packet_->first_error() << nand_->first_error();
  EXPECT_EQ(l->lebs[kVictim].func_state, uint32_t(QOR_LEB_FUNC_ERASED));
  EXPECT_EQ(rc.erased_ebs, 1u);
  EXPECT_EQ(rows_[kVictim].erase_count, 13u);
  EXPECT_EQ(l->free_head, kVictim) << "the least worn EB heads the free list";
  EXPECT_FALSE(qor_log_failed(&log_));

  // The victim reads erased.
  const std::vector<uint8_t> victim = ReadBack(kVictim, 0, kPageLogical);
  for (uint32_t i = 0; i < kH + 4 * kS; i++) ASSERT_EQ(victim[i], 0xFF) << i;

  // After the opener of EB 3: the first erase note, then the card's fill
  // of a page flushed before it was full (the note reached the media
  // before the erase began), then on the next page the second erase note
  // and the EB note.
  const std::vector<uint8_t> s = ReadBack(kEb, 0, 2 * kPageLogical);
  const uint8_t *en1 = s.data() + kH, *en2 = s.data() + kPageLogical, *ebn = en2 + kUnitBytes;
  for (uint32_t i = kH + kUnitBytes; i < kPageLogical; i++) ASSERT_EQ(s[i], 0x00) << "the page holding the first note was not flushed: byte " << i;
  EXPECT_EQ(en1[0], 0xA0);
  EXPECT_EQ(addr_of(en1), 0xffffffffff79d0ull);
  EXPECT_EQ(en1[9], 1) << "with the LEB-map values";
  EXPECT_EQ(en1[10] | en1[11] << 8, kVictim);
  EXPECT_EQ(le32(en1 + 16), 12u);
  EXPECT_EQ(le32(en1 + 20), 777u);
  EXPECT_EQ(en2[0], 0xA0);
  EXPECT_EQ(addr_of(en2), 0xffffffffff79d0ull);
  EXPECT_EQ(en2[9], 0);
  EXPECT_EQ(le32(en2 + 16), 13u);
  EXPECT_EQ(ebn[0], 0xA0);
  EXPECT_EQ(addr_of(ebn), 0xfffffffffc0000ull + kVictim);
  EXPECT_EQ(le32(ebn + 8), 13u);
  EXPECT_EQ(le32(ebn + 12), 777u);
  EXPECT_NE(ebn[kUnitBytes], 0xA0) << "no further record after the EB note: " << int(ebn[kUnitBytes]) << " " << int(ebn[kUnitBytes + 8]);
  EXPECT_EQ(nand_->total_errors(), 0u) << nand_->first_error();
}

}  // namespace
