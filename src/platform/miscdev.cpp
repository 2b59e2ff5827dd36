// Misc character devices as Unix sockets (see miscdev.h): the registry,
// socket creation and removal, poll queues and the current caller.
#include "platform/miscdev.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <mutex>
#include <vector>

#include "platform/client/rux_root.h"
#include "platform/wire_server.h"

namespace {

std::mutex g_mu;
std::map<int, platform_miscdevice *> g_by_minor;

thread_local const platform_caller *tl_caller = nullptr;

bool valid_name(const char *n) {
  if (!n || !*n || strchr(n, '/') || strcmp(n, ".") == 0 || strcmp(n, "..") == 0) return false;
  return strlen(n) <= 64;
}

// Whether a live server answers at `path`.
bool socket_alive(const sockaddr_un &a) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool alive = connect(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) == 0;
  close(fd);
  return alive;
}

sockaddr_un unix_address(const std::string &path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  memcpy(a.sun_path, path.c_str(), path.size() + 1);
  return a;
}

// Name the listening socket is bound under until the device is complete:
// hidden (a leading dot, so no listing of device names matches it) and
// private to this process.
std::string staging_path(const std::string &dir, const char *name) {
  return dir + "/." + name + "." + std::to_string(getpid()) + ".new";
}

// Checks the final path: free, or a stale socket left by a dead host
// (removed). -EEXIST when something else or a live server is there.
int claim_path(const std::string &path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return 0;
  sockaddr_un a = unix_address(path);
  if (!S_ISSOCK(st.st_mode) || socket_alive(a)) return -EEXIST;
  unlink(path.c_str());  // left behind by a host that died
  return 0;
}

// Creates the listening socket at the staging path `tmp`, mode 0600 before
// it listens. Nobody connects to it there: it is published by
// publish_socket once the device is complete.
int make_socket(const std::string &path, const std::string &tmp, int *out) {
  sockaddr_un a{};
  if (path.size() >= sizeof a.sun_path || tmp.size() >= sizeof a.sun_path) return -ENAMETOOLONG;
  int rc = claim_path(path);
  if (rc) return rc;
  unlink(tmp.c_str());  // a staging name of an earlier process with our pid
  a = unix_address(tmp);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -errno;
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    int e = errno;
    close(fd);
    return e == EADDRINUSE ? -EEXIST : -e;
  }
  if (chmod(tmp.c_str(), 0600) != 0 || listen(fd, 64) != 0) {
    int e = errno;
    close(fd);
    unlink(tmp.c_str());
    return -e;
  }
  *out = fd;
  return 0;
}

// Moves the socket from its staging name to its device path in one step,
// never over an existing file: the first client that sees the path finds
// a device that is fully registered.
int publish_socket(const std::string &tmp, const std::string &path) {
  if (renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int e = errno;
  if (e == EINVAL || e == ENOSYS) {
    // A file system without the no-replace form: a hard link never
    // replaces either, and the staging name then goes.
    if (link(tmp.c_str(), path.c_str()) != 0) return errno == EEXIST ? -EEXIST : -errno;
    unlink(tmp.c_str());
    return 0;
  }
  if (e == EEXIST) {
    // Something appeared at the path since it was checked; a stale socket
    // goes, anything else keeps it.
    int rc = claim_path(path);
    if (rc == 0 && renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return 0;
    return -EEXIST;
  }
  return -e;
}

}  // namespace

int platform_misc_register(platform_miscdevice *misc) {
  if (!misc || !valid_name(misc->name) || !misc->fops || misc->minor < 0 || misc->minor > 255) return -EINVAL;
  std::lock_guard<std::mutex> g(g_mu);
  if (misc->state) return -EBUSY;
  int minor = misc->minor;
  const bool dynamic = minor == PLATFORM_MISC_DYNAMIC_MINOR;
  if (dynamic) {
    minor = -1;
    for (int m = 254; m >= 1; --m)
      if (!g_by_minor.count(m)) {
        minor = m;
        break;
      }
    if (minor < 0) return -EBUSY;
  } else if (g_by_minor.count(minor)) {
    return -EBUSY;
  }
  for (auto &e : g_by_minor)
    if (strcmp(e.second->name, misc->name) == 0) return -EEXIST;
  std::string dir = rux_root_path("/dev");
  int rc = rux_mkdirs(dir.c_str(), 0755);
  if (rc) return rc;
  auto *st = new platform_misc_state;
  st->misc = misc;
  st->path = dir + "/" + misc->name;
  std::string tmp = staging_path(dir, misc->name);
  rc = make_socket(st->path, tmp, &st->listen_fd);
  bool bound = rc == 0;
  if (rc == 0) {
    st->stop_fd = eventfd(0, EFD_CLOEXEC);
    if (st->stop_fd < 0) rc = -errno;
  }
  if (rc == 0) {
    // The device is complete before its acceptor runs and long before its
    // socket shows: minor, state and registry entry are in place when the
    // first open arrives.
    if (dynamic) misc->minor = minor;
    misc->state = st;
    g_by_minor[minor] = misc;
    try {
      st->acceptor = std::thread(wire_accept_loop, st);
    } catch (...) {
      rc = -EAGAIN;
    }
    if (rc == 0) rc = publish_socket(tmp, st->path);
  }
  if (rc) {
    if (st->acceptor.joinable()) {
      uint64_t one = 1;
      if (write(st->stop_fd, &one, sizeof one) < 0) {
      }
      st->acceptor.join();
      wire_close_all(st);
    }
    if (misc->state == st) {
      g_by_minor.erase(minor);
      misc->state = nullptr;
      if (dynamic) misc->minor = PLATFORM_MISC_DYNAMIC_MINOR;
    }
    if (bound) {
      close(st->listen_fd);
      unlink(tmp.c_str());
    }
    if (st->stop_fd >= 0) close(st->stop_fd);
    delete st;
    return rc;
  }
  return 0;
}

int platform_misc_deregister(platform_miscdevice *misc) {
  platform_misc_state *st;
  {
    std::lock_guard<std::mutex> g(g_mu);
    if (!misc || !misc->state) return -EINVAL;
    st = misc->state;
    // The socket goes while the device is still whole: a client either
    // finds no socket or reaches a device that answers its open.
    unlink(st->path.c_str());
    g_by_minor.erase(misc->minor);
  }
  // Connections accepted before the unlink are ended below with the others.
  uint64_t one = 1;
  if (write(st->stop_fd, &one, sizeof one) < 0) {
  }
  st->acceptor.join();
  close(st->listen_fd);
  close(st->stop_fd);
  wire_close_all(st);
  {
    std::lock_guard<std::mutex> g(g_mu);
    misc->state = nullptr;
  }
  delete st;
  return 0;
}

const char *platform_misc_path(const platform_miscdevice *misc) {
  return (misc && misc->state) ? misc->state->path.c_str() : "";
}

int platform_misc_count(void) {
  std::lock_guard<std::mutex> g(g_mu);
  return static_cast<int>(g_by_minor.size());
}

int platform_misc_open_count(const platform_miscdevice *misc) {
  if (!misc || !misc->state) return 0;
  std::lock_guard<std::mutex> g(misc->state->mu);
  return static_cast<int>(misc->state->conns.size());
}

// ---- caller identity ----

const platform_caller *wire_caller_enter(const platform_caller *caller) {
  const platform_caller *prev = tl_caller;
  tl_caller = caller;
  return prev;
}
void wire_caller_leave(const platform_caller *previous) { tl_caller = previous; }

int platform_current_caller(platform_caller *out) {
  if (!tl_caller) return -ESRCH;
  if (out) *out = *tl_caller;
  return 0;
}

pid_t platform_current_pid(void) { return tl_caller ? tl_caller->pid : 0; }

void platform_run_as_caller(const platform_caller *caller, void (*fn)(void *), void *arg) {
  const platform_caller *prev = wire_caller_enter(caller);
  fn(arg);
  wire_caller_leave(prev);
}

// ---- poll ----

struct platform_poll_table {
  std::mutex mu;
  std::condition_variable cv;
  bool woken = false;
  bool cancelled = false;
  std::vector<platform_poll_entry *> entries;
};

void platform_poll_queue_init(platform_poll_queue *q, const char *name) {
  pthread_mutex_init(&q->lock, nullptr);
  q->first = nullptr;
  q->name = name;
}

void platform_poll_queue_destroy(platform_poll_queue *q) {
  pthread_mutex_lock(&q->lock);
  bool busy = q->first != nullptr;
  pthread_mutex_unlock(&q->lock);
  if (busy) {
    fprintf(stderr, "platform: poll queue '%s' destroyed with pollers registered\n", q->name ? q->name : "?");
    abort();
  }
}

void platform_poll_queue_wake(platform_poll_queue *q) {
  pthread_mutex_lock(&q->lock);
  for (platform_poll_entry *e = q->first; e; e = e->next) {
    std::lock_guard<std::mutex> g(e->table->mu);
    e->table->woken = true;
    e->table->cv.notify_all();
  }
  pthread_mutex_unlock(&q->lock);
}

void platform_poll_wait(platform_file *, platform_poll_queue *q, platform_poll_table *pt) {
  if (!q || !pt) return;
  auto *e = new platform_poll_entry{nullptr, nullptr, pt, q};
  pt->entries.push_back(e);
  pthread_mutex_lock(&q->lock);
  e->next = q->first;
  if (q->first) q->first->prev = e;
  q->first = e;
  pthread_mutex_unlock(&q->lock);
}

platform_poll_table *wire_poll_table_new(void) { return new platform_poll_table; }

void wire_poll_table_unregister(platform_poll_table *pt) {
  for (platform_poll_entry *e : pt->entries) {
    platform_poll_queue *q = e->queue;
    pthread_mutex_lock(&q->lock);
    if (e->prev) e->prev->next = e->next;
    else q->first = e->next;
    if (e->next) e->next->prev = e->prev;
    pthread_mutex_unlock(&q->lock);
    delete e;
  }
  pt->entries.clear();
}

void wire_poll_table_delete(platform_poll_table *pt) {
  wire_poll_table_unregister(pt);
  delete pt;
}

void wire_poll_table_arm(platform_poll_table *pt) {
  std::lock_guard<std::mutex> g(pt->mu);
  pt->woken = false;
}

int wire_poll_table_wait(platform_poll_table *pt, std::chrono::steady_clock::time_point deadline, bool forever) {
  std::unique_lock<std::mutex> l(pt->mu);
  auto done = [&] { return pt->woken || pt->cancelled; };
  if (forever) pt->cv.wait(l, done);
  else pt->cv.wait_until(l, deadline, done);
  if (pt->cancelled) return -1;
  return pt->woken ? 1 : 0;
}

void wire_poll_cancel(platform_poll_table *pt) {
  std::lock_guard<std::mutex> g(pt->mu);
  pt->cancelled = true;
  pt->cv.notify_all();
}
