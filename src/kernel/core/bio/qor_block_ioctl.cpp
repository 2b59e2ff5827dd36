// The block-device ioctls of a storage device: the table of codes and the
// handlers of this front end.
#include "kernel/core/bio/qor_block_ioctl.h"

#include <cerrno>

#include "abi/version.h"
#include "kernel/core/bio/qor_bio_discard.h"
#include "kernel/core/bio/qor_bio_sync.h"
#include "kernel/core/device/qor_device.h"
#include "kernel/core/hooks/qor_ambryl_hooks.h"
#include "kernel/port/shim/kqor_mem.h"
#include "kernel/port/util/kqor_string.h"
#include "kernel/port/shim/kqor_uaccess.h"
#include "kernel/qor-lrbtree/qor_mdtree.h"

namespace {

// Dispatches a block ioctl by looking its code up in a table and running the matching handler on
// the caller's user-space record. Small handlers fill or read fixed byte layouts through the copy
// helpers. The range query walks the mapping tree, whose callbacks turn mapped and unmapped runs
// into output entries while advancing a cursor kept in the user's own header; since the position
// travels in that record, the driver holds nothing about a query between calls.
constexpr char kVersion[] = NORWYN_VERSION_TEXT;
constexpr int kNoAtomicWrites = -252;

// The record's byte length sits in bits 16 to 29 of the code: 0x00480000 gives 0x48, or 72 bytes.
uint32_t ioc_size(uint32_t code) { return (code >> 16) & 0x3FFFu; }

int copy_out(void *arg, const void *record, uint32_t len) {
  return kqor_copy_to_user(arg, record, len) ? -EFAULT : 0;
}
int copy_in(void *record, const void *arg, uint32_t len) {
  return kqor_copy_from_user(record, arg, len) ? -EFAULT : 0;
}

int qor_block_ioctl_unavailable(qor_device *, uint32_t, void *) { return -ENOTTY; }
int qor_block_ioctl_eperm(qor_device *, uint32_t, void *) { return -EPERM; }
// The caching product's requests (cache-format devices only).
int qor_block_ioctl_cache(qor_device *d, uint32_t code, void *arg) {
  return qor_ambryl_ioctl(d->format.cache_format, code, arg);
}

int qor_block_ioctl_geometry(qor_device *d, uint32_t, void *arg) {
  uint8_t rec[16] = {};
  const uint64_t sectors = qor_device_user_capacity(d);
  const uint32_t ss = d->format.sector_size ? d->format.sector_size : d->log.sector_size;
  kqor_memcpy(rec, &sectors, 8);
  kqor_memcpy(rec + 8, &ss, 4);
  return copy_out(arg, rec, sizeof rec);
}

int qor_block_ioctl_version(qor_device *, uint32_t code, void *arg) {
  uint8_t *rec = static_cast<uint8_t *>(kqor_malloc(ioc_size(code)));
  if (!rec) return -ENOMEM;
  // Zeroed because the whole record goes to user space, and the bytes after the version text would
  // otherwise carry old heap contents.
  kqor_memset(rec, 0, ioc_size(code));
  kqor_memcpy(rec, kVersion, sizeof kVersion);
  int rc = copy_out(arg, rec, ioc_size(code));
  kqor_free(rec, ioc_size(code));
  return rc;
}

int qor_block_ioctl_get_write_mode(qor_device *d, uint32_t, void *arg) {
  uint32_t rec[10] = {};
  rec[0] = d->write_mode;
  rec[1] = d->write_mode_reason;
  return copy_out(arg, rec, sizeof rec);
}

int qor_block_ioctl_trim(qor_device *d, uint32_t, void *arg) {
  uint8_t rec[24];
  int rc = copy_in(rec, arg, sizeof rec);
  if (rc) return rc;
  uint64_t lba, count;
  // Record layout: first sector in bytes 0 to 7, sector count in bytes 8 to 15, and a nonzero byte
  // 16 asks to wait for the discard.
  kqor_memcpy(&lba, rec, 8);
  kqor_memcpy(&count, rec + 8, 8);
  const int sync = rec[16] != 0;
  if (__atomic_load_n(&d->flags, __ATOMIC_ACQUIRE) & (1u << QOR_DEVF_READ_ONLY)) return -EROFS;
  if (qor_state_value(&d->state) == QOR_DEV_UNRECOVERABLE_ERROR || qor_log_failed(&d->log)) return -EIO;
  if (!qor_discard_range_valid(d, lba, count)) return -EINVAL;
  return qor_device_discard(d, nullptr, lba, count, sync);
}

int qor_block_ioctl_atomic(qor_device *, uint32_t, void *) {
  // The block ioctl asks for a mode this driver refuses: no atomic writes
  // through this door.
  return kNoAtomicWrites;
}

// ---- sector range query ----

struct RangeWalk {
  qor_range_query_header *h;
  qor_range_query_entry *entries;
  uint32_t state;  // 0 closed after unmapped, 1 open unmapped, 2 closed after mapped, 3 open mapped
};

uint32_t kind_bit(int mapped) { return mapped ? QOR_RANGE_MAPPED : QOR_RANGE_UNMAPPED; }
bool open_of(uint32_t state, int mapped) { return state == (mapped ? 3u : 1u); }

// Closes the current entry; -EAGAIN once every entry is filled.
int close_entry(RangeWalk *w) {
  w->h->filled++;
  return w->h->filled >= w->h->count ? -EAGAIN : 0;
}

// Accounts for one run of a single kind. With MERGE set, both kinds asked for, room for two
// entries and 30 sectors left, a mapped run of 10 opens entry 0 and leaves state 3; an unmapped
// run of 20 then closes entry 0, opens entry 1 at the moved cursor and, with nothing left, closes
// it, so filled is 2.
int on_range(RangeWalk *w, uint64_t length, int mapped) {
  qor_range_query_header *h = w->h;
  const bool reported = (h->flags & kind_bit(mapped)) != 0;
  if (open_of(w->state, !mapped) && (h->flags & kind_bit(!mapped))) {
    w->state = mapped ? 0u : 2u;  // closed after the other kind
    // Stops before the new run is counted, so the cursor still points at its start and the next
    // call picks it up there.
    if (close_entry(w)) return -EAGAIN;
  }
  if (reported && !open_of(w->state, mapped)) {
    qor_range_query_entry *e = &w->entries[h->filled];
    kqor_memset(e, 0, sizeof *e);
    e->start = h->cursor;
    e->mapped = mapped ? 1 : 0;
  }
  if (reported) w->entries[h->filled].length += length;
  h->cursor += length;
  h->left -= length;
  // An entry stays open only while merging and sectors remain; without the second test the final
  // run would not be counted in filled.
  if ((h->flags & QOR_RANGE_MERGE) && h->left) {
    w->state = mapped ? 3u : 1u;
    return 0;
  }
  w->state = mapped ? 2u : 0u;
  if (reported) return close_entry(w);
  return 0;
}

int on_mapped(uint64_t, uint64_t length, void *ctx, uint64_t, qor_lrbtree_extent *) {
  return on_range(static_cast<RangeWalk *>(ctx), length, 1);
}
int on_unmapped(uint64_t, uint64_t length, void *ctx) { return on_range(static_cast<RangeWalk *>(ctx), length, 0); }
const qor_mdtree_enum_ops kRangeOps = {on_mapped, on_unmapped, nullptr};

int qor_block_ioctl_sector_ranges(qor_device *d, uint32_t code, void *arg) {
  qor_range_query_header h;
  int rc = copy_in(&h, arg, sizeof h);
  if (rc) return rc;
  if (h.count < 1 || h.count > QOR_RANGE_QUERY_MAX_ENTRIES) return -EINVAL;
  if (!(h.flags & (QOR_RANGE_UNMAPPED | QOR_RANGE_MAPPED))) return -EINVAL;
  if (h.rewind) {
    // The code's record (header and first entry) goes back as it came,
    // with the cursor at the start.
    uint8_t rec[0x48];
    static_assert(sizeof rec >= sizeof h, "the code's record holds the header");
    rc = copy_in(rec, arg, ioc_size(code));
    if (rc) return rc;
    h.cursor = h.start;
    h.left = h.length;
    kqor_memcpy(rec, &h, sizeof h);
    return copy_out(arg, rec, ioc_size(code));
  }
  // At the limit of 100 entries this is 48 + 100 * 24 = 2448 bytes, so the sum cannot overflow 32
  // bits.
  const uint32_t bytes = QOR_RANGE_QUERY_HEADER_BYTES + h.count * QOR_RANGE_QUERY_ENTRY_BYTES;
  uint8_t *rec = static_cast<uint8_t *>(kqor_malloc(bytes));
  if (!rec) return -ENOMEM;
  kqor_memset(rec, 0, bytes);
  rc = copy_in(rec, arg, bytes);
  if (rc == 0) {
    RangeWalk w{reinterpret_cast<qor_range_query_header *>(rec),
                reinterpret_cast<qor_range_query_entry *>(rec + QOR_RANGE_QUERY_HEADER_BYTES), 0};
    // An output field: whatever the caller left there is dropped, so entries start at index 0 on
    // each call.
    w.h->filled = 0;
    // The range must stay in the user's space and not wrap.
    if (w.h->left && !qor_discard_range_valid(d, w.h->cursor, w.h->left)) rc = -EINVAL;
    if (rc == 0 && w.h->left) {
      rc = d->md ? qor_mdtree_enumerate(d->md, w.h->cursor, w.h->left, &kRangeOps, &w, QOR_MDTREE_ENUM_MERGE)
                 : -ENXIO;
      // The callbacks return -EAGAIN to stop once the entries are full, so it counts as success
      // and the record is still copied out.
      if (rc == -EAGAIN || rc == -ENOENT) rc = 0;
    }
    if (rc == 0) rc = copy_out(arg, rec, bytes);
  }
  kqor_free(rec, bytes);
  return rc;
}

typedef int (*block_ioctl_fn)(qor_device *, uint32_t, void *);
struct block_ioctl_row {
  uint32_t code;
  block_ioctl_fn handler;
};
// The header expands the same .def into the code constants; here a row keeps its code and handler
// and drops the symbol, so a new ioctl needs one row there and a handler above.
#define QOR_BLOCK_IOCTL(symbol, code, handler) {code, handler},
const block_ioctl_row kBlockIoctls[] = {
#include "kernel/core/bio/qor_block_ioctl.def"
};

}  // namespace

int qor_ioctl(qor_device *d, uint32_t code, void *arg) {
  for (const block_ioctl_row &row : kBlockIoctls)
    if (row.code == code) return row.handler(d, code, arg);
  return -ENOTTY;
}
