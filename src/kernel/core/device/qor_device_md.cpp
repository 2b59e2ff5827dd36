// The device's metadata tree at attach and detach; see qor_device_md.h.
#include <cerrno>
#include <cstring>

#include "kernel/core/device/qor_device_attach.h"
#include "kernel/core/device/qor_device_internal.h"
#include "kernel/core/device/qor_device_md.h"
#include "kernel/core/device/qor_device_vbm.h"
#include "kernel/brellan/card/brellan_card.h"
#include "kernel/brellan/engine/brellan_sync_ops.h"
#include "kernel/brellan/lebmap/brellan_lebmap.h"
#include "kernel/log/checkpoint/qor_checkpoint.h"
#include "kernel/log/rescan/qor_rescan.h"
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

// Puts the append point at the end of the log's newest EB: the first
// write then opens a fresh EB behind everything the log holds, so nothing
// after the format stamp, the checkpoint or the last packet found is ever
// written over.
int place_append_point(void *ctx, int recovered, uint16_t eb, uint32_t *size_out) {
  qor_device *d = static_cast<qor_device *>(ctx);
  qor_log *log = &d->log;
  const char *bus = qor_device_get_bus_name(d);
  const uint32_t size = d->rows ? d->rows[eb].usable_bytes : uint32_t(log->channel.geo.eb_bytes);
  *size_out = size;
  if (recovered) kqor_info("%s: setting recovered append point %d+%d\n", bus, int(eb), int(size));
  int rc = qor_log_set_append_point(log, qor_log_media_pos(eb, 0, size));
  if (rc) kqor_err("%s: cannot set the append point to %d+%d (%d)\n", bus, int(eb), int(size), rc);
  return rc;
}

// The erase a reclaim began and power cut short, done again. The erase
// note that began it carries the EB's plane masks as they were then: they
// go back into the LEB map's record first (the erase runs over the pads
// the EB had), and once erased the EB's record is as after any erase: its
// header flag cleared, its error statistics reset. An EB whose opening was
// cut short comes without a note.
int reerase(void *ctx, uint16_t eb, const qor_erase_note *note) {
  qor_device *d = static_cast<qor_device *>(ctx);
  if (!d->engine) return -ENODEV;
  brellan_lebmap *m = d->pipeline ? d->pipeline->lebmap : nullptr;
  if (m && note && note->with_map) brellan_lebmap_restore_plane_masks(m, eb, note->bank_values);
  const int rc = brellan_sync_erase_block(d->engine, eb, nullptr, 0);
  if (m) brellan_lebmap_eb_reerased(m, eb);
  return rc;
}

// The client goes to SCANNING_DATA in one step, so a detach's ABORT_ATTACH
// set meanwhile is never overwritten.
int client_to_scanning(void *ctx) {
  qor_device *d = static_cast<qor_device *>(ctx);
  if (qor_transition_state(&d->pipeline->client_state, QOR_CLIENT_SCANNING_DATA, 2, QOR_CLIENT_ATTACHING,
                           QOR_CLIENT_SCANNING_METADATA) == 1)
    return 0;
  return qor_state_value(&d->pipeline->client_state) == QOR_CLIENT_ABORT_ATTACH ? -EINTR : -EINVAL;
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

static_assert(QOR_RESCAN_FORCE == QOR_ATTACH_FORCE_RESCAN && QOR_RESCAN_REFUSE == QOR_ATTACH_NO_SCAN &&
                  QOR_RESCAN_NO_CACHE == QOR_ATTACH_NO_CACHE_SCAN,
              "the rescan takes the attach's flag values");

int qor_device_rescan(qor_device *d, uint32_t flags) {
  qor_log *log = &d->log;
  if (!qor_log_move(log, QOR_LOG_SCANNING)) return -EINVAL;
  qor_log_page_source src;
  qor_device_page_source(d->pipeline, &src);
  qor_rescan_target t{};
  t.log = log;
  t.md = d->md;
  t.pages = &src;
  t.name = qor_device_get_bus_name(d);
  t.flags = flags & (QOR_RESCAN_FORCE | QOR_RESCAN_REFUSE | QOR_RESCAN_NO_CACHE);
  t.rmap_limit_mib = rmap_memory_limit_MiB;
  t.rsort_limit_mib = rsort_memory_limit_MiB;
  t.sector_count = d->format.sector_count;
  t.sparse_format = d->format.sparse_format;
  t.reerase = reerase;
  t.place_append_point = place_append_point;
  t.client_to_scanning = client_to_scanning;
  t.vbm = qor_device_vbm_of(d);
  t.ctx = d;
  const int rc = qor_rescan_log(&t);
  if (rc == 0 && t.from_checkpoint)
    kqor_set_bit(QOR_DEVF_MD_FROM_CKPT, &d->flags);
  else
    kqor_clear_bit(QOR_DEVF_MD_FROM_CKPT, &d->flags);
  return rc;
}

int qor_device_write_checkpoint(qor_device *d) { return qor_log_write_checkpoint(&d->log, d->md, d->name); }
