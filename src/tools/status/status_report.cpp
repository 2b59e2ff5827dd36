// Summary and module lines of the status report.
#include "tools/status/status_report.h"

#include <string>

#include "tools/status/status_fields.h"

namespace rux_status {

namespace {

const char *slot(const status_field *fields, const field_table &table, const char *name) {
  long i = find_field(table, name);
  return i >= 0 ? fields[i].text : nullptr;
}

void counted(std::string *line, unsigned n, const char *word) {
  if (!n) return;
  line->append(" ").append(std::to_string(n)).append(" ").append(word);
  if (n >= 2) line->push_back('s');
}

}  // namespace

void print_report(FILE *out, const system_record *tree, int format, uint32_t detail, const char *device,
                  bool driver_loaded, bool err_warn) {
  (void)format;
  (void)detail;
  (void)err_warn;
  if (tree->adapter_count || tree->locked_count) {
    std::string line = "Found " + std::to_string(tree->module_count) + " Halvoria device" +
                       (tree->module_count >= 2 ? "s" : "") + " in this system";
    if (tree->brellan_duo || tree->pellix || tree->ormand || tree->unknown) {
      line += " with";
      counted(&line, tree->brellan_duo, "Brellan Duo");
      counted(&line, tree->pellix, "Pellix");
      counted(&line, tree->ormand, "Ormand");
      counted(&line, tree->unknown, "unknown adapter");
    }
    if (device && driver_loaded) line += std::string(" as device '") + device + "'";
    fprintf(out, "%s\n", line.c_str());
    const module_record *first = tree->adapter_count && tree->adapters[0]->module_count
                                     ? tree->adapters[0]->modules[0]
                                     : nullptr;
    const char *version = first ? slot(first->fields, module_table(), "driver_version") : nullptr;
    const char *build = first ? slot(first->fields, module_table(), "driver_build_ver") : nullptr;
    if (version) fprintf(out, "Driver version: %s%s%s\n\n", version, build ? " build " : "", build ? build : "");
    else fprintf(out, "Driver version: %s\n\n", driver_loaded ? "Unavailable" : "Driver not loaded");
    for (uint16_t a = 0; a < tree->adapter_count; ++a) {
      const adapter_record *ad = tree->adapters[a];
      if (!ad->unidentified) {
        const char *name = slot(ad->fields, adapter_table(), "product_name");
        fprintf(out, "Adapter: %s, SN:%s\n", name ? name : "unavailable", ad->identity);
      }
      for (uint16_t m = 0; m < ad->module_count; ++m) {
        const module_record *mod = ad->modules[m];
        const char *path = slot(mod->fields, module_table(), "ctrl_dev_path");
        const char *serial = slot(mod->fields, module_table(), "serial_number");
        fprintf(out, "\t%s: SN:%s\n", path ? path : "unavailable", serial ? serial : "unavailable");
        for (uint16_t v = 0; v < mod->vsu_count; ++v) {
          const char *dev = slot(mod->vsus[v]->fields, vsu_table(), "device_name");
          fprintf(out, "\t\t%s\n", dev ? dev : "unavailable");
        }
      }
    }
  } else {
    fprintf(out, "No devices were found in this system. Please check if the halvoria-rux driver is loaded.\n");
  }
  if (tree->locked_count)
    fprintf(out, "Found %u Norwyn drives currently unavailable (locked) by other processes.\n", tree->locked_count);
}

}  // namespace rux_status
