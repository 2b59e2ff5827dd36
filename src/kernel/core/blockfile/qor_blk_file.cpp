// Block files of a storage device: qor_blk_file.h.
#include "kernel/core/blockfile/qor_blk_file.h"

#include <cerrno>
#include <cstring>

#include "kernel/brellan/card/brellan_card.h"
#include "kernel/core/bio/qor_bio_sync.h"
#include "kernel/core/device/qor_device.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/kqor_mem.h"
#include "kernel/qor-lrbtree/qor_lrbtree.h"
#include "kernel/qor-lrbtree/qor_mdtree.h"
#include "kernel/qor-lrbtree/qor_mdtree_enum.h"

namespace {

// Gives callers a file-like view of a fixed block range on a device, with buffered writes, reads,
// seeks and an end of file. Open files sit on a per-device list guarded by the list lock, while a
// file's buffer, position and size are guarded by its own lock. Writes gather in the buffer;
// reads, seeks and closes first push it out through flush_locked, so they act on blocks already
// written. Device access goes through a table of functions set at init, which must run before the
// first open.
struct first_piece {
  uint64_t base, count;
  int mapped, seen;
};

// Keeps the first run and returns -EAGAIN to end the enumeration there; device_first_range turns
// that code back into success.
int first_data(uint64_t base, uint64_t length, void *context, uint64_t, struct qor_lrbtree_extent *) {
  auto *p = static_cast<first_piece *>(context);
  *p = {base, length, 1, 1};
  return -EAGAIN;
}

int first_empty(uint64_t base, uint64_t length, void *context) {
  auto *p = static_cast<first_piece *>(context);
  *p = {base, length, 0, 1};
  return -EAGAIN;
}

int device_first_range(qor_device *d, uint64_t start, uint64_t length, uint64_t *base, uint64_t *count,
                       int *mapped) {
  if (!d->md) return -EINVAL;
  static const qor_mdtree_enum_ops ops = {first_data, first_empty, nullptr};
  first_piece p{};
  int rc = qor_mdtree_enumerate(d->md, start, length, &ops, &p, QOR_ENUM_MERGE);
  if (rc == -EAGAIN) rc = 0;
  if (rc) return rc;
  // No callback ran, so the whole range is reported as one empty run, which makes a newly opened
  // file start with size 0.
  if (!p.seen) p = {start, length, 0, 1};
  *base = p.base;
  *count = p.count;
  *mapped = p.mapped;
  return 0;
}

const qor_blk_file_io device_io = {qor_device_read_blocks_sync, qor_device_write_blocks_sync,
                                   device_first_range};

// Writes the buffered blocks at start + position (mutex held). On failure
// the blocks stay buffered, so a later flush or close tries them again.
int flush_locked(qor_blk_file *f) {
  if (f->buffered) {
    const uint32_t blocks = f->buffered / f->block_size;
    int rc = f->list->io->write_blocks(f->device, f->start + f->position, blocks, f->buffer);
    if (rc) {
      kqor_err("%s: Failed to write blocks for a qor_blk_file\n", f->device->name);
      return rc;
    }
    // Buffer and position change only after the write succeeded, and together: position 5 with 3
    // blocks buffered becomes position 8 with none.
    f->buffered = 0;
    f->position += blocks;
  }
  if (f->position > f->size) f->size = f->position;
  return 0;
}

// The ranges are half-open: a file at 100 with length 50 clashes with a start of 149 but not with
// 150.
bool overlaps(const qor_blk_file *f, uint64_t start, uint64_t length) {
  return start < f->start + f->length && f->start < start + length;
}

void unlink_file(qor_blk_file_list *l, qor_blk_file *f) {
  if (f->prev)
    f->prev->next = f->next;
  else
    l->head = f->next;
  if (f->next) f->next->prev = f->prev;
  l->count--;
}

}  // namespace

int qor_blk_file_init_io(qor_device *d, const qor_blk_file_io *io) {
  if (!d || !io) return -EINVAL;
  // A second init keeps the existing list and its io table; the new table is ignored.
  if (d->blk_files) return 0;
  auto *l = static_cast<qor_blk_file_list *>(kqor_malloc(sizeof(qor_blk_file_list)));
  if (!l) {
    kqor_err("%s: Out of memory\n", d->name);
    return -ENOMEM;
  }
  std::memset(l, 0, sizeof *l);
  norwyn_mutex_init(&l->lock, "qor_blk_file_list_access_mutex");
  l->io = io;
  d->blk_files = l;
  return 0;
}

int qor_blk_file_init(qor_device *d) { return qor_blk_file_init_io(d, &device_io); }

// Frees the files still on the list, so handles held by users are dead afterwards. Clearing
// blk_files at the end makes a later open answer -EINVAL.
void qor_blk_file_fini(qor_device *d) {
  if (!d || !d->blk_files) return;
  qor_blk_file_list *l = d->blk_files;
  norwyn_mutex_lock(&l->lock);
  while (qor_blk_file *f = l->head) {
    norwyn_mutex_lock(&f->lock);
    // A file its user left open still loses nothing it had buffered when
    // the device can take it.
    flush_locked(f);
    norwyn_mutex_unlock(&f->lock);
    unlink_file(l, f);
    norwyn_mutex_destroy(&f->lock);
    kqor_free(f, sizeof *f);
  }
  norwyn_mutex_unlock(&l->lock);
  norwyn_mutex_destroy(&l->lock);
  kqor_free(l, sizeof *l);
  d->blk_files = nullptr;
}

int qor_blk_file_open(qor_device *d, qor_blk_file **out, uint32_t *block_size, uint64_t start, uint64_t length) {
  if (!d || !out || !d->blk_files || !d->pipeline || length == 0) return -EINVAL;
  if (qor_state_value(&d->pipeline->channel_state) == NORWYN_CHANNEL_BAD) return -EINVAL;
  if (start + length < start) return -EINVAL;
  const uint32_t bs = d->format.sector_size;
  // A full buffer must be a whole number of blocks, since flush_locked divides the buffered bytes
  // by the block size and would drop a remainder.
  if (bs == 0 || bs > QOR_BLK_FILE_BUFFER || QOR_BLK_FILE_BUFFER % bs) return -EINVAL;
  qor_blk_file_list *l = d->blk_files;
  norwyn_mutex_lock(&l->lock);
  int rc = 0;
  qor_blk_file *f = nullptr;
  if (l->count >= QOR_BLK_FILE_MAX) {
    kqor_err("%s: Too many open qor_blk_files\n", d->name);
    rc = -EMFILE;
    goto out;
  }
  for (qor_blk_file *o = l->head; o; o = o->next) {
    if (overlaps(o, start, length)) {
      kqor_err("%s: LBA Ranges overlap for request qor_blk_file\n", d->name);
      rc = -EINVAL;
      goto out;
    }
  }
  f = static_cast<qor_blk_file *>(kqor_malloc(sizeof(qor_blk_file)));
  if (!f) {
    kqor_err("%s: Out of memory\n", d->name);
    rc = -ENOMEM;
    goto out;
  }
  std::memset(f, 0, sizeof *f);
  norwyn_mutex_init(&f->lock, "qor_blk_file_access_mutex");
  f->device = d;
  f->list = l;
  f->start = start;
  f->length = length;
  f->block_size = bs;
  {
    uint64_t base = 0, count = 0;
    int mapped = 0;
    rc = l->io->first_range(d, start, length, &base, &count, &mapped);
    if (rc) {
      kqor_err("%s: Failed to md_tree_enumerate the new qor_blk_file\n", d->name);
      norwyn_mutex_destroy(&f->lock);
      kqor_free(f, sizeof *f);
      goto out;
    }
    // The initial size is the leading mapped run, clipped to the range. For start 1000 and length
    // 64, a run of 200 from 1000 gives 64, while a first mapped block at 1010 gives 0.
    if (base == start && mapped) f->size = count < length ? count : length;
  }
  f->next = l->head;
  if (l->head) l->head->prev = f;
  l->head = f;
  l->count++;
  *out = f;
  if (block_size) *block_size = bs;
out:
  norwyn_mutex_unlock(&l->lock);
  return rc;
}

// Takes as many whole blocks as fit in the range and reports their bytes in *written; running out
// of room gives a short count with result 0. After a failed flush the count still includes the
// bytes copied, because they stay buffered for a later try.
int qor_blk_file_write(qor_blk_file *f, const void *data, uint64_t bytes, uint64_t *written, int flush) {
  if (!f || (bytes && !data)) return -EINVAL;
  if (written) *written = 0;
  const uint32_t bs = f->block_size;
  if (bytes % bs) {
    kqor_err("%s: qor_blk_file writes must be multiples of the block_size\n", f->device->name);
    return -EINVAL;
  }
  norwyn_mutex_lock(&f->lock);
  // The range's room counts the blocks already buffered: they land at
  // position before anything taken now.
  const uint64_t held = f->position + f->buffered / bs;
  const uint64_t room = f->length > held ? f->length - held : 0;
  uint64_t blocks = bytes / bs;
  if (blocks > room) blocks = room;
  const auto *src = static_cast<const uint8_t *>(data);
  uint64_t left = blocks * bs;
  uint64_t taken = 0;
  int rc = 0;
  // Fills and flushes until the rest fits with space to spare. If the buffer held 8 blocks, 6 of
  // them used, a write of 11 would copy 2 and flush, copy 8 and flush, then keep 1. A buffer left
  // full by a failed flush makes fill 0, so that flush is retried first.
  while (left >= QOR_BLK_FILE_BUFFER - f->buffered) {
    const uint32_t fill = QOR_BLK_FILE_BUFFER - f->buffered;
    std::memcpy(f->buffer + f->buffered, src + taken, fill);
    f->buffered = QOR_BLK_FILE_BUFFER;
    taken += fill;
    left -= fill;
    rc = flush_locked(f);
    if (rc) goto out;
  }
  if (left) std::memcpy(f->buffer + f->buffered, src + taken, left);
  f->buffered += static_cast<uint32_t>(left);
  taken += left;
  if (flush) rc = flush_locked(f);
  if (f->position > f->size) f->size = f->position;
out:
  if (written) *written = taken;
  norwyn_mutex_unlock(&f->lock);
  return rc;
}

int qor_blk_file_read(qor_blk_file *f, void *data, uint64_t bytes, uint64_t *read) {
  if (!f || (bytes && !data)) return -EINVAL;
  if (read) *read = 0;
  const uint32_t bs = f->block_size;
  if (bytes % bs) {
    kqor_err("%s: qor_blk_file reads must be multiples of the block_size\n", f->device->name);
    return -EINVAL;
  }
  norwyn_mutex_lock(&f->lock);
  int rc = flush_locked(f);
  uint64_t done = 0;
  if (rc == 0) {
    uint64_t blocks = bytes / bs;
    // The subtraction cannot wrap: flush_locked raises size to at least position, and seek stops
    // at size.
    if (blocks > f->size - f->position) blocks = f->size - f->position;
    auto *dst = static_cast<uint8_t *>(data);
    while (blocks) {
      const uint32_t n = blocks > QOR_BLK_FILE_READ_CHUNK ? QOR_BLK_FILE_READ_CHUNK : static_cast<uint32_t>(blocks);
      rc = f->list->io->read_blocks(f->device, f->start + f->position, n, dst + done);
      if (rc) {
        kqor_err("%s: Failed to read blocks for a qor_blk_file\n", f->device->name);
        break;
      }
      f->position += n;
      done += uint64_t(n) * bs;
      blocks -= n;
    }
  }
  if (read) *read = done;
  norwyn_mutex_unlock(&f->lock);
  return rc;
}

int qor_blk_file_seek(qor_blk_file *f, uint64_t offset) {
  if (!f) return -EINVAL;
  if (offset % f->block_size) {
    kqor_err("%s: qor_blk_file must seek to multiples of the block_size\n", f->device->name);
    return -EINVAL;
  }
  norwyn_mutex_lock(&f->lock);
  // Buffered blocks belong at the old position, so they must be written before it changes; if that
  // fails, the position stays where it was.
  int rc = flush_locked(f);
  if (rc == 0) {
    const uint64_t block = offset / f->block_size;
    // Seeking past the end stops at it: with size 10, block 20 gives position 10 and still answers
    // 0.
    f->position = block < f->size ? block : f->size;
  }
  norwyn_mutex_unlock(&f->lock);
  return rc;
}

int qor_blk_file_flush(qor_blk_file *f) {
  if (!f) return -EINVAL;
  norwyn_mutex_lock(&f->lock);
  int rc = flush_locked(f);
  norwyn_mutex_unlock(&f->lock);
  return rc;
}

int qor_blk_file_size(qor_blk_file *f, uint64_t *bytes) {
  if (!f || !bytes) return -EINVAL;
  norwyn_mutex_lock(&f->lock);
  // Buffered blocks written after a seek back overwrite blocks inside the
  // file: they extend it only past its end.
  const uint64_t end = f->position + f->buffered / f->block_size;
  *bytes = uint64_t(f->block_size) * (end > f->size ? end : f->size);
  norwyn_mutex_unlock(&f->lock);
  return 0;
}

int qor_blk_file_tell(qor_blk_file *f, uint64_t *bytes) {
  if (!f || !bytes) return -EINVAL;
  norwyn_mutex_lock(&f->lock);
  *bytes = uint64_t(f->block_size) * f->position + f->buffered;
  norwyn_mutex_unlock(&f->lock);
  return 0;
}

int qor_blk_file_close(qor_blk_file *f) {
  if (!f) return -EINVAL;
  norwyn_mutex_lock(&f->lock);
  int rc = flush_locked(f);
  // Released before the list lock is taken, because qor_blk_file_fini locks the list and then the
  // file, and holding both here in reverse order could deadlock.
  norwyn_mutex_unlock(&f->lock);
  // On a failed flush the file stays open and linked with its data buffered, so the caller still
  // owns the handle and can close again.
  if (rc) return rc;
  qor_blk_file_list *l = f->list;
  norwyn_mutex_lock(&l->lock);
  unlink_file(l, f);
  norwyn_mutex_unlock(&l->lock);
  norwyn_mutex_destroy(&f->lock);
  kqor_free(f, sizeof *f);
  return 0;
}
