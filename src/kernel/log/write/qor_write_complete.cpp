// Recording a completed write; see qor_write_complete.h.
#include "kernel/log/write/qor_write_complete.h"

#include <cerrno>

#include "kernel/log/bitmap/qor_log_vbm.h"
#include "kernel/log/digest/qor_digest.h"
#include "kernel/log/qor_log.h"
#include "kernel/log/space/qor_log_space.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/qor-lrbtree/qor_mdtree.h"

namespace {

// Only the first failure is passed on, so a log that has failed already is not failed again with
// this write's EB and offset.
void fail_once(struct qor_log *log, uint16_t eb, uint32_t offset) {
  if (!qor_log_failed(log)) qor_log_fail(log, QOR_LOG_FAIL_APPEND_EB_STATE, eb, offset);
}

int record(const struct qor_write_target *t, struct qor_write_txn *txn, uint16_t eb, uint32_t offset) {
  struct qor_log *log = txn->log;
  const struct qor_log_layout *ly = &log->lebs.layout;
  const char *dev = kqor_dev_name(log->bus_name);
  // These checks keep the division below from dividing by zero and the unsigned subtraction from
  // wrapping.
  if (txn->units == 0 || ly->unit_size == 0 || offset < ly->opener_area) return -EINVAL;
  // With an opener area of 4096 and units of 512 bytes, offset 6144 gives (6144 - 4096) / 512 =
  // unit 4.
  const uint32_t unit = (offset - ly->opener_area) / ly->unit_size;
  // The cast widens the product to 64 bits before it is formed. EB 3 with a stride of 1000 and
  // unit 4 gives 3000 + 4 + 16 = 3020.
  const uint64_t addr = (uint64_t)eb * log->stride + unit + 16;

  int64_t mapped = 0;
  if (t->lock_pending) t->lock_pending(t->ctx, 1);
  int rc = qor_mdtree_insert_range(t->md, txn->first_sector, txn->units, addr, &mapped, nullptr);
  if (t->lock_pending) t->lock_pending(t->ctx, 0);
  if (rc) {
    kqor_print(KQOR_ERR_PREFIX "%s: Failed to record sectors in LRBTree nv_addr: %d+%d\n", dev, eb, offset);
    fail_once(log, eb, offset);
    return rc;
  }
  if (mapped != 0 && t->vsu_account) {
    rc = t->vsu_account(t->ctx, txn->first_sector, mapped);
    // -ENXIO falls through here, and the next step overwrites rc, so it never reaches the caller.
    if (rc && rc != -ENXIO) {
      kqor_print(KQOR_ERR_PREFIX "%s: write failed to update VSU accounting: %d\n", dev, rc);
      return rc;
    }
  }
  rc = qor_log_vbm_set_range(&log->lebs, eb, unit, (uint32_t)txn->units);
  if (rc) {
    kqor_print(KQOR_ERR_PREFIX "%s: Failed to record packets in validity map %u+%u %u,%u %lu-%lu\n", dev, eb,
               offset, eb, unit, (unsigned long)txn->first_sector, (unsigned long)(txn->first_sector + txn->units));
    fail_once(log, eb, offset);
    return rc;
  }
  if (!ly->cache_format) return 0;
  // The driver's own records (above the user space) get no packet state,
  // as in the rescan: their overwrites are never counted out again, so a
  // state recorded here would stay in the histograms for good.
  const uint32_t kind = txn->first_sector > 0xFFFFFFFFFFFFull ? 6u : txn->write_kind;
  // The result is kept in drc instead of returned at once, because the write hook below must run
  // even when this step fails: the data is already mapped and valid by then.
  const int drc = qor_digest_record_write(&log->lebs, eb, unit, (uint32_t)txn->units, kind);
  if (drc) {
    kqor_print(KQOR_ERR_PREFIX "%s: Failed to record cache information %u+%u %u,%u %lu-%lu\n", dev, eb, offset, eb,
               unit, (unsigned long)txn->first_sector, (unsigned long)(txn->first_sector + txn->units));
    fail_once(log, eb, offset);
  }
  if (txn->write_kind == 0 && t->cache_written) t->cache_written(t->ctx, txn->cache_ctx, txn->first_sector, txn->units);
  if (drc) {
    kqor_print(KQOR_ERR_PREFIX "%s: Failed to record sectors in digest nv_addr: %d+%d\n", dev, eb, offset);
    return drc;
  }
  return 0;
}

}  // namespace

// The entry handed over is the transaction's own member; qor_txn_complete_write_request passes the
// same one back for removal.
void qor_txn_inflight_enter(struct qor_write_txn *txn) { qor_inflight_insert(&txn->log->inflight, &txn->inflight); }

int qor_txn_complete_write_request(const struct qor_write_target *t, struct qor_write_txn *txn, uint16_t eb,
                                   uint32_t byte_offset) {
  // The steps sit in a function of their own so that this single removal covers each of its early
  // returns.
  const int rc = record(t, txn, eb, byte_offset);
  qor_inflight_remove(&txn->log->inflight, &txn->inflight);
  return rc;
}
