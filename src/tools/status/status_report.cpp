// Summary and module lines of the status report.
#include "tools/status/status_report.h"

#include <string>

#include "tools/status/status_fields.h"
#include "tools/status/status_json_report.h"
#include "tools/status/status_text_report.h"
#include "tools/status/status_xml_report.h"

namespace rux_status {

namespace {

// Prints the collected tree in the chosen format. XML and JSON are handed whole to their own
// printers, while the text form writes a summary line and a driver line here before
// print_text_report adds the details. The summary takes its counts from the tree and the driver
// line takes its texts from module slots, found by field name; an unknown name and an empty slot
// both come back as null.
const char *slot(const status_field *fields, const field_table &table, const char *name) {
  long i = find_field(table, name);
  return i >= 0 ? fields[i].text : nullptr;
}

// Zero adds nothing: 1 \"unknown adapter\" gives \" 1 unknown adapter\", and 2 gives \" 2 unknown
// adapters\". The leading space is the only separator between entries.
void counted(std::string *line, unsigned n, const char *word) {
  if (!n) return;
  line->append(" ").append(std::to_string(n)).append(" ").append(word);
  if (n >= 2) line->push_back('s');
}

}  // namespace

void print_report(FILE *out, const system_record *tree, int format, uint32_t detail, const char *device,
                  bool driver_loaded, bool err_warn) {
  // Both document forms return here, so detail, device and err_warn affect the text form only.
  if (format == 1) return print_xml_report(tree, out);
  if (format == 2) return print_json_report(tree, out);
  // Locked drives alone are enough for the summary; with no adapter record the driver line then
  // has no version to show.
  if (tree->adapter_count || tree->locked_count) {
    fputc('\n', out);
    std::string line = "Found " + std::to_string(tree->module_count) + " Halvoria device" +
                       (tree->module_count >= 2 ? "s" : "") + " in this system";
    // Without this test a system with none of these counts would end in a bare \" with\".
    if (tree->brellan_duo || tree->pellix || tree->ormand || tree->unknown) {
      line += " with";
      counted(&line, tree->brellan_duo, "Brellan Duo");
      counted(&line, tree->pellix, "Pellix");
      counted(&line, tree->ormand, "Ormand");
      counted(&line, tree->unknown, "unknown adapter");
    }
    if (device && driver_loaded) line += std::string(" as device '") + device + "'";
    fprintf(out, "%s\n", line.c_str());
    // Both counts are tested before the arrays are indexed, so first is null when there is no
    // adapter or the first one has no modules.
    const module_record *first = tree->adapter_count && tree->adapters[0]->module_count
                                     ? tree->adapters[0]->modules[0]
                                     : nullptr;
    const char *version = first ? slot(first->fields, module_table(), "driver_version") : nullptr;
    const char *build = first ? slot(first->fields, module_table(), "driver_build_ver") : nullptr;
    // Version \"1.2\" with build \"7\" prints \"1.2 build 7\". A missing build is replaced by
    // empty texts, since %s must not get a null.
    if (version) fprintf(out, "Driver version: %s%s%s\n\n", version, build ? " build " : "", build ? build : "");
    else fprintf(out, "Driver version: %s\n\n", driver_loaded ? "Unavailable" : "Driver not loaded");
    text_out text{out};
    print_text_report(text, tree, detail, driver_loaded, err_warn);
  } else {
    fprintf(out, "No devices were found in this system. Please check if the halvoria-rux driver is loaded.\n");
  }
  if (tree->locked_count)
    fprintf(out, "Found %u Norwyn drives currently unavailable (locked) by other processes.\n", tree->locked_count);
}

}  // namespace rux_status
