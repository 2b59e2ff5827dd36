// Writes: checks, write modes, the reservation, the append and its
// recording at completion.
#include <cerrno>

#include "kernel/brellan/engine/brellan_engine.h"
#include "kernel/brellan/engine/brellan_queue.h"
#include "kernel/brellan/engine/brellan_sync.h"
#include "kernel/core/bio/qor_bio_handlers.h"
#include "kernel/core/device/qor_device.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/kqor_strerror.h"
#include "kernel/port/shim/kqor_time.h"

namespace {

constexpr uint64_t kMetaLba = 0xfffffeffffffffull;
constexpr uint64_t kCacheHighLba = 0xffffffffffffull;

uint32_t sector_size(const qor_device *d) { return d->log.sector_size ? d->log.sector_size : 512; }

void write_request_done(brellan_request *head, brellan_link *, uint64_t) {
  auto *w = static_cast<qor_write_ctx *>(head->cb_context);
  kqor_bio *bio = w->bio;
  qor_device *d = bio->device;
  qor_bio_note_bad_size(bio, head);
  int status = head->chain_status;
  const uint64_t units = w->txn.units;
  if (status == 0) {
    int rc = qor_txn_complete_write_request(&d->write_target, &w->txn, brellan_addr_eb(head->addr),
                                            brellan_addr_offset(head->addr));
    if (rc < 0) {
      kqor_print(KQOR_ERR_PREFIX "%s: qor_txn_complete_write_request failed with error code %s: %s\n",
                 norwyn_request_get_bus_name(head), iqor_strerror_sym(rc), iqor_strerror(rc));
      status = rc;
    }
  } else {
    qor_inflight_remove(&d->log.inflight, &w->txn.inflight);
  }
  if (status >= -1030 && status <= -1024) status = -EIO;
  qor_log_space_release(&d->log, units, status == 0 ? units : 0);
  if (status == 0) {
    norwyn_spin_lock(&d->stats_lock);
    d->stats.bytes_written += bio->size;
    norwyn_spin_unlock(&d->stats_lock);
    // The landed write earns the groomer its share of the bandwidth.
    qor_log_agents_host_write_done(&d->log.agents, bio->size);
  }
  kqor_bio_complete(bio, status == 0 ? bio->size : 0, status);
}

}  // namespace

int qor_handle_write_bio(kqor_bio *bio) {
  qor_device *d = bio->device;
  const uint32_t ss = sector_size(d);
  const uint64_t lba = kqor_bio_lba(bio);
  const uint64_t count = bio->size / ss;
  const uint64_t now = norwyn_getmicrotime();
  if (count > kqor_bio_max_sectors(d)) {
    kqor_bio_complete(bio, 0, -E2BIG);
    return -E2BIG;
  }
  if ((__atomic_load_n(&d->flags, __ATOMIC_ACQUIRE) & (1u << QOR_DEVF_READ_ONLY)) ||
      d->write_mode == QOR_WRITE_MODE_READ_ONLY) {
    kqor_bio_complete(bio, 0, -EROFS);
    return -EROFS;
  }
  if (d->write_mode == QOR_WRITE_MODE_REDUCED) {
    if (!(bio->flags & KQOR_BIO_NOWAIT)) {
      kqor_msleep(1);
    } else if (now - d->last_reduced_write_us < 1000) {
      bio->status = -EBUSY;
      return -EBUSY;
    }
    d->last_reduced_write_us = now;
  }
  // A size that is not whole sectors would leave bytes unwritten while the
  // bio reported them written.
  if (count > KQOR_BIO_MAX_SECTORS || bio->size % ss) {
    kqor_print(KQOR_ERR_PREFIX "%s: Invalid request size: %lu\n", d->name, (unsigned long)count);
    kqor_bio_complete(bio, 0, -EINVAL);
    return -EINVAL;
  }
  qor_write_ctx *w = &kqor_bio_area_of(bio)->u.write;
  w->bio = bio;
  int rc = qor_log_space_reserve_request(&w->txn, &d->log, lba, count, (bio->flags & KQOR_BIO_NOWAIT) ? 0 : 1);
  if (rc == -ENOSPC) {
    bio->status = -ENOSPC;
    return -ENOSPC;
  }
  if (rc) {
    kqor_bio_complete(bio, 0, -EIO);
    return -EIO;
  }
  if (d->format.cache_format)
    w->cache_code = (bio->flags & KQOR_BIO_CACHE_BYPASS) ? 0 : lba > kCacheHighLba ? 4 : 9;
  else
    w->cache_code = 0;

  brellan_request *r = qor_bio_reset_request(bio);
  // Forced unit access on a card that loses its write buffer at a power
  // cut goes out ordered; everything else is untracked.
  const bool ordered = (bio->flags & KQOR_BIO_FUA) && !brellan_sync_powercut_flush_enabled(d->engine);
  brellan_request_init_append(r, ordered ? 1u : BRELLAN_SYNC_CLASS_NONE);
  const qor_log_layout *ly = &d->log.lebs.layout;
  brellan_packet_format fmt{ly->opener_area, ly->footer_area, ss, ly->unit_size};
  brellan_request_set_packets(r, &fmt, lba > kMetaLba ? 0xA0 : 0x90, uint32_t(count), lba);
  rc = qor_bio_map_slice(bio, r, 0, uint32_t(bio->size));
  if (rc) {
    qor_log_space_release(&d->log, count, 0);
    kqor_bio_complete(bio, 0, rc);
    return rc;
  }
  r->callback = write_request_done;
  r->cb_context = w;
  // Host activity for the groomer's idle measurement.
  qor_log_agents_host_io(&d->log.agents, bio->size);
  // Entered and submitted as one step against the groomer's check and
  // copy of the same sectors (see qor_inflight.h).
  qor_inflight_submit_enter(&d->log.inflight);
  qor_txn_inflight_enter(&w->txn);
  (void)brellan_submit_or_hold_request(r);  // a refused request still completes with its error
  qor_inflight_submit_leave(&d->log.inflight);
  return 0;
}
