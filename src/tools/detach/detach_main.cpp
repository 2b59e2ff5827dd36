/*
 * Detaches several cards in parallel and prints one result for each. run() turns the command line
 * into rows, and start() creates and starts each card's detach before any result is awaited. Each
 * device_row carries its card's path, handles and error record from start() to the two report
 * functions. The handles are released only after reporting, because the success line still reads
 * the name from the unit.
 */
#include "tools/detach/detach_main.h"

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

const option kLongOptions[] = {
    {"version", no_argument, nullptr, 'v'},   {"help", no_argument, nullptr, 'h'},
    {"immediate", no_argument, nullptr, 'i'}, {"quiet", no_argument, nullptr, 'q'},
    {nullptr, 0, nullptr, 0},
};

const char *program_name(const char *argv0) { return qor_program_name(argv0, "qor-detach"); }

void usage(FILE *s, const char *p) {
  qor_print_banner(s, p);
  qor_print_legal_notice();
  fprintf(s, "usage: %s [<options>] <device-node> ...\n", p);
  fputs("  Options:\n", s);
  fputs("   -v, --version       Print version information.\n", s);
  fputs("   -h, --help          Print the help menu.\n", s);
  fputs("   -q, --quiet         Disable progress display.\n", s);
}

struct device_row : rux::operation_row {
  rux_handle_t unit = nullptr;  // the first storage unit, holding its name
};

// Stops at the first failing step and leaves the reason in d.err for report_failure. The name
// lookup is not such a step: its errors are dropped, so a card without a readable name is still
// detached.
bool start(device_row &d) {
  qor_error_t &e = d.err;
  if (rux_hvl_create_by_name(d.path.c_str(), &d.device, &e) != 0) return false;
  // Loads the unit's block device name now, while the block device exists;
  // the result line reads it from the unit after the detach.
  if (rux_vsu_iterate(d.device, &d.unit, false, nullptr) && d.unit) rux_storage_has_device_name(d.unit, nullptr);
  if (rux_hvl_detach_create(d.device, &d.operation, &e) != 0) return false;
  return rux_operation_start(d.operation, &e) == 0;
}

void report_success(const device_row &d, bool already) {
  const char *name = nullptr;
  if (d.unit && rux_storage_has_device_name(d.unit, nullptr)) name = rux_storage_get_device_name(d.unit, nullptr);
  // Without a name the path stands in, as in "/dev/wyc0 - detached." followed by the warning. A
  // card that was already detached gets no warning.
  if (name)
    printf(already ? " %s - already detached.\n" : " %s - detached.\n", name);
  else
    printf(already ? " %s - already detached.\n" : " %s - detached. (Warning: device name not available)\n",
           d.path.c_str());
}

void report_failure(const device_row &d) {
  const char *path = d.path.c_str();
  const qor_error_t &e = d.err;
  // Codes have a meaning only within their domain. Mapping other domains to UINT32_MAX sends them
  // to the default case, so an equal number from elsewhere cannot pick the wrong message.
  const uint32_t code = e.domain == 0 ? e.code : UINT32_MAX;
  switch (code) {
    case QOR_ERR_PERMISSION_DENIED: fprintf(stderr, "Error: Unable to open '%s'. Permission denied.\n", path); break;
    case QOR_ERR_DEVICE_BUSY: fprintf(stderr, "Error: failed to detach %s: device busy.\n", path); break;
    case QOR_ERR_DEVICE_NOT_FOUND: fprintf(stderr, "Error: Could not find device '%s'.\n", path); break;
    default: fprintf(stderr, "Error: Device '%s' had an error while detaching. %s\n", path, e.message); break;
  }
}

int run(int argc, char **argv) {
  const char *p = program_name(argc > 0 ? argv[0] : nullptr);
  if (argc < 2) {
    usage(stderr, p);
    return 2;
  }
  bool quiet = false;
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, "vhiq", kLongOptions, nullptr)) != -1) {
    switch (c) {
      case 'q': quiet = true; break;
      case 'i':
        // Options act in the order given: "-q -i" is silent, while "-i -q" still warns.
        if (!quiet) fputs("Warning: immediate option not supported, ignoring.\n", stderr);
        break;
      case 'v': fprintf(stderr, "%s\n", kVersion); return 0;
      case 'h': usage(stdout, p); return 0;
      default:
        printf("Error: Invalid option %c\n", c);
        // Pushes the buffered error line out before the usage text goes to stderr, which keeps the
        // two in order on a shared terminal.
        fflush(stdout);
        usage(stderr, p);
        return 2;
    }
  }
  std::vector<device_row> rows;
  if (int code = rux::operation_rows_from_command_line(argc, argv, optind, p, usage, &rows)) return code;
  // A card that could not be started is marked as skipped and the loop goes on, so one bad path
  // does not hold back the others.
  for (device_row &d : rows) d.skipped = !start(d);
  if (!quiet) rux::operation_progress_show("Detaching", rows, 100);
  const int code = rux::operation_report_results(
      rows,
      [quiet](const device_row &d, bool already) {
        if (!quiet) report_success(d, already);
      },
      report_failure);
  // The unit handles exist only in this tool's row type, so they are released here, before the
  // common row cleanup. A row that failed early has a null unit.
  for (device_row &d : rows)
    if (d.unit) rux_destroy(&d.unit, nullptr);
  rux::operation_rows_destroy(rows, "detach");
  rux_sdk_fini();
  return code;
}

}  // namespace

int detach_main(int argc, char **argv) { return rux::run_tool(argc, argv, run); }
