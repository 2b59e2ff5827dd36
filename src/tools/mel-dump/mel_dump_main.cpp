/*
 * Copies a card's media event log, or its LEB map, as text to standard output or to a file. run
 * parses the options, opens the output, starts the library, opens the device and hands both to
 * dump_log or dump_map. Each of these fetches one complete text and passes it to emit, which
 * writes and commits it. A named file changes only at commit, so on every earlier return the
 * output object's destructor removes the temporary file.
 */
#include "tools/mel-dump/mel_dump_main.h"

#include <errno.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "abi/version.h"
#include "lib/qor/qor_exit_status.h"
#include "lib/qor/qor_tool.h"
#include "lib/qor/uwyc_control.h"
#include "lib/rux/handles/rux_api.h"
#include "lib/rux/handles/rux_sdk.h"
#include "lib/rux/mel/mel_api.h"

namespace {

const char kVersion[] = NORWYN_VERSION_TEXT;

// Each long option returns its short letter, so one switch in run handles both forms.
const option kLongOptions[] = {
    {"version", no_argument, nullptr, 'v'},
    {"help", no_argument, nullptr, 'h'},
    {"map", no_argument, nullptr, 'm'},
    {nullptr, 0, nullptr, 0},
};

const char *program_name(const char *argv0) { return qor_program_name(argv0, "qor-mel-dump"); }

void usage(FILE *s, const char *p) {
  qor_print_banner(s, p);
  qor_print_legal_notice();
  fputs("   Reads the media event log out of the device.\n", s);
  fprintf(s, "usage: %s [Options] <device-node> [file]\n", p);
  fputs("\n", s);
  fputs("  <device-node>: Brellan control node, e.g. /dev/wyc0.\n", s);
  fputs("  [file]:        name of the output file to generate.\n", s);
  fputs("Options:\n", s);
  fputs("   -v, --version       Print version information\n", s);
  fputs("   -h, --help          Print this help\n", s);
}

// Some library calls can come back without a text and without an error. Callers test this first
// and fill in an error of their own, so that message and exit status are never taken from a zeroed
// record.
bool failed(const qor_error_t &err) { return err.code != 0 || err.domain != 0; }

// The output: standard output, or a temporary file beside the named one
// that replaces it on commit.
class output {
 public:
  // Does nothing after a commit or for standard output, since temp_ is empty in both cases.
  ~output() { abandon(); }
  // false with errno when the temporary file cannot be created.
  bool open(const char *path) {
    if (!path) {
      stream_ = stdout;
      return true;
    }
    target_ = path;
    // The temporary name shares the target's directory, which keeps both on one file system as
    // rename needs.
    temp_ = target_ + ".XXXXXX";
    int fd = mkstemp(temp_.data());
    if (fd < 0) {
      temp_.clear();
      return false;
    }
    // The permissions a file created with fopen would get.
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    stream_ = fdopen(fd, "w");
    // Once fdopen succeeds the stream owns the descriptor; until then it has to be closed by hand,
    // with errno saved across the cleanup.
    if (!stream_) {
      int e = errno;
      ::close(fd);
      unlink(temp_.c_str());
      temp_.clear();
      errno = e;
      return false;
    }
    return true;
  }
  bool write(const char *text, size_t n) { return fwrite(text, 1, n, stream_) == n; }
  // Flushes and closes; the named file is replaced only when all of it
  // reached the disk. false with errno otherwise.
  bool commit() {
    // An empty temp_ means standard output, which is flushed but left open.
    if (temp_.empty()) return fflush(stream_) == 0;
    FILE *s = stream_;
    stream_ = nullptr;
    // The data is synced before the rename, so the target name never points to a file whose
    // contents are still unwritten. The first failure's errno is kept in e, because fclose and
    // unlink may overwrite it.
    bool ok = fflush(s) == 0 && fsync(fileno(s)) == 0;
    int e = errno;
    if (fclose(s) != 0 && ok) {
      ok = false;
      e = errno;
    }
    if (ok && rename(temp_.c_str(), target_.c_str()) != 0) {
      ok = false;
      e = errno;
    }
    if (!ok) unlink(temp_.c_str());
    temp_.clear();
    errno = e;
    return ok;
  }
  void abandon() {
    if (temp_.empty()) return;
    if (stream_) fclose(stream_);
    stream_ = nullptr;
    unlink(temp_.c_str());
    temp_.clear();
  }

 private:
  FILE *stream_ = nullptr;
  std::string target_, temp_;
};

// The text out; the exit status.
int emit(output &out, const char *text) {
  if (!out.write(text, strlen(text)) || !out.commit()) {
    fprintf(stderr, "Error: Unable to write the output: %s\n", strerror(errno));
    return 1;
  }
  return 0;
}

int dump_map(rux_handle_t dev, output &out) {
  qor_error_t err;
  memset(&err, 0, sizeof err);
  // A missing map without an error, or a null text without one, falls through to the "not
  // available" record below.
  if (rux_hvl_has_leb_mapping(dev, &err)) {
    const char *text = rux_hvl_get_leb_mapping(dev, &err);
    if (!failed(err) && text) return emit(out, text);
  }
  if (!failed(err)) qor_error_format(QOR_ERR_NOT_AVAILABLE, 0, &err, "leb_mapping");
  fprintf(stderr, "Error: Failed to read LEB mapping: %s\n", err.message);
  return qor_exit_status_of(&err);
}

int dump_log(rux_handle_t dev, output &out) {
  qor_error_t err;
  memset(&err, 0, sizeof err);
  rux_handle_t mel = nullptr;
  if (rux_hvl_mel_create(&mel, &err) != 0) {
    fprintf(stderr, "Error: Failed to create MEL handle: %s\n", err.message);
    return 1;
  }
  rux_hvl_mel_set_pretty_print(mel, 1, nullptr);
  int result;
  const char *text = nullptr;
  if (rux_hvl_mel_read(mel, dev, &err) != 0) {
    fprintf(stderr, "Error: Failed to read MEL: %s\n", err.message);
    result = qor_exit_status_of(&err);
  } else if (rux_hvl_mel_render(mel, &text, &err) != 0 || !text) {
    if (!failed(err)) qor_error_set(QOR_ERR_INVALID_INPUT, 0, &err);
    fprintf(stderr, "Error: Failed to write MEL: %s\n", err.message);
    result = qor_exit_status_of(&err);
  } else {
    // The text is written out while the log handle still exists; the handle is destroyed only
    // afterwards, and a failure there is reported without changing the result.
    result = emit(out, text);
  }
  if (rux_destroy(&mel, &err) != 0) fprintf(stderr, "Error: Failed to close mel handle: %s\n", err.message);
  return result;
}

int run(int argc, char **argv) {
  const char *p = program_name(argc > 0 ? argv[0] : nullptr);
  bool map = false;
  int c;
  opterr = 0;
  while ((c = getopt_long(argc, argv, "vhm", kLongOptions, nullptr)) != -1) {
    switch (c) {
      case 'v': fprintf(stderr, "%s\n", kVersion); return 0;
      case 'h': usage(stdout, p); return 0;
      case 'm': map = true; break;
      default:
        // optopt is 0 for an unknown long option, so the '?' held in c is printed instead.
        fprintf(stderr, "Invalid option %c\n", optopt ? optopt : c);
        usage(stderr, p);
        return 2;
    }
  }
  if (argc - optind < 1) {
    fputs("Wrong number of arguments\n\n", stderr);
    usage(stderr, p);
    return 2;
  }
  const char *node = argv[optind];
  const char *file = argc - optind >= 2 ? argv[optind + 1] : nullptr;

  output out;
  // Opened before the library starts, so an output that cannot be created ends the run without
  // touching the device.
  if (!out.open(file)) {
    fprintf(stderr, "Error: Unable to create file for writing: %s", strerror(errno));
    return 1;
  }

  if (int started = rux_tool_sdk_start(p, RUX_INTERNAL_CALLER)) return started;
  qor_error_t err;

  rux_handle_t dev = nullptr;
  memset(&err, 0, sizeof err);
  if (rux_hvl_create_by_name(node, &dev, &err) != 0 || rux_open(dev, &err) != 0) {
    fprintf(stderr, "Error: Unable to open %s: %s\n", node, err.message);
    // dev is set when the handle was created but could not be opened; it still has to be destroyed
    // before the library is shut down.
    if (dev) rux_destroy(&dev, nullptr);
    rux_sdk_fini();
    return 3;
  }

  int result = map ? dump_map(dev, out) : dump_log(dev, out);

  qor_error_t close_err;
  memset(&close_err, 0, sizeof close_err);
  if (rux_close(dev, &close_err) != 0 || rux_destroy(&dev, &close_err) != 0)
    fprintf(stderr, "Error: Failed to close %s: %s\n", node, close_err.message);
  rux_sdk_fini();
  return result;
}

}  // namespace

int mel_dump_main(int argc, char **argv) { return rux::run_tool(argc, argv, run); }
