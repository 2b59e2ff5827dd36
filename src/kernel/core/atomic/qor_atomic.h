// Atomic writes: up to 32 vectors (data writes and trims) applied so that
// after a crash either all of them or none are in the device's map.
//
// The vectors become one chain of append requests that the pipeline puts
// into the log as one uninterrupted group (every packet carries the group
// bit of its opcode but the group's last one): a write vector its data
// packets, a trim vector its trim note (one unit at the trim-note address,
// one range, opcode 0xA8 inside the group, 0xA0 when it ends the group).
// The metadata tree, the storage units' usage and the validity bitmap are
// updated only when the whole chain has completed, in vector order (a
// later vector wins where two overlap: a trim unmaps what an earlier write
// of the group wrote, a later write maps over a trim). A rescan replays
// the notes by log position, so it keeps the same order. A group the log
// ends inside is found by the rescan and discarded through a discard
// record (log/enumrange).
//
// Contract:
// - qor_atomic_check(device, vectors, count, &totals) validates the
//   vectors in order and answers 0 or the first failure: -EINVAL for a
//   count above 32, a buffer address not a multiple of 8, a zero length or
//   one that is not whole sectors, a write above 128 KiB, a range that
//   passes the capacity (2^48 sectors on a cache- or sparse-format device,
//   else the formatted sector count) or wraps, flags other than exactly one
//   of write and trim, or more than 1,088 pages (4 KiB pages touched by
//   the buffers, first to last byte, summed). A trim vector on a format
//   without persistent trims answers QOR_ATOMIC_ENOTSUP; its buffer is
//   not read (the address must still be a multiple of 8).
// - qor_atomic_write(device, vectors, count, &result, mode): mode bit 0:
//   the vectors and their buffers are in the calling process's memory
//   (copied in with the user copies: -EFAULT), else in the driver's; mode
//   bit 1, or a format without atomic writes: QOR_ATOMIC_ENOTSUP. A count
//   of 0 answers 0. Every buffer is copied into one driver buffer before
//   anything is mapped, so a caller's address is never mapped for DMA.
//   Every trim vector writes its note, also over sectors not mapped.
//   Then the checks above, -EROFS on a read-only device, -EIO on a failed
//   log; the reservation waits for log space. The call sleeps until the
//   chain completed: 0 with all vectors recorded, or the chain's error
//   with none of them recorded. `result` (may be null) gets the total
//   data bytes (of the write vectors) on success, else 0.
// - The chain's ranges enter the in-flight table and the chain is
//   submitted inside the table's submission order, as a host write is: a
//   groomer copy of the same sectors lands either before the group or is
//   not made.
// - Each call takes one of the log's 128 atomic I/O contexts, waiting
//   while all are taken (log/atomic), so at most 128 atomic writes of a
//   log are in flight; a log without the pool answers QOR_ATOMIC_ENOTSUP.
//   Its requests come from the pipeline's pool (waiting for them).
// - The group's bytes in the log are counted as host activity in the
//   groomer's idle measurement (the log's agent slot) at submission.
#pragma once

#include <cstdint>

struct qor_device;

#define QOR_ATOMIC_MAX_VECS 32u
#define QOR_ATOMIC_MAX_VEC_BYTES 0x20000u
#define QOR_ATOMIC_MAX_PAGES 1088u
#define QOR_ATOMIC_WRITE_DATA 0x1u
#define QOR_ATOMIC_TRIM 0x2u
#define QOR_ATOMIC_MODE_USER 0x1u
#define QOR_ATOMIC_MODE_REFUSED 0x2u
// A format or caller that offers no atomic writes (a driver code without
// an entry in the error table).
#define QOR_ATOMIC_ENOTSUP (-252)

// Internal form of a vector (24 bytes).
struct qor_atomic_vec {
  uint64_t buffer;
  uint32_t length;  // bytes
  uint32_t flags;   // QOR_ATOMIC_WRITE_DATA or QOR_ATOMIC_TRIM
  uint64_t lba;
};
static_assert(sizeof(qor_atomic_vec) == 24, "an atomic vector is 24 bytes");

struct qor_atomic_totals {
  uint64_t bytes;    // data bytes of the write vectors
  uint64_t pages;
  uint64_t packets;  // units the group takes in the log (one per trim)
  uint64_t trims;    // trim vectors
};

int qor_atomic_check(const struct qor_device *device, const struct qor_atomic_vec *vectors, uint32_t count,
                     struct qor_atomic_totals *totals);
int qor_atomic_write(struct qor_device *device, const void *vectors, uint32_t count, uint32_t *result,
                     uint32_t mode);
