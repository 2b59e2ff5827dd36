// The library's seam to the operating system, and its thin wrappers.
#include "lib/qor/qor_port.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cstdlib>
#include <mutex>
#include <new>

#include "platform/client/rux_root.h"
#include "platform/client/wire_client.h"

namespace {

// The client answers a negative errno; the seam answers -1 with errno.
int from_neg(long r) {
  // A result of -13 becomes -1 with errno 13; results from 0 up pass through unchanged.
  if (r < 0) {
    errno = (int)-r;
    return -1;
  }
  return (int)r;
}

int sys_dev_open(void *, const char *path, int flags) { return from_neg(rux_dev_open(path, flags)); }
int sys_dev_close(void *, int fd) { return from_neg(rux_dev_close(fd)); }
int sys_dev_ioctl(void *, int fd, uint32_t code, void *arg) {
  return from_neg(rux_dev_ioctl(fd, (unsigned long)code, arg));
}
int sys_dev_poll(void *, int fd, short events, int timeout_ms) {
  return from_neg(rux_dev_poll(fd, events, timeout_ms));
}

pid_t sys_get_pid(void *) { return getpid(); }

// The three null entries are the memory operations: the wrappers below then report no physical
// memory and refuse to map or unmap.
const qor_port_ops_t kSystemPort = {nullptr, sys_dev_open, sys_dev_close, sys_dev_ioctl, sys_dev_poll,
                                    nullptr, nullptr,      nullptr,       sys_get_pid};

std::mutex g_port_lock;
qor_port_ops_t g_port = kSystemPort;

// The table is copied under the lock and called after its release, so a long poll or request does
// not hold up other threads. A call in progress keeps using its old copy after a new install, so
// the context of a replaced table must outlive such calls.
qor_port_ops_t port() {
  std::lock_guard<std::mutex> g(g_port_lock);
  return g_port;
}

}  // namespace

std::string qor_resolve_path(const char *path) {
  if (!path) return std::string();
  return rux_root_path(path);
}

extern "C" {

// The table is copied, so the caller's structure need not persist, but the context it points to
// must. Null restores the system's operations.
void qor_port_install(const qor_port_ops_t *ops) {
  std::lock_guard<std::mutex> g(g_port_lock);
  g_port = ops ? *ops : kSystemPort;
}

const char *qor_root(void) {
  // Each thread has its own string, so the answered pointer holds until the same thread calls
  // again or ends.
  static thread_local std::string root;
  root = rux_root();
  return root.c_str();
}

int qor_dev_open(const char *path, int flags) {
  if (!path) {
    errno = EINVAL;
    return -1;
  }
  qor_port_ops_t p = port();
  // The root is applied before the operation is called, so an installed replacement receives the
  // resolved path.
  std::string resolved = qor_resolve_path(path);
  return p.dev_open(p.ctx, resolved.c_str(), flags);
}

int qor_dev_close(int fd) {
  qor_port_ops_t p = port();
  return p.dev_close(p.ctx, fd);
}

int qor_dev_ioctl(int fd, uint32_t code, void *arg) {
  qor_port_ops_t p = port();
  return p.dev_ioctl(p.ctx, fd, code, arg);
}

int qor_dev_poll(int fd, short events, int timeout_ms) {
  qor_port_ops_t p = port();
  if (!p.dev_poll) {
    errno = ENOTSUP;
    return -1;
  }
  return p.dev_poll(p.ctx, fd, events, timeout_ms);
}

int qor_mem_available(void) {
  qor_port_ops_t p = port();
  return p.mem_available ? p.mem_available(p.ctx) : 0;
}

void *qor_mem_map(uint64_t start, size_t length) {
  qor_port_ops_t p = port();
  if (!p.mem_map) {
    errno = ENODEV;
    return nullptr;
  }
  return p.mem_map(p.ctx, start, length);
}

int qor_mem_unmap(void *addr, size_t length) {
  qor_port_ops_t p = port();
  if (!p.mem_unmap) {
    errno = EINVAL;
    return -1;
  }
  return p.mem_unmap(p.ctx, addr, length);
}

FILE *qor_file_open(const char *path, const char *mode) {
  if (!path) {
    errno = EINVAL;
    return nullptr;
  }
  return fopen(qor_resolve_path(path).c_str(), mode);
}

// Writes a temporary file in the target's own directory and renames it over the target, which
// keeps the rename within one file system. Readers see the old or the new content, never a part.
// After the first error the remaining steps are skipped, the temporary file is removed and the old
// target stays.
int qor_file_replace(const char *path, const void *data, size_t length, mode_t mode) {
  if (!path) {
    errno = EINVAL;
    return -1;
  }
  std::string target = qor_resolve_path(path);
  std::string tmp = target + ".tmpXXXXXX";
  int fd = mkostemp(&tmp[0], O_CLOEXEC);
  if (fd < 0) return -1;
  const char *p = static_cast<const char *>(data);
  size_t left = length;
  int saved = 0;
  while (left > 0) {
    // A write may take only a part of the data, so the loop advances by what was taken; an
    // interrupted write is repeated.
    ssize_t n = write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      saved = errno;
      break;
    }
    p += n;
    left -= (size_t)n;
  }
  // mkostemp creates the file for its owner only, so the wanted mode is set explicitly; unlike a
  // mode given to open, it is not reduced by the umask.
  if (!saved && fchmod(fd, mode) != 0) saved = errno;
  // The data must be on disk before the rename; otherwise a crash could leave the target's name on
  // an incomplete file.
  if (!saved && fsync(fd) != 0) saved = errno;
  // The descriptor is closed on every path, but a close error counts only when no earlier one is
  // recorded.
  if (close(fd) != 0 && !saved) saved = errno;
  if (!saved && rename(tmp.c_str(), target.c_str()) != 0) saved = errno;
  if (saved) {
    unlink(tmp.c_str());
    // unlink may change errno, so the first error is put back after it.
    errno = saved;
    return -1;
  }
  return 0;
}

pid_t os_getpid(void) {
  qor_port_ops_t p = port();
  return p.get_pid ? p.get_pid(p.ctx) : getpid();
}

const char *os_strerror(int errno_value) { return strerror(errno_value); }

int os_errno(void) { return errno; }

// Answers the error number itself, unlike the wait, trywait and post wrappers, which answer -1
// with errno. The semaphore is shared between threads of this process only, and os_sem_destroy
// must release it.
int os_sem_create(os_sem_t *out, unsigned initial) {
  if (!out) return EINVAL;
  sem_t *s = new (std::nothrow) sem_t;
  if (!s) {
    errno = ENOMEM;
    return ENOMEM;
  }
  if (sem_init(s, 0, initial) != 0) {
    int e = errno;
    delete s;
    return e;
  }
  *out = s;
  return 0;
}

int os_sem_wait(os_sem_t sem) { return sem_wait(sem); }
int os_sem_trywait(os_sem_t sem) { return sem_trywait(sem); }
int os_sem_post(os_sem_t sem) { return sem_post(sem); }

// Clearing the handle makes a second call through it harmless. No thread may still be waiting on
// the semaphore.
void os_sem_destroy(os_sem_t *sem) {
  if (!sem || !*sem) return;
  sem_destroy(*sem);
  delete *sem;
  *sem = nullptr;
}

int rux_uuid_text_compare(const char *a, const char *b) {
  // A UUID text is 36 characters plus its terminator, and both buffers must hold all 37 bytes. The
  // comparison is case-sensitive, which suits the lower-case form that rux_uuid_unparse writes.
  int r = memcmp(a, b, 37);
  return r < 0 ? -1 : r > 0 ? 1 : 0;
}
void rux_uuid_text_copy(char *target, const char *source) { memcpy(target, source, 37); }
int rux_uuid_compare(const unsigned char *a, const unsigned char *b) { return uuid_compare(a, b); }
void rux_uuid_unparse(const unsigned char *uuid, char *text) { uuid_unparse_lower(uuid, text); }
int rux_uuid_parse(const char *text, unsigned char *uuid) { return uuid_parse(text, uuid); }
void rux_uuid_generate_wrapper(unsigned char *uuid) { uuid_generate(uuid); }
void rux_uuid_clear(unsigned char *uuid) { uuid_clear(uuid); }
void rux_uuid_copy(unsigned char *target, const unsigned char *source) { uuid_copy(target, source); }
int rux_uuid_is_null(const unsigned char *uuid) { return uuid_is_null(uuid); }

// Answers -1 when the parameter file cannot be opened and -2 when it does not begin with a number,
// else the value read.
int uwyc_read_bypass_ecc_param(void) {
  FILE *f = qor_file_open("/sys/module/halvoria-rux/parameters/bypass_ecc", "r");
  if (!f) return -1;
  int v = 0;
  int n = fscanf(f, "%d", &v);
  fclose(f);
  return n == 1 ? v : -2;
}

}  // extern "C"
