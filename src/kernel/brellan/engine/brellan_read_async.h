// A byte range of an erase block read without waiting: the reads of the
// groomer's slot ring, the destager's runs and the footer road's index
// chunks, many in flight side by side over the request engine, with no
// thread of their own.
//
// Contract:
// - brellan_read_range_async(e, eb, off, buf, len, flags, wait, done,
//   cookie) reads `len` bytes from byte `off` of EB `eb` (byte positions
//   as the engine's media table lays the EB's pages out) into `buf`. The
//   range is read in whole pages: runs of pages that follow each other on
//   the media go out as one read request each, at most the engine's
//   largest request long, all submitted before the call returns. When the
//   range starts or ends inside a page the pages land in a buffer of the
//   read's own and the bytes asked for are copied out at completion;
//   otherwise they land in `buf` directly.
// - `flags` are request flags added to every request (REQ_NO_RETRY ...);
//   `wait` is BRELLAN_ALLOC_WAIT when the caller may sleep for a request
//   (a thread), 0 from a completion or under a lock: an empty pool then
//   answers -EAGAIN.
// - Answers 0 when the read started: done(cookie, status) then runs
//   exactly once, from the engine's completion context (possibly before
//   this call returns), with 0, or the first failing request's status (a
//   page read uncorrectable with a decodable header, as an erased page
//   reads, counts as read). `buf` belongs to the read until done runs.
//   A request that could not be built after some were submitted makes the
//   read fail with that error once those complete.
// - A page read with REQ_NO_RETRY that comes back uncorrectable but not
//   erased (its bytes are not all 0xFF) is a written page that lost bytes,
//   a chip whose program failed under the append stream, say: its run of
//   pages is read once more with the read retry (quietly), which rebuilds
//   a lost chip from the parity pad; done then hears that read's status.
//   When the retry rebuilds nothing, the run is read plainly once more:
//   the caller gets the plain read's bytes and status.
//   brellan_read_wants_retry tells whether a read's outcome is such a page.
// - Answers a negative error when nothing was started (done never runs):
//   -EINVAL (no engine, no done, len 0, a range past the EB's pages or a
//   page without length), -ENOMEM (no memory, or no request with `wait`),
//   -EAGAIN (no request free without waiting), -EFAULT (the buffer could
//   not be mapped).
#pragma once

#include <cstdint>

#include "kernel/brellan/engine/brellan_engine.h"

typedef void (*brellan_read_done_fn)(void *cookie, int status);

// Whether a read made with request flags `flags` that completed with
// `status` into `buf` (`len` bytes) should be read again with the read
// retry: it was made without retries, it is uncorrectable, and its bytes
// are not those of an erased page.
bool brellan_read_wants_retry(uint64_t flags, int status, const void *buf, uint32_t len);
// The request flags of that second read: `flags` without the no-retry
// flags, quiet.
uint64_t brellan_read_retry_flags(uint64_t flags);

int brellan_read_range_async(brellan_req_engine *e, uint16_t eb, uint32_t off, void *buf, uint32_t len,
                             uint64_t flags, uint32_t wait, brellan_read_done_fn done, void *cookie);
