// Message transport shared by both ends of the wire protocol: whole
// messages out with one call, exact reads in, header checks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/client/wire_proto.h"

// Sends header + up to two payload pieces as one message (no SIGPIPE).
// Answers 0 or a negative errno.
int rux_wire_send(int fd, uint16_t type, uint32_t tag, const void *p1, size_t n1, const void *p2,
                  size_t n2);
// Reads exactly n bytes. Answers 1 when read, 0 on end of stream before
// the first byte, a negative errno otherwise (-EPROTO when the stream ends
// inside the n bytes).
int rux_wire_recv_exact(int fd, void *buf, size_t n);
