// Shared routines of the tools: size arguments, progress, prompt, units.
#include "lib/qor/qor_tool.h"

#include <ctype.h>
#include <getopt.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include <string>

namespace {

// Parses size arguments, draws progress, asks yes/no questions and converts raw readings and lists
// for command-line tools. Display output goes through out() and prompt input through in(), which
// fall back to stdout and stdin while no stream is set. The progress routines share file-level
// counters: each draw backspaces over the characters the last one printed, then records its own
// length, so other output between two draws would be overwritten. The parsing and conversion
// routines keep no state. The runner at the end resets getopt's globals before it calls a tool's
// body.
FILE *g_out = nullptr;  // null: stdout
FILE *g_in = nullptr;   // null: stdin
FILE *out() { return g_out ? g_out : stdout; }
FILE *in() { return g_in ? g_in : stdin; }

std::string g_label;
bool g_bar_shown = false;
int g_bar_printed = 0;
int g_multi_printed = 0;
int g_bar_spin = 0;
int g_multi_spin = 0;
const char kSpinner[4] = {'/', '-', '\\', '|'};

int put(std::string &s, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Appends formatted text to s through a 512-byte buffer, so one call adds at most 511 characters
// and longer text is cut. The return value is vsnprintf's, which counts the uncut length.
int put(std::string &s, const char *fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n > 0) s.append(buf, (size_t)n < sizeof buf ? (size_t)n : sizeof buf - 1);
  return n;
}

// The letter's position in "BKMGTP" is the power: 'M' is at 2, so it gives 1ull << 20 in binary or
// 1000000 in decimal. Matching is by upper case, so callers fold the letter first.
bool multiplier_of(char letter, bool binary, uint64_t *m) {
  static const uint64_t dec[] = {1ull, 1000ull, 1000000ull, 1000000000ull, 1000000000000ull, 1000000000000000ull};
  static const char letters[] = "BKMGTP";
  // This test must come before strchr, which would find the terminating zero at position 6, one
  // past the end of dec.
  if (letter == 0) {
    *m = 1;
    return true;
  }
  const char *p = strchr(letters, letter);
  if (!p) return false;
  int i = (int)(p - letters);
  *m = binary ? (1ull << (10 * i)) : dec[i];
  return true;
}

const uint64_t kMaxU64 = 18446744073709551615ull;

}  // namespace

extern "C" {

// A missing unit passes here, even with a null list; whether one is required is decided in
// qor_parse_size_arg.
bool qor_unit_allowed(const char *allowed, char letter) {
  if (letter == 0) return true;
  if (!allowed) return false;
  for (const char *p = allowed; *p; ++p)
    if (toupper((unsigned char)*p) == toupper((unsigned char)letter)) return true;
  return false;
}

void qor_print_unit_error(char option, const char *allowed, const char *const *names, char letter) {
  std::string s;
  put(s, "Argument -%c has invalid units '%c'. Must be one of ", option, letter);
  size_t count = allowed ? strlen(allowed) : 0;
  for (size_t i = 0; i < count; ++i) put(s, "%s'%c'", i ? ", " : "", allowed[i]);
  s += "\n    (";
  for (size_t i = 0; names && i < count && names[i]; ++i) put(s, "%s%s", i ? ", " : "", names[i]);
  s += ")\n";
  fputs(s.c_str(), stderr);
}

// Works in stages: digits, zero check, unit, percentage, multiplier, range. A rejection leaves
// *size and *percent unwritten, but *is_percent has already been set by then.
int qor_parse_size_arg(const char *text, char option, const char *allowed, const char *const *names,
                       uint8_t *is_percent, uint32_t *percent, uint64_t *size, int power_of_two,
                       int units_required, int zero_allowed) {
  if (!text) text = "";
  if (is_percent) *is_percent = 0;
  // The leading decimal number; digits past the largest u64 are an
  // overflow, reported as "too large" below instead of being accepted.
  uint64_t value = 0;
  bool overflow = false;
  const char *p = text;
  while (isdigit((unsigned char)*p)) {
    unsigned d = (unsigned)(*p - '0');
    // Tests before multiplying, since the product itself would wrap. With value at
    // 1844674407370955161, a next digit of 5 still fits and 6 does not. The loop runs on after an
    // overflow so that p still reaches the unit.
    if (value > (kMaxU64 - d) / 10) overflow = true;
    else value = value * 10 + d;
    ++p;
  }
  // Zero.
  if (!overflow && value == 0) {
    // Text without leading digits, such as "abc" or "-5", also arrives here with value 0.
    if (!zero_allowed) {
      fprintf(stderr, "Invalid argument '%s' for -%c. Size must be numeric and non-zero,\n", text, option);
      fprintf(stderr, "    and must be less than %llu\n", (unsigned long long)kMaxU64);
      return 2;
    }
    // When zero is allowed it must stand alone: "0" passes, while "0K" and empty text are
    // rejected.
    if (*p != '\0' || p == text) {
      fprintf(stderr, "Invalid argument '%s' for -%c. Size must be numeric.\n", text, option);
      fprintf(stderr, "    and must be less than %llu\n", (unsigned long long)kMaxU64);
      return 2;
    }
  }
  // The unit.
  if (strlen(p) > 1) {
    fprintf(stderr, "Invalid unit specification '%s'.\n", p);
    return 2;
  }
  if (*p == '\0' && units_required) {
    fprintf(stderr, "Invalid parameter '-%c %s'.\n", option, text);
    fprintf(stderr, "  Did you specify units?\n");
    return 2;
  }
  char letter = (char)toupper((unsigned char)*p);
  // Allowed?
  if (!qor_unit_allowed(allowed, letter)) {
    qor_print_unit_error(option, allowed, names, letter);
    return 2;
  }
  // Percentages.
  if (letter == '%' && is_percent) {
    *is_percent = 1;
    if (overflow || value < 1 || value > 100) {
      fprintf(stderr, "Invalid argument '%s' for -%c.  Percentage must be between 1%% and %u%%.\n", text, option,
              100u);
      return 2;
    }
    if (percent) *percent = (uint32_t)value;
    if (size) *size = 0;
    return 0;
  }
  // Multiplier.
  uint64_t mult = 1;
  // Reached with 1 when the caller's allowed list holds a letter that multiplier_of does not know.
  if (letter != '%' && !multiplier_of(letter, power_of_two != 0, &mult)) {
    fprintf(stderr, "Internal error, unhandled unit type: %c.\n", letter);
    return 1;
  }
  // Range.
  uint64_t limit = kMaxU64 / mult;
  // Comparing with the quotient keeps the multiplication below from wrapping: for a binary 'G' the
  // limit is 17179869183, so 17179869184G is rejected.
  if (overflow || value > limit) {
    fprintf(stderr, "Invalid argument '%s' for -%c. Size must be less than %llu\n", text, option,
            (unsigned long long)limit);
    return 2;
  }
  if (size) *size = value * mult;
  if (percent) *percent = 0;
  return 0;
}

// The streams stay the caller's and are not closed here; null goes back to the standard one.
void qor_tool_set_streams(FILE *o, FILE *i) {
  g_out = o;
  g_in = i;
}

void qor_progress_reset(void) {
  g_label.clear();
  g_bar_shown = false;
  g_bar_printed = g_multi_printed = 0;
  g_bar_spin = g_multi_spin = 0;
}

void qor_progress_set_label(const char *label) { g_label = label ? label : ""; }

// The bar is clamped to 0 to 20 marks, one for each 5 percent (37 gives 7), while the number is
// printed as passed.
void qor_progress_percent(const char *label, int percent) {
  std::string s(g_bar_printed, '\b');
  size_t start = s.size();
  if (label) put(s, "%s: ", label);
  int full = percent < 0 ? 0 : percent > 100 ? 20 : percent / 5;
  s += "[";
  s.append((size_t)full, '=');
  s.append((size_t)(20 - full), ' ');
  put(s, "] (%3d%%)", percent);
  if (percent < 100) {
    s += ' ';
    s += kSpinner[g_bar_spin];
    g_bar_spin = (g_bar_spin + 1) % 4;
  }
  // The leading backspaces are left out of the count. At 37 percent without a label the text is 31
  // characters, so the next draw starts with 31 backspaces.
  g_bar_printed = (int)(s.size() - start);
  fputs(s.c_str(), out());
  fflush(out());
}

// Negative values are ignored. A step that reports 100 without an earlier lower value draws
// nothing, so instant steps leave no bar.
int qor_progress_callback(void *, uint32_t, int percent) {
  if (percent < 0) return 0;
  const char *label = g_label.empty() ? nullptr : g_label.c_str();
  if (percent < 100) {
    g_bar_shown = true;
    qor_progress_percent(label, percent);
  } else if (g_bar_shown) {
    qor_progress_percent(label, percent);
    // Zeroing the count after the newline keeps the next bar from backspacing over the finished
    // one.
    if (percent == 100) {
      fputc('\n', out());
      fflush(out());
      g_bar_shown = false;
      g_bar_printed = 0;
    }
  }
  return 0;
}

// names ends with a null pointer, and percents needs an entry for each name before it.
void qor_progress_spinner(const char *text, const char *const *names, const uint16_t *percents) {
  std::string s(g_multi_printed, '\b');
  size_t start = s.size();
  put(s, " %c ", kSpinner[g_multi_spin]);
  g_multi_spin = (g_multi_spin + 1) % 4;
  if (text) put(s, "%s - ", text);
  for (size_t i = 0; names && names[i]; ++i) put(s, "%s%s: %3d%%", i ? " | " : "", names[i], percents[i]);
  g_multi_printed = (int)(s.size() - start);
  fputs(s.c_str(), out());
  fflush(out());
}

const char *qor_program_name(const char *argv0, const char *fallback) {
  if (!argv0) return fallback;
  const char *slash = strrchr(argv0, '/');
  return slash ? slash + 1 : argv0;
}

// Only the first character of the answer counts. End of input means no; any other answer repeats
// the question without the message.
bool qor_prompt_yes_no(const char *message, const char *question) {
  if (message) fputs(message, out());
  const char *q = question ? question : "Do you wish to continue [y/n]? ";
  char line[128];
  for (;;) {
    fputs(q, out());
    fflush(out());
    if (!fgets(line, sizeof line, in())) return false;
    if (line[0] == 'y' || line[0] == 'Y') return true;
    if (line[0] == 'n' || line[0] == 'N') return false;
  }
}

float qor_sensor_celsius(uint16_t raw) { return ((float)(raw >> 6) * 503.975f / 1024.0f) - 273.15f; }
float qor_sensor_volts(uint16_t raw) { return (float)(raw >> 6) / 1024.0f * 3.0f; }
// The product is cut to a whole number before 273 is taken off: 38912 gives 299 - 273 = 26. Even
// 65535 * 504 fits in 32 bits.
int qor_sensor_celsius_int(uint16_t raw) { return (int)(((uint32_t)raw * 504u) >> 16) - 273; }
float qor_fraction_65535(uint16_t raw) { return (float)raw / 65535.0f; }
int64_t qor_subtract_five(int64_t value) { return value - 5; }

// A zero budget clears *valid and returns 0, which avoids the division. Use beyond the total gives
// a negative percentage.
float qor_percent_remaining(uint64_t used, uint32_t budget, uint8_t *valid) {
  float total = (float)budget * 999999995904.0f;
  if (total > 0.0f) {
    if (valid) *valid = 1;
    return 100.0f * (1.0f - (float)used / total);
  }
  if (valid) *valid = 0;
  return 0.0f;
}

uint32_t qor_governor_level(uint32_t raw) {
  if (raw == 0) return 0;
  if (raw < 2000) return 10;
  if (raw <= 9999) return 20;
  return 30;
}

// Parsing stops at the first character that does not fit, and fraction digits after the third are
// ignored: "1.2345" gives 1234. With ".5" the result is 500 and *integer_digits is 0, which tells
// a missing whole part from a written 0.
uint32_t qor_parse_thousandths(const char *text, uint32_t *integer_digits) {
  uint32_t whole = 0, digits = 0;
  const char *p = text ? text : "";
  while (isdigit((unsigned char)*p)) {
    whole = whole * 10 + (uint32_t)(*p - '0');
    ++digits;
    ++p;
  }
  if (integer_digits) *integer_digits = digits;
  // The fraction counts by its position: up to three digits, padded to
  // thousandths ("1.05" is 1,050, not 1,500).
  uint32_t frac = 0;
  if (*p == '.') {
    ++p;
    int n = 0;
    for (; n < 3 && isdigit((unsigned char)*p); ++n, ++p) frac = frac * 10 + (uint32_t)(*p - '0');
    for (; n < 3; ++n) frac *= 10;
  }
  return whole * 1000 + frac;
}

int qor_list_to_text(const norwyn_ioctl_config_list_t *list, char *buffer, size_t size) {
  if (!buffer || size == 0) return 1;
  buffer[0] = '\0';
  size_t used = 0;
  uint32_t count = list->count > NORWYN_CONFIG_LIST_MAX ? NORWYN_CONFIG_LIST_MAX : list->count;
  for (uint32_t i = 0; i < count; ++i) {
    int n = snprintf(buffer + used, size - used, "%s%d", i ? "," : "", (int)list->values[i]);
    if (n < 0 || (size_t)n >= size - used) {
      // snprintf may have written part of the entry, so the text is cut back to the last whole
      // one: 12 and 34 into 4 bytes leave "12" and return 1.
      buffer[used] = '\0';
      return 1;
    }
    used += (size_t)n;
  }
  return list->count > NORWYN_CONFIG_LIST_MAX ? 1 : 0;
}

int qor_text_to_list(const char *text, norwyn_ioctl_config_list_t *list) {
  // list must not be null. It is cleared before the text is looked at, and count is stored only at
  // the end, so a rejected text leaves count at 0.
  memset(list, 0, sizeof *list);
  if (!text || !*text) return 1;
  const char *p = text;
  uint32_t count = 0;
  for (;;) {
    while (*p == ',') ++p;
    if (!*p) break;
    char *end = nullptr;
    long v = strtol(p, &end, 10);
    // Each number must end at a comma or the end of the text. Repeated and trailing commas are
    // skipped, so "1,,2," gives 1 and 2. strtol skips blanks before a number, so "1, 2" passes but
    // "1 ,2" does not.
    if (end == p || (*end != ',' && *end != '\0')) return 1;
    if (count >= NORWYN_CONFIG_LIST_MAX) return 1;
    list->values[count++] = (uint32_t)(int32_t)v;
    p = end;
  }
  list->count = count;
  return count ? 0 : 1;
}

uint32_t qor_tool_startup_check(const char *, uint32_t) { return 0; }

}  // extern "C"

// Only getopt's globals are reset here. Progress counters and redirected streams carry over
// between runs unless qor_progress_reset and qor_tool_set_streams are called.
int rux::run_tool(int argc, char **argv, tool_main body) {
  optind = 0;
  opterr = 1;
  optopt = 0;
  optarg = nullptr;
  return body(argc, argv);
}
