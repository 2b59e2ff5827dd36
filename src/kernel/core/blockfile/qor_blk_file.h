// Block files: a byte stream kept in a fixed range of logical blocks of an
// attached storage device, written and read in whole blocks through the
// device's synchronous block I/O, with a 16 KiB write buffer.
//
// Contract:
// - qor_blk_file_init(device) creates the device's list of open files once
//   (a second call does nothing); 0 or -ENOMEM. qor_blk_file_init_io does
//   the same over another block store (`io`, kept by pointer).
// - qor_blk_file_fini(device) writes what each open file still buffers
//   (best effort), frees every open file and the list.
// - qor_blk_file_open(device, out file, out block size, start, length):
//   -EINVAL without a device, list, pipeline or length, or when the
//   pipeline's channel is BAD; -EMFILE with QOR_BLK_FILE_MAX files open;
//   -EINVAL when [start, start + length) overlaps an open file's range or
//   wraps; -ENOMEM; the range tree's error. The file's size is the length
//   of the mapped extent that starts at `start` (0 when that block is a
//   hole).
// - Every length and offset in bytes is a multiple of the block size
//   (-EINVAL otherwise). A write takes no more than the blocks left in the
//   range after position and the buffered blocks: nothing is ever written
//   outside [start, start + length); `written` tells what was taken.
// - read answers at most size - position blocks (0 bytes at end of file),
//   after writing the buffer out; seek writes the buffer out and lands at
//   min(offset, size); size and tell count the buffered bytes.
// - close writes the buffer out; on failure the file stays open.
// - A null file answers -EINVAL; each file's operations hold its mutex
//   (they sleep on the block I/O); the list mutex guards the list.
#pragma once

#include <cstdint>

#include "kernel/port/shim/kqor_sync.h"

struct qor_device;

#define QOR_BLK_FILE_MAX 32u
#define QOR_BLK_FILE_BUFFER 16384u
// The largest synchronous read one call issues, in blocks.
#define QOR_BLK_FILE_READ_CHUNK 2048u

// The block store under the files. first_range reports the first piece of
// [start, start + length) that the device's range tree gives: its base,
// its length and whether it is mapped.
struct qor_blk_file_io {
  int (*read_blocks)(struct qor_device *device, uint64_t lba, uint32_t count, void *buffer);
  int (*write_blocks)(struct qor_device *device, uint64_t lba, uint32_t count, const void *buffer);
  int (*first_range)(struct qor_device *device, uint64_t start, uint64_t length, uint64_t *base,
                     uint64_t *count, int *mapped);
};

struct qor_blk_file {
  struct qor_blk_file *next, *prev;  // the device's list, under its mutex
  struct qor_device *device;
  struct qor_blk_file_list *list;
  norwyn_mutex lock;  // "qor_blk_file_access_mutex"
  uint64_t start;     // first block of the range
  uint64_t length;    // blocks in the range
  uint64_t position;  // blocks written or read, not counting `buffered`
  uint64_t size;      // blocks: the file's end
  uint32_t block_size;
  uint32_t buffered;  // bytes in `buffer`, always whole blocks
  uint8_t buffer[QOR_BLK_FILE_BUFFER];
};

struct qor_blk_file_list {
  struct qor_blk_file *head;
  uint32_t count;
  norwyn_mutex lock;  // "qor_blk_file_list_access_mutex"
  const struct qor_blk_file_io *io;
};

int qor_blk_file_init(struct qor_device *device);
int qor_blk_file_init_io(struct qor_device *device, const struct qor_blk_file_io *io);
void qor_blk_file_fini(struct qor_device *device);
int qor_blk_file_open(struct qor_device *device, struct qor_blk_file **file, uint32_t *block_size,
                      uint64_t start, uint64_t length);
int qor_blk_file_write(struct qor_blk_file *file, const void *data, uint64_t bytes, uint64_t *written,
                       int flush);
int qor_blk_file_read(struct qor_blk_file *file, void *data, uint64_t bytes, uint64_t *read);
int qor_blk_file_seek(struct qor_blk_file *file, uint64_t offset);
int qor_blk_file_flush(struct qor_blk_file *file);
int qor_blk_file_size(struct qor_blk_file *file, uint64_t *bytes);
int qor_blk_file_tell(struct qor_blk_file *file, uint64_t *bytes);
int qor_blk_file_close(struct qor_blk_file *file);
