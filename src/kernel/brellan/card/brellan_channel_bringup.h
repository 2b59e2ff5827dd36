// NAND channel bring-up of a pipeline from card management: the board
// identity's channel inputs, then the reset-and-configure of the channel.
//
// brellan_nand_prom_from_identity maps the identity records the channel
// needs (product configuration: the dual-plane flag, the restricted block
// range base and extent, the firmware configuration of tag 19; extended
// configuration NAND timing tags 3-5: clock period, phase and drive
// overrides) onto the
// channel's inputs, keeping the defaults of a board that says nothing.
// brellan_pipeline_channel_bringup runs the bring-up over the pipeline's
// command and completion rings (which must be running) and answers its
// result: device initialisation turns -1024 into "unsupported NAND" and -4
// into "dual plane mode failed".
#pragma once

#include <cstdint>

#include "kernel/brellan/nand/brellan_nand.h"

struct brellan_pipeline;
struct brellan_identity;

void brellan_nand_prom_from_identity(brellan_nand_prom *prom, const brellan_identity *id);
int brellan_pipeline_channel_bringup(brellan_pipeline *pl);
