// Chips and dies of an EB's bytes: which die holds a data byte of a page,
// and whether a chip is its bank's header pad.
//
// A die index is (bank x planes + plane) x total pads + pad. Within a
// bank's page, data bytes are spread over the good chips of the bank's
// first-plane mask in turn: byte x of the first plane (x below the
// first-plane share) lies on the (x mod c)-th good chip, c being the number
// of good chips; the second plane continues from the share.
//
// Contract: no division by a chip count of 0 or a page size of 0: such a
// bank answers -EINVAL. The walk over pages is bounded by the pages per
// block.
#pragma once

#include <cstdint>

#include "kernel/log/eb/qor_eb_dev.h"

// ((chip / total pads) with bits 0..7 replaced by 1) when the chip is its
// bank's header pad, else 0.
uint32_t qor_eb_chip_is_header_pad(const struct qor_eb_dev *dev, uint16_t eb, uint32_t chip);

// Die index of byte n past the address. `replace_chip` (a pad number, or
// any value above 31 for none) is replaced by the bank's header pad;
// `count` (may be null) gets the byte's index on its chip. A negative
// result is -EINVAL.
int32_t qor_eb_addr_to_die(const struct qor_eb_dev *dev, uint64_t address, uint32_t n, uint32_t replace_chip,
                           uint32_t *count);
