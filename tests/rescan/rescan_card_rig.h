// Test support of the rescan over the card model: a data log over the
// pipeline's side of its channel on a model card whose NAND lives in files
// (the tests/e2e_pipeline rig), entries (sectors and trim notes) appended
// through the log's channel, a rescan target over the log, snapshots of
// the map and the validity bitmap, and the check that every mapped sector
// reads back its bytes from the media. Used by the rescan tests and the
// rescan benchmark.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <random>
#include <thread>
#include <tuple>
#include <vector>

#include "../e2e_pipeline/pipeline_rig.h"
#include "kernel/brellan/engine/brellan_sync_ops.h"
#include "kernel/brellan/issue/brellan_issue.h"
#include "kernel/brellan/logpipe/brellan_log_pipe.h"
#include "kernel/log/bitmap/qor_log_vbm.h"
#include "kernel/log/checkpoint/qor_checkpoint.h"
#include "kernel/log/checkpoint/qor_log_pages.h"
#include "kernel/log/entry/qor_log_file.h"
#include "kernel/log/extent/qor_log_extent.h"
#include "kernel/log/leb/qor_eb_headers.h"
#include "kernel/log/logscan/qor_log_scan.h"
#include "kernel/log/object/qor_log_object.h"
#include "kernel/log/qor_obj.h"
#include "kernel/log/reclaim/qor_log_notes.h"
#include "kernel/log/rescan/qor_rescan.h"
#include "kernel/qor-lrbtree/qor_lrbtree.h"
#include "kernel/qor-lrbtree/qor_mdtree.h"
#include "temp_root.h"


namespace rescantest {

using namespace e2e;

constexpr uint32_t kSector = 512;
constexpr uint32_t kEbBytes = kEbPages * kPageLogical;
constexpr uint64_t kLbas = 1u << 20;
using Extent = std::tuple<uint64_t, uint64_t, uint64_t>;

struct Snapshot {
  std::vector<Extent> extents;
  std::map<uint16_t, std::vector<uint8_t>> bits;
  std::map<uint16_t, uint32_t> valid;
  bool operator==(const Snapshot &o) const { return extents == o.extents && bits == o.bits && valid == o.valid; }
};

// What one written entry was, in the order written.
struct LogEntry {
  bool trim;
  uint64_t lba;
  uint32_t len;
  uint32_t seed;
};

// The rig: a model card with its NAND in files, the pipeline over it, and
// Restart (the whole pipeline down and up again over the same NAND).
class RescanRig : public PipelineRig {
 public:
  struct Stack {
    RescanRig *rig;
    brellan_log_pipe pipe{};
    qor_log log{};
    std::vector<qor_eb_row> rows;
    qor_mdtree *md = nullptr;
    qor_log_page_source pages{};
    bool pipe_up = false, log_up = false;
    uint32_t fast_rescan = 0;  // the log's fast-rescan level (set before Create)

    explicit Stack(RescanRig *r) : rig(r), rows(r->EbCount()) {}
    ~Stack() {
      if (md) qor_mdtree_destroy(&md);
      if (log_up) {
        qor_log_vbm_destroy(&log.lebs);
        rig->s_.log.open_append_eb = nullptr;
        qor_log_destroy(&log);
      }
      if (pipe_up) brellan_log_pipe_destroy(&pipe);
    }
    void Create() {
      // The pipeline places packets on the log's grid, as the device's
      // attach hands it (an EB opened by the issue path then starts its
      // units where the log counts them).
      qor_log_layout ly{};
      ASSERT_EQ(qor_log_layout_init(&ly, kEbBytes, kChunkData, kSector, fast_rescan, 0), 0);
      brellan_packet_format f{ly.opener_area, ly.footer_area, ly.sector_size, ly.unit_size};
      ASSERT_EQ(brellan_log_pipe_init(&pipe, &rig->e_, nullptr, &f, 3), 0);
      pipe_up = true;
      const_cast<qor_log_pipe_ops *>(brellan_log_pipe_ops(&pipe))->read_eb = &Stack::ReadEb;
      ReadCtx() = rig;
      qor_log_channel ch{};
      ch.pipe = &pipe;
      ch.ops = brellan_log_pipe_ops(&pipe);
      ch.geo.eb_count = uint16_t(rig->EbCount());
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
      info.capacity_sectors = kLbas;
      info.log_id = 1;
      info.fast_rescan = fast_rescan;
      ASSERT_EQ(qor_log_create(&log, "data", &ch, rows.data(), &info, nullptr), 0);
      log_up = true;
      rig->s_.log.ctx = &log;
      rig->s_.log.open_append_eb = qor_log_open_append_eb;
      const_cast<qor_log_pipe_ops *>(brellan_log_pipe_ops(&pipe))->set_client_state(&pipe, QOR_CLIENT_ATTACHING);
      ASSERT_EQ(qor_mdtree_create(&md, &log, kLbas, kLbas), 0);
      qor_mdtree_set_release(md, qor_log_release_extent, &log);
      ASSERT_EQ(qor_log_channel_pages(&log, &pages), 0);
    }
    static RescanRig *&ReadCtx() {
      static RescanRig *r = nullptr;
      return r;
    }
    static int ReadEb(void *, uint16_t eb, uint32_t off, void *buf, uint32_t len) {
      return brellan_read_sync(&ReadCtx()->e_, brellan_addr_make(eb, off), buf, len, REQ_NO_RETRY);
    }
    static int ReadOpener(void *, uint16_t eb, qor_eb_opener *out) {
      std::vector<uint8_t> area(2 * kPageLogical);
      int rc = ReadEb(nullptr, eb, 0, area.data(), 2 * kPageLogical);
      if (rc) return rc;
      memcpy(out, &area[kChunkData], sizeof(*out));
      return 0;
    }
    void AttachFromMedia() {
      qor_eb_opener_source src{};
      src.read_opener = &Stack::ReadOpener;
      qor_log_info slots[4];
      uint8_t unsupported = 0;
      ASSERT_EQ(qor_log_read_eb_headers(&log.lebs, &src, slots, 4, &unsupported), 0);
      ASSERT_EQ(qor_log_attach_relink(&log), 0);
    }
    // A new log: every EB erased, the first append EB opened (its opener
    // names `under_reclaim` as the EB a reclaim is erasing).
    void NewLog(uint16_t under_reclaim = QOR_LEB_NONE) {
      qor_log_lebs *l = &log.lebs;
      log.eb_under_reclaim = under_reclaim;
      for (uint32_t e = l->first_eb; e < (uint32_t)l->first_eb + l->eb_count; e++) {
        l->lebs[e].func_state = QOR_LEB_FUNC_ERASED;
        l->lebs[e].proc_state = QOR_LEB_PROC_NORMAL;
      }
      ASSERT_EQ(qor_log_attach_relink(&log), 0);
      ASSERT_EQ(qor_log_attach_link_erased(&log), 0);
      uint64_t ap = 0;
      uint32_t len = 0;
      uint8_t *opener = rig->Bytes(log.lebs.layout.opener_area);
      ASSERT_EQ(qor_log_open_append_eb(&log, &ap, opener, &len), 0);
      rig->AppendAt((uint16_t)(ap >> 32));
      Done d;
      rig->Raw(&d, opener, len);
      ASSERT_TRUE(Wait({&d}));
      ASSERT_EQ(d.status.load(), 0);
      ASSERT_EQ(qor_log_vbm_create(&log.lebs), 0);
      ASSERT_EQ(qor_mdtree_attach_roots(md), 0);
    }
    // Entries appended through the channel, all queued before the first is
    // waited for.
    void Append(const std::vector<LogEntry> &entries) {
      std::atomic<int> done{0}, failed{0};
      struct Cookie {
        std::atomic<int> *done, *failed;
      } cookie{&done, &failed};
      std::vector<std::vector<uint8_t>> units;
      for (const LogEntry &e : entries) {
        if (!e.trim) {
          for (uint32_t k = 0; k < e.len; k++) units.push_back(SectorBytes(e.lba + k, e.seed));
          continue;
        }
        // A trim note: entry count at 10, entries of {sectors, first
        // sector, position 0 = the note's own} from 16 (offsets in the
        // unit, whose first 8 bytes are the packet header).
        std::vector<uint8_t> b(kSector, 0);
        const uint16_t one = 1;
        const uint64_t n = e.len, lba = e.lba, pos = 0;
        memcpy(&b[2], &one, 2);
        memcpy(&b[8], &n, 8);
        memcpy(&b[16], &lba, 8);
        memcpy(&b[24], &pos, 8);
        units.push_back(b);
      }
      size_t u = 0;
      auto cb = [](void *c, int st) {
        Cookie *k = static_cast<Cookie *>(c);
        if (st) k->failed->fetch_add(1);
        k->done->fetch_add(1);
      };
      for (const LogEntry &e : entries) {
        if (e.trim) {
          ASSERT_EQ(qor_log_channel_append(&log.channel, 0xA0, QOR_SYS_LBA_TRIM_NOTE, units[u++].data(), kSector, cb,
                                           &cookie),
                    0);
          continue;
        }
        for (uint32_t k = 0; k < e.len; k++)
          ASSERT_EQ(qor_log_channel_append(&log.channel, 0x90, e.lba + k, units[u++].data(), kSector, cb, &cookie), 0);
      }
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (done.load() < (int)units.size() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ASSERT_EQ(done.load(), (int)units.size());
      ASSERT_EQ(failed.load(), 0);
    }
    qor_rescan_target Target(uint32_t flags, int64_t rmap_mib, int64_t rsort_mib) {
      qor_rescan_target t{};
      t.log = &log;
      t.md = md;
      t.pages = &pages;
      t.name = "wyc3";
      t.flags = flags;
      t.rmap_limit_mib = rmap_mib;
      t.rsort_limit_mib = rsort_mib;
      t.sector_count = kLbas;
      // The log under test stays where it is: no append point moves.
      t.place_append_point = [](void *, int, uint16_t, uint32_t *size) {
        *size = kEbBytes;
        return 0;
      };
      return t;
    }
    Snapshot Snap() {
      Snapshot s;
      qor_mdtree_enum_ops ops{};
      ops.on_data_range = [](uint64_t base, uint64_t len, void *ctx, uint64_t addr, qor_lrbtree_extent *) {
        static_cast<std::vector<Extent> *>(ctx)->push_back({base, len, addr});
        return 0;
      };
      EXPECT_EQ(qor_mdtree_enumerate(md, 0, kLbas, &ops, &s.extents, QOR_MDTREE_ENUM_MERGE), 0);
      qor_log_lebs &l = log.lebs;
      for (uint32_t e = l.first_eb; e < (uint32_t)l.first_eb + l.eb_count; e++) {
        auto &b = s.bits[(uint16_t)e];
        for (uint32_t u = 0; u < qor_log_eb_data_units(&l, (uint16_t)e); u++)
          b.push_back((uint8_t)qor_log_vbm_test(&l, (uint16_t)e, u));
        s.valid[(uint16_t)e] = l.lebs[e].valid_units;
      }
      return s;
    }
    // Every mapped sector, read from the media at its log address, carries
    // the bytes its last write gave it.
    void ExpectSectorsReadBack(const std::map<uint64_t, uint32_t> &want) {
      std::map<uint64_t, uint64_t> where;
      for (auto &[base, len, addr] : Snap().extents)
        for (uint64_t k = 0; k < len; k++) where[base + k] = addr + k;
      ASSERT_EQ(where.size(), want.size());
      const qor_log_layout &ly = log.lebs.layout;
      std::vector<uint8_t> buf(ly.unit_size);
      for (auto &[lba, seed] : want) {
        auto it = where.find(lba);
        ASSERT_NE(it, where.end()) << "sector " << lba << " lost";
        const uint64_t rel = it->second - 16;
        const uint16_t eb = (uint16_t)(rel / log.stride);
        const uint32_t unit = (uint32_t)(rel % log.stride);
        // Raw reads are of whole pages.
        const uint32_t off = ly.opener_area + unit * ly.unit_size, first = off / kPageLogical * kPageLogical;
        const uint32_t pages = (off - first + ly.unit_size + kPageLogical - 1) / kPageLogical;
        std::vector<uint8_t> raw(pages * kPageLogical);
        ASSERT_EQ(ReadEb(nullptr, eb, first, raw.data(), (uint32_t)raw.size()), 0);
        memcpy(buf.data(), &raw[off - first], ly.unit_size);
        qor_packet_header h;
        memcpy(&h, buf.data(), sizeof h);
        ASSERT_EQ(qor_packet_addr(&h), lba);
        ASSERT_EQ(std::vector<uint8_t>(buf.begin() + 8, buf.end()), SectorBytes(lba, seed)) << "sector " << lba;
      }
    }
  };

  static std::vector<uint8_t> SectorBytes(uint64_t lba, uint32_t seed) {
    std::vector<uint8_t> b(kSector);
    for (uint32_t i = 0; i < kSector; i++) b[i] = uint8_t(lba * 131 + seed * 17 + i);
    return b;
  }

  void SetUp() override {
    card_dir_ = root_.dir();
    PipelineRig::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(brellan_req_engine_alloc_ioc(&e_), 0);
    // The log hands its grid (opener area, footer area, units) to the issue
    // path, as the card's data pipe does in the driver: appends then leave
    // every EB's footer area free.
    e_.hooks.set_layout = [](void *x, uint32_t h, uint32_t f, uint32_t sector, uint32_t unit) {
      PipelineRig *t = static_cast<PipelineRig *>(static_cast<ModelPipe *>(x));
      return brellan_issue_set_layout(&t->s_, h, f, sector, unit);
    };
    // This rig's media positions are bytes of whole pages, and a page is not
    // a whole number of log units (the driver's packet pages are): a page
    // the flush deadline pads while a workload is still being appended
    // would move the next units off the log's grid. The card is taken to
    // flush its write buffer on power loss, so no deadline pads a page;
    // pages are still written as they fill, and what the buffer holds at
    // the rig's stop still reaches the NAND (the tests read their last
    // sectors back).
    e_.geo.powercut_flush = 1;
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
  void Restart() {
    TearDown();
    buffers_.clear();
    SetUp();
  }

  // Writes of 1..8 sectors with overwrites and trim notes over a hot set;
  // `want` is what a per-sector replay leaves (lba -> seed).
  void WriteWorkload(Stack &a, uint32_t seed, std::map<uint64_t, uint32_t> *want) {
    ASSERT_NO_FATAL_FAILURE(a.Create());
    ASSERT_NO_FATAL_FAILURE(a.NewLog());
    std::mt19937 rng(seed);
    uint32_t gen = 1;
    for (int batch = 0; batch < 6; batch++) {
      std::vector<LogEntry> entries;
      for (int i = 0; i < 40; i++) {
        LogEntry e{};
        e.lba = rng() % 400;
        if (rng() % 10 == 0) {
          e.trim = true;
          e.len = 1 + rng() % 30;
        } else {
          e.len = 1 + rng() % 8;
          e.seed = gen++;
        }
        entries.push_back(e);
      }
      ASSERT_NO_FATAL_FAILURE(a.Append(entries));
      for (const LogEntry &e : entries)
        for (uint32_t k = 0; k < e.len; k++) {
          if (e.trim)
            want->erase(e.lba + k);
          else
            (*want)[e.lba + k] = e.seed;
        }
    }
  }

  rux_test::temp_root root_{"rescan-card"};
  bool obj_up_ = false;
};


}  // namespace rescantest
