/*
 * Turns the command line into checker settings, scans the bus and returns the checker's flags as
 * the exit status. pcicheck_parse either ends the run with an exit code or lets run_body go on to
 * pcicheck_run with a port to the devices. pcicheck_run takes the port and both streams as
 * parameters, so it depends on neither the real devices nor the standard streams. The scan fills
 * the table, and the walk then works from that table, adding flags to the checker.
 */
#include "tools/pci-check/pcicheck_main.h"

#include <errno.h>
#include <getopt.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "lib/qor/qor_tool.h"
#include "lib/qor/uwyc_control.h"
#include "tools/pci-check/pcicheck_scan.h"

namespace rux {

namespace {

// An exact match wins over an abbreviation, so --opt is the plain switch while --optimize needs a
// size code.
const option kLongOptions[] = {
    {"ereport", no_argument, nullptr, 'e'},    {"help", no_argument, nullptr, 'h'},
    {"verbose", no_argument, nullptr, 'v'},    {"findall", no_argument, nullptr, 'f'},
    {"nowrite", no_argument, nullptr, 'n'},    {"retrain", no_argument, nullptr, 'r'},
    {"yes", no_argument, nullptr, 'y'},        {"opt", no_argument, nullptr, 'o'},
    {"optimize", required_argument, nullptr, 'O'}, {"disable", required_argument, nullptr, 'd'},
    {nullptr, 0, nullptr, 0},
};

// A whole decimal number; false for anything else.
bool parse_int(const char *text, int *out) {
  char *end = nullptr;
  errno = 0;
  long v = strtol(text, &end, 10);
  // Text without digits leaves end at text, and "12x" leaves it at the x; both are refused. The
  // limits catch numbers that fit a long but not an int. On failure *out is not written.
  if (errno != 0 || end == text || *end != '\0' || v < INT_MIN || v > INT_MAX) return false;
  *out = int(v);
  return true;
}

const char *program_name(const char *argv0) { return qor_program_name(argv0, "qor-pci-check"); }

int run_body(int argc, char **argv) {
  pcicheck_settings settings;
  int code = pcicheck_parse(argc, argv, &settings);
  // Codes from 0 up end the run, help included; -1 means the settings are complete.
  if (code >= 0) return code;
  pcicheck_device_port port;
  return pcicheck_run(settings, port, stdout, stderr);
}

}  // namespace

void pcicheck_usage(FILE *s, const char *p) {
  qor_print_banner(s, p);
  qor_print_legal_notice();
  fprintf(s, "Summary: %s checks for errors on the PCI bus tree, specifically for Brellans.\n", p);
  fprintf(s, "   It is perfectly normal to see a few correctable errors when %s is initially\n", p);
  fprintf(s, "   run.  Subsequent runs should only reveal one or two errors for several hours of operation.\n");
  fprintf(s, "\n   %s MUST be used while the driver is loaded.\n\n", p);
  fprintf(s, "usage: %s -[hvfrnyod]\n", p);
  fputs("        -h  Usage\n"
        "        -e  Enable PCI-e error reporting.\n"
        "        -v  Print extra data about the hardware\n"
        "        -f  Scan every device in the system\n"
        "        -r  Force link to retrain\n"
        "        -n  Perform no config space writes\n"
        "        -y  Yes is forced when asked to continue. (Windows)\n"
        "        -d  1 disable link, or 0 bring link up\n"
        "        -o  optimize link settings\n",
        s);
}

int pcicheck_parse(int argc, char **argv, pcicheck_settings *s) {
  const char *p = program_name(argc > 0 ? argv[0] : nullptr);
  s->root = geteuid() == 0;
  int c;
  while ((c = getopt_long(argc, argv, "ehvfnryoO:d:", kLongOptions, nullptr)) != -1) {
    switch (c) {
      case 'e': s->ereport = true; break;
      case 'h': pcicheck_usage(stdout, p); return 0;
      case 'v': s->verbosity++; break;
      case 'f': s->find_all++; break;
      case 'n': s->nowrite = true; break;
      case 'r': s->retrain = true; break;
      case 'y': break;
      case 'o': s->optimize = true; break;
      case 'O': {
        // A size code that is not a number is refused: read as 0 it would
        // shrink read requests to 128 bytes.
        int v = 0;
        if (!parse_int(optarg, &v)) {
          pcicheck_usage(stderr, p);
          return 1;
        }
        s->optimize = true;
        // Codes above 5 become 5 (4096 bytes), so 9 acts as 5. A negative number counts as no
        // explicit size, and device_control then falls back to its 512-byte default.
        s->read_request = v > 5 ? 5 : v;
        break;
      }
      case 'd':
        // Likewise a link value that is not a number: read as 0 it would
        // bring a link up that was taken down on purpose.
        if (!parse_int(optarg, &s->link_disable)) {
          pcicheck_usage(stderr, p);
          return 1;
        }
        break;
      default: pcicheck_usage(stderr, p); return 1;
    }
  }
  if (optind < argc) {
    pcicheck_usage(stderr, p);
    return 1;
  }
  return -1;
}

int pcicheck_run(const pcicheck_settings &settings, pcicheck_config_port &port, FILE *out, FILE *err) {
  // Without root the run continues, but check_capabilities skips the extended capabilities.
  if (!settings.root)
    fprintf(err, "\nTo get bus bandwidth and PCIe information you must run this utility as root.\n");
  // The checker copies the settings but keeps a reference to the port, which must outlive it.
  pci_checker checker(settings, port, out, err);
  pcicheck_table table;
  // A failed scan is a failure of the run, not a clean bus: it sets exit
  // bit 1 (value 2) as a failed configuration access does.
  if (pcicheck_scan(&table, out) != 0)
    checker.add_flags(PCICHECK_EXIT_FATAL);
  else
    pcicheck_sum(&table);
  // Runs after a failed scan too, on whatever the table holds; only the summing is left out then.
  pcicheck_walk(checker, &table);
  fputc('\n', out);
  fflush(out);
  return checker.exit_flags();
}

}  // namespace rux

int pcicheck_main(int argc, char **argv) { return rux::run_tool(argc, argv, rux::run_body); }
