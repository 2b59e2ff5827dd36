// The request engine over a small NAND array kept in the test: erases set
// an EB to 0xFF, page programs store whole pages (a page programmed twice
// without an erase fails with -EIO, as on flash), reads return the stored
// bytes. Submission dispatches and completes in the submitter's thread
// (tests/pipeline/pipeline_fixture.h), so the synchronous operations run
// end to end through the pool, validation, dispatch and completion.
//
// Per-EB failure answers let a test make reads of an EB fail (status,
// failure mask and, with a per-chip status area, the chip's counts 7 and
// 3) and see the flags each read carried. `issues` counts every request
// that reached the issue table.
#pragma once

#include <cstring>
#include <vector>

#include "../pipeline/pipeline_fixture.h"
#include "kernel/brellan/engine/brellan_sync_ops.h"
#include "kernel/port/shim/kqor_mem.h"
#include "kernel/port/shim/kscatter.h"

class NandPipe : public Pipe {
 public:
  void SetUp() override {
    Pipe::SetUp();
    Up();
    me_ = this;
    media_.assign(size_t(kEbs) * kPages * kPageBytes, 0xFF);
    programmed_.assign(size_t(kEbs) * kPages, false);
    for (int t = 0; t < BRELLAN_REQ_TYPE_COUNT; t++) e_.issue[t] = &NandPipe::Issue;
    e_.hooks.service_issue_only = [](void *c) {
      NandPipe *s = static_cast<NandPipe *>(static_cast<Pipe *>(c));
      brellan_dispatch_pipeline(&s->e_, 0, nullptr);
      s->CompleteAll();
    };
    brellan_sync_set_card_ops(nullptr);
  }

  uint8_t *Page(uint16_t eb, uint32_t page) { return &media_[(size_t(eb) * kPages + page) * kPageBytes]; }

  // Makes every read of `eb` complete with `status` and chip `chip` set in
  // its failure mask (status 0: reads of the EB succeed again).
  void FailReads(uint16_t eb, int status, uint32_t chip) {
    fail_eb_ = eb;
    fail_status_ = status;
    fail_chip_ = chip;
  }

  std::vector<uint64_t> read_flags;  // flags of every read, in order
  uint32_t erases = 0, programs = 0, reads = 0, issues = 0;

 private:
  // Walks the request's list, calling fn(host pointer, length) per piece.
  template <class F>
  static void Pieces(brellan_request *r, F fn) {
    if (!r->sgl) return;
    for (uint32_t i = 0; i < r->sgl->num_vecs; i++) {
      const kqor_sgl_vec &v = r->sgl->vecs[i];
      fn(static_cast<uint8_t *>(kqor_page_address(v.page)) + v.offset, v.length);
    }
  }

  static int Issue(brellan_req_engine *, brellan_request *r) {
    NandPipe *s = me_;
    s->issues++;
    const uint16_t eb = brellan_addr_eb(r->addr);
    const uint32_t off = brellan_addr_offset(r->addr);
    if (eb >= kEbs) {
      r->status = -EIO;
      return 0;
    }
    switch (r->type) {
      case BRELLAN_REQ_ERASE:
        s->erases++;
        std::memset(s->Page(eb, 0), 0xFF, size_t(kPages) * kPageBytes);
        for (uint32_t p = 0; p < kPages; p++) s->programmed_[size_t(eb) * kPages + p] = false;
        break;
      case BRELLAN_REQ_PAGE_PROGRAM: {
        s->programs++;
        const uint32_t first = off / kPageBytes, pages = r->length / kPageBytes;
        for (uint32_t p = first; p < first + pages && p < kPages; p++) {
          if (s->programmed_[size_t(eb) * kPages + p]) r->status = -EIO;
          s->programmed_[size_t(eb) * kPages + p] = true;
        }
        if (r->status) break;
        size_t at = size_t(eb) * kPages * kPageBytes + off;
        Pieces(r, [&](uint8_t *p, uint32_t n) {
          if (at + n <= s->media_.size()) std::memcpy(&s->media_[at], p, n);
          at += n;
        });
        break;
      }
      case BRELLAN_REQ_READ: {
        s->reads++;
        s->read_flags.push_back(r->flags);
        size_t at = size_t(eb) * kPages * kPageBytes + off;
        Pieces(r, [&](uint8_t *p, uint32_t n) {
          if (at + n <= s->media_.size()) std::memcpy(p, &s->media_[at], n);
          at += n;
        });
        if (eb == s->fail_eb_ && s->fail_status_) {
          r->status = s->fail_status_;
          r->fail_mask[s->fail_chip_ / 8] |= uint8_t(1u << (s->fail_chip_ % 8));
          // A per-chip status area gets the failed chip's counts.
          if (auto *area = static_cast<uint32_t *>(r->result_area)) {
            area[2 + s->fail_chip_] += 7;
            area[482 + s->fail_chip_] += 3;
          }
        }
        break;
      }
      default:
        break;
    }
    return 0;
  }

  static inline NandPipe *me_ = nullptr;
  std::vector<uint8_t> media_;
  std::vector<bool> programmed_;
  uint16_t fail_eb_ = 0xFFFF;
  int fail_status_ = 0;
  uint32_t fail_chip_ = 0;
};
