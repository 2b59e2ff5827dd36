// Asynchronous record append: one log record queued at the append point.
//
// A record is `len / payload` tagged packets of the log's packet format,
// laid at the format's stride like any packet data: the card writes each
// packet's 8-byte header (the opcode byte and a 56-bit address), the first
// with `addr`, each following one with the address one higher (the card
// counts them), then the packet's payload bytes.
//
// Contract:
// - `len` must be a non-zero whole number of the format's packet payloads,
//   `opcode` non-zero, `done` and `format` given; otherwise -EINVAL.
// - The request is taken from the pool without waiting (the caller may
//   hold a spinlock): -ENOMEM when the pool gives none (a BAD channel gives
//   none). A buffer that cannot be mapped answers -EFAULT with the request
//   back in the pool.
// - On any of those errors nothing was submitted and `done` is never
//   called.
// - Once submitted the answer is 0 and `done(cookie, status)` runs exactly
//   once, from whichever thread completes the request: 0 when the record is
//   on the media, else a negative errno. A record the pipeline refuses at
//   validation also completes that way (the pipeline owns it from
//   submission), so the caller never sees both an error and `done`.
// - `data` must stay untouched until `done` runs.
#pragma once

#include <cstdint>

#include "kernel/brellan/engine/brellan_engine.h"
#include "kernel/brellan/engine/brellan_request.h"

typedef void (*brellan_record_done_fn)(void *cookie, int status);

int brellan_record_append_async(brellan_req_engine *e, const brellan_packet_format *format, uint32_t queue_class,
                                uint8_t opcode, uint64_t addr, const void *data, uint32_t len,
                                brellan_record_done_fn done, void *cookie);
