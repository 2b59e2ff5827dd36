/*
 * Switches one card's beacon, or reads and prints its state when neither -1 nor -0 is given, with
 * the PCI address printed first on -p. Control runs from beacon_main through run(), which parses
 * the options, starts the library, then creates and opens the device handle that print_pci_address
 * also uses. Error records are zeroed before use, because failed() judges a call by its record
 * alone. Shutdown goes in reverse order: close, destroy, then rux_sdk_fini.
 */
#include "tools/beacon/beacon_main.h"

#include <getopt.h>
#include <stdio.h>
#include <string.h>

#include "abi/version.h"
#include "lib/qor/qor_exit_status.h"
#include "lib/qor/qor_tool.h"
#include "lib/qor/uwyc_control.h"
#include "lib/rux/handles/rux_api.h"
#include "lib/rux/handles/rux_sdk.h"

namespace {

const char kVersion[] = NORWYN_VERSION_TEXT;

const option kLongOptions[] = {
    {"on", no_argument, nullptr, '1'},      {"off", no_argument, nullptr, '0'},
    {"ppci", no_argument, nullptr, 'p'},    {"version", no_argument, nullptr, 'v'},
    {"help", no_argument, nullptr, 'h'},    {nullptr, 0, nullptr, 0},
};

const char *program_name(const char *argv0) { return qor_program_name(argv0, "qor-beacon"); }

void usage(FILE *s, const char *p) {
  qor_print_banner(s, p);
  qor_print_legal_notice();
  fputs("\n", s);
  fputs("Enable or disable the beacon for the card attached to <device-node>\n", s);
  fputs("   <device-node> must be a control device (e.g. /dev/wyc0)\n", s);
  fputs("\n", s);
  fprintf(s, "usage: %s <device-node>\n", p);
  fputs("  Options:\n", s);
  fputs("   -1, --on                Enable beacon of device <device-node>\n", s);
  fputs("   -0, --off               Disable beacon of device <device-node>\n", s);
  fputs("   -p, --ppci              Print the pci bus id of  <device-node>\n", s);
  fputs("   -v, --version           Print version information\n", s);
  fputs("   -h, --help              Print the help menu\n", s);
}

// The getters return the value itself, so the record is the only sign of an error. It must be
// zeroed before the call, or an old error would count as a new one.
bool failed(const qor_error_t &err) { return err.code != 0 || err.domain != 0; }

// The PCI address line, or the failure message; answers the exit status.
int print_pci_address(rux_handle_t dev) {
  qor_error_t err;
  memset(&err, 0, sizeof err);
  if (rux_hvl_base_has_pci_bus(dev, &err) && rux_hvl_base_has_pci_device(dev, &err) &&
      rux_hvl_base_has_pci_function(dev, &err)) {
    unsigned function = rux_hvl_base_get_pci_function(dev, &err);
    unsigned device = rux_hvl_base_get_pci_device(dev, &err);
    unsigned bus = rux_hvl_base_get_pci_bus(dev, &err);
    if (!failed(err)) {
      // All three numbers are hexadecimal without padding: bus 59, device 0, function 0 prints as
      // 3b:0.0.
      printf("PCI address: %x:%x.%x\n", bus, device, function);
      return 0;
    }
  }
  // An absent attribute need not set an error. Filling the record here gives the message and the
  // exit status something to report, while an error already recorded is kept.
  if (!failed(err)) qor_error_format(QOR_ERR_NOT_AVAILABLE, 0, &err, "pci_bus");
  fprintf(stderr, "Failed to get PCI address: %s\n", err.message);
  return qor_exit_status_of(&err);
}

int run(int argc, char **argv) {
  const char *p = program_name(argc > 0 ? argv[0] : nullptr);
  // -1 means neither switch was given, so the state is only read. If both are given, the last one
  // wins.
  int request = -1;  // 0 off, 1 on
  bool print_pci = false;
  int c;
  while ((c = getopt_long(argc, argv, "01vhp", kLongOptions, nullptr)) != -1) {
    switch (c) {
      case '0': request = 0; break;
      case '1': request = 1; break;
      case 'p': print_pci = true; break;
      case 'v': printf("%s\n", kVersion); return 0;
      case 'h': usage(stdout, p); return 0;
      default:
        // For an unknown short option optopt holds its letter. For an unknown long one it is 0,
        // and c, a '?', is printed instead.
        printf("Invalid option %c\n", optopt ? optopt : c);
        usage(stderr, p);
        return 2;
    }
  }
  if (argc - optind != 1) {
    usage(stderr, p);
    return 2;
  }
  const char *node = argv[optind];

  if (int started = rux_tool_sdk_start(p, 0)) return started;
  qor_error_t err;

  rux_handle_t dev = nullptr;
  memset(&err, 0, sizeof err);
  // The open is tried only if the create succeeded. dev starts out null, so the cleanup below
  // destroys only a handle that was really made.
  if (rux_hvl_create_by_name(node, &dev, &err) != 0 || rux_open(dev, &err) != 0) {
    fprintf(stderr, "Unable to open %s: %s\n", node, err.message);
    int result = qor_exit_status_of(&err);
    if (dev != nullptr) rux_destroy(&dev, nullptr);
    rux_sdk_fini();
    return result;
  }

  int result = 0;
  // A failure here does not stop the beacon call. Its status survives if that call succeeds and is
  // replaced if that one fails too.
  if (print_pci) result = print_pci_address(dev);
  memset(&err, 0, sizeof err);
  if (request >= 0) {
    if (rux_hvl_set_beacon_state(dev, uint8_t(request), &err) != 0 || failed(err)) {
      fprintf(stderr, "Failed beacon call for %s: %s\n", node, err.message);
      result = qor_exit_status_of(&err);
    } else {
      printf("%s beacon %s\n", node, request ? "ON" : "OFF");
    }
  } else {
    // A state that cannot be read is reported as the failure it is, never
    // as "OFF".
    uint8_t state = rux_hvl_get_beacon_state(dev, &err);
    if (failed(err)) {
      fprintf(stderr, "Failed beacon call for %s: %s\n", node, err.message);
      result = qor_exit_status_of(&err);
    } else {
      printf("%s beacon %s\n", node, state ? "ON" : "OFF");
    }
  }

  qor_error_t close_err;
  memset(&close_err, 0, sizeof close_err);
  // A failure to close is printed but leaves the exit status as the request set it.
  if (rux_close(dev, &close_err) != 0 || rux_destroy(&dev, &close_err) != 0)
    fprintf(stderr, "Failed to close %s: %s\n", node, close_err.message);
  rux_sdk_fini();
  return result;
}

}  // namespace

int beacon_main(int argc, char **argv) { return rux::run_tool(argc, argv, run); }
