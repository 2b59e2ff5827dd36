// Programming an XMEGA from its image container, directly or relayed.
//
// xmega_program_image takes a container (mcu_image.h) and checks it whole
// before anything is sent: the container's own rules (mcu_parse_image) and
// every segment no larger than its target memory (128 KiB application,
// 8 KiB boot, 512-byte user signature row, 8 fuses). A container that fails
// changes nothing on the chip. Segments go in the parsed order (fuses and
// the chip erase first); types without a target are skipped.
//
// Without a relay route the chip is programmed over the PDI channel
// (pdi.h). With one, the board microcontroller at that route relays it: the
// board link is opened here with discovery, pages go as 64-byte pieces
// (request 18) cut from a 0xFF-filled copy, so the last piece never reads
// past its segment; fuses and erases go as operations of request 19, and
// the run ends with operation 3. 0 or -1, with one line on standard error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "lib/rux/handles/update/board_link.h"
#include "lib/rux/handles/update/mcu_image.h"
#include "lib/rux/handles/update/pdi.h"
#include "lib/rux/handles/update/progress.h"
#include "lib/rux/handles/update/reg_port.h"

namespace rux {

// Relayed operations (request 19, data {operation, value}).
constexpr uint8_t kRelayWriteFuse = 0, kRelayEraseChip = 1, kRelayEnter = 2, kRelayEnd = 3, kRelayNvmCommand = 4;

// 0 with `out` in programming order, or -1 with the reason: the
// container's rules and every segment within its target memory.
int xmega_check_image(const uint8_t *image, size_t length, mcu_image *out, std::string *why);

struct xmega_options {
  pdi_options pdi;
  link_options link;
  uint32_t relay_settle_ms = 100;  // after the relayed erases
};

int xmega_program_image(reg_port &port, const link_route *relay, const uint8_t *image, size_t length,
                        const rux_progress_t *progress, uint32_t interval_ms, const xmega_options &options = {});

}  // namespace rux
