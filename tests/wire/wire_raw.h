// Raw wire-protocol conversations for the wire tests: a connection made
// without the client library, messages put together byte by byte, and the
// wait for the server to close. For clients that misbehave or vanish at a
// chosen point of a request.
#pragma once

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/client/wire_proto.h"

inline int raw_connect(const std::string &path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  strcpy(a.sun_path, path.c_str());
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

inline void put(std::vector<uint8_t> &out, const void *p, size_t n) {
  auto *b = static_cast<const uint8_t *>(p);
  out.insert(out.end(), b, b + n);
}

inline void put_msg(std::vector<uint8_t> &out, uint16_t type, uint32_t tag, const void *p, size_t n,
                    uint32_t claimed_len = UINT32_MAX) {
  rux_wire_hdr h{RUX_WIRE_MAGIC, RUX_WIRE_VERSION, type, claimed_len == UINT32_MAX ? uint32_t(n) : claimed_len, tag};
  put(out, &h, sizeof h);
  put(out, p, n);
}

inline void put_open(std::vector<uint8_t> &out) { put_msg(out, RUX_WIRE_OPEN, 0, nullptr, 0); }

// Reads and drops everything the server sends until it closes the
// connection. Answers false when the server kept it open (time-out).
inline bool server_closes(int fd) {
  char buf[4096];
  for (;;) {
    ssize_t r = recv(fd, buf, sizeof buf, 0);
    if (r == 0) return true;
    if (r < 0) return errno == ECONNRESET || errno == EPIPE;
  }
}

// Sends every byte; answers false when the connection refused some.
inline bool send_all(int fd, const std::vector<uint8_t> &m) {
  size_t off = 0;
  while (off < m.size()) {
    ssize_t w = send(fd, m.data() + off, m.size() - off, MSG_NOSIGNAL);
    if (w <= 0) return false;
    off += static_cast<size_t>(w);
  }
  return true;
}

// Receives one whole message (header checked for magic only); answers false
// at the end of the stream or a time-out.
inline bool recv_msg(int fd, rux_wire_hdr *h, std::vector<uint8_t> *payload) {
  auto exact = [fd](void *p, size_t n) {
    auto *b = static_cast<uint8_t *>(p);
    while (n) {
      ssize_t r = recv(fd, b, n, 0);
      if (r <= 0) return false;
      b += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  };
  if (!exact(h, sizeof *h) || h->magic != RUX_WIRE_MAGIC || h->length > RUX_WIRE_MAX_PAYLOAD) return false;
  payload->resize(h->length);
  return h->length == 0 || exact(payload->data(), h->length);
}
