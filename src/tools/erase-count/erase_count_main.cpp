/*
 * Reads the erase count of each LEB of one card and prints a table, an optional histogram and
 * summary figures. run() selects the LEBs one after another, stores each count for
 * erase_count_histogram and adds the listed ones to an erase_count_summary. The summary keeps only
 * running totals, from which mean() and deviation() are worked out at the end. The device must be
 * open during the loop, since each figure is fetched through its handle.
 */
#include "tools/erase-count/erase_count_main.h"

#include <getopt.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "abi/version.h"
#include "lib/qor/qor_exit_status.h"
#include "lib/qor/qor_tool.h"
#include "lib/qor/uwyc_control.h"
#include "lib/rux/handles/rux_api.h"
#include "lib/rux/handles/rux_sdk.h"

// min starts at UINT64_MAX and max at 0, so the first count sets both. Adding 3 and 5 gives listed
// 2, sum 8 and sum_squares 34. The square of a 32-bit count, which is what run() passes, fits into
// 64 bits.
void erase_count_summary::add(uint64_t count) {
  ++listed;
  if (count < min) min = count;
  if (count > max) max = count;
  sum += count;
  sum_squares += count * count;
}

double erase_count_summary::mean() const { return listed ? double(sum) / double(listed) : 0.0; }

// Population deviation: the mean of the squares minus the square of the mean, divided by listed
// and not by listed - 1. For 3 and 5 that is 34 / 2 - 4 * 4 = 1, so the result is 1.
double erase_count_summary::deviation() const {
  if (!listed) return 0.0;
  const double m = mean();
  const double v = double(sum_squares) / double(listed) - m * m;
  return v > 0 ? sqrt(v) : 0.0;  // rounding can leave a tiny negative variance
}

// A new key starts at 0 before it is incremented, so {3, 5, 3} gives 3 -> 2 and 5 -> 1. The map is
// sorted, which makes the printed histogram ascend by erase count.
std::map<uint64_t, uint32_t> erase_count_histogram(const std::vector<uint64_t> &table) {
  std::map<uint64_t, uint32_t> h;
  for (uint64_t v : table) ++h[v];
  return h;
}

namespace {

const char kVersion[] = NORWYN_VERSION_TEXT;

const option kLongOptions[] = {
    {"bad-blocks", no_argument, nullptr, 'b'}, {"summary", no_argument, nullptr, 's'},
    {"version", no_argument, nullptr, 'v'},    {"help", no_argument, nullptr, 'h'},
    {"histogram", no_argument, nullptr, 'H'},  {nullptr, 0, nullptr, 0},
};

const char *program_name(const char *argv0) { return qor_program_name(argv0, "qor-erase-count"); }

void usage(const char *p) {
  FILE *s = stderr;
  qor_print_banner(s, p);
  qor_print_legal_notice();
  fputs("  Reports statistics on block erase counts.\n", s);
  fprintf(s, "usage: %s [<options>] <device-node>\n", p);
  fputs("  Options:\n", s);
  fputs("   -b, --bad-blocks    Report on retired blocks\n", s);
  fputs("   -H, --histogram     Print a histogram of erase counts\n", s);
  fputs("   -s, --summary       Only show summary of erase count\n", s);
  fputs("   -v, --version       Print version information\n", s);
  fputs("   -h, --help          Print the help menu\n", s);
}

bool failed(const qor_error_t &err) { return err.code != 0 || err.domain != 0; }

int run(int argc, char **argv) {
  const char *p = program_name(argc > 0 ? argv[0] : nullptr);
  bool bad_only = false, table = true, histogram = false;
  int c;
  opterr = 0;
  while ((c = getopt_long(argc, argv, "bsvhH", kLongOptions, nullptr)) != -1) {
    switch (c) {
      case 'b': bad_only = true; break;
      case 's': table = false; break;
      // The histogram replaces the table, so -H alone also drops the rows per block.
      case 'H': histogram = true, table = false; break;
      case 'v': fprintf(stderr, "%s\n", kVersion); return 0;
      case 'h': usage(p); return 0;
      default:
        fprintf(stderr, "Invalid option %c\n", optopt ? optopt : c);
        usage(p);
        return 2;
    }
  }
  if (argc - optind != 1) {
    fputs("Error: Wrong number of arguments\n\n", stderr);
    usage(p);
    return 2;
  }
  const char *node = argv[optind];

  if (int started = rux_tool_sdk_start(p, RUX_INTERNAL_CALLER)) return started;
  qor_error_t err;
  rux_handle_t dev = nullptr;
  memset(&err, 0, sizeof err);
  if (rux_hvl_create_by_name(node, &dev, &err) != 0 || rux_open(dev, &err) != 0) {
    fprintf(stderr, "Error: Unable to open %s: %s\n", node, err.message);
    if (dev) rux_destroy(&dev, nullptr);
    rux_sdk_fini();
    // Any failure to create or open the device ends with 3, whatever its error record says.
    return 3;
  }

  int result = 0;
  memset(&err, 0, sizeof err);
  // Missing erase counts set the exit status but do not end the run; the loop below then tries
  // each LEB by itself.
  if (!rux_hvl_has_selected_leb_erase_count(dev, &err)) {
    if (!failed(err)) qor_error_format(QOR_ERR_NOT_AVAILABLE, 0, &err, "selected_leb_erase_count");
    fprintf(stderr, "Error: Unable to get erase counts for %s: %s\n", node, err.message);
    result = qor_exit_status_of(&err);
  }

  if (bad_only)
    printf("Erase counts for retired blocks on device '%s':\n", node);
  else
    printf("Erase counts for all blocks on device '%s':\n", node);
  if (table) printf("Block\tErases\n");

  memset(&err, 0, sizeof err);
  const uint32_t n = rux_hvl_get_total_leb_count(dev, &err);
  std::vector<uint64_t> counts(n, 0);
  erase_count_summary sum;
  for (uint32_t i = 0; i < n; ++i) {
    // The getters below take no index and answer for the LEB selected here, so this call has to
    // come first in each round.
    rux_hvl_set_selected_leb(dev, i, nullptr);
    memset(&err, 0, sizeof err);
    const uint32_t count = rux_hvl_get_selected_leb_erase_count(dev, &err);
    if (failed(err)) {
      printf("%5d NOT AVAILABLE\n", int(i));
      // A LEB without a readable count is left out of the summary. Counting it as 0 would pull the
      // minimum and the mean down.
      continue;
    }
    memset(&err, 0, sizeof err);
    uint8_t bad = rux_hvl_get_selected_leb_bad(dev, &err);
    // A LEB whose state cannot be read is taken as not retired, so -b does not list it.
    if (failed(err)) bad = 0;
    counts[i] = count;
    if (bad_only && !bad) continue;
    if (table) printf("%5d %8u\n", int(i), count);
    sum.add(count);
  }

  if (histogram) {
    printf("Count\tLEBs\n");
    for (const auto &[value, lebs] : erase_count_histogram(counts)) printf("%7llu %7u\n", (unsigned long long)value, lebs);
  }

  // With nothing listed, min would still be UINT64_MAX, so the figures are not printed at all.
  if (sum.listed == 0) {
    printf("\nNo matching LEB's found.\n");
  } else {
    // This is the number of LEBs on the device, also with -b, while the figures below cover only
    // the listed ones.
    printf("\n Total blocks: %d\n", int(n));
    printf(" Min: %8llu\n", (unsigned long long)sum.min);
    printf(" Max: %8llu\n", (unsigned long long)sum.max);
    printf(" Avg: %11.2f\n", sum.mean());
    printf(" SD:  %11.2f\n\n", sum.deviation());
  }

  qor_error_t close_err;
  memset(&close_err, 0, sizeof close_err);
  if (rux_close(dev, &close_err) != 0 || rux_destroy(&dev, &close_err) != 0)
    fprintf(stderr, "Error: Failed to close %s: %s\n", node, close_err.message);
  rux_sdk_fini();
  return result;
}

}  // namespace

int erase_count_main(int argc, char **argv) { return rux::run_tool(argc, argv, run); }
