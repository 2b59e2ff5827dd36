// The check and program functions of the update components this build can
// program (one pair per line of update_programmers.def), and the option-ROM
// address check that the erase of the option ROM shares.
//
// nor_components.cpp: the controller image, a raw flash image written to
// the NOR flash or a JTAG program played over the JTAG port (any other
// format answers 58 with its message), and the option ROM with its version
// trailer. mcu_components.cpp: the SMP and SMP base images (boot loader
// over the board I2C bus; checked against the SMP application's version)
// and the XMEGA images of the controller board (direct PDI) and of the
// adapter (PDI relayed over the board link; checked against the version in
// the link nodes' information). Their failures are 57, 59 and 90. optrom_address_check finds the
// option ROM's flash address (the request's, else the card's, the archive's
// or the default): 0 with plan.optrom_address set, 89 when the address lies
// outside the option-ROM range (the check stops there and reads nothing),
// 53 for an erase on a card without an option-ROM area. With a component
// it goes on and reads the installed ROM's trailer: 53 when the archive's
// ROM is not newer.
#pragma once

#include <vector>

#include "lib/rux/handles/update/update_plan.h"

namespace rux {

#define UPDATE_PROGRAMMER(symbol, check, program)               \
  qor_error_code_t check(plan_context &ctx, component_plan &c); \
  qor_error_code_t program(run_context &ctx, component_plan &c, const rux_progress_t *p);
#include "lib/rux/handles/update/update_programmers.def"
#undef UPDATE_PROGRAMMER

qor_error_code_t optrom_address_check(plan_context &ctx, component_plan *c);
// The option-ROM image as written to flash: the image, a 24-byte trailer
// (0xEF10B001 and the version's five words, little-endian), 0xFF up to the
// next 16 KiB.
std::vector<uint8_t> optrom_flash_image(const ozk_part &part);
// The erase of the option ROM: 64 KiB of zeros at plan.optrom_address.
qor_error_code_t optrom_wipe(run_context &ctx, const rux_progress_t *p);

}  // namespace rux
