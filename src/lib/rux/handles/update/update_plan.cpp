// Planning of a card's firmware update (see update_plan.h).
#include "lib/rux/handles/update/update_plan.h"

#include <stdio.h>
#include <unistd.h>

#include "lib/rux/handles/update/i2c_master.h"
#include "lib/rux/handles/update/nor_programmer.h"
#include "lib/rux/handles/update/smp_boot.h"
#include "lib/rux/handles/update/update_programmers.h"

namespace rux {

namespace {

#define UPDATE_COMPONENT(code, symbol, kind, step) struct tag_##symbol;
#include "lib/rux/handles/update/update_components.def"
#undef UPDATE_COMPONENT

// A component without a line in update_programmers.def has no programmer.
template <typename Tag>
struct programmer_for {
  static constexpr component_check_fn check = nullptr;
  static constexpr component_program_fn program = nullptr;
};
#define UPDATE_PROGRAMMER(symbol, check_fn, program_fn)                      \
  template <>                                                                \
  struct programmer_for<tag_##symbol> {                                      \
    static constexpr component_check_fn check = check_fn;                    \
    static constexpr component_program_fn program = program_fn;              \
  };
#include "lib/rux/handles/update/update_programmers.def"
#undef UPDATE_PROGRAMMER

const component_info kComponents[] = {
#define UPDATE_COMPONENT(code, symbol, kind, step) \
  {code, #symbol, kind, step, programmer_for<tag_##symbol>::check, programmer_for<tag_##symbol>::program},
#include "lib/rux/handles/update/update_components.def"
#undef UPDATE_COMPONENT
};
static_assert(sizeof kComponents / sizeof kComponents[0] == UPDATE_COMPONENT_COUNT);

// Raises the card's firmware-update flag while the planner talks to the
// board's microcontrollers, so the driver leaves their bus alone; lowered
// when planning ends.
class board_hold {
 public:
  board_hold(reg_port *port, const programmer_options &o) : port_(port), settle_ms_(o.bus_settle_ms) {}
  ~board_hold() {
    if (held_) fw_update_flag_clear(*port_);
  }
  void take() {
    if (taken_ || port_ == nullptr) return;
    taken_ = true;
    // Raised already (an update of this card runs): it stays as it is.
    if (port_->read32(kFwUpdateFlagRegister) & 1) return;
    held_ = true;
    fw_update_flag_set(*port_);
    if (settle_ms_) usleep(useconds_t(settle_ms_) * 1000);
  }

 private:
  reg_port *port_;
  uint32_t settle_ms_;
  bool taken_ = false, held_ = false;
};

bool asks_the_board(uint32_t i) {
  return i == UPDATE_smp || i == UPDATE_smpbase || i == UPDATE_ctrlpdi || i == UPDATE_adaptpdi;
}

}  // namespace

const component_info &component(uint32_t index) { return kComponents[index]; }

const programmer_options &options_of(const programmer_options *options) {
  static const programmer_options defaults;
  return options ? *options : defaults;
}

bool update_plan::any_planned() const {
  for (const component_plan &p : c)
    if (p.planned || p.unsupported) return true;
  return wipe;
}

int fw_version_compare(const fw_version &a, const fw_version &b, uint32_t mask) {
  if (b.format < 0) return -1;
  if (a.format == 2 || b.format == 2) {
    const uint32_t x = a.revision & mask, y = b.revision & mask;
    return y > x ? 1 : (y < x ? -1 : 0);
  }
  const uint32_t ra = a.format == 1 ? a.revision & mask : 0, rb = b.format == 1 ? b.revision & mask : 0;
  const uint32_t x[4] = {a.major, a.minor, a.micro, ra}, y[4] = {b.major, b.minor, b.micro, rb};
  for (int i = 0; i < 4; i++) {
    if (y[i] > x[i]) return 1;
    if (y[i] < x[i]) return -1;
  }
  return 0;
}

void plan_update(const card_facts &facts, const update_request &request, ozk_archive *archive, reg_port *port,
                 update_plan *plan, const programmer_options *options) {
  *plan = update_plan{};
  plan_context ctx{facts, request, *plan, port, options};
  board_hold hold(port, options_of(options));
  bool smpbase_missing = false;
  if (!facts.has_version) {
    plan->error = QOR_ERR_FW_VERSION_UNAVAILABLE;
    return;
  }
  // Virtual controllers: a card configured for more than one takes the dual
  // controller image; the change to a single controller needs the wear test
  // (written bytes at most a tenth of the rated endurance) and swaps the
  // image kind.
  bool multi = facts.vc_configured > 1;
  qor_error_code_t wear_error = 0;
  if (request.vc_convert == 1) {
    if (!facts.has_wear) {
      wear_error = QOR_ERR_MISSING_REQUIREMENT;
    } else if (facts.bytes_written > uint64_t(facts.rated_tbytes) * 1000000000000ull / 10) {
      plan->error = QOR_ERR_VC_CHANGE_UNSUITABLE;
      return;
    }
    if (facts.vc_active > 1) {
      // Merging two active controllers packs both event logs into the
      // flash snapshot first; that needs the partner controller's device,
      // which this platform never has (it runs one pipeline per card).
      plan->error = QOR_ERR_VC_MERGE_INCOMPLETE;
      return;
    }
    if (facts.vc_configured > 1) {
      plan->vc_change = true;
      multi = !multi;
    }
  }
  const std::string &part = request.part_override.empty() ? facts.part_number : request.part_override;
  bool want[UPDATE_COMPONENT_COUNT];
  for (uint32_t i = 0; i < UPDATE_COMPONENT_COUNT; i++) want[i] = request.program[i];
  // The option ROM goes by its own request; without one, by whether the
  // card boots an option ROM. An explicit 0 always wins.
  if (request.program_optrom >= 0) want[UPDATE_optrom] = request.program_optrom != 0;
  else want[UPDATE_optrom] = want[UPDATE_optrom] || facts.optrom_enabled;
  if (request.wipe_optrom) want[UPDATE_optrom] = false;
  bool any = false;
  for (bool w : want) any = any || w;
  if (any && archive == nullptr) {
    plan->error = QOR_ERR_OZK_NOT_FOUND;
    return;
  }
  for (uint32_t i = 0; i < UPDATE_COMPONENT_COUNT; i++) {
    const component_info &info = kComponents[i];
    component_plan &c = plan->c[i];
    if (!want[i]) continue;
    const uint32_t kind = i == UPDATE_controller && multi ? uint32_t(FW_KIND_DP) : info.kind;
    if (archive->open(&c.part, part.c_str(), kind) != 0) {
      if (i == UPDATE_controller) {
        plan->error = multi ? QOR_ERR_VIRTUAL_CONTROLLERS_NOT_SUPPORTED : QOR_ERR_OZK_NO_FIRMWARE_FOR_PART;
        return;
      }
      if (i == UPDATE_optrom && request.program_optrom == 1) {
        plan->error = QOR_ERR_UEFI_NOT_SUPPORTED;
        return;
      }
      if (i == UPDATE_smpbase) smpbase_missing = true;
      continue;  // the archive has no such image for the part
    }
    if (info.check == nullptr) {
      c.unsupported = true;
      char v[32];
      fw_version_format(c.part.version, v, sizeof v);
      c.after = v;
      continue;
    }
    if (asks_the_board(i)) hold.take();
    qor_error_code_t r = info.check(ctx, c);
    if (r == QOR_ERR_FW_UP_TO_DATE && (request.bypass & 1)) {
      plan->forcing = plan->forcing || i == UPDATE_controller;
      r = 0;
    }
    if (r == 0) {
      c.planned = true;
      continue;
    }
    c.part = ozk_part{};
    if (r == QOR_ERR_FW_UP_TO_DATE) continue;
    if (i == UPDATE_controller || r == QOR_ERR_UEFI_NOT_SUPPORTED) {
      plan->error = r;
      return;
    }
  }
  // The SMP's status byte may ask to leave its images alone: the low
  // nibble the SMP image, the high nibble the SMP base image (not read when
  // the archive has no base image for the part).
  component_plan &smp = plan->c[UPDATE_smp], &base = plan->c[UPDATE_smpbase];
  if ((smp.planned || base.planned) && !smpbase_missing && port != nullptr) {
    hold.take();
    i2c_master bus(*port, options_of(options).i2c_delay);
    uint8_t low = 0, high = 0;
    if (smp_read_status_nibbles(bus, kSmpApplication, kSmpBootLoader, &low, &high)) {
      if (high && base.planned) base = component_plan{};
      if (low && smp.planned) smp = component_plan{};
    }
  }
  if (request.wipe_optrom) {
    qor_error_code_t r = optrom_address_check(ctx, nullptr);
    if (r == QOR_ERR_FW_UP_TO_DATE) {
      // no option ROM area on this card: nothing to erase
    } else if (r) {
      plan->error = r;
      return;
    } else {
      plan->wipe = true;
    }
  }
  if (!plan->any_planned()) plan->error = QOR_ERR_FW_UP_TO_DATE;
  // A wear test that could not be made fails the change, whatever else
  // was planned.
  if (wear_error && (plan->error == 0 || plan->error == QOR_ERR_FW_UP_TO_DATE)) plan->error = wear_error;
}

}  // namespace rux
