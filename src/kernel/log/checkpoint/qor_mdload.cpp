// The metadata load scan's callbacks; see qor_mdload.h.
#include "kernel/log/checkpoint/qor_mdload.h"

#include <cerrno>
#include <cstring>

#include "kernel/log/checkpoint/qor_checkpoint_records.h"
#include "kernel/log/logscan/qor_log_scan.h"
#include "kernel/log/object/qor_log_state.h"
#include "kernel/log/qor_log.h"
#include "kernel/log/qor_mblk.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/kqor_mem.h"
#include "kernel/port/util/kqor_state.h"

namespace {

// Walks the log from a checkpoint's first metadata EB and copies the metadata blocks found there
// into the block cache. The scan core does the walking and calls back through qor_mdload_ops; the
// callbacks share one mdload, reached through the scan's ctx. The version record has to come
// before the first block record, and foreign records such as data packets or discards are answered
// with -EINVAL. One heap buffer, sized for a header plus a block, serves all block records in
// turn.
constexpr uint32_t kBlockRecord = sizeof(qor_packet_header) + QOR_MBLK_BYTES;

struct mdload {
  struct qor_log *log;
  const char *name;
  // Set by the version callback and tested twice: before a block is accepted, and after the walk,
  // where a log without a version record becomes an error.
  bool version_seen;
  uint8_t *record;
};

mdload *of(struct qor_log_scan *s) { return (mdload *)s->ctx; }

int refuse(struct qor_log_scan *s, const char *what) {
  kqor_print(KQOR_INFO_PREFIX "%s: found %s in metadata log\n", of(s)->name, what);
  return -EINVAL;
}

int on_trim_note(struct qor_log_scan *s, const uint8_t *, uint64_t) {
  kqor_print(KQOR_INFO_PREFIX "%s: found trim note in metadata\n", of(s)->name);
  return -EINVAL;
}
int on_checkpoint_start(struct qor_log_scan *s, const uint8_t *) { return refuse(s, "checkpoint note"); }
int on_data(struct qor_log_scan *s, const struct qor_packet_header *) { return refuse(s, "data packet"); }
int on_vbm(struct qor_log_scan *s, const struct qor_packet_header *) { return refuse(s, "bitmap record"); }
int on_discard(struct qor_log_scan *s, const uint8_t *, uint64_t) { return refuse(s, "discard record"); }

int on_checkpoint_version(struct qor_log_scan *s, const uint8_t *record, uint64_t) {
  struct qor_checkpoint_version v;
  // Copied into a local struct because the record arrives as plain bytes, with no promise of
  // alignment.
  memcpy(&v, record, sizeof(v));
  of(s)->version_seen = true;
  if (v.version != QOR_CHECKPOINT_METADATA_VERSION) {
    kqor_print(KQOR_INFO_PREFIX "%s: Unable to use metadata version %x, %x. Rebuilding.\n", of(s)->name, v.version,
               QOR_CHECKPOINT_METADATA_VERSION);
    return -EINVAL;
  }
  return 0;
}

// Reads the 0x8A record under the cursor into the block of its address
// and moves past it.
int on_metadata_block(struct qor_log_scan *s, const struct qor_packet_header *h) {
  mdload *m = of(s);
  // Blocks count only behind the version record that vouches for them.
  if (!m->version_seen) {
    kqor_print(KQOR_INFO_PREFIX "%s: metadata block before the checkpoint version\n", m->name);
    return -EINVAL;
  }
  // The record is copied out whole before the cache is touched, so a failed read leaves no block
  // created or half overwritten.
  int rc = qor_log_file_copy_out(s->reader, m->record, kBlockRecord);
  if (rc) return rc;
  const uint64_t addr = qor_packet_addr(h);
  struct qor_mblk *b = nullptr;
  // Find-or-create makes a repeated address land in the block already cached, so the record read
  // last wins.
  rc = qor_mblk_lookup(&b, m->log, 0, addr, QOR_MBLK_FIND_OR_CREATE);
  if (rc) {
    kqor_print(KQOR_ERR_PREFIX "%s: failed to get appropriate block: %d block: %llx\n", m->log->name, rc,
               (unsigned long long)addr);
    return rc;
  }
  void *page = qor_mblk_get_data(b);
  memcpy(page, m->record + sizeof(*h), QOR_MBLK_BYTES);
  qor_mblk_mark_dirty(b);
  qor_mblk_put_data(m->log, b, &page);
  qor_mblk_put(m->log, b);
  // The cursor moves only once the block is filled; on the error paths above it stays on this
  // record.
  return qor_log_file_skip(s->reader, kBlockRecord);
}

int interrupted(void *ctx) {
  struct qor_log *log = ((mdload *)ctx)->log;
  // Any state other than SCANNING ends the walk, whatever the client says. The client is asked
  // only if the pipeline offers client_state; without that slot the log's state alone decides.
  if (qor_log_state_of(log) != QOR_LOG_SCANNING) return 1;
  const struct qor_log_pipe_ops *ops = log->channel.ops;
  return ops && ops->client_state && ops->client_state(log->channel.pipe) == QOR_CLIENT_ABORT_ATTACH;
}

} // namespace

const struct qor_log_scan_ops qor_mdload_ops = {
    on_trim_note, on_checkpoint_start, on_data, nullptr, on_checkpoint_version, on_metadata_block, on_discard,
    on_vbm,       nullptr,
};

int qor_metadata_load_scan(struct qor_log *log, struct qor_log_file *reader, uint16_t first_eb, const char *name) {
  // The context lives on this stack frame, which is enough because the scan is finished and
  // destroyed before the function returns.
  mdload m{log, name, false, (uint8_t *)kqor_malloc(kBlockRecord)};
  if (!m.record) return -ENOMEM;
  struct qor_log_scan scan;
  int rc = qor_log_scan_init(&scan, reader, &qor_mdload_ops);
  if (!rc) {
    scan.ctx = &m;
    scan.interrupted = interrupted;
    rc = qor_log_scan_log(&scan, qor_log_media_pos(first_eb, 0, log->lebs.layout.opener_area), QOR_LOG_POS_NONE,
                          0);
  }
  qor_log_scan_destroy(&scan);
  kqor_free(m.record, kBlockRecord);
  // A walk that ends without error may still have met no version record, for instance when it
  // found nothing at all; that must not pass for a loaded checkpoint.
  if (!rc && !m.version_seen) {
    kqor_print(KQOR_INFO_PREFIX "%s: no checkpoint version in the metadata\n", name);
    rc = -EINVAL;
  }
  if (rc) kqor_print(KQOR_INFO_PREFIX "%s: Metadata scan log returned error %d\n", name, rc);
  return rc;
}
