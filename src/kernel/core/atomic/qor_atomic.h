// Atomic writes: up to 32 vectors (data writes) applied so that after a
// crash either all of them or none are in the device's map.
//
// The vectors become one chain of append requests that the pipeline puts
// into the log as one uninterrupted group (every packet carries the group
// bit of its opcode but the group's last one); the metadata tree, the
// storage units' usage and the validity bitmap are updated only when the
// whole chain has completed, in vector order (a later vector wins where
// two overlap). A group the log ends inside is found by the rescan and
// discarded through a discard record (log/enumrange).
//
// Contract:
// - qor_atomic_check(device, vectors, count, &totals) validates the
//   vectors in order and answers 0 or the first failure: -EINVAL for a
//   count above 32, a buffer address not a multiple of 8, a zero length or
//   one that is not whole sectors, a write above 128 KiB, a range that
//   passes the capacity (2^48 sectors on a cache- or sparse-format device,
//   else the formatted sector count) or wraps, flags other than exactly one
//   of write and trim, or more than 1,088 pages (4 KiB pages touched by
//   the buffers, first to last byte, summed). A trim vector answers
//   QOR_ATOMIC_ENOTSUP (trims are not part of a group on this driver).
// - qor_atomic_write(device, vectors, count, &result, mode): mode bit 0:
//   the vectors and their buffers are in the calling process's memory
//   (copied in with the user copies: -EFAULT), else in the driver's; mode
//   bit 1, or a format without atomic writes: QOR_ATOMIC_ENOTSUP. A count
//   of 0 answers 0. Every buffer is copied into one driver buffer before
//   anything is mapped, so a caller's address is never mapped for DMA.
//   Then the checks above, -EROFS on a read-only device, -EIO on a failed
//   log; the reservation waits for log space. The call sleeps until the
//   chain completed: 0 with all vectors recorded, or the chain's error
//   with none of them recorded. `result` (may be null) gets the total
//   data bytes on success, else 0.
// - Each call takes its requests from the pipeline's pool (waiting for
//   them), which bounds the atomic writes in flight with every other
//   request; the call's own context is allocated per call.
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
  uint64_t bytes;
  uint64_t pages;
  uint64_t packets;
};

int qor_atomic_check(const struct qor_device *device, const struct qor_atomic_vec *vectors, uint32_t count,
                     struct qor_atomic_totals *totals);
int qor_atomic_write(struct qor_device *device, const void *vectors, uint32_t count, uint32_t *result,
                     uint32_t mode);
