// The update steps that program the board's XMEGAs, and the process-wide
// lock that serialises them.
//
// program_ctrl_pdi programs the controller board's XMEGA directly over the
// PDI channel and then pulses the board microcontroller's reset (0x84 bit
// 27 for 1 ms) and waits for it to come back. program_adapter_pdi opens the
// board link, finds the controller board's microcontroller (up to five
// lookups) and has it relay the image to the adapter's XMEGA, then resets
// the nodes on the host's path. Both validate the whole container before
// anything is sent (xmega_image.h).
//
// Both take the PDI lock for the whole run and release it on every path;
// pdi_lock_init must have run first (a second call does nothing). They
// answer 0 or -1 and leave a status word for the update: 0 success, 16 the
// board microcontroller could not be reached, 18 failure while programming.
// Messages go to standard error.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/rux/handles/update/progress.h"
#include "lib/rux/handles/update/reg_port.h"
#include "lib/rux/handles/update/xmega_image.h"

namespace rux {

constexpr int32_t kMcuStatusOk = 0, kMcuStatusUnreachable = 16, kMcuStatusFailed = 18;
constexpr uint32_t kResetControlRegister = 0x84, kMcuResetPulse = 0x8000000;

struct xmega_step_options {
  xmega_options image;
  uint32_t reset_settle_ms = 5000;  // after the controller board's reset pulse
  uint32_t find_tries = 5;
};

int pdi_lock_init();
void pdi_lock_fini();

int program_ctrl_pdi(reg_port &port, const uint8_t *image, size_t length, const rux_progress_t *progress,
                     int32_t *status, const xmega_step_options &options = {});
int program_adapter_pdi(reg_port &port, const uint8_t *image, size_t length, const rux_progress_t *progress,
                        int32_t *status, const xmega_step_options &options = {});

}  // namespace rux
