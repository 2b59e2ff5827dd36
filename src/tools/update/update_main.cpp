// qor-update's command line and main (see update_main.h).
#include "tools/update/update_main.h"

#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "abi/version.h"
#include "lib/qor/qor_tool.h"
#include "lib/qor/uwyc_control.h"
#include "lib/rux/handles/rux_api.h"
#include "lib/rux/handles/rux_sdk.h"
#include "lib/rux/handles/update/fw_archive.h"
#include "lib/rux/handles/update/ioctl_lock.h"
#include "tools/update/exit_status.h"

namespace rux_update {

namespace {

constexpr size_t kMaxDevices = 255;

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

enum long_only {
  opt_nor_addr = 256, opt_fpga, opt_smp, opt_smpbase, opt_bypass_ecc, opt_bypass_barrier, opt_bypass_uptodate,
  opt_ctrl_pdi, opt_adapter_pdi, opt_optrom, opt_optrom_clear, opt_optrom_nor_addr, opt_attached, opt_enable_uefi,
  opt_disable_uefi
};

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
  while ((c = getopt_long(argc, argv, "hfd:pqyP:clv", kLongOptions, nullptr)) != -1) {
    switch (c) {
      case 'h': help(stdout, prog); return -1;
      case 'v': printf("%s\n", NORWYN_VERSION_TEXT); return -1;
      case 'f': o->force = o->bypass_ecc = o->bypass_barrier = o->bypass_uptodate = true; break;
      case 'p': o->pretend = true; break;
      case 'P': o->part = optarg; break;
      case 'l': o->list = true; break;
      case 'c': o->clear_lock = true; break;
      case 'q': o->quiet = true; break;
      case 'y': o->all_yes = true; break;
      case 'd':
        if (o->devices.size() == kMaxDevices) {
          fprintf(stderr, "Error: at most %zu devices can be given.\n", kMaxDevices);
          return 2;
        }
        o->devices.push_back(optarg);
        break;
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
    qor_error_t e;
    printf("  %-28s%-12s%-16s%s\n", rux_fw_archive_entry_get_part_number(entry, &e),
           rux_fw_archive_entry_get_type_name(entry, &e), rux_fw_archive_entry_get_fw_version(entry, &e),
           rux_fw_archive_entry_get_file_name(entry, &e));
  }
  if (entry) rux_destroy(&entry, nullptr);
  int status = 0;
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

int update_mode(const options &o) {
  if (!o.quiet) {
    printf("WARNING: DO NOT TURN OFF POWER OR RUN ANY BRELLAN UTILITIES WHILE THE FIRMWARE UPDATE IS IN PROGRESS\n");
    printf("  Please wait...this could take a while\n");
    if (o.pretend) printf("PRETENDING: no changes are being made.\n");
  }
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
    std::vector<rux_handle_t> others;
    while (rux_hvl_iterate(&cursor, false, &err)) {
      qor_error_t e;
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
      rux_hvl_create_by_name(path.c_str(), &d.handle, &d.err);
      devices.push_back(d);
    }
  }
  if (devices.empty()) {
    // Nothing to update is a failure in quiet mode too.
    fprintf(stderr, "Error: No norwyn devices found.\n");
    if (!o.quiet) printf("\n");
    return 3;
  }
  int status = 0;
  for (device &d : devices) {
    if (d.handle == nullptr) {
      if (uint32_t(qor_error_code_of(&d.err)) == 2) fprintf(stderr, "Error: Could not find device '%s'.\n", d.name.c_str());
      else fprintf(stderr, "Error: Device '%s' had an error while updating. %s\n", d.name.c_str(), d.err.message);
      status = exit_status_for(qor_error_code_of(&d.err));
      continue;
    }
    qor_error_code_t code = qor_error_set(QOR_ERR_NOT_IMPLEMENTED, 0, &d.err);
    fprintf(stderr, "Error: Device '%s' had an error while updating. %s\n", d.name.c_str(), d.err.message);
    status = exit_status_for(code);
    rux_destroy(&d.handle, nullptr);
  }
  return status;
}

}  // namespace

namespace {

int update_body(int argc, char **argv) {
  const char *prog = argc > 0 && argv[0] ? argv[0] : "qor-update";
  if (const char *slash = strrchr(prog, '/')) prog = slash + 1;
  if (argc < 2) {
    help(stderr, prog);
    return 2;
  }
  if (qor_tool_startup_check(prog, 1) != 0) return 4;
  qor_error_t err;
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
    if (o.list) status = list_mode(o);
    else if (o.clear_lock) status = clear_lock_mode(o);
    else status = update_mode(o);
  } else if (status < 0) {
    status = 0;
  }
  rux_sdk_fini();
  return status;
}

}  // namespace

int update_main(int argc, char **argv) { return rux::run_tool(argc, argv, update_body); }

}  // namespace rux_update
