// qor-status: options, library start, modes and exit codes.
#include "tools/status/status_main.h"

#include <errno.h>
#include <getopt.h>
#include <libgen.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "abi/version.h"
#include "lib/qor/qor_port.h"
#include "lib/qor/qor_tool.h"
#include "lib/qor/uwyc_control.h"
#include "tools/status/status_fields.h"
#include "tools/status/status_report.h"
#include "tools/status/status_tree.h"

namespace rux_status {

namespace {

// Runs the status tool from command line to exit code. The option loop in status_run mostly just
// records what was asked; after it come the start-up check, the translation of the device path and
// the library start, and then exactly one mode runs. Field queries go through query_field, which
// opens the device, collects into a local slot array, prints the one slot and releases everything
// again. The report mode instead collects a whole record tree, prints it and releases it. Handles
// and the tree must be gone before rux_sdk_fini, which closes each path that started the library.
const char kVersion[] = NORWYN_VERSION_TEXT;
const char kMaker[] = "Norwyn";

// Each long option maps to its short letter, so one switch serves both forms. getopt_long needs
// the closing entry of zeros to find the end.
const option kLongOptions[] = {
    {"all", no_argument, nullptr, 'a'},          {"count", no_argument, nullptr, 'c'},
    {"err-warn", no_argument, nullptr, 'e'},     {"data-volume", no_argument, nullptr, 'd'},
    {"field", required_argument, nullptr, 'F'},  {"format", required_argument, nullptr, 'f'},
    {"persistent", no_argument, nullptr, 'p'},   {"unavailable", no_argument, nullptr, 'u'},
    {"unavailable-detail", no_argument, nullptr, 'U'}, {"list-fields", no_argument, nullptr, 'l'},
    {"vitals", no_argument, nullptr, 'V'},       {"version-full", no_argument, nullptr, 'x'},
    {"version", no_argument, nullptr, 'v'},      {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

// Matches the exact kind text. Any other kind, \"host\" and \"cluster\" included, gives null,
// which query_field answers as an invalid field with code 1.
const field_table *table_of_kind(const std::string &kind) {
  if (kind == "hvl") return &module_table();
  if (kind == "adapter") return &adapter_table();
  if (kind == "vsu") return &vsu_table();
  return nullptr;
}

// The field's index, or -1 after printing the refusal.
long lookup(FILE *stream, const field_table &table, const std::string &name, bool show_internal) {
  long index = find_field(table, name.c_str());
  // The sign is tested first because -1 must not index the rows. An internal field gets the same
  // answer as an absent one unless show_internal is set.
  if (index < 0 || (table.rows[index].internal && !show_internal)) {
    fprintf(stream, "Invalid field: %s.%s\n", table.kind, name.c_str());
    return -1;
  }
  return index;
}

}  // namespace

// This text is written by hand: a new option has to be added here as well as to kLongOptions, the
// short option string and the switch in status_run.
void usage(FILE *s, const char *program) {
  qor_print_banner(s, program);
  fprintf(s, "  General information utility for %s devices.\n", kMaker);
  qor_print_legal_notice();
  fprintf(s, "usage: %s [<options>] [<dev>]\n", program);
  fputs("  <dev> is a pathname to the control device (wycx).\n", s);
  fputs("  Options:\n", s);
  fputs("   -a          --all                   Report all available information.\n", s);
  fputs("   -e          --err-warn              Report only errors and warnings, with minimal device info.\n", s);
  fputs("   -d          --data-volume           Report the volume of data read and written.\n", s);
  fputs("   -f<spec>    --format <spec>         Format output:\n", s);
  fputs("                                          s standard output format (default).\n", s);
  fputs("                                          x XML output format.\n", s);
  fputs("                                          j JSON output format.\n", s);
  fputs("  Additional format options (only valid with XML/JSON output format: -f/--format x/j)\n", s);
  fputs("   -u          --unavailable           Show unavailable fields.\n", s);
  fputs("   -U          --unavailable-detail    Show unavailable fields and details why.\n", s);
  fputs("  Exclusive Options (when used, other options are ignored):\n", s);
  fputs("   -F<field>   --field <field>         Print the value for a single field.  Requires that a device be specified.\n", s);
  fputs("                                       Multiple -F options may be specified.\n", s);
  fputs("   -l          --list-fields           List the fields that can be individually accessed with --field and exit.\n", s);
  fprintf(s, "   -c          --count                 qor-board-count mode: Report the number of %s boards installed.\n", kMaker);
  fputs("   -v          --version               Print version information.\n", s);
  fputs("   -h          --help                  Print the help menu.\n", s);
}

// The cursor starts null and is moved on by each successful iterate call; the first call that
// returns false ends the count.
unsigned count_boards(bool driver_loaded) {
  access_ops ops = make_access_ops(driver_loaded);
  unsigned n = 0;
  rux_handle_t cursor = nullptr;
  qor_error_t err;
  while (ops.iterate(&cursor, true, &err)) ++n;
  return n;
}

// Prints each name as kind, dot and field, the same form that query_field takes apart. Pointers
// are used because a braced list cannot hold references.
void list_fields(FILE *stream, bool show_internal) {
  for (const field_table *t : {&adapter_table(), &module_table(), &vsu_table()})
    for (size_t i = 0; i < t->count; ++i)
      if (!t->rows[i].internal || show_internal) fprintf(stream, "%s.%s\n", t->kind, t->rows[i].name);
}

int print_field_value(FILE *stream, const char *text) {
  // Only a null text counts as a failed read; an empty one prints a blank line and returns 0.
  if (text) {
    fprintf(stream, "%s\n", text);
    return 0;
  }
  fprintf(stream, "Failed to read field.\n");
  return 1;
}

int query_field(FILE *stream, bool show_internal, const char *spec, bool driver_loaded, const char *device) {
  const char *dot = strchr(spec, '.');
  // The first dot splits the spec, so \"adapter.a.b\" asks the adapter table for \"a.b\". A
  // missing or leading dot is a format error (2), but an empty name after the dot passes here and
  // is left to lookup.
  if (!dot || dot == spec) {
    fprintf(stream, "Invalid field format.  Use --list-fields to see valid fields.\n");
    return 2;
  }
  std::string kind(spec, (size_t)(dot - spec)), name(dot + 1);
  const field_table *table = table_of_kind(kind);
  if (!table) {
    fprintf(stream, "Invalid field: %s\n", spec);
    return 1;
  }
  if (kind == "vsu" && !driver_loaded) {
    fprintf(stream, "VSU data not available while driver is not loaded.\n");
    return 3;
  }
  qor_error_t err;
  rux_handle_t object = nullptr;
  // With the driver loaded the device is opened by name, otherwise the same argument is taken as a
  // PCI address. The field name is looked up only afterwards, so an unknown field on a device that
  // cannot be opened gives 3, not 1.
  qor_error_code_t r = driver_loaded ? rux_hvl_create_by_name(device, &object, &err)
                                     : rux_csr_hvl_create_by_pci_addr_str(device, &object, &err);
  if (r != 0 || !object) {
    fprintf(stream, "Failed to open device with driver %s: %s\n", driver_loaded ? "loaded" : "not loaded",
            device);
    return 3;
  }
  // From here on failures set result instead of returning, so that the object is destroyed at the
  // single exit below.
  int result = 0;
  long index = lookup(stream, *table, name, show_internal);
  if (index < 0) {
    result = 1;
  } else if (kind == "hvl") {
    // The slots start zeroed, so one that the collector leaves unfilled has a null text and is
    // reported as a failed read. The value has to be printed before free_fields runs.
    status_field slots[kModuleFields] = {};
    uint64_t only = (uint64_t)index;
    collect_module_fields(object, slots, true, true, &only);
    result = print_field_value(stream, slots[index].text);
    free_fields(slots, kModuleFields);
  } else if (kind == "adapter") {
    rux_handle_t adapter = nullptr;
    r = driver_loaded ? rux_adapter_create(object, &adapter, &err) : rux_csr_adapter_create(object, &adapter, &err);
    if (r != 0 || !adapter) {
      fprintf(stream, "Failed to open adapter\n");
      result = 3;
    } else {
      status_field slots[kAdapterFields] = {};
      uint64_t only = (uint64_t)index;
      collect_adapter_fields(adapter, slots, true, true, &only);
      result = print_field_value(stream, slots[index].text);
      free_fields(slots, kAdapterFields);
      // The adapter handle was created from the object, and it is released here, before the object
      // itself.
      rux_destroy(&adapter, nullptr);
    }
  } else {
    rux_handle_t cursor = nullptr;
    bool any = false;
    // The cursor doubles as the handle of the current unit, so the requested field is printed once
    // per unit. Each pass has its own zeroed slots and frees them before moving on.
    while (rux_vsu_iterate(object, &cursor, true, &err)) {
      any = true;
      status_field slots[kVsuFields] = {};
      uint64_t only = (uint64_t)index;
      collect_vsu_fields(cursor, slots, true, true, &only);
      result = print_field_value(stream, slots[index].text);
      free_fields(slots, kVsuFields);
    }
    if (!any) {
      fprintf(stream, "Failed to open vsu handle.\n");
      result = 0;
    }
  }
  rux_destroy(&object, nullptr);
  return result;
}

// Maps a /dev/qor path to the device named in its data_device node, cutting the text at the first
// colon: \"abc:1\" gives \"/dev/abc\". Returns 0, -EINVAL for a path of another form, or -EIO when
// the node cannot be opened or read; the buffer is written only on success.
int resolve_block_device(const char *path, char *buffer, size_t size) {
  char c;
  if (sscanf(path, "/dev/qor%c", &c) != 1) return -EINVAL;
  const char *last = strrchr(path, '/');
  std::string node = std::string("/proc/norwyn/qor/") + last + "/data_device";
  FILE *f = qor_file_open(node.c_str(), "r");
  if (!f) return -EIO;
  char text[80];
  size_t n = fread(text, 1, 79, f);
  // The error state has to be taken before fclose, after which the stream may no longer be used.
  bool failed = ferror(f) != 0;
  fclose(f);
  if (failed) return -EIO;
  text[n] = '\0';
  if (char *colon = strchr(text, ':')) *colon = '\0';
  snprintf(buffer, size, "/dev/%s", text);
  return 0;
}

// Goes from a /dev/wyc path to its client: /dev/wyc3 reads /proc/norwyn/wyc3/channels/0/client. It
// returns the same codes as resolve_block_device, plus -ENOENT when the node names no client.
int resolve_client_device(const char *path, char *buffer, size_t size) {
  unsigned n;
  if (sscanf(path, "/dev/wyc%u", &n) != 1) return -EINVAL;
  std::string node = "/proc/norwyn/wyc" + std::to_string(n) + "/channels/0/client";
  FILE *f = qor_file_open(node.c_str(), "r");
  if (!f) return -EIO;
  char text[80];
  size_t got = fread(text, 1, 79, f);
  bool failed = ferror(f) != 0;
  fclose(f);
  if (failed) return -EIO;
  text[got] = '\0';
  // Trimming must come before the comparison, or \"<NULL>\" followed by a line break would not
  // match. Testing got first stops an all-blank text from reading before the array.
  while (got && (text[got - 1] == ' ' || text[got - 1] == '\t' || text[got - 1] == '\r' || text[got - 1] == '\n'))
    text[--got] = '\0';
  if (strcmp(text, "<NULL>") == 0) return -ENOENT;
  snprintf(buffer, size, "/dev/%s", text);
  return 0;
}

namespace {

int status_run(int argc, char **argv) {
  std::string program_buf = argc > 0 && argv[0] ? argv[0] : "qor-status";
  const char *program = strrchr(program_buf.c_str(), '/');
  program = program ? program + 1 : program_buf.c_str();
  uint32_t detail = 0;
  bool err_warn = false, show_unavailable = false, show_detail = false, list = false, count = false;
  int format = 0;
  std::vector<std::string> fields;
  int c;
  while ((c = getopt_long(argc, argv, "acedF:f:npuUP:lVxvh", kLongOptions, nullptr)) != -1) {
    switch (c) {
      // Sets every detail bit except 0x100, which only -p adds. The bits are ORed together, so the
      // order of the options does not matter.
      case 'a': case 'V': detail |= 0xFFFFFEFFu; break;
      case 'c': count = true; break;
      case 'e': err_warn = true; break;
      case 'd': detail |= 0x10; break;
      case 'F': fields.push_back(optarg); break;
      case 'f':
        // Only the first character counts, so \"json\" selects 2 just as \"j\" does. The numbers
        // are those print_report expects.
        if (optarg[0] == 'x') format = 1;
        else if (optarg[0] == 'j') format = 2;
        else if (optarg[0] == 's') format = 0;
        else {
          usage(stdout, program);
          return 2;
        }
        break;
      case 'p': detail |= 0x100; break;
      case 'u': show_unavailable = true; break;
      case 'U': show_unavailable = show_detail = true; break;
      case 'l': list = true; break;
      // The version and help options return at once, before later options are read and before the
      // library is started.
      case 'x': printf("%s %s\n", kVersion, "6"); return 0;
      case 'v': printf("%s\n", kVersion); return 0;
      case 'h': usage(stdout, program); return 0;
      default:
        printf("Invalid option %c\n", c);
        usage(stderr, program);
        return 2;
    }
  }
  const char *device = optind < argc ? argv[optind] : nullptr;
  if (!fields.empty() && !device) {
    printf("You must specify a device when using --field.\n");
    return 2;
  }
  if (qor_tool_startup_check(program, 1) != 0) return 4;
  char resolved[4096];
  std::string device_text = device ? device : "";
  struct stat st;
  // The path is replaced only if it exists and resolves as a block device; otherwise the user's
  // text stays. device then points into device_text, which must not change from here on.
  if (device && stat(qor_resolve_path(device).c_str(), &st) == 0 &&
      resolve_block_device(device, resolved, sizeof resolved) == 0)
    device_text = resolved;
  if (device) device = device_text.c_str();

  qor_error_t err;
  qor_error_code_t started = rux_sdk_init(0, &err);
  bool driver_loaded = started == 0;
  // A driver that is not loaded is no failure yet, because the field list can still be printed.
  // Any other start error ends the run with 10.
  if (!driver_loaded && !(started == QOR_ERR_DRIVER_NOT_LOADED)) {
    uwyc_report_driver_mismatch(program);
    rux_sdk_fini();
    return 10;
  }
  int code = 0;
  if (list) {
    list_fields(stdout, false);
  } else if (!driver_loaded) {
    printf("qor-status requires the driver to be loaded on this platform.  Exiting.\n");
    code = 3;
  } else if (count) {
    printf("%u\n", count_boards(driver_loaded));
  } else if (!fields.empty()) {
    // Several queries exit with the gravest of their codes: a bitwise OR
    // would turn "no such field" (1) and "bad field format" (2) into the
    // driver-absent code 3.
    for (const std::string &spec : fields)
      code = std::max(code, query_field(stdout, false, spec.c_str(), driver_loaded, device));
  } else {
    system_record *tree = nullptr;
    if (!collect_system(device, &tree, show_unavailable, show_detail, driver_loaded)) {
      code = 3;
    } else {
      print_report(stdout, tree, format, detail, device, driver_loaded, err_warn);
      // Only a successful collection is released, and it must happen before rux_sdk_fini below.
      release_system(tree, driver_loaded);
    }
  }
  rux_sdk_fini();
  return code;
}

}  // namespace

int status_main(int argc, char **argv) { return rux::run_tool(argc, argv, status_run); }

}  // namespace rux_status
