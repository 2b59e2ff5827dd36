// Records of the control-device wire protocol.
//
// A connection to a control-device socket is one open file of the device.
// Every message is a header followed by `length` payload bytes. Both sides
// check magic, version, type and the exact payload length each type allows;
// anything else (or a message larger than RUX_WIRE_MAX_PAYLOAD, or a
// connection that ends inside a message) is a protocol error and closes that
// connection only.
//
// Conversation:
//   client OPEN                          -> server OPEN_REPLY (result; <0 closes)
//   client IOCTL(tag, cmd, arg, record)  -> server IOCTL_REPLY(tag, result,
//                                           final record bytes)
//     while the request runs the server may ask, with the request's tag:
//       COPY_IN(addr, len)  -> client COPY_IN_REPLY(result, bytes)
//       COPY_OUT(addr, bytes) -> client COPY_OUT_REPLY(result)
//   client POLL(tag, events, timeout)    -> server POLL_REPLY(tag, revents)
// Closing the connection releases the file. Tags are chosen by the client
// and must be unique among its requests in flight (a reused tag is a
// protocol error); several requests may be in flight at once.
//
// The record sent eagerly with an IOCTL is as long as the request code's
// size field says (standard encoding: (cmd >> 16) & 0x3fff), or 0 bytes
// when the client could not read it. The reply carries the span of the
// record the driver wrote, for the client to store back.
#pragma once

#include <cstddef>
#include <cstdint>

#define RUX_WIRE_MAGIC 0x57585552u  // "RUXW" in memory order
#define RUX_WIRE_VERSION 1u

// Largest single copy chunk; longer copies are split by the server.
#define RUX_WIRE_MAX_CHUNK (256u * 1024u)
// Largest payload of any message.
#define RUX_WIRE_MAX_PAYLOAD (RUX_WIRE_MAX_CHUNK + 64u)
// Requests one connection may have in flight; more is a protocol error.
#define RUX_WIRE_MAX_INFLIGHT 64u

// Size field of a request code.
static inline uint32_t rux_wire_ioc_size(uint32_t cmd) { return (cmd >> 16) & 0x3fffu; }

enum rux_wire_type : uint16_t {
  RUX_WIRE_OPEN = 1,            // client: no payload
  RUX_WIRE_OPEN_REPLY = 2,      // server: rux_wire_result
  RUX_WIRE_IOCTL = 3,           // client: rux_wire_ioctl + record bytes
  RUX_WIRE_IOCTL_REPLY = 4,     // server: rux_wire_ioctl_reply + dirty bytes
  RUX_WIRE_COPY_IN = 5,         // server: rux_wire_copy
  RUX_WIRE_COPY_IN_REPLY = 6,   // client: rux_wire_copy_reply + bytes (on success)
  RUX_WIRE_COPY_OUT = 7,        // server: rux_wire_copy + bytes
  RUX_WIRE_COPY_OUT_REPLY = 8,  // client: rux_wire_copy_reply
  RUX_WIRE_POLL = 9,            // client: rux_wire_poll
  RUX_WIRE_POLL_REPLY = 10,     // server: rux_wire_poll_reply
};

struct rux_wire_hdr {
  uint32_t magic;    // RUX_WIRE_MAGIC
  uint16_t version;  // RUX_WIRE_VERSION
  uint16_t type;     // rux_wire_type
  uint32_t length;   // payload bytes after the header
  uint32_t tag;      // request tag (0 for OPEN and OPEN_REPLY)
};
static_assert(sizeof(rux_wire_hdr) == 16);
static_assert(offsetof(rux_wire_hdr, magic) == 0);
static_assert(offsetof(rux_wire_hdr, version) == 4);
static_assert(offsetof(rux_wire_hdr, type) == 6);
static_assert(offsetof(rux_wire_hdr, length) == 8);
static_assert(offsetof(rux_wire_hdr, tag) == 12);

struct rux_wire_result {
  int32_t result;  // 0 or a negative errno
  uint32_t reserved;
};
static_assert(sizeof(rux_wire_result) == 8);
static_assert(offsetof(rux_wire_result, result) == 0);

struct rux_wire_ioctl {
  uint32_t cmd;         // full 32-bit request code
  uint32_t record_len;  // rux_wire_ioc_size(cmd), or 0: record unreadable
  uint64_t arg;         // the client's argument address
  // followed by record_len bytes
};
static_assert(sizeof(rux_wire_ioctl) == 16);
static_assert(offsetof(rux_wire_ioctl, cmd) == 0);
static_assert(offsetof(rux_wire_ioctl, record_len) == 4);
static_assert(offsetof(rux_wire_ioctl, arg) == 8);

struct rux_wire_ioctl_reply {
  int64_t result;      // the ioctl's result (negative errno on failure)
  uint32_t dirty_off;  // first record byte the driver wrote
  uint32_t dirty_len;  // bytes from there (0: record unchanged)
  // followed by dirty_len bytes: record bytes [dirty_off, dirty_off + dirty_len)
};
static_assert(sizeof(rux_wire_ioctl_reply) == 16);
static_assert(offsetof(rux_wire_ioctl_reply, result) == 0);
static_assert(offsetof(rux_wire_ioctl_reply, dirty_off) == 8);
static_assert(offsetof(rux_wire_ioctl_reply, dirty_len) == 12);

struct rux_wire_copy {
  uint64_t addr;  // client address
  uint32_t len;   // 1 .. RUX_WIRE_MAX_CHUNK
  uint32_t reserved;
  // COPY_OUT: followed by len bytes
};
static_assert(sizeof(rux_wire_copy) == 16);
static_assert(offsetof(rux_wire_copy, addr) == 0);
static_assert(offsetof(rux_wire_copy, len) == 8);

struct rux_wire_copy_reply {
  int32_t result;  // 0, or -EFAULT when the address range is not accessible
  uint32_t len;    // COPY_IN_REPLY: bytes that follow (the asked length on success, else 0)
};
static_assert(sizeof(rux_wire_copy_reply) == 8);
static_assert(offsetof(rux_wire_copy_reply, result) == 0);
static_assert(offsetof(rux_wire_copy_reply, len) == 4);

struct rux_wire_poll {
  uint32_t events;     // poll bits of interest (0: any)
  int32_t timeout_ms;  // <0 waits without limit, 0 does not wait
};
static_assert(sizeof(rux_wire_poll) == 8);
static_assert(offsetof(rux_wire_poll, events) == 0);
static_assert(offsetof(rux_wire_poll, timeout_ms) == 4);

struct rux_wire_poll_reply {
  uint32_t revents;  // the device's poll mask (0 on time-out)
  int32_t result;    // 0 or a negative errno
};
static_assert(sizeof(rux_wire_poll_reply) == 8);
static_assert(offsetof(rux_wire_poll_reply, revents) == 0);
static_assert(offsetof(rux_wire_poll_reply, result) == 4);

// Checks a received header against the protocol: magic, version, a known
// type and a payload length this type allows. Answers 0 or -EPROTO.
int rux_wire_check_header(const rux_wire_hdr *h);
