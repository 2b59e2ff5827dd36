// A decoder over a bare request engine: registers through the decoder's
// ops (reads from a table, writes logged), the engine's read ring filled by
// hand, uniform pages, and the card model's check-byte records as the
// syndrome source.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "cardsim/coding/checkbytes.h"
#include "kernel/brellan/ecc/brellan_ecc.h"
#include "kernel/brellan/engine/brellan_engine.h"
#include "kernel/brellan/engine/brellan_phys_addr.h"
#include "platform/klog.h"

// Page layout of the tests: 4 chunks of 896 data bytes (960 with their
// check bytes) per page; 2 banks x 2 planes x 5 pads (data pads 0-3, header
// pad 4); 1,920 bytes per plane, one byte per data pad per row.
constexpr uint32_t kChunkData = 896, kChunkBytes = 960, kPageBytes = 4 * kChunkData, kPages = 64;

// The physical address of logical byte `offset` of an EB of these pages
// (offset on a chunk boundary): its page and the chunk's NAND offset.
inline uint64_t test_phys(uint16_t eb, uint32_t offset) {
  return brellan_phys_addr(eb, uint16_t(offset / kPageBytes), offset % kPageBytes / kChunkData * kChunkBytes);
}

inline brellan_ecc_layout test_layout() {
  brellan_ecc_layout l = {};
  l.banks = 2;
  l.planes = 2;
  l.pads = 5;
  l.plane_bytes = 1920;
  l.chunk_data_bytes = kChunkData;
  l.chunk_bytes = kChunkBytes;
  for (uint32_t b = 0; b < BRELLAN_MAX_BANKS; b++) {
    l.data_pads[b] = 0xF;
    l.header_pad[b] = 4;
  }
  return l;
}

struct EccBench {
  explicit EccBench(const cardsim::EccParams &p, const brellan_ecc_layout &layout = test_layout(),
                    uint32_t threshold = 0)
      : code(p), e(new brellan_req_engine()) {
    regs[BRELLAN_ECC_REG_MODE] = p.mode;
    regs[BRELLAN_ECC_REG_LENGTHS] = (p.code_bits << 16) | p.data_bits;
    regs[BRELLAN_ECC_REG_LIMITS] = p.t | (p.limit2 << 16);
    regs[BRELLAN_ECC_REG_POLY] = p.poly;
    e->env.name = "wyc7";
    e->geo.banks = layout.banks;
    e->geo.ecc_chunk_bytes = kChunkData;
    e->media_ctx = this;
    e->media.eb_capacity = [](void *, uint16_t) { return kPageBytes * kPages; };
    e->media.pos_to_page = [](void *, uint16_t, uint32_t off, uint16_t *page, uint32_t *in_page) {
      *page = uint16_t(off / kPageBytes);
      *in_page = off % kPageBytes;
    };
    e->media.page_len = [](void *, uint16_t, uint16_t) { return kPageBytes; };
    e->media.page_start = [](void *, uint16_t, uint16_t page) { return uint32_t(page) * kPageBytes; };
    e->hooks.ctx = this;
    e->hooks.fail_channel = [](void *c, int quiet) {
      auto *b = static_cast<EccBench *>(c);
      b->channel_failures++;
      b->quiet = quiet;
    };
    brellan_ecc_ops ops = {};
    ops.ctx = this;
    ops.ctrl_read = [](void *c, uint32_t reg) { return static_cast<EccBench *>(c)->regs[reg]; };
    ops.ctrl_write = [](void *c, uint32_t reg, uint32_t v) {
      static_cast<EccBench *>(c)->writes.emplace_back(reg, v);
    };
    ops.high_corrections = [](void *c, uint16_t eb, uint32_t k) {
      static_cast<EccBench *>(c)->high.emplace_back(eb, k);
    };
    d.layout = layout;
    d.report_threshold = threshold;
    init_rc = brellan_ecc_decoder_init(&d, e.get(), nullptr, &ops);
    mark = platform_klog_mark();
  }
  ~EccBench() {
    brellan_ecc_decoder_free(&d);
    for (brellan_request *r : reqs) delete r;
  }

  // A read of `chunks` chunks from chunk id `first`, at logical byte `offset`
  // of `eb` (its report_addr the physical form of that), put in
  // the engine's read ring.
  brellan_request *Read(uint32_t first, uint32_t chunks, uint16_t eb, uint32_t offset, uint64_t flags = 0) {
    auto *r = new brellan_request();
    r->type = BRELLAN_REQ_READ;
    r->flags = flags;
    r->chunk_first = first & 0xFFFFFF;
    r->chunk_last = (first + chunks) & 0xFFFFFF;
    r->report_addr = test_phys(eb, offset);
    for (uint32_t &s : r->retry_step) s = BRELLAN_NO_RETRY_STEP;
    e->read_ring[e->read_head++ % BRELLAN_READ_RING_SLOTS] = r;
    reqs.push_back(r);
    return r;
  }

  // The record of chunk `id` with errors at the positions, handed over as
  // the completion service would.
  void Event(uint32_t id, const std::vector<uint32_t> &positions) {
    std::vector<uint32_t> words = code.record(id, positions);
    ASSERT_EQ(words.size() * 4, brellan_ecc_record_block_bytes(&d));
    writes.clear();
    brellan_ecc_record(&d, words.data(), uint32_t(words.size()));
  }

  // Positions written back by the last event; checks the strobe pattern
  // (value, then three 0s to the strobe) and the end of the event.
  std::vector<uint32_t> WrittenBack() {
    std::vector<uint32_t> out;
    EXPECT_EQ(writes.size() % 4, 0u);
    for (size_t i = 0; i + 3 < writes.size(); i += 4) {
      EXPECT_EQ(writes[i].first, BRELLAN_ECC_REG_POSITION);
      for (size_t s = 1; s <= 3; s++) EXPECT_EQ(writes[i + s], std::make_pair(BRELLAN_ECC_REG_STROBE, 0u));
      if (i + 4 == writes.size())
        EXPECT_EQ(writes[i].second, BRELLAN_ECC_END_OF_EVENT) << "event not ended";
      else
        out.push_back(writes[i].second);
    }
    return out;
  }

  size_t LogCount(const char *needle) { return platform_klog_count_since(mark, needle); }

  cardsim::CheckbyteCode code;
  std::unique_ptr<brellan_req_engine> e;
  brellan_ecc d = {};
  int init_rc = 0;
  std::map<uint32_t, uint32_t> regs;
  std::vector<std::pair<uint32_t, uint32_t>> writes;
  std::vector<std::pair<uint16_t, uint32_t>> high;
  std::vector<brellan_request *> reqs;
  int channel_failures = 0, quiet = -1;
  uint64_t mark = 0;
};
