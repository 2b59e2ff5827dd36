// Serving side of the control-device wire protocol (see wire_server.h).
#include "platform/wire_server.h"

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <vector>

#include "platform/client/wire_io.h"
#include "platform/uaccess.h"

// Defined by the poll part of the misc devices.
platform_poll_table *wire_poll_table_new(void);
void wire_poll_table_delete(platform_poll_table *pt);
void wire_poll_table_arm(platform_poll_table *pt);
// 1 woken, 0 deadline passed, -1 cancelled. deadline_ms < 0: none.
int wire_poll_table_wait(platform_poll_table *pt, std::chrono::steady_clock::time_point deadline, bool forever);
void wire_poll_table_unregister(platform_poll_table *pt);

namespace {

void name_thread(const char *n) { pthread_setname_np(pthread_self(), n); }

struct wire_request;

}  // namespace

struct wire_conn {
  platform_misc_state *dev = nullptr;
  int fd = -1;
  platform_caller cred{};
  platform_inode inode{};
  platform_file file{};
  std::mutex send_mu;
  std::mutex mu;
  std::condition_variable cv;  // request count, worker count and copy replies
  std::condition_variable work_cv;  // a request queued, or the connection ends
  std::map<uint32_t, wire_request *> inflight;
  std::set<platform_poll_table *> polls;
  std::deque<wire_request *> queue;  // checked requests no worker has taken yet
  int running = 0;   // requests taken in and not finished
  int workers = 0;   // worker threads that have not ended
  int waiting = 0;   // workers blocked on work_cv
  bool closing = false;

  int send(uint16_t type, uint32_t tag, const void *a, size_t na, const void *b, size_t nb) {
    std::lock_guard<std::mutex> g(send_mu);
    return rux_wire_send(fd, type, tag, a, na, b, nb);
  }
  void reader();
  bool dispatch(const rux_wire_hdr &h, std::vector<uint8_t> &payload);
  bool hand_over(wire_request *r);
  void worker();
};

namespace {

// One request of a connection. During an ioctl it is the thread's user
// space: bytes inside the eager record are served from `record`, all others
// by round trips to the client.
struct wire_request : platform_user_space {
  wire_conn *c = nullptr;
  uint32_t tag = 0;
  uint16_t kind = 0;  // RUX_WIRE_IOCTL or RUX_WIRE_POLL
  uint32_t cmd = 0;
  uint64_t arg = 0;
  std::vector<uint8_t> record;
  uint64_t dirty_lo = UINT64_MAX, dirty_hi = 0;
  uint32_t events = 0;
  int32_t timeout_ms = 0;
  // A round trip in progress.
  uint16_t awaiting = 0;  // reply type expected, 0 when none
  uint32_t asked = 0;
  bool reply_ready = false;
  int32_t reply_result = 0;
  std::vector<uint8_t> reply_data;

  // One round trip of at most RUX_WIRE_MAX_CHUNK bytes; answers 0 or -EFAULT.
  int round_trip(bool out, uint64_t addr, void *buf, uint32_t n) {
    {
      std::lock_guard<std::mutex> g(c->mu);
      if (c->closing) return -EFAULT;
      awaiting = out ? RUX_WIRE_COPY_OUT_REPLY : RUX_WIRE_COPY_IN_REPLY;
      asked = n;
      reply_ready = false;
    }
    rux_wire_copy m{addr, n, 0};
    int rc = out ? c->send(RUX_WIRE_COPY_OUT, tag, &m, sizeof m, buf, n)
                 : c->send(RUX_WIRE_COPY_IN, tag, &m, sizeof m, nullptr, 0);
    std::unique_lock<std::mutex> l(c->mu);
    if (rc == 0) c->cv.wait(l, [&] { return reply_ready || c->closing; });
    awaiting = 0;
    if (rc != 0 || !reply_ready || reply_result != 0) return -EFAULT;
    if (!out) memcpy(buf, reply_data.data(), n);
    return 0;
  }

  // Copies [addr, addr + len) in or out, splitting it into the part inside
  // the record and the parts outside. Answers the bytes not copied.
  size_t copy(bool out, uint64_t addr, uint8_t *buf, size_t len) {
    if (addr + len < addr) return len;
    uint64_t rec_lo = arg, rec_hi = arg + record.size();
    if (rec_hi < rec_lo) rec_hi = rec_lo;  // a record that would wrap is never local
    size_t done = 0;
    while (done < len) {
      uint64_t a = addr + done;
      size_t n = len - done;
      if (a >= rec_lo && a < rec_hi) {
        size_t in = static_cast<size_t>(rec_hi - a);
        if (n > in) n = in;
        size_t off = static_cast<size_t>(a - rec_lo);
        if (out) {
          memcpy(record.data() + off, buf + done, n);
          if (off < dirty_lo) dirty_lo = off;
          if (off + n > dirty_hi) dirty_hi = off + n;
        } else {
          memcpy(buf + done, record.data() + off, n);
        }
      } else {
        if (a < rec_lo && rec_lo < rec_hi && a + n > rec_lo) n = static_cast<size_t>(rec_lo - a);
        if (n > RUX_WIRE_MAX_CHUNK) n = RUX_WIRE_MAX_CHUNK;
        if (round_trip(out, a, buf + done, static_cast<uint32_t>(n)) != 0) return len - done;
      }
      done += n;
    }
    return 0;
  }
};

size_t req_read(platform_user_space *s, void *to, uint64_t from, size_t len) {
  return static_cast<wire_request *>(s)->copy(false, from, static_cast<uint8_t *>(to), len);
}
size_t req_write(platform_user_space *s, uint64_t to, const void *from, size_t len) {
  return static_cast<wire_request *>(s)->copy(true, to, static_cast<uint8_t *>(const_cast<void *>(from)), len);
}

// Ends a request: drops it from the connection and lets a closing
// connection go on. The connection must not be touched afterwards.
void finish(wire_request *r) {
  wire_conn *c = r->c;
  std::lock_guard<std::mutex> g(c->mu);
  c->inflight.erase(r->tag);
  delete r;
  --c->running;
  c->cv.notify_all();
}

void run_ioctl(wire_request *r) {
  wire_conn *c = r->c;
  const platform_file_operations *f = c->dev->misc->fops;
  const platform_caller *pc = wire_caller_enter(&c->cred);
  platform_user_space *ps = platform_user_space_enter(r);
  long res = f->unlocked_ioctl ? f->unlocked_ioctl(&c->file, r->cmd, static_cast<unsigned long>(r->arg)) : -ENOTTY;
  platform_user_space_leave(ps);
  wire_caller_leave(pc);
  rux_wire_ioctl_reply rep{res, 0, 0};
  if (r->dirty_hi > r->dirty_lo) {
    rep.dirty_off = static_cast<uint32_t>(r->dirty_lo);
    rep.dirty_len = static_cast<uint32_t>(r->dirty_hi - r->dirty_lo);
  }
  if (c->send(RUX_WIRE_IOCTL_REPLY, r->tag, &rep, sizeof rep, r->record.data() + rep.dirty_off, rep.dirty_len) != 0)
    shutdown(c->fd, SHUT_RDWR);
  finish(r);
}

void run_poll(wire_request *r) {
  wire_conn *c = r->c;
  const platform_file_operations *f = c->dev->misc->fops;
  platform_poll_table *pt = wire_poll_table_new();
  bool cancelled = false;
  {
    std::lock_guard<std::mutex> g(c->mu);
    if (c->closing) cancelled = true;
    else c->polls.insert(pt);
  }
  bool forever = r->timeout_ms < 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(forever ? 0 : r->timeout_ms);
  uint32_t want = r->events ? (r->events | PLATFORM_POLLERR | PLATFORM_POLLHUP) : ~0u;
  uint32_t revents = 0;
  const platform_caller *pc = wire_caller_enter(&c->cred);
  while (!cancelled) {
    wire_poll_table_arm(pt);
    uint32_t mask = f->poll ? f->poll(&c->file, pt) : (PLATFORM_POLLIN | PLATFORM_POLLOUT);
    if (mask & want) {
      revents = mask & want;
      break;
    }
    if (!forever && r->timeout_ms == 0) break;
    int w = wire_poll_table_wait(pt, deadline, forever);
    wire_poll_table_unregister(pt);
    if (w < 0) cancelled = true;
    if (w == 0) break;
  }
  wire_caller_leave(pc);
  wire_poll_table_unregister(pt);
  {
    std::lock_guard<std::mutex> g(c->mu);
    c->polls.erase(pt);
  }
  wire_poll_table_delete(pt);
  if (!cancelled) {
    rux_wire_poll_reply rep{revents, 0};
    if (c->send(RUX_WIRE_POLL_REPLY, r->tag, &rep, sizeof rep, nullptr, 0) != 0) shutdown(c->fd, SHUT_RDWR);
  }
  finish(r);
}

}  // namespace

// Checks one client message and starts or completes what it asks for.
// Answers false on a protocol error (the connection then ends).
bool wire_conn::dispatch(const rux_wire_hdr &h, std::vector<uint8_t> &p) {
  switch (h.type) {
    case RUX_WIRE_IOCTL:
    case RUX_WIRE_POLL: {
      auto *r = new wire_request;
      r->read = req_read;
      r->write = req_write;
      r->c = this;
      r->tag = h.tag;
      r->kind = h.type;
      if (h.type == RUX_WIRE_IOCTL) {
        rux_wire_ioctl m;
        if (h.length < sizeof m) {
          delete r;
          return false;
        }
        memcpy(&m, p.data(), sizeof m);
        if ((m.record_len != rux_wire_ioc_size(m.cmd) && m.record_len != 0) || h.length != sizeof m + m.record_len) {
          delete r;
          return false;
        }
        r->cmd = m.cmd;
        r->arg = m.arg;
        r->record.assign(p.begin() + sizeof m, p.end());
      } else {
        rux_wire_poll m;
        if (h.length != sizeof m) {
          delete r;
          return false;
        }
        memcpy(&m, p.data(), sizeof m);
        r->events = m.events;
        r->timeout_ms = m.timeout_ms;
      }
      {
        std::lock_guard<std::mutex> g(mu);
        if (inflight.count(h.tag) || inflight.size() >= RUX_WIRE_MAX_INFLIGHT) {
          delete r;
          return false;
        }
        inflight[h.tag] = r;
        ++running;
      }
      return hand_over(r);
    }
    case RUX_WIRE_COPY_IN_REPLY:
    case RUX_WIRE_COPY_OUT_REPLY: {
      rux_wire_copy_reply m;
      if (h.length < sizeof m) return false;
      memcpy(&m, p.data(), sizeof m);
      std::lock_guard<std::mutex> g(mu);
      auto it = inflight.find(h.tag);
      if (it == inflight.end()) return false;
      wire_request *r = it->second;
      if (r->awaiting != h.type || r->reply_ready) return false;
      if (h.type == RUX_WIRE_COPY_OUT_REPLY) {
        if (h.length != sizeof m || m.len != 0) return false;
      } else if (m.result == 0) {
        if (m.len != r->asked || h.length != sizeof m + m.len) return false;
        r->reply_data.assign(p.begin() + sizeof m, p.end());
      } else if (m.len != 0 || h.length != sizeof m) {
        return false;
      }
      r->reply_result = m.result == 0 ? 0 : -EFAULT;
      r->reply_ready = true;
      cv.notify_all();
      return true;
    }
    default:
      return false;  // OPEN twice, or a message only the host sends
  }
}

// Queues a checked request (already in `inflight` and counted in
// `running`) for the connection's workers. A waiting worker takes it when
// there are at least as many waiting as queued; otherwise a new worker is
// started, so a request never waits behind one that blocks. Answers false
// (the request finished unserved) when no thread can be started.
bool wire_conn::hand_over(wire_request *r) {
  {
    std::lock_guard<std::mutex> g(mu);
    queue.push_back(r);
    if (waiting >= static_cast<int>(queue.size())) {
      work_cv.notify_one();
      return true;
    }
    ++workers;
  }
  try {
    std::thread([this] { worker(); }).detach();
    return true;
  } catch (...) {
    {
      std::lock_guard<std::mutex> g(mu);
      --workers;
      // Another worker may have taken it meanwhile: then it is served.
      for (auto it = queue.begin(); it != queue.end(); ++it)
        if (*it == r) {
          queue.erase(it);
          r = nullptr;
          break;
        }
      if (r != nullptr) return false;
    }
    finish(r);
    return false;
  }
}

// A worker of the connection: runs queued requests one at a time, in the
// order they came, and waits for more while fewer than kIdleWorkers others
// wait. It ends when the queue is empty and the connection is closing (or
// enough workers already wait); the reader waits for every worker before it
// frees the connection.
void wire_conn::worker() {
  constexpr int kIdleWorkers = 4;
  uint16_t named = 0;
  std::unique_lock<std::mutex> l(mu);
  for (;;) {
    if (queue.empty()) {
      if (closing || waiting >= kIdleWorkers) break;
      ++waiting;
      work_cv.wait(l, [&] { return !queue.empty() || closing; });
      --waiting;
      continue;
    }
    wire_request *r = queue.front();
    queue.pop_front();
    l.unlock();
    if (r->kind != named) {
      named = r->kind;
      name_thread(named == RUX_WIRE_IOCTL ? "wire-ioctl" : "wire-poll");
    }
    if (r->kind == RUX_WIRE_IOCTL) run_ioctl(r);
    else run_poll(r);
    l.lock();
  }
  --workers;
  cv.notify_all();
}

void wire_conn::reader() {
  name_thread("wire-conn");
  const platform_file_operations *f = dev->misc->fops;
  bool opened = false;
  rux_wire_hdr h;
  if (rux_wire_recv_exact(fd, &h, sizeof h) == 1 && rux_wire_check_header(&h) == 0 && h.type == RUX_WIRE_OPEN &&
      h.length == 0 && h.tag == 0) {
    inode.i_rdev = (static_cast<uint32_t>(PLATFORM_MISC_MAJOR) << PLATFORM_MINORBITS) |
                   static_cast<uint32_t>(dev->misc->minor);
    file.f_pid = cred.pid;
    file.f_uid = cred.uid;
    file.f_gid = cred.gid;
    file.f_misc = dev->misc;
    const platform_caller *pc = wire_caller_enter(&cred);
    int rc = f->open ? f->open(&inode, &file) : 0;
    wire_caller_leave(pc);
    if (rc > 0) rc = 0;
    rux_wire_result res{rc, 0};
    int sent = send(RUX_WIRE_OPEN_REPLY, 0, &res, sizeof res, nullptr, 0);
    if (rc == 0) opened = true;
    if (rc == 0 && sent == 0) {
      std::vector<uint8_t> payload;
      for (;;) {
        if (rux_wire_recv_exact(fd, &h, sizeof h) != 1) break;
        if (rux_wire_check_header(&h) != 0) break;
        payload.resize(h.length);
        if (h.length && rux_wire_recv_exact(fd, payload.data(), h.length) != 1) break;
        if (!dispatch(h, payload)) break;
      }
    }
  }
  // The end of the connection: stop waiting round trips and polls, let the
  // running requests finish, then release the file.
  shutdown(fd, SHUT_RDWR);
  {
    std::unique_lock<std::mutex> l(mu);
    closing = true;
    cv.notify_all();
    work_cv.notify_all();
    for (platform_poll_table *pt : polls) wire_poll_cancel(pt);
    cv.wait(l, [&] { return running == 0 && workers == 0; });
  }
  if (opened && f->release) {
    const platform_caller *pc = wire_caller_enter(&cred);
    f->release(&inode, &file);
    wire_caller_leave(pc);
  }
  platform_misc_state *d = dev;
  {
    std::lock_guard<std::mutex> g(d->mu);
    d->conns.erase(this);  // before close: nobody shuts a reused descriptor down
  }
  close(fd);
  delete this;
  std::lock_guard<std::mutex> g(d->mu);
  --d->live;
  d->cv.notify_all();
}

void wire_accept_loop(platform_misc_state *dev) {
  name_thread("wire-accept");
  for (;;) {
    pollfd p[2] = {{dev->listen_fd, POLLIN, 0}, {dev->stop_fd, POLLIN, 0}};
    int n = poll(p, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[1].revents) break;
    if (!(p[0].revents & POLLIN)) {
      if (p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) break;
      continue;
    }
    int fd = accept4(dev->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ucred uc{};
    socklen_t ul = sizeof uc;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &uc, &ul) != 0) {
      close(fd);
      continue;
    }
    auto *c = new wire_conn;
    c->dev = dev;
    c->fd = fd;
    c->cred = platform_caller{uc.pid, uc.uid, uc.gid};
    {
      std::lock_guard<std::mutex> g(dev->mu);
      if (dev->stopping) {
        close(fd);
        delete c;
        continue;
      }
      dev->conns.insert(c);
      ++dev->live;
    }
    try {
      std::thread([c] { c->reader(); }).detach();
    } catch (...) {
      std::lock_guard<std::mutex> g(dev->mu);
      dev->conns.erase(c);
      --dev->live;
      close(fd);
      delete c;
    }
  }
}

void wire_close_all(platform_misc_state *dev) {
  std::unique_lock<std::mutex> l(dev->mu);
  dev->stopping = true;
  for (wire_conn *c : dev->conns) shutdown(c->fd, SHUT_RDWR);
  dev->cv.wait(l, [&] { return dev->live == 0; });
}
