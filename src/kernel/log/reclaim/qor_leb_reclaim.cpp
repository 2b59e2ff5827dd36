// Erase-block reclaim; see qor_leb_reclaim.h.
#include "kernel/log/reclaim/qor_leb_reclaim.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "kernel/log/leb/qor_log_free_list.h"
#include "kernel/log/object/qor_log_hold.h"
#include "kernel/log/object/qor_log_object.h"
#include "kernel/log/reclaim/qor_log_notes.h"
#include "kernel/log/vbm/qor_vbm.h"
#include "kernel/log/vbm/qor_vbm_trim_carry.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/kqor_time.h"

namespace {

constexpr uint32_t kMaskBytes = 60;

const char *name_of(const qor_log *log) { return kqor_dev_name(log->bus_name); }

void set_proc_state(qor_log_lebs *lebs, uint16_t eb, uint32_t state) {
  norwyn_spin_lock(&lebs->lock);
  lebs->lebs[eb].proc_state = state;
  norwyn_spin_unlock(&lebs->lock);
}

// Openers built meanwhile (another thread opening an append EB) read it.
void set_under_reclaim(qor_log *log, uint16_t eb) {
  __atomic_store_n(&log->eb_under_reclaim, eb, __ATOMIC_RELEASE);
}

// Ends a reclaim that failed the log: no EB stays "under reclaim".
int fail(qor_log *log, uint16_t eb, int err) {
  set_under_reclaim(log, QOR_LOG_NO_EB);
  qor_log_fail(log, QOR_LOG_FAIL_RECLAIM, eb, uint64_t(int64_t(err)));
  return err;
}

// Waits until no bitmap record write of the EB is in flight.
void wait_vbm_writes(qor_vbm *vbm, uint16_t eb) {
  if (vbm == nullptr || vbm->leb == nullptr || eb >= vbm->lebs->eb_span) return;
  while (__atomic_load_n(&vbm->leb[eb].in_flight, __ATOMIC_ACQUIRE) != 0) kqor_msleep(1);
}

bool mask_empty(const uint8_t *m) {
  for (uint32_t i = 0; i < kMaskBytes; i++)
    if (m[i]) return false;
  return true;
}

}  // namespace

void qor_reclaim_init(qor_reclaim *rc, qor_log *log, qor_vbm *vbm) {
  rc->log = log;
  rc->vbm = vbm;
  rc->erased_ebs = 0;
  rc->erased_bytes = 0;
}

int qor_leb_set_functional_state(qor_log_lebs *lebs, uint16_t eb, uint32_t state, uint32_t count, ...) {
  va_list ap;
  va_start(ap, count);
  uint32_t allowed[8];
  const uint32_t n = count < 8 ? count : 8;
  for (uint32_t i = 0; i < n; i++) allowed[i] = va_arg(ap, uint32_t);
  va_end(ap);
  norwyn_spin_lock(&lebs->lock);
  qor_leb_record *r = &lebs->lebs[eb];
  bool ok = n == 0;
  for (uint32_t i = 0; i < n && !ok; i++) ok = r->func_state == allowed[i];
  if (ok) r->func_state = state;
  norwyn_spin_unlock(&lebs->lock);
  return ok ? 1 : 0;
}

int qor_leb_reclaim(qor_reclaim *rc, uint16_t eb) {
  qor_log *log = rc->log;
  qor_log_lebs *lebs = &log->lebs;
  const qor_log_channel *ch = &log->channel;
  const qor_log_pipe_ops *o = ch->ops;
  if (o == nullptr || o->erase_eb == nullptr || o->append_record == nullptr) return -EOPNOTSUPP;
  if (!qor_log_in_range(lebs, eb)) return -EINVAL;
  {
    // Only a LEB of the log order: unlinking an EB of the free list, the
    // append EB or a retired one would break the lists and counts.
    norwyn_spin_lock(&lebs->lock);
    const uint32_t f = lebs->lebs[eb].func_state;
    norwyn_spin_unlock(&lebs->lock);
    if (f != QOR_LEB_FUNC_CLOSED && f != QOR_LEB_FUNC_CORRUPT && f != QOR_LEB_FUNC_UNKNOWN) {
      kqor_err("%s: EB %u in state %s cannot be reclaimed\n", name_of(log), eb, qor_leb_func_name(f));
      return -EINVAL;
    }
  }
  const bool trim = rc->vbm != nullptr && lebs->info.persistent_trim;
  int r0 = 0;
  // Trim notes that still matter and other LEBs' records leave the EB
  // first (the EB stays when a note cannot be carried).
  if (trim && (r0 = qor_vbm_carry_trim_notes(rc->vbm, eb)) != 0) return r0;
  if (trim) qor_vbm_remove_eb(rc->vbm, eb, 0);
  if (trim) (void)qor_vbm_rewrite_held(rc->vbm, eb);
  wait_vbm_writes(rc->vbm, eb);
  qor_leb_thaw(log, eb);

  int r = qor_log_unlink_leb(lebs, eb);
  if (r != 0) {
    kqor_err("%s: unable to unlink LEB. leaving it in never-never land\n", name_of(log));
    qor_leb_set_functional_state(lebs, eb, QOR_LEB_FUNC_UNKNOWN, 0);
    set_proc_state(lebs, eb, QOR_LEB_PROC_BRICK);
    qor_leb_set_functional_state(lebs, eb, QOR_LEB_FUNC_RETIRED, 0);
    return r;
  }
  if (o->mark_failed_banks) o->mark_failed_banks(ch->pipe, eb);

  set_under_reclaim(log, eb);
  qor_eb_row *row = lebs->rows ? &lebs->rows[eb] : nullptr;
  r = qor_log_write_erase_note(ch, eb, row, 1);
  if (r != 0) {
    kqor_info("%s: Unable to write admin data (EN 1) for EB %4u\n", name_of(log), eb);
    return fail(log, eb, r);
  }
  // The erase goes ahead of queued work and destroys the EB's opener: the
  // note that names the EB must be on the media first, or a power cut
  // during the erase leaves a half-erased EB that nothing names.
  if (o->barrier && (r = o->barrier(ch->pipe)) != 0) {
    kqor_info("%s: Unable to write admin data (EN 1) for EB %4u\n", name_of(log), eb);
    return fail(log, eb, r);
  }
  if (trim) {
    r = qor_vbm_forget_eb(rc->vbm, eb);
    if (r != 0) {
      // The EB is unlinked but not erased: fail the log (nothing opens an
      // EB after this) and leave no EB under reclaim; its opener is
      // intact, so the next attach links it again.
      kqor_info("%s: unable to invalidate vbm for reclaimed EB %d (%d)\n", name_of(log), eb, r);
      return fail(log, eb, r);
    }
  }
  uint8_t mask[kMaskBytes] = {};
  r = o->erase_eb(ch->pipe, eb, mask);
  if (r == -ENOMEM) {
    kqor_info("%s: Unable to allocate erase request for EB %d\n", name_of(log), eb);
    return fail(log, eb, r);
  }
  // Any other result goes on: failed chips reach the LEB map below.
  if (row && row->erase_count != 0xFFFFFFFFu) row->erase_count++;
  set_under_reclaim(log, QOR_LOG_NO_EB);

  r = qor_log_write_erase_note(ch, eb, row, 0);
  if (r != 0) {
    kqor_info("%s: Unable to write admin data (EN 2) for EB %4u\n", name_of(log), eb);
    return fail(log, eb, r);
  }
  int usable = o->retire_failed_chips ? o->retire_failed_chips(ch->pipe, eb) : 1;
  if (usable < 0) return usable;
  if (usable && !mask_empty(mask) && o->mark_header_pad_failures &&
      o->mark_header_pad_failures(ch->pipe, eb, mask) != 0) {
    usable = o->retire_failed_chips ? o->retire_failed_chips(ch->pipe, eb) : usable;
    if (usable < 0) return usable;
  }
  r = qor_log_write_eb_note(ch, eb, row, 0);
  if (r != 0) {
    kqor_info("%s: Unable to write admin data (LR 3) for EB %4u\n", name_of(log), eb);
    return fail(log, eb, r);
  }
  if (usable) {
    if (qor_leb_set_functional_state(lebs, eb, QOR_LEB_FUNC_ERASED, 2, uint32_t(QOR_LEB_FUNC_CLOSED),
                                     uint32_t(QOR_LEB_FUNC_CORRUPT)) != 1) {
      norwyn_spin_lock(&lebs->lock);
      const uint32_t f = lebs->lebs[eb].func_state;
      norwyn_spin_unlock(&lebs->lock);
      kqor_info("%s: invalid state transition from %s->QOR_LEB_FUNC_ERASED\n", name_of(log), qor_leb_func_name(f));
      return fail(log, eb, -EINVAL);
    }
    __atomic_add_fetch(&rc->erased_ebs, 1, __ATOMIC_RELAXED);
    __atomic_add_fetch(&rc->erased_bytes, uint64_t(row ? row->usable_bytes : 0), __ATOMIC_RELAXED);
    if (o->reset_eb_errors) o->reset_eb_errors(ch->pipe, eb);
    qor_log_free_list_add(lebs, eb);
  } else {
    qor_leb_set_functional_state(lebs, eb, QOR_LEB_FUNC_RETIRED, 0);
  }
  if (row) row->extra = 0;
  qor_log_update_reserve(log);
  return 0;
}
