// The root rule (see rux_root.h).
#include "platform/client/rux_root.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

// A root of "/" shrinks to the empty string, so prefixing it yields /dev and not //dev.
std::string rux_root() {
  const char *env = getenv(RUX_ROOT_ENV);
  std::string root = (env && *env) ? env : RUX_ROOT_DEFAULT;
  while (!root.empty() && root.back() == '/') root.pop_back();
  return root;
}

static bool has_top(const char *path, const char *top) {
  size_t n = strlen(top);
  // The matched part must be a whole path component: /dev/wyc0 matches /dev, but /devices does
  // not.
  return strncmp(path, top, n) == 0 && (path[n] == '\0' || path[n] == '/');
}

std::string rux_root_path(const char *host_path) {
  if (!host_path) return std::string();
  std::string root = rux_root();
  if (host_path[0] != '/') return host_path;
  // Already inside the root: leave it alone so resolving twice is harmless.
  if (!root.empty() && strncmp(host_path, root.c_str(), root.size()) == 0 &&
      (host_path[root.size()] == '/' || host_path[root.size()] == '\0'))
    return host_path;
  static const char *const tops[] = {"/dev", "/proc", "/sys", "/etc"};
  for (const char *top : tops)
    if (has_top(host_path, top)) return root + host_path;
  return host_path;
}

long rux_root_path_buf(const char *host_path, char *out, size_t out_len) {
  if (!host_path || !out) return -EINVAL;
  std::string p = rux_root_path(host_path);
  // The NUL needs room too: a path of 9 characters needs an out_len of 10.
  if (p.size() + 1 > out_len) return -ENAMETOOLONG;
  memcpy(out, p.c_str(), p.size() + 1);
  return static_cast<long>(p.size());
}

int rux_mkdirs(const char *dir, unsigned mode) {
  if (!dir || !*dir) return -EINVAL;
  std::string d = dir;
  // Creates each prefix in turn: /a/b makes /a, then /a/b. Starting at 1 skips the leading slash,
  // which would give an empty name.
  for (size_t i = 1; i <= d.size(); ++i) {
    if (i != d.size() && d[i] != '/') continue;
    std::string part = d.substr(0, i);
    if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return -errno;
  }
  struct stat st;
  // EEXIST is also what a plain file gives, so the final path is checked to be a directory.
  if (stat(dir, &st) != 0) return -errno;
  return S_ISDIR(st.st_mode) ? 0 : -ENOTDIR;
}
