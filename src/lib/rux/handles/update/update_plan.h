// Planning of a card's firmware update: which components are programmed,
// their versions before and after, or the error that stops the update.
//
// plan_update takes the card's facts (read from the device by the caller,
// so planning itself is testable without a card), the request (the tool's
// options) and the opened archive. Components are visited in run order
// (update_components.def); each one requested whose image the archive
// holds for the card's part is handed to its programmer's check
// (update_programmers.def). A component without a programmer in this build
// is planned as `unsupported`: the run fails it with 58 and its own
// message, so it never counts as updated. Answers (in `plan.error`):
//   0 something is planned; 53 everything is up to date; 52 the archive has
//   no controller image for the part; 19 a JTAG controller program for an
//   attached device; 54 the barrier forbids the upgrade;
//   55 ECC level mismatch; 89 the option-ROM address is unusable; 50 images
//   were asked for without an archive.
// Bypass bits of the request: 1 plan images that are not newer (the plan
// then says `forcing`), 2 skip the ECC check, 4 skip the barrier check.
// The option-ROM check reads the installed ROM's trailer through `port`
// (flash access enabled and disabled around it), the SMP checks ask the
// SMP over the board I2C bus and the microcontroller checks the board link
// nodes; a null port reads nothing and plans each image the archive holds.
// An SMP that does not answer is left out; a board microcontroller that
// does not answer is still planned (its step then fails), as is one in a
// boot loader. The SMP's status byte may ask to leave the SMP image (low
// nibble) or the SMP base image (high nibble) alone. While the SMP and the
// microcontrollers are asked, the card's firmware-update flag is raised
// (the driver then keeps off the board's bus and link) and lowered again.
#pragma once

#include <cstdint>
#include <string>

#include "lib/qor/qor_error.h"
#include "lib/rux/handles/update/fw_version.h"
#include "lib/rux/handles/update/ozk.h"
#include "lib/rux/handles/update/progress.h"
#include "lib/rux/handles/update/reg_port.h"
#include "lib/rux/handles/update/smp_boot.h"
#include "lib/rux/handles/update/xmega_steps.h"
#include "lib/rux/handles/update/xsvf_player.h"

namespace rux {

enum update_component : uint32_t {
#define UPDATE_COMPONENT(code, symbol, kind, step) UPDATE_##symbol,
#include "lib/rux/handles/update/update_components.def"
#undef UPDATE_COMPONENT
  UPDATE_COMPONENT_COUNT
};

constexpr uint32_t kAddressUnset = 0xFFFFFFFFu;
constexpr uint32_t kOptromLow = 0xA00000, kOptromHigh = 0xFFFFFFF;
constexpr uint32_t kOptromPlaceholder = 0xCAFECAFE, kOptromDefaultAddress = 0x1E00000;

struct card_facts {
  std::string part_number;
  bool has_version = false;
  fw_version current;  // format 1
  uint32_t ecc = 11;
  bool has_barrier = false;
  fw_version barrier;
  uint32_t optrom_base = kAddressUnset;  // unset: the card reports none
  bool optrom_enabled = false;           // the card boots its option ROM
  bool attached = false;                 // the device is attached (state 2)
  // Virtual controllers: configured in the card's identity (1 when it says
  // nothing) and active now; the wear figures of the change's wear test.
  uint32_t vc_configured = 1, vc_active = 1;
  bool has_wear = false;
  uint64_t bytes_written = 0;
  uint32_t rated_tbytes = 0;
};

struct update_request {
  bool program[UPDATE_COMPONENT_COUNT] = {true, true, true, true, true, false};
  // -1: the card's own choice (its option ROM is programmed when it boots
  // one); 0 and 1 as given.
  int program_optrom = -1;
  bool wipe_optrom = false;
  uint64_t bypass = 0;
  std::string part_override;
  uint32_t nor_address = kAddressUnset;
  uint32_t optrom_nor_address = kAddressUnset;
  bool force = false;  // raw NOR ranges over the reserved window allowed
  bool pretend = false;
  // The update may run while the device is attached; a JTAG program is
  // then refused (19): it would stop the controller under the attached
  // device's I/O.
  bool attached_update = false;
  // 1: turn the card into a single virtual controller (the change runs
  // before the programming steps). Set by the update object only.
  uint8_t vc_convert = 0;
};

struct component_plan {
  bool planned = false;
  bool unsupported = false;  // requested, image present, no programmer here
  ozk_part part;
  std::string before, after;
  uint64_t result = 0;  // 0 not run, 1 succeeded, 2 failed
};

struct update_plan {
  qor_error_code_t error = 0;
  bool forcing = false;
  bool wipe = false;
  uint32_t optrom_address = kAddressUnset;  // found by the option-ROM check
  fw_version after;                         // the controller image's version
  bool has_after = false;
  // A virtual-controller change runs before the programming steps; the
  // controller image may then be programmed again at its own version.
  bool vc_change = false;
  component_plan c[UPDATE_COMPONENT_COUNT];
  bool any_planned() const;
};

// The waits and limits of the programmers and of the planning queries.
// The defaults are the card's; tests shorten the fixed pauses.
struct programmer_options {
  xsvf_options xsvf;
  smp_options smp;
  xmega_step_options xmega;
  link_options link;                           // the planner's node lookups
  void (*i2c_delay)(uint32_t us) = nullptr;    // null: the wall clock
  // After the firmware-update flag is raised, before the board's bus and
  // link are used: the driver's monitor finishes a pass it had begun.
  uint32_t bus_settle_ms = 200;
};

struct plan_context {
  const card_facts &facts;
  const update_request &request;
  update_plan &plan;
  reg_port *port;
  const programmer_options *options = nullptr;  // null: the defaults
};

struct run_context {
  reg_port &port;
  const update_request &request;
  update_plan &plan;
  const programmer_options *options = nullptr;  // null: the defaults
  // The virtual-controller change of a plan that has one (plan.vc_change),
  // run after the firmware-update flag is raised and before any programming
  // step: 0, or the error that ends the run. Null: the change fails (57).
  qor_error_code_t (*change_controllers)(void *context) = nullptr;
  void *change_context = nullptr;
};

// The options in force for a context.
const programmer_options &options_of(const programmer_options *options);

typedef qor_error_code_t (*component_check_fn)(plan_context &ctx, component_plan &c);
typedef qor_error_code_t (*component_program_fn)(run_context &ctx, component_plan &c, const rux_progress_t *p);

struct component_info {
  uint32_t code;
  const char *symbol;
  uint32_t kind;
  uint16_t step;
  component_check_fn check;      // null: no programmer in this build
  component_program_fn program;
};

// The component table in run order.
const component_info &component(uint32_t index);

// -1 older, 0 equal, 1 newer (b against a): format 2 on either side
// compares revisions only; an invalid b is never newer. `revision_mask`
// applies to both revisions.
int fw_version_compare(const fw_version &a, const fw_version &b, uint32_t revision_mask = 0xFFFFFFFFu);

void plan_update(const card_facts &facts, const update_request &request, ozk_archive *archive, reg_port *port,
                 update_plan *plan, const programmer_options *options = nullptr);

}  // namespace rux
