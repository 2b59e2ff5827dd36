// Command states: allocation from the unit's pool, completion and release
// (see kqor_scsi_cmd.h).
#include "kqor_scsi_cmd.h"

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/kqor_mem.h"
#include "kernel/port/shim/kqor_sync.h"
#include "kernel/port/shim/kscatter.h"
#include "kqor_scsi_abort.h"
#include "kqor_scsi_lu.h"
#include "kqor_scsi_sense.h"

// Only the address matters: a command's abort_mark is null, this address, or a pointer to a
// waiting aborter's record.
char kqor_scsi_unsubmitted_mark;

namespace {

uint32_t g_seq;

}  // namespace

// Steps back from the embedded link to the command that holds it, so the link must be a command's
// own and not a list head.
kqor_scsi_cmd *kqor_scsi_cmd_from_link(kqor_scsi_link *link) {
  return reinterpret_cast<kqor_scsi_cmd *>(reinterpret_cast<char *>(link) - offsetof(kqor_scsi_cmd, link));
}

int kqor_scsi_cmd_alloc(kqor_scsi_cmd **out, kqor_scsi_lu *lu, platform_scsi_cmnd *scmd) {
  *out = nullptr;
  if (!kqor_scsi_lu_is_running(lu)) return -ENOENT;
  norwyn_spin_lock_irqsave(&lu->pool_lk);
  if (kqor_scsi_list_empty(&lu->free_list)) {
    norwyn_spin_unlock_irqrestore(&lu->pool_lk);
    return -ENOMEM;
  }
  kqor_scsi_link *l = lu->free_list.next;
  // Must come before the memset below, which wipes the link and would cut the free list.
  kqor_scsi_list_unlink(l);
  lu->pool_free--;
  norwyn_spin_unlock_irqrestore(&lu->pool_lk);
  kqor_scsi_cmd *cmd = kqor_scsi_cmd_from_link(l);
  // The scatter list stays with the pool entry from one command to the next, so its pointer is
  // saved across the memset.
  kqor_sgl *sgl = cmd->sgl;
  memset(cmd, 0, sizeof *cmd);
  cmd->sgl = sgl;
  cmd->lu = lu;
  cmd->in_use = 1;
  cmd->seq = kqor_atomic_add(1u, &g_seq);
  kqor_port_scsi_cmd_init(&cmd->port, &lu->port, scmd);
  cmd->cdb = cmd->port.cdb;
  // Until a handler picks an operation, completion adds no transferred bytes and reports a failed
  // status as REQUEST_FAILED.
  cmd->bio.op = KQOR_SCSI_BIO_NONE;
  cmd->bio.done = kqor_scsi_bio_done;
  cmd->bio.done_arg = cmd;
  *out = cmd;
  return 0;
}

// The command must be off the submit and in-flight lists by now, as its one link is reused for the
// free list.
void kqor_scsi_cmd_release(kqor_scsi_cmd *cmd) {
  kqor_scsi_lu *lu = cmd->lu;
  if (cmd->sgl) kqor_sgl_reset(cmd->sgl);
  if (cmd->param) kqor_free(cmd->param, cmd->param_len);
  cmd->param = nullptr;
  cmd->in_use = 0;
  cmd->port.scmd = nullptr;
  // Comes last: once the lock is dropped, another thread may allocate this state and clear it.
  norwyn_spin_lock_irqsave(&lu->pool_lk);
  kqor_scsi_list_append(&lu->free_list, &cmd->link);
  lu->pool_free++;
  norwyn_spin_unlock_irqrestore(&lu->pool_lk);
}

void kqor_scsi_cmd_check(kqor_scsi_cmd *cmd, uint32_t cond) {
  kqor_scsi_sense_cond c = static_cast<kqor_scsi_sense_cond>(cond);
  cmd->status = KQOR_SCSI_STATUS_CHECK_CONDITION;
  cmd->sense_key = kqor_scsi_sense_key(c);
  cmd->asc_ascq = kqor_scsi_sense_asc_ascq(c);
}

// A failed copy leaves bytes_done alone. An answer of 36 bytes with a transfer_len of 20 adds 20.
int kqor_scsi_cmd_copy_out(kqor_scsi_cmd *cmd, const void *buf, uint32_t len) {
  int rc = kqor_port_scsi_cmd_copy_to_sg(&cmd->port, buf, len);
  if (rc) {
    kqor_print("<3>qorerr %s: SCSI opcode %02x - qor_scsi_cmd_copy_to_sg failed (ret %d)\n",
               kqor_scsi_cmd_bus_name(cmd), cmd->cdb[0], rc);
    return rc;
  }
  // Never more than the initiator's buffer holds: the rest is a residual.
  cmd->bytes_done += len < cmd->port.transfer_len ? len : cmd->port.transfer_len;
  return 0;
}

void kqor_scsi_cmd_complete(kqor_scsi_cmd *cmd, uint64_t bytes, int error, int status) {
  // Runs first because it may change error and status, which steer everything below.
  void *waiter = kqor_scsi_abort_resolve(cmd, &error, &status);
  if (cmd->bio.op == KQOR_SCSI_BIO_READ || cmd->bio.op == KQOR_SCSI_BIO_WRITE) cmd->bytes_done += bytes;
  // A continuation that answers 0 keeps the command open, and this return also skips the notify at
  // the end. One that is passed -EAGAIN for an abort must therefore answer non-zero, or the
  // aborter sleeps on. With an error set it is not called at all.
  if (cmd->continuation && !error && cmd->continuation(cmd, status) == 0) return;
  if (status == -EAGAIN) {
    kqor_scsi_cmd_check(cmd, KQOR_SCSI_SENSE_ABORTED);
  } else if (status) {
    if (cmd->bio.op == KQOR_SCSI_BIO_READ)
      kqor_scsi_cmd_check(cmd, KQOR_SCSI_SENSE_READ_FAILED);
    else if (cmd->bio.op == KQOR_SCSI_BIO_WRITE)
      kqor_scsi_cmd_check(cmd, KQOR_SCSI_SENSE_WRITE_FAILED);
    else
      kqor_scsi_cmd_check(cmd, KQOR_SCSI_SENSE_REQUEST_FAILED);
  }
  // Also covers a CHECK CONDITION set earlier by a command handler, when the request status is 0.
  // With an error set, the sense buffer is left untouched.
  if (!error && cmd->status == KQOR_SCSI_STATUS_CHECK_CONDITION) {
    uint8_t *sense = nullptr;
    uint32_t slen = 0;
    kqor_port_scsi_cmd_get_sense_buffer(&cmd->port, &sense, &slen);
    if (sense) {
      memset(sense, 0, slen);
      kqor_scsi_build_sense(sense, slen, cmd->sense_key, cmd->asc_ascq);
    }
  }
  // Needs the port record intact, so it comes before the release, which clears port.scmd and frees
  // the state for reuse.
  kqor_port_scsi_cmd_completor(&cmd->port, cmd->bytes_done, cmd->status, error);
  kqor_scsi_cmd_release(cmd);
  // Only now may a waiting abort or reset return: the command has had its done.
  kqor_scsi_abort_notify(waiter);
}

kqor_scsi_bio *kqor_scsi_cmd_get_bio(kqor_scsi_cmd *cmd) { return &cmd->bio; }
kqor_scsi_lu *kqor_scsi_cmd_get_lu(kqor_scsi_cmd *cmd) { return cmd->lu; }
uint32_t kqor_scsi_cmd_get_seq(const kqor_scsi_cmd *cmd) { return cmd->seq; }
const char *kqor_scsi_cmd_bus_name(const kqor_scsi_cmd *cmd) {
  return cmd->lu && cmd->lu->bus_name[0] ? cmd->lu->bus_name : "unknown";
}
int kqor_scsi_bio_is_read(const kqor_scsi_bio *bio) { return bio->op == KQOR_SCSI_BIO_READ; }
int kqor_scsi_bio_is_write(const kqor_scsi_bio *bio) { return bio->op == KQOR_SCSI_BIO_WRITE; }
