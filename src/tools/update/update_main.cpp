// qor-update's command line and main (see update_main.h).
#include "tools/update/update_main.h"

#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "abi/version.h"
#include "lib/qor/qor_tool.h"
#include "lib/qor/uwyc_control.h"
#include "lib/rux/handles/rux_api.h"
#include "lib/rux/handles/rux_sdk.h"
#include "lib/rux/handles/update/fw_archive.h"
#include "lib/rux/handles/update/ioctl_lock.h"
#include "lib/rux/handles/update/ozk.h"
#include "lib/rux/handles/update/update_api.h"
#include "tools/update/exit_status.h"

namespace rux_update {

namespace {

// Shared by both ways of choosing cards: a 256th -d is a usage error, while the automatic walk
// passes over updatable cards beyond the limit.
constexpr size_t kMaxDevices = 255;

// Filled by parse and read-only afterwards. The char pointers point into argv, whereas device
// paths are copied. Component options add up in their flags, but selected_component keeps just the
// last one and serves only to pick the version shown for an up-to-date card.
struct options {
  bool all_components = true;
  int selected_component = 0;
  bool force = false, pretend = false, list = false, clear_lock = false, quiet = false, all_yes = false;
  bool attached = false, bypass_ecc = false, bypass_barrier = false, bypass_uptodate = false;
  bool fpga = false, smp = false, smpbase = false, ctrl_pdi = false, adapter_pdi = false;
  bool program_optrom = false, wipe_optrom = false;
  const char *part = nullptr;
  bool nor_address_given = false, optrom_nor_address_given = false;
  uint32_t nor_address = 0, optrom_nor_address = 0;
  const char *archive = nullptr;
  std::vector<std::string> devices;
};

// Serves both -h, on stdout with the legal notice, and usage errors, on stderr without it.
void help(FILE *f, const char *prog) {
  qor_print_banner(f, prog);
  if (f == stdout) qor_print_legal_notice();
  fprintf(f, "Summary: %s is a tool for updating Brellan firmware\n", prog);
  fprintf(f, "   Note: %s MUST NOT be used while the Brellan is attached\n\n", prog);
  fprintf(f, "Usage: %s [OPTION] ozkfile\n", prog);
  fprintf(f, "   The default action is to upgrade all %s devices with firmware\n   contained in the ozkfile.\n", "Norwyn");
  fputs("   -h, --help                      help message (this screen)\n"
        "   -f, --force                     force upgrade (bypass all validation) \n"
        "                                     (may result in data loss)\n"
        "   --bypass-ecc                    bypasses ECC compatibility validation \n"
        "   --bypass-barrier                bypasses barrier version validation \n"
        "   --bypass-uptodate               bypasses already up to date validation \n"
        "   -y, --all-yes                   confirm all warning messages \n"
        "   -d, --device                    specify a device to update (ex: /dev/wyc0)\n"
        "   -p, --pretend                   show what updates would be done\n"
        "                                     (firmware will not be modified)\n"
        "   -l, --list                      list the firmware available in the archive\n"
        "   -c, --clear-lock                clears locks placed on a device\n"
        "   -q, --quiet                     quiet mode - do not show update progress\n"
        "   -v, --version                   display version information\n",
        f);
}

// Values start at 256, above any single character, so a long-only option cannot collide with a
// short option's letter in parse's switch.
enum long_only {
  opt_nor_addr = 256, opt_fpga, opt_smp, opt_smpbase, opt_bypass_ecc, opt_bypass_barrier, opt_bypass_uptodate,
  opt_ctrl_pdi, opt_adapter_pdi, opt_optrom, opt_optrom_clear, opt_optrom_nor_addr, opt_attached, opt_enable_uefi,
  opt_disable_uefi
};

// Rows with a letter share the case of the short option; the null flag pointer makes getopt_long
// return the last column. The all-null row ends the table and must stay last.
const struct option kLongOptions[] = {
    {"help", no_argument, nullptr, 'h'},
    {"force", no_argument, nullptr, 'f'},
    {"pretend", no_argument, nullptr, 'p'},
    {"part", required_argument, nullptr, 'P'},
    {"list", no_argument, nullptr, 'l'},
    {"clear-lock", no_argument, nullptr, 'c'},
    {"quiet", no_argument, nullptr, 'q'},
    {"version", no_argument, nullptr, 'v'},
    {"device", required_argument, nullptr, 'd'},
    {"all-yes", no_argument, nullptr, 'y'},
    {"NORaddr", required_argument, nullptr, opt_nor_addr},
    {"fpga", no_argument, nullptr, opt_fpga},
    {"smp", no_argument, nullptr, opt_smp},
    {"smpbase", no_argument, nullptr, opt_smpbase},
    {"bypass-ecc", no_argument, nullptr, opt_bypass_ecc},
    {"bypass-barrier", no_argument, nullptr, opt_bypass_barrier},
    {"bypass-uptodate", no_argument, nullptr, opt_bypass_uptodate},
    {"ctrl-pdi", no_argument, nullptr, opt_ctrl_pdi},
    {"adapter-pdi", no_argument, nullptr, opt_adapter_pdi},
    {"optrom", no_argument, nullptr, opt_optrom},
    {"optrom-clear", no_argument, nullptr, opt_optrom_clear},
    {"NOROptRomAddr", required_argument, nullptr, opt_optrom_nor_addr},
    {"attached", no_argument, nullptr, opt_attached},
    {"enable-uefi", no_argument, nullptr, opt_enable_uefi},
    {"disable-uefi", no_argument, nullptr, opt_disable_uefi},
    {nullptr, 0, nullptr, 0},
};

// 0 parsed; -1 to exit 0 (help or version printed); 2 usage error.
int parse(int argc, char **argv, const char *prog, options *o) {
  int c;
  // In the short option string a colon marks an option that takes an argument, so d and P have
  // one. By default GNU getopt_long moves non-options behind the options, so the ozkfile may stand
  // before or after them; optind then points at it.
  while ((c = getopt_long(argc, argv, "hfd:pqyP:clv", kLongOptions, nullptr)) != -1) {
    switch (c) {
      case 'h': help(stdout, prog); return -1;
      case 'v': printf("%s\n", NORWYN_VERSION_TEXT); return -1;
      // Force also implies the three single bypasses, so apply_request sees it as the full bypass
      // mask.
      case 'f': o->force = o->bypass_ecc = o->bypass_barrier = o->bypass_uptodate = true; break;
      case 'p': o->pretend = true; break;
      case 'P': o->part = optarg; break;
      case 'l': o->list = true; break;
      case 'c': o->clear_lock = true; break;
      case 'q': o->quiet = true; break;
      case 'y': o->all_yes = true; break;
      case 'd':
        // Checked before the push, so the list never grows past the limit.
        if (o->devices.size() == kMaxDevices) {
          fprintf(stderr, "Error: at most %zu devices can be given.\n", kMaxDevices);
          return 2;
        }
        o->devices.push_back(optarg);
        break;
      // Base 0 accepts 0x1000 as well as 4096. The separate given flag is needed because 0 is
      // itself a possible address and could not mean "not given".
      case opt_nor_addr: o->nor_address = uint32_t(strtoul(optarg, nullptr, 0)); o->nor_address_given = true; break;
      case opt_optrom_nor_addr:
        o->optrom_nor_address = uint32_t(strtoul(optarg, nullptr, 0));
        o->optrom_nor_address_given = true;
        break;
      case opt_fpga: o->fpga = true; o->selected_component = 0; o->all_components = false; break;
      case opt_smp: o->smp = true; o->selected_component = 1; o->all_components = false; break;
      case opt_smpbase: o->smpbase = true; o->selected_component = 2; o->all_components = false; break;
      case opt_ctrl_pdi: o->ctrl_pdi = true; o->selected_component = 3; o->all_components = false; break;
      case opt_adapter_pdi: o->adapter_pdi = true; o->selected_component = 4; o->all_components = false; break;
      case opt_optrom:
        o->program_optrom = true;
        o->wipe_optrom = false;
        o->selected_component = 5;
        o->all_components = false;
        break;
      // Programming and wiping the option ROM exclude each other, so each of these options clears
      // the other's flag and the last one on the command line wins. Turning all_components off
      // with no component flag set makes apply_request switch every component off, leaving just
      // the wipe.
      case opt_optrom_clear:
      case opt_disable_uefi:
        o->wipe_optrom = true;
        o->program_optrom = false;
        o->clear_lock = false;
        o->all_components = false;
        break;
      case opt_enable_uefi: o->program_optrom = true; o->wipe_optrom = false; break;
      case opt_bypass_ecc: o->bypass_ecc = true; break;
      case opt_bypass_barrier: o->bypass_barrier = true; break;
      case opt_bypass_uptodate: o->bypass_uptodate = true; break;
      case opt_attached: o->attached = true; break;
      default: help(stderr, prog); return 2;
    }
  }
  int positional = argc - optind;
  // Wiping and lock clearing need no firmware file, so the argument count is not checked and
  // archive stays null; later code that prints the archive name has to allow for that. Every other
  // mode needs exactly one file.
  if (o->wipe_optrom || o->clear_lock) return 0;
  if (positional != 1) {
    help(stderr, prog);
    return 2;
  }
  o->archive = argv[optind];
  return 0;
}

void unhandled(const qor_error_t &err) {
  fprintf(stderr, "Error: Encountered unhandled error.\n       %s\n", err.message);
}

int list_mode(const options &o) {
  qor_error_t err;
  rux_handle_t archive = nullptr;
  qor_error_code_t r = rux_fw_archive_open(o.archive, &archive, &err);
  if (r) {
    switch (uint32_t(r)) {
      case 36: case 6: fprintf(stderr, "Error: %s\n", err.message); break;
      case 50: fprintf(stderr, "Error: '%s' does not exist.\n", o.archive ? o.archive : ""); break;
      case 51: fprintf(stderr, "Error: '%s' is not a valid firmware archive.\n", o.archive ? o.archive : ""); break;
      default: unhandled(err); break;
    }
    return 1;
  }
  printf("Available firmware:\n");
  printf("  %-28s%-12s%-16s%s\n", "Part Number Or Firmware ID", "Type", "Version", "File");
  rux_handle_t entry = nullptr;
  while (rux_fw_archive_next_entry(archive, &entry, true, &err)) {
    // The getters report into their own error object, so they cannot overwrite the walk's error,
    // which is judged after the loop.
    qor_error_t e;
    printf("  %-28s%-12s%-16s%s\n", rux_fw_archive_entry_get_part_number(entry, &e),
           rux_fw_archive_entry_get_type_name(entry, &e), rux_fw_archive_entry_get_fw_version(entry, &e),
           rux_fw_archive_entry_get_file_name(entry, &e));
  }
  if (entry) rux_destroy(&entry, nullptr);
  int status = 0;
  // The walk returns false both at the end of the archive and on an error; only the error code
  // tells them apart, 0 being the normal end. Entries already printed stay on the screen when a
  // later one fails.
  switch (uint32_t(qor_error_code_of(&err))) {
    case 0: break;
    case 6: case 36: case 1: fprintf(stderr, "Error: %s\n", err.message); status = 1; break;
    default: unhandled(err); status = 1; break;
  }
  rux_destroy(&archive, nullptr);
  return status;
}

int clear_lock_mode(const options &o) {
  if (o.devices.empty()) {
    fprintf(stderr, "Error: you must specify a device (using -d) when using -c to clear locks.\n");
    return 2;
  }
  // Devices are handled in order and the first failure ends the run, so locks of earlier devices
  // are already cleared by then and later ones are left untouched.
  for (const std::string &path : o.devices) {
    qor_error_t err;
    rux_handle_t lock = nullptr;
    if (rux_hvl_ioctl_lock_create(path.c_str(), &lock, &err) != 0) {
      fprintf(stderr, "Error: Could not find device '%s'.\n", path.c_str());
      return 1;
    }
    // A lock whose holder still runs belongs to a live update: clearing it
    // would let two programs write the card's flash at once.
    qor_error_code_t r = rux_hvl_ioctl_lock_clear_stale(lock, o.force ? 1 : 0, &err);
    // Destroyed before the result is judged, so each return below has already released it. The
    // null error argument leaves err alone, whose message is still printed.
    rux_destroy(&lock, nullptr);
    if (r == QOR_ERR_IOCTL_LOCK_FAILED) {
      fprintf(stderr, "Error: %s Use -f to clear it anyway.\n", err.message);
      return 1;
    }
    if (r) {
      fprintf(stderr, "Error: failed to clear the lock.\n");
      return 1;
    }
  }
  return 0;
}

// The signal handler does nothing but set this flag, because printing is not async-signal-safe.
// The progress loop prints the reminder and resets it, so signals arriving between two rounds give
// one reminder.
volatile sig_atomic_t g_interrupted = 0;
void on_signal(int) { g_interrupted = 1; }

// The components of an update in summary order, each with its code (the
// component option's number) and the update object's flat accessors of its
// result and versions.
struct component_row {
  int code;
  uint32_t kind;
  uint64_t (*result)(rux_handle_t, qor_error_t *);
  bool (*has_result)(rux_handle_t, qor_error_t *);
  const char *(*before)(rux_handle_t, qor_error_t *);
  bool (*has_before)(rux_handle_t, qor_error_t *);
  const char *(*after)(rux_handle_t, qor_error_t *);
  bool (*has_after)(rux_handle_t, qor_error_t *);
};
// Token pasting builds the accessor names: fpga_result and controller give
// rux_hvl_update_get_fpga_result and rux_hvl_update_get_controller_before_ver. A new component
// needs all six accessors under this naming or it will not compile.
#define COMPONENT_ROW(code, kind, result, versions)                                                               \
  {code,                                                                                                          \
   kind,                                                                                                          \
   rux_hvl_update_get_##result,                                                                                   \
   rux_hvl_update_has_##result,                                                                                   \
   rux_hvl_update_get_##versions##_before_ver,                                                                    \
   rux_hvl_update_has_##versions##_before_ver,                                                                    \
   rux_hvl_update_get_##versions##_after_ver,                                                                     \
   rux_hvl_update_has_##versions##_after_ver}
// Row order is the order of the summary, not of the codes: code 2 stands before code 1. Look rows
// up by code, never by index.
const component_row kComponents[] = {
    COMPONENT_ROW(0, rux::FW_KIND_CONTROLLER, fpga_result, controller),
    COMPONENT_ROW(2, rux::FW_KIND_SMPBASE, smpbase_result, smpbase),
    COMPONENT_ROW(1, rux::FW_KIND_SMP, smp_result, smp),
    COMPONENT_ROW(3, rux::FW_KIND_SMPCTRL, ctrlpdi_result, smpctrl),
    COMPONENT_ROW(4, rux::FW_KIND_SMPADAPT, adaptpdi_result, smpadapt),
    COMPONENT_ROW(5, rux::FW_KIND_UEFI, optrom_result, uefi),
};
#undef COMPONENT_ROW

// Guards std::string against a null pointer, which it must not be built from. An absent version
// and an empty one look the same to callers, who test only for emptiness.
std::string text_or_empty(bool has, const char *text) { return has && text ? text : ""; }

std::string before_of(rux_handle_t op, const component_row &c) {
  qor_error_t e;
  return text_or_empty(c.has_before(op, &e), c.before(op, &e));
}
std::string after_of(rux_handle_t op, const component_row &c) {
  qor_error_t e;
  return text_or_empty(c.has_after(op, &e), c.after(op, &e));
}

// The request of the command line through the update object's setters; the
// first failing setter's error stays in `err`.
qor_error_code_t apply_request(rux_handle_t op, const options &o, qor_error_t *err) {
  qor_error_code_t r = 0;
  // Each step assigns r and returns at once when it is not 0, so later setters do not run after a
  // failure and err keeps the first cause.
  if (o.pretend && (r = rux_hvl_update_set_pretend(op, 1, err))) return r;
  if (!o.all_components) {
    // A component selection names the option ROM or leaves it out, whatever
    // the card boots.
    const bool flags[] = {o.fpga, o.smp, o.smpbase, o.ctrl_pdi, o.adapter_pdi};
    // Runs parallel to flags, index by index, so both lists must change together.
    qor_error_code_t (*setters[])(rux_handle_t, uint8_t, qor_error_t *) = {
        rux_hvl_update_set_program_fpga, rux_hvl_update_set_program_smp, rux_hvl_update_set_program_smpbase,
        rux_hvl_update_set_program_ctrlpdi, rux_hvl_update_set_program_adaptpdi};
    // Components not named are set to 0 explicitly rather than skipped. With --smp alone, the
    // second setter gets 1 and the other four get 0; with --optrom-clear alone all five get 0.
    for (size_t i = 0; i < sizeof flags / sizeof flags[0]; i++)
      if ((r = setters[i](op, flags[i] ? 1 : 0, err))) return r;
    if ((r = rux_hvl_update_set_program_optrom(op, o.program_optrom ? 1 : 0, err))) return r;
  } else if (o.program_optrom && (r = rux_hvl_update_set_program_optrom(op, 1, err))) {
    return r;
  }
  if (o.wipe_optrom && (r = rux_hvl_update_set_wipe_optrom(op, 1, err))) return r;
  if (o.part && (r = rux_hvl_update_set_override_part_number(op, o.part, err))) return r;
  // One bit per check: up to date is 1, ECC is 2, barrier is 4. So --bypass-ecc alone sends 2, ECC
  // with barrier sends 6 and -f sends 7; a mask of 0 is not sent at all.
  const uint64_t bypass = (o.bypass_uptodate ? 1 : 0) | (o.bypass_ecc ? 2 : 0) | (o.bypass_barrier ? 4 : 0);
  if (bypass && (r = rux_hvl_update_set_bypass_check(op, bypass, err))) return r;
  if (o.nor_address_given && (r = rux_hvl_update_set_nor_address(op, o.nor_address, err))) return r;
  if (o.optrom_nor_address_given && (r = rux_hvl_update_set_optrom_nor_address(op, o.optrom_nor_address, err)))
    return r;
  if (o.attached && (r = rux_hvl_update_set_attached_update_enabled(op, 1, err))) return r;
  return 0;
}

// Succeeded (mode 1) components as lines, failed ones (mode 2) as a list.
std::string summary(rux_handle_t op, uint64_t mode) {
  std::string s;
  for (const component_row &c : kComponents) {
    qor_error_t e;
    // Components without a result, or with a different one, are passed over, so the text is empty
    // when nothing matches; callers must expect that.
    if (!c.has_result(op, &e) || c.result(op, &e) != mode) continue;
    const char *name = rux::fw_kind_name(c.kind);
    if (mode == 2) {
      if (!s.empty()) s += ", ";
      s += name;
      continue;
    }
    const std::string before = before_of(op, c), after = after_of(op, c);
    if (!s.empty()) s += "\n";
    // The wording follows which versions are known: both give "Updated X from A to B", only the
    // new one "Installed X B", only the old one "Updated X from A", none "Installed X". Each line
    // starts with two spaces, which report_success relies on.
    if (!after.empty() && !before.empty()) s += "  Updated " + std::string(name) + " from " + before + " to " + after;
    else if (!after.empty()) s += "  Installed " + std::string(name) + " " + after;
    else if (!before.empty()) s += "  Updated " + std::string(name) + " from " + before;
    else s += "  Installed " + std::string(name);
  }
  return s;
}

const component_row &selected(const options &o) {
  // Searched by code because the rows are not in code order: code 1, for example, is found in the
  // third row.
  for (const component_row &c : kComponents)
    if (c.code == o.selected_component) return c;
  return kComponents[0];
}

// Called for code 0 and for the up-to-date code. In the latter case op may be null, since creating
// the update can already end with that code, so it is tested before use.
void report_success(const options &o, const std::string &name, rux_handle_t dev, rux_handle_t op, uint32_t code) {
  qor_error_t e;
  if (code == QOR_ERR_FW_UP_TO_DATE) {
    printf(" %s - already up to date", name.c_str());
    // A full update shows the card's own current version and revision; otherwise, or when the card
    // reports none, the selected component's old version is shown if the update object has one.
    if (o.all_components && rux_hvl_base_has_fw_current_version(dev, &e) && rux_hvl_base_has_fw_current_revision(dev, &e))
      printf(" %s rev %u", rux_hvl_base_get_fw_current_version(dev, &e), rux_hvl_base_get_fw_current_revision(dev, &e));
    else if (op && !before_of(op, selected(o)).empty())
      printf(" %s", before_of(op, selected(o)).c_str());
    printf("\n");
    return;
  }
  if (o.wipe_optrom) {
    printf(" %s - successfully erased %s area\n", name.c_str(), "UEFI");
  } else if (o.all_components) {
    printf(" %s - successfully updated the following:\n", name.c_str());
    // The firmware line names the controller image that was programmed.
    const bool controller = rux_hvl_update_has_fpga_result(op, &e) && rux_hvl_update_get_fpga_result(op, &e) == 1;
    if (rux_hvl_base_has_fw_current_version(dev, &e) && controller && rux_hvl_update_has_fw_after_revision(op, &e))
      printf(" Updated the firmware from %s rev %u to %u.%u.%u rev %u\n", rux_hvl_base_get_fw_current_version(dev, &e),
             rux_hvl_base_get_fw_current_revision(dev, &e), rux_hvl_update_get_fw_after_major_ver(op, &e),
             rux_hvl_update_get_fw_after_minor_ver(op, &e), rux_hvl_update_get_fw_after_micro_ver(op, &e),
             rux_hvl_update_get_fw_after_revision(op, &e));
    printf("%s\n", summary(op, 1).c_str());
  } else {
    std::string line = summary(op, 1);
    printf(" %s - %s\n", name.c_str(), line.empty() ? "" : line.c_str() + 2);
  }
}

// The update object may be null when its creation failed, so cases that read from it test it
// first. The retry flag is only ever set here, never cleared, so one card with a programming
// failure is enough to keep it for the whole run.
void report_failure(const options &o, const std::string &name, rux_handle_t op, const qor_error_t &err,
                    bool *retry) {
  const char *n = name.c_str();
  // The upper half of a code is its domain. It must be ruled out first, because the switch sees
  // only the lower half and would report code 2 of another domain as a missing device.
  if ((qor_error_code_of(&err) >> 32) != 0) {
    fprintf(stderr, "Error: Device '%s' had an error while updating. %s\n", n, err.message);
    return;
  }
  switch (uint32_t(qor_error_code_of(&err))) {
    case 1: fprintf(stderr, "Error: Unable to open CSR for device '%s'.\n", n); break;
    case 2: fprintf(stderr, "Error: Could not find device '%s'.\n", n); break;
    case 3: fprintf(stderr, "Error: Unable to open '%s'. Permission denied.\n", n); break;
    case 8: fprintf(stderr, "Error: Device '%s' is in an invalid state to update firmware.\n", n); break;
    case 12: fprintf(stderr, "Error: Unable to read midprom from device '%s'.\n", n); break;
    case 23: fprintf(stderr, "Operation cancelled by user for device '%s'.\n", n); break;
    case 24:
      if (o.attached) fprintf(stderr, "Attached update not supported on this hardware: %s\n", n);
      fprintf(stderr, "Error: Device '%s' must be detached to update firmware.\n", n);
      break;
    case 49: fprintf(stderr, "Error: Unable to determine current firmware version for device '%s'.\n", n); break;
    case 50:
      if (o.archive) fprintf(stderr, "Error: Unable to open firmware file %s for '%s'.\n", o.archive, n);
      else fprintf(stderr, "Error: Operation requires a firmware file\n");
      break;
    case 51: fprintf(stderr, "Error: Invalid firmware file %s for '%s'.\n", o.archive ? o.archive : "", n); break;
    case 52: {
      qor_error_t e;
      const std::string part =
          o.part ? o.part : text_or_empty(op && rux_hvl_update_has_part_number(op, &e), op ? rux_hvl_update_get_part_number(op, &e) : nullptr);
      fprintf(stderr, "Error: Firmware file does not contain firmware for device '%s', part '%s'.\n", n, part.c_str());
      break;
    }
    case 54: {
      qor_error_t e;
      uint32_t v[4] = {0, 0, 0, 0};
      if (op) {
        v[0] = rux_hvl_update_get_fw_before_major_ver(op, &e);
        v[1] = rux_hvl_update_get_fw_before_minor_ver(op, &e);
        v[2] = rux_hvl_update_get_fw_before_micro_ver(op, &e);
        v[3] = rux_hvl_update_get_fw_before_revision(op, &e);
      }
      fprintf(stderr, "Error: Update from current firmware %u.%u.%u.%u to target firmware for device '%s' is not allowed.\n",
              v[0], v[1], v[2], v[3], n);
      break;
    }
    case 55:
      fprintf(stderr, "Error: Firmware and hardware ECC level mismatch for device '%s'.\n", n);
      fprintf(stderr, "\tForcing an upgrade to this firmware will result in data loss.\n");
      break;
    case 57: case 58: case 59: case 90: case 100: {
      qor_error_t e;
      std::string failed = op ? summary(op, 2) : "";
      // The version step has no row in kComponents, so its failure is appended by hand, with a
      // comma only when a component is already listed. If it alone failed, the brackets hold just
      // VERSION.
      if (op && rux_hvl_update_get_version_result(op, &e) == 2) failed += failed.empty() ? "VERSION" : ", VERSION";
      fprintf(stderr, "Error: Firmware programming failure on device '%s' [%s].\n", n, failed.c_str());
      fprintf(stderr, "WARNING: THIS DEVICE MAY BECOME INOPERABLE UNLESS THE\n");
      fprintf(stderr, "FIRMWARE IS SUCCESSFULLY UPDATED BEFORE THE NEXT REBOOT.\n");
      *retry = true;
      break;
    }
    case 87: case 89: fprintf(stderr, "Error: %s\n", err.message); break;
    default: fprintf(stderr, "Error: Device '%s' had an error while updating. %s\n", n, err.message); break;
  }
}

int update_mode(const options &o) {
  if (!o.quiet) {
    printf("WARNING: DO NOT TURN OFF POWER OR RUN ANY BRELLAN UTILITIES WHILE THE FIRMWARE UPDATE IS IN PROGRESS\n");
    printf("  Please wait...this could take a while\n");
    if (o.pretend) printf("PRETENDING: no changes are being made.\n");
  }
  // One card through the whole run. Its err carries the outcome of whichever stage ended it, from
  // opening to programming, and the final report reads nothing else to decide success. The handle
  // stays null when the card could not be opened.
  struct device {
    std::string name;
    rux_handle_t handle = nullptr;
    qor_error_t err{};
  };
  std::vector<device> devices;
  qor_error_t err;
  if (o.devices.empty()) {
    // The walk goes on from the previous object, which stays ours: kept
    // when its card supports firmware update, destroyed otherwise.
    rux_handle_t cursor = nullptr;
    // Rejected objects are only gathered here and destroyed after the loop, because the walk
    // continues from the object it returned last.
    std::vector<rux_handle_t> others;
    while (rux_hvl_iterate(&cursor, false, &err)) {
      qor_error_t e;
      // Bit 0 of the capabilities marks a card whose firmware can be updated; a card that reports
      // no capabilities counts as not updatable.
      bool updatable = rux_hvl_base_has_hvl_capabilities(cursor, &e) &&
                       (rux_hvl_base_get_hvl_capabilities(cursor, &e) & 1) != 0;
      if (updatable && devices.size() < kMaxDevices) {
        device d;
        d.name = rux_storage_get_device_name(cursor, &e);
        d.handle = cursor;
        devices.push_back(d);
      } else {
        others.push_back(cursor);
      }
    }
    for (rux_handle_t h : others) rux_destroy(&h, nullptr);
  } else {
    for (const std::string &path : o.devices) {
      device d;
      d.name = path;
      // The result is not tested here: a failed open keeps its place in the list with a null
      // handle and its error, so the other cards are still updated and this one is reported in
      // order.
      rux_hvl_create_by_name(path.c_str(), &d.handle, &d.err);
      devices.push_back(d);
    }
  }
  // Reached only when the automatic walk found no updatable card, since each -d adds an entry even
  // when it cannot be opened.
  if (devices.empty()) {
    // Nothing to update is a failure in quiet mode too.
    fprintf(stderr, "Error: No norwyn devices found.\n");
    if (!o.quiet) printf("\n");
    return 3;
  }
  // Hang-up, interrupt and terminate only remind the user to wait: a card
  // whose flash is half written must not be left behind.
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  // System calls interrupted by the handler are restarted where the system supports it, instead of
  // failing with EINTR.
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGHUP, SIGINT, SIGTERM}) sigaction(sig, &sa, nullptr);
  // Each card's update: created (and planned), set up from the command
  // line, started, collected.
  std::vector<rux_handle_t> ops(devices.size(), nullptr);
  // Set once a card has nothing to start or collect: its final error is already in devices[i].err.
  // ops, done, percents and devices share one index.
  std::vector<bool> done(devices.size(), false);
  for (size_t i = 0; i < devices.size(); i++) {
    device &d = devices[i];
    if (d.handle == nullptr) {
      done[i] = true;
      continue;
    }
    // The second half runs only when creation succeeded. If a setter fails, the update object
    // exists but is never started; the clean-up loop at the end still destroys it.
    if (rux_hvl_update_create(d.handle, o.archive, &ops[i], &d.err) != 0 || apply_request(ops[i], o, &d.err) != 0) {
      done[i] = true;
      continue;
    }
    qor_error_t e;
    // The warning is left out only with both -y and -q. With -y alone it is printed without a
    // question; with -q alone it is printed and still asks, so an unattended run needs both.
    if (rux_hvl_update_get_forcing_downgrade(ops[i], &e) && !(o.all_yes && o.quiet)) {
      printf("WARNING: YOU ARE ATTEMPTING TO FORCE A FIRMWARE VERSION DOWNGRADE - THIS MAY RESULT IN DATA LOSS\n");
      if (!o.all_yes && !qor_prompt_yes_no(nullptr, nullptr)) {
        // A refusal is recorded as this card's error and goes through the normal failure report;
        // the other cards carry on.
        qor_error_set(QOR_ERR_CANCELED, 0, &d.err);
        done[i] = true;
      }
    }
  }
  // Starting is a loop of its own, so every downgrade question is answered before the first card
  // begins to be written, and the cards then run side by side.
  for (size_t i = 0; i < devices.size(); i++) {
    if (done[i]) continue;
    rux_operation_start(ops[i], &devices[i].err);
  }
  std::vector<uint16_t> percents(devices.size(), 0);
  // In quiet mode there is no polling and no reminder on signals; control goes straight to
  // collecting the results below.
  if (!o.quiet) {
    for (;;) {
      bool any_running = false;
      if (g_interrupted) {
        printf("\nPlease wait for reprogram to finish, otherwise your device may get into a bad state.\n");
        g_interrupted = 0;
      }
      for (size_t i = 0; i < devices.size(); i++) {
        // Cards that were never started keep 0 percent and do not hold the loop open.
        if (done[i]) continue;
        qor_error_t e;
        if (rux_operation_running(ops[i], &e)) {
          any_running = true;
          percents[i] = rux_operation_percent(ops[i], &e);
        } else {
          percents[i] = 100;
        }
      }
      if (devices.size() == 1) {
        qor_progress_percent("Updating", percents[0]);
      } else {
        // The list ends with a null pointer in place of a count. Its pointers refer to the names
        // in devices, which is no longer changed at this point.
        std::vector<const char *> names;
        for (const device &d : devices) names.push_back(d.name.c_str());
        names.push_back(nullptr);
        qor_progress_spinner("Updating", names.data(), percents.data());
      }
      // Left only after drawing, so the last picture shows 100 percent for each finished card.
      // With no card started, the loop draws once and ends.
      if (!any_running) break;
      usleep(200000);
    }
    printf("\n");
  }
  int status = 0;
  bool reboot = false, retry = false;
  for (size_t i = 0; i < devices.size(); i++) {
    device &d = devices[i];
    // Only started cards have a result to fetch. For the others the call would replace the error
    // that explains why they were not started.
    if (!done[i]) {
      rux_operation_result(ops[i], &d.err);
      done[i] = true;
    }
    const uint32_t code = uint32_t(qor_error_code_of(&d.err));
    if (code == 0 || code == QOR_ERR_FW_UP_TO_DATE) {
      // An up-to-date card had nothing written, so it alone does not ask for a reboot.
      if (code == 0) reboot = true;
      if (!o.quiet) report_success(o, d.name, d.handle, ops[i], code);
      continue;
    }
    report_failure(o, d.name, ops[i], d.err, &retry);
    // Success never resets the status, and a later failure replaces an earlier one: if cards 1 and
    // 2 fail and card 3 succeeds, the tool exits with the status of card 2.
    status = exit_status_for(qor_error_code_of(&d.err));
  }
  for (size_t i = 0; i < devices.size(); i++) {
    // The update goes first, then the card object it was created on. Either may be null when an
    // earlier stage failed.
    if (ops[i]) rux_destroy(&ops[i], nullptr);
    if (devices[i].handle) rux_destroy(&devices[i].handle, nullptr);
  }
  // Retry takes precedence: if one card was updated and another failed while programming, advising
  // a reboot could leave the second one inoperable. Both hints are printed in quiet mode too.
  if (retry) printf("\nPlease retry failed updates before rebooting.\n");
  else if (reboot) printf("\nPlease reboot this machine to activate new firmware.\n");
  return status;
}

}  // namespace

namespace {

int update_body(int argc, char **argv) {
  const char *prog = argc > 0 && argv[0] ? argv[0] : "qor-update";
  if (const char *slash = strrchr(prog, '/')) prog = slash + 1;
  // Handled before anything touches the driver, so the bare command shows its usage on any
  // machine.
  if (argc < 2) {
    help(stderr, prog);
    return 2;
  }
  if (qor_tool_startup_check(prog, 1) != 0) return 4;
  qor_error_t err;
  // Runs before the options are parsed, so -h and -v also get past this point only with a working
  // driver. A missing driver exits with 1, any other failure with 10, and neither reaches
  // rux_sdk_fini.
  qor_error_code_t r = rux_sdk_init(RUX_INTERNAL_CALLER, &err);
  if (r == QOR_ERR_DRIVER_NOT_LOADED) {
    printf("The driver must be loaded and the device must be detached in order to update its firmware\n");
    return 1;
  }
  if (r) {
    uwyc_report_driver_mismatch(prog);
    return 10;
  }
  options o;
  int status = parse(argc, argv, prog, &o);
  if (status == 0) {
    // Without -d the update covers every updatable card found. A part number override or a forced
    // update must therefore name its devices, or it would apply to all of them.
    if (o.devices.empty() && o.part) {
      fprintf(stderr, "Error: you must specify a device (using -s or -d) when using -P\n");
      status = 2;
    } else if (o.devices.empty() && o.force) {
      fprintf(stderr, "Error: you must specify a device (using -s or -d) when using -f.\n");
      status = 2;
    } else if (o.wipe_optrom && o.attached) {
      fprintf(stderr, "Error: you cannot perform an attached update when disabling UEFI.\n");
      status = 2;
    }
  }
  if (status == 0) {
    if (!o.wipe_optrom && o.attached && !o.quiet)
      printf("Note: The --attached option is no longer required and will be removed in a future release.\n");
    // Only one mode runs, and listing wins over lock clearing, which wins over updating.
    if (o.list) status = list_mode(o);
    else if (o.clear_lock) status = clear_lock_mode(o);
    else status = update_mode(o);
  } else if (status < 0) {
    // parse returns -1 after printing help or the version, which counts as success for the shell.
    status = 0;
  }
  // Every path after a successful rux_sdk_init comes through here, usage errors included; a new
  // early return above would skip it.
  rux_sdk_fini();
  return status;
}

}  // namespace

int update_main(int argc, char **argv) { return rux::run_tool(argc, argv, update_body); }

}  // namespace rux_update
