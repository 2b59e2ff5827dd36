// Detach, failure and the write modes of the storage device; see
// qor_device_detach.h.
#include <cerrno>
#include <cstring>

#include "kernel/brellan/card/brellan_card.h"
#include "kernel/brellan/card/brellan_channel.h"
#include "kernel/brellan/card/brellan_hw.h"
#include "kernel/core/device/qor_device_attach.h"
#include "kernel/core/blockfile/qor_blk_file.h"
#include "kernel/core/device/qor_device_detach.h"
#include "kernel/core/device/qor_device_agents.h"
#include "kernel/core/device/qor_device_vbm.h"
#include "kernel/core/device/qor_device_internal.h"
#include "kernel/core/device/qor_device_scsi.h"
#include "kernel/core/device/qor_device_store.h"
#include "kernel/port/shim/kqor_time.h"
#include "kernel/log/leb/qor_leb.h"
#include "kernel/log/object/qor_log_object.h"
#include "kernel/log/object/qor_log_state.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/kqor_strerror.h"
#include "kernel/port/util/kqor_string.h"
#include "kernel/qor-lrbtree/qor_mdtree.h"

namespace {

const char *const kReasonNames[] = {
#define QOR_WRITE_MODE_REASON(code, name) name,
#include "kernel/core/device/qor_write_mode_reasons.def"
#undef QOR_WRITE_MODE_REASON
};
constexpr uint32_t kReasonCount = sizeof kReasonNames / sizeof kReasonNames[0];

// Detaches that run on the shared work queue and have not yet finished.
uint32_t failure_work_running = 0;

qor_device *of_owner(void *owner) { return static_cast<qor_device *>(owner); }

int32_t client_state(const qor_device *d) { return qor_state_value(&d->pipeline->client_state); }

// Room for the checkpoint: the metadata blocks and two LEBs of records,
// plus three LEBs of slack, must fit into the log's free units. The tree is
// compacted once when they do not; the groomer that could make more room
// does not run yet, so a log still too full detaches without a checkpoint.
bool checkpoint_fits(qor_device *d) {
  qor_log *log = &d->log;
  const uint64_t P = log->layout.units_per_eb;
  const uint64_t B = log->sector_size ? (4096 + log->sector_size - 1) / log->sector_size : 8;
  auto need = [&] { return log->mblk.count * B + 2 * P; };
  norwyn_spin_lock(&log->lebs.lock);
  uint64_t F = log->lebs.free_units;
  norwyn_spin_unlock(&log->lebs.lock);
  if (need() + 3 * P <= F) {
    log->progress_done = 0;
    log->progress_total = uint32_t(need());
    return true;
  }
  if (d->md) qor_mdtree_compact(d->md, 100);
  if (need() + 3 * P <= F) {
    log->progress_done = 0;
    log->progress_total = uint32_t(need());
    return true;
  }
  kqor_info("%s: Not enough room to store metadata and groomer is disabled\n", qor_device_get_bus_name(d));
  kqor_info("%s: Rescan will be required on next attach\n", qor_device_get_bus_name(d));
  return false;
}

void failure_work(norwyn_work *w) {
  qor_device *d = reinterpret_cast<qor_device *>(reinterpret_cast<uint8_t *>(w) - offsetof(qor_device, fail_work));
  char msg[192];
  kqor_snprintf(msg, sizeof msg, "%s: may not have shut down properly", qor_device_get_bus_name(d));
  __atomic_store_n(&d->fail_queued, 0u, __ATOMIC_RELEASE);
  // A detach that already owns the device frees it, and waits for this
  // item to return first: nothing of the device is touched after a refused
  // claim. A claimed detach frees the device on this thread, so the free
  // must not wait for the item (in_fail_work).
  int rc = qor_detach_claim(d, QOR_DETACH_FORCED);
  if (rc == 0) {
    __atomic_store_n(&d->in_fail_work, 1u, __ATOMIC_RELEASE);
    rc = qor_detach_claimed(d, QOR_DETACH_FORCED);  // the device may be gone now: only `msg` is used
    if (rc != 0) kqor_info("%s\n", msg);
  }
  __atomic_fetch_sub(&failure_work_running, 1u, __ATOMIC_ACQ_REL);
}

// Owner table of the data log.
void on_log_failure(void *owner, qor_log *, int reason, uint64_t a, uint64_t) {
  qor_device *d = of_owner(owner);
  qor_device_fail_with_reason(d, reason, a);
  qor_device_detach_after_failure(d);
}
void on_hardware_failure(void *owner, qor_log *) {
  qor_device *d = of_owner(owner);
  qor_device_fail(d, "hardware failure");
  qor_device_detach_after_failure(d);
}
// No port block-device handle is ever set on this platform, so the port's
// hold-off hooks have nothing to act on.
void set_write_holdoff(void *, qor_log *) {}
void clear_write_holdoff(void *, qor_log *) {}
int owner_set_write_mode(void *owner, int read_only, int reason) {
  return qor_device_set_write_mode(of_owner(owner), read_only ? QOR_WRITE_MODE_READ_ONLY : QOR_WRITE_MODE_REDUCED,
                                   uint32_t(reason));
}
int32_t owner_device_state(void *owner) { return qor_state_value(&of_owner(owner)->state); }

}  // namespace

const qor_log_owner_ops qor_device_log_owner_ops = {on_log_failure,       on_hardware_failure, set_write_holdoff,
                                             clear_write_holdoff, owner_set_write_mode, owner_device_state};

const char *qor_write_mode_reason_name(uint32_t reason) {
  return reason < kReasonCount ? kReasonNames[reason] : "unknown";
}

void qor_device_set_read_only(qor_device *d, int on) {
  if (on) {
    kqor_info("%s: setting device %s to read-only\n", qor_device_get_bus_name(d), d->name);
    kqor_set_bit(QOR_DEVF_READ_ONLY, &d->flags);
  } else {
    kqor_info("%s: setting device %s to read-write\n", qor_device_get_bus_name(d), d->name);
    kqor_clear_bit(QOR_DEVF_READ_ONLY, &d->flags);
  }
}

int qor_device_set_write_mode(qor_device *d, uint32_t mode, uint32_t reason) {
  const char *bus = qor_device_get_bus_name(d);
  const uint32_t old = __atomic_load_n(&d->write_mode, __ATOMIC_ACQUIRE);
  switch (mode) {
    case QOR_WRITE_MODE_REDUCED:
      if (old != QOR_WRITE_MODE_REDUCED) kqor_err("%s: WARNING: Entering reduced-write mode.\n", bus);
      break;
    case QOR_WRITE_MODE_READ_ONLY:
      if (old != QOR_WRITE_MODE_READ_ONLY) kqor_err("%s: WARNING: Entering read-only mode.\n", bus);
      break;
    case QOR_WRITE_MODE_NORMAL:
      if (old == QOR_WRITE_MODE_REDUCED || old == QOR_WRITE_MODE_READ_ONLY)
        kqor_info("%s: exiting %s mode.\n", bus, old == QOR_WRITE_MODE_REDUCED ? "reduced write" : "read-only");
      reason = 0;
      break;
    default:
      return -EINVAL;
  }
  __atomic_store_n(&d->write_mode_reason, reason, __ATOMIC_RELEASE);
  __atomic_store_n(&d->write_mode, mode, __ATOMIC_RELEASE);
  return 0;
}

uint32_t qor_device_get_write_mode(const qor_device *d) {
  return d ? __atomic_load_n(&d->write_mode, __ATOMIC_ACQUIRE) : 0;
}
uint32_t qor_device_get_write_mode_reason(const qor_device *d) {
  return d ? __atomic_load_n(&d->write_mode_reason, __ATOMIC_ACQUIRE) : 0;
}

int qor_device_fail(qor_device *d, const char *reason) {
  const int32_t s = qor_state_value(&d->state);
  if (s == QOR_DEV_UNRECOVERABLE_ERROR || s == QOR_DEV_STARTING) return 0;
  kqor_err("%s: Failing device %s (%s)\n", qor_device_get_bus_name(d), d->name, reason);
  qor_transition_state(&d->state, QOR_DEV_UNRECOVERABLE_ERROR, 0);
  if (d->created) qor_log_fail(&d->log, QOR_LOG_FAIL_APPEND_EB_STATE, 0, 0);
  brellan_fail_channel_quiet(d->pipeline);
  return 0;
}

int qor_device_fail_with_reason(qor_device *d, int code, uint64_t) {
  if (qor_state_value(&d->state) == QOR_DEV_RUNNING && qor_device_get_write_mode(d) != QOR_WRITE_MODE_READ_ONLY) {
    kqor_err("%s: Switching %s to read only mode\n", qor_device_get_bus_name(d), d->name);
    return qor_device_set_write_mode(d, QOR_WRITE_MODE_READ_ONLY, uint32_t(code));
  }
  return qor_device_fail(d, qor_write_mode_reason_name(uint32_t(code)));
}

int qor_device_detach_after_failure(qor_device *d) {
  if (__atomic_exchange_n(&d->fail_queued, 1u, __ATOMIC_ACQ_REL) != 0) return 0;
  __atomic_fetch_add(&failure_work_running, 1u, __ATOMIC_ACQ_REL);
  if (norwyn_schedule_work(&d->fail_work) != 1) {
    __atomic_fetch_sub(&failure_work_running, 1u, __ATOMIC_ACQ_REL);
    return 0;
  }
  return 1;
}

void qor_device_init_failure_work(qor_device *d) { norwyn_init_work(&d->fail_work, failure_work); }

void qor_device_frontend_down(qor_device *d) {
  // The unit stops taking requests and goes; its quiescing hook moves the
  // device to QUIESCING_BDEV. A device without a unit only moves.
  if (d->lu) qor_device_unexpose(d);
  else kqor_set_dev_state_quiescing(d);
}

void qor_device_flush_failure_work(void) {
  while (__atomic_load_n(&failure_work_running, __ATOMIC_ACQUIRE) != 0) norwyn_flush_scheduled_work();
}

int qor_device_detach_ready(qor_device *d, uint32_t *out) {
  *out = (__atomic_load_n(&d->users, __ATOMIC_ACQUIRE) == 0 && !kqor_test_bit(QOR_DEVF_DETACHING, &d->flags)) ? 1 : 0;
  return 0;
}

int qor_detach_claim(qor_device *d, uint32_t flags) {
  if (client_state(d) == QOR_CLIENT_DETACHED) return 1;
  if (!(flags & QOR_DETACH_FORCED) && __atomic_load_n(&d->users, __ATOMIC_ACQUIRE) != 0) return -EBUSY;
  if (kqor_test_and_set_bit(QOR_DEVF_DETACHING, &d->flags)) return -EBUSY;
  return 0;
}

int qor_detach(qor_device *d, uint32_t flags) {
  int rc = qor_detach_claim(d, flags);
  if (rc) return rc == 1 ? 0 : rc;
  return qor_detach_claimed(d, flags);
}

int qor_detach_claimed(qor_device *d, uint32_t flags) {
  brellan_pipeline *pl = d->pipeline;
  const char *bus = qor_device_get_bus_name(d);
  if (flags & QOR_DETACH_FORCED) __atomic_store_n(&d->forced_detach, 1u, __ATOMIC_RELEASE);
  // An attach still running hands over: it notices ABORT_ATTACH, unwinds
  // and frees the device itself; the detach only waits for the pipeline
  // to be DETACHED and never touches the device again.
  if (qor_transition_state(&pl->client_state, QOR_CLIENT_ABORT_ATTACH, 3, QOR_CLIENT_ATTACHING,
                           QOR_CLIENT_SCANNING_METADATA, QOR_CLIENT_SCANNING_DATA) == 1) {
    qor_wait_on_states(&pl->client_state, 1, QOR_CLIENT_DETACHED);
    norwyn_spin_unlock_irqrestore(&pl->client_state.lock);
    return 0;
  }
  // The creation's last touches of the device come after the attach; a
  // detach of a device that just attached waits for them.
  while (__atomic_load_n(&d->creating, __ATOMIC_ACQUIRE) != 0) kqor_msleep(1);
  qor_transition_state(&pl->client_state, QOR_CLIENT_DETACHING, 0);
  if (d->expose && kqor_test_bit(QOR_DEVF_LU_EXISTS, &d->flags)) {
    qor_device_frontend_down(d);
    kqor_clear_bit(QOR_DEVF_LU_EXISTS, &d->flags);
  }
  // The groomer and its selector stop before anything is measured or
  // written for the checkpoint: no data moves under it.
  qor_device_agents_stop(d);
  // The bitmap writer after the groomer (whose reclaims write records too):
  // the checkpoint sees every record write completed.
  qor_device_vbm_stop(d);
  bool checkpoint = qor_state_value(&d->state) != QOR_DEV_UNRECOVERABLE_ERROR && d->created &&
                    qor_log_state_of(&d->log) == QOR_LOG_RUNNING && !(flags & QOR_DETACH_NO_CHECKPOINT);
  if (checkpoint) {
    qor_transition_state(&d->state, QOR_DEV_QUIESCING_DATA_CHANNEL, 0);
    checkpoint = checkpoint_fits(d);
  }
  // Open block files write what they buffer while the log still runs.
  qor_blk_file_fini(d);
  if (d->created) {
    // No scanner, read-defrag state or destager exist yet (the groomer and
    // its selector stopped above): the agents' stop is the log's two state
    // moves.
    if (!qor_log_move(&d->log, QOR_LOG_AGENTS_QUIESCING))
      kqor_err("%s: Unable to transition log into quiescing\n", bus);
    if (!qor_log_move(&d->log, QOR_LOG_AGENTS_STOPPED)) kqor_err("%s: Unable to transition log into stopped\n", bus);
  }
  // The storage units write their descriptors back (usage included) and
  // go, then the parameter store; a failed device writes nothing.
  qor_device_store_detach(d, qor_state_value(&d->state) != QOR_DEV_UNRECOVERABLE_ERROR && !qor_log_failed(&d->log));
  // A checkpoint that could not be written is reported by the detach,
  // which still completes: the device is gone either way.
  int checkpoint_rc = 0;
  if (checkpoint) {
    qor_transition_state(&d->state, QOR_DEV_CHECKPOINTING_METADATA, 0);
    int rc = qor_device_write_checkpoint(d);
    checkpoint_rc = rc;
    if (rc) kqor_info("%s: metadata checkpoint not written (%d); the next attach needs a log scan\n", bus, rc);
    qor_transition_state(&d->state, QOR_DEV_QUIESCING_METADATA_CHANNEL, 0);
    qor_transition_state(&d->state, QOR_DEV_STOPPED, 0);
  }
  if (d->created) qor_log_wait_block_writes(&d->log);
  qor_device_release(d);
  qor_transition_state(&pl->client_state, QOR_CLIENT_DETACHED, 0);
  return checkpoint_rc;
}

namespace {

// Detaches every listed device with `flags`, one at a time. Each turn
// takes the first device no turn has taken yet: its detach unlinks and
// frees it, so the walk starts over from the head each time. The marks are
// cleared at the end, so a device that stayed listed is taken by the next
// walk. Answers the number of failed detaches, each logged as "failed to
// <what>".
int detach_walk(uint32_t flags, const char *what) {
  int failures = 0;
  for (;;) {
    qor_device *d = nullptr;
    norwyn_spin_lock(&qor_attach_lk);
    if (qor_device_list.next)
      for (qor_device *i = qor_device_list.next; i != &qor_device_list; i = i->next)
        if (!kqor_test_bit(QOR_DEVF_WALKED, &i->flags)) {
          d = i;
          kqor_set_bit(QOR_DEVF_WALKED, &i->flags);
          break;
        }
    norwyn_spin_unlock(&qor_attach_lk);
    if (!d) break;
    const char *bus = qor_device_get_bus_name(d);
    int rc = qor_detach(d, flags);
    if (rc) {
      failures++;
      kqor_err("%s: failed to %s: %s: %s\n", bus, what, iqor_strerror_sym(rc), iqor_strerror(rc));
    }
  }
  norwyn_spin_lock(&qor_attach_lk);
  if (qor_device_list.next)
    for (qor_device *i = qor_device_list.next; i != &qor_device_list; i = i->next)
      kqor_clear_bit(QOR_DEVF_WALKED, &i->flags);
  norwyn_spin_unlock(&qor_attach_lk);
  return failures;
}

}  // namespace

int qor_detach_all_devices(void) { return detach_walk(0, "detach"); }

int qor_shutdown_device(qor_device *d) {
  qor_device_set_read_only(d, 1);
  const char *bus = qor_device_get_bus_name(d);
  int rc = qor_detach(d, QOR_DETACH_FORCED);
  if (rc) kqor_err("%s: failed to shutdown: %s: %s\n", bus, iqor_strerror_sym(rc), iqor_strerror(rc));
  return rc;
}

void qor_shutdown_all_devices(void) {
  norwyn_spin_lock(&qor_attach_lk);
  if (qor_device_list.next)
    for (qor_device *i = qor_device_list.next; i != &qor_device_list; i = i->next)
      kqor_set_bit(QOR_DEVF_READ_ONLY, &i->flags);
  norwyn_spin_unlock(&qor_attach_lk);
  detach_walk(QOR_DETACH_FORCED, "shutdown");
}
