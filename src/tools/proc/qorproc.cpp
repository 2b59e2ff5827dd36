// qor-proc: the driver key tool.
#include "tools/proc/qorproc.h"

#include <errno.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "lib/qor/qor_port.h"
#include "lib/qor/uwyc_control.h"

namespace {

// Name shown in the help and mismatch messages; qorproc_main replaces it with the last path
// component of argv[0].
const char *g_program = "qor-proc";

void print_help(FILE *stream) {
  qor_print_banner(stream, g_program);
  qor_print_legal_notice();
  fprintf(stream, "usage: %s [<proc key>] [<proc value>]\n", g_program);
  fprintf(stream, "  Options:\n");
  fprintf(stream, "   -a, --all           Print all key names and key values.\n");
  fprintf(stream, "   -b, --binary        Print data as a binary blob.\n");
  fprintf(stream, "   -V, --verbose       Print name, type, and read/write properties.\n");
  fprintf(stream, "   -v, --version       Print version information.\n");
  fprintf(stream, "   -x, --hex           Print numeric values in hex.\n");
  fprintf(stream, "   -h, --help          Print the help menu.\n\n");
  fprintf(stream, "If no key is provided, the entire key space is dumped.\n\n");
}

const char *type_name(uint32_t type) {
  switch (type) {
    case 2: return " INT32";
    case 3: return " UINT32";
    case 4: return " UINT64";
    case 5: return " STRING";
    case 6: return " TEXT";
    case 7: return " SEQFILE";
    default: return " UNKNOWN TYPE";
  }
}

// The text output: raw bytes with -b; otherwise NUL prints as a line break
// and a '/' at the very start or right after a NUL is dropped.
void text_output(const char *data, size_t size, uint32_t flags) {
  if (flags & QORPROC_BINARY) {
    if (size && fwrite(data, 1, size, stdout) != size) {
      fprintf(stderr, "write failed\n");
      exit(1);
    }
    return;
  }
  // Names in a key list are separated by NULs, so this flag marks the start of each name: "/a/b",
  // NUL, "/c", NUL prints as "a/b" and "c" on two lines. A slash inside a name is kept.
  bool at_start = true;
  for (size_t i = 0; i < size; ++i) {
    char c = data[i];
    if (c == '\0') {
      fputc('\n', stdout);
      at_start = true;
      continue;
    }
    if (!(c == '/' && at_start)) fputc(c, stdout);
    at_start = false;
  }
}

// These types return their data behind the request header, so they need a buffer of the reported
// size; the numeric types fit in the header's value field.
bool is_bulk(uint32_t type) { return type == 5 || type == 6 || type == 7; }

// Parses a value argument: a whole unsigned 64-bit number, hexadecimal
// after "0x". Anything else is refused instead of being half-read.
bool parse_value(const char *text, uint64_t *out) {
  if (!text || !*text) return false;
  int base = 10;
  const char *p = text;
  // The prefix is stripped here and the base chosen to match: "0x1F" is read as "1F" in base 16
  // and gives 31, while "010" stays decimal and gives 10.
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    base = 16;
    p += 2;
  }
  // strtoull would accept a sign or a leading blank, and would turn "-1" into the largest 64-bit
  // number, so these are refused first.
  if (!*p || *p == '-' || *p == '+' || *p == ' ') return false;
  // strtoull sets errno on overflow but does not reset it on success, so an old ERANGE would look
  // like a fresh one.
  errno = 0;
  char *end = nullptr;
  unsigned long long v = strtoull(p, &end, base);
  // The end pointer must be at the NUL; "12abc" stops at the 'a' and is refused.
  if (errno == ERANGE || *end != '\0') return false;
  *out = v;
  return true;
}

}  // namespace

// Prints one answered request, and for a listing calls back into qorproc_key_access for each name
// found. An empty path in the request stands for the whole tree, whose data is the list of key
// names. The data buffer is changed in place.
void qorproc_print(const char *path, norwyn_ioctl_info_request_t *req, uint32_t flags) {
  bool whole_tree = req->path[0] == '\0';
  // The -a flag takes effect just for the whole tree; with a single key it changes nothing here.
  bool listing = whole_tree && (flags & QORPROC_ALL);
  if (flags & QORPROC_VERBOSE) {
    std::string name = req->path;
    for (char &c : name)
      if (c == '.') c = '/';
    printf("%s ", name.c_str());
    if (req->flags & NORWYN_INFO_FLAG_READ) printf("R");
    if (req->flags & NORWYN_INFO_FLAG_WRITE) printf("W");
    printf("%s\n", type_name(req->type));
    printf("size=%d\n", (int)req->size);
    printf("mode=%d\n", (int)req->flags);
  }
  bool hex = (flags & QORPROC_HEX) != 0;
  // The bulk data starts right after the header, in the same allocation.
  char *data = reinterpret_cast<char *>(req + 1);
  switch (req->type) {
    case 2: printf(hex ? "0x%x" : "%d", (int32_t)(uint32_t)req->value); break;
    case 3: printf(hex ? "0x%x" : "%u", (uint32_t)req->value); break;
    case 4: printf(hex ? "0x%llx" : "%llu", (unsigned long long)req->value); break;
    case 5:
    case 6:
    case 7:
      if (whole_tree) {
        for (uint32_t i = 0; i < req->size; ++i)
          if (data[i] == '.') data[i] = '/';
      }
      if (listing) {
        // Walks the NUL-separated names. With "/a/b", NUL, "/c", NUL (8 bytes), the first pass
        // takes 4 characters and moves to 5, the second takes 2 and moves to 8, which ends the
        // loop.
        uint32_t pos = 0;
        while (pos < req->size) {
          // The length is bounded by the bytes left, so a last name without a NUL does not read
          // past the data.
          size_t n = strnlen(data + pos, req->size - pos);
          if (n == 0) {
            ++pos;
            continue;
          }
          printf("%s\n", std::string(79, '-').c_str());
          // The closing NUL is passed along when there is one, since text_output turns it into the
          // line break after the name.
          text_output(data + pos, n + (pos + n < req->size ? 1 : 0), flags & ~QORPROC_ALL);
          std::string key(data + pos, n);
          // The dots were made slashes for display; the driver request needs them back.
          for (char &c : key)
            if (c == '/') c = '.';
          fflush(stdout);
          // Clearing the all flag keeps the nested print from starting another listing. The result
          // is not used, so a key that fails reports its error and the loop goes on to the next.
          qorproc_key_access(path, key.c_str(), nullptr, qorproc_print, flags & ~QORPROC_ALL);
          pos += (uint32_t)n + 1;
        }
      } else {
        text_output(data, req->size, flags);
      }
      break;
    default: break;
  }
  // Binary output gets no extra line break, which would become part of the data.
  if (!(flags & QORPROC_BINARY)) printf("\n");
  fflush(stdout);
}

// Works in two requests on one open device. The first sends just the header and learns the key's
// type, size and access flags; the second carries a buffer that fits and does the read or write.
// Checks on the key and value come before the second request, so a refused write does not reach
// it.
int qorproc_key_access(const char *path, const char *key, const char *value, qorproc_print_fn print,
                       uint32_t flags) {
  uwyc_control_device *dev = uwyc_open_control_device_path(path);
  if (!dev) {
    fprintf(stderr, "Error: '%s' device could not be opened.\n", path);
    return -2;
  }
  // The variables used after the cleanup label are set before the first goto, because C++ does not
  // allow a jump past an initialization in the same scope.
  int result = 0;
  norwyn_ioctl_info_request_t props;
  norwyn_ioctl_info_request_t *req = nullptr;
  uint64_t number = 0;
  memset(&props, 0, sizeof props);
  // Equal length is refused too, since the path field also has to hold the NUL.
  if (key && strlen(key) >= NORWYN_INFO_PATH_LEN) {
    fprintf(stderr, "Error: proc key exceeds limit of %u characters.\n", NORWYN_INFO_PATH_LEN - 1);
    result = -7;
    goto out;
  }
  if (key) snprintf(props.path, sizeof props.path, "%s", key);
  errno = 0;
  if (qor_dev_ioctl(dev->fd, NORWYN_IOCTL_INFO_NODE, &props) != 0) {
    int e = errno;
    if (e == ENOENT)
      fprintf(stderr, "Error: Key '%s' is not found.\n", key ? key : "");
    else
      fprintf(stderr, "Error: '%s' the device returned ioctl error %d.\n", path, e);
    result = -(e ? e : EIO);
    goto out;
  }
  if (value && !(props.flags & NORWYN_INFO_FLAG_WRITE)) {
    fprintf(stderr, "Error: the key '%s' does not allow writes.\n", key ? key : "");
    result = -1;
    goto out;
  }
  if (props.type == 2 || props.type == 3 || props.type == 4) {
    uint32_t want = props.type == 4 ? 8 : 4;
    if (props.size != want) {
      fprintf(stderr, "Error: ioctl claims size of %d but type %d.\n", (int)props.size, (int)props.type);
      result = -22;
      goto out;
    }
    req = static_cast<norwyn_ioctl_info_request_t *>(calloc(1, sizeof *req));
    if (!req) {
      fprintf(stderr, "Error: Out of memory trying to allocate %u bytes.\n", (unsigned)sizeof *req);
      result = -12;
      goto out;
    }
    *req = props;
    req->flags = NORWYN_INFO_FLAG_READ;
    if (value) {
      // Values are unsigned, so a negative INT32 is entered as its bit pattern: 0xFFFFFFFF passes
      // the 32-bit limit and prints as -1, while 0x100000000 is refused.
      if (!parse_value(value, &number) || (props.type != 4 && number > 0xFFFFFFFFull)) {
        fprintf(stderr, "Error: invalid value '%s' for the key '%s'.\n", value, key ? key : "");
        result = -22;
        goto out;
      }
      req->flags = NORWYN_INFO_FLAG_WRITE;
      req->value = props.type == 4 ? number : (uint32_t)number;
    }
  } else if (is_bulk(props.type)) {
    if (value) {
      fprintf(stderr, "Error: the key '%s' does not take a value.\n", key ? key : "");
      result = -22;
      goto out;
    }
    // Header and data share one block, which is where qorproc_print looks for the data.
    size_t total = sizeof *req + props.size;
    req = static_cast<norwyn_ioctl_info_request_t *>(calloc(1, total));
    if (!req) {
      fprintf(stderr, "Error: Out of memory trying to allocate %u bytes.\n", (unsigned)total);
      result = -12;
      goto out;
    }
    *req = props;
    req->flags = NORWYN_INFO_FLAG_READ;
  } else {
    fprintf(stderr, "Error: Unknown type %d returned by ioctl.\n", (int)props.type);
    result = -22;
    goto out;
  }
  errno = 0;
  if (qor_dev_ioctl(dev->fd, NORWYN_IOCTL_INFO_NODE, req) != 0) {
    int e = errno;
    fprintf(stderr, "Error: '%s' the device returned ioctl error %d.\n", path, e);
    result = -(e ? e : EIO);
    goto out;
  }
  // The flags field carried the request's direction; the key's own access flags are put back
  // because the verbose print shows them.
  req->flags = props.flags;
  // Close before printing: a listing opens the device again for each key.
  uwyc_close_control_device(dev, nullptr);
  // Cleared so that the cleanup below does not close the device a second time.
  dev = nullptr;
  if (print) print(path, req, flags);
// Shared exit for success and failure: the request may still be null, which free accepts, and the
// device is closed here if it is still open.
out:
  free(req);
  if (dev) uwyc_close_control_device(dev, nullptr);
  return result;
}

int qorproc_main(int argc, char **argv) {
  if (argc > 0 && argv[0]) {
    const char *slash = strrchr(argv[0], '/');
    g_program = slash ? slash + 1 : argv[0];
  }
  static const struct option longopts[] = {
      {"all", no_argument, nullptr, 'a'},     {"binary", no_argument, nullptr, 'b'},
      {"verbose", no_argument, nullptr, 'V'}, {"version", no_argument, nullptr, 'v'},
      {"hex", no_argument, nullptr, 'x'},     {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  uint32_t flags = 0;
  optind = 0;  // 0, not 1: also forgets a previous scan's place inside a group of options
  // Silences getopt's own message; a bad option prints the help on stderr instead.
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, "abVvxh", longopts, nullptr)) != -1) {
    switch (c) {
      case 'a': flags |= QORPROC_ALL; break;
      case 'b': flags |= QORPROC_BINARY; break;
      case 'V': flags |= QORPROC_VERBOSE; break;
      case 'x': flags |= QORPROC_HEX; break;
      case 'v':
        printf("%s\n", NORWYN_VERSION_TEXT);
        return 0;
      case 'h':
        print_help(stdout);
        return 0;
      default:
        print_help(stderr);
        return 2;
    }
  }
  const char *key_arg = optind < argc ? argv[optind] : nullptr;
  const char *value = optind + 1 < argc ? argv[optind + 1] : nullptr;
  // At most a key and a value are accepted after the options.
  if (optind + 2 < argc) {
    print_help(stderr);
    return 2;
  }
  std::string key;
  // Brings the key to the driver's dotted form with a leading dot: "a/b" and "/a/b" both become
  // ".a.b". Without a key argument a null pointer is passed on, which asks for the whole tree.
  if (key_arg) {
    key = key_arg;
    for (char &ch : key)
      if (ch == '/') ch = '.';
    if (key.empty() || key[0] != '.') key.insert(key.begin(), '.');
  }
  char path[256];
  bool found = false;
  // Takes the lowest-numbered device that opens. It is closed again at once, because
  // qorproc_key_access opens it by path.
  for (unsigned n = 0; n < UWYC_DEVICE_MAX && !found; ++n) {
    uwyc_control_device *dev = uwyc_open_control_device_errno(n);
    if (!dev) continue;
    uwyc_close_control_device(dev, nullptr);
    uwyc_device_path(n, path, sizeof path);
    found = true;
  }
  if (!found) {
    // A driver mismatch gets its own message and exit code 10, apart from the general code 1.
    if (uwyc_driver_probe() == UWYC_DRIVER_MISMATCH) {
      uwyc_report_driver_mismatch(g_program);
      return 10;
    }
    fprintf(stderr, "Error: could not open control device\n");
    return 1;
  }
  int r = qorproc_key_access(path, key_arg ? key.c_str() : nullptr, value, qorproc_print, flags);
  return r != 0 ? 1 : 0;
}
