// Synchronous block reads, writes and discards of the driver itself.
#include "kernel/core/bio/qor_bio_sync.h"

#include <cerrno>

#include "kernel/core/device/qor_device.h"
#include "kernel/port/shim/kscatter.h"

namespace {

// Wraps the bio path in calls that block until the device answers. Reads and writes share one
// helper, which allocates a bio, maps the caller's buffer for DMA, submits, waits, unmaps and
// frees; flush and discard carry no buffer and go without the mapping. The submit result is
// dropped throughout, and the synchronous calls answer what kqor_bio_wait returns.
int blocks_sync(qor_device *d, uint8_t command, uint64_t lba, uint32_t count, const void *buffer) {
  kqor_bio *bio = kqor_bio_alloc(d);
  if (!bio) return -ENOMEM;
  const uint32_t ss = d->log.sector_size ? d->log.sector_size : 512;
  bio->command = command;
  bio->flags = KQOR_BIO_SYNC;
  bio->sector = lba;
  bio->size = uint64_t(count) * ss;
  bio->offset = lba * ss;
  const uint32_t dir = command == KQOR_BIO_READ ? KQOR_SGL_DIR_FROM_DEVICE : KQOR_SGL_DIR_TO_DEVICE;
  if (bio->size) {
    // Mapping takes a 32-bit byte count: 8388608 sectors of 512 bytes make 4294967296 bytes, one
    // past the limit, and get -EINVAL before anything is mapped.
    int rc = bio->size > 0xFFFFFFFFull ? -EINVAL : kqor_sgl_map_bytes(bio->sgl, buffer, uint32_t(bio->size));
    if (rc == 0) {
      rc = kqor_sgl_dma_map(bio->sgl, bio->dma_map, dir);  // the vectors mapped, or an error
      if (rc > 0) rc = 0;
      else if (rc == 0) rc = -EFAULT;
    }
    if (rc) {
      kqor_bio_free(bio);
      return rc;
    }
  }
  int rc = kqor_bio_submit(bio);
  // A zero-size bio completed at once (its submission answers -EIO).
  int status = kqor_bio_wait(bio);
  (void)rc;
  // The size test matches the one before mapping, so a zero-size bio, which was not mapped, is not
  // unmapped.
  if (bio->size) kqor_sgl_dma_unmap(bio->sgl);
  kqor_bio_free(bio);
  return status;
}

}  // namespace

int qor_device_read_blocks_sync(qor_device *d, uint64_t lba, uint32_t count, void *buffer) {
  return blocks_sync(d, KQOR_BIO_READ, lba, count, buffer);
}

int qor_device_write_blocks_sync(qor_device *d, uint64_t lba, uint32_t count, const void *buffer) {
  return blocks_sync(d, KQOR_BIO_WRITE, lba, count, buffer);
}

int qor_device_flush_sync(qor_device *d) {
  kqor_bio *bio = kqor_bio_alloc(d);
  if (!bio) return -ENOMEM;
  bio->command = KQOR_BIO_FLUSH;
  bio->flags = KQOR_BIO_SYNC | KQOR_BIO_FUA;
  bio->sector = 0;
  bio->size = 0;
  (void)kqor_bio_submit(bio);
  const int status = kqor_bio_wait(bio);
  kqor_bio_free(bio);
  return status;
}

int qor_device_discard(qor_device *d, kqor_bio *bio, uint64_t lba, uint64_t count, int sync) {
  if (!bio) bio = kqor_bio_alloc(d);
  if (!bio) return -ENOMEM;
  const uint32_t ss = d->log.sector_size ? d->log.sector_size : 512;
  bio->command = KQOR_BIO_DISCARD;
  bio->sector = lba;
  bio->size = count * ss;
  if (!sync) {
    // Only the sync bit changes, so other flags set on a caller's bio survive.
    bio->flags &= ~KQOR_BIO_SYNC;
    (void)kqor_bio_submit(bio);
    return 0;
  }
  bio->flags |= KQOR_BIO_SYNC;
  (void)kqor_bio_submit(bio);
  int status = kqor_bio_wait(bio);
  // A bio handed in by the caller is freed here too and must not be used after a synchronous
  // discard.
  kqor_bio_free(bio);
  return status;
}

int qor_open(qor_device *d) {
  __atomic_add_fetch(&d->users, 1u, __ATOMIC_SEQ_CST);
  return 0;
}

int qor_release(qor_device *d) {
  __atomic_sub_fetch(&d->users, 1u, __ATOMIC_SEQ_CST);
  return 0;
}
