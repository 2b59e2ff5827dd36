// Device initialisation with the NAND channel brought up over a model
// card: the model's profile and identity knobs reach the reasons that need
// the NAND ("unsupported NAND", "dual plane mode failed") through the
// channel's bring-up. The pipeline's own ring start is not built yet, so
// the pipeline init of these tests runs the bring-up over a transport it
// starts and stops itself, then answers as the data path does today.
#include <gtest/gtest.h>

#include <memory>

#include "../probe/probe_rig.h"
#include "kernel/brellan/card/brellan_channel_bringup.h"
#include "kernel/brellan/card/brellan_devinit.h"
#include "kernel/brellan/card/brellan_minimal.h"
#include "kernel/brellan/nand/brellan_bringup.h"
#include "kernel/brellan/ring/brellan_cmd_ring.h"
#include "kernel/brellan/ring/brellan_cring.h"
#include "kernel/brellan/ring/brellan_dma.h"
#include "kernel/port/shim/kqor_dma.h"

namespace {

struct outcome {
  int result = 1;
  uint32_t fw_config = 0, two_plane = 0, period = 0, banks = 0, pages_per_leb = 0;
};
outcome g_seen;

int bringup_init(brellan_pipeline *pl, norwyn_nand_device *dev) {
  auto e = std::make_unique<brellan_req_engine>();
  std::memset(static_cast<void *>(e.get()), 0, sizeof *e);
  norwyn_init_spin(&e->issue_lock, "qor_issue");
  norwyn_init_spin(&e->flush_lock, "qor_flush_compl");
  norwyn_init_spin(&e->queue_lock, "qor_orq");
  norwyn_init_spin(&e->res_lock, "qor_res");
  e->env.name = brellan_dev_name(dev);
  brellan_ring ring{};
  brellan_ring_windows win = brellan_ring_windows_of(pl->csr.bar, pl->csr.dma0, pl->csr.dma1);
  if (brellan_ring_init(&ring, e.get(), dev->pci_dev, &win) != 0) return -12;
  brellan_ring_install(&ring);
  brellan_dma_start(&ring);
  brellan_cring c{};
  brellan_cring_init(&c, &ring, pl->csr.ctrl, BRELLAN_MAX_BANKS, 8, 2);
  pl->nand.e = e.get();
  pl->nand.ops.ctx = &c;
  pl->nand.ops.service = [](void *x) { brellan_service_completion_ring(static_cast<brellan_cring *>(x)); };
  pl->nand.ops.bank_completed = [](void *x, uint32_t b) {
    return __atomic_load_n(&static_cast<brellan_cring *>(x)->bank_cmd_done[b], __ATOMIC_ACQUIRE);
  };
  const int rc = brellan_pipeline_channel_bringup(pl);
  g_seen = {rc, pl->nand.prom.fw_config, pl->nand.prom.two_plane, pl->nand.prom.period_ps, pl->nand.banks,
            pl->nand.pages_per_leb};
  brellan_dma_stop(&ring);
  brellan_cring_destroy(&c);
  brellan_ring_destroy(&ring);
  pl->nand.e = nullptr;
  pl->nand.ops = brellan_nand_ops{};
  brellan_nand_release(&pl->nand);
  return rc != 0 ? rc : -EOPNOTSUPP;  // the rest of the data path is not built
}

TEST(NandDeviceInit, ProfileKnobsReachTheNandReasons) {
  kqor_dma_install_coherent_ops();
  ParamGuard params;
  int (*saved_init)(brellan_pipeline *, norwyn_nand_device *) = brellan_datapath.pipeline_init;
  brellan_datapath.pipeline_init = bringup_init;
  struct Case {
    Settings card;
    int result;
    uint32_t reason;
    const char *says;
  } const cases[] = {
      // The model's default PROM carries the part's bus clock; a PROM whose
      // clock period is 0 carries none, and only firmware that does not
      // program the clock then brings the channel up.
      {{{"firmware.kind", "2"}, {"identity.clock_period_ps", "0"}}, 0, BRELLAN_REASON_CHANNEL,
       "General channel initialization failure. error code:-95"},
      {{{"identity.clock_period_ps", "0"}}, -1024, BRELLAN_REASON_NAND, "MINIMAL MODE DRIVER: unsupported NAND."},
      {{}, 0, BRELLAN_REASON_CHANNEL, "error code:-95"},
      {{{"firmware.kind", "2"}, {"nand.id", "11 22 33 44 55 00 00 00"}}, -1024, BRELLAN_REASON_NAND,
       "unknown NAND manufacturer ID 0x11."},
      {{{"firmware.kind", "2"}, {"identity.two_plane", "1"}}, -4, BRELLAN_REASON_DUAL_PLANE,
       "MINIMAL MODE DRIVER: dual plane mode failed."},
      {{{"firmware.kind", "2"}, {"identity.block_count", "9"}}, -22, BRELLAN_REASON_CHANNEL,
       "Block range num 9 less than minimum 10"},
      {{{"firmware.kind", "2"}, {"identity.fw_config", "3"}}, -4096, BRELLAN_REASON_HW_FAILURE,
       "Unsupported firmware configuration"},
  };
  for (const Case &c : cases) {
    g_seen = outcome{};
    Rig rig({c.card});
    ASSERT_EQ(rig.load(), 0) << rig.log();
    EXPECT_EQ(g_seen.result, c.result) << c.says << "\n" << rig.log();
    brellan_pci_control *ctl = rig.control(0);
    ASSERT_NE(ctl, nullptr);
    EXPECT_EQ(ctl->devices[0]->flags, c.reason) << c.says;
    EXPECT_GE(rig.said(c.says), 1u) << c.says << "\n" << rig.log();
    if (c.result == 0) {
      EXPECT_EQ(g_seen.fw_config, 1u);  // from the identity PROM
      EXPECT_EQ(g_seen.banks, 2u);
      EXPECT_EQ(g_seen.pages_per_leb, 128u);
    }
    rig.unload();
    expect_clean_stop();
  }
  brellan_datapath.pipeline_init = saved_init;
}

TEST(NandDeviceInit, IdentityRecordsBecomeChannelInputs) {
  brellan_identity id{};
  id.nand_feature_switch = 2;  // no dual-plane record
  id.nand_tunable19 = 0xFF;
  id.nand_tunable11 = id.nand_tunable12 = 0xFFFF;
  brellan_nand_prom prom;
  brellan_nand_prom_from_identity(&prom, &id);
  EXPECT_EQ(prom.fw_config, 0u);
  EXPECT_EQ(prom.two_plane, 2u);
  EXPECT_EQ(prom.block_base, 0u);
  EXPECT_EQ(prom.block_count, 0xFFFFu);
  EXPECT_EQ(prom.period_ps, 0u);
  id.nand_tunable19 = 2;
  id.nand_tunable11 = 7;
  id.nand_tunable12 = 100;
  id.nand_feature_switch = 0;
  id.nand_timing[0] = 13000;
  id.nand_timing[1] = 1750;
  id.nand_timing[2] = 4;
  id.nand_timing_count = 3;
  brellan_nand_prom_from_identity(&prom, &id);
  EXPECT_EQ(prom.fw_config, 2u);
  EXPECT_EQ(prom.block_base, 7u);
  EXPECT_EQ(prom.block_count, 100u);
  EXPECT_EQ(prom.two_plane, 0u);
  EXPECT_EQ(prom.period_ps, 13000u);
  EXPECT_EQ(prom.phase_ps, 1750u);
  EXPECT_EQ(prom.drive, 4u);
}

}  // namespace
