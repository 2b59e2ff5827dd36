// The device's metadata tree at attach and detach; see qor_device_md.h.
#include <cerrno>
#include <cstring>

#include "kernel/core/device/qor_device_attach.h"
#include "kernel/core/device/qor_device_internal.h"
#include "kernel/core/device/qor_device_md.h"
#include "kernel/log/checkpoint/qor_checkpoint.h"
#include "kernel/log/extent/qor_log_extent.h"
#include "kernel/log/entry/qor_log_entry.h"
#include "kernel/log/leb/qor_leb.h"
#include "kernel/log/object/qor_log_object.h"
#include "kernel/log/object/qor_log_state.h"
#include "kernel/port/shim/kqor_config.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/vmalloc_esx.h"
#include "kernel/port/util/kqor_state.h"
#include "kernel/qor-lrbtree/qor_mdtree.h"

namespace {

// Kinds of log end (qor_log_find_last_entry).
constexpr uint32_t kEndsWithNothing = 0, kEndsWithCheckpoint = 2, kEndsWithFormatStamp = 5;

int last_entry(qor_device *d, uint32_t *opcode, uint32_t *kind) {
  auto *reader = static_cast<qor_log_file *>(kqor_vmalloc(sizeof(qor_log_file)));
  if (!reader) return -ENOMEM;
  std::memset(static_cast<void *>(reader), 0, sizeof *reader);
  qor_log_page_source src;
  qor_device_page_source(d->pipeline, &src);
  int rc = qor_log_file_create(reader, &d->log.lebs, &src);
  if (rc == 0) {
    uint64_t position = 0;
    uint8_t record[48];
    rc = qor_log_find_last_entry(reader, &position, record, opcode, kind);
    qor_log_file_destroy(reader);
  }
  kqor_vfree(reader, sizeof *reader);
  return rc;
}

// Puts the append point at the end of the log's newest EB: the first
// write then opens a fresh EB behind everything the log holds, so nothing
// after the format stamp or the checkpoint is ever written over.
int place_append_point(qor_device *d, bool recovered) {
  qor_log *log = &d->log;
  const char *bus = qor_device_get_bus_name(d);
  const uint16_t eb = log->lebs.tail;
  if (eb == QOR_LEB_NONE) {
    kqor_err("%s: the log holds no erase block to append after\n", bus);
    return -EIO;
  }
  const uint32_t size = d->rows ? d->rows[eb].usable_bytes : uint32_t(log->channel.geo.eb_bytes);
  if (recovered) kqor_info("%s: setting recovered append point %d+%d\n", bus, int(eb), int(size));
  int rc = qor_log_set_append_point(log, qor_log_media_pos(eb, 0, size));
  if (rc) {
    kqor_err("%s: cannot set the append point to %d+%d (%d)\n", bus, int(eb), int(size), rc);
    return rc;
  }
  if (!recovered)
    kqor_info("%s: Successfully reattached after fresh format.  (AP: %d+%d)\n", bus, int(eb), int(size));
  return 0;
}

}  // namespace

int qor_log_metadata_setup(qor_device *d) {
  qor_log *log = &d->log;
  const char *bus = qor_device_get_bus_name(d);
  log->mblk.may_wait = 1;
  const uint32_t s = log->info.sector_size ? log->info.sector_size : 512;
  const uint64_t packets_per_eb = log->channel.geo.eb_bytes / (s + 8);
  const uint64_t packets = packets_per_eb * log->channel.geo.eb_count;
  uint64_t lba_limit, extents;
  if (log->info.cache_format || log->info.sparse_format) {
    lba_limit = 1ull << 48;
    extents = packets;
  } else {
    lba_limit = log->info.capacity_sectors;
    extents = packets < log->info.capacity_sectors ? packets : log->info.capacity_sectors + log->info.pps_sectors;
  }
  const uint64_t hint = expected_io_size > 0 ? uint64_t(expected_io_size) / s : 1;
  const uint64_t block_limit = uint64_t(preallocate_mb > 0 ? preallocate_mb : 0) * (1ull << 20) / 4104;
  uint64_t fixed = 0, index = 0, leaves = 0;
  const uint64_t bytes =
      qor_mdtree_estimate_blocks(extents, lba_limit, 100, hint ? hint : 1, block_limit, &fixed, &index, &leaves);
  // Metadata blocks are preallocated only for a device in preallocation
  // mode, which no attach of this driver sets; the estimate is reported.
  (void)bytes;
  int rc = qor_mdtree_create(&d->md, log, extents, lba_limit);
  if (rc) {
    kqor_err("%s: mdtree initialization failed\n", bus);
    d->md = nullptr;
    return rc;
  }
  qor_mdtree_set_release(d->md, qor_log_release_extent, log);
  return 0;
}

int qor_device_md_fresh(qor_device *d) {
  int rc = qor_mdtree_attach_roots(d->md);
  if (rc) kqor_err("%s: cannot set up the empty metadata tree (%d)\n", qor_device_get_bus_name(d), rc);
  return rc;
}

int qor_device_rescan(qor_device *d, uint32_t flags) {
  qor_log *log = &d->log;
  const char *bus = qor_device_get_bus_name(d);
  if (!qor_log_move(log, QOR_LOG_SCANNING)) return -EINVAL;
  // How the log ends: nothing after the format (or its stamp) is a
  // freshly formatted log, whose trees are the empty ones just made.
  uint32_t opcode = 0xFF, kind = 0;
  int rc = last_entry(d, &opcode, &kind);
  if (rc == -ENOENT || (rc == 0 && (kind == kEndsWithNothing || kind == kEndsWithFormatStamp))) {
    rc = qor_device_md_fresh(d);
    return rc ? rc : place_append_point(d, false);
  }
  if (rc) return rc;
  if (!(flags & QOR_ATTACH_FORCE_RESCAN)) {
    rc = kind == kEndsWithCheckpoint ? qor_log_load_checkpoint(log, d->md, d->name) : -ENOENT;
    if (rc == 0) {
      rc = place_append_point(d, true);
      if (rc) return rc;
      kqor_set_bit(QOR_DEVF_MD_FROM_CKPT, &d->flags);
      return 0;
    }
    if (rc != -ENOENT) return rc;
  }
  if ((flags & QOR_ATTACH_NO_CACHE_SCAN) && log->info.cache_format) {
    kqor_info("%s: Auto attach is disabled for cache formatted devices (auto_attach_cache = 0). Rebinding will be "
              "necessary to reestablish this cache instance.\n",
              bus);
    return -EAGAIN;
  }
  kqor_err("%s: log scan needed to attach; not available\n", bus);
  return -EAGAIN;
}

int qor_device_write_checkpoint(qor_device *d) { return qor_log_write_checkpoint(&d->log, d->md, d->name); }
