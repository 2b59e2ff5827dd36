// Portability layer: the one seam through which the library reaches the
// operating system for control devices, files, physical memory and process
// identity, plus the thin wrappers of libuuid, errno texts and semaphores.
//
// Host paths under /dev, /proc, /sys and /etc are resolved under the system
// root (HALVORIA_ROOT, default /run/halvoria-rux). A control device that is a
// Unix socket speaks the wire protocol; any other path uses open/ioctl/close.
// Physical-memory mapping is refused unless a test installs a port that
// offers it: the machine's real /dev/mem is never mapped. Tests replace the
// whole seam with qor_port_install (an in-process driver double).
#pragma once

#include <semaphore.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#include <string>

extern "C" {

typedef struct qor_port_ops {
  void *ctx;
  // Open a control device (path already resolved); fd or -1 with errno.
  int (*dev_open)(void *ctx, const char *path, int flags);
  int (*dev_close)(void *ctx, int fd);
  // One request; 0 (or the driver's non-negative answer) or -1 with errno.
  int (*dev_ioctl)(void *ctx, int fd, uint32_t code, void *arg);
  // Waits for poll events; the mask, 0 on time-out, or -1 with errno.
  int (*dev_poll)(void *ctx, int fd, short events, int timeout_ms);
  // Whether physical memory may be mapped, and the mapping itself; null
  // members mean "refused".
  int (*mem_available)(void *ctx);
  void *(*mem_map)(void *ctx, uint64_t start, size_t length);
  int (*mem_unmap)(void *ctx, void *addr, size_t length);
  pid_t (*get_pid)(void *ctx);
} qor_port_ops_t;

// Installs a port (copied); null restores the system's. Answers nothing.
void qor_port_install(const qor_port_ops_t *ops);

// The system root directory (no trailing '/').
const char *qor_root(void);

int qor_dev_open(const char *path, int flags);
int qor_dev_close(int fd);
int qor_dev_ioctl(int fd, uint32_t code, void *arg);
int qor_dev_poll(int fd, short events, int timeout_ms);
int qor_mem_available(void);
void *qor_mem_map(uint64_t start, size_t length);
int qor_mem_unmap(void *addr, size_t length);

// fopen of a host path resolved under the root.
FILE *qor_file_open(const char *path, const char *mode);
// Replaces a host file (resolved under the root) with the given bytes: a
// temporary file beside it is written, flushed and renamed over it, so a
// failure leaves the old file as it was. 0, or -1 with errno.
int qor_file_replace(const char *path, const void *data, size_t length, mode_t mode);

pid_t os_getpid(void);
const char *os_strerror(int errno_value);
int os_errno(void);

typedef sem_t *os_sem_t;
int os_sem_create(os_sem_t *out, unsigned initial);
int os_sem_wait(os_sem_t sem);
int os_sem_trywait(os_sem_t sem);
int os_sem_post(os_sem_t sem);
void os_sem_destroy(os_sem_t *sem);

int rux_uuid_text_compare(const char *a, const char *b);
void rux_uuid_text_copy(char *target, const char *source);
int rux_uuid_compare(const unsigned char *a, const unsigned char *b);
void rux_uuid_unparse(const unsigned char *uuid, char *text);
int rux_uuid_parse(const char *text, unsigned char *uuid);
void rux_uuid_generate_wrapper(unsigned char *uuid);
void rux_uuid_clear(unsigned char *uuid);
void rux_uuid_copy(unsigned char *target, const unsigned char *source);
int rux_uuid_is_null(const unsigned char *uuid);

// One decimal integer from the driver's bypass_ecc parameter file; -1 when
// the file does not open, -2 when it holds no number.
int uwyc_read_bypass_ecc_param(void);
}

// A host path resolved under the root (other paths unchanged).
std::string qor_resolve_path(const char *path);
