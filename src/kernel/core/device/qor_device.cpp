// Creation and attach of the storage device, the device list, the block
// layer's module start and stop; see qor_device_attach.h.
#include <cerrno>
#include <cstring>

#include "kernel/brellan/card/brellan_attach.h"
#include "kernel/brellan/card/brellan_card.h"
#include "kernel/brellan/card/brellan_card_eq.h"
#include "kernel/brellan/card/brellan_format.h"
#include "kernel/brellan/card/brellan_hw.h"
#include "kernel/brellan/monitor/qor_nv_data.h"
#include "kernel/core/blockfile/qor_blk_file.h"
#include "kernel/agents/loginfo/qor_log_info_nodes.h"
#include "kernel/core/device/qor_device_ambryl.h"
#include "kernel/core/device/qor_device_agents.h"
#include "kernel/core/device/qor_device_vbm.h"
#include "kernel/core/device/qor_device_attach.h"
#include "kernel/core/device/qor_device_detach.h"
#include "kernel/core/device/qor_device_md.h"
#include "kernel/core/device/qor_device_internal.h"
#include "kernel/core/device/qor_device_scsi.h"
#include "kernel/core/device/qor_device_store.h"
#include "kernel/core/scsi/kqor_scsi_iface.h"
#include "kernel/log/bitmap/qor_log_vbm.h"
#include "kernel/core/atomic/qor_atomic_record.h"
#include "kernel/core/device/qor_device_append.h"
#include "kernel/log/passnote/qor_pass_notes.h"
#include "kernel/log/enumrange/qor_enum_ranges.h"
#include "kernel/core/qor_nand_dev.h"
#include "kernel/log/leb/qor_eb_headers.h"
#include "kernel/log/leb/qor_leb.h"
#include "kernel/log/object/qor_log_object.h"
#include "kernel/log/object/qor_log_state.h"
#include "kernel/port/shim/kqor_config.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/kqor_mem.h"
#include "kernel/port/shim/kqor_strerror.h"
#include "kernel/port/shim/vmalloc_esx.h"
#include "kernel/port/util/kqor_string.h"
#include "kernel/qor-lrbtree/qor_lrbtree.h"
#include "kernel/qor-lrbtree/qor_mdtree.h"

struct qor_device qor_device_list;

namespace {

// Card management's automatic attach body before the device layer starts
// (constant-initialised there, so read safely here).
int (*const card_attach_body)(norwyn_nand_device *) = qor_auto_attach_body;

// The storage units' accounting: there is no registry yet.
int no_storage_units(void *, uint64_t, int64_t) { return -ENXIO; }

// One description slot: a pipeline carries one data log.
constexpr uint32_t kLogSlots = 1;

void list_init() {
  qor_device_list.next = &qor_device_list;
  qor_device_list.prev = &qor_device_list;
}

void list_add(qor_device *d) {
  norwyn_spin_lock(&qor_attach_lk);
  if (qor_device_list.next == nullptr) list_init();
  d->next = qor_device_list.next;
  d->prev = &qor_device_list;
  qor_device_list.next->prev = d;
  qor_device_list.next = d;
  norwyn_spin_unlock(&qor_attach_lk);
}

const char *bus_name_of(brellan_pipeline *pl) { return pl && pl->dev ? brellan_dev_name(pl->dev) : BRELLAN_NO_NAME; }

void set_client_state(brellan_pipeline *pl, int32_t state) { qor_transition_state(&pl->client_state, state, 0); }

// The pipeline's own client state stands behind the channel's client slots,
// so the control plane, the format and the log see one value.
int32_t pipe_client_state(void *pipe) {
  auto *p = static_cast<brellan_log_pipe *>(pipe);
  qor_device *d = reinterpret_cast<qor_device *>(reinterpret_cast<uint8_t *>(p) - offsetof(qor_device, lpipe));
  return qor_state_value(&d->pipeline->client_state);
}
void pipe_set_client_state(void *pipe, int32_t state) {
  auto *p = static_cast<brellan_log_pipe *>(pipe);
  qor_device *d = reinterpret_cast<qor_device *>(reinterpret_cast<uint8_t *>(p) - offsetof(qor_device, lpipe));
  set_client_state(d->pipeline, state);
}

// Reads of the log's own EBs (the checkpoint's walks use them).
int pipe_read_eb(void *pipe, uint16_t eb, uint32_t offset, void *buf, uint32_t len) {
  auto *p = static_cast<brellan_log_pipe *>(pipe);
  qor_device *d = reinterpret_cast<qor_device *>(reinterpret_cast<uint8_t *>(p) - offsetof(qor_device, lpipe));
  return qor_device_read_eb(d->pipeline, eb, offset, buf, len);
}

// The log's channel over the pipeline: geometry from the request engine,
// the pipeline's side from a log pipe over its engine and LEB map.
int build_channel(qor_device *d, uint32_t sector_size, const qor_log_info *info) {
  brellan_pipeline *pl = d->pipeline;
  qor_log_channel *ch = &d->channel;
  qor_device_channel_geometry(pl, &ch->geo);
  qor_log_layout layout;
  const uint32_t sector = sector_size ? sector_size : ch->geo.default_sector_size;
  int rc = qor_log_layout_init(&layout, ch->geo.eb_bytes, ch->geo.ecc_chunk, sector, info ? info->fast_rescan : 0,
                               info ? info->cache_format : 0);
  if (rc) return rc;
  brellan_packet_format f{layout.opener_area, layout.footer_area, layout.sector_size, layout.unit_size};
  // Class 3: records go in the order the log queues them.
  rc = brellan_log_pipe_init(&d->lpipe, &pl->reqs, pl->lebmap, &f, 3);
  if (rc) return rc;
  const brellan_log_pipe_card card{pl, brellan_card_eq_reset, qor_nv_data_log_opener};
  brellan_log_pipe_set_card(&d->lpipe, &card);
  d->pipe_up = 1;
  d->pipe_ops = *brellan_log_pipe_ops(&d->lpipe);
  d->pipe_ops.client_state = pipe_client_state;
  d->pipe_ops.set_client_state = pipe_set_client_state;
  if (d->pipe_ops.read_eb == nullptr) d->pipe_ops.read_eb = pipe_read_eb;
  ch->pipe = &d->lpipe;
  ch->ops = &d->pipe_ops;
  return 0;
}

int read_headers(qor_device *d, qor_log_info *slots, uint8_t *unsupported) {
  brellan_pipeline *pl = d->pipeline;
  int rc = qor_device_build_rows(pl, &d->rows, &d->row_count);
  if (rc) return rc;
  qor_log_pipe_geometry geo{};
  qor_device_channel_geometry(pl, &geo);
  qor_log_layout layout;
  rc = qor_log_layout_init(&layout, geo.eb_bytes, geo.ecc_chunk, geo.default_sector_size, 0, 0);
  if (rc) return rc;
  d->lebs = static_cast<qor_log_lebs *>(kqor_vmalloc(sizeof(qor_log_lebs)));
  if (!d->lebs) return -ENOMEM;
  std::memset(d->lebs, 0, sizeof *d->lebs);
  rc = qor_log_lebs_init(d->lebs, nullptr, geo.name, &layout, nullptr, d->rows, d->row_count, qor_device_eb_usable, pl);
  if (rc) {
    kqor_vfree(d->lebs, sizeof *d->lebs);
    d->lebs = nullptr;
    return rc;
  }
  qor_eb_opener_source src{qor_device_eb_usable, qor_device_read_opener, pl};
  return qor_log_read_eb_headers(d->lebs, &src, slots, kLogSlots, unsupported);
}

void free_headers(qor_device *d) {
  if (d->lebs) {
    qor_log_lebs_destroy(d->lebs);
    kqor_vfree(d->lebs, sizeof *d->lebs);
    d->lebs = nullptr;
  }
  qor_device_free_rows(d->rows, d->row_count);
  d->rows = nullptr;
  d->row_count = 0;
}

// The records read from the openers become the log's.
void adopt_headers(qor_device *d) {
  qor_log_lebs *to = &d->log.lebs;
  for (uint32_t e = 0; e < d->lebs->eb_span && e < to->eb_span; e++) {
    qor_leb_record *t = &to->lebs[e];
    const qor_leb_record *f = &d->lebs->lebs[e];
    t->func_state = f->func_state;
    t->proc_state = f->proc_state;
    t->sequence = f->sequence;
    t->format_number = f->format_number;
    t->format_version = f->format_version;
  }
}

// The attach clean-up after the data log exists: the device fails, the
// groomer and its selector stop, the log stops and goes. The scanner,
// destager, read defrag, block files, storage-unit registry and parameter
// store are not started by this attach, so there is nothing of them to
// stop.
void unwind_log(qor_device *d, bool fail_log) {
  qor_device_agents_stop(d);
  qor_device_vbm_destroy(d);
  // The attach unwinds itself: its own log failure calls no owner back.
  qor_log_set_callbacks(&d->log, nullptr);
  if (fail_log) qor_log_fail(&d->log, QOR_LOG_FAIL_APPEND_EB_STATE, 0, 0);
  qor_transition_state(&d->state, QOR_DEV_UNRECOVERABLE_ERROR, 0);
  qor_log_move(&d->log, QOR_LOG_AGENTS_QUIESCING);
  qor_log_move(&d->log, QOR_LOG_AGENTS_STOPPED);
  if (d->md) qor_mdtree_destroy(&d->md);
  d->md = nullptr;
  if (d->log.lebs.vbm) qor_log_vbm_destroy(&d->log.lebs);
  qor_log_destroy(&d->log);
  d->created = 0;
}

// The pipeline's client is let go: no device, log, kind or name.
void release_pipeline(qor_device *d) {
  brellan_pipeline *pl = d->pipeline;
  norwyn_mutex_lock(&pl->coarse_lock);
  pl->log = nullptr;
  pl->client_ops = nullptr;
  pl->client_device = nullptr;
  pl->client_name = nullptr;
  pl->client_kind = QOR_CLIENT_KIND_NONE;
  pl->name = nullptr;
  if (pl->dev && pl->dev->data_log == &d->log) pl->dev->data_log = nullptr;
  __atomic_store_n(&pl->device, static_cast<qor_device *>(nullptr), __ATOMIC_RELEASE);
  pl->held = 0;
  if (pl->attach_count) pl->attach_count--;
  norwyn_mutex_unlock(&pl->coarse_lock);
}

void list_remove(qor_device *d) {
  norwyn_spin_lock(&qor_attach_lk);
  if (d->next) {
    d->next->prev = d->prev;
    d->prev->next = d->next;
  }
  d->next = d->prev = nullptr;
  norwyn_spin_unlock(&qor_attach_lk);
}

// The pipeline may carry a new device: no device, no log, no attach or
// format, client DETACHED; and no tool holds its channel lock.
// Call under the pipeline's mutex.
bool has_client(brellan_pipeline *pl) {
  return __atomic_load_n(&pl->device, __ATOMIC_ACQUIRE) != nullptr || pl->log != nullptr ||
         pl->client_device != nullptr || pl->attach_count != 0 || pl->format_mark != 0 ||
         pl->client_kind != QOR_CLIENT_KIND_NONE || qor_state_value(&pl->client_state) != QOR_CLIENT_DETACHED;
}

int claim_pipeline(brellan_pipeline *pl, qor_device *d) {
  norwyn_mutex_lock(&pl->coarse_lock);
  int rc = 0;
  if (pl->channel_lock_count != 0) {
    kqor_err("%s: cannot attach -- channel already locked\n", bus_name_of(pl));
    rc = -EBUSY;
  } else if (has_client(pl)) {
    kqor_err("%s: cannot attach -- the pipeline already has a client\n", bus_name_of(pl));
    rc = -EBUSY;
  } else {
    pl->attach_count = 1;
    pl->held = 1;
    pl->client_kind = QOR_CLIENT_KIND_DEVICE;
    pl->client_device = d;
    __atomic_store_n(&pl->device, d, __ATOMIC_RELEASE);
    set_client_state(pl, QOR_CLIENT_ATTACHING);
  }
  norwyn_mutex_unlock(&pl->coarse_lock);
  return rc;
}

void free_device(qor_device *d) {
  // A queued detach after failure must not run on a freed device (the
  // work item itself never waits for itself).
  if (!__atomic_load_n(&d->in_fail_work, __ATOMIC_ACQUIRE)) norwyn_cancel_work_sync(&d->fail_work);
  norwyn_destroy_work(&d->fail_work);
  kqor_vfree(d, sizeof *d);
}

}  // namespace

uint32_t qor_device_count(void) {
  uint32_t n = 0;
  norwyn_spin_lock(&qor_attach_lk);
  if (qor_device_list.next)
    for (qor_device *d = qor_device_list.next; d != &qor_device_list; d = d->next) n++;
  norwyn_spin_unlock(&qor_attach_lk);
  return n;
}

const char *qor_device_get_bus_name(const qor_device *d) {
  if (!d || !d->pipeline || !d->pipeline->dev) return BRELLAN_NO_NAME;
  return brellan_dev_name(d->pipeline->dev);
}

uint8_t qor_device_ptrim_available(const qor_device *d) { return d ? d->format.persistent_trim : 0; }

void qor_device_set_name(qor_device *d, const char *name) {
  std::strncpy(d->name, name, sizeof d->name - 1);
  d->name[sizeof d->name - 1] = 0;
  if (d->pipeline) {
    d->pipeline->name = d->name;
    d->pipeline->client_name = d->name;
  }
}

uint64_t qor_device_md_cache_bytes(const qor_device *d) {
  return d && d->created ? uint64_t(d->log.mblk.count) * 4096u : 0;
}

uint64_t qor_device_user_sectors(const qor_device *d) {
  if (d->format.cache_format || d->format.sparse_format) return 1ull << 48;
  return d->format.sector_count;
}

void kqor_set_dev_state_running(qor_device *d) {
  int32_t old = qor_state_value(&d->state);
  if (qor_transition_state(&d->state, QOR_DEV_RUNNING, 1, QOR_DEV_ATTACHING) != 1)
    kqor_err("%s: unable to set block device state to running. (original state %d)\n", d->name, int(old));
}

void kqor_set_dev_state_quiescing(qor_device *d) {
  int32_t old = qor_state_value(&d->state);
  if (qor_transition_state(&d->state, QOR_DEV_QUIESCING_BDEV, 1, QOR_DEV_RUNNING) != 1 &&
      old != QOR_DEV_UNRECOVERABLE_ERROR)
    kqor_err("%s: unable to set block device state to quiescing. (original state %d)\n", d->name, int(old));
}

int qor_device_attach(qor_device *d, uint32_t flags) {
  brellan_pipeline *pl = d->pipeline;
  norwyn_nand_device *nd = pl->dev;
  const char *bus = qor_device_get_bus_name(d);
  if (qor_transition_state(&d->state, QOR_DEV_ATTACHING, 1, QOR_DEV_STARTING) != 1) return -EINVAL;
  nd->last_attach_result = 0;
  int rc = 0;
  bool log_made = false, fail_log = false;
  qor_log_info slot{};
  uint8_t unsupported = 0;

  if (d->index > QOR_DEVICE_MAX_INDEX) {
    kqor_err("%s: invalid device index %u.\n", bus, d->index);
    rc = -EBUSY;
    goto out;
  }
  {
    char name[32];
    kqor_snprintf(name, sizeof name, "qorhvl%u", d->index);
    qor_device_set_name(d, name);
  }
  rc = read_headers(d, &slot, &unsupported);
  if (rc) goto out;
  if (unsupported) pl->unsupported_format = 1;
  if (pl->invalid_format || unsupported) {
    kqor_err("%s: Device format invalid (unsupported features or interrupted format). Please reformat.\n", bus);
    rc = -EINVAL;
    goto out;
  }
  if (slot.log_id == 0) {
    if (qor_state_value(&pl->channel_state) == NORWYN_CHANNEL_BAD)
      kqor_err("%s: Attempt to attach Norwyn device in a hardware failure state.\n", bus);
    else
      kqor_err("%s: Attempt to attach uninitialized Norwyn device.  Please run qor-format.\n", bus);
    rc = -EINVAL;
    goto out;
  }
  kqor_info("%s: sector_size=%u\n", bus, slot.sector_size);
  if (slot.sector_size != 512) {
    kqor_err("%s: *** Unable to attach device formatted with %d byte sectors.\n", bus, int(slot.sector_size));
    kqor_err("%s: *** Please reformat this device with supported sector size instead.\n", bus);
    rc = -EIO;
    goto out;
  }
  {
    norwyn_ioctl_capacity_t cap{};
    cap.sector_size = slot.sector_size;
    if (brellan_format_capacity(pl, &cap) != 0) {
      kqor_err("%s: *** Unable to attach, invalid geometry limits.\n", bus);
      rc = -EINVAL;
      goto out;
    }
    if (slot.capacity_sectors * slot.sector_size > cap.max_format_bytes) {
      kqor_err("%s: Unable to attach, formatted too big for OS limit of %lu bytes\n", bus,
               static_cast<unsigned long>(cap.max_format_bytes));
      rc = -EFBIG;
      goto out;
    }
  }
  d->format.sector_size = slot.sector_size;
  d->format.sector_count = slot.capacity_sectors;
  d->format.cache_format = slot.cache_format;
  d->format.sparse_format = slot.sparse_format;
  d->format.persistent_trim = slot.persistent_trim;
  d->format.atomic_writes = slot.atomic_writes;
  std::memcpy(d->format.volume_id, slot.volume_id, 16);
  if (auto_attach_cache == 0) flags |= QOR_ATTACH_NO_CACHE_SCAN;
  d->attach_flags = flags;

  rc = build_channel(d, slot.sector_size, &slot);
  if (rc) goto out;
  rc = qor_log_create(&d->log, "data", &d->channel, d->rows, &slot, d);
  if (rc) goto out;
  log_made = true;
  d->created = 1;
  d->log.memstat = &nd->memstat;
  pl->log = &d->log;
  nd->data_log = &d->log;
  // What the block front end reads: the request engine its bios take
  // requests from, the write counters handed to the log and what a
  // completed write is recorded into (no storage units, no caching product).
  d->engine = &pl->reqs;
  qor_write_account_init(&d->account);
  d->account.write_mode = d->write_mode;
  qor_log_set_write_account(&d->log, &d->account);
  d->write_target.vsu_account = no_storage_units;
  rc = qor_log_metadata_setup(d);
  if (rc) {
    fail_log = true;
    goto out;
  }
  adopt_headers(d);
  rc = qor_log_attach_relink(&d->log);
  if (rc) goto out;
  // The bitmap records on media of a log with persistent trim.
  rc = qor_device_vbm_setup(d);
  if (rc) goto out;
  // No scanner or scan selector exists yet: nothing to start before the
  // rescan.
  d->log.progress_done = 0;
  d->log.progress_total = d->log.lebs.leb_count;
  rc = qor_device_rescan(d, flags);
  if (rc) goto out;
  qor_log_set_callbacks(&d->log, &qor_device_log_owner_ops);
  d->write_target.md = d->md;
  // Writes mark their packets valid: a log whose checkpoint brought no
  // validity bitmap (a fresh format) starts with an empty one.
  if (!d->log.lebs.vbm) {
    rc = qor_log_vbm_create(&d->log.lebs);
    if (rc) {
      fail_log = true;
      goto out;
    }
  }
  rc = qor_log_attach_link_erased(&d->log);
  if (rc) {
    fail_log = true;
    goto out;
  }
  rc = qor_device_vbm_after_scan(d, kqor_test_bit(QOR_DEVF_MD_FROM_CKPT, &d->flags));
  if (rc) {
    fail_log = true;
    goto out;
  }
  // Pages the rescan passed over get their notes before anything else is
  // written: data after them in newer EBs must never come without one.
  rc = qor_log_write_pass_notes(&d->log, qor_device_append_prepare, qor_device_append_submit, d);
  if (rc) {
    fail_log = true;
    goto out;
  }
  // A partial atomic write the rescan found is discarded for good: its
  // record goes to the log before anything else is written.
  rc = qor_atomic_write_discard_record(d);
  if (rc) {
    kqor_err("%s: Failed to discard partial atomic write during shutdown recovery.\n", bus);
    fail_log = true;
    goto out;
  }
  if (!qor_log_move(&d->log, QOR_LOG_RUNNING)) {
    rc = -EINVAL;
    fail_log = true;
    goto out;
  }
  // A detach that asked the attach to stop (ABORT_ATTACH) wins: the
  // attach unwinds instead of reporting ATTACHED.
  if (qor_transition_state(&pl->client_state, QOR_CLIENT_ATTACHED, 3, QOR_CLIENT_ATTACHING,
                           QOR_CLIENT_SCANNING_METADATA, QOR_CLIENT_SCANNING_DATA) != 1) {
    kqor_info("%s: attach aborted\n", bus);
    rc = -EINTR;
    fail_log = true;
    goto out;
  }
  // The parameter store, then (cache format) the storage units, then the
  // block files, then the groomer and its selector. The destager is not
  // started here yet (its owner does not exist).
  rc = qor_device_store_attach(d);
  if (rc) {
    fail_log = true;
    goto out;
  }
  rc = qor_blk_file_init(d);
  if (rc) {
    kqor_err("%s: Failed to init the qor_blk_file utility\n", bus);
    fail_log = true;
    goto out;
  }
  rc = qor_device_agents_start(d);
  if (rc) {
    kqor_err("%s: unable to start the groomer (%d)\n", bus, rc);
    fail_log = true;
    goto out;
  }
  rc = qor_device_vbm_start(d);
  if (rc) {
    kqor_err("%s: unable to start the bitmap writer (%d)\n", bus, rc);
    fail_log = true;
    goto out;
  }
  {
    const uint64_t sectors = qor_device_user_sectors(d);
    kqor_info("%s: Creating device of size %lu bytes with %lu sectors of %d bytes (%lu mapped).\n", bus,
              static_cast<unsigned long>(sectors * d->format.sector_size), static_cast<unsigned long>(sectors),
              int(d->format.sector_size), static_cast<unsigned long>(qor_mdtree_mapped_sectors(d->md)));
  }
  if (d->expose) {
    qor_device_set_write_mode(d, (flags & QOR_ATTACH_READ_ONLY) ? QOR_WRITE_MODE_READ_ONLY : QOR_WRITE_MODE_NORMAL,
                              (flags & QOR_ATTACH_READ_ONLY) ? 1 : 0);
    d->account.write_mode = d->write_mode;
    // The SCSI logical unit: the device goes RUNNING with it. The log
    // information nodes do not exist yet.
    rc = qor_device_expose(d);
    if (rc) goto out;
  }
  kqor_info("%s: Attach succeeded.\n", bus);
  return 0;

out:
  qor_blk_file_fini(d);
  // A step refused because a detach asked the attach to stop (the client
  // state is ABORT_ATTACH, the checkpoint load refuses it) is the abort,
  // not a fault of the media: the caller hears -EINTR.
  if (rc && rc != -EINTR && qor_state_value(&pl->client_state) == QOR_CLIENT_ABORT_ATTACH) {
    kqor_info("%s: attach aborted\n", bus);
    rc = -EINTR;
  }
  if (d->engine) {
    qor_write_account_destroy(&d->account);
    d->engine = nullptr;
  }
  // The store and the units go before the log; nothing is written back.
  qor_device_store_detach(d, 0);
  if (log_made) {
    pl->log = nullptr;
    if (nd->data_log == &d->log) nd->data_log = nullptr;
    unwind_log(d, fail_log);
  }
  if (d->pipe_up) brellan_log_pipe_destroy(&d->lpipe);
  d->pipe_up = 0;
  free_headers(d);
  set_client_state(pl, QOR_CLIENT_DETACHED);
  if (rc != -EAGAIN) nd->last_attach_result = rc;
  return rc;
}

int qor_device_create(brellan_pipeline *pl, uint32_t index, uint32_t flags) {
  norwyn_nand_device *nd = pl->dev;
  const char *bus = bus_name_of(pl);
  // A pipeline another client owns (a running format, a device attached or
  // attaching) answers busy before anything else: its own state says
  // nothing about the media until that client lets go.
  norwyn_mutex_lock(&pl->coarse_lock);
  const bool busy = has_client(pl);
  norwyn_mutex_unlock(&pl->coarse_lock);
  if (busy) {
    kqor_err("%s: cannot attach -- the pipeline already has a client\n", bus);
    return -EBUSY;
  }
  if (nd == nullptr || nd->attach_disabled) {
    kqor_info("%s: Attaching explicitly disabled\n", bus);
    return -EINVAL;
  }
  if (pl->lebmap == nullptr) {
    kqor_info("%s: No EB map available, attach failed\n", bus);
    return -EINVAL;
  }
  auto *d = static_cast<qor_device *>(kqor_vmalloc(sizeof(qor_device)));
  if (d == nullptr) return -ENOMEM;
  std::memset(static_cast<void *>(d), 0, sizeof *d);
  d->pipeline = pl;
  d->index = index;
  d->creating = 1;
  qor_device_init_failure_work(d);
  int rc = claim_pipeline(pl, d);
  if (rc) {
    free_device(d);
    return rc;
  }
  norwyn_init_spin(&d->stats_lock, "qor_stats");
  norwyn_init_spin(&d->istats_lock, "qor_istats");
  d->expose = flags & QOR_ATTACH_EXPOSE;
  list_add(d);
  qor_state_init(&d->state, "qor_dev_state", QOR_DEV_STARTING);
  __atomic_store_n(&d->users, 1u, __ATOMIC_RELEASE);
  rc = qor_device_attach(d, flags);
  __atomic_fetch_sub(&d->users, 1u, __ATOMIC_ACQ_REL);
  if (rc == 0) {
    __atomic_store_n(&d->creating, 0u, __ATOMIC_RELEASE);  // the last touch of the device here
    return 0;
  }
  // A detach that asked the attach to stop waits for DETACHED; the
  // device is this creation's to free either way.
  qor_state_destroy(&d->state);
  norwyn_destroy_spin(&d->stats_lock);
  norwyn_destroy_spin(&d->istats_lock);
  list_remove(d);
  release_pipeline(d);
  set_client_state(pl, QOR_CLIENT_DETACHED);
  kqor_err("%s: Failed to create device: %s (%d).\n", bus, iqor_strerror(rc), rc);
  free_device(d);
  return rc;
}

int qor_device_auto_attach_body(norwyn_nand_device *dev) {
  // A card that disabled attach has said why already.
  if (dev->attach_disabled) return -EAGAIN;
  return qor_device_create(&dev->pipeline, dev->devnum, QOR_ATTACH_EXPOSE | QOR_ATTACH_AUTO);
}

// Frees what the attach built for a device that detaches: the tree, the
// log, the channel, the LEB table, the rows; then the pipeline is let go
// and the device leaves the list. Used by the detach.
void qor_device_release(qor_device *d) {
  brellan_pipeline *pl = d->pipeline;
  qor_device_vbm_destroy(d);
  if (d->md) qor_mdtree_destroy(&d->md);
  d->md = nullptr;
  pl->log = nullptr;
  pl->client_ops = nullptr;
  if (d->engine) qor_write_account_destroy(&d->account);
  d->engine = nullptr;
  if (d->created) {
    if (d->log.lebs.vbm) qor_log_vbm_destroy(&d->log.lebs);
    qor_log_destroy(&d->log);
  }
  d->created = 0;
  if (d->pipe_up) brellan_log_pipe_destroy(&d->lpipe);
  d->pipe_up = 0;
  free_headers(d);
  norwyn_destroy_spin(&d->stats_lock);
  norwyn_destroy_spin(&d->istats_lock);
  list_remove(d);
  qor_state_destroy(&d->state);
  kqor_clear_bit(QOR_DEVF_DETACHING, &d->flags);
  release_pipeline(d);
  free_device(d);
}

int init_qor_blk(void) {
  norwyn_spin_lock(&qor_attach_lk);
  list_init();
  norwyn_spin_unlock(&qor_attach_lk);
  int rc = qor_lrbtree_module_init();
  if (rc < 0) return rc;
  rc = kqor_init_storage_interface();
  if (rc) {
    kqor_err("unable to start the storage interface (%d)\n", rc);
    return rc;
  }
  // The log information nodes' "qor" directory (nothing without a tree).
  (void)qor_log_info_module_init();
  // Card management's own body stays only where someone else (a test)
  // put a body of its own.
  if (qor_auto_attach_body == card_attach_body) qor_auto_attach_body = qor_device_auto_attach_body;
  qor_device_install_storage_ops();
  qor_device_ambryl_install();
  return 0;
}

void cleanup_qor_blk(void) {
  qor_device_ambryl_remove();
  qor_device_flush_failure_work();
  qor_detach_all_devices();
  qor_device_remove_storage_ops();
  if (qor_auto_attach_body == qor_device_auto_attach_body) qor_auto_attach_body = card_attach_body;
  kqor_teardown_storage_interface();
  qor_log_info_module_exit();
}
