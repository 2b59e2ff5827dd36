// Log space reservation; see qor_log_space.h.
#include "kernel/log/space/qor_log_space.h"

#include <cerrno>

#include "kernel/log/qor_log.h"
#include "kernel/log/qor_mblk.h"
#include "kernel/port/util/kqor_string.h"

namespace {

// Admits writes against the free units of the log and keeps the account of what is reserved and in
// progress. A reservation compares free space with a reserve plus all units already promised, then
// either books the units, refuses or waits; the release undoes the booking. The account lock
// covers both check and booking, so two writers cannot claim the same space. The LEB lock is taken
// briefly inside the account lock, so the order is account first, then LEBs.
uint64_t free_units(struct qor_log *log) {
  norwyn_spin_lock(&log->lebs.lock);
  const uint64_t n = log->lebs.free_units;
  norwyn_spin_unlock(&log->lebs.lock);
  return n;
}

uint32_t erased_lebs(struct qor_log *log) {
  norwyn_spin_lock(&log->lebs.lock);
  const uint32_t n = log->lebs.erased_count;
  norwyn_spin_unlock(&log->lebs.lock);
  return n;
}

// Called after the account lock is dropped, with a count captured while it was held.
void tell_block_disk(const struct qor_write_account *a, uint64_t in_progress) {
  if (a->set_in_flight) a->set_in_flight(a->ctx, in_progress);
}

}  // namespace

void qor_write_account_init(struct qor_write_account *a) {
  kqor_memset(a, 0, sizeof(*a));
  norwyn_init_spin(&a->lock, "qor_dev_lock");
}

void qor_write_account_destroy(struct qor_write_account *a) { norwyn_destroy_spin(&a->lock); }

void qor_log_set_write_account(struct qor_log *log, struct qor_write_account *a) { log->account = a; }

// With 1000 units per EB and 20 blocks of 8 sectors the runway is 5000 + 160 = 5160 units.
uint64_t qor_log_runway(struct qor_log *log) {
  return 5ull * log->layout.units_per_eb + qor_mblk_count(log) * log->mblk.sectors_per_block;
}

int qor_log_space_reserve(struct qor_log *log, uint64_t units, int may_wait) {
  struct qor_write_account *a = log->account;
  if (!a) return -EINVAL;
  const uint64_t per_eb = log->layout.units_per_eb;
  norwyn_spin_lock(&a->lock);
  for (;;) {
    // Includes this request, so with a runway of 5160 and 100 units held, at least 5261 must be
    // free.
    const uint64_t held = units + a->reserved_units;
    const uint64_t avail = free_units(log);
    if (qor_log_runway(log) + held < avail) break;
    // These two modes may dig into the runway, down to three EBs: with 1000 units per EB and 100
    // held, 3101 free units are enough.
    if ((a->write_mode == QOR_WRITE_MODE_REDUCED || a->write_mode == QOR_WRITE_MODE_READ_ONLY) &&
        3 * per_eb + held < avail)
      break;
    const int32_t state = qor_log_state_of(log);
    int refuse = 0;
    if (state == QOR_LOG_UNRECOVERABLE_ERROR) {
      refuse = -EIO;
    } else if (state == QOR_LOG_AGENTS_QUIESCING || state == QOR_LOG_AGENTS_STOPPED) {
      // While the agents stop or are stopped, the caller does not wait: three erased LEBs admit
      // the write whatever the unit count, fewer refuse it.
      if (erased_lebs(log) >= 3) break;
      refuse = -EIO;
    } else if (!may_wait) {
      refuse = -ENOSPC;
    }
    if (refuse) {
      norwyn_spin_unlock(&a->lock);
      return refuse;
    }
    // The wait gives up the account lock, so space, mode and state are all evaluated again
    // afterwards. A timeout simply causes another round.
    norwyn_condvar_timedwait(&log->leb_avail, &a->lock, QOR_LOG_SPACE_WAIT_US);
  }
  a->write_requests++;
  const uint64_t in_progress = ++a->writes_in_progress;
  a->reserved_units += units;
  norwyn_spin_unlock(&a->lock);
  tell_block_disk(a, in_progress);
  return 0;
}

void qor_log_space_release(struct qor_log *log, uint64_t units, uint64_t written) {
  struct qor_write_account *a = log->account;
  if (!a) return;
  norwyn_spin_lock(&a->lock);
  // Stops at 0, since an unsigned underflow would make every later reservation look too large.
  a->reserved_units = a->reserved_units >= units ? a->reserved_units - units : 0;
  // Zero written sectors means the write did not happen, so its request is taken off the count
  // again.
  if (written)
    a->sectors_written += written;
  else if (a->write_requests)
    a->write_requests--;
  if (a->writes_in_progress) a->writes_in_progress--;
  const uint64_t in_progress = a->writes_in_progress;
  norwyn_spin_unlock(&a->lock);
  tell_block_disk(a, in_progress);
}

// On failure the transaction is left untouched and no units stay reserved. The device state is
// checked after the reservation, which may have waited, so an error raised meanwhile is noticed.
int qor_log_space_reserve_request(struct qor_write_txn *txn, struct qor_log *log, uint64_t first_sector,
                                  uint64_t units, int may_wait) {
  int rc = qor_log_space_reserve(log, units, may_wait);
  if (rc) return rc;
  const struct qor_log_owner_ops *ow = log->owner_ops;
  if (ow && ow->device_state && log->owner && ow->device_state(log->owner) == QOR_DEV_UNRECOVERABLE_ERROR) {
    qor_log_space_release(log, units, 0);
    return -EIO;
  }
  kqor_memset(txn, 0, sizeof(*txn));
  txn->log = log;
  txn->first_sector = txn->orig_first_sector = first_sector;
  txn->units = txn->orig_units = units;
  qor_inflight_range_init(&txn->inflight, first_sector, units);
  return 0;
}
