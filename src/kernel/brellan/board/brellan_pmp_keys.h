// Peripheral keys of a card whose identity PROMs, sensors and power
// figures sit behind its power management processors.
//
// Keys 0-6, 8 and 9 carry the behind-PMP flag; key 0 is the card's own
// link address (its flag is the monitor's sensor source setting). The
// processors above the card (nearest first) are asked for their 31-byte
// information records: a controller node with PROMs gives key 3 (its PROM
// 0) and keys 4-6 (PROMs 1-3 on the ports of its port mask), an adapter
// node key 1; status bits 13 and 14 give keys 8 (indicators) and 9 (power
// monitor; the indicators are then driven through that processor). Their
// firmware versions become the SMP versions.
#pragma once

#include <cstdint>

struct brellan_pipeline;

// Fills the master's keys; `records` (8 x 31 bytes, by route length)
// receives the information records read. Answers the nodes read.
int brellan_set_pmp_peripheral_keys(brellan_pipeline *master, uint8_t records[8][31]);
