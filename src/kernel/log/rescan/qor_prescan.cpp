// The rescan's pre-scan; see qor_prescan.h.
#include "kernel/log/rescan/qor_prescan.h"

#include <cerrno>
#include <cstring>

#include "kernel/log/entry/qor_log_entry.h"
#include "kernel/log/entry/qor_log_file.h"
#include "kernel/log/logscan/qor_log_scan.h"
#include "kernel/log/logscan/qor_stream_reader.h"
#include "kernel/log/qor_log.h"
#include "kernel/log/reclaim/qor_leb_reclaim.h"
#include "kernel/log/rescan/qor_rescan.h"
#include "kernel/log/rescan/qor_rescan_ops.h"
#include "kernel/log/vbm/qor_vbm.h"
#include "kernel/port/shim/kqor_log.h"

namespace {

constexpr uint32_t kReclaimWordOffset = 24;

// The opener's word naming the EB under reclaim (65535 none).
int read_reclaim_word(qor_log_file *r, uint16_t tail, uint16_t *out) {
  *out = QOR_LEB_NONE;
  int rc = qor_log_file_begin(r, qor_log_media_pos(tail, 0, 0), QOR_LOG_FILE_FORWARD);
  if (rc) return rc;
  r->offset = r->lebs->layout.ecc_chunk + kReclaimWordOffset;
  uint32_t word = 0;
  rc = qor_log_file_copy_out(r, &word, sizeof word);
  if (rc == 0) *out = (uint16_t)(word & 0xFFFF);
  return rc;
}

// Walks the entries of one EB for erase notes: the last one decides.
int walk_erase_notes(qor_log_file *r, uint16_t eb, uint16_t *candidate) {
  int rc = qor_log_file_begin(r, qor_log_media_pos(eb, 0, 0), QOR_LOG_FILE_FORWARD);
  if (rc) return rc == -ENOENT ? 0 : rc;
  r->stop_count = 0;
  for (;;) {
    uint32_t op = 0;
    uint64_t pos = 0;
    rc = qor_log_get_next_entry(r, &op, &pos);
    if (rc == -ENOENT) return 0;
    if (rc) return rc;
    if (qor_log_media_pos_eb(pos) != eb) return 0;
    uint64_t addr = 0;
    if (op == 0xA0 && qor_log_file_packet_addr(r, &addr) == 0 && qor_sys_range_has(QOR_SYS_RANGE_ERASE_NOTE, addr)) {
      qor_erase_note note;
      rc = qor_log_file_copy_out(r, &note, sizeof note);
      if (rc) return rc;
      *candidate = note.with_map == 1 ? note.eb : QOR_LEB_NONE;
    }
    rc = qor_log_file_skip_entry(r, op);
    if (rc == -ENOENT) return 0;
    if (rc) {
      kqor_err("%s: failed to advance offset: opcode: %d addr: %d+%d logf addr: %d+%d\n",
               kqor_dev_name(r->lebs->dev_name), (int)op, (int)qor_log_media_pos_eb(pos),
               (int)qor_log_media_pos_offset(pos), (int)r->eb, (int)r->offset);
      return -EIO;
    }
  }
}

}  // namespace

int qor_log_prescan(struct qor_log_scan *scan, struct qor_rescan_ctx *c, uint64_t stop) {
  qor_log *log = c->log;
  qor_log_lebs *l = &log->lebs;
  qor_log_file *r = scan->reader;
  const char *dev = kqor_dev_name(c->t->name);
  int rc = 0;
  uint16_t candidate = QOR_LEB_NONE;
  if (l->tail != QOR_LEB_NONE) {
    rc = read_reclaim_word(r, l->tail, &candidate);
    if (rc) {
      kqor_err("%s: unable to read last EB opener during scan initialization (%d)\n", dev, rc);
      goto fail;
    }
    // The erase notes are walked whatever the opener says: a reclaim that
    // began after the tail EB was opened is named only by its note.
    const uint16_t walk_eb = qor_log_media_pos_eb(stop) != QOR_LEB_NONE ? qor_log_media_pos_eb(stop) : l->tail;
    rc = walk_erase_notes(r, walk_eb, &candidate);
    if (rc) goto fail;
  }
  if (candidate != QOR_LEB_NONE && (candidate >= l->eb_span || l->lebs[candidate].func_state == QOR_LEB_FUNC_RETIRED))
    candidate = QOR_LEB_NONE;
  if (candidate != QOR_LEB_NONE) {
    qor_leb_record *rec = &l->lebs[candidate];
    if (rec->func_state == QOR_LEB_FUNC_CLOSED) {
      if (c->t->vbm) qor_vbm_remove_eb(c->t->vbm, candidate, 0);
      qor_log_unlink_leb(l, candidate);
    }
    if (rec->func_state != QOR_LEB_FUNC_CORRUPT) {
      if (++c->corrupt_ebs > 1) {
        kqor_err("%s: too many corrupt ebs\n", dev);
        rc = -EIO;
        goto fail;
      }
      qor_leb_set_functional_state(l, candidate, QOR_LEB_FUNC_CORRUPT, 0);
    }
    c->reclaim_eb = candidate;
  } else if (c->corrupt_ebs) {
    kqor_err("%s: too many corrupt ebs\n", dev);
    rc = -EIO;
    goto fail;
  }
  if (!log->info.persistent_trim && !log->info.atomic_writes) return 0;
  if (!c->t->vbm) return 0;
  // The bitmap records' packets map their slots (newest wins), up to the
  // same stop as the full scan: a record past it could speak for writes
  // the full scan does not replay. Through the EB footers where the log
  // keeps them (an index names every record run), else entry by entry.
  if (scan->stream && l->layout.fast_rescan == 1)
    rc = qor_rescan_read_packet_stream(scan, l->head, stop, 0);
  else
    rc = qor_log_scan_log(scan, QOR_LOG_FILE_FROM_END, stop, 0);
  // Where each LEB's newest complete record lies and its position.
  if (rc == 0 || rc == -ENOENT) rc = qor_vbm_rebuild(c->t->vbm, 0);
  if (rc >= 0) return rc;
fail:
  kqor_err("%s: pre-scan log failed with error %d\n", dev, rc);
  return rc;
}
