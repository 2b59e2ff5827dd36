// Block requests: allocation, dispatch, completion and the wait.
#include "kernel/core/bio/kqor_bio.h"

#include <cerrno>

#include "kernel/brellan/engine/brellan_engine.h"
#include "kernel/brellan/engine/brellan_pool.h"
#include "kernel/brellan/engine/brellan_sync.h"
#include "kernel/core/bio/qor_bio_handlers.h"
#include "kernel/core/device/qor_device.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/kqor_mem.h"
#include "kernel/port/util/kqor_string.h"

namespace {

// Accepts the null of a failed allocation, so both allocators can pass their result straight in.
kqor_bio *bio_init(qor_device *device, norwyn_ioctx *io) {
  if (!io) return nullptr;
  // The frontend area holds the block context behind the bio, so clearing all of it also leaves no
  // state of an earlier command for the handlers to find.
  kqor_memset(io->frontend, 0, sizeof io->frontend);
  kqor_bio *bio = kqor_bio_of_ioctx(io);
  bio->device = device;
  bio->ioctx = io;
  bio->sgl = io->sgl;
  bio->dma_map = io->request ? io->request->own_dma_map : nullptr;
  bio->sector = KQOR_BIO_SECTOR_UNSET;
  bio->cpu = -1;
  if (io->request) io->request->flags |= REQ_KEEP;
  return bio;
}

}  // namespace

kqor_bio *kqor_bio_alloc(qor_device *device) {
  if (!device || !device->engine) return nullptr;
  return bio_init(device, brellan_alloc_request(device->engine, BRELLAN_ALLOC_WAIT));
}

kqor_bio *kqor_bio_try_alloc(qor_device *device) {
  if (!device || !device->engine) return nullptr;
  return bio_init(device, brellan_alloc_request(device->engine, 0));
}

void kqor_bio_free(kqor_bio *bio) {
  norwyn_ioctx *io = bio->ioctx;
  // A context with a request goes back through that request; only one without a request is freed
  // directly.
  if (io->request) brellan_free_request(io->request);
  else brellan_free_ioctx(io);
}

uint64_t kqor_bio_lba(kqor_bio *bio) {
  // The result is kept in the bio, so a later change of offset has no effect once this has run.
  // With 512-byte sectors an offset of 8192 gives sector 16; a part sector is rounded down.
  if (bio->sector == KQOR_BIO_SECTOR_UNSET) {
    uint32_t ss = bio->device->log.sector_size ? bio->device->log.sector_size : 512;
    bio->sector = bio->offset / ss;
  }
  return bio->sector;
}

uint64_t kqor_bio_max_sectors(qor_device *device) {
  // 2048 sectors' worth of the log's data units, and no more than one
  // append of the pipeline carries: its packetizer command holds every
  // packet with its header.
  const uint32_t ss = device->log.sector_size ? device->log.sector_size : 512;
  // The answer counts data units of the log, not device sectors: with 512-byte sectors and
  // 4096-byte units the limit is 512 * 2048 / 4096 = 256.
  const uint32_t unit = device->log.lebs.layout.sector_size ? device->log.lebs.layout.sector_size : ss;
  uint64_t max = uint64_t(ss) * KQOR_BIO_MAX_SECTORS / unit;
  const uint32_t packet = device->log.lebs.layout.unit_size ? device->log.lebs.layout.unit_size : ss + 8;
  if (device->engine && device->engine->geo.pkt_cmd_bytes) {
    const uint64_t fit = device->engine->geo.pkt_cmd_bytes / packet;
    if (fit < max) max = fit;
  }
  return max;
}

uint64_t kqor_bio_read_max_sectors(qor_device *device) {
  const uint32_t ss = device->log.sector_size ? device->log.sector_size : 512;
  uint64_t max = KQOR_BIO_MAX_SECTORS;
  // The request's byte limit can lower the cap: with 4096-byte sectors and a limit of 524288
  // bytes, 128 sectors fit and 128 is returned.
  if (device->engine && device->engine->geo.max_request_bytes) {
    const uint64_t fit = device->engine->geo.max_request_bytes / ss;
    if (fit < max) max = fit;
  }
  return max;
}

bool kqor_bio_should_fail_requests(qor_device *device) {
  return device->engine && brellan_engine_channel_bad(device->engine);
}

void kqor_dump_fbio(const kqor_bio *bio) {
  kqor_print(KQOR_ERR_PREFIX "%s: bio - cmd: %d, flags: 0x%x, size: %lu, offset: %lu, cpu: %d\n",
             bio->device ? bio->device->name : "?", int(bio->command), bio->flags, (unsigned long)bio->size,
             (unsigned long)bio->offset, bio->cpu);
}

void kqor_bio_complete(kqor_bio *bio, uint64_t bytes, int status) {
  bio->status = status;
  // The flags are read after the callback, so the callback must not free the bio. Once the waiter
  // is woken or the bio is freed below, nothing here may touch it again.
  if (bio->done) bio->done(bio, bytes, status);
  if (bio->flags & KQOR_BIO_SYNC) brellan_ioctx_complete(bio->ioctx);
  else kqor_bio_free(bio);
}

int kqor_bio_wait(kqor_bio *bio) {
  brellan_ioctx_wait(bio->ioctx);
  // The status is read after the wake, which is valid only for a synchronous bio: any other is
  // freed by its completion.
  return bio->status;
}

namespace {

int unknown_bio(kqor_bio *bio) {
  kqor_print(KQOR_ERR_PREFIX "%s: Unknown bio\n", bio->device->name);
  // Dumped before completion, which may free the bio.
  kqor_dump_fbio(bio);
  kqor_bio_complete(bio, 0, -EINVAL);
  return -EINVAL;
}

}  // namespace

int kqor_bio_submit_handle_retryable(kqor_bio *bio) {
  qor_device *d = bio->device;
  // Tested ahead of the size, so on a failed log even an empty request or a flush completes with
  // -EIO.
  if (qor_log_failed(&d->log)) {
    kqor_bio_complete(bio, 0, -EIO);
    return -EIO;
  }
  if (bio->size) {
    // A size of part of a sector would leave bytes the bio reports as done
    // untouched.
    const uint32_t ss = d->log.sector_size ? d->log.sector_size : 512;
    // Writes are left out here because their handler does its own size checks.
    if (bio->size % ss && (bio->command == KQOR_BIO_READ || bio->command == KQOR_BIO_DISCARD)) {
      kqor_bio_complete(bio, 0, -EINVAL);
      return -EINVAL;
    }
    switch (bio->command) {
      case KQOR_BIO_WRITE: return qor_handle_write_bio(bio);
      case KQOR_BIO_DISCARD: return qor_handle_discard_bio(bio);
      case KQOR_BIO_READ: return qor_handle_read_bio(bio);
      default: return unknown_bio(bio);
    }
  }
  switch (bio->command) {
    case KQOR_BIO_READ:
    case KQOR_BIO_WRITE:
    case KQOR_BIO_DISCARD:
      kqor_bio_complete(bio, 0, 0);
      return -EIO;
    case KQOR_BIO_FLUSH: return qor_handle_flush_bio(bio);
    default: return unknown_bio(bio);
  }
}

int kqor_bio_submit(kqor_bio *bio) {
  int rc = kqor_bio_submit_handle_retryable(bio);
  // The status is read only for a refused bio, which is still alive; after any other result the
  // bio may already be completed and freed.
  if (rc == -EBUSY || rc == -ENOSPC) kqor_bio_complete(bio, 0, bio->status);
  return rc;
}

brellan_request *qor_bio_reset_request(kqor_bio *bio) {
  brellan_request *r = bio->ioctx->request;
  // The list is saved across the initialisation and put back, with the bio's own list as the
  // fallback.
  kqor_sgl *sgl = r->sgl;
  brellan_init_request(r);
  // The count starts at one for the request itself; requests chained to it later add their own.
  r->outstanding = 1;
  r->sgl = sgl ? sgl : bio->sgl;
  r->flags |= REQ_KEEP;
  return r;
}

int qor_bio_map_slice(kqor_bio *bio, brellan_request *r, uint64_t offset, uint32_t length) {
  // The end of the slice is checked before the offset is narrowed to 32 bits for the slicing call.
  // A read planned from sector 100 that maps 8 sectors at 110, of 512 bytes each, passes offset
  // 5120 and length 4096.
  if (!bio->sgl || !r->own_dma_map || offset + length > kqor_sgl_size(bio->sgl)) return -EFAULT;
  r->sgl = bio->sgl;
  int rc = kqor_sgl_dma_slice(bio->sgl, r->own_dma_map, uint32_t(offset), length);
  if (rc) return rc;
  // Set only once slicing has succeeded, so a failed call does not attach the map to the request.
  r->dma_map = r->own_dma_map;
  return 0;
}

void qor_bio_note_bad_size(kqor_bio *bio, brellan_request *head) {
  // Walks the chain from its head, so it must run while the members are still linked and before
  // the bio is completed.
  for (brellan_request *r = head; r; r = brellan_chain_next(head, r))
    if (r->flags & REQ_BAD_SIZE) bio->flags |= KQOR_BIO_BAD_SIZE;
}
