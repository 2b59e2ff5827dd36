// The reserve space a proposed format would leave on a card.
//
// The figures are those of the device's live reserve: the card's usable
// packets per EB (an EB's bytes less its header and index overhead, in
// packets of one sector plus the sector overhead), the packets the
// manufacturer's health reserve leaves usable, and the write-reduction
// threshold of the proposed user data (its sectors plus, with a fast-rescan
// index, eight index bytes per sector rounded up to whole sectors). The
// reserve is how much of the spare between the
// threshold and the manufacturer's level the card's good packets still
// cover, in percent clamped to 0..100; a proposal whose threshold reaches
// the manufacturer's level leaves 0. Everything is 64-bit integer
// arithmetic (wider where products could overflow), so large cards get
// exact figures.
#pragma once

#include <cstdint>

#include "abi/control/control.h"

namespace rux {

struct format_reserve_input {
  const norwyn_ioctl_geometry_block_t *geometry = nullptr;
  uint32_t sector_size = 0;     // the size the count is reckoned in
  uint64_t sector_count = 0;    // proposed user sectors
  uint64_t eb_index_type = 1;   // 0 none, 1 fast rescan, 2 slow rescan
  // Good packets the card reports; 0 counts every usable packet as good.
  uint64_t good_packets = 0;
};

struct format_reserve_result {
  float percent = 0;            // 0..100, two decimals
  uint64_t status = 2;          // 2 none, 1 below the warning level, 0 enough
  uint64_t usable_packets = 0;  // every EB's usable packets
};

// False when the geometry gives no figures (no sector size, ECC chunk or EB
// bytes, or EBs too small for their headers).
bool format_reserve_compute(const format_reserve_input &in, format_reserve_result *out);

// A count of `requested`-byte sectors expressed in `current`-byte sectors
// (rounded down, at most UINT64_MAX); 0 when either size is 0.
uint64_t format_sectors_in(uint64_t count, uint32_t requested, uint32_t current);

}  // namespace rux
