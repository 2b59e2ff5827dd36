/*
 * Command-line tool that attaches one or more devices. The options pick a scan mode and quiet
 * output, and the remaining arguments become one row per device. Each row carries its path,
 * handles and error record through starting, progress display, reporting and cleanup. Every row is
 * started before progress or results are shown, and a device that fails to start does not stop the
 * others.
 */
#include "tools/attach/attach_main.h"

#include <getopt.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "abi/version.h"
#include "lib/qor/qor_tool.h"
#include "lib/qor/uwyc_control.h"
#include "lib/rux/handles/device_ops/device_ops_api.h"
#include "lib/rux/handles/device_ops/operation_progress.h"
#include "lib/rux/handles/rux_sdk.h"

namespace {

const char kVersion[] = NORWYN_VERSION_TEXT;

// Each long option yields the letter of its short form, so one switch in run handles both. The
// all-zero entry ends the table.
const option kLongOptions[] = {
    {"clean", no_argument, nullptr, 'c'}, {"rescan", no_argument, nullptr, 'r'},
    {"quiet", no_argument, nullptr, 'q'}, {"version", no_argument, nullptr, 'v'},
    {"help", no_argument, nullptr, 'h'},  {"csi", no_argument, nullptr, 'i'},
    {nullptr, 0, nullptr, 0},
};

const char *program_name(const char *argv0) { return qor_program_name(argv0, "qor-attach"); }

void usage(FILE *s, const char *p) {
  qor_print_banner(s, p);
  qor_print_legal_notice();
  fprintf(s, "usage: %s <device-node> ...\n", p);
  fputs("  Options:\n", s);
  fputs("   -c, --clean             Attach only if clean.\n", s);
  fputs("   -q, --quiet             Disable progress print outs.\n", s);
  fputs("   -r, --rescan            Force a metadata rescan.\n", s);
  fputs("   -v, --version           Print version information.\n", s);
  fputs("   -h, --help              Print the help menu.\n", s);
}

using device_row = rux::operation_row;

// Opens the device, creates its attach operation, sets the scan mode and starts it, stopping at
// the first failure. The cause stays in d.err for report_failure, and handles obtained so far stay
// in the row.
bool start(device_row &d, uint64_t scan_mode) {
  qor_error_t &e = d.err;
  if (rux_hvl_create_by_name(d.path.c_str(), &d.device, &e) != 0) return false;
  if (rux_hvl_attach_create(d.device, &d.operation, &e) != 0) {
    // A failed create can still leave an operation handle behind. No error record is passed here,
    // so the cause already in d.err is kept.
    if (d.operation) rux_destroy(&d.operation, nullptr);
    return false;
  }
  if (rux_hvl_attach_set_scan_mode(d.operation, scan_mode, &e) != 0) return false;
  return rux_operation_start(d.operation, &e) == 0;
}

// The success line of a card, named by its first storage unit's block device.
void report_success(const device_row &d, bool already, bool quiet) {
  rux_handle_t unit = nullptr;
  // The lookups pass no error record: a missing unit or name is not a failure, it only leaves name
  // null. Quiet mode then prints nothing, and normal mode falls back to the path with a warning.
  rux_vsu_iterate(d.device, &unit, false, nullptr);
  const char *name = nullptr;
  if (unit && rux_storage_has_device_name(unit, nullptr)) name = rux_storage_get_device_name(unit, nullptr);
  if (quiet) {
    if (name) printf("%s\n", name);
  } else if (name) {
    printf(already ? " %s - already attached.\n" : " %s - attached.\n", name);
  } else {
    printf(already ? " %s - already attached. (Warning: device name not available)\n"
                   : " %s - attached. (Warning: device name not available)\n",
           d.path.c_str());
  }
  // Released only after printing, because name was obtained through this handle.
  if (unit) rux_destroy(&unit, nullptr);
}

void report_failure(const device_row &d) {
  const char *path = d.path.c_str();
  const qor_error_t &e = d.err;
  // The codes below belong to domain 0. An error from another domain is mapped to UINT32_MAX, so a
  // number that happens to match cannot select the wrong message and the default prints e.message.
  const uint32_t code = e.domain == 0 ? e.code : UINT32_MAX;
  switch (code) {
    case QOR_ERR_PERMISSION_DENIED: fprintf(stderr, "Error: Unable to open '%s'. Permission denied.\n", path); break;
    case QOR_ERR_DEVICE_NOT_FOUND: fprintf(stderr, "Error: Could not find device '%s'.\n", path); break;
    case QOR_ERR_NO_PERSISTENT_LEB_MAP:
      fprintf(stderr, "Error: Device '%s' does not contain persistent LEB map.\n", path);
      fputs("   Please contact the device vendor.\n", stderr);
      break;
    case QOR_ERR_UNSUPPORTED_DATA_FORMAT:
      fprintf(stderr, "Error: Unsupported data format version on '%s'.\n", path);
      fputs("   Please extract old data using your previous driver,\n", stderr);
      fputs("     re-format using qor-format, then attach and restore your data.\n", stderr);
      break;
    default: fprintf(stderr, "Error: Device '%s' had an error while attaching. %s\n", path, e.message); break;
  }
  fputs("Additional details about the error may be found in system logs.\n", stderr);
}

// Returns 2 for bad usage, 0 for version or help, and otherwise the code from row parsing or from
// the result report.
int run(int argc, char **argv) {
  const char *p = program_name(argc > 0 ? argv[0] : nullptr);
  if (argc < 2) {
    usage(stderr, p);
    return 2;
  }
  uint64_t scan_mode = 0;
  bool quiet = false;
  // Silences getopt's own messages, since the default case prints the usage text instead.
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, "vchqri", kLongOptions, nullptr)) != -1) {
    switch (c) {
      // Clean and rescan share one variable, so the last one given wins: "-c -r" ends with
      // scan_mode 2.
      case 'c': scan_mode = 1; break;
      case 'r': scan_mode = 2; break;
      case 'q': quiet = true; break;
      case 'v': fprintf(stderr, "%s\n", kVersion); return 0;
      case 'h': usage(stdout, p); return 0;
      default: usage(stderr, p); return 2;
    }
  }
  std::vector<device_row> rows;
  // A nonzero code ends the run before any device has been opened.
  if (int code = rux::operation_rows_from_command_line(argc, argv, optind, p, usage, &rows)) return code;
  // A row that fails to start is marked skipped and stays in the list, so its error is still there
  // when results are reported.
  for (device_row &d : rows) d.skipped = !start(d, scan_mode);
  if (!quiet) rux::operation_progress_show("Attaching", rows, 100);
  const int code = rux::operation_report_results(
      rows, [quiet](const device_row &d, bool already) { report_success(d, already, quiet); }, report_failure);
  // Must follow the report, which still uses the rows' device handles; the SDK is shut down only
  // after the rows are destroyed.
  rux::operation_rows_destroy(rows, "attach");
  rux_sdk_fini();
  return code;
}

}  // namespace

int attach_main(int argc, char **argv) { return rux::run_tool(argc, argv, run); }
