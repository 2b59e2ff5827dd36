// The lifetime extender: a write-rate controller meant to slow writes when
// a card would wear out before its target date. It is started with the
// device and reports its configuration, but nothing sets its run flag, so
// its tick never asks for a throttle.
#pragma once

#include <cstdint>

struct norwyn_nand_device;

#define BRELLAN_LIFETIME_SAMPLES 480u
#define BRELLAN_LIFETIME_SHIFT 15u

void brellan_lifetime_init(norwyn_nand_device *dev);
void brellan_lifetime_free(norwyn_nand_device *dev);
// The request for throttle register A (0 unless running); the three
// outputs are 0 unless running.
uint32_t brellan_lifetime_poll(norwyn_nand_device *dev, uint64_t now, uint32_t *out_a, uint32_t *out_b,
                               uint32_t *out_c);
