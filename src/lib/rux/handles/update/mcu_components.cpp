// The update components kept by the board's microcontrollers: the SMP and
// its base-board twin (boot loader over the board I2C bus) and the XMEGAs
// of the controller board and the adapter (PDI, direct or relayed over the
// board link). See update_programmers.h.
#include <string.h>

#include <string>

#include "lib/rux/handles/update/board_link.h"
#include "lib/rux/handles/update/i2c_master.h"
#include "lib/rux/handles/update/smp_boot.h"
#include "lib/rux/handles/update/update_programmers.h"
#include "lib/rux/handles/update/xmega_steps.h"

namespace rux {

namespace {

std::string text_of(const fw_version &v) {
  char t[32];
  fw_version_format(v, t, sizeof t);
  return t;
}

// An SMP version as the SMP reports it: a packed number N read as the
// bytes N >> 16, N >> 8 and N, with N as the revision.
fw_version smp_version(uint32_t n) {
  fw_version v;
  v.major = (n >> 16) & 0xFF;
  v.minor = (n >> 8) & 0xFF;
  v.micro = n & 0xFF;
  v.revision = n;
  v.format = 1;
  return v;
}

// Both SMP images are compared with the SMP application's version (0x88 and
// its boot loader 0x8A): the base-board twin is programmed, not asked.
qor_error_code_t smp_image_check(plan_context &ctx, component_plan &c) {
  const fw_version target = smp_version(c.part.version.revision);
  c.after = text_of(target);
  if (ctx.port == nullptr) return 0;
  i2c_master bus(*ctx.port, options_of(ctx.options).i2c_delay);
  // An SMP waiting in its boot loader has no application: program it.
  if (smp_bootloader_present(bus, kSmpApplication, kSmpBootLoader)) return 0;
  if (!smp_probe(bus, kSmpApplication)) return QOR_ERR_SMP_COMMUNICATION;
  const fw_version current = smp_version(smp_read_version(bus, kSmpApplication, kSmpBootLoader));
  c.before = text_of(current);
  return fw_version_compare(current, target) > 0 ? 0 : QOR_ERR_FW_UP_TO_DATE;
}

// Controller boards whose microcontroller must be reached from the host's
// own link address 1 (byte 2 of the node information).
bool needs_host_address(uint8_t board) { return board == 0xD7 || board == 0xDC || board == 0xE0 || board == 0xE1; }

// A board microcontroller that cannot be reached is still planned (its step
// reports the failure): an XMEGA left without firmware answers nothing, and
// the update is what brings it back.
qor_error_code_t mcu_image_check(plan_context &ctx, component_plan &c, bool adapter) {
  const fw_version &part = c.part.version;
  c.after = text_of(part);
  if (ctx.port == nullptr) return 0;
  std::unique_ptr<board_link> link = board_link::open(*ctx.port, true, options_of(ctx.options).link);
  if (!link) return 0;
  link_route route, controller;
  uint8_t own[kLinkNodeInfoBytes], board[kLinkNodeInfoBytes];
  if (adapter) {
    if (link->find_node(route, own, kLinkKindAdapter) != 0) return 0;
    if (link->find_node(controller, board, kLinkKindController) != 0) return 0;
  } else {
    if (link->find_node(controller, board, kLinkKindController) != 0) return 0;
    memcpy(own, board, sizeof own);
  }
  fw_version current;
  current.major = own[18];
  current.minor = own[17];
  current.micro = own[16];
  current.format = 0;
  if (part.format == 1) {
    current.revision = own[15];
    current.format = 1;
  }
  c.before = text_of(current);
  if (adapter || needs_host_address(board[2])) {
    // Only a host at link address 1 may program these microcontrollers.
    const link_route *host = link->node_address();
    for (uint8_t i = 0; host && i < host->len; i++)
      if (host->id[i] != 1) return QOR_ERR_OZK_NO_FIRMWARE_FOR_PART;  // left out
  }
  return fw_version_compare(current, part) > 0 ? 0 : QOR_ERR_FW_UP_TO_DATE;
}

qor_error_code_t smp_image_program(run_context &ctx, component_plan &c, const rux_progress_t *p, uint8_t application,
                                   uint8_t boot_loader) {
  const programmer_options &o = options_of(ctx.options);
  i2c_master bus(ctx.port, o.i2c_delay);
  int32_t status = kSmpOk;
  int r = smp_bootload(bus, c.part.data.data(), c.part.size, p, &status, application, boot_loader, o.smp);
  return r < 0 ? QOR_ERR_SMP_PROGRAMMING_FAILED : 0;
}

}  // namespace

qor_error_code_t smp_check(plan_context &ctx, component_plan &c) { return smp_image_check(ctx, c); }
qor_error_code_t smpbase_check(plan_context &ctx, component_plan &c) { return smp_image_check(ctx, c); }

qor_error_code_t smp_program(run_context &ctx, component_plan &c, const rux_progress_t *p) {
  return smp_image_program(ctx, c, p, kSmpApplication, kSmpBootLoader);
}
qor_error_code_t smpbase_program(run_context &ctx, component_plan &c, const rux_progress_t *p) {
  return smp_image_program(ctx, c, p, kSmpBaseApplication, kSmpBaseBootLoader);
}

qor_error_code_t ctrlpdi_check(plan_context &ctx, component_plan &c) { return mcu_image_check(ctx, c, false); }
qor_error_code_t adaptpdi_check(plan_context &ctx, component_plan &c) { return mcu_image_check(ctx, c, true); }

qor_error_code_t ctrlpdi_program(run_context &ctx, component_plan &c, const rux_progress_t *p) {
  int32_t status = kMcuStatusOk;
  int r = program_ctrl_pdi(ctx.port, c.part.data.data(), c.part.size, p, &status, options_of(ctx.options).xmega);
  return r < 0 ? QOR_ERR_SMP_PROGRAMMING_FAILED : 0;
}
qor_error_code_t adaptpdi_program(run_context &ctx, component_plan &c, const rux_progress_t *p) {
  int32_t status = kMcuStatusOk;
  int r = program_adapter_pdi(ctx.port, c.part.data.data(), c.part.size, p, &status, options_of(ctx.options).xmega);
  return r < 0 ? QOR_ERR_SMP_PROGRAMMING_FAILED : 0;
}

}  // namespace rux
