#include "kernel/brellan/card/brellan_channel_bringup.h"

#include "kernel/brellan/board/brellan_identity.h"
#include "kernel/brellan/card/brellan_card.h"
#include "kernel/brellan/nand/brellan_bringup.h"

void brellan_nand_prom_from_identity(brellan_nand_prom *prom, const brellan_identity *id) {
  brellan_nand_prom_defaults(prom);
  // 0xFF / 0xFFFF: the record is absent. A board without a firmware
  // configuration leaves it 0, which bring-up refuses.
  prom->fw_config = id->nand_tunable19 == 0xFF ? 0u : id->nand_tunable19;
  // The dual-plane record is a flag: 0 forbids two-plane mode, 1 requires
  // it; without the record (2) it is allowed.
  prom->two_plane = id->nand_feature_switch;
  if (id->nand_tunable11 != 0xFFFF) prom->block_base = id->nand_tunable11;
  if (id->nand_tunable12 != 0xFFFF) prom->block_count = id->nand_tunable12;
  if (id->nand_timing_count > 0) prom->period_ps = id->nand_timing[0];
  if (id->nand_timing_count > 1) prom->phase_ps = id->nand_timing[1];
  if (id->nand_timing_count > 2) prom->drive = id->nand_timing[2];
}

int brellan_pipeline_channel_bringup(brellan_pipeline *pl) {
  brellan_nand *ch = &pl->nand;
  brellan_nand_prom_from_identity(&ch->prom, &pl->identity);
  ch->name = brellan_dev_name(pl->dev);
  ch->flags = &pl->flags;
  return brellan_reset_and_configure_channel(ch);
}
