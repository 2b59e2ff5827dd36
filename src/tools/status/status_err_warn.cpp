// Condition message printers; the messages are those of the condition
// fields' value tables, with their wrap points.
#include "tools/status/status_err_warn.h"

#include <string.h>

namespace rux_status {

namespace {

#define BRK "\n"
// Turns each table of the included file into a constant array named k_ plus the field name. A BRK
// inside a text becomes the newline at which put_wrapped splits it.
#define VALUE_TABLE(field, shape, ...) constexpr const char *k_##field[] = {__VA_ARGS__};
#include "tools/status/status_value_texts.def"
#undef VALUE_TABLE
#undef BRK

// Borrowed view of one of the constant arrays; nothing is owned or freed.
struct message_list {
  const char *const *texts;
  unsigned count;
};

template <size_t N>
constexpr message_list list(const char *const (&t)[N]) {
  // The count is deduced from the array type, so it follows the table when a text is added.
  return {t, (unsigned)N};
}

// A condition's bit number is the index into the list returned here, so the order of the texts
// must match the mask bits.
message_list messages_of(condition kind) {
  switch (kind) {
    case condition::INFO: return list(k_current_info);
    case condition::WARNING: return list(k_current_warnings);
    default: return list(k_current_errors);
  }
}

// Splits the text at its newlines, using the short indent for the first line and the longer one
// for the rest. "ab \ncd" prints "ab " and then "cd ", each on its own indented line.
void put_wrapped(text_out &out, const char *text) {
  const char *indent = "\t    ";
  for (const char *line = text;;) {
    const char *end = strchr(line, '\n');
    size_t len = end ? (size_t)(end - line) : strlen(line);
    // A wrapped line keeps the blank before its break; the last one gets
    // its closing blank here.
    fprintf(out.stream, "%s%.*s%s\n", indent, (int)len, line, end ? "" : " ");
    if (!end) break;
    line = end + 1;
    indent = "\t        ";
  }
}

void put_value(text_out &out, rux_handle_t module, const char *field, const char *unit) {
  // Checked before reading, so a missing attribute prints a word and no unit.
  if (!object_has(module, "hvl", field)) {
    fputs("Unavailable", out.stream);
    return;
  }
  put_number(out, object_number(module, "hvl", field));
  fputs(unit, out.stream);
}

// The module has one alert type and one alert value for all alarms. The value is printed when the
// type is the one asked for; otherwise it belongs to another alarm and the text is "Unavailable".
void put_alarm(text_out &out, rux_handle_t module, uint64_t type, const char *unit) {
  if (object_has(module, "hvl", "current_sysmon_alert_type") &&
      object_u64(module, "hvl", "current_sysmon_alert_type") == type)
    put_value(out, module, "current_sysmon_alert_value", unit);
  else
    fputs("Unavailable", out.stream);
}

void put_range(text_out &out, rux_handle_t module, const char *low, const char *high, const char *unit) {
  fputs(", Allowed range is ", out.stream);
  put_value(out, module, low, unit);
  fputs(" to ", out.stream);
  put_value(out, module, high, unit);
  fputs(".\n", out.stream);
}

void put_volts(text_out &out, rux_handle_t module, const char *label, const char *stem, uint64_t type) {
  char min[48], avg[48], peak[48], low[48], high[48];
  // Attribute names are built from the stem: "vccint" gives "vccint_min_volts". The longest suffix
  // has 20 characters, so a stem of up to 27 fits in the 48 bytes.
  snprintf(min, sizeof min, "%s_min_volts", stem);
  snprintf(avg, sizeof avg, "%s_avg_volts", stem);
  snprintf(peak, sizeof peak, "%s_peak_volts", stem);
  snprintf(low, sizeof low, "%s_setpoint_low_volts", stem);
  snprintf(high, sizeof high, "%s_setpoint_high_volts", stem);
  fprintf(out.stream, "\t        %s ", label);
  put_value(out, module, min, "V");
  fputs("/", out.stream);
  put_value(out, module, avg, "V");
  fputs("/", out.stream);
  put_value(out, module, peak, "V");
  fputs(", Alarm value is ", out.stream);
  put_alarm(out, module, type, "V");
  put_range(out, module, low, high, "V");
}

void dispatch(text_out &out, err_warn_printer_base &printer, condition kind, uint64_t mask, rux_handle_t module) {
  const unsigned count = messages_of(kind).count;
  // Bits at or above the text count are ignored, and a mask of 0x30 calls the printer for bits 4
  // and 5. The shift needs a bit below 64, so a table must not grow beyond 64 texts.
  for (unsigned bit = 0; bit < count; ++bit)
    if (mask & (1ull << bit)) printer.message(out, kind, bit, module);
}

}  // namespace

void err_warn_printer_base::none(text_out &out, condition) { fputs("\t    None \n", out.stream); }

void err_warn_printer_base::message(text_out &out, condition kind, unsigned bit, rux_handle_t) {
  // The range is checked again here because message can be called directly, without dispatch.
  const message_list m = messages_of(kind);
  if (bit < m.count) put_wrapped(out, m.texts[bit]);
}

// The base class prints the fixed message first, and the measured values follow beneath it. The
// bit numbers below are positions in the error table, so moving its entries means changing these
// cases too.
void err_warn_printer::message(text_out &out, condition kind, unsigned bit, rux_handle_t module) {
  err_warn_printer_base::message(out, kind, bit, module);
  if (kind != condition::ERROR) return;
  switch (bit) {
    case 4:
      fputs("\t        Alarm value is ", out.stream);
      // The alert type is a separate code from the error bit: bits 4, 5, 6 and 7 go with types 1,
      // 8, 2 and 4.
      put_alarm(out, module, 1, " degC");
      put_range(out, module, "temp_setpoint_low_deg_c", "temp_setpoint_shutdown_deg_c", " degC");
      break;
    case 5:
      fputs("\t        Alarm value is ", out.stream);
      put_alarm(out, module, 8, " degC");
      put_range(out, module, "overtemp_setpoint_low_deg_c", "overtemp_setpoint_high_deg_c", " degC");
      break;
    case 6: put_volts(out, module, "Min/Avg/Max", "vccint", 2); break;
    case 7: put_volts(out, module, "Min/Current/Max", "vccaux", 4); break;
    default: break;
  }
}

void print_active_info(text_out &out, err_warn_printer_base &printer, uint64_t mask, rux_handle_t module) {
  dispatch(out, printer, condition::INFO, mask, module);
}
void print_active_warnings(text_out &out, err_warn_printer_base &printer, uint64_t mask, rux_handle_t module) {
  dispatch(out, printer, condition::WARNING, mask, module);
}
void print_active_errors(text_out &out, err_warn_printer_base &printer, uint64_t mask, rux_handle_t module) {
  dispatch(out, printer, condition::ERROR, mask, module);
}

}  // namespace rux_status
