// Message transport of the wire protocol (see wire_io.h).
#include "platform/client/wire_io.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>

int rux_wire_check_header(const rux_wire_hdr *h) {
  if (!h) return -EPROTO;
  if (h->magic != RUX_WIRE_MAGIC || h->version != RUX_WIRE_VERSION) return -EPROTO;
  if (h->type < RUX_WIRE_OPEN || h->type > RUX_WIRE_POLL_REPLY) return -EPROTO;
  // Callers size their receive buffer from length, so this limit must hold before they allocate.
  if (h->length > RUX_WIRE_MAX_PAYLOAD) return -EPROTO;
  return 0;
}

int rux_wire_send(int fd, uint16_t type, uint32_t tag, const void *p1, size_t n1, const void *p2,
                  size_t n2) {
  rux_wire_hdr h{RUX_WIRE_MAGIC, RUX_WIRE_VERSION, type, static_cast<uint32_t>(n1 + n2), tag};
  iovec iov[3] = {{&h, sizeof h}, {const_cast<void *>(p1), n1}, {const_cast<void *>(p2), n2}};
  int cnt = 3;
  iovec *v = iov;
  while (cnt > 0) {
    // Skips empty pieces, whose pointer may be null.
    if (v->iov_len == 0) {
      ++v;
      --cnt;
      continue;
    }
    msghdr m{};
    m.msg_iov = v;
    m.msg_iovlen = cnt;
    ssize_t r = sendmsg(fd, &m, MSG_NOSIGNAL);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    size_t left = static_cast<size_t>(r);
    // A stream socket may take only part of the message. With pieces of 16, 8 and 100 bytes and 20
    // sent, the header is dropped, 4 bytes remain in left, and the next round starts 4 bytes into
    // the second piece.
    while (cnt > 0 && left >= v->iov_len) {
      left -= v->iov_len;
      ++v;
      --cnt;
    }
    if (cnt > 0) {
      v->iov_base = static_cast<char *>(v->iov_base) + left;
      v->iov_len -= left;
    }
  }
  return 0;
}

int rux_wire_recv_exact(int fd, void *buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = recv(fd, static_cast<char *>(buf) + got, n - got, 0);
    // An end between messages is a normal close; an end after some bytes means a truncated
    // message.
    if (r == 0) return got == 0 ? 0 : -EPROTO;
    if (r < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    got += static_cast<size_t>(r);
  }
  return 1;
}
