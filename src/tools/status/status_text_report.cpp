// The text report: frame, adapter header, module block, storage-unit block
// and the line pieces they share.
#include "tools/status/status_text_report.h"

#include <stdlib.h>
#include <string.h>

#include "tools/status/status_err_warn.h"
#include "tools/status/status_fields.h"

namespace rux_status {

namespace {

using text = const char *;  // a slot text; null when the slot is empty

// Finds a text by field name. The index from the table is used directly on the slot array, so both
// must belong to the same record type. A name that the table lacks gives null, just like an empty
// slot, and callers treat the two alike.
text slot(const status_field *fields, const field_table &table, const char *name) {
  long i = find_field(table, name);
  return i >= 0 ? fields[i].text : nullptr;
}
text mod(const module_record *m, const char *name) { return slot(m->fields, module_table(), name); }
text adp(const adapter_record *a, const char *name) { return slot(a->fields, adapter_table(), name); }
text vsu(const vsu_record *v, const char *name) { return slot(v->fields, vsu_table(), name); }
// For items printed in any case. Only null is replaced: a slot that already holds an unavailable
// text is printed as stored.
const char *or_unavailable(text t) { return t ? t : "unavailable"; }
// For texts inside a fixed sentence, where a null pointer must not reach %s and a missing value
// leaves a gap.
const char *or_nothing(text t) { return t ? t : ""; }

// Items of one line joined by ", ".
struct items {
  FILE *f;
  // A caller that has written something itself, such as a board name, sets this to false so that
  // the next item starts with the comma.
  bool first = true;
  // A null value drops the item with its label and comma and leaves first untouched. An empty text
  // is not null, so its label is still printed; print_pcie_errors relies on that.
  void add(const char *label, text value) {
    if (!value) return;
    fprintf(f, "%s%s%s", first ? "" : ", ", label, value);
    first = false;
  }
};

// A board is native when it names no OEM: no OEM code (or code 0) and no
// OEM SKU. The SKU counts only when the object gives one: under -u/-U its
// slot also holds the unavailable text, which must not turn every board
// into an OEM board.
bool is_native_board(rux_handle_t object, text oem_sku) {
  // A code that the object does not give counts as 0, so an unreadable code alone does not make an
  // OEM board.
  bool oem_zero = !object_has(object, "hvl", "oem") || object_u64(object, "hvl", "oem") == 0;
  return oem_zero && !(oem_sku && object_has(object, "hvl", "oem_sku"));
}

// The OEM serial number replaces the board's own only when the object
// gives one, not when its slot holds the unavailable text.
text given_oem_serial(rux_handle_t object, text oem_sn) {
  // A null result makes print_identity_line fall back to the board's own serial number.
  return oem_sn && object_has(object, "hvl", "oem_serial_number") ? oem_sn : nullptr;
}

// Builds one line from the items that exist, in the native or the OEM form. A native board with
// only name X, pn A and sn B gives "X, Product Number:A, SN:B". Tab and newline are written even
// when no item exists, because a caller may have begun the line with its own prefix.
void print_identity_line(text_out &out, bool native, text oem_pn, text name, text pn, text sn, text maker_sn,
                         text oem_sn) {
  fputc('\t', out.stream);
  items it{out.stream};
  if (name) {
    fputs(name, out.stream);
    it.first = false;
  }
  // The two forms never mix: an OEM board does not show pn or maker_sn even when they are present,
  // and a native one shows neither oem_pn nor oem_sn.
  if (native) {
    it.add("Product Number:", pn);
    it.add("SN:", sn);
    it.add("QOR SN:", maker_sn);
  } else {
    it.add("Product Number:", oem_pn);
    it.add("SN:", oem_sn ? oem_sn : sn);
  }
  fputc('\n', out.stream);
}

// The name alone is enough for a line; with none of the three texts nothing is printed, not even
// the tab.
void print_part_numbers(text_out &out, bool native, text name, text legacy, text replacement) {
  if (!name && !legacy && !replacement) return;
  fputc('\t', out.stream);
  items it{out.stream};
  if (name) {
    fputs(name, out.stream);
    it.first = false;
  }
  if (native) {
    it.add("PN:", legacy);
    it.add("Alt PN:", replacement);
  } else {
    // An OEM board shows a single part number: the replacement if it has characters, otherwise the
    // legacy one. The test for an empty text is needed because items::add would print it as a bare
    // label.
    it.add("PN:", replacement && *replacement ? replacement : legacy);
  }
  fputc('\n', out.stream);
}

void print_smp_versions(text_out &out, text app, text boot) {
  if (app && boot) fprintf(out.stream, "\tSMP(AVR) Versions: App Version: %s, Boot Version: %s\n", app, boot);
}

// The sentence needs all three values, so one empty slot leaves out the whole line.
void print_pcie_link(text_out &out, text lanes, text speed, text bandwidth) {
  if (lanes && speed && bandwidth)
    fprintf(out.stream, "\tPCIe negotiated link: %s lanes at %s Gt/sec each, %s MBytes/sec total\n", lanes, speed,
            bandwidth);
}

void print_slot_power(text_out &out, text watts) {
  if (watts) fprintf(out.stream, "\tPCIe slot available power: %sW\n", watts);
  else fputs("\tPCIe slot available power: unavailable\n", out.stream);
}

// The four PCIe error truths of an object (unreadable counts as false).
void print_pcie_errors(text_out &out, rux_handle_t object, const char *kind) {
  // The two arrays run in parallel, and index 0 must stay the correctable kind because the test
  // below treats it apart.
  const char *fields[] = {"has_pcie_correctable_errors", "has_pcie_nonfatal_errors", "has_pcie_fatal_errors",
                          "has_pcie_unrecognized_reqs"};
  const char *words[] = {"correctable", "non-fatal", "fatal", "unsupported request"};
  bool set[4];
  for (int i = 0; i < 4; ++i) set[i] = object_u64(object, kind, fields[i]) != 0;
  // Correctable errors alone cause no line, but they are listed once another kind is set:
  // correctable plus fatal gives "correctable, fatal", correctable by itself gives nothing.
  if (!set[1] && !set[2] && !set[3]) return;
  fputs("\tPCIe bus errors: ", out.stream);
  items it{out.stream};
  // The word is passed as the label with an empty, non-null value, so items only supplies the
  // commas.
  for (int i = 0; i < 4; ++i)
    if (set[i]) it.add(words[i], "");
  fputc('\n', out.stream);
}

void print_id_uuid(text_out &out, text id, text uuid) {
  fprintf(out.stream, "\tID:%s, UUID:%s\n", or_unavailable(id), or_unavailable(uuid));
}

// "avg 12.00V min 11.90V max 12.10V": the present items, blank-separated.
void print_measures(text_out &out, const char *label, const char *const (&names)[3], const char *const (&values)[3],
                    const char *unit) {
  // Names and values match by index. A line with fewer than three items passes null as the spare
  // value, and its name is then not read. With values null, 11.90 and 12.10 the voltage line shows
  // "min 11.90V max 12.10V".
  if (!values[0] && !values[1] && !values[2]) return;
  fprintf(out.stream, "\t%s", label);
  bool first = true;
  for (int i = 0; i < 3; ++i) {
    if (!values[i]) continue;
    fprintf(out.stream, "%s%s %s%s", first ? "" : " ", names[i], values[i], unit);
    first = false;
  }
  fputc('\n', out.stream);
}

// A capacity in decimal gigabytes, computed in single precision; the first
// one of a run fixes two digits after the point for the rest of the run.
void print_capacity(text_out &out, uint64_t bytes) {
  // 512110190592 bytes print as 512.11. A float holds about seven significant digits, so another
  // type could change the last digits of very large sizes.
  float gb = (float)bytes / 1000000000.0f;
  // The line below has its own fixed %.2f; this assignment is for later put_number calls on the
  // same text_out. Moving or dropping a capacity line therefore changes how numbers after it are
  // printed.
  out.precision = 2;
  fprintf(out.stream, "\t%.2f GBytes device size\n", (double)gb);
}

// Parsing stops at the first character that is not a digit, so a null slot and a text such as
// "Unavailable." both give 0.
uint64_t slot_u64(text t) { return t ? strtoull(t, nullptr, 10) : 0; }

// Prints kind, identity, optional lines and then the list of modules. Item texts come from the
// slots, while the OEM and external power decisions ask the library object, because a slot may
// hold an unavailable text that would pass for a value.
void print_adapter_header(text_out &out, const adapter_record *a, uint32_t detail, bool driver_loaded,
                          bool err_warn) {
  FILE *f = out.stream;
  fprintf(f, "Adapter: %s\n", or_unavailable(adp(a, "board_kind")));
  // Decided once from the adapter and reused for the module list at the end, so modules there take
  // the form of their adapter, not one of their own.
  const bool native = is_native_board(a->object, adp(a, "oem_sku"));
  print_identity_line(out, native, adp(a, "oem_sku"), adp(a, "product_name"), adp(a, "part_number_sku"),
                      adp(a, "serial_number"), adp(a, "qor_serial_number"),
                      given_oem_serial(a->object, adp(a, "oem_serial_number")));
  // Err-warn mode skips everything down to the module list; kind, identity and that list appear in
  // both modes.
  if (!err_warn) {
    if (detail & detail_bit::kPartNumbers)
      print_part_numbers(out, native, adp(a, "board_name"), adp(a, "part_number_legacy"),
                         adp(a, "oem_part_number_replacement"));
    if (detail & detail_bit::kSmpVersions)
      print_smp_versions(out, adp(a, "smp_app_version"), adp(a, "smp_boot_version"));
    if (object_has(a->object, "adapter", "external_power_override") &&
        object_u64(a->object, "adapter", "external_power_override"))
      fputs("\tExternal Power Override: ON\n", f);
    // Missing external power is reported whatever the mask says; a good connection is mentioned
    // only with its detail bit. An unreadable field prints neither.
    if (object_has(a->object, "adapter", "external_power_connected")) {
      if (!object_u64(a->object, "adapter", "external_power_connected"))
        fputs("\tExternal Power: NOT connected\n", f);
      else if (detail & detail_bit::kExternalPower)
        fputs("\tExternal Power: connected\n", f);
    }
    if (detail & detail_bit::kVoltages) {
      print_measures(out, "PCIe Bus voltage: ", {"avg", "min", "max"},
                     {adp(a, "bus_volts"), adp(a, "bus_min_volts"), adp(a, "bus_peak_volts")}, "V");
      // Current and power are shown without a minimum, so the third value is null and its empty
      // name stays unused.
      print_measures(out, "PCIe Bus current: ", {"avg", "max", ""}, {adp(a, "bus_amps"), adp(a, "bus_peak_amps"), nullptr},
                     "A");
      print_measures(out, "PCIe Bus power: ", {"avg", "max", ""}, {adp(a, "bus_watts"), adp(a, "bus_peak_watts"), nullptr},
                     "W");
    }
    text monitor = adp(a, "power_monitor_enabled");
    // strcmp orders by bytes: an empty slot or the text "0" ends in Disabled, while "1" sorts
    // after "0" and counts as enabled. When enabled, an empty limit slot leaves out the line.
    if (monitor && strcmp(monitor, "0") > 0) {
      if (text limit = adp(a, "power_limit_watts")) fprintf(f, "\tPCIe Power limit threshold: %sW\n", limit);
    } else {
      fputs("\tPCIe Power limit threshold: Disabled\n", f);
    }
    if (detail & detail_bit::kSlotPower) print_slot_power(out, adp(a, "pcie_slot_power_watts"));
    if (detail & detail_bit::kPcieErrors) print_pcie_errors(out, a->object, "adapter");
    if (detail & detail_bit::kPcieLink)
      print_pcie_link(out, adp(a, "pcie_link_lanes"), adp(a, "pcie_link_speed_gtps"), adp(a, "pcie_bandwidth_mbps"));
  }
  fputs("\tConnected Halvoria modules:\n", f);
  for (uint16_t i = 0; i < a->module_count; ++i) {
    const module_record *m = a->modules[i];
    // Without the driver the PCI address names the module. There is no fallback from one to the
    // other; an empty slot leaves out the prefix.
    text name = driver_loaded ? mod(m, "device_name") : mod(m, "pci_addr");
    if (name) fprintf(f, "\t  %s:", name);
    // The module's own maker serial stands in the third place of native
    // boards; OEM boards show the module's serial as their adapter does.
    print_identity_line(out, native, adp(a, "oem_sku"), nullptr, mod(m, "part_number_sku"), mod(m, "serial_number"),
                        mod(m, "oem_serial_number"), nullptr);
  }
  fputc('\n', f);
}

}  // namespace

// A comma goes before a digit when the digits from it to the end are a multiple of three. For
// 1234567 that is at i = 1 (6 left) and i = 4 (3 left). The test on i keeps 123 from starting with
// a comma.
std::string format_with_commas(uint64_t value) {
  std::string digits = std::to_string(value), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

// Prints one storage unit, closed by a blank line. A null record gets a single sentence and no
// blank line.
void print_vsu_text(text_out &out, const vsu_record *v, uint32_t detail) {
  FILE *f = out.stream;
  if (!v) {
    fputs("Information for a VSU is unavailable.\n", f);
    return;
  }
  text name = vsu(v, "device_name");
  fprintf(f, "%s\tState: %s, Type: %s\n", name ? name : "vsu", or_unavailable(vsu(v, "vsu_state")),
          or_unavailable(vsu(v, "vsu_type")));
  print_id_uuid(out, vsu(v, "numeric_id"), vsu(v, "persistent_uid"));
  // The size is read from the object, not parsed from the slot, so an unavailable text cannot turn
  // into a capacity of 0.
  if (object_has(v->object, "vsu", "size_bytes")) print_capacity(out, object_u64(v->object, "vsu", "size_bytes"));
  else fputs("\tCapacity information not available.\n", f);
  if (detail & detail_bit::kFormat) {
    // The object decides which of the two lines appears; the texts then come from the slots, and
    // each is left out on its own when empty.
    if (object_has(v->object, "vsu", "sector_size_bytes")) {
      fputs("\tFormat: ", f);
      if (text n = vsu(v, "sector_count")) fprintf(f, "%s sectors", n);
      if (text s = vsu(v, "sector_size_bytes")) fprintf(f, " of %s bytes", s);
      fputc('\n', f);
    } else {
      fputs("\tBlock information not available.\n", f);
    }
    if (text t = vsu(v, "in_use_physical_sectors")) fprintf(f, "\tSectors In Use: %s\n", t);
    if (text t = vsu(v, "max_physical_allowed_sectors")) fprintf(f, "\tMax Physical Sectors Allowed: %s\n", t);
    if (text t = vsu(v, "min_physical_reserved_sectors")) fprintf(f, "\tMin Physical Sectors Reserved: %s\n", t);
  }
  fputc('\n', f);
}

// Prints state, identity, optional lines and then the active conditions. The adapter record must
// not be null in full mode, since its flag and slots are read for the location line. A capacity
// line on the way changes the number format of the conditions at the end.
void print_module_text(text_out &out, const module_record *m, const adapter_record *a, uint32_t detail,
                       bool driver_loaded, bool err_warn) {
  FILE *f = out.stream;
  rux_handle_t o = m->object;
  // Option ROM and active media appear for any detail bit except kPersistent, which is masked off
  // so that it cannot bring them out alone.
  const uint32_t any_detail = detail & ~detail_bit::kPersistent;
  // 1-2: name and state.
  if (driver_loaded && mod(m, "device_name")) fprintf(f, "%s\t", mod(m, "device_name"));
  else if (!driver_loaded && mod(m, "pci_addr")) fprintf(f, "%s\t", mod(m, "pci_addr"));
  // Keeps an unreadable state apart from a state that reads 0, which reaches the last branch and
  // prints its slot text.
  const bool has_state = object_has(o, "hvl", "hvl_state");
  const uint64_t state = has_state ? object_u64(o, "hvl", "hvl_state") : 0;
  if (!has_state) {
    fputs("Status unknown", f);
  } else if (state == 5) {
    fprintf(f, "Status unknown: Driver is in MINIMAL MODE:\n\t\t%s", or_nothing(mod(m, "minimal_mode_reason")));
  } else if (state == 6 || state == 7) {
    // This text ends its own line, so the newline after the branches adds a blank one.
    fprintf(f, "%s: DEVICE IS OFFLINE. ALL READS AND WRITES WILL FAIL!\n", or_nothing(mod(m, "hvl_state")));
  } else {
    fputs(or_nothing(mod(m, "hvl_state")), f);
    if (state != 2 && mod(m, "client_progress_pct")) fprintf(f, " (%s%%)", mod(m, "client_progress_pct"));
  }
  fputc('\n', f);
  // 3: the condition masks.
  auto mask = [&](const char *name) { return object_has(o, "hvl", name) ? object_u64(o, "hvl", name) : 0; };
  // A mask that the object does not give becomes 0 and prints no section. Reading each mask once
  // keeps the alert, the err-warn sentence and the sections at the end in agreement.
  const uint64_t info = mask("current_info"), warnings = mask("current_warnings"), errors = mask("current_errors");
  // 4: identity.
  const bool native = is_native_board(o, mod(m, "oem_sku"));
  // Both last arguments are null, so either form shows the module's own serial number and a native
  // one gets no QOR SN item.
  print_identity_line(out, native, mod(m, "oem_sku"), mod(m, "board_name"), mod(m, "part_number_sku"),
                      mod(m, "serial_number"), nullptr, nullptr);
  if (err_warn) {
    // Info conditions are not counted, so an ACTIVE INFO section can still follow this sentence.
    if (!errors && !warnings) fputs("\n\tNo warnings or errors detected.\n", f);
  } else {
    if (errors || warnings)
      fputs("!! --->\tThere are active errors or warnings on this device!  Read below for details.\n", f);
    if (detail & detail_bit::kPartNumbers)
      print_part_numbers(out, native, mod(m, "board_name"), mod(m, "part_number_legacy"),
                         mod(m, "oem_part_number_replacement"));
    if (detail & detail_bit::kSmpVersions)
      print_smp_versions(out, mod(m, "smp_app_version"), mod(m, "smp_boot_version"));
    // The slots of an unidentified adapter were not collected, so there is no board to name and
    // the location is left out.
    if (!a->unidentified && mod(m, "location_in_adapter")) {
      fprintf(f, "\tLocated in slot %s", mod(m, "location_in_adapter"));
      if (text b = adp(a, "board_name")) fprintf(f, " of %s", b);
      if (text s = adp(a, "qor_serial_number")) fprintf(f, " SN:%s", s);
      fputc('\n', f);
    }
    if (object_has(o, "hvl", "write_throttling_state") && object_u64(o, "hvl", "write_throttling_state")) {
      fprintf(f, "\tWARNING: %s\n", or_nothing(mod(m, "write_throttling_state")));
      if (text r = mod(m, "write_throttling_reason")) fprintf(f, "\t    %s\n", r);
    }
    if (object_has(o, "hvl", "write_reg_total_level") && object_u64(o, "hvl", "write_reg_total_level") == 1)
      fputs("\tWrite governing: Active\n", f);
    {
      qor_error_t err;
      // The order of each && matters: a value is read only after its has call returned true. An
      // enabled flag that cannot be read counts as not enabled, so a capable module then prints
      // the line too.
      bool capable = rux_hvl_base_has_lifetime_ext_capable(o, &err) && rux_hvl_base_get_lifetime_ext_capable(o, &err);
      bool enabled = rux_hvl_has_lifetime_ext_enabled(o, &err) && rux_hvl_get_lifetime_ext_enabled(o, &err);
      if (capable && !enabled) fputs("\tWrite lifespan extender disabled.\n", f);
    }
    // Both fields must be readable for a line at all, and both nonzero for "protected".
    if ((detail & detail_bit::kPowerLoss) && object_has(o, "hvl", "powerloss_protect_avail") &&
        object_has(o, "hvl", "powerloss_protect_enabled")) {
      bool both = object_u64(o, "hvl", "powerloss_protect_avail") && object_u64(o, "hvl", "powerloss_protect_enabled");
      fprintf(f, "\tPowerloss protection: %s\n", both ? "protected" : "not available");
    }
    if (text t = mod(m, "write_pwr_throttling_sec_since_last")) fprintf(f, "\tLast Power Monitor Incident: %s sec\n", t);
    {
      items it{f};
      it.add("\tPCI:", mod(m, "pci_addr"));
      it.add("Slot Number:", mod(m, "pci_slot_num"));
      fputc('\n', f);
    }
    // The vendor ID stands for the group: if the object gives it, the line is printed, and empty
    // slots leave gaps.
    if ((detail & detail_bit::kPciIdentity) && object_has(o, "hvl", "pci_vendor_id"))
      fprintf(f, "\tVendor:%s, Device:%s, Sub vendor:%s, Sub device:%s\n", or_nothing(mod(m, "pci_vendor_id")),
              or_nothing(mod(m, "pci_device_id")), or_nothing(mod(m, "pci_subsys_vendor_id")),
              or_nothing(mod(m, "pci_subsys_device_id")));
    if (text v = mod(m, "fw_current_version")) {
      fprintf(f, "\tFirmware v%s", v);
      if (text r = mod(m, "fw_current_revision")) fprintf(f, ", rev %s", r);
      if (text s = mod(m, "fw_current_release_status")) fprintf(f, " %s", s);
      fputc('\n', f);
    }
    const char *fpga[] = {"fpga_unactivated_major_ver", "fpga_unactivated_minor_ver", "fpga_unactivated_micro_ver",
                          "fpga_unactivated_revision"};
    bool all = true, nonzero = false;
    // All four fields must be readable, but only major, minor and micro are tested for a nonzero
    // value, hence the limit of 3 below. Version 0.0.0 with revision 5 prints nothing; 0.1.0 with
    // revision 0 does.
    for (int i = 0; i < 4; ++i) all = all && object_has(o, "hvl", fpga[i]);
    for (int i = 0; all && i < 3; ++i) nonzero = nonzero || object_u64(o, "hvl", fpga[i]) != 0;
    if (all && nonzero) {
      if (text v = mod(m, "fpga_unactivated_version")) {
        fprintf(f, "\t  Unactivated Firmware v%s", v);
        if (text r = mod(m, "fpga_unactivated_revision")) fprintf(f, ", rev %s", r);
      }
      fputs(" -- Reboot required to activate\n", f);
    }
    if (any_detail && mod(m, "optrom_current_version")) {
      fprintf(f, "\tUEFI Option ROM v%s", mod(m, "optrom_current_version"));
      if (text r = mod(m, "optrom_current_revision")) fprintf(f, ", rev %s", r);
      if (object_has(o, "hvl", "optrom_enabled"))
        fputs(object_u64(o, "hvl", "optrom_enabled") ? " Enabled" : " Disabled", f);
      fputc('\n', f);
    }
    // Without the driver a module prints no capacity line, so the number format stays as it was
    // for its conditions.
    if (driver_loaded) {
      if (object_has(o, "hvl", "size_bytes")) print_capacity(out, object_u64(o, "hvl", "size_bytes"));
      else fputs("\tGeometry and capacity information not available.\n", f);
      if (detail & detail_bit::kFormat) {
        fputs("\tFormat: ", f);
        if (object_has(o, "hvl", "format_version")) {
          if (text v = mod(m, "format_version")) fprintf(f, "v%s, ", v);
          if (text n = mod(m, "sector_count")) fprintf(f, "%s sectors", n);
          if (text s = mod(m, "sector_size_bytes")) fprintf(f, " of %s bytes", s);
        } else {
          fputs("not low-level formatted", f);
        }
        fputc('\n', f);
      }
    }
    if (detail & detail_bit::kSlotPower) print_slot_power(out, mod(m, "pcie_slot_power_watts"));
    if (detail & detail_bit::kPcieErrors) print_pcie_errors(out, o, "hvl");
    if (detail & detail_bit::kPcieLink)
      print_pcie_link(out, mod(m, "pcie_link_lanes"), mod(m, "pcie_link_speed_gtps"), mod(m, "pcie_bandwidth_mbps"));
    if (text t = mod(m, "temp_internal_deg_c")) {
      fprintf(f, "\tInternal temperature: %s degC", t);
      if (text p = mod(m, "temp_internal_peak_deg_c")) fprintf(f, ", max %s degC", p);
      fputc('\n', f);
    }
    if (detail & detail_bit::kVoltages) {
      if (text t = mod(m, "vccint_avg_volts")) {
        fprintf(f, "\tInternal voltage: avg %sV", t);
        if (text p = mod(m, "vccint_peak_volts")) fprintf(f, ", max %sV", p);
        fputc('\n', f);
      }
      if (text t = mod(m, "vccaux_avg_volts")) {
        fprintf(f, "\tAux voltage: avg %sV", t);
        if (text p = mod(m, "vccaux_peak_volts")) fprintf(f, ", max %sV", p);
        fputc('\n', f);
      }
    }
    if (driver_loaded) {
      if (object_has(o, "hvl", "reserve_status"))
        fprintf(f, "\tReserve space status: %s; Reserves: %s%%, warn at %s%%\n", or_nothing(mod(m, "reserve_status")),
                or_nothing(mod(m, "reserve_space_pct")), or_nothing(mod(m, "reserve_warning_threshold_percent")));
      if (any_detail && object_has(o, "hvl", "active_media_pct"))
        fprintf(f, "\tActive media: %s%%\n", or_nothing(mod(m, "active_media_pct")));
      if ((detail & detail_bit::kEndurance) && object_has(o, "hvl", "rated_endurance_tbytes")) {
        // Terabytes to petabytes: 5500 prints as 5.50 PB. This format is fixed and leaves
        // out.precision alone.
        float pb = (float)object_number(o, "hvl", "rated_endurance_tbytes") / 1000.0f;
        fprintf(f, "\tRated PBW: %.2f PB", (double)pb);
        if (text r = mod(m, "rated_writes_remaining_percent")) fprintf(f, ", %s%% remaining", r);
        fputc('\n', f);
      }
      if (detail & detail_bit::kDataVolumes) {
        // An unreadable byte count appears here as 0, since object_u64 gives 0 for it.
        fprintf(f, "\tLifetime data volumes:\n\t   Physical bytes written: %s\n\t   Physical bytes read   : %s\n",
                format_with_commas(object_u64(o, "hvl", "total_physical_bytes_written")).c_str(),
                format_with_commas(object_u64(o, "hvl", "total_physical_bytes_read")).c_str());
      }
      if (detail & detail_bit::kRamUsage) {
        // These two are parsed back from slot texts, so an empty slot or an unavailable text also
        // prints as 0.
        fprintf(f, "\tRAM usage:\n\t   Current: %s bytes\n\t   Peak   : %s bytes\n",
                format_with_commas(slot_u64(mod(m, "ram_usage_current_bytes"))).c_str(),
                format_with_commas(slot_u64(mod(m, "ram_usage_peak_bytes"))).c_str());
      }
      // A short list of names and IDs; print_text_report prints the full block of each unit after
      // this module.
      if (has_state && state == 2 && m->vsu_count) {
        fputs("\tContained VSUs:\n", f);
        for (uint16_t i = 0; i < m->vsu_count; ++i) {
          text n = vsu(m->vsus[i], "device_name");
          fprintf(f, "\t  %s:", n ? n : "vsu");
          print_id_uuid(out, vsu(m->vsus[i], "numeric_id"), vsu(m->vsus[i], "persistent_uid"));
        }
      }
    }
  }
  // One printer serves the three sections. They stand outside the err-warn branch because both
  // modes show the conditions.
  err_warn_printer printer;
  if (info) {
    fputs("\n\tACTIVE INFO:\n", f);
    print_active_info(out, printer, info, o);
  }
  if (warnings) {
    fputs("\n\tACTIVE WARNINGS:\n", f);
    print_active_warnings(out, printer, warnings, o);
  }
  if (errors) {
    fputs("\n\tACTIVE ERRORS:\n", f);
    print_active_errors(out, printer, errors, o);
  }
  fputc('\n', f);
}

// Follows the order of the tree, so modules that share an adapter record appear together under one
// header, in whatever order discovery met them.
void print_text_report(text_out &out, const system_record *tree, uint32_t detail, bool driver_loaded,
                       bool err_warn) {
  for (uint16_t a = 0; a < tree->adapter_count; ++a) {
    const adapter_record *ad = tree->adapters[a];
    // An unidentified adapter has no header, but its modules are still printed, with its record as
    // their adapter.
    if (!ad->unidentified) print_adapter_header(out, ad, detail, driver_loaded, err_warn);
    for (uint16_t i = 0; i < ad->module_count; ++i) {
      const module_record *m = ad->modules[i];
      print_module_text(out, m, ad, detail, driver_loaded, err_warn);
      qor_error_t err;
      // The state is read again from the library, not from the slot text. Err-warn mode does not
      // suppress the unit blocks, so their capacity lines can set the two-digit format for later
      // modules there as well.
      if (rux_hvl_get_hvl_state(m->object, &err) == 2)
        for (uint16_t v = 0; v < m->vsu_count; ++v) print_vsu_text(out, m->vsus[v], detail);
    }
  }
}

}  // namespace rux_status
