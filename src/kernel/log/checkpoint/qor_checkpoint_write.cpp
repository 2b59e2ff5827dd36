// Writing the metadata checkpoint; see qor_checkpoint.h.
#include <cerrno>

#include "kernel/log/checkpoint/qor_checkpoint.h"
#include "kernel/log/checkpoint/qor_checkpoint_records.h"
#include "kernel/log/checkpoint/qor_record_sync.h"
#include "kernel/log/lostdie/qor_lost_die.h"
#include "kernel/log/qor_log.h"
#include "kernel/log/qor_mblk.h"
#include "kernel/log/stats/qor_leb_stats.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/kqor_time.h"
#include "kernel/qor-lrbtree/qor_mdtree.h"

namespace {

// Appends a record built with its header: the channel writes the header
// from the opcode and address, the rest follows it.
template <typename R>
int append_record(struct qor_log *log, const R &r) {
  return qor_log_append_record_sync(log, r.header.opcode, qor_packet_addr(&r.header),
                                    reinterpret_cast<const uint8_t *>(&r) + sizeof(r.header),
                                    sizeof(r) - sizeof(r.header));
}

// Everything up to and including the end record; *closable says whether
// the append point must be closed behind the metadata (the end record was
// attempted).
int write_steps(struct qor_log *log, struct qor_mdtree *md, const char *name, uint16_t *first_eb, bool *closable) {
  const struct qor_log_pipe_ops *ops = log->channel.ops;
  void *pipe = log->channel.pipe;
  const uint32_t now = ops->now ? ops->now(pipe) : (uint32_t)kqor_get_seconds();

  // An append EB that lost a die since it was opened is closed first: the
  // checkpoint's records start in an EB of their own, so that a die lost
  // under the data before them (still read through the parity, the EB
  // to be groomed) does not cost the checkpoint, and one lost under its
  // own pages is still caught below.
  int rc = 0;
  const uint16_t open_eb = ops->append_eb(pipe);
  if (open_eb != QOR_LOG_NO_EB && qor_log_lost_die_between(log, open_eb, QOR_LOG_NO_EB, QOR_LOG_NO_EB) == open_eb) {
    uint16_t fresh = QOR_LOG_NO_EB;
    rc = ops->advance_append_point(pipe, open_eb, &fresh);
    if (rc) return rc;
  }

  struct qor_checkpoint_start start;
  qor_checkpoint_start_build(&start, now);
  rc = append_record(log, start);
  if (rc) return rc;
  const uint16_t start_eb = ops->append_eb(pipe);
  if (start_eb == QOR_LOG_NO_EB) return -EIO;

  // The metadata goes into EBs of its own, starting with a fresh one.
  rc = ops->advance_append_point(pipe, start_eb, first_eb);
  if (rc) return rc;
  if (*first_eb == QOR_LOG_NO_EB || !qor_log_in_range(&log->lebs, *first_eb) || *first_eb == start_eb) return -EIO;
  kqor_print(KQOR_INFO_PREFIX "%s: Writing metadata starting at EB %d (%d free %d used)...\n", name, (int)*first_eb,
             (int)log->lebs.erased_count, (int)log->lebs.leb_count);

  if (log->lebs.stats && qor_leb_stats_store(log->lebs.stats)) return -ENOMEM;
  rc = qor_mdtree_save_roots(md);
  if (rc) return rc;

  struct qor_checkpoint_version version;
  qor_checkpoint_version_build(&version, QOR_CHECKPOINT_METADATA_VERSION);
  rc = append_record(log, version);
  if (rc) return rc;

  log->progress_last_eb = QOR_LOG_NO_EB;
  rc = qor_log_write_metadata_blocks(log);
  if (rc) return rc;

  // Every block is on the media: only now may the checkpoint say it ends,
  // and only when none of its pages lost a die on the way. Such a page
  // still reads through its parity, but its EB is to be groomed out: the
  // next attach rescans the log instead of taking metadata from it.
  const uint16_t lost = qor_log_lost_die_between(log, start_eb, *first_eb, ops->append_eb(pipe));
  if (lost != QOR_LOG_NO_EB) {
    kqor_print(KQOR_ERR_PREFIX "%s: a page program of the checkpoint failed on a die of EB %d; no end record.\n",
               name, (int)lost);
    return -EIO;
  }
  struct qor_checkpoint_end end;
  qor_checkpoint_end_build(&end, *first_eb, start_eb, log->lebs.lebs[*first_eb].sequence);
  *closable = true;
  return append_record(log, end);
}

}  // namespace

int qor_log_write_metadata_blocks(struct qor_log *log) {
  // A block that cannot be queued stops the walk; the ones queued before
  // it are still waited for, so none is in flight when this returns.
  const int queued = qor_mblk_for_each(log, qor_mblk_write, nullptr);
  const int completed = qor_log_wait_block_writes(log);
  return queued ? queued : completed;
}

int qor_log_write_checkpoint(struct qor_log *log, struct qor_mdtree *md, const char *name) {
  if (!log || !md) return -EINVAL;
  if (!name) name = log->name;
  if (qor_mdtree_error(md)) {
    kqor_print(KQOR_ERR_PREFIX "%s: metadata is not in a consistent state -- refusing to checkpoint.\n", name);
    return -EINVAL;
  }
  const struct qor_log_pipe_ops *ops = log->channel.ops;
  if (!ops || !ops->append_eb || !ops->advance_append_point || !ops->close_append_point || !ops->append_record)
    return -ENODEV;

  uint16_t first_eb = QOR_LOG_NO_EB;
  bool closable = false;
  int rc = write_steps(log, md, name, &first_eb, &closable);
  if (closable) {
    // Behind the metadata nothing more is appended into its last EB.
    const int closed = ops->close_append_point(log->channel.pipe, first_eb);
    if (!rc) rc = closed;
  }
  if (rc)
    kqor_print(KQOR_ERR_PREFIX "%s: checkpoint write failed. (%d)  Reattach will require log scan\n", name, rc);
  return rc;
}
