// Misc character devices of the platform, served as Unix sockets.
//
// platform_misc_register() publishes a device at <root>/dev/<name> (mode
// 0600, root rule of platform/client/rux_root.h) and platform_misc_deregister()
// removes it. The socket is bound under a hidden staging name and moved to
// its path only once the device is complete (minor, state and registry
// entry in place, acceptor running), so a client that sees the path can
// open it; deregistration removes the path first, before anything of the
// device goes. Every connection to the socket is one open file: connecting
// runs the file operations' open, each wire request runs ioctl or poll, and
// the end of the connection runs release. Requests of one connection run
// concurrently, each on its own thread, so a long ioctl never blocks a poll.
//
// While an operation of a connection runs, the calling thread knows its
// caller: the peer's pid, uid and gid taken from SO_PEERCRED when the
// connection was accepted (platform_current_caller). User memory of an ioctl
// is reached with platform_copy_from_user/platform_copy_to_user (uaccess.h).
//
// Deregistration removes the socket, refuses new connections, ends every
// open connection, waits for its running operations and runs their release
// before it returns, so the device's data may be freed right after.
//
// A malformed, truncated or oversized message closes that connection only.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <cstdint>

#define PLATFORM_MISC_MAJOR 10
#define PLATFORM_MISC_DYNAMIC_MINOR 255
#define PLATFORM_MINORBITS 20

// Poll bits a device's poll answers (the usual values).
#define PLATFORM_POLLIN 0x0001u
#define PLATFORM_POLLPRI 0x0002u
#define PLATFORM_POLLOUT 0x0004u
#define PLATFORM_POLLERR 0x0008u
#define PLATFORM_POLLHUP 0x0010u

struct platform_inode {
  uint32_t i_rdev;  // (major << 20) | minor
};
static inline unsigned platform_iminor(const platform_inode *inode) {
  return inode->i_rdev & ((1u << PLATFORM_MINORBITS) - 1u);
}

struct platform_file {
  void *private_data;  // the driver's, set by open
  pid_t f_pid;         // opener (SO_PEERCRED of the connection)
  uid_t f_uid;
  gid_t f_gid;
  struct platform_miscdevice *f_misc;  // the device the file was opened on
};

struct platform_poll_table;

struct platform_file_operations {
  void *owner;
  unsigned (*poll)(platform_file *file, platform_poll_table *pt);
  long (*unlocked_ioctl)(platform_file *file, unsigned int cmd, unsigned long arg);
  int (*open)(platform_inode *inode, platform_file *file);
  int (*release)(platform_inode *inode, platform_file *file);
};

struct platform_misc_state;  // the platform's private serving state

struct platform_miscdevice {
  int minor;  // wanted minor, or PLATFORM_MISC_DYNAMIC_MINOR
  const char *name;
  const platform_file_operations *fops;
  platform_misc_state *state;  // platform-owned; NULL while not registered
};

// Registers the device and creates its socket. Answers 0 or a negative
// errno: -EINVAL (no name/fops, a name with '/' or "..", minor > 255),
// -EBUSY (minor taken), -EEXIST (name taken here, or a live socket of
// another host at the path), -ENAMETOOLONG (socket path too long), or the
// socket error. A stale socket left by a dead host is replaced.
int platform_misc_register(platform_miscdevice *misc);
// Removes the device (see the contract above). Answers 0, or -EINVAL when
// it was not registered.
int platform_misc_deregister(platform_miscdevice *misc);

// Socket path of a registered device ("" when not registered).
const char *platform_misc_path(const platform_miscdevice *misc);
// Number of registered devices (the module host checks for leftovers).
int platform_misc_count(void);
// Number of open connections of a device.
int platform_misc_open_count(const platform_miscdevice *misc);

// ---- poll ----
// A queue of pollers. Records may live in zero-filled memory; init before
// use; they hold no heap memory (destroying is optional). Waking never
// sleeps and may be called from any context.
struct platform_poll_entry {
  platform_poll_entry *prev, *next;
  platform_poll_table *table;
  struct platform_poll_queue *queue;
};
struct platform_poll_queue {
  pthread_mutex_t lock;
  platform_poll_entry *first;  // registered pollers
  const char *name;
};
void platform_poll_queue_init(platform_poll_queue *q, const char *name);
// Checks that no poller is registered any more (a poller left behind is a
// platform fault and aborts).
void platform_poll_queue_destroy(platform_poll_queue *q);
// Wakes every poller registered on the queue.
void platform_poll_queue_wake(platform_poll_queue *q);
// Registers the poll in progress on the queue (pt may be NULL: no-op), as
// the driver's poll operation does before it computes its mask.
void platform_poll_wait(platform_file *file, platform_poll_queue *q, platform_poll_table *pt);

// ---- caller identity ----
struct platform_caller {
  pid_t pid;
  uid_t uid;
  gid_t gid;
};
// While the calling thread runs an operation of a connection: fills *out
// with the peer's identity and answers 0. Otherwise answers -ESRCH (a
// caller inside the module host itself).
int platform_current_caller(platform_caller *out);
// The same, pid only: the peer's pid, or 0 when there is no connection.
pid_t platform_current_pid(void);

// Runs fn(arg) as if called by `caller` (tests and in-process callers).
void platform_run_as_caller(const platform_caller *caller, void (*fn)(void *), void *arg);
