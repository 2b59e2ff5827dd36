// The block-device ioctls of a storage device.
//
// Contract:
// - qor_ioctl(device, code, argument) answers 0 or a negative errno for
//   the codes of qor_block_ioctl.def; any other code is -ENOTTY, a record
//   that cannot be copied -EFAULT. Records are copied in and out with the
//   porting layer's user copies; out-only records are zeroed first.
// - TRIM refuses a range beyond the user capacity or one that wraps with
//   -EINVAL (the driver's own records live above the capacity), -EROFS on
//   a read-only device and -EIO on a failed one.
// - The sector range query (48-byte header, `count` entries of 24 bytes,
//   1 to 100) pages through a range: each call fills entries from the
//   cursor and moves it; a call that fills every entry stops and the next
//   call continues at the cursor. Rewind resets the cursor to the start.
#pragma once

#include <cstdint>

struct qor_device;

#define QOR_BLOCK_IOCTL(symbol, code, handler) symbol = code,
enum : uint32_t {
#include "kernel/core/bio/qor_block_ioctl.def"
};

#define QOR_RANGE_QUERY_HEADER_BYTES 48u
#define QOR_RANGE_QUERY_ENTRY_BYTES 24u
#define QOR_RANGE_QUERY_MAX_ENTRIES 100u
#define QOR_RANGE_UNMAPPED 0x1u
#define QOR_RANGE_MAPPED 0x2u
#define QOR_RANGE_MERGE 0x4u

struct qor_range_query_header {
  uint32_t count;
  uint32_t flags;
  uint64_t start;
  uint64_t length;
  uint64_t cursor;
  uint64_t left;
  uint32_t rewind;
  uint32_t filled;
};
static_assert(sizeof(qor_range_query_header) == QOR_RANGE_QUERY_HEADER_BYTES, "range query header is 48 bytes");

struct qor_range_query_entry {
  uint64_t start;
  uint64_t length;
  uint8_t mapped;
  uint8_t pad[7];
};
static_assert(sizeof(qor_range_query_entry) == QOR_RANGE_QUERY_ENTRY_BYTES, "range query entry is 24 bytes");

int qor_ioctl(struct qor_device *device, uint32_t code, void *argument);
