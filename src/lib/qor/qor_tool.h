// Shared routines of the command-line tools: the runner every tool's main
// goes through, size and percentage arguments with unit letters, the
// progress bar and multi-progress line, the yes/no prompt, and conversions
// of raw sensor and counter values. Messages go to
// standard error, progress to standard output. The display counters are
// process-wide and meant for the tool's main thread.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "abi/control/control.h"

extern "C" {

// The name a tool was started by (argv0 after its last slash), for its
// messages; fallback when argv0 is null.
const char *qor_program_name(const char *argv0, const char *fallback);

// 0 accepted, 2 rejected with a message, 1 for a unit letter without a
// multiplier. is_percent may be null ("%" then counts as multiplier 1).
int qor_parse_size_arg(const char *text, char option, const char *allowed_units, const char *const *unit_names,
                       uint8_t *is_percent, uint32_t *percent, uint64_t *size, int power_of_two,
                       int units_required, int zero_allowed);
bool qor_unit_allowed(const char *allowed_units, char letter);
void qor_print_unit_error(char option, const char *allowed_units, const char *const *unit_names, char letter);

void qor_progress_set_label(const char *label);
void qor_progress_percent(const char *label, int percent);
int qor_progress_callback(void *context, uint32_t step, int percent);
void qor_progress_spinner(const char *text, const char *const *names, const uint16_t *percents);
// Streams used by the progress and prompt routines (tests redirect them).
void qor_tool_set_streams(FILE *out, FILE *in);
void qor_progress_reset(void);

bool qor_prompt_yes_no(const char *message, const char *question);

float qor_sensor_celsius(uint16_t raw);
float qor_sensor_volts(uint16_t raw);
int qor_sensor_celsius_int(uint16_t raw);
float qor_fraction_65535(uint16_t raw);
int64_t qor_subtract_five(int64_t value);
float qor_percent_remaining(uint64_t used, uint32_t budget, uint8_t *valid);
uint32_t qor_governor_level(uint32_t raw);
// Thousandths of a decimal text: "1.5" 1500, "1.25" 1250, "1.05" 1050.
uint32_t qor_parse_thousandths(const char *text, uint32_t *integer_digits);
// The values of a list as "%d" joined by ","; 0 when all fit, else 1.
int qor_list_to_text(const norwyn_ioctl_config_list_t *list, char *buffer, size_t size);
// Comma-separated integers into a list; 1 for an empty, absent or bad text.
int qor_text_to_list(const char *text, norwyn_ioctl_config_list_t *list);
// Start-up check of a tool; this system has nothing to check and answers 0.
uint32_t qor_tool_startup_check(const char *program, uint32_t value);
}

namespace rux {

// A tool's body: the program's arguments in, its exit code out.
using tool_main = int (*)(int argc, char **argv);

// Runs a tool's body as a fresh program would see its arguments: getopt
// starts over completely (optind 0 makes the parser drop what it kept from
// an earlier scan, such as the rest of a cluster of short options or a
// permutation in progress), opterr is back to 1, optarg and optopt are
// cleared. Every tool's main calls its body through this, so a tool can be
// run any number of times in one process (tests do) with the same result.
int run_tool(int argc, char **argv, tool_main body);

}  // namespace rux
