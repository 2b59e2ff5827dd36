// Quiesce of a pipeline; see brellan_pipe_quiesce.h.
#include "kernel/brellan/pipeline/brellan_pipe_quiesce.h"

// Drains a pipeline by polling it through callbacks, and separately encodes the drop commands for
// leftover read bytes.
uint32_t brellan_quiesce_drop_words(uint32_t d, uint32_t s, uint32_t out[2]) {
  if (d == 0 || s == 0) return 0;
  const uint32_t small = ((d & 0xFFFu) / s) << 18 | BRELLAN_DEPKT_DROP_BASE | 8u;
  // For d = 5000 and s = 8 this carries 512 units and the value 8 (one whole 4 KiB block), while
  // small carries the other 904 bytes as 113 units.
  const uint32_t block = (4096u / s) << 18 | BRELLAN_DEPKT_DROP_BASE | ((d >> 9) & ~7u);
  if (d <= 4095) {
    out[0] = small;
    return 1;
  }
  out[0] = block;
  if (d % 4096 == 0) return 1;
  out[1] = small;
  return 2;
}

int brellan_pipeline_quiesce(const brellan_quiesce_ops *o, uint32_t rounds) {
  int rc = 0;
  for (uint32_t i = 0; !o->channel_bad(o->ctx) && o->busy(o->ctx); i++) {
    if (i >= rounds) return rc;
    o->sleep_ms(o->ctx, 1);
    rc = o->service(o->ctx);
  }
  // Also reached when the channel is bad, so drop still runs then.
  return o->drop ? o->drop(o->ctx) : 0;
}
