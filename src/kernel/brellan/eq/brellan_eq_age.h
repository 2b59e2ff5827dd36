// Data age at the card's temperature as the equivalent age at 40 C
// (Arrhenius, activation energy 1.1 eV), and the retention interval of an
// EB for its erase count.
//
// Contract:
// - The temperature is the hottest NAND sensor, else the board sensor,
//   else the controller less 10 (0 = no reading); one outside 0 .. 100 C
//   is reported ("Unlikely temperature from card: %d C") and clamped.
// - The scaled age is factor x age / 1,000,000 in 64 bits, truncating; a
//   negative age gives 0.
// - The retention interval is whole days: the model's interval for the
//   EB's erase-count bucket, or 100 days without a retention table.
#pragma once

#include <cstdint>

#include "kernel/brellan/eq/brellan_eq.h"

#define BRELLAN_EQ_DEFAULT_RETENTION 8640000u  // 100 days
#define BRELLAN_EQ_ARRHENIUS_ENTRIES 101u

// Factor x 1,000,000 of a temperature 0 .. 100 C (the table's own rows).
uint32_t brellan_eq_arrhenius(uint32_t celsius);
// The card temperature as the model uses it (clamped to 0 .. 100).
int32_t brellan_eq_card_temperature(brellan_eq *eq);
uint64_t brellan_temperature_scaled_age(brellan_eq *eq, int32_t age);
uint32_t brellan_eq_retention_interval(brellan_eq *eq, uint32_t eb);
