// Peripheral keys behind the power management processors; see
// brellan_pmp_keys.h.
#include "kernel/brellan/board/brellan_pmp_keys.h"

#include "kernel/brellan/board/brellan_vart.h"
#include "kernel/brellan/card/brellan_card.h"
#include "kernel/brellan/card/brellan_devinit.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/util/kqor_string.h"

namespace {

// Rebuilds a card's peripheral key table from what the power management processors above it
// report. Starting from the card's own link address, it shortens the route one element at a time,
// reads an information record at each stop, and stores the route under the keys that record
// supports. It needs the link's own address to be known already; without one it leaves flagged but
// invalid keys and answers 0.
constexpr uint32_t kBehindPmp = 1;
// Key 7 is not in this set, so it stays zeroed and invalid.
const int kPmpKeys[] = {0, 1, 2, 3, 4, 5, 6, 8, 9};

// Bytes 0 to 8 hold the route and byte 9 the index; bytes 12 to 15 are left alone because they
// carry the flag.
void set_route_key(brellan_pipeline *m, int key, const uint8_t *route9, uint8_t index) {
  uint8_t *k = m->peripheral_keys[key];
  kqor_memcpy(k, route9, 9);
  k[9] = index;
  m->peripheral_key_valid[key] = 1;
}

uint32_t get32(const uint8_t *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

int brellan_set_pmp_peripheral_keys(brellan_pipeline *m, uint8_t records[8][31]) {
  norwyn_nand_device *dev = m->dev;
  kqor_memset(m->peripheral_keys, 0, sizeof m->peripheral_keys);
  kqor_memset(m->peripheral_key_valid, 0, sizeof m->peripheral_key_valid);
  for (int key : kPmpKeys) {
    uint8_t *k = m->peripheral_keys[key];
    k[12] = uint8_t(kBehindPmp);
  }
  uint8_t own[9];
  if (!brellan_pmp_get_address(dev, own)) return 0;
  set_route_key(m, 0, own, 0);
  int nodes = 0;
  // An own route of 0 2 5 asks 0 2 first, then 0. A later node overwrites a key set by a nearer
  // one.
  for (int len = int(own[0]) - 1; len >= 1; len--) {
    uint8_t route[9] = {};
    route[0] = uint8_t(len);
    kqor_memcpy(route + 1, own + 1, size_t(len));
    vart_address node;
    kqor_memcpy(&node, route, sizeof node);
    uint8_t rec[31];
    // A node that does not answer is skipped and the walk goes on.
    if (brellan_pmp_read_info(dev, &node, rec) != 0) continue;
    nodes++;
    if (records) kqor_memcpy(records[len], rec, 31);
    uint8_t type = rec[1], proms = rec[12], ports = rec[14];
    uint32_t status = get32(rec + 3);
    if (type == 0) {
      if (proms != 0) {
        set_route_key(m, 3, route, 0);
        // PROM 0 is key 3, so at most three more remain for keys 4 to 6.
        uint32_t extra = uint32_t(proms - 1) < 3 ? uint32_t(proms - 1) : 3;
        for (uint32_t j = 0; j < extra; j++)
          if (ports & (1u << j)) set_route_key(m, int(4 + j), route, uint8_t(j + 1));
      }
      m->smp_versions[0] = 1;
      kqor_memcpy(m->smp_versions + 2, rec + 15, 8);
    } else if (type == 2) {
      if (proms != 0) set_route_key(m, 1, route, 0);
      m->smp_versions[1] = 1;
      kqor_memcpy(m->smp_versions + 10, rec + 15, 8);
    }
    if (status & (1u << 13)) set_route_key(m, 8, route, 0);
    if (status & (1u << 14)) set_route_key(m, 9, route, 0);
    if (status & (1u << 21)) kqor_info("%s: SMP Controller in BIST Mode\n", brellan_dev_name(dev));
  }
  // The flag stays on the keys that got a route.
  for (int key : kPmpKeys) m->peripheral_keys[key][12] = uint8_t(kBehindPmp);
  // Indicators behind a processor are set through its space 10.
  if (m->peripheral_key_valid[8]) kqor_memcpy(dev->led_route, m->peripheral_keys[8], 9);
  brellan_print_smp_versions(m);
  return nodes;
}
