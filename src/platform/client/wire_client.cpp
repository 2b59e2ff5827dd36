// Client side of the control devices (see wire_client.h).
#include "platform/client/wire_client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/client/rux_root.h"
#include "platform/client/wire_io.h"

namespace {

// One request waiting for its reply.
struct pending {
  uint16_t reply_type;           // the reply this request waits for
  uint32_t record_len = 0;       // IOCTL: bytes of the eager record
  bool done = false;
  int64_t result = 0;
  std::vector<uint8_t> payload;  // the reply's payload
};

// One wire connection: one open file of a control device.
struct connection {
  // Closed only by the destructor; elsewhere the socket is just shut down, so its number cannot be
  // reused while someone still holds the connection.
  int fd = -1;
  // Held for one whole message, so frames from requesting threads and from the reader never mix on
  // the stream.
  std::mutex send_mu;
  // Guards inflight, next_tag and dead, and the result fields of each registered request.
  std::mutex mu;
  std::condition_variable cv;
  // Points at pending objects on the callers' stacks. An entry is gone before transact returns, so
  // no pointer outlives its request.
  std::map<uint32_t, pending *> inflight;
  uint32_t next_tag = 1;
  bool dead = false;
  std::thread reader;

  ~connection() {
    if (fd >= 0) close(fd);
  }

  // Sets dead under mu, so a waiter cannot test the flag and then miss the wake-up.
  void fail_all() {
    std::lock_guard<std::mutex> g(mu);
    dead = true;
    cv.notify_all();
  }

  int send(uint16_t type, uint32_t tag, const void *p1, size_t n1, const void *p2, size_t n2) {
    std::lock_guard<std::mutex> g(send_mu);
    return rux_wire_send(fd, type, tag, p1, n1, p2, n2);
  }

  // Serves the host's copy requests and hands replies to their requests.
  // Any protocol error ends the connection.
  void read_loop() {
    std::vector<uint8_t> buf;
    for (;;) {
      rux_wire_hdr h;
      if (rux_wire_recv_exact(fd, &h, sizeof h) != 1) break;
      if (rux_wire_check_header(&h) != 0) break;
      // The header check has already capped length at 262208 bytes (256 KiB + 64), which bounds
      // this allocation.
      buf.resize(h.length);
      if (h.length && rux_wire_recv_exact(fd, buf.data(), h.length) != 1) break;
      if (!handle(h, buf)) break;
    }
    // Ends both directions first, so a sender blocked on the socket fails instead of waiting for a
    // peer that is no longer heard.
    shutdown(fd, SHUT_RDWR);
    fail_all();
  }

  bool handle(const rux_wire_hdr &h, std::vector<uint8_t> &buf) {
    switch (h.type) {
      case RUX_WIRE_COPY_IN: {
        // The host may touch this process's memory only on behalf of an ioctl still in flight; a
        // poll tag or an unknown tag ends the connection.
        if (h.length != sizeof(rux_wire_copy) || !tag_in_flight(h.tag)) return false;
        rux_wire_copy c;
        memcpy(&c, buf.data(), sizeof c);
        if (c.len == 0 || c.len > RUX_WIRE_MAX_CHUNK) return false;
        std::vector<uint8_t> data(c.len);
        // len stays 0 unless the read succeeds, so a bad address sends back only the 8-byte reply
        // with its error, and the connection goes on.
        rux_wire_copy_reply r{rux_self_read(data.data(), c.addr, c.len), 0};
        if (r.result == 0) r.len = c.len;
        return send(RUX_WIRE_COPY_IN_REPLY, h.tag, &r, sizeof r, data.data(), r.len) == 0;
      }
      case RUX_WIRE_COPY_OUT: {
        if (h.length < sizeof(rux_wire_copy) || !tag_in_flight(h.tag)) return false;
        rux_wire_copy c;
        memcpy(&c, buf.data(), sizeof c);
        // The payload must be exactly the 16-byte record plus its data: a copy of 100 bytes needs
        // length 116.
        if (c.len == 0 || c.len > RUX_WIRE_MAX_CHUNK || h.length != sizeof c + c.len) return false;
        rux_wire_copy_reply r{rux_self_write(c.addr, buf.data() + sizeof c, c.len), 0};
        return send(RUX_WIRE_COPY_OUT_REPLY, h.tag, &r, sizeof r, nullptr, 0) == 0;
      }
      case RUX_WIRE_IOCTL_REPLY:
      case RUX_WIRE_POLL_REPLY: {
        std::lock_guard<std::mutex> g(mu);
        auto it = inflight.find(h.tag);
        if (it == inflight.end() || it->second->reply_type != h.type || it->second->done) return false;
        pending *p = it->second;
        if (h.type == RUX_WIRE_IOCTL_REPLY) {
          if (h.length < sizeof(rux_wire_ioctl_reply)) return false;
          rux_wire_ioctl_reply r;
          memcpy(&r, buf.data(), sizeof r);
          if (h.length != sizeof r + r.dirty_len) return false;
          // Keeps the write-back inside the record that was sent. The sum is 64-bit because offset
          // 0xFFFFFFF0 plus length 0x20 would wrap to 0x10 in 32 bits and pass. With record_len 0
          // no dirty bytes are accepted.
          if (r.dirty_len && (uint64_t{r.dirty_off} + r.dirty_len > p->record_len)) return false;
          p->result = r.result;
        } else {
          if (h.length != sizeof(rux_wire_poll_reply)) return false;
        }
        // Hands over the bytes without a copy, reply struct included; the caller parses them again
        // from the start. The reader resizes its buffer for the next message.
        p->payload.swap(buf);
        p->done = true;
        // Once mu is released the waiter may return and its pending object ends, so p must not be
        // used after this block.
        inflight.erase(it);
        cv.notify_all();
        return true;
      }
      default:
        return false;  // nothing else may come from the host
    }
  }

  bool tag_in_flight(uint32_t tag) {
    std::lock_guard<std::mutex> g(mu);
    auto it = inflight.find(tag);
    return it != inflight.end() && it->second->reply_type == RUX_WIRE_IOCTL_REPLY;
  }

  // Sends a request and waits for its reply. Answers 0 with p filled or
  // -ENODEV when the connection ended first.
  int transact(uint16_t type, pending *p, const void *a, size_t na, const void *b, size_t nb) {
    uint32_t tag;
    {
      std::lock_guard<std::mutex> g(mu);
      if (dead) return -ENODEV;
      // Passes over 0, which belongs to the open handshake, and after a wrap any tag that a slow
      // request still holds.
      do {
        tag = next_tag++;
      } while (tag == 0 || inflight.count(tag));
      // Registered before sending, because the reader may see the reply before send returns.
      inflight[tag] = p;
    }
    // A failed send may have left half a message on the stream, so the whole connection is given
    // up; the shutdown also ends the reader, which fails the other requests.
    if (send(type, tag, a, na, b, nb) != 0) {
      shutdown(fd, SHUT_RDWR);
      std::lock_guard<std::mutex> g(mu);
      inflight.erase(tag);
      return -ENODEV;
    }
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return p->done || dead; });
    // Tests done rather than dead: a reply that arrived just before the connection ended still
    // counts.
    if (!p->done) {
      inflight.erase(tag);
      return -ENODEV;
    }
    return 0;
  }
};

struct handle {
  int fd;
  std::shared_ptr<connection> conn;  // null for a plain file
};

// The handle table lives for the whole process (never destroyed, so no
// reader thread is torn down by static destructors).
struct handle_table {
  std::mutex mu;
  std::unordered_map<int, std::shared_ptr<handle>> map;
};
handle_table &table() {
  static handle_table *t = new handle_table;
  return *t;
}

// Returns a shared reference, so a handle in use survives a close from another thread.
std::shared_ptr<handle> find(int h) {
  handle_table &t = table();
  std::lock_guard<std::mutex> g(t.mu);
  auto it = t.map.find(h);
  return it == t.map.end() ? nullptr : it->second;
}

int open_socket(const std::string &path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The terminating NUL must fit too, hence >= and the copy of size + 1 bytes.
  if (path.size() >= sizeof a.sun_path) return -ENAMETOOLONG;
  memcpy(a.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -errno;
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    int e = errno;
    close(fd);
    // A socket file left behind without a listener refuses the connection; callers see that as a
    // missing device.
    return (e == ECONNREFUSED || e == ENOTSOCK) ? -ENODEV : -e;
  }
  auto c = std::make_shared<connection>();
  c->fd = fd;
  // Open handshake, before the reader thread exists.
  rux_wire_hdr h;
  rux_wire_result r{};
  if (rux_wire_send(fd, RUX_WIRE_OPEN, 0, nullptr, 0, nullptr, 0) != 0 ||
      rux_wire_recv_exact(fd, &h, sizeof h) != 1 || rux_wire_check_header(&h) != 0 ||
      h.type != RUX_WIRE_OPEN_REPLY || h.length != sizeof r || rux_wire_recv_exact(fd, &r, sizeof r) != 1)
    return -ENODEV;  // c closes the socket
  if (r.result < 0) return r.result;
  if (r.result > 0) return -EPROTO;
  connection *raw = c.get();
  // The reader gets a raw pointer: holding a shared one, it could drop the last reference and
  // destroy its own thread object from within. rux_dev_close joins it before letting go of the
  // connection.
  c->reader = std::thread([raw] { raw->read_loop(); });
  auto hd = std::make_shared<handle>();
  hd->fd = fd;
  hd->conn = std::move(c);
  handle_table &t = table();
  std::lock_guard<std::mutex> g(t.mu);
  t.map[fd] = std::move(hd);
  return fd;
}

}  // namespace

int rux_dev_open(const char *path, int flags) {
  if (!path || !*path) return -EINVAL;
  std::string p = rux_root_path(path);
  struct stat st;
  if (stat(p.c_str(), &st) != 0) return -errno;
  if (S_ISSOCK(st.st_mode)) return open_socket(p);
  int fd = open(p.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return -errno;
  auto hd = std::make_shared<handle>();
  hd->fd = fd;
  handle_table &t = table();
  std::lock_guard<std::mutex> g(t.mu);
  t.map[fd] = std::move(hd);
  return fd;
}

long rux_dev_ioctl(int h, unsigned long cmd, void *arg) {
  std::shared_ptr<handle> hd = find(h);
  if (!hd) return -EBADF;
  if (!hd->conn) {
    int r = ioctl(hd->fd, cmd, arg);
    return r < 0 ? -errno : r;
  }
  uint32_t code = static_cast<uint32_t>(cmd);
  uint64_t addr = reinterpret_cast<uintptr_t>(arg);
  // The size comes from the code alone: 0xC0100001 gives (code >> 16) & 0x3fff = 16 record bytes.
  rux_wire_ioctl req{code, rux_wire_ioc_size(code), addr};
  std::vector<uint8_t> rec(req.record_len);
  if (req.record_len && rux_self_read(rec.data(), addr, rec.size()) != 0) {
    req.record_len = 0;  // unreadable: every copy becomes a round trip
    rec.clear();
  }
  pending p;
  p.reply_type = RUX_WIRE_IOCTL_REPLY;
  p.record_len = req.record_len;
  int rc = hd->conn->transact(RUX_WIRE_IOCTL, &p, &req, sizeof req, rec.data(), rec.size());
  if (rc) return rc;
  rux_wire_ioctl_reply r;
  memcpy(&r, p.payload.data(), sizeof r);
  // Stores only the span the driver wrote: offset 8 and length 4 touch arg + 8 to arg + 11. A
  // failed store turns success into -EFAULT but does not hide an error from the driver.
  if (r.dirty_len && rux_self_write(addr + r.dirty_off, p.payload.data() + sizeof r, r.dirty_len) != 0 &&
      r.result >= 0)
    return -EFAULT;
  return static_cast<long>(r.result);
}

int rux_dev_poll(int h, short events, int timeout_ms) {
  std::shared_ptr<handle> hd = find(h);
  if (!hd) return -EBADF;
  if (!hd->conn) {
    pollfd pf{hd->fd, events ? events : static_cast<short>(POLLIN | POLLPRI | POLLOUT), 0};
    int r = poll(&pf, 1, timeout_ms);
    if (r < 0) return -errno;
    return r == 0 ? 0 : pf.revents;
  }
  // Going through uint16_t stops sign extension: the bit 0x8000 would otherwise reach the wire as
  // 0xFFFF8000.
  rux_wire_poll req{static_cast<uint16_t>(events), timeout_ms};
  pending p;
  p.reply_type = RUX_WIRE_POLL_REPLY;
  int rc = hd->conn->transact(RUX_WIRE_POLL, &p, &req, sizeof req, nullptr, 0);
  if (rc) return rc;
  rux_wire_poll_reply r;
  memcpy(&r, p.payload.data(), sizeof r);
  if (r.result < 0) return r.result;
  return static_cast<int>(r.revents);
}

int rux_dev_close(int h) {
  std::shared_ptr<handle> hd;
  {
    handle_table &t = table();
    std::lock_guard<std::mutex> g(t.mu);
    auto it = t.map.find(h);
    if (it == t.map.end()) return -EBADF;
    // Taken out of the table before the descriptor is closed; otherwise another thread could open
    // a file under the same number and lose its new entry here.
    hd = std::move(it->second);
    t.map.erase(it);
  }
  if (!hd->conn) return close(hd->fd) == 0 ? 0 : -errno;
  // The socket number stays reserved until the last user lets go of the
  // connection, so no other thread ever writes to a reused descriptor.
  shutdown(hd->conn->fd, SHUT_RDWR);
  // The shutdown makes the reader's recv return, so this join ends. It must come before the last
  // reference goes, since destroying a joinable std::thread terminates the process.
  if (hd->conn->reader.joinable()) hd->conn->reader.join();
  hd->conn->fail_all();
  return 0;
}

int rux_dev_is_wire(int h) {
  std::shared_ptr<handle> hd = find(h);
  if (!hd) return -EBADF;
  return hd->conn ? 1 : 0;
}
