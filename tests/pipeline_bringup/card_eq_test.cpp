// The pipeline's read equalization as bring-up makes it, over a pipeline
// record of its own (no card): with the channel's dynamic equalization off
// it exists and changes nothing; with it on, the channel reads its values
// from the tables, the log pipe's reset slot reaches them through card
// management, and teardown takes the channel's source away first.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "kernel/brellan/card/brellan_card.h"
#include "kernel/brellan/card/brellan_card_eq.h"
#include "kernel/brellan/eq/brellan_eq.h"
#include "kernel/brellan/logpipe/brellan_log_pipe.h"
#include "kernel/port/shim/kqor_mem.h"

namespace {

constexpr uint32_t kBanks = 2, kEbs = 12;

struct PipelineRecord {
  // The record is zeroed as the driver allocates it.
  std::unique_ptr<uint8_t[]> bytes{new uint8_t[sizeof(brellan_pipeline)]()};
  brellan_pipeline *pl = reinterpret_cast<brellan_pipeline *>(bytes.get());
  explicit PipelineRecord(bool dynamic) {
    brellan_nand &ch = pl->nand;
    ch.banks = kBanks;
    ch.dyn_eq = dynamic;
    ch.ecc_strength = 40;
    ch.eq.regs = 4;
    ch.eq.value_mask = 0xFF;
    ch.eq.min_value = -50;
    ch.eq.max_value = 50;
    ch.eq.step = 1;
    ch.eq.sweep_min = -24;
    ch.eq.sweep_max = 12;
    ch.eq.sweep_step = 2;
    ch.eq.default_offset = -8;
    pl->reqs.geo.eb_count = kEbs;
    ch.ops.ctx = pl;  // as the channel's bring-up step leaves it
  }
  // The values the channel would program for (eb, bank); empty when it
  // has no source.
  std::vector<int8_t> ChannelValues(uint16_t eb, uint32_t bank) {
    std::vector<int8_t> v(BRELLAN_EQ_BANK_BYTES, 99);
    if (!pl->nand.ops.eq_values || !pl->nand.ops.eq_values(pl->nand.ops.ctx, eb, bank, reinterpret_cast<uint8_t *>(v.data())))
      return {};
    return v;
  }
};

std::vector<int8_t> Filled(int8_t v) { return std::vector<int8_t>(BRELLAN_EQ_BANK_BYTES, v); }

class CardEq : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { iqor_init_memory(); }
};

TEST_F(CardEq, WithoutDynamicEqualizationNothingIsProgrammed) {
  PipelineRecord r(false);
  ASSERT_EQ(brellan_card_eq_create(r.pl), 0);
  ASSERT_NE(r.pl->eq, nullptr);
  EXPECT_FALSE(r.pl->eq->dynamic);
  EXPECT_EQ(r.pl->eq->values, nullptr);
  EXPECT_EQ(r.pl->nand.ops.eq_values, nullptr);
  brellan_card_eq_reset(r.pl, 3);  // a reset of nothing
  brellan_card_eq_destroy(r.pl);
  EXPECT_EQ(r.pl->eq, nullptr);
  brellan_card_eq_destroy(r.pl);  // twice is harmless
}

TEST_F(CardEq, ChannelReadsTheTablesAndTheLogPipeResetsThem) {
  PipelineRecord r(true);
  ASSERT_EQ(brellan_card_eq_create(r.pl), 0);
  brellan_eq *eq = r.pl->eq;
  ASSERT_NE(eq, nullptr);
  ASSERT_TRUE(eq->dynamic);
  ASSERT_NE(eq->values, nullptr);
  EXPECT_EQ(eq->banks, kBanks);
  EXPECT_EQ(eq->ebs, kEbs);
  EXPECT_EQ(eq->cfg.default_offset, -8);
  // No PROM model: every base value is 0.
  EXPECT_EQ(r.ChannelValues(3, 1), Filled(0));
  EXPECT_TRUE(r.ChannelValues(kEbs, 0).empty()) << "past the block range";
  EXPECT_TRUE(r.ChannelValues(3, kBanks).empty()) << "past the banks";

  // The channel's bank cache is the equalization's.
  const brellan_nand_ops &o = r.pl->nand.ops;
  ASSERT_NE(o.eq_cache_store, nullptr);
  const std::vector<int8_t> sent = Filled(7);
  const auto *bytes = reinterpret_cast<const uint8_t *>(sent.data());
  EXPECT_FALSE(o.eq_cache_hit(o.ctx, 1, bytes));
  o.eq_cache_store(o.ctx, 1, bytes);
  EXPECT_TRUE(brellan_eq_bank_cache_hit(eq, 1, bytes));
  EXPECT_TRUE(o.eq_cache_hit(o.ctx, 1, bytes));
  EXPECT_FALSE(o.eq_cache_hit(o.ctx, 0, bytes));
  o.eq_cache_drop(o.ctx, 1);
  EXPECT_FALSE(brellan_eq_bank_cache_hit(eq, 1, bytes));

  brellan_eq_set_eb_default(eq, 3);
  brellan_eq_set_eb_default(eq, 4);
  EXPECT_EQ(r.ChannelValues(3, 0), Filled(-8));

  // The log's reset of a fresh EB, through the log pipe's table.
  brellan_log_pipe pipe;
  const brellan_packet_format format{4096, 512, 512, 4096};
  ASSERT_EQ(brellan_log_pipe_init(&pipe, &r.pl->reqs, nullptr, &format, 3), 0);
  EXPECT_EQ(brellan_log_pipe_ops(&pipe)->eq_reset, nullptr) << "nothing offered before card management";
  const brellan_log_pipe_card card{r.pl, brellan_card_eq_reset};
  brellan_log_pipe_set_card(&pipe, &card);
  const qor_log_pipe_ops *ops = brellan_log_pipe_ops(&pipe);
  ASSERT_NE(ops->eq_reset, nullptr);
  ops->eq_reset(&pipe, 3);
  EXPECT_EQ(r.ChannelValues(3, 0), Filled(0));
  EXPECT_EQ(r.ChannelValues(3, 1), Filled(0));
  EXPECT_EQ(r.ChannelValues(4, 1), Filled(-8)) << "only the EB named";
  brellan_log_pipe_destroy(&pipe);

  brellan_card_eq_destroy(r.pl);
  EXPECT_EQ(r.pl->eq, nullptr);
  EXPECT_EQ(r.pl->nand.ops.eq_values, nullptr) << "the channel loses its source with the tables";
  EXPECT_EQ(r.pl->nand.ops.eq_cache_hit, nullptr);
}

}  // namespace
