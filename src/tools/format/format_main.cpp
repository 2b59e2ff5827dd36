/*
 * Formats one or more cards in parallel, after checking each and asking for confirmation. run()
 * gathers the command line in an options object, and set_up() applies it to each card's format
 * object and has it checked. tell_and_ask() then shows the outcome and puts the questions for that
 * card. No format starts until all cards have been through this and the final prompts are
 * answered. While formats run, an interrupt_guard turns signals into a flag, and tear_down()
 * releases everything afterwards.
 */
#include "tools/format/format_main.h"

#include <getopt.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "abi/version.h"
#include "lib/qor/qor_tool.h"
#include "lib/qor/uwyc_control.h"
#include "lib/rux/handles/device_ops/device_ops_api.h"
#include "lib/rux/handles/device_ops/operation_progress.h"
#include "lib/rux/handles/rux_handle.h"
#include "lib/rux/handles/rux_sdk.h"

namespace {

const char kVersion[] = NORWYN_VERSION_TEXT;
// The exit status when the user answers "no" to a prompt, kept apart from the 1 and 2 returned for
// bad options.
constexpr int kDeclined = 9;

// One name for each letter of "BKMGTP%", in the same order; the two are passed to the size parser
// together and have to stay in step.
const char *const kSizeUnitNames[] = {"Bytes", "Kilobytes", "Megabytes", "Gigabytes", "Terabytes", "Petabytes", "Percent"};
const char *const kBlockUnitNames[] = {"Bytes", "Kilobytes"};

const option kLongOptions[] = {
    {"device-size", required_argument, nullptr, 's'},
    {"overformat", required_argument, nullptr, 'o'},
    {"block-size", required_argument, nullptr, 'b'},
    {"paramstore", optional_argument, nullptr, 'p'},
    {"enable-persistent-trim", no_argument, nullptr, 'P'},
    {"enable-atomic-writes", no_argument, nullptr, 'A'},
    {"sparse", no_argument, nullptr, 'e'},
    {"cache", no_argument, nullptr, 'c'},
    {"slow-rescan", no_argument, nullptr, 'R'},
    {"fast-rescan", no_argument, nullptr, 'r'},
    {"force", no_argument, nullptr, 'f'},
    {"quiet", no_argument, nullptr, 'q'},
    {"yes", no_argument, nullptr, 'y'},
    {"version", no_argument, nullptr, 'v'},
    {"help", no_argument, nullptr, 'h'},
    {"type", required_argument, nullptr, 't'},
    {nullptr, 0, nullptr, 0},
};

// sig_atomic_t with volatile is the type a signal handler may portably write. The handler does
// nothing else, and the progress display receives the flag's address.
volatile sig_atomic_t g_interrupted = 0;
extern "C" void interrupt_handler(int) { g_interrupted = 1; }

const char *program_name(const char *argv0) { return qor_program_name(argv0, "qor-format"); }

void usage(FILE *s, const char *p) {
  qor_print_banner(s, p);
  qor_print_legal_notice();
  fprintf(s, "usage: %s [options] <device>\n", p);
  fputs("    [B,K,M,G,T,P,%] are <u>nits: Bytes, KBytes, MBytes, GBytes, TBytes, PBytes and percent.\n", s);
  fputs("  Options: \n", s);
  fputs("   -b, --block-size <size>[B,K]  Set the block (sector) size, in Bytes or KiBytes (base 2).\n", s);
  fputs("   -s, --device-size <size>[<u>] Size to format device where max size is default capacity.\n", s);
  fputs("   -o, --overformat <size>[<u>]  Overformat device size where max size is maximum physical capacity.\n", s);
  fputs("   -P, --enable-persistent-trim  Make persistent trim feature available on the device.\n", s);
  fputs("   -R, --slow-rescan             Disable fast rescan on unclean shutdown to reclaim some capacity.\n", s);
  fputs("   -f, --force                   Force formatting outside standard limits.\n", s);
  fputs("   -q, --quiet                   Quiet mode - do not print progress.\n", s);
  fputs("   -y, --yes                     Auto answer 'yes' to all confirmation requests.\n", s);
  fputs("   -v, --version                 Print version information.\n", s);
  fputs("   -h, --help                    Print the help menu.\n", s);
}

// The choices from the command line, shared unchanged by all cards. The defaults are what a plain
// run uses: no size set, fast rescan (1), and persistent trim and atomic writes off.
struct options {
  bool size_given = false, size_is_percent = false, overformat = false, sparse = false;
  uint32_t size_pct = 100;
  uint64_t size = 0;
  uint64_t block = 0;  // 0: not given
  bool pstore = false;
  uint64_t pstore_size = 0;
  bool force = false, cache = false, ptrim = false, atomic = false, quiet = false, yes = false;
  uint64_t rescan = 1;
};

// The row's operation is the card's format object.
using device_row = rux::operation_row;

// Applies the options to one card's objects and checks them; the first
// failure is in the row's record.
bool set_up(device_row &d, const options &o) {
  qor_error_t &e = d.err;
  if (rux_hvl_create_by_name(d.path.c_str(), &d.device, &e) != 0) return false;
  if (rux_hvl_format_create(d.device, &d.operation, &e) != 0) return false;
  rux_handle_t format = d.operation;
  // -o takes precedence when combined with --sparse. The same order shows in tell_and_ask, where
  // the sparse note is left out for an overformat.
  const uint64_t mode = o.overformat ? 11 : o.sparse ? 12 : 10;
  if (rux_hvl_format_set_size_mode(format, mode, &e) != 0) return false;
  // Without -s or -o no size is set, and the format object keeps the one it was created with.
  if (o.size_given) {
    if (o.size_is_percent) {
      if (rux_hvl_format_set_size_pct(format, (uint8_t)o.size_pct, &e) != 0) return false;
    } else if (rux_hvl_format_set_size_bytes(format, o.size, &e) != 0) {
      return false;
    }
  }
  // The cast loses nothing, because run() has already refused values above UINT32_MAX. A block
  // size of 0 counts as not given.
  if (o.block && rux_hvl_format_set_sector_size_bytes(format, (uint32_t)o.block, &e) != 0) return false;
  if (o.pstore) {
    if (rux_hvl_format_set_create_pstore(format, 1, &e) != 0) return false;
    if (rux_hvl_format_set_pstore_reserved_bytes(format, o.pstore_size, &e) != 0) return false;
  }
  if (o.force && rux_hvl_format_set_force(format, 1, &e) != 0) return false;
  if (o.cache && rux_hvl_format_set_target(format, 1, &e) != 0) return false;
  // Unlike force and cache above, these three are set in every case, so an option that was not
  // given is switched off explicitly and not left to the object's default.
  if (rux_hvl_format_set_eb_index_type(format, o.rescan, &e) != 0) return false;
  if (rux_hvl_format_set_ptrim_available(format, o.ptrim ? 1 : 0, &e) != 0) return false;
  if (rux_hvl_format_set_atomic_writes_available(format, o.atomic ? 1 : 0, &e) != 0) return false;
  // The check comes last because it has to see all the settings together. Nothing is formatted
  // here; that begins with rux_operation_start in run().
  return rux_hvl_format_check_parameters(format, &e) == 0;
}

// Reports one checked card and asks its questions; false on a "no".
bool tell_and_ask(device_row &d, const options &o, bool *scan_skipped) {
  const char *path = d.path.c_str();
  // The size is read back from the format object, so a percentage or a default is shown as the
  // actual number of bytes.
  const uint64_t size = rux_hvl_format_get_size_bytes(d.operation, nullptr);
  if (!o.quiet) {
    // The same size is shown in decimal and binary units: 1000000000000 bytes print as
    // 1000.00GBytes (931.32GiBytes).
    printf("\n%s: Creating block device.\n", path);
    printf("  Block device of size %.2fGBytes (%.2fGiBytes).\n", (double)((float)size / 1.0e9f),
           (double)((float)size / 1073741824.0f));
    if (o.block)
      printf("  Using block (sector) size of %u bytes.\n", (unsigned)o.block);
    else
      printf("  Using default block (sector) size of %u bytes.\n",
             (unsigned)rux_hvl_format_get_sector_size_bytes(d.operation, nullptr));
    if (o.pstore)
      printf("  Reserving %u bytes for persistent parameter store.\n",
             (unsigned)rux_hvl_format_get_pstore_reserved_bytes(d.operation, nullptr));
  }
  // The NV-data scan flag is internal: read through the object's own access.
  rux::handle_cast(d.device)->set_internal_access(1);
  // The flag is only ever set, not cleared, so a single such card is enough for run() to ask the
  // extra question. This stands before the -y return and does not depend on the answers.
  if (rux_hvl_has_nv_data_scan_skipped(d.device, nullptr) && rux_hvl_get_nv_data_scan_skipped(d.device, nullptr))
    *scan_skipped = true;
  // With -y the warnings and notes below are left out along with their questions.
  if (o.yes) return true;
  if (rux_hvl_format_has_resulting_reserve_space(d.operation, nullptr) &&
      rux_hvl_has_reserve_warning_threshold_percent(d.device, nullptr)) {
    const float reserve = rux_hvl_format_get_resulting_reserve_space(d.operation, nullptr);
    const float threshold = rux_hvl_get_reserve_warning_threshold_percent(d.device, nullptr);
    // Warns only strictly between 0 and the threshold: with a threshold of 10, a reserve of 8
    // warns, while 10 and 0 do not.
    if (reserve > 0 && reserve < threshold) {
      printf("\nWARNING %s: Formatting with these settings will result in a low reserve\n", path);
      printf("   space of %.2f%% and produce warnings during drive operation.  A smaller\n", (double)reserve);
      printf("   format size or larger sector size is recommended to correct this issue.\n");
      if (!qor_prompt_yes_no(nullptr, nullptr)) return false;
    }
  }
  if (o.sparse && !o.overformat) {
    const uint64_t max = rux_hvl_format_get_max_size_bytes(d.operation, nullptr);
    printf("\nNote %s: Format size specified is greater than the physical device capacity.\n", path);
    printf("  This option provides a large sector address range for special file systems.\n");
    printf("  Formatting to %.3f GBytes. Maximum formattable size is %.3f GBytes.\n", (double)((float)size / 1.0e9f),
           (double)((float)max / 1.0e9f));
    if (!qor_prompt_yes_no(nullptr, nullptr)) return false;
  }
  if (o.overformat) {
    const uint64_t max = rux_hvl_format_get_max_size_bytes(d.operation, nullptr);
    printf("\nNote %s: Formatting to greater than default capacity.\n", path);
    printf("  This option provides increased capacity but can lead to lower write speeds and\n");
    printf("    reduced wearout resistance. Recommended only when reads are the main operation.\n");
    printf("  Formatting to %.3f GBytes. Maximum device capacity is %.3f GBytes.\n", (double)((float)size / 1.0e9f),
           (double)((float)max / 1.0e9f));
    if (!qor_prompt_yes_no(nullptr, nullptr)) return false;
  }
  return true;
}

// The specific messages apply only to codes of domain 0. In any other domain the number may mean
// something else, so the record's own message is printed.
void report_failure(const device_row &d) {
  const char *path = d.path.c_str();
  const qor_error_t &e = d.err;
  if (e.domain == 0 && e.code == QOR_ERR_PERMISSION_DENIED)
    fprintf(stderr, "\nError: Unable to open '%s'. Permission denied.\n", path);
  else if (e.domain == 0 && (e.code == QOR_ERR_INVALID_HANDLE || e.code == QOR_ERR_DEVICE_NOT_FOUND))
    fprintf(stderr, "\nError: Could not find device '%s'.\n", path);
  else if (e.domain == 0 && e.code == QOR_ERR_DEVICE_NOT_DETACHED)
    fprintf(stderr, "\nError: Format on '%s' requires the device to be detached.\n", path);
  else
    fprintf(stderr,
            "\nError: Device '%s' had an error while formatting: %s\n"
            "The qor-sure-erase utility may help recover from some format errors.\n",
            path, e.message);
  fputs("\nAdditional details about the error may be found in system logs. Please see documentation or contact "
        "support for further assistance.\n",
        stderr);
}

// The handles must go before the library is shut down. Once the rows have been filled, each way
// out of run() passes through here.
void tear_down(std::vector<device_row> &rows) {
  rux::operation_rows_destroy(rows, "format");
  rux_sdk_fini();
}

// Parses a size option; 0 or the parser's exit code.
int parse_size(const char *text, char letter, options &o) {
  uint8_t is_pct = 0;
  uint32_t pct = 0;
  uint64_t size = 0;
  int r = qor_parse_size_arg(text, letter, "BKMGTP%", kSizeUnitNames, &is_pct, &pct, &size, 0, 1, 0);
  if (r) return r;
  // Reached only after a successful parse, so a refused argument leaves the options as they were.
  // For a plain size size_pct goes back to 100 and is not used.
  o.size_given = true;
  o.size_is_percent = is_pct != 0;
  o.size_pct = is_pct ? pct : 100;
  o.size = size;
  return 0;
}

// Catches the interrupt signals while the formats run (they only set a
// flag) and puts the previous handlers back afterwards.
class interrupt_guard {
 public:
  interrupt_guard() {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = interrupt_handler;
    sigemptyset(&sa.sa_mask);
    // SA_RESTART lets interrupted system calls resume where the system supports it, so that a
    // signal does not make them fail with EINTR in the middle of a format.
    sa.sa_flags = SA_RESTART;
    for (int i = 0; i < 3; ++i) sigaction(kSignals[i], &sa, &old_[i]);
  }
  // Runs however the enclosing block is left, so the earlier handlers come back even on an
  // exception.
  ~interrupt_guard() {
    for (int i = 0; i < 3; ++i) sigaction(kSignals[i], &old_[i], nullptr);
  }

 private:
  // old_[i] holds the previous handler of kSignals[i]. A further signal needs both array sizes and
  // both loop bounds raised together.
  static constexpr int kSignals[3] = {SIGHUP, SIGINT, SIGTERM};
  struct sigaction old_[3];
};

int run(int argc, char **argv) {
  const char *p = program_name(argc > 0 ? argv[0] : nullptr);
  if (argc < 2) {
    usage(stderr, p);
    return 2;
  }
  options o;
  bool size_option_seen = false;
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, "Ab:feo:p:Pqs:kdSrRvchy", kLongOptions, nullptr)) != -1) {
    switch (c) {
      case 's':
      case 'o': {
        // The test covers -s and -o together, so giving the same one twice is refused as well.
        if (size_option_seen) {
          fputs("Error: Only one of -o and/or -s may be used at a time.\n", stderr);
          return 1;
        }
        size_option_seen = true;
        if (int r = parse_size(optarg, (char)c, o)) return r;
        if (c == 'o') o.overformat = true;
        break;
      }
      case 'b': {
        uint64_t size = 0;
        if (int r = qor_parse_size_arg(optarg, 'b', "BK", kBlockUnitNames, nullptr, nullptr, &size, 1, 0, 0)) return r;
        // The sector size is a 32-bit figure: a larger value is refused
        // instead of being cut to its low bits.
        if (size > UINT32_MAX) {
          // UINT32_MAX is widened before 1 is added, which prints 4294967296; in 32 bits the sum
          // would wrap to 0.
          fprintf(stderr, "Invalid argument '%s' for -b. Size must be less than %llu\n", optarg,
                  (unsigned long long)UINT32_MAX + 1);
          return 2;
        }
        o.block = size;
        break;
      }
      case 'p': {
        o.pstore = true;
        o.pstore_size = 0;
        // Only the long --paramstore can come without a value, which leaves the reserve at 0. The
        // short -p requires one.
        if (optarg) {
          if (int r = qor_parse_size_arg(optarg, 'p', "BKMGTP%", kSizeUnitNames, nullptr, nullptr, &o.pstore_size, 0,
                                         1, 0))
            return r;
        }
        break;
      }
      case 'P': o.ptrim = true; break;
      case 'A': o.atomic = true; break;
      case 'e': o.sparse = true; break;
      case 'c': o.cache = true; break;
      // -R and -r write the same field, so the last one given wins.
      case 'R': o.rescan = 2; break;
      case 'r':
        o.rescan = 1;
        if (!o.quiet) fputs("\nWarning: The fast-rescan option is deprecated and is now default behavior.\n\n", stdout);
        break;
      case 'f': o.force = true; break;
      case 'q': o.quiet = true; break;
      case 'y': o.yes = true; break;
      case 'v': fprintf(stderr, "%s\n", kVersion); return 0;
      case 'h': usage(stdout, p); return 0;
      default: usage(stderr, p); return 2;
    }
  }
  std::vector<device_row> rows;
  if (int code = rux::operation_rows_from_command_line(argc, argv, optind, p, usage, &rows)) return code;

  bool proceed = true, scan_skipped = false;
  for (device_row &d : rows) {
    // A card that fails its checks is dropped from the formatting but keeps its row, and the
    // remaining cards go on.
    if (!set_up(d, o)) {
      if (!o.quiet) fprintf(stderr, "\n%s: Error detected. %s\n", d.path.c_str(), d.err.message);
      d.skipped = true;
      continue;
    }
    // One "no" ends the whole run, including cards already accepted. That is possible because no
    // format has been started yet.
    if (!tell_and_ask(d, o, &scan_skipped)) {
      d.skipped = true;
      proceed = false;
      break;
    }
  }
  // A "no" leaves every card untouched, and says so in the exit code.
  if (!proceed) {
    tear_down(rows);
    return kDeclined;
  }
  // Asked once for all cards, after the questions for each. -y skips this prompt and the one about
  // the NV data scan.
  if (!o.yes) {
    if (!qor_prompt_yes_no("\nWARNING: Formatting will destroy any existing data on the device!\n", nullptr)) {
      puts("Aborted.");
      tear_down(rows);
      return kDeclined;
    }
    if (scan_skipped &&
        !qor_prompt_yes_no("\nWARNING: NV data scan was skipped during driver load.\n"
                           "         Formatting now will erase NV data and void the warranty!\n",
                           nullptr)) {
      puts("Aborted.");
      tear_down(rows);
      return kDeclined;
    }
  }
  if (!o.quiet)
    fputs("\nWARNING: Do not interrupt the formatting! If interrupted, the qor-sure-erase utility may help recover "
          "from format errors. Please see documentation or contact support.\n\n",
          stdout);
  // Makes the warning visible before the formatting begins, even when stdout is a pipe and
  // buffered.
  fflush(stdout);

  int code = 0;
  {
    // Lives only for this block: signals are caught from before the first start until the results
    // are in, and the old handlers are back before tear_down.
    interrupt_guard guard;
    // All formats are started before any is waited for, so the cards work side by side.
    for (device_row &d : rows)
      if (!d.skipped) rux_operation_start(d.operation, nullptr);
    // With -q the display is not run and nothing here reads the flag, so a caught signal has no
    // visible effect.
    if (!o.quiet)
      rux::operation_progress_show("Formatting", rows, -1, &g_interrupted,
                                   "\nPlease wait for device format to finish.\n");
    // Success lines obey -q, while failures are handed to report_failure in either case.
    code = rux::operation_report_results(
        rows,
        [&o](const device_row &d, bool) {
          if (!o.quiet) printf(" %s - format successful.\n", d.path.c_str());
        },
        report_failure);
  }
  tear_down(rows);
  return code;
}

}  // namespace

int format_main(int argc, char **argv) { return rux::run_tool(argc, argv, run); }
