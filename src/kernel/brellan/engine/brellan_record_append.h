// Asynchronous record append: one log record queued at the append point.
//
// A record is one tagged packet: the card writes its 8-byte header (the
// opcode byte and the 56-bit address) and the `len` record bytes follow
// it, so a reader finds the header and then the whole record contiguous
// (a metadata block: 8 + 4096 bytes). The record is laid right at the
// append point, neither aligned to the packet grid nor filled up to it,
// so consecutive records lie back to back.
//
// Contract:
// - `len` must be a non-zero multiple of 8 of at most
//   BRELLAN_RECORD_MAX_BYTES (what one packetizer block carries), `opcode`
//   non-zero, `done` and `format` given; otherwise -EINVAL. Of the format
//   only the EB header and footer sizes are used.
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

// The largest record: one packet's payload of 1023 8-byte words.
#define BRELLAN_RECORD_MAX_BYTES 8184u

typedef void (*brellan_record_done_fn)(void *cookie, int status);

int brellan_record_append_async(brellan_req_engine *e, const brellan_packet_format *format, uint32_t queue_class,
                                uint8_t opcode, uint64_t addr, const void *data, uint32_t len,
                                brellan_record_done_fn done, void *cookie);
