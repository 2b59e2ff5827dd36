// The root rule: where the system's host paths live.
//
// Every host path of the system (/dev, /proc, /sys, /etc) is resolved under
// one root directory: the environment variable HALVORIA_ROOT, or
// /run/halvoria-rux when it is unset or empty. The module host, the device
// library and every tool resolve paths through these functions only, so
// they always agree. The variable is read at every call (tests change it
// between runs). Device arguments such as "/dev/wyc0" resolve the same way.
#pragma once

#include <cstddef>
#include <string>

#define RUX_ROOT_ENV "HALVORIA_ROOT"
#define RUX_ROOT_DEFAULT "/run/halvoria-rux"

// The module host's readiness file, relative to the root: it holds the
// host's pid from the moment the module start has returned until the host
// begins to stop. Tools and tests wait for it, not for a device node.
#define RUX_HOST_READY_FILE "/run/halvoria-rux.pid"

// The root directory, without a trailing slash ("" stands for "/").
std::string rux_root();

// Resolves a host path under the root:
// - "/dev/...", "/proc/...", "/sys/...", "/etc/..." (or exactly "/dev" and
//   so on) get the root prefixed: "/dev/wyc0" -> "<root>/dev/wyc0";
// - a path already inside the root, a relative path and any other absolute
//   path are answered unchanged.
std::string rux_root_path(const char *host_path);

// The same into a caller's buffer. Answers the length written (without the
// NUL), -EINVAL for a NULL path or -ENAMETOOLONG when it does not fit.
long rux_root_path_buf(const char *host_path, char *out, size_t out_len);

// Creates every missing directory of `dir` (like mkdir -p) with `mode`.
// Answers 0 or a negative errno.
int rux_mkdirs(const char *dir, unsigned mode);
