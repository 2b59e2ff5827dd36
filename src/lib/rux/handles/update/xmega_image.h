// XMEGA image containers and their programming, direct or relayed.
//
// A container is little-endian u32 fields: format (1), one unused word,
// the segment count (1-9), then per segment {type, offset of its data from
// the container's start, length}. Types: 1 application flash (0x800000),
// 2 boot section (0x820000), 3 user signature row (0x8E0400), 4 fuses
// (0x8F0020); other types are skipped. At least one fuse segment is needed.
//
// xmega_validate checks the whole container before anything is sent: its
// size (more than 131 bytes), format and count, every segment's data inside
// the container (64-bit sums, so no offset can wrap) and every known
// segment within its target memory. It answers the segments in programming
// order: the first fuse segment swapped with the first entry, so fuses are
// written and the chip erased before any page.
//
// xmega_program_image programs a valid container: directly over the PDI
// channel (no relay route), or relayed by the board microcontroller at
// `relay` over the board link (opened here with discovery; pages go as
// 64-byte pieces with request 18, fuses and erases as operations of
// request 19, and the relayed run ends with operation 3). A container that
// fails validation changes nothing on the chip. 0 or -1, with one line on
// standard error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/rux/handles/update/board_link.h"
#include "lib/rux/handles/update/pdi.h"
#include "lib/rux/handles/update/progress.h"
#include "lib/rux/handles/update/reg_port.h"

namespace rux {

constexpr uint32_t kXmegaFormat = 1, kXmegaMaxSegments = 9;
constexpr size_t kXmegaMinBytes = 132;
constexpr uint32_t kXmegaApp = 1, kXmegaBoot = 2, kXmegaUserSig = 3, kXmegaFuses = 4;

// Relayed operations (request 19, data {operation, value}).
constexpr uint8_t kRelayWriteFuse = 0, kRelayEraseChip = 1, kRelayEnter = 2, kRelayEnd = 3, kRelayNvmCommand = 4;

struct xmega_segment {
  uint32_t type;
  uint32_t offset;
  uint32_t length;
};

// 0 with the segments in programming order, or -1 with the reason.
int xmega_validate(const uint8_t *image, size_t length, std::vector<xmega_segment> &order, std::string &why);

struct xmega_options {
  pdi_options pdi;
  link_options link;
  uint32_t relay_settle_ms = 100;  // after the relayed erases
};

int xmega_program_image(reg_port &port, const link_route *relay, const uint8_t *image, size_t length,
                        const rux_progress_t *progress, uint32_t interval_ms, const xmega_options &options = {});

}  // namespace rux
