// Logical units: creation, quiesce, destroy, the layer's start and stop
// (see kqor_scsi_lu.h).
#include "kqor_scsi_lu.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "kernel/port/shim/kqor_config.h"
#include "kernel/port/shim/kqor_mem.h"
#include "kernel/port/shim/kqor_time.h"
#include "kernel/port/shim/kscatter.h"
#include "kqor_scsi_abort.h"
#include "kqor_scsi_info.h"
#include "kqor_scsi_registry.h"
#include "kqor_scsi_submit.h"

namespace {

// Builds and tears down logical units and connects them to the host glue through a table of upward
// calls. The glue holds only port records, and the cast back to a unit relies on port being the
// first member of kqor_scsi_lu. Creation and shutdown meet the submit thread through state and
// thread_gone, both guarded by submit_lk and signalled on submit_cv. The layer must be initialised
// before a unit is created, since creation links the unit into the registry.
kqor_scsi_lu *lu_of_port(kqor_port_lu *p) { return reinterpret_cast<kqor_scsi_lu *>(p); }

// The operations the host glue calls upward.
kqor_port_lu *op_lookup(uint32_t tid, uint32_t lun) {
  kqor_scsi_lu *lu = kqor_scsi_lu_lookup_from_tid_lun(tid, lun);
  return lu ? &lu->port : nullptr;
}

int op_cmd_alloc(kqor_port_lu *plu, platform_scsi_cmnd *scmd, kqor_port_cmd **out) {
  kqor_scsi_cmd *cmd = nullptr;
  int rc = kqor_scsi_cmd_alloc(&cmd, lu_of_port(plu), scmd);
  *out = rc ? nullptr : &cmd->port;
  return rc;
}

// The cast undoes the &cmd->port handed out by op_cmd_alloc, so port must stay at the start of the
// command too.
int op_cmd_rcvd(kqor_port_cmd *pcmd) { return kqor_scsi_cmd_rcvd(reinterpret_cast<kqor_scsi_cmd *>(pcmd)); }

int op_abort(kqor_port_lu *plu, kqor_port_cmd *pcmd) {
  return kqor_scsi_lu_abort_cmd(lu_of_port(plu), reinterpret_cast<kqor_scsi_cmd *>(pcmd));
}

int op_reset(uint32_t tid) { return kqor_scsi_lu_reset_all_in_target(tid); }

// Filled by position: the order must match the fields of kqor_port_scsi_ops.
const kqor_port_scsi_ops kOps = {op_lookup, op_cmd_alloc, op_cmd_rcvd, op_abort, op_reset};

// Also copes with a half-built pool: entries make_pool did not reach still have a null sgl from
// its memset and are skipped.
void free_pool(kqor_scsi_lu *lu) {
  if (!lu->pool) return;
  for (uint32_t i = 0; i < lu->pool_size; i++)
    if (lu->pool[i].sgl) kqor_sgl_destroy(lu->pool[i].sgl);
  kqor_free(lu->pool, sizeof(kqor_scsi_cmd) * lu->pool_size);
  lu->pool = nullptr;
}

// On failure the partial pool stays attached to the unit, and the caller releases it through
// destroy_unit.
int make_pool(kqor_scsi_lu *lu, uint32_t n) {
  lu->pool = static_cast<kqor_scsi_cmd *>(kqor_malloc(sizeof(kqor_scsi_cmd) * n));
  if (!lu->pool) return -ENOMEM;
  memset(lu->pool, 0, sizeof(kqor_scsi_cmd) * n);
  // Set before the loop so that free_pool knows the extent, and the size to free, if a scatter
  // list allocation fails midway.
  lu->pool_size = n;
  for (uint32_t i = 0; i < n; i++) {
    kqor_scsi_cmd *c = &lu->pool[i];
    if (kqor_sgl_alloc_nvec(lu->port.pdev, 0, &c->sgl, KQOR_SCSI_MAX_SG)) return -ENOMEM;
    kqor_scsi_list_append(&lu->free_list, &c->link);
  }
  lu->pool_free = n;
  return 0;
}

// Final release, which takes no lock. The submit thread must be gone (or never started), and the
// unit must be off the registry with its information nodes removed. The locks and condition
// variables must have been initialised, so creation calls this only after that point.
void destroy_unit(kqor_scsi_lu *lu) {
  free_pool(lu);
  norwyn_condvar_destroy(&lu->submit_cv);
  norwyn_destroy_spin(&lu->submit_lk);
  norwyn_condvar_destroy(&lu->abort_done_cv);
  norwyn_destroy_spin(&lu->abort_done_lk);
  norwyn_destroy_spin(&lu->pool_lk);
  kqor_free(lu, sizeof *lu);
}

}  // namespace

int kqor_scsi_init(void) {
  int rc = kqor_scsi_registry_init();
  if (rc) return rc;
  // Comes after the registry is ready, because the registered operations look units up in it.
  // Cleanup runs in the opposite order.
  kqor_port_scsi_register_ops(&kOps);
  return 0;
}

void kqor_scsi_cleanup(void) {
  kqor_port_scsi_register_ops(nullptr);
  kqor_scsi_registry_cleanup();
}

// Builds the unit in stages, and each failure before the thread runs undoes the stages already
// done. *out is cleared first, so a caller sees NULL on those failures.
int kqor_scsi_lu_create(const kqor_scsi_lu_params *p, kqor_scsi_lu **out) {
  if (out) *out = nullptr;
  if (!p || !p->ops || !p->ops->submit || !p->ops->enumerate || !p->ops->self_test || !p->sector_size)
    return -EINVAL;
  auto *lu = static_cast<kqor_scsi_lu *>(kqor_malloc(sizeof(kqor_scsi_lu)));
  if (!lu) return -ENOMEM;
  memset(lu, 0, sizeof *lu);
  lu->dev = p->dev;
  lu->ops = p->ops;
  // Strings are copied and cut to fit, here to 31 characters and the terminator; a null pointer
  // becomes an empty string. The caller's strings need not outlive the call.
  snprintf(lu->bus_name, sizeof lu->bus_name, "%s", p->bus_name ? p->bus_name : "");
  snprintf(lu->serial, sizeof lu->serial, "%s", p->serial ? p->serial : "");
  if (p->identifier) memcpy(lu->identifier, p->identifier, sizeof lu->identifier);
  lu->sector_size = p->sector_size;
  lu->map_flag = p->map_flag;
  lu->capacity = p->capacity;
  lu->thin = p->thin;
  lu->port.target_id = p->target_id;
  lu->port.lun = p->lun;
  // Points at the unit's own copy, so it stays valid as long as the unit does.
  lu->port.bus_name = lu->bus_name;
  lu->port.pdev = p->pdev;
  lu->state = KQOR_SCSI_LU_CREATED;
  norwyn_condvar_init(&lu->submit_cv, "qor_scsi_submit_cv");
  norwyn_init_spin(&lu->submit_lk, "qor_scsi_submit_lk");
  norwyn_condvar_init(&lu->abort_done_cv, "qor_scsi_abort_done_cv");
  norwyn_init_spin(&lu->abort_done_lk, "qor_scsi_abort_done_lk");
  norwyn_init_spin(&lu->pool_lk, "qor_scsi_io_contexts");
  kqor_scsi_list_init(&lu->submit_list);
  kqor_scsi_list_init(&lu->inflight_list);
  kqor_scsi_list_init(&lu->registry);
  kqor_scsi_list_init(&lu->free_list);
  // An explicit count wins; otherwise the configured depth is used, with zero or a negative value
  // raised to 1 so the pool is not empty.
  uint32_t n = p->io_contexts ? p->io_contexts : static_cast<uint32_t>(scsi_queue_depth > 0 ? scsi_queue_depth : 1);
  if (make_pool(lu, n)) {
    destroy_unit(lu);
    return -ENOMEM;
  }
  int rc = kqor_scsi_info_create(lu, p->parent);
  if (rc) {
    destroy_unit(lu);
    return rc;
  }
  // The unit is visible in the registry from here, but lookup by target id and LUN skips it until
  // the state is RUNNING.
  kqor_scsi_registry_add(lu);
  rc = norwyn_create_kthread(kqor_scsi_submit_thread, lu, 0, "scsi_submit");
  if (rc) {
    kqor_scsi_registry_remove(lu);
    kqor_scsi_info_remove(lu);
    destroy_unit(lu);
    return rc;
  }
  // Startup handshake: wait until the state reads THREAD_STARTED, then move it to RUNNING and wake
  // whoever waits on submit_cv. Changing the state under the lock keeps a wakeup from being lost.
  norwyn_spin_lock_irqsave(&lu->submit_lk);
  while (lu->state != KQOR_SCSI_LU_THREAD_STARTED) norwyn_condvar_wait(&lu->submit_cv, &lu->submit_lk);
  lu->state = KQOR_SCSI_LU_RUNNING;
  norwyn_condvar_broadcast(&lu->submit_cv);
  norwyn_spin_unlock_irqrestore(&lu->submit_lk);
  if (out) *out = lu;
  // Called without submit_lk and after RUNNING is set: op_lookup returns only running units, so a
  // lookup made during registration can succeed.
  return kqor_port_scsi_new_lu(&lu->port);
}

// Blocks until the submit thread has left, so it must not be called from that thread. A repeated
// call finds thread_gone already set and does not wait.
void kqor_scsi_lu_quiesce(kqor_scsi_lu *lu) {
  if (!lu) return;
  norwyn_spin_lock_irqsave(&lu->submit_lk);
  // A unit that is already STOPPED must not be moved back to QUIESCING.
  if (lu->state != KQOR_SCSI_LU_STOPPED) lu->state = KQOR_SCSI_LU_QUIESCING;
  norwyn_condvar_broadcast(&lu->submit_cv);
  while (!lu->thread_gone) norwyn_condvar_wait(&lu->submit_cv, &lu->submit_lk);
  norwyn_spin_unlock_irqrestore(&lu->submit_lk);
  kqor_port_scsi_lu_hidden(&lu->port);
}

// The order matters: the submit thread stops first, held commands are then ended, the port device
// goes, and only then is the unit unlinked and freed. The pointer is invalid on return.
void kqor_scsi_lu_destroy(kqor_scsi_lu *lu) {
  if (!lu) return;
  kqor_scsi_lu_quiesce(lu);
  kqor_scsi_lu_abort_all(lu);
  kqor_port_scsi_lu_gone(&lu->port);
  kqor_scsi_registry_remove(lu);
  kqor_scsi_info_remove(lu);
  // A command the emulation is still answering (it found the unit before
  // it stopped) goes back to the pool before the pool goes.
  while (true) {
    norwyn_spin_lock_irqsave(&lu->pool_lk);
    // Each command state still in use keeps pool_free below pool_size, so equality means that none
    // is out. The lock is dropped before sleeping.
    bool idle = lu->pool_free == lu->pool_size;
    norwyn_spin_unlock_irqrestore(&lu->pool_lk);
    if (idle) break;
    kqor_msleep(1);
  }
  destroy_unit(lu);
}

// A snapshot: the state can change as soon as the lock is released. The registry lookup calls this
// with its own lock held, so the order is registry lock, then submit_lk; taking them the other way
// round could deadlock.
int kqor_scsi_lu_is_running(kqor_scsi_lu *lu) {
  norwyn_spin_lock_irqsave(&lu->submit_lk);
  int on = lu->state == KQOR_SCSI_LU_RUNNING;
  norwyn_spin_unlock_irqrestore(&lu->submit_lk);
  return on;
}

int kqor_scsi_lu_self_test(kqor_scsi_lu *lu) {
  if (!lu || !kqor_scsi_lu_is_running(lu)) return 1;
  // Any non-zero backend result is folded to 1.
  return lu->ops->self_test(lu->dev) ? 1 : 0;
}

// Either pointer may be null. When given, c must have room for KQOR_SCSI_CLASS_COUNT entries, as
// the whole array is copied.
void kqor_scsi_lu_get_stats(kqor_scsi_lu *lu, kqor_scsi_queue_stats *q, kqor_scsi_class_stats *c) {
  norwyn_spin_lock_irqsave(&lu->submit_lk);
  if (q) *q = lu->qstats;
  if (c) memcpy(c, lu->cstats, sizeof lu->cstats);
  norwyn_spin_unlock_irqrestore(&lu->submit_lk);
}

// Both lists are walked under one hold of the lock, so the two counts describe the same moment.
// The time under the lock grows with the number of commands.
void kqor_scsi_lu_list_counts(kqor_scsi_lu *lu, uint32_t *submit, uint32_t *inflight) {
  uint32_t s = 0, f = 0;
  norwyn_spin_lock_irqsave(&lu->submit_lk);
  for (kqor_scsi_link *l = lu->submit_list.next; l != &lu->submit_list; l = l->next) s++;
  for (kqor_scsi_link *l = lu->inflight_list.next; l != &lu->inflight_list; l = l->next) f++;
  norwyn_spin_unlock_irqrestore(&lu->submit_lk);
  if (submit) *submit = s;
  if (inflight) *inflight = f;
}

void *kqor_scsi_lu_get_bdev(kqor_scsi_lu *lu) { return lu && kqor_scsi_lu_is_running(lu) ? lu->dev : nullptr; }

// A null unit also gives -ENOENT. The running check is made once, before the walk, and no lock is
// held during it, so the backend is free to sleep.
int kqor_scsi_lu_enumerate(kqor_scsi_lu *lu, uint64_t lba, uint64_t count, kqor_scsi_range_fn fn, void *arg) {
  if (!kqor_scsi_lu_get_bdev(lu)) return -ENOENT;
  return lu->ops->enumerate(lu->dev, lba, count, fn, arg);
}

platform_scsi_device *kqor_scsi_lu_get_port_device(kqor_scsi_lu *lu) { return lu->port.sdev; }
void kqor_scsi_lu_set_port_device(kqor_scsi_lu *lu, platform_scsi_device *sdev) { lu->port.sdev = sdev; }
// The string belongs to the unit and must not be used after destroy.
const char *kqor_scsi_lu_get_bus_name(const kqor_scsi_lu *lu) { return lu->bus_name; }
uint32_t kqor_scsi_lu_get_target_id(const kqor_scsi_lu *lu) { return lu->port.target_id; }
uint32_t kqor_scsi_lu_get_lun(const kqor_scsi_lu *lu) { return lu->port.lun; }
uint64_t kqor_scsi_lu_get_capacity(const kqor_scsi_lu *lu) { return lu->capacity; }
uint32_t kqor_scsi_lu_get_sector_size(const kqor_scsi_lu *lu) { return lu->sector_size; }
const char *kqor_scsi_lu_get_serial(const kqor_scsi_lu *lu) { return lu->serial; }
uint32_t kqor_scsi_lu_get_thin(const kqor_scsi_lu *lu) { return lu->thin; }
kqor_pci_dev *kqor_scsi_lu_get_pdev(const kqor_scsi_lu *lu) { return lu->port.pdev; }
// A len of 8 copies 8 bytes; a len of 32 copies 16.
uint32_t kqor_scsi_lu_get_identifier(const kqor_scsi_lu *lu, uint8_t *out, uint32_t len) {
  uint32_t n = len < sizeof lu->identifier ? len : static_cast<uint32_t>(sizeof lu->identifier);
  memcpy(out, lu->identifier, n);
  return n;
}
