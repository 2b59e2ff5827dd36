// A validity-bitmap record written over the card model: the writer's record
// of an EB with random bits goes through the log channel's real append as
// one 0xA0 packet per slot sector, reads back as tagged packets whose bytes
// decode (here, from the record table) to the header and the EB's bits,
// and the rescan's loading of the record read from the media puts the
// same bits into the staging EB.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "../e2e_pipeline/pipeline_rig.h"
#include "kernel/brellan/engine/brellan_sync_ops.h"
#include "kernel/brellan/logpipe/brellan_log_pipe.h"
#include "kernel/log/bitmap/qor_log_vbm.h"
#include "kernel/log/leb/qor_leb.h"
#include "kernel/log/leb/qor_log_layout.h"
#include "kernel/log/qor_log.h"
#include "kernel/log/qor_obj.h"
#include "kernel/log/vbm/qor_vbm.h"
#include "kernel/log/vbm/qor_vbm_scan.h"

namespace {

using namespace e2e;

constexpr uint32_t kSector = 512, kRec = 8 + kSector;
constexpr uint32_t kLogUnits = 450;

class VbmPipe : public PipelineRig {
 public:
  void SetUp() override {
    PipelineRig::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(init_qor_obj(), 0);
    obj_up_ = true;
    brellan_packet_format f{kH, 0, kP, kS};
    ASSERT_EQ(brellan_log_pipe_init(&pipe_, &e_, nullptr, &f, 3), 0);
    pipe_up_ = true;
    ASSERT_EQ(qor_log_basic_init(&log_, "log0", "wyc3", 1, 15, kLogUnits), 0);
    log_up_ = true;
    log_.channel.pipe = &pipe_;
    log_.channel.ops = brellan_log_pipe_ops(&pipe_);
    // The LEB side whose bitmap the record carries: 64 pages of 4096 bytes,
    // 512-byte sectors.
    rows_.assign(16, qor_eb_row{});
    for (auto &r : rows_) r.usable_bytes = 4096 * 64;
    qor_log_layout layout;
    ASSERT_EQ(qor_log_layout_init(&layout, 4096 * 64, 512, kSector, 0, 0), 0);
    qor_log_info info{};
    info.format_number = 7;
    info.sector_size = kSector;
    info.capacity_sectors = 1000;
    info.log_id = 1;
    ASSERT_EQ(qor_log_lebs_init(&lebs_, &log_, "wyc3", &layout, &info, rows_.data(), 16, nullptr, nullptr), 0);
    lebs_up_ = true;
    ASSERT_EQ(qor_log_vbm_create(&lebs_), 0);
  }
  void TearDown() override {
    if (lebs_up_) {
      qor_log_vbm_destroy(&lebs_);
      qor_log_lebs_destroy(&lebs_);
    }
    if (log_up_) qor_log_basic_destroy(&log_);
    if (pipe_up_) brellan_log_pipe_destroy(&pipe_);
    if (obj_up_) cleanup_qor_obj();
    PipelineRig::TearDown();
  }

  // The pipeline side of the writer: each slot sector becomes one record
  // appended through the channel; the record image is kept until the
  // appends complete.
  static int append_point(void *c, uint16_t *eb, uint32_t *unit) {
    *eb = static_cast<VbmPipe *>(c)->tail_;
    *unit = 0;
    return 0;
  }
  static void sector_done(void *cookie, int status) {
    auto *self = static_cast<VbmPipe *>(cookie);
    if (status != 0) self->append_errors_.fetch_add(1);
    self->appended_.fetch_add(1);
  }
  static int start_write(void *c, qor_vbm_write *w) {
    auto *self = static_cast<VbmPipe *>(c);
    uint8_t *img = self->Bytes(w->packets * kSector);
    memcpy(img, &w->header, 16);
    memcpy(img + 16, w->padding, w->padding_bytes);
    for (uint32_t i = 0; i < w->blocks; i++) memcpy(img + kSector + i * 4096, w->block[i], 4096);
    for (uint32_t k = 0; k < w->packets; k++) {
      int rc = qor_log_channel_append(&self->log_.channel, 0xA0, w->lba + k, img + k * kSector, kSector,
                                      &VbmPipe::sector_done, self);
      if (rc < 0) return rc;
    }
    self->writes_.push_back(w);
    return 0;
  }
  static int tree_unmap(void *, uint64_t, uint64_t) { return 0; }
  static int tree_map(void *, uint64_t, uint64_t, uint64_t) { return 0; }
  static int enumerate(void *, uint64_t, uint64_t, int (*)(void *, uint64_t, uint64_t, uint64_t), void (*)(void *),
                       void *) {
    return 0;
  }
  // The slot's sectors read back as tagged packets from where they landed.
  static int read_sectors(void *c, uint64_t lba, uint32_t n, void *buf) {
    auto *self = static_cast<VbmPipe *>(c);
    brellan_packet_format one{kH, 0, kSector, kRec};
    for (uint32_t k = 0; k < n; k++) {
      const uint64_t at = kH + (lba + k - self->slot_lba_) * kRec;
      int rc = brellan_read_packets_sync(&self->e_, brellan_addr_make(kEb, (uint32_t)at), &one,
                                         (uint8_t *)buf + k * kSector, 1, lba + k, 0xA0);
      if (rc < 0) return rc;
    }
    return 0;
  }
  static void fail_log(void *c, int) { static_cast<VbmPipe *>(c)->fails_++; }


  brellan_log_pipe pipe_{};
  qor_log log_{};
  qor_log_lebs lebs_{};
  std::vector<qor_eb_row> rows_;
  bool obj_up_ = false, pipe_up_ = false, log_up_ = false, lebs_up_ = false;
  uint16_t tail_ = 0;
  uint64_t slot_lba_ = 0;
  std::atomic<int> appended_{0}, append_errors_{0};
  std::vector<qor_vbm_write *> writes_;
  int fails_ = 0;
};

TEST_F(VbmPipe, RecordWrittenThroughTheAppendReadsBackAndLoads) {
  // The log order 2, 4, 6 (6 being written); EB 2's record is due.
  for (uint32_t e = lebs_.first_eb; e < (uint32_t)lebs_.first_eb + lebs_.eb_count; e++)
    lebs_.lebs[e].func_state = QOR_LEB_FUNC_ERASED;
  uint64_t seq = 64;
  for (uint16_t eb : {2, 4, 6}) {
    lebs_.lebs[eb].func_state = QOR_LEB_FUNC_CLOSED;
    lebs_.lebs[eb].sequence = seq;
    lebs_.lebs[eb].format_number = 7;
    seq += 64;
  }
  ASSERT_EQ(qor_relink_leb_headers(&lebs_, 0), 0);
  lebs_.lebs[6].func_state = QOR_LEB_FUNC_WRITING;
  tail_ = 6;
  std::mt19937_64 rng(11);
  std::vector<bool> bits(kLogUnits);
  for (uint32_t u = 0; u < kLogUnits; u++) {
    bits[u] = rng() & 1;
    qor_log_vbm_assign(&lebs_, 2, u, bits[u]);
  }

  qor_vbm_ops ops{&VbmPipe::append_point, &VbmPipe::start_write, &VbmPipe::tree_unmap, &VbmPipe::tree_map,
                  &VbmPipe::enumerate,    &VbmPipe::read_sectors, &VbmPipe::fail_log,  this};
  qor_vbm vbm{};
  ASSERT_EQ(qor_vbm_init(&vbm, &lebs_, &ops, 1), 0);
  qor_vbm_write ctx{};
  qor_vbm_add_context(&vbm, &ctx);
  qor_vbm_attach_lebs(&vbm);
  slot_lba_ = qor_vbm_slot_lba(vbm.slot_sectors, 2);

  ASSERT_NO_FATAL_FAILURE(OpenEb(kEb));
  ASSERT_EQ(qor_vbm_writer_step(&vbm), 1);
  ASSERT_EQ(writes_.size(), 1u);
  ASSERT_EQ(writes_[0]->eb, 2);
  const uint32_t n = writes_[0]->packets;
  ASSERT_EQ(n, 9u);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (appended_.load() < (int)n && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(appended_.load(), (int)n) << packet_->first_error() << nand_->first_error();
  ASSERT_EQ(append_errors_.load(), 0);
  qor_vbm_write_done(&vbm, writes_[0], 0, 6, 0, kH);
  EXPECT_EQ(fails_, 0);
  EXPECT_EQ(vbm.leb[2].location.eb, 6);

  // The record's bytes from the media, decoded from the table.
  std::vector<uint8_t> rec(n * kSector);
  ASSERT_EQ(read_sectors(this, slot_lba_, n, rec.data()), 0);
  auto le = [&](size_t at, int w) {
    uint64_t v = 0;
    for (int i = w - 1; i >= 0; i--) v = v << 8 | rec[at + i];
    return v;
  };
  EXPECT_EQ(le(0, 2), 0u);
  EXPECT_EQ(le(2, 2), 2u);
  EXPECT_EQ(le(4, 4), 0u);
  EXPECT_EQ(le(8, 8), vbm.leb[2].media_pos);
  EXPECT_EQ(le(8, 8), lebs_.lebs[6].sequence << 24);
  for (uint32_t u = 0; u < kLogUnits; u++)
    ASSERT_EQ((le(kSector + (u >> 5) * 4, 4) >> (u & 31)) & 1, (uint64_t)bits[u]) << u;

  // The rescan's loading reads the same record into the staging EB.
  qor_vbm_scan sc;
  qor_vbm_scan_begin(&sc, &vbm);
  ASSERT_NE(sc.staging_eb, QOR_VBM_NO_EB);
  ASSERT_EQ(qor_vbm_read_block(&sc, 2), 0);
  ASSERT_EQ(sc.loaded, 1);
  for (uint32_t u = 0; u < kLogUnits; u++)
    ASSERT_EQ(qor_log_vbm_test(&lebs_, sc.staging_eb, u), (int)bits[u]) << u;
  qor_vbm_destroy(&vbm);
  EXPECT_EQ(nand_->total_errors(), 0u) << nand_->first_error();
  EXPECT_EQ(packet_->total_errors(), 0u) << packet_->first_error();
}

}  // namespace
