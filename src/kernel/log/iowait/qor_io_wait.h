// One asynchronous I/O of the log's agents, waited for by the thread that
// issued it: an append through the device's shared packet append (its
// completion reports where the packet landed) or a read (status only),
// with a payload buffer that belongs to the wait, not to the issuer.
//
// Contract:
// - qor_io_wait_new(bytes, name) answers a wait holding two references,
//   one for the issuer and one for the completion, with a zeroed payload
//   of `bytes` bytes (null on -ENOMEM). The last of the two to let go
//   (qor_io_wait_put) frees the wait and its payload, so an issuer that
//   gave up on hung hardware leaves nothing a late completion could write
//   into, and the I/O may keep using the payload until it completes.
// - An I/O that was never started still owes the completion's reference:
//   the issuer puts twice.
// - qor_io_wait_append_done and qor_io_wait_read_done are the completions
//   (cookie = the wait): they record status (and for an append the EB and
//   byte offset of its first packet), wake the waiter and put the
//   completion's reference. Either may run from any thread, once.
// - qor_io_wait_until(w, limit, stopping, arg) sleeps until the I/O
//   completed: 0, or -ETIMEDOUT once `limit` microseconds passed. With
//   `stopping` null the limit counts from the call; otherwise the wait is
//   unbounded until stopping(arg) first answers true and the limit counts
//   from then (stopping is polled at least every 20 ms). A wait answered
//   -ETIMEDOUT still owns its reference, which the issuer puts.
// - qor_io_wait_done(w) answers whether it completed (no sleep). Status,
//   eb and offset are stable once it did.
#pragma once

#include <cstdint>

#include "kernel/port/shim/kqor_sync.h"

struct qor_io_wait {
  norwyn_spinlock lock;
  norwyn_condvar cv;
  int refs;
  int done;
  int status;
  uint16_t eb;      // appends: where the first packet landed
  uint32_t offset;  // its byte offset in that EB
  uint8_t *payload;
  uint32_t payload_bytes;
};

struct qor_io_wait *qor_io_wait_new(uint32_t payload_bytes, const char *name);
void qor_io_wait_put(struct qor_io_wait *w);
void qor_io_wait_append_done(void *cookie, int status, uint16_t eb, uint32_t byte_offset);
void qor_io_wait_read_done(void *cookie, int status);
int qor_io_wait_until(struct qor_io_wait *w, uint64_t limit_usec, bool (*stopping)(void *arg), void *arg);
bool qor_io_wait_done(struct qor_io_wait *w);
