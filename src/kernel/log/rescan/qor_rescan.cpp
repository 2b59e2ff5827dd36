// The rescan at attach: the fast road, its fallback, the gates, the
// pre-scan, the choice of road and the full scan; see qor_rescan.h.
#include "kernel/log/rescan/qor_rescan.h"

#include <cerrno>
#include <cstring>

#include "kernel/log/bitmap/qor_log_vbm.h"
#include "kernel/log/checkpoint/qor_checkpoint.h"
#include "kernel/log/entry/qor_log_entry.h"
#include "kernel/log/entry/qor_log_file.h"
#include "kernel/log/enumrange/qor_atomic_tail.h"
#include "kernel/log/enumrange/qor_enum_ranges.h"
#include "kernel/log/logscan/qor_log_scan.h"
#include "kernel/log/logscan/qor_stream_channel.h"
#include "kernel/log/logscan/qor_stream_reader.h"
#include "kernel/log/object/qor_log_object.h"
#include "kernel/log/object/qor_log_state.h"
#include "kernel/log/qor_log.h"
#include "kernel/log/qor_mblk.h"
#include "kernel/log/reclaim/qor_leb_reclaim.h"
#include "kernel/log/rescan/qor_prescan.h"
#include "kernel/log/rescan/qor_rescan_ops.h"
#include "kernel/log/rmap/qor_rmap.h"
#include "kernel/log/rsort/qor_rsort.h"
#include "kernel/log/scan/qor_eb_start_scan.h"
#include "kernel/log/stats/qor_leb_stats.h"
#include "kernel/log/vbm/qor_vbm.h"
#include "kernel/log/vbm/qor_vbm_scan.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/vmalloc_esx.h"
#include "kernel/port/util/kqor_state.h"
#include "kernel/qor-lrbtree/qor_mdtree.h"

int qor_rescan_footer_road = 1;

namespace {

constexpr uint32_t kEndCheckpoint = 2;
constexpr uint32_t kOpFormatStamp = 0x88, kOpNothing = 0xFF;

const char *const kForcedBanner[] = {
    "***************************************************",
    "*** user requested a forced re-scan of log.     ***",
    "*** this may take several minutes.              ***",
    "***************************************************",
    nullptr,
};
const char *const kUncleanBanner[] = {
    "***************************************************",
    "*** unclean shutdown detected, re-scanning log. ***",
    "*** this may take several minutes.              ***",
    "***************************************************",
    nullptr,
};
const char *const kPossiblyUncleanBanner[] = {
    "************************************************************",
    "*** possible unclean shutdown detected, re-scanning log. ***",
    "*** this may take several minutes.                       ***",
    "************************************************************",
    nullptr,
};

int32_t client_state(const qor_log *log) {
  const qor_log_channel *ch = &log->channel;
  return ch->ops && ch->ops->client_state ? ch->ops->client_state(ch->pipe) : -1;
}

int interrupted(void *ctx) {
  const qor_rescan_ctx *c = static_cast<const qor_rescan_ctx *>(ctx);
  return qor_log_state_of(c->log) != QOR_LOG_SCANNING || client_state(c->log) == QOR_CLIENT_ABORT_ATTACH;
}

bool to_scanning(qor_log *log) {
  return qor_log_state_of(log) == QOR_LOG_SCANNING || qor_log_move(log, QOR_LOG_SCANNING);
}

int place_append_point(qor_rescan_target *t, int recovered) {
  qor_log *log = t->log;
  const uint16_t tail = log->lebs.tail;
  if (tail == QOR_LEB_NONE) {
    kqor_err("%s: the log holds no erase block to append after\n", kqor_dev_name(t->name));
    return -EIO;
  }
  uint32_t size = 0;
  int rc;
  if (t->place_append_point) {
    rc = t->place_append_point(t->ctx, recovered, tail, &size);
  } else {
    size = log->lebs.rows ? log->lebs.rows[tail].usable_bytes : log->lebs.layout.eb_bytes;
    if (recovered) kqor_info("%s: setting recovered append point %d+%d\n", kqor_dev_name(t->name), (int)tail, (int)size);
    rc = qor_log_set_append_point(log, qor_log_media_pos(tail, 0, size));
  }
  if (rc == 0) {
    t->ap_eb = tail;
    t->ap_size = size;
  }
  return rc;
}

// What a failed fast road leaves must not be used: the bitmap and the
// trees' roots point into metadata blocks, so they go first, then the
// blocks.
void drop_loaded_metadata(qor_rescan_target *t) {
  qor_log_vbm_destroy(&t->log->lebs);
  qor_mdtree_reset_roots(t->md);
  qor_mblk_free_all(t->log);
  t->from_checkpoint = 0;
}

int fast_road(qor_rescan_target *t) {
  int rc = qor_log_load_checkpoint(t->log, t->md, t->name);
  if (rc == 0) rc = place_append_point(t, 1);
  if (rc == 0 && t->vbm) rc = qor_vbm_rebuild(t->vbm, 1);
  if (rc == 0) {
    t->from_checkpoint = 1;
    return 0;
  }
  drop_loaded_metadata(t);
  t->fast_road_failed = 1;
  kqor_info("%s: metadata checkpoint could not be used (%d)\n", kqor_dev_name(t->name), rc);
  return rc;
}

// The accelerator the full scan fills, by the memory limits.
void choose_road(qor_rescan_target *t, qor_rescan_ctx *c) {
  qor_mdtree *md = t->md;
  qor_rebuild_facts f{};
  f.tree_count = md->nranges;
  f.first_tree_mapped = md->nranges > 0 && md->range[0].tree ? qor_lrbtree_mapped_sectors(md->range[0].tree) : 0;
  f.second_tree_mapped = md->nranges > 2 && md->range[1].tree ? qor_lrbtree_mapped_sectors(md->range[1].tree) : 0;
  // The map covers every sector the trees can hold.
  f.capacity = md->lba_limit;
  f.sector_count = t->sector_count;
  f.last_log_addr = t->log->last_addr;
  f.fresh_format = t->fresh_format;
  f.sparse_format = t->sparse_format;
  f.rmap_limit_mib = t->rmap_limit_mib;
  f.rsort_limit_mib = t->rsort_limit_mib;
  t->road = qor_rebuild_choose_road(&f);
  const uint64_t n = f.capacity + 2;
  if (t->road == QOR_REBUILD_RMAP) {
    if (qor_rmap_create(&c->rmap, (uint32_t)n, t->log) == 0) {
      c->rmap_sectors = n;
      return;
    }
    c->rmap = nullptr;
    t->road = QOR_REBUILD_TREE;
    return;
  }
  if (t->road == QOR_REBUILD_RSORT) {
    int rc = qor_rsort_create(&c->rsort, qor_rebuild_rsort_records(t->rsort_limit_mib), t->log, c);
    if (rc) {
      kqor_info("%s: Failed to setup rsort %d\n", kqor_dev_name(t->name), rc);
      c->rsort = nullptr;
      t->road = QOR_REBUILD_TREE;
    }
  }
}

void release_accelerators(qor_rescan_ctx *c) {
  if (c->rmap) qor_rmap_destroy(&c->rmap);
  if (c->rsort) qor_rsort_destroy(&c->rsort);
}

// An EB whose opener could not be read while every later page was never
// programmed is one whose opening a power loss cut short: it holds
// nothing, so it is erased again and goes back to the erased EBs instead
// of counting as corrupt (which would refuse the attach).
void erase_cut_openings(qor_rescan_target *t, qor_log_file *reader) {
  qor_log_lebs *l = &t->log->lebs;
  if (!t->reerase) return;
  for (uint32_t e = l->first_eb; e < (uint32_t)l->first_eb + l->eb_count; e++) {
    const uint16_t eb = (uint16_t)e;
    if (l->lebs[eb].func_state != QOR_LEB_FUNC_CORRUPT || qor_log_file_eb_unwritten(reader, eb, 1) != 1) continue;
    kqor_info("%s: re-erasing EB %d, whose opening was cut short\n", kqor_dev_name(t->name), (int)eb);
    if (t->reerase(t->ctx, eb, nullptr) == 0)
      qor_leb_set_functional_state(l, eb, QOR_LEB_FUNC_ERASED, 1, QOR_LEB_FUNC_CORRUPT);
  }
}

// A reader of its own for the bitmap records: the scans' reader must not
// move under them. Null without bookkeeping or when it cannot be made (no
// record is then read and every unit replayed).
qor_log_file *record_reader_up(qor_rescan_target *t) {
  if (!t->vbm || !t->vbm->enabled) return nullptr;
  auto *r = static_cast<qor_log_file *>(kqor_vmalloc(sizeof(qor_log_file)));
  if (!r) return nullptr;
  memset(static_cast<void *>(r), 0, sizeof *r);
  if (qor_log_file_create(r, &t->log->lebs, t->pages) != 0) {
    kqor_vfree(r, sizeof(qor_log_file));
    return nullptr;
  }
  t->vbm->record_reader = r;
  return r;
}

void record_reader_down(qor_rescan_target *t, qor_log_file *r) {
  if (!r) return;
  t->vbm->record_reader = nullptr;
  qor_log_file_destroy(r);
  kqor_vfree(r, sizeof(qor_log_file));
}

// A group of an atomic write that the log ends inside never completed:
// its units get a discard record (appended by the attach) and a discard
// window in their LEBs now, so the scans below replay none of them.
int discard_torn_atomic_write(qor_log *log, qor_log_file *reader) {
  if (!log->info.atomic_writes) return 0;
  uint64_t first = 0, last = 0;
  int rc = qor_log_find_atomic_tail(reader, &first, &last);
  if (rc == 1) {
    kqor_info("%s: discarding partial atomic write %d+%d to %d+%d\n", kqor_dev_name(log->lebs.dev_name),
              (int)(uint16_t)(first >> 32), (int)(uint32_t)first, (int)(uint16_t)(last >> 32), (int)(uint32_t)last);
    // The span runs to the end of the last EB: what follows the group
    // there is a page the power cut tore, and the append point moves
    // behind that EB, so nothing valid ever follows.
    const uint16_t end_eb = (uint16_t)(last >> 32);
    const qor_log_layout *ly = &log->lebs.layout;
    const uint32_t units = qor_log_eb_data_units(&log->lebs, end_eb);
    if (units) last = qor_log_media_pos(end_eb, 0, ly->opener_area + (units - 1) * ly->unit_size);
    rc = qor_log_build_enum_ranges(log, first, last);
    if (rc == 0) (void)qor_log_apply_enum_ranges(&log->lebs, log->enum_ranges);
  }
  if (rc < 0) kqor_err("%s: Atomic-write scan failed with error %d. Unable to attach.\n", kqor_dev_name(log->lebs.dev_name), rc);
  return rc < 0 ? rc : 0;
}

int full_rescan(qor_rescan_target *t, qor_log_file *reader, int walk_rc, uint32_t opcode) {
  qor_log *log = t->log;
  const char *dev = kqor_dev_name(t->name);
  int rc = 0;
  uint64_t stop = QOR_LOG_POS_NONE;
  qor_rescan_ctx c{};
  qor_log_scan scan{};
  qor_stream_source channel_stream{};
  qor_vbm_scan records{};
  qor_log_file *record_reader = nullptr;
  bool scan_up = false;
  c.t = t;
  c.log = log;
  c.md = t->md;
  c.reclaim_eb = QOR_LEB_NONE;
  erase_cut_openings(t, reader);
  c.corrupt_ebs = qor_rescan_count_corrupt(log);

  if (!t->fresh_format && (t->flags & QOR_RESCAN_REFUSE)) {
    rc = -EAGAIN;
    goto out;
  }
  if (log->info.cache_format && (t->flags & QOR_RESCAN_NO_CACHE)) {
    kqor_info("%s: Auto attach is disabled for cache formatted devices (auto_attach_cache = 0). Rebinding will be "
              "necessary to reestablish this cache instance.\n",
              dev);
    rc = -EAGAIN;
    goto out;
  }
  if (t->client_to_scanning) {
    rc = t->client_to_scanning(t->ctx);
    if (rc) goto out;
  } else {
    const qor_log_channel *ch = &log->channel;
    const int32_t cs = client_state(log);
    if (cs >= 0) {
      if (cs != QOR_CLIENT_ATTACHING && cs != QOR_CLIENT_SCANNING_METADATA) {
        rc = cs == QOR_CLIENT_ABORT_ATTACH ? -EINTR : -EINVAL;
        goto out;
      }
      ch->ops->set_client_state(ch->pipe, QOR_CLIENT_SCANNING_DATA);
    }
  }
  if ((walk_rc != 0 && walk_rc != -ENOENT) || (opcode >= 0x89 && opcode <= 0x8B)) {
    kqor_info("%s: scanning log for metadata checkpoint starting at %u.\n", dev, (unsigned)log->lebs.tail);
    uint64_t at = 0;
    rc = qor_log_file_begin(reader, QOR_LOG_FILE_FROM_END, QOR_LOG_FILE_BACKWARD);
    if (rc == 0) rc = qor_log_find_checkpoint_start(reader, log->lebs.tail, &at);
    if (rc) {
      kqor_err("%s: Cannot locate metadata checkpoint. Unable to attach.\n", dev);
      rc = -EIO;
      goto out;
    }
    stop = at;
  }
  if (!t->fresh_format)
    qor_rescan_print_banner(t->name, (t->flags & QOR_RESCAN_FORCE) ? kForcedBanner : kUncleanBanner);
  else if (c.corrupt_ebs)
    qor_rescan_print_banner(t->name, kPossiblyUncleanBanner);

  rc = qor_mdtree_attach_roots(t->md);
  if (rc) {
    kqor_err("%s: Creation of empty tree failed with error %d. Unable to attach.\n", dev, rc);
    goto out;
  }
  if (log->lebs.stats) {
    rc = qor_leb_stats_reset_range(log->lebs.stats);
    if (rc) {
      kqor_err("%s: Creation of empty digest failed with error %d. Unable to attach.\n", dev, rc);
      goto out;
    }
  }
  if (!to_scanning(log)) {
    rc = -EINVAL;
    goto out;
  }
  rc = qor_log_scan_init(&scan, reader, &qor_prescan_ops);
  if (rc) goto out;
  scan_up = true;
  scan.ctx = &c;
  scan.interrupted = interrupted;
  scan.stream = t->stream;
  if (!scan.stream && qor_stream_channel_init(log, &channel_stream) == 0) scan.stream = &channel_stream;
  if (!qor_rescan_footer_road) scan.stream = nullptr;
  scan.persistent_trim = log->info.persistent_trim;
  scan.record_run = qor_rescan_record_run;
  scan.reserve_runs = qor_rescan_reserve_runs;

  // The bitmap is rebuilt from nothing: one left over would keep bits (or
  // leaves) of another life.
  // The valid-unit counts are the popcounts of the bits, so they start
  // from 0 with it (a failed fast road may have loaded others).
  qor_log_vbm_destroy(&log->lebs);
  for (uint32_t e = 0; e < log->lebs.eb_span; e++) __atomic_store_n(&log->lebs.lebs[e].valid_units, 0, __ATOMIC_RELAXED);
  rc = qor_log_vbm_create(&log->lebs);
  if (rc) {
    kqor_info("%s: Unable to init structure (vb, %d)\n", dev, rc);
    goto out;
  }
  // After the bitmap is made: the walk marks the discard records it
  // meets valid while they still name a live LEB.
  rc = discard_torn_atomic_write(log, reader);
  if (rc) goto out;
  record_reader = record_reader_up(t);
  rc = qor_log_prescan(&scan, &c, stop);
  if (rc) {
    kqor_info("%s: Unable to rebuild metadata (ps, %d)\n", dev, rc);
    goto out;
  }
  qor_log_mark_erase_counts_unknown(log);
  scan.ops = &qor_rescan_ops;
  // The counts tell the full scan's roads; the pre-scan's footer reads of
  // the bitmap records are not among them.
  scan.footer_ebs = 0;
  scan.fallback_ebs = 0;
  // Each EB's newest bitmap record, which the pre-scan found, is loaded
  // as the scan enters the EB: units it holds invalid are not replayed.
  if (record_reader) {
    qor_vbm_scan_begin(&records, t->vbm);
    scan.vbm = &records;
  }
  choose_road(t, &c);

  rc = qor_log_scan_log(&scan, QOR_LOG_FILE_FROM_END, stop, 1);
  t->footer_ebs = scan.footer_ebs;
  t->fallback_ebs = scan.fallback_ebs;
  if (rc >= 0) {
    const int frc = qor_rescan_flush_accelerator(&c);
    if (frc) rc = frc;
  }
  {
    qor_eb_start_source src{};
    src.eb_count = log->lebs.eb_span;
    src.rows = log->lebs.rows;
    src.eb_usable = log->lebs.eb_usable;
    src.ctx = log->lebs.usable_ctx;
    if (src.rows) qor_eb_fill_unknown_erase_counts(&src);
  }
  if (rc < 0) goto out;
  rc = place_append_point(t, 0);
  if (rc) goto out;
  kqor_info("%s: Successfully reattached after %s.  (AP: %d+%d)\n", dev,
            t->fresh_format ? "fresh format" : "unclean shutdown", (int)t->ap_eb, (int)t->ap_size);
out:
  record_reader_down(t, record_reader);
  release_accelerators(&c);
  if (scan_up) qor_log_scan_destroy(&scan);
  if (rc) kqor_err("%s: Unable to recover drive data\n", dev);
  return rc;
}

}  // namespace

void qor_rescan_print_banner(const char *name, const char *const *lines) {
  for (; *lines; lines++) kqor_info("%s: %s\n", kqor_dev_name(name), *lines);
}

namespace {
qor_rescan_watch_fn g_watch = nullptr;
void *g_watch_ctx = nullptr;
}  // namespace

void qor_rescan_set_watch(qor_rescan_watch_fn fn, void *ctx) {
  __atomic_store_n(&g_watch_ctx, ctx, __ATOMIC_RELEASE);
  __atomic_store_n(&g_watch, fn, __ATOMIC_RELEASE);
}

int qor_rescan_log(struct qor_rescan_target *t) {
  t->from_checkpoint = 0;
  t->fresh_format = 0;
  t->fast_road_failed = 0;
  t->road = QOR_REBUILD_TREE;
  auto *reader = static_cast<qor_log_file *>(kqor_vmalloc(sizeof(qor_log_file)));
  auto *record = static_cast<uint8_t *>(kqor_vmalloc(QOR_LOG_CHECKPOINT_END_BYTES));
  if (!reader || !record) {
    if (reader) kqor_vfree(reader, sizeof(qor_log_file));
    if (record) kqor_vfree(record, QOR_LOG_CHECKPOINT_END_BYTES);
    return -ENOMEM;
  }
  memset(static_cast<void *>(reader), 0, sizeof *reader);
  int rc = qor_log_file_create(reader, &t->log->lebs, t->pages);
  if (rc) {
    kqor_vfree(reader, sizeof(qor_log_file));
    kqor_vfree(record, QOR_LOG_CHECKPOINT_END_BYTES);
    return rc;
  }
  uint64_t end = QOR_LOG_POS_NONE;
  uint32_t opcode = kOpNothing, kind = 0;
  const int walk = qor_log_find_last_entry(reader, &end, record, &opcode, &kind);
  // A log that holds nothing but openers, or ends with its format stamp, is
  // freshly formatted.
  t->fresh_format = (walk == -ENOENT || (walk == 0 && (kind == 0 || opcode == kOpFormatStamp))) ? 1 : 0;
  bool done = false;
  if (walk == 0 && !(t->flags & QOR_RESCAN_FORCE) && kind == kEndCheckpoint && qor_rescan_count_corrupt(t->log) == 0)
    done = fast_road(t) == 0;
  rc = done ? 0 : full_rescan(t, reader, walk, opcode);
  if (rc == 0) {
    const qor_rescan_watch_fn watch = __atomic_load_n(&g_watch, __ATOMIC_ACQUIRE);
    if (watch) watch(t, __atomic_load_n(&g_watch_ctx, __ATOMIC_ACQUIRE));
  }
  qor_log_file_destroy(reader);
  kqor_vfree(reader, sizeof(qor_log_file));
  kqor_vfree(record, QOR_LOG_CHECKPOINT_END_BYTES);
  return rc;
}
