// The equalization sweep behind the read retry: a failed read steps
// through the sweep until the value the medium needs, which is then stored
// for its EB and bank so the next failed read of that bank starts from it;
// a medium no value reads exhausts the retry with the request's own values
// dropped.
#include <memory>
#include <vector>

#include "kernel/brellan/engine/brellan_phys_addr.h"
#include "../ring/ring_fixture.h"
#include "kernel/brellan/card/brellan_card.h"
#include "kernel/brellan/card/brellan_card_eq.h"
#include "kernel/brellan/eq/brellan_eq.h"
#include "kernel/brellan/eq/brellan_eq_retry.h"
#include "kernel/brellan/nand/brellan_nand.h"
#include "kernel/brellan/ring/brellan_retry.h"

namespace {

// The NAND channel's encoder reads a bank's values (the table's and a
// request's own) as registers of BRELLAN_NAND_PROBE_PADS bytes: the tables
// must use that layout.
static_assert(BRELLAN_EQ_PADS == BRELLAN_NAND_PROBE_PADS, "pads per register as the encoder reads them");
static_assert(BRELLAN_EQ_REGS == BRELLAN_NAND_EQ_REGS, "registers per bank as the encoder reads them");

// The medium: reads of (EB 3, bank 2) decode only with every equalization
// byte of that bank at `good`.
struct Medium {
  brellan_eq *eq = nullptr;
  int good = 0;
  bool any = true;  // false: no value decodes
  std::vector<int> tried;
  bool Decodes(const brellan_request *r) {
    if (!(r->flags & REQ_OWN_EQ) || !(r->eq_banks >> 2 & 1u)) return false;
    const int v = int8_t(r->eq_values[2 * BRELLAN_EQ_BANK_BYTES]);
    tried.push_back(v);
    for (uint32_t i = 0; i < BRELLAN_EQ_BANK_BYTES; i++)
      if (int8_t(r->eq_values[2 * BRELLAN_EQ_BANK_BYTES + i]) != v) return false;
    return any && v == good;
  }
};

class EqRetry : public RingTest {
 public:
  void SetUp() override {
    RingTest::SetUp();
    brellan_eq_limits cfg{};
    cfg.regs = 4;
    cfg.min_value = -30;
    cfg.max_value = 20;
    cfg.retry_min = -24;
    cfg.retry_max = 12;
    cfg.retry_step = 2;
    brellan_eq_init(&eq_, "wyc0", 4, 16, &cfg, nullptr);
    brellan_eq_prom p{};
    ASSERT_EQ(brellan_eq_setup(&eq_, &p, 39), 0);
    medium_.eq = &eq_;
    ASSERT_EQ(brellan_rr_init(&rr_, &e_, 16, 4, 4), 0);
    rr_.enabled = false;  // equalization steps only
    rr_.ops.ctx = &medium_;
    rr_.ops.eq_start = [](void *x, brellan_rr_entry *en, brellan_request *r) {
      return brellan_eq_rr_start(static_cast<Medium *>(x)->eq, en, r);
    };
    rr_.ops.eq_step = [](void *x, brellan_rr_entry *en, brellan_request *r) {
      return brellan_eq_rr_step(static_cast<Medium *>(x)->eq, en, r);
    };
    rr_.ops.eq_success = [](void *x, brellan_rr_entry *en, brellan_request *r) {
      brellan_eq_rr_success(static_cast<Medium *>(x)->eq, en, r);
    };
    rr_.ops.reissue = [](void *, brellan_request *) { return 0; };
  }
  void TearDown() override {
    brellan_rr_destroy(&rr_);
    brellan_eq_destroy(&eq_);
    RingTest::TearDown();
  }
  // A read of EB 3, page 6 (bank 2) that failed: retried until it decodes
  // (0) or the retry is exhausted (-1024); `reads` counts the re-reads.
  int Read(brellan_request *r, int *reads) {
    *r = brellan_request{};
    r->retry_addr = brellan_phys_addr(3, 6, 0);
    r->length = 4096;
    r->status = -1024;
    *reads = 0;
    for (int step = 0; step < 64; step++) {
      if (brellan_rr_retry(&rr_, r) == 1) return r->status;
      ++*reads;
      if (medium_.Decodes(r)) {
        r->status = 0;
        brellan_rr_done(&rr_, r);
        return 0;
      }
      r->status = -1024;
    }
    return -1;
  }
  brellan_eq eq_{};
  brellan_rr rr_{};
  Medium medium_;
};

TEST_F(EqRetry, SweepFindsTheValueAndTheNextReadStartsFromIt) {
  medium_.good = -10;
  auto *r = new brellan_request;
  int reads = 0;
  ASSERT_EQ(Read(r, &reads), 0);
  // Attempt 0 (stored values 0), then -6, -8, -4, -10.
  EXPECT_EQ(medium_.tried, (std::vector<int>{0, -6, -8, -4, -10}));
  EXPECT_EQ(reads, 5);
  EXPECT_FALSE(r->flags & REQ_OWN_EQ);
  EXPECT_EQ(r->eq_banks, 0u);
  uint8_t v[BRELLAN_EQ_BANK_BYTES];
  ASSERT_TRUE(brellan_eq_bank_values(&eq_, 3, 2, v));
  for (uint8_t b : v) ASSERT_EQ(int8_t(b), -10);
  ASSERT_TRUE(brellan_eq_bank_values(&eq_, 3, 1, v));
  EXPECT_EQ(v[0], 0u);  // other banks keep theirs
  // The next failed read of the bank decodes with the stored values at once.
  medium_.tried.clear();
  ASSERT_EQ(Read(r, &reads), 0);
  EXPECT_EQ(medium_.tried, (std::vector<int>{-10}));
  EXPECT_EQ(rr_.stats.eq_starts, 2u);
  delete r;
}

TEST_F(EqRetry, NoValueDecodesTheSweepIsExhausted) {
  medium_.any = false;
  auto *r = new brellan_request;
  int reads = 0;
  EXPECT_EQ(Read(r, &reads), -1024);
  EXPECT_EQ(reads, 20);  // attempts 0 .. 19
  EXPECT_EQ(medium_.tried.size(), 20u);
  EXPECT_FALSE(r->flags & REQ_OWN_EQ);
  EXPECT_EQ(r->eq_banks, 0u);
  EXPECT_EQ(r->retry_state, nullptr);
  EXPECT_EQ(rr_.stats.exhausted, 1u);
  EXPECT_EQ(LogCount("read failed"), 1u);
  uint8_t v[BRELLAN_EQ_BANK_BYTES];
  ASSERT_TRUE(brellan_eq_bank_values(&eq_, 3, 2, v));
  EXPECT_EQ(v[0], 0u);  // nothing recorded
  delete r;
}

// The pipeline's read retry takes its equalization slots from card
// management: they sweep the pipeline's own tables while dynamic
// equalization is on, and leave the retry to its other steps otherwise.
TEST_F(EqRetry, PipelineSlotsSweepOnlyWithDynamicEqualization) {
  auto pl = std::make_unique<brellan_pipeline>();
  brellan_card_eq_retry_ops(&rr_.ops);
  rr_.ops.ctx = pl.get();
  medium_.good = -8;
  struct Case {
    const char *name;
    bool with_eq, dynamic;
    int status;
    std::vector<int> tried;
  } cases[] = {
      {"no equalization object", false, true, -1024, {}},
      {"dynamic equalization off", true, false, -1024, {}},
      {"dynamic equalization on", true, true, 0, {0, -6, -8}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    pl->eq = c.with_eq ? &eq_ : nullptr;
    eq_.dynamic = c.dynamic;
    medium_.tried.clear();
    auto r = std::make_unique<brellan_request>();
    int reads = 0;
    EXPECT_EQ(Read(r.get(), &reads), c.status);
    EXPECT_EQ(medium_.tried, c.tried);
    EXPECT_FALSE(r->flags & REQ_OWN_EQ);
  }
  // What the sweep found is the pipeline's value for the EB and bank now.
  uint8_t v[BRELLAN_EQ_BANK_BYTES];
  ASSERT_TRUE(brellan_eq_bank_values(&eq_, 3, 2, v));
  for (uint8_t b : v) ASSERT_EQ(int8_t(b), -8);
}

}  // namespace
