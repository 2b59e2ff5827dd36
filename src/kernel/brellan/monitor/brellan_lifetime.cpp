/*
 * Sets up the lifetime extender's state at device start, frees its sample average and answers the
 * monitor tick with zeros. Init builds the average before it looks at the switch, so the free has
 * a matching init on a card with the extender off too.
 */
#include "kernel/brellan/monitor/brellan_lifetime.h"

#include "kernel/brellan/card/brellan_card.h"
#include "kernel/port/shim/kqor_log.h"

void brellan_lifetime_init(norwyn_nand_device *dev) {
  brellan_lifetime *lt = &dev->lifetime;
  brellan_fp_average_init(&lt->average, BRELLAN_LIFETIME_SAMPLES, BRELLAN_LIFETIME_SHIFT);
  lt->applied_request = 0;
  lt->last_time = 0;
  lt->last_written = 0;
  lt->run = 0;
  lt->active = 0;
  if (!lt->switches[0]) return;
  if (lt->lifespan_days && lt->endurance_gb) {
    kqor_print(KQOR_INFO_PREFIX "%s: Lifetime extender enabled\n", brellan_dev_name(dev));
    lt->active = 1;
    // Lifespan goes in as minutes and endurance as bytes, with 1 GB taken as 10^9: 1825 days
    // become 2628000 minutes.
    brellan_fp_slope_init(&lt->slope, 0, uint64_t(lt->lifespan_days) * 1440u, 0,
                          uint64_t(lt->endurance_gb) * 1000000000ull);
  } else {
    kqor_print(KQOR_INFO_PREFIX "%s: Lifetime extender disabled due to MID\n", brellan_dev_name(dev));
  }
}

void brellan_lifetime_free(norwyn_nand_device *dev) { brellan_fp_average_free(&dev->lifetime.average); }

uint32_t brellan_lifetime_poll(norwyn_nand_device *dev, uint64_t, uint32_t *out_a, uint32_t *out_b,
                               uint32_t *out_c) {
  if (out_a) *out_a = 0;
  if (out_b) *out_b = 0;
  if (out_c) *out_c = 0;
  // The rate comparison would run here; no part of the system sets the
  // run flag, so the extender never asks for a throttle.
  (void)dev;
  return 0;
}
