// The submit thread, queueing and request completion (see
// kqor_scsi_submit.h and kqor_scsi_lu.h).
#include "kqor_scsi_submit.h"

#include <cerrno>

#include "kernel/port/shim/kqor_sync.h"
#include "kernel/port/shim/kqor_time.h"
#include "kernel/port/shim/kscatter.h"
#include "kqor_scsi_lba_status.h"
#include "kqor_scsi_lu.h"

namespace {

// How long the idle thread sleeps before it looks again.
constexpr uint64_t kIdleWaitUs = 100000;
// Commands submitted between two yields of the thread: a yield after
// every command hands the processor away in the middle of a deep queue
// and halves the rate it is fed at; once per batch still lets the other
// threads of the unit's processor run.
constexpr uint32_t kYieldEvery = 64;

uint32_t class_of(uint32_t op) {
  switch (op) {
    case KQOR_SCSI_BIO_READ: return KQOR_SCSI_CLASS_READ;
    case KQOR_SCSI_BIO_WRITE: return KQOR_SCSI_CLASS_WRITE;
    case KQOR_SCSI_BIO_DISCARD: return KQOR_SCSI_CLASS_UNMAP;
    default: return KQOR_SCSI_CLASS_OTHER;
  }
}

void submit_one(kqor_scsi_lu *lu, kqor_scsi_cmd *cmd) {
  kqor_scsi_bio *bio = &cmd->bio;
  if (bio->op == KQOR_SCSI_BIO_LBA_STATUS) {
    int error = kqor_scsi_lba_status_answer(cmd);
    kqor_scsi_bio_end(bio, 0, 0, error);
    return;
  }
  int rc = 0;
  if (bio->op == KQOR_SCSI_BIO_READ || bio->op == KQOR_SCSI_BIO_WRITE) {
    kqor_sgl_reset(cmd->sgl);
    rc = kqor_port_scsi_cmd_map_sgl(&cmd->port, cmd->sgl, lu->map_flag);
    // A data buffer shorter than the transfer cannot carry it.
    if (!rc && kqor_sgl_size(cmd->sgl) < bio->size) rc = -EINVAL;
    bio->sgl = cmd->sgl;
  }
  if (!rc) {
    cmd->owns_bio = 0;
    rc = lu->ops->submit(lu->dev, bio);
    // Accepted: the command may have ended already; it is not touched.
    if (!rc) return;
    cmd->owns_bio = 1;
  }
  kqor_scsi_bio_done(bio, 0, rc);
}

}  // namespace

int kqor_scsi_submit_thread(void *arg) {
  auto *lu = static_cast<kqor_scsi_lu *>(arg);
  norwyn_spin_lock_irqsave(&lu->submit_lk);
  lu->state = KQOR_SCSI_LU_THREAD_STARTED;
  norwyn_condvar_broadcast(&lu->submit_cv);
  while (lu->state == KQOR_SCSI_LU_THREAD_STARTED) norwyn_condvar_wait(&lu->submit_cv, &lu->submit_lk);
  uint32_t since_yield = 0;
  while (lu->state == KQOR_SCSI_LU_RUNNING) {
    if (!kqor_scsi_list_empty(&lu->submit_list)) {
      kqor_scsi_link *l = lu->submit_list.next;
      kqor_scsi_list_unlink(l);
      kqor_scsi_cmd *cmd = kqor_scsi_cmd_from_link(l);
      kqor_scsi_list_append(&lu->inflight_list, l);
      cmd->on_list = KQOR_SCSI_ON_INFLIGHT;
      lu->qstats.queued++;
      uint64_t now = norwyn_getmicrotime();
      lu->qstats.queued_us += now > cmd->bio.submit_us ? now - cmd->bio.submit_us : 0;
      norwyn_spin_unlock_irqrestore(&lu->submit_lk);
      submit_one(lu, cmd);
      if (++since_yield >= kYieldEvery) {
        since_yield = 0;
        norwyn_schedule_yield();
      }
      norwyn_spin_lock_irqsave(&lu->submit_lk);
      continue;
    }
    if (lu->state != KQOR_SCSI_LU_QUIESCING)
      norwyn_condvar_timedwait(&lu->submit_cv, &lu->submit_lk, kIdleWaitUs);
  }
  lu->state = KQOR_SCSI_LU_STOPPED;
  lu->thread_gone = 1;
  norwyn_condvar_broadcast(&lu->submit_cv);
  norwyn_spin_unlock_irqrestore(&lu->submit_lk);
  return 0;
}

void kqor_scsi_lu_queue_cmd(kqor_scsi_lu *lu, kqor_scsi_cmd *cmd) {
  cmd->bio.submit_us = norwyn_getmicrotime();
  cmd->bio.done = kqor_scsi_bio_done;
  cmd->bio.done_arg = cmd;
  norwyn_spin_lock_irqsave(&lu->submit_lk);
  if (lu->state == KQOR_SCSI_LU_RUNNING) {
    kqor_scsi_list_append(&lu->submit_list, &cmd->link);
    cmd->on_list = KQOR_SCSI_ON_SUBMIT;
    norwyn_condvar_broadcast(&lu->submit_cv);
    norwyn_spin_unlock_irqrestore(&lu->submit_lk);
    return;
  }
  norwyn_spin_unlock_irqrestore(&lu->submit_lk);
  kqor_scsi_bio_end(&cmd->bio, 0, 0, -ENOENT);
}

void kqor_scsi_bio_end(kqor_scsi_bio *bio, uint64_t bytes, int status, int error) {
  auto *cmd = static_cast<kqor_scsi_cmd *>(bio->done_arg);
  kqor_scsi_lu *lu = cmd->lu;
  uint64_t now = norwyn_getmicrotime();
  norwyn_spin_lock_irqsave(&lu->submit_lk);
  if (cmd->on_list != KQOR_SCSI_ON_NONE) {
    kqor_scsi_list_unlink(&cmd->link);
    cmd->on_list = KQOR_SCSI_ON_NONE;
  }
  kqor_scsi_class_stats *c = &lu->cstats[class_of(bio->op)];
  c->completions++;
  if (!status && !error) {
    uint64_t us = now > bio->submit_us ? now - bio->submit_us : 0;
    c->bytes += bytes;
    c->total_us += us;
    if (us > c->max_us) c->max_us = us;
  } else {
    c->failed++;
  }
  if (cmd->abort_mark && cmd->abort_mark != &kqor_scsi_unsubmitted_mark) {
    lu->qstats.aborted_inflight++;
    c->aborts++;
  }
  norwyn_spin_unlock_irqrestore(&lu->submit_lk);
  kqor_scsi_cmd_complete(cmd, bytes, error, status);
}

void kqor_scsi_bio_done(kqor_scsi_bio *bio, uint64_t bytes, int status) {
  // A request that failed for lack of memory is retryable: the glue
  // completes it with BUSY and the mid-layer sends it again.
  if (status == -ENOMEM) {
    kqor_scsi_bio_end(bio, bytes, 0, -ENOMEM);
    return;
  }
  kqor_scsi_bio_end(bio, bytes, status, 0);
}

void kqor_scsi_lu_count_cmd(kqor_scsi_lu *lu, uint64_t bytes, int error) {
  norwyn_spin_lock_irqsave(&lu->submit_lk);
  kqor_scsi_class_stats *c = &lu->cstats[KQOR_SCSI_CLASS_OTHER];
  c->completions++;
  if (error)
    c->failed++;
  else
    c->bytes += bytes;
  norwyn_spin_unlock_irqrestore(&lu->submit_lk);
}
