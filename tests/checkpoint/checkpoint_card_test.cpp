// The metadata checkpoint end to end over the card model: a data log over
// the pipeline's side of its channel (brellan_log_pipe) on a model card
// whose NAND lives in files, its append EBs opened by the issue path
// through the log's own channel slot. Sectors written as data records
// through synchronous appends, marked valid and mapped in the tree; the
// checkpoint moves the append point through the pipeline's advance and
// close requests. Then the whole pipeline is taken down and a new card,
// pipeline and log come up over the same NAND files: the log is attached
// from the openers read raw from the media and loads the checkpoint, and
// its map, validity bits, valid-unit counts and statistics equal what was
// written. The rig is tests/e2e_pipeline (card NAND kept in a directory).
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <tuple>
#include <vector>

#include "../e2e_pipeline/pipeline_rig.h"
#include "kernel/brellan/engine/brellan_sync_ops.h"
#include "kernel/brellan/logpipe/brellan_log_pipe.h"
#include "kernel/log/bitmap/qor_log_vbm.h"
#include "kernel/log/checkpoint/qor_checkpoint.h"
#include "kernel/log/checkpoint/qor_log_pages.h"
#include "kernel/log/entry/qor_log_file.h"
#include "kernel/log/extent/qor_log_extent.h"
#include "kernel/log/leb/qor_eb_headers.h"
#include "kernel/log/object/qor_log_object.h"
#include "kernel/log/qor_mblk.h"
#include "kernel/log/qor_obj.h"
#include "kernel/log/stats/qor_leb_stats.h"
#include "kernel/qor-lrbtree/qor_lrbtree.h"
#include "kernel/qor-lrbtree/qor_mdtree.h"
#include "temp_root.h"

namespace {

using namespace e2e;

constexpr uint32_t kSector = 512;
constexpr uint32_t kEbBytes = kEbPages * kPageLogical;
using Extent = std::tuple<uint64_t, uint64_t, uint64_t>;

struct Snapshot {
  std::vector<Extent> extents;
  std::map<uint16_t, std::vector<uint8_t>> bits;
  std::map<uint16_t, uint32_t> valid;
  std::map<uint16_t, uint32_t> erase_counts;
};

class CardCheckpoint : public PipelineRig {
 public:
  // A log over the pipeline: its channel, the issue path's append EBs
  // opened by the log, its statistics layout and tree.
  struct Stack {
    CardCheckpoint *rig;
    brellan_log_pipe pipe{};
    qor_log log{};
    std::vector<qor_eb_row> rows = std::vector<qor_eb_row>(128);
    qor_leb_stats_layout stats{};
    qor_mdtree *md = nullptr;
    bool pipe_up = false, log_up = false;

    explicit Stack(CardCheckpoint *r) : rig(r) {}
    ~Stack() {
      if (md) qor_mdtree_destroy(&md);
      if (log_up) {
        log.lebs.stats = nullptr;
        qor_log_vbm_destroy(&log.lebs);
        // The issue path must not call into a log that is going.
        rig->s_.log.open_append_eb = nullptr;
        qor_log_destroy(&log);
      }
      if (pipe_up) brellan_log_pipe_destroy(&pipe);
    }
    void Create() {
      brellan_packet_format f{kH, 0, kP, kS};
      ASSERT_EQ(brellan_log_pipe_init(&pipe, &rig->e_, nullptr, &f, 3), 0);
      pipe_up = true;
      const_cast<qor_log_pipe_ops *>(brellan_log_pipe_ops(&pipe))->read_eb = &Stack::ReadEb;
      ReadCtx() = rig;
      qor_log_channel ch{};
      ch.pipe = &pipe;
      ch.ops = brellan_log_pipe_ops(&pipe);
      ch.geo.eb_count = 128;
      ch.geo.eb_bytes = kEbBytes;
      ch.geo.page_bytes = kPageLogical;
      ch.geo.ecc_chunk = kChunkData;
      ch.geo.default_sector_size = kSector;
      ch.geo.packet_header_bytes = 8;
      ch.geo.name = "wyc3";
      for (auto &r : rows) r = qor_eb_row{}, r.usable_bytes = kEbBytes;
      qor_log_info info{};
      info.format_number = 7;
      info.sector_size = kSector;
      info.capacity_sectors = 100000;
      info.log_id = 1;
      ASSERT_EQ(qor_log_create(&log, "data", &ch, rows.data(), &info, nullptr), 0);
      log_up = true;
      // The issue path opens its append EBs through the log.
      rig->s_.log.ctx = &log;
      rig->s_.log.open_append_eb = qor_log_open_append_eb;
      ASSERT_EQ(brellan_log_pipe_ops(&pipe)->client_state(&pipe), QOR_CLIENT_DETACHED);
      const_cast<qor_log_pipe_ops *>(brellan_log_pipe_ops(&pipe))->set_client_state(&pipe, QOR_CLIENT_ATTACHING);
    }
    void Trees() {
      ASSERT_EQ(qor_leb_stats_layout_init(&stats, &log.lebs, log.lebs.first_eb, log.lebs.eb_count), 0);
      log.lebs.stats = &stats;
      ASSERT_EQ(qor_mdtree_create(&md, &log, 1u << 20, 1u << 20), 0);
      qor_mdtree_set_release(md, qor_log_release_extent, &log);
    }
    // Synchronous raw read of whole pages from an EB.
    static CardCheckpoint *&ReadCtx() {
      static CardCheckpoint *r = nullptr;
      return r;
    }
    static int ReadEb(void *, uint16_t eb, uint32_t off, void *buf, uint32_t len) {
      return brellan_read_sync(&ReadCtx()->e_, brellan_addr_make(eb, off), buf, len, REQ_NO_RETRY);
    }
    static int ReadOpener(void *ctx, uint16_t eb, qor_eb_opener *out) {
      (void)ctx;
      std::vector<uint8_t> area(2 * kPageLogical);
      int rc = ReadEb(nullptr, eb, 0, area.data(), 2 * kPageLogical);
      if (rc) return rc;
      memcpy(out, &area[kChunkData], sizeof(*out));
      return 0;
    }
    void AttachFromMedia() {
      qor_eb_opener_source src{};
      src.read_opener = &Stack::ReadOpener;
      src.ctx = this;
      qor_log_info slots[4];
      uint8_t unsupported = 0;
      ASSERT_EQ(qor_log_read_eb_headers(&log.lebs, &src, slots, 4, &unsupported), 0);
      ASSERT_EQ(qor_log_attach_relink(&log), 0);
      ASSERT_EQ(qor_log_attach_link_erased(&log), 0);
    }
    void AttachEmpty() {
      qor_log_lebs *l = &log.lebs;
      for (uint32_t e = l->first_eb; e < (uint32_t)l->first_eb + l->eb_count; e++) {
        l->lebs[e].func_state = QOR_LEB_FUNC_ERASED;
        l->lebs[e].proc_state = QOR_LEB_PROC_NORMAL;
      }
      ASSERT_EQ(qor_log_attach_relink(&log), 0);
      ASSERT_EQ(qor_log_attach_link_erased(&log), 0);
    }
    // The log's first append EB, as the attach of a new log opens it: the
    // log takes it from the free list and its opener area is appended at
    // its start.
    void OpenFirstEb() {
      uint64_t ap = 0;
      uint32_t len = 0;
      uint8_t *opener = rig->Bytes(log.lebs.layout.opener_area);
      ASSERT_EQ(qor_log_open_append_eb(&log, &ap, opener, &len), 0);
      ASSERT_EQ(len, log.lebs.layout.opener_area);
      rig->AppendAt((uint16_t)(ap >> 32));
      Done d;
      rig->Raw(&d, opener, len);
      ASSERT_TRUE(Wait({&d}));
      ASSERT_EQ(d.status.load(), 0);
    }
    // Sectors appended as data records, all queued before the first is
    // waited for (they lie back to back, the pipeline pads where a wait
    // flushed a page).
    void WriteBatch(const std::vector<uint64_t> &lbas, uint32_t seed) {
      std::atomic<int> done{0}, failed{0};
      struct Cookie {
        std::atomic<int> *done, *failed;
      } cookie{&done, &failed};
      std::vector<std::vector<uint8_t>> sectors;
      for (size_t i = 0; i < lbas.size(); i++) sectors.emplace_back(kSector, (uint8_t)(seed + i));
      for (size_t i = 0; i < lbas.size(); i++)
        ASSERT_EQ(qor_log_channel_append(&log.channel, 0x90, lbas[i], sectors[i].data(), kSector,
                                         [](void *c, int st) {
                                           Cookie *k = static_cast<Cookie *>(c);
                                           if (st) k->failed->fetch_add(1);
                                           k->done->fetch_add(1);
                                         },
                                         &cookie),
                  0);
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (done.load() < (int)lbas.size() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ASSERT_EQ(done.load(), (int)lbas.size());
      ASSERT_EQ(failed.load(), 0);
    }
    // The data records where the log's reader finds them, in log order:
    // each unit becomes valid and the tree maps it (a newer copy of a
    // sector invalidates the older one).
    void RecordFromMedia(const std::vector<uint64_t> &expect_lbas) {
      qor_log_page_source src{};
      ASSERT_EQ(qor_log_channel_pages(&log, &src), 0);
      qor_log_file f{};
      ASSERT_EQ(qor_log_file_create(&f, &log.lebs, &src), 0);
      ASSERT_EQ(qor_log_file_begin(&f, QOR_LOG_FILE_FROM_END, QOR_LOG_FILE_FORWARD), 0);
      std::vector<uint64_t> lbas;
      for (;;) {
        uint32_t op = 0;
        uint64_t pos = 0;
        int rc = qor_log_get_next_entry(&f, &op, &pos);
        if (rc == -ENOENT) break;
        ASSERT_EQ(rc, 0);
        if (op == 0x90) {
          uint64_t lba = 0;
          ASSERT_EQ(qor_log_file_packet_addr(&f, &lba), 0);
          lbas.push_back(lba);
          const uint16_t eb = qor_log_media_pos_eb(pos);
          const uint32_t unit = (qor_log_media_pos_offset(pos) - log.lebs.layout.opener_area) / (kSector + 8);
          ASSERT_EQ(qor_log_vbm_set_range(&log.lebs, eb, unit, 1), 0);
          int64_t mapped = 0;
          ASSERT_EQ(qor_mdtree_insert_range(md, lba, 1, 16 + (uint64_t)eb * log.stride + unit, &mapped, nullptr), 0);
        }
        // The append EB's last page is still being filled: nothing after
        // the last record is on the media yet.
        if (lbas.size() == expect_lbas.size()) break;
        ASSERT_EQ(qor_log_file_skip_entry(&f, op), 0) << std::hex << op << " at " << pos << std::dec << " after " << lbas.size();
      }
      qor_log_file_destroy(&f);
      EXPECT_EQ(lbas, expect_lbas);
    }
    Snapshot Snap() {
      Snapshot s;
      qor_mdtree_enum_ops ops{};
      ops.on_data_range = [](uint64_t base, uint64_t len, void *ctx, uint64_t addr, qor_lrbtree_extent *) {
        static_cast<std::vector<Extent> *>(ctx)->push_back({base, len, addr});
        return 0;
      };
      EXPECT_EQ(qor_mdtree_enumerate(md, 0, 1u << 20, &ops, &s.extents, QOR_MDTREE_ENUM_MERGE), 0);
      qor_log_lebs &l = log.lebs;
      for (uint32_t e = l.first_eb; e < (uint32_t)l.first_eb + l.eb_count; e++) {
        auto &b = s.bits[(uint16_t)e];
        for (uint32_t u = 0; u < qor_log_eb_data_units(&l, (uint16_t)e); u++)
          b.push_back((uint8_t)qor_log_vbm_test(&l, (uint16_t)e, u));
        s.valid[(uint16_t)e] = l.lebs[e].valid_units;
        s.erase_counts[(uint16_t)e] = l.rows[e].erase_count;
      }
      return s;
    }
  };

  void SetUp() override {
    card_dir_ = root_.dir();
    PipelineRig::SetUp();
    if (HasFatalFailure()) return;
    // The EB opener buffers of the issue path, as the pipeline's bring-up
    // allocates them.
    ASSERT_EQ(brellan_req_engine_alloc_ioc(&e_), 0);
    ASSERT_EQ(init_qor_obj(), 0);
    obj_up_ = true;
    static bool lrb = [] {
      qor_lrbtree_module_init();
      return true;
    }();
    (void)lrb;
  }
  void TearDown() override {
    if (obj_up_) cleanup_qor_obj();
    obj_up_ = false;
    PipelineRig::TearDown();
  }
  // The whole pipeline down and a new one up over the same NAND files.
  void Restart() {
    TearDown();
    buffers_.clear();  // given back by the teardown
    SetUp();
  }

  // A new log with 400 sectors written in eight batches (overwrites
  // included), recorded where the reader finds them, and erase counts of
  // its own in the rows.
  void LogWithData(Stack &a) {
    ASSERT_NO_FATAL_FAILURE(a.Create());
    ASSERT_NO_FATAL_FAILURE(a.AttachEmpty());
    ASSERT_NO_FATAL_FAILURE(a.OpenFirstEb());
    EXPECT_TRUE(qor_log_is_fresh_format(&a.log));  // its opener alone
    ASSERT_EQ(qor_log_vbm_create(&a.log.lebs), 0);
    ASSERT_NO_FATAL_FAILURE(a.Trees());
    ASSERT_EQ(qor_mdtree_attach_roots(a.md), 0);
    for (uint32_t e = 0; e < 128; e++) a.rows[e].erase_count = 500 + e;
    std::mt19937 rng(9);
    std::vector<uint64_t> all;
    for (uint32_t batch = 0; batch < 8; batch++) {
      std::vector<uint64_t> lbas;
      for (int i = 0; i < 50; i++) lbas.push_back(rng() % 300);
      ASSERT_NO_FATAL_FAILURE(a.WriteBatch(lbas, batch));
      all.insert(all.end(), lbas.begin(), lbas.end());
    }
    ASSERT_NO_FATAL_FAILURE(a.RecordFromMedia(all));
    EXPECT_FALSE(qor_log_is_fresh_format(&a.log));
  }

  rux_test::temp_root root_{"checkpoint-card"};
  bool obj_up_ = false;
};

TEST_F(CardCheckpoint, ANewPipelineAndLogLoadTheCheckpointWritten) {
  Snapshot written;
  std::vector<uint16_t> order;
  {
    Stack a(this);
    ASSERT_NO_FATAL_FAILURE(LogWithData(a));
    written = a.Snap();
    ASSERT_EQ(qor_log_write_checkpoint(&a.log, a.md, "wyc3"), 0) << packet_->first_error() << nand_->first_error();
    for (uint16_t eb = a.log.lebs.head; eb != QOR_LEB_NONE; eb = a.log.lebs.lebs[eb].next) order.push_back(eb);
    ASSERT_GE(order.size(), 2u);  // the data EBs, then the metadata EB
  }
  ASSERT_EQ(nand_->total_errors(), 0u) << nand_->first_error();
  ASSERT_EQ(packet_->total_errors(), 0u) << packet_->first_error();

  ASSERT_NO_FATAL_FAILURE(Restart());
  Stack b(this);
  ASSERT_NO_FATAL_FAILURE(b.Create());
  ASSERT_NO_FATAL_FAILURE(b.AttachFromMedia());
  std::vector<uint16_t> found;
  for (uint16_t eb = b.log.lebs.head; eb != QOR_LEB_NONE; eb = b.log.lebs.lebs[eb].next) found.push_back(eb);
  EXPECT_EQ(found, order);
  ASSERT_NO_FATAL_FAILURE(b.Trees());
  for (uint32_t e = 0; e < 128; e++) b.rows[e].erase_count = 0;
  EXPECT_FALSE(qor_log_is_fresh_format(&b.log));
  ASSERT_EQ(qor_log_load_checkpoint(&b.log, b.md, "wyc3"), 0);
  Snapshot loaded = b.Snap();
  EXPECT_GT(loaded.extents.size(), 100u);
  EXPECT_EQ(loaded.extents, written.extents);
  EXPECT_EQ(loaded.valid, written.valid);
  EXPECT_EQ(loaded.bits, written.bits);
  EXPECT_EQ(loaded.erase_counts, written.erase_counts);
}

}  // namespace
