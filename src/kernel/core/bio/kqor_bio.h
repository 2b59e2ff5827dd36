// Block requests of a storage device (`kqor_bio`) and their dispatch.
//
// A bio lives inside the frontend area of a norwyn_ioctx from the pool of
// the device's request engine, from allocation to free; the context's
// request is the bio's first request. Beside the bio, in the same area,
// sits the block context of the command being run (read planning or the
// write transaction).
//
// Contract:
// - kqor_bio_alloc waits for a context, kqor_bio_try_alloc does not (none
//   when the pool is empty or the channel is BAD). Both answer a bio of
//   command 0, flags 0, size and offset 0, sector all ones (derived from
//   offset at submission), cpu -1, no callback, with `sgl` the context's
//   list and `dma_map` the request's own map; the request carries REQ_KEEP
//   so its completion never hands it back to the pool by itself.
// - The caller fills the bio's list with its buffer and DMA-maps it
//   (toward memory for reads, toward the device for writes) before
//   submission; the front end slices that mapping for each request.
// - kqor_bio_submit_handle_retryable dispatches by command: a bio refused
//   with -EBUSY or -ENOSPC is left uncompleted (status set) so the caller
//   may submit it again; every other outcome completes the bio exactly
//   once, with `done(bio, bytes, status)` when given. A read, write or
//   discard whose size is not whole sectors completes with -EINVAL
//   (nothing would fill or clear the part sector). A zero-size read,
//   write or discard completes at once with 0 and the call answers -EIO.
//   kqor_bio_submit completes a refused bio with its status instead.
// - kqor_bio_complete stores the status, calls `done`, then wakes the
//   waiter of a synchronous bio (KQOR_BIO_SYNC) or frees the bio.
//   kqor_bio_wait sleeps until a synchronous bio completed and answers its
//   status; the caller frees it.
// - Completions run in the pipeline's worker thread with no lock held.
#pragma once

#include <cstdint>

#include "kernel/brellan/engine/brellan_request.h"
#include "kernel/log/object/qor_log_hold.h"
#include "kernel/log/space/qor_log_space.h"

struct qor_device;
struct kqor_bio;

// Commands.
#define KQOR_BIO_READ 1u
#define KQOR_BIO_WRITE 2u
#define KQOR_BIO_DISCARD 3u
#define KQOR_BIO_FLUSH 4u

// Flag bits of kqor_bio::flags.
#define KQOR_BIO_FUA (1u << 0)          // ordered / forced unit access
#define KQOR_BIO_CACHE_LOOKUP (1u << 2) // reads of a cache-format device ask the caching product for holes
#define KQOR_BIO_CACHE_BYPASS (1u << 3) // writes of a cache-format device carry cache code 0
#define KQOR_BIO_SYNC (1u << 4)         // completion wakes a waiter instead of freeing the bio
#define KQOR_BIO_NOWAIT (1u << 5)       // the reservation does not wait; enumeration runs with the tree lock held
#define KQOR_BIO_BAD_SIZE (1u << 6)     // a request of the bio carried REQ_BAD_SIZE

#define KQOR_BIO_SECTOR_UNSET (~0ull)
// Sectors of one write (and of one extent or hole of a read).
#define KQOR_BIO_MAX_SECTORS 2048u

typedef void (*kqor_bio_done_fn)(struct kqor_bio *bio, uint64_t bytes, int status);

struct kqor_bio {
  struct qor_device *device;
  struct norwyn_ioctx *ioctx;
  struct kqor_sgl *sgl;
  struct kqor_dma_map *dma_map;
  int32_t status;
  uint32_t flags;    // KQOR_BIO_*
  uint64_t size;     // bytes
  uint64_t offset;   // bytes
  uint64_t sector;   // LBA; KQOR_BIO_SECTOR_UNSET: offset / sector size
  uint8_t command;   // KQOR_BIO_READ..KQOR_BIO_FLUSH
  int32_t cpu;
  kqor_bio_done_fn done;
  uint64_t done_arg;
  uint64_t submit_time;  // microseconds
};

// The block context of a read: the plan's progress over the bio's range.
struct qor_read_ctx {
  struct kqor_bio *bio;
  uint64_t lba;        // the bio's first sector
  uint64_t count;      // the bio's sectors
  uint64_t cursor;     // next sector to plan
  uint64_t left;       // sectors still to plan
  brellan_link spares; // requests kept from an earlier pass (members link)
  struct brellan_request *reserved; // the bio's own request, when not yet used in this pass
  struct brellan_request *head;     // head of the pass being built
  uint32_t built;      // requests built in this pass
  uint32_t tree_held;  // the caller holds the tree lock (first pass of a no-wait bio)
  struct qor_held_read held;  // queued on a frozen LEB until resumed
};

// The block context of a write.
struct qor_write_ctx {
  struct kqor_bio *bio;
  uint32_t cache_code;
  struct qor_write_txn txn;  // reservation, range and in-flight entry
};

struct qor_discard_ctx {
  struct kqor_bio *bio;
  uint64_t lba;
  uint64_t count;
  uint32_t noted;  // the request appends a trim note
  uint8_t note_opcode;
  struct qor_inflight_range inflight;
  uint8_t note[32]; // the trim note's payload behind its 8-byte header
  // The note as appended: its payload zero-filled to a sector, so that it
  // takes one unit as every system packet does (the log's readers step
  // over a system packet by one unit). Allocated per note, freed at its
  // completion.
  uint8_t *note_unit;
  uint32_t note_unit_bytes;
};

// The frontend area of an I/O context: the bio, then its block context.
struct kqor_bio_area {
  struct kqor_bio bio;
  union {
    struct qor_read_ctx read;
    struct qor_write_ctx write;
    struct qor_discard_ctx discard;
  } u;
};
static_assert(sizeof(kqor_bio_area) <= sizeof(((norwyn_ioctx *)nullptr)->frontend),
              "the bio and its block context fit the I/O context");

static inline struct kqor_bio_area *kqor_bio_area_of(struct kqor_bio *bio) {
  return reinterpret_cast<struct kqor_bio_area *>(bio);
}
static inline struct kqor_bio *kqor_bio_of_ioctx(struct norwyn_ioctx *ioctx) {
  return reinterpret_cast<struct kqor_bio *>(ioctx->frontend);
}

struct kqor_bio *kqor_bio_alloc(struct qor_device *device);
struct kqor_bio *kqor_bio_try_alloc(struct qor_device *device);
void kqor_bio_free(struct kqor_bio *bio);
int kqor_bio_submit_handle_retryable(struct kqor_bio *bio);
int kqor_bio_submit(struct kqor_bio *bio);
void kqor_bio_complete(struct kqor_bio *bio, uint64_t bytes, int status);
int kqor_bio_wait(struct kqor_bio *bio);
bool kqor_bio_should_fail_requests(struct qor_device *device);
void kqor_dump_fbio(const struct kqor_bio *bio);

// The bio's first sector (derived from the offset when unset).
uint64_t kqor_bio_lba(struct kqor_bio *bio);
// Largest sector count of one write: 2048 sectors of the log's data units,
// and no more than one append of the pipeline carries.
uint64_t kqor_bio_max_sectors(struct qor_device *device);
// Largest sector count of one read request (an extent or hole longer than
// this is read by several requests).
uint64_t kqor_bio_read_max_sectors(struct qor_device *device);
