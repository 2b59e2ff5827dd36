// The block backend a logical unit reaches its blocks through.
//
// The SCSI layer does not know the storage device: a unit is created with
// an operations table and an opaque device pointer, and every block request
// it makes is a kqor_scsi_bio handed to `submit`. The storage device fills
// the table; tests use an in-memory backend behind it.
//
// Contract for the table's owner:
// - submit: takes a READ, WRITE, DISCARD or FLUSH request and answers 0
//   when it accepted it: the request then ends exactly once through
//   bio->done (on any thread, possibly before submit returns), after which
//   the backend no longer touches it. A negative answer refuses it; done is
//   not called and the caller ends the request with that status. Called
//   from the unit's submit thread; may sleep.
// - enumerate: walks the ranges of [lba, lba + count) in LBA order, calling
//   fn once per range (mapped or unmapped, adjacent ranges not merged); a
//   non-zero answer of fn stops the walk and is the result. 0 when the walk
//   reached the end, or the backend's error. May sleep (it takes the range
//   tree's lock): called only from the submit thread.
// - self_test: 0 when the device, its pipeline and its nand device are
//   present and healthy (channel not BAD, not in minimal mode), else non-zero.
//   Does not sleep.
// - Data of READ and WRITE moves through bio->sgl: pieces given by bus
//   address (the mid-layer's DMA mapping of the command's buffer), at least
//   bio->size bytes in order.
#pragma once

#include <cstdint>

struct kqor_sgl;

enum kqor_scsi_bio_op {
  KQOR_SCSI_BIO_READ = 0,
  KQOR_SCSI_BIO_WRITE = 1,
  KQOR_SCSI_BIO_DISCARD = 2,
  KQOR_SCSI_BIO_FLUSH = 3,
  // Not a block request: a GET LBA STATUS answered on the submit thread
  // through `enumerate`; never handed to submit.
  KQOR_SCSI_BIO_LBA_STATUS = 4,
  // Not a block request: a command the emulation answers at once.
  KQOR_SCSI_BIO_NONE = 5,
};

// Request flag bit 0: force unit access.
#define KQOR_SCSI_BIO_FUA 0x1u

struct kqor_scsi_bio {
  uint32_t op;          // kqor_scsi_bio_op
  uint32_t flags;       // KQOR_SCSI_BIO_FUA
  uint64_t sector;      // first LBA
  uint64_t size;        // bytes (blocks x sector size)
  kqor_sgl *sgl;        // data of READ and WRITE
  uint64_t submit_us;   // when the request was queued
  void (*done)(kqor_scsi_bio *bio, uint64_t bytes, int status);
  void *done_arg;       // the SCSI layer's command
};

// One range of an enumeration: `mapped` 1 for data, 0 for a hole.
typedef int (*kqor_scsi_range_fn)(void *arg, uint64_t lba, uint64_t blocks, int mapped);

struct kqor_scsi_backend_ops {
  int (*submit)(void *dev, kqor_scsi_bio *bio);
  int (*enumerate)(void *dev, uint64_t lba, uint64_t count, kqor_scsi_range_fn fn, void *arg);
  int (*self_test)(void *dev);
};
