// Register writes and channel dumps for the control plane.
#include "kernel/brellan/card/brellan_card_services.h"

#include "kernel/brellan/card/brellan_card.h"
#include "kernel/brellan/card/brellan_channel.h"
#include "kernel/brellan/csr/brellan_csr.h"
#include "kernel/brellan/engine/brellan_sync_ll.h"

void brellan_card_write_register(brellan_pipeline *pl, uint32_t offset, uint32_t value) {
  if (pl->csr.ctrl == nullptr) return;
  brellan_ctrl_write(&pl->csr, offset, value);
}

// brellan_channel_dump is a replaceable function pointer, so a table entry holding its value would
// go on calling the old routine after a replacement; this wrapper reads the pointer at each call.
void brellan_card_channel_dump(brellan_pipeline *pl, const char *reason) {
  brellan_channel_dump(pl, reason);
}

int brellan_card_ll_request(brellan_pipeline *pl, brellan_ll_call *call) {
  return brellan_sync_ll_request(&pl->reqs, call);
}
