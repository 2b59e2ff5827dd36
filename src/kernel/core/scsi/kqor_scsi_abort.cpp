// Aborts and resets (see kqor_scsi_abort.h and kqor_scsi_lu.h).
#include "kqor_scsi_abort.h"

#include <cerrno>

#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/kqor_sync.h"
#include "kqor_scsi_cmd.h"
#include "kqor_scsi_lu.h"
#include "kqor_scsi_registry.h"

namespace {

// Lives on the aborter's stack while it waits.
struct abort_wait {
  // Tagged commands that have not yet notified. The waiter tests it and the notifier lowers it
  // under lk, so no wakeup is lost between the test and the sleep.
  uint32_t count;
  norwyn_condvar *cv;
  norwyn_spinlock *lk;
  uint32_t seq;
  const char *bus_name;
};

uint32_t g_abort_seq;

void wait_init(abort_wait *w, kqor_scsi_lu *lu, uint32_t count) {
  w->count = count;
  // The condition variable and its lock belong to the unit, not to this record: a notifier still
  // needs the lock after the waiter's stack frame may be gone.
  w->cv = &lu->abort_done_cv;
  w->lk = &lu->abort_done_lk;
  w->seq = kqor_atomic_add(1u, &g_abort_seq);
  w->bus_name = lu->bus_name[0] ? lu->bus_name : "unknown";
}

// All aborters of a unit share one condition variable, so a broadcast may be meant for another of
// them. The loop therefore goes by this record's own count.
void wait_done(abort_wait *w) {
  norwyn_spin_lock_irqsave(w->lk);
  while (w->count) norwyn_condvar_wait(w->cv, w->lk);
  norwyn_spin_unlock_irqrestore(w->lk);
}

// Compares link addresses only, so a command found on neither list is never read. The caller holds
// submit_lk, which keeps the list still during the walk.
bool on_list(kqor_scsi_link *head, kqor_scsi_link *link) {
  for (kqor_scsi_link *l = head->next; l != head; l = l->next)
    if (l == link) return true;
  return false;
}

// Ends a command already taken off the submit list as an unsubmitted abort.
void end_unsubmitted(kqor_scsi_cmd *cmd) {
  // The request ends with 0 bytes and status 0; it is the mark that later becomes the error
  // -EAGAIN.
  if (!cmd->abort_mark) cmd->abort_mark = &kqor_scsi_unsubmitted_mark;
  kqor_scsi_bio_done(&cmd->bio, 0, 0);
}

}  // namespace

void *kqor_scsi_abort_resolve(kqor_scsi_cmd *cmd, int *error, int *status) {
  void *mark = cmd->abort_mark;
  if (!mark) return nullptr;
  cmd->abort_mark = nullptr;
  // Told apart from a wait record by address alone. Setting error rather than status makes
  // kqor_scsi_cmd_complete skip the continuation and the sense data.
  if (mark == &kqor_scsi_unsubmitted_mark) {
    cmd->owns_bio = 1;
    *error = -EAGAIN;
    return nullptr;
  }
  *status = -EAGAIN;
  return mark;
}

void kqor_scsi_abort_notify(void *waiter) {
  if (!waiter) return;
  auto *w = static_cast<abort_wait *>(waiter);
  // Copied out first, because the unlock at the end comes after `w` may have vanished.
  norwyn_spinlock *lk = w->lk;
  norwyn_condvar *cv = w->cv;
  norwyn_spin_lock_irqsave(lk);
  // The waiter may leave as soon as the count is 0: nothing of `w` is
  // touched after that.
  if (--w->count == 0) norwyn_condvar_broadcast(cv);
  norwyn_spin_unlock_irqrestore(lk);
}

int kqor_scsi_lu_abort_cmd(kqor_scsi_lu *lu, kqor_scsi_cmd *cmd) {
  if (!lu || !cmd) return 0;
  norwyn_spin_lock_irqsave(&lu->submit_lk);
  if (on_list(&lu->submit_list, &cmd->link)) {
    kqor_scsi_list_unlink(&cmd->link);
    cmd->on_list = KQOR_SCSI_ON_NONE;
    lu->qstats.aborted_unsubmitted++;
    norwyn_spin_unlock_irqrestore(&lu->submit_lk);
    end_unsubmitted(cmd);
    return 0;
  }
  if (on_list(&lu->inflight_list, &cmd->link)) {
    // There is one mark per command. Replacing another aborter's record would leave that aborter
    // asleep, as its count could no longer reach 0.
    if (cmd->abort_mark) {
      norwyn_spin_unlock_irqrestore(&lu->submit_lk);
      return 0;
    }
    abort_wait w;
    wait_init(&w, lu, 1);
    cmd->abort_mark = &w;
    norwyn_spin_unlock_irqrestore(&lu->submit_lk);
    wait_done(&w);
    return 0;
  }
  norwyn_spin_unlock_irqrestore(&lu->submit_lk);
  return 0;
}

void kqor_scsi_lu_abort_all(kqor_scsi_lu *lu) {
  norwyn_spin_lock_irqsave(&lu->submit_lk);
  if (kqor_scsi_list_empty(&lu->submit_list) && kqor_scsi_list_empty(&lu->inflight_list)) {
    norwyn_spin_unlock_irqrestore(&lu->submit_lk);
    return;
  }
  abort_wait w;
  // The count starts at 0 and grows with each command tagged here: with three in flight, one of
  // them already marked, it ends at 2 and two notifies are needed.
  wait_init(&w, lu, 0);
  for (kqor_scsi_link *l = lu->inflight_list.next; l != &lu->inflight_list; l = l->next) {
    kqor_scsi_cmd *c = kqor_scsi_cmd_from_link(l);
    if (c->abort_mark) continue;
    c->abort_mark = &w;
    w.count++;
  }
  // A private list lets the commands be ended after submit_lk is released.
  kqor_scsi_link detached;
  kqor_scsi_list_init(&detached);
  while (!kqor_scsi_list_empty(&lu->submit_list)) {
    kqor_scsi_link *l = lu->submit_list.next;
    kqor_scsi_list_unlink(l);
    kqor_scsi_cmd_from_link(l)->on_list = KQOR_SCSI_ON_NONE;
    kqor_scsi_list_append(&detached, l);
    lu->qstats.aborted_unsubmitted++;
  }
  // Only tells whether anything was tagged; wait_done reads the live count under its own lock.
  uint32_t waiting = w.count;
  norwyn_spin_unlock_irqrestore(&lu->submit_lk);
  while (!kqor_scsi_list_empty(&detached)) {
    kqor_scsi_link *l = detached.next;
    kqor_scsi_list_unlink(l);
    end_unsubmitted(kqor_scsi_cmd_from_link(l));
  }
  if (waiting) wait_done(&w);
}

int kqor_scsi_lu_reset_all_in_target(uint32_t target_id) {
  kqor_scsi_lu *units[KQOR_SCSI_REGISTRY_MAX_PER_TARGET];
  uint32_t n = kqor_scsi_registry_units_of_target(target_id, units, KQOR_SCSI_REGISTRY_MAX_PER_TARGET);
  for (uint32_t i = 0; i < n; i++) {
    kqor_scsi_lu *lu = units[i];
    kqor_print("<6>qorinf %s: SCSI LUN Reset, target %u, LUN %u\n", lu->bus_name[0] ? lu->bus_name : "unknown",
               lu->port.target_id, lu->port.lun);
    // The information node copies and clears qstats under this lock, so the increment must hold it
    // too.
    norwyn_spin_lock_irqsave(&lu->submit_lk);
    lu->qstats.resets++;
    norwyn_spin_unlock_irqrestore(&lu->submit_lk);
    kqor_scsi_lu_abort_all(lu);
  }
  return 0;
}
