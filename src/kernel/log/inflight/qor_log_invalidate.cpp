// Invalidation of a replaced extent; see qor_log_invalidate.h.
#include "kernel/log/inflight/qor_log_invalidate.h"

#include <cerrno>

#include "kernel/log/bitmap/qor_log_vbm.h"
#include "kernel/log/digest/qor_digest.h"
#include "kernel/log/qor_log.h"

namespace {

constexpr uint64_t kUserLbaMax = 0xFFFFFFFFFFFFull;

// Units [unit, unit + *done) of one EB, *done = min(data units - unit, n).
int invalidate_in_eb(struct qor_log *log, uint16_t eb, uint32_t unit, uint64_t n, uint64_t lba, uint32_t reason,
                     uint64_t *done) {
  struct qor_log_lebs *lebs = &log->lebs;
  *done = 0;
  if (!qor_log_in_range(lebs, eb) || !lebs->vbm) return -EINVAL;
  const uint32_t units = qor_log_eb_data_units(lebs, eb);
  if (unit >= units) return -EINVAL;
  // With 900 data units, a start at unit 850 and 80 units asked for, 50 are handled here and the
  // caller carries the other 30 to the next EB.
  const uint32_t k = (uint32_t)(units - unit < n ? units - unit : n);
  const struct qor_log_agent_ops *a = &log->agents;
  // The groomer's lock is held only when this answers nonzero, and only then are its slots marked
  // and its lock released below. It is taken before the bitmap lock to keep the lock order.
  const int groomer = a->groomer_lock_eb_if_active ? a->groomer_lock_eb_if_active(a->ctx, eb) : 0;
  const int cache = lebs->layout.cache_format;
  struct qor_leb_record *r = &lebs->lebs[eb];
  if (cache) norwyn_spin_lock(&r->bitmap_lock);
  int rc = qor_log_vbm_clear_range(lebs, eb, unit, k);
  // Packet states are counted out only once the validity bits were cleared without error, and
  // under the same bitmap lock.
  if (!rc && cache && lba <= kUserLbaMax) rc = qor_digest_account_drop(lebs, eb, unit, k, reason, nullptr);
  if (cache) norwyn_spin_unlock(&r->bitmap_lock);
  if (groomer) {
    if (a->groomer_invalidate_range) a->groomer_invalidate_range(a->ctx, eb, unit, k);
    if (a->groomer_unlock_eb) a->groomer_unlock_eb(a->ctx, eb);
  }
  *done = k;
  return rc;
}

}  // namespace

int qor_log_invalidate_extent(struct qor_log *log, uint64_t lba, uint64_t addr, uint64_t count, uint32_t reason) {
  if (addr < 16 || count == 0) return 0;
  const uint64_t stride = log->lebs.layout.stride;
  if (stride == 0) return -EINVAL;
  const uint64_t rel = addr - 16;
  // Checked before the quotient is narrowed to 16 bits, so an address far outside the log cannot
  // wrap onto a valid EB.
  if (rel / stride >= log->lebs.eb_span) return -EINVAL;
  const uint16_t eb = (uint16_t)(rel / stride);
  uint64_t k = 0;
  // With a stride of 1000, address 2516 becomes 2500 after the 16 is taken off, which is EB 2,
  // unit 500.
  int rc = invalidate_in_eb(log, eb, (uint32_t)(rel % stride), count, lba, reason, &k);
  if (rc || k == count) return rc;
  const uint16_t next = qor_log_next_eb(&log->lebs, eb);
  if (next == QOR_LEB_NONE) return -EIO;
  uint64_t k2 = 0;
  rc = invalidate_in_eb(log, next, 0, count - k, lba + k, reason, &k2);
  if (rc) return rc;
  // Units still left after the second EB make the call fail, but both parts have been cleared by
  // then.
  return k + k2 == count ? 0 : -EINVAL;
}
