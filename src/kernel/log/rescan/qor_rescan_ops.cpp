// The rescan's callbacks, the recording of runs into the road taken and the
// accelerator flush; see qor_rescan_ops.h.
#include "kernel/log/rescan/qor_rescan_ops.h"

#include <cerrno>
#include <cstring>

#include "kernel/log/bitmap/qor_log_vbm.h"
#include "kernel/log/digest/qor_digest.h"
#include "kernel/log/entry/qor_log_entry.h"
#include "kernel/log/enumrange/qor_enum_ranges.h"
#include "kernel/log/leb/qor_leb.h"
#include "kernel/log/qor_log.h"
#include "kernel/log/reclaim/qor_leb_reclaim.h"
#include "kernel/log/rescan/qor_rescan.h"
#include "kernel/log/rmap/qor_rmap.h"
#include "kernel/log/rsort/qor_rsort.h"
#include "kernel/log/vbm/qor_vbm.h"
#include "kernel/log/vbm/qor_vbm_scan.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/qor-lrbtree/qor_mdtree.h"

namespace {

constexpr uint64_t kUserEnd = 1ull << 48;
constexpr uint32_t kFill = 85;
constexpr uint32_t kRunCap = 2048;
constexpr uint32_t kWriteKindUser = 7, kWriteKindSystem = 6;

qor_rescan_ctx *ctx_of(qor_log_scan *s) { return static_cast<qor_rescan_ctx *>(s->ctx); }
const char *dev_of(const qor_rescan_ctx *c) { return kqor_dev_name(c->t->name); }

uint32_t unit_of(const qor_log *log, uint64_t position) {
  const qor_log_layout *ly = &log->lebs.layout;
  const uint32_t off = qor_log_media_pos_offset(position);
  return off < ly->opener_area ? 0 : (off - ly->opener_area) / ly->unit_size;
}

// End of the reserved range a system address lies in (0 when none).
uint64_t system_run_end(uint64_t addr) {
  if (qor_sys_range_has(QOR_SYS_RANGE_VBM, addr)) return QOR_SYS_LBA_VBM + QOR_SYS_LBA_VBM_COUNT;
  if (qor_sys_range_has(QOR_SYS_RANGE_PPS, addr)) return QOR_SYS_LBA_PPS + QOR_SYS_LBA_PPS_COUNT;
  if (qor_sys_range_has(QOR_SYS_RANGE_VSU, addr)) return QOR_SYS_LBA_VSU + QOR_SYS_LBA_VSU_COUNT;
  return 0;
}

int tree_record(qor_rescan_ctx *c, uint16_t eb, uint32_t unit, uint64_t addr, uint32_t units) {
  qor_log *log = c->log;
  const uint64_t media = (uint64_t)eb * log->stride + unit + 16;
  int64_t mapped = 0;
  int rc = qor_mdtree_insert_range(c->md, addr, units, media, &mapped, nullptr);
  if (rc) return rc;
  if (mapped && c->t->vsu_account) {
    rc = c->t->vsu_account(c->t->ctx, addr, mapped);
    if (rc && rc != -ENXIO) {
      kqor_err("%s: rebuild failed to update VSU accounting: %d\n", dev_of(c), rc);
      return rc;
    }
  }
  rc = qor_log_vbm_set_range(&log->lebs, eb, unit, units);
  if (rc == 0 && log->lebs.layout.cache_format)
    rc = qor_digest_record_write(&log->lebs, eb, unit, units, addr < kUserEnd ? kWriteKindUser : kWriteKindSystem);
  return rc;
}

int on_data(qor_log_scan *s, const qor_packet_header *h) {
  qor_rescan_ctx *c = ctx_of(s);
  const uint64_t at = s->position;
  uint32_t count = 0;
  int rc = qor_rescan_skip_unit_run(s, &count, h);
  if (rc < 0) return rc;
  if (count == 0) return 0;
  if (s->vbm && s->bitmap_loaded) {
    // Only the sub-runs the bitmap record still holds live are replayed.
    const uint32_t unit_bytes = c->log->lebs.layout.unit_size;
    uint32_t first = 0;
    while (first < count) {
      if (!qor_vbm_scan_test_packet(s->vbm, qor_log_media_pos_offset(at) + first * unit_bytes)) {
        first++;
        continue;
      }
      uint32_t n = 1;
      while (first + n < count && qor_vbm_scan_test_packet(s->vbm, qor_log_media_pos_offset(at) + (first + n) * unit_bytes))
        n++;
      rc = qor_rescan_record_packet(c, at + (uint64_t)first * unit_bytes, qor_packet_addr(h) + first, n);
      if (rc) return rc;
      first += n;
    }
    return 0;
  }
  return qor_rescan_record_packet(c, at, qor_packet_addr(h), count);
}

int on_vbm_packets(qor_log_scan *s, const qor_packet_header *h) {
  qor_rescan_ctx *c = ctx_of(s);
  if (c->log->info.persistent_trim) return on_data(s, h);
  uint32_t count = 0;
  int rc = qor_rescan_skip_unit_run(s, &count, h);
  return rc < 0 ? rc : 0;
}

int on_metadata_block(qor_log_scan *s, const qor_packet_header *h) {
  uint32_t count = 0;
  int rc = qor_rescan_skip_unit_run(s, &count, h);
  return rc < 0 ? rc : 0;
}

int ignore_entry(qor_log_scan *, const uint8_t *) { return 0; }

uint64_t le64(const uint8_t *p) {
  uint64_t v;
  memcpy(&v, p, 8);
  return v;
}

// Unmaps one trim entry through the road taken; *changed tells whether
// anything may have been removed.
int trim_entry(qor_rescan_ctx *c, uint64_t lba, uint64_t n, uint64_t position, uint16_t eb, uint32_t unit,
               bool *changed) {
  *changed = false;
  if (lba < kUserEnd && c->rmap) {
    const uint64_t end = lba + n > c->rmap_sectors ? c->rmap_sectors : lba + n;
    if (lba >= end) return 0;
    if (position) *changed = qor_rmap_clear_older(c->rmap, lba, end - lba, position) != 0;
    else *changed = qor_rmap_range_any_set(c->rmap, lba, end - lba) != 0;
    return 0;
  }
  if (lba < kUserEnd && c->rsort) {
    // A record holds at most 2^30 sectors: longer trims take several.
    constexpr uint64_t kPiece = 1ull << 30;
    int rc = 0;
    uint64_t done = 0;
    while (rc == 0 && done < n) {
      const uint32_t k = (uint32_t)(n - done < kPiece ? n - done : kPiece);
      rc = position ? qor_rsort_add_trim_range(c->rsort, lba + done, k, position)
                    : qor_rsort_add_trim(c->rsort, lba + done, k, eb, unit);
      if (rc == 0) done += k;
    }
    if (rc == 0) {
      *changed = true;
      return 0;
    }
    lba += done;
    n -= done;
    rc = qor_rescan_flush_accelerator(c);
    if (rc) return rc;
  }
  int64_t mapped = 0;
  const uint64_t limit = position ? position : QOR_LRB_UNMAP_ALL;
  int rc = qor_mdtree_update_range(c->md, lba, n, 0, limit, &mapped, nullptr);
  if (rc) {
    kqor_err("%s: Failed to remove sectors for trim note: %d\n", dev_of(c), rc);
    return rc;
  }
  if (mapped == 0) return 0;
  *changed = true;
  if (c->t->vsu_account) {
    rc = c->t->vsu_account(c->t->ctx, lba, mapped);
    if (rc && rc != -ENXIO) {
      kqor_err("%s: Failed to update VSU accounting: %d\n", dev_of(c), rc);
      return rc;
    }
  }
  return 0;
}

int on_trim_note(qor_log_scan *s, const uint8_t *note, uint64_t position) {
  qor_rescan_ctx *c = ctx_of(s);
  qor_log *log = c->log;
  // Not gated on the loaded record: no note's unit is ever valid in it.
  const uint16_t eb = qor_log_media_pos_eb(position);
  const uint32_t unit = unit_of(log, position);
  const uint32_t unit_bytes = log->lebs.layout.unit_size;
  uint16_t entries = 0;
  memcpy(&entries, note + 10, 2);
  const uint32_t room = unit_bytes > 16 ? (unit_bytes - 16) / 24 : 0;
  if (entries > room) entries = (uint16_t)room;
  for (uint32_t i = 0; i < entries; i++) {
    const uint8_t *e = note + 16 + 24 * i;
    const uint64_t n = le64(e), lba = le64(e + 8), at = le64(e + 16);
    // Every entry is replayed, bitmap records or not: it unmaps only data
    // older than its position, which the records may or may not already
    // have left out.
    if (n == 0) continue;
    bool changed = false;
    int rc = trim_entry(c, lba, n, at, eb, unit, &changed);
    if (rc) return rc;
  }
  // The note's unit is left invalid, as every note's (see qor_log_vbm.h):
  // the roads and the checkpoint's bitmap then agree on its bit.
  return 0;
}

int on_eb_note(qor_log_scan *s, const uint8_t *raw, uint64_t position) {
  qor_rescan_ctx *c = ctx_of(s);
  qor_log_lebs *l = &c->log->lebs;
  // No note's unit is ever valid (see qor_log_vbm.h), so a loaded bitmap
  // record cannot tell a stale note from the latest: the scan's log order
  // does, each later note of an EB replacing what an earlier one gave.
  const qor_eb_note *note = reinterpret_cast<const qor_eb_note *>(raw);
  const uint16_t eb = (uint16_t)(note->header.addr_lo & 0xFFFF);
  if (eb >= l->eb_span) return -EINVAL;
  const uint32_t state = l->lebs[eb].func_state;
  switch (state) {
  case QOR_LEB_FUNC_ERASED:
    qor_log_eb_note_moved(l, eb, qor_log_media_pos_eb(position), unit_of(c->log, position));
    if (l->rows) {
      l->rows[eb].erase_count = note->erase_count;
      l->rows[eb].time_stamp = note->time_stamp;
    }
    return 0;
  case QOR_LEB_FUNC_CLOSED:
  case QOR_LEB_FUNC_CORRUPT:
  case QOR_LEB_FUNC_RETIRED:
  case QOR_LEB_FUNC_USELESS: return 0;
  default:
    kqor_info("%s: strange state %s for EB on reading EB note\n", dev_of(c), qor_leb_func_name(state));
    return 0;
  }
}

int on_erase_note(qor_log_scan *s, const qor_erase_note *note) {
  qor_rescan_ctx *c = ctx_of(s);
  qor_log_lebs *l = &c->log->lebs;
  if (!note->with_map || note->eb >= l->eb_span) return 0;
  const uint16_t eb = note->eb;
  if (l->lebs[eb].func_state != QOR_LEB_FUNC_CORRUPT) return 0;
  if (!c->t->reerase) return 0;
  kqor_info("%s: re-erasing partially erased EB %d\n", dev_of(c), (int)eb);
  if (l->rows) {
    l->rows[eb].erase_count = note->erase_count;
    l->rows[eb].time_stamp = note->time_stamp;
  }
  // The erase's own result does not matter: an EB that does not erase
  // fails its next program and is retired then.
  (void)c->t->reerase(c->t->ctx, eb, note);
  if (c->corrupt_ebs) c->corrupt_ebs--;
  qor_leb_set_functional_state(l, eb, QOR_LEB_FUNC_ERASED, 1, QOR_LEB_FUNC_CORRUPT);
  return 0;
}

// The spans a torn atomic write left are stepped over by the scans.
int on_discard_record(qor_log_scan *s, const uint8_t *record, uint64_t) {
  auto *c = static_cast<qor_rescan_ctx *>(s->ctx);
  if (c && c->log->info.atomic_writes) (void)qor_log_apply_enum_ranges(&c->log->lebs, record);
  return 0;
}

}  // namespace

const struct qor_log_scan_ops qor_rescan_ops = {
    on_trim_note, ignore_entry, on_data, on_eb_note, nullptr, on_metadata_block, nullptr, nullptr, on_erase_note,
};

const struct qor_log_scan_ops qor_prescan_ops = {
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, on_discard_record, on_vbm_packets, nullptr,
};

uint32_t qor_rescan_count_corrupt(const struct qor_log *log) {
  const qor_log_lebs *l = &log->lebs;
  uint32_t n = 0;
  for (uint32_t e = l->first_eb; e < (uint32_t)l->first_eb + l->eb_count; e++)
    if (l->lebs[e].func_state == QOR_LEB_FUNC_CORRUPT) n++;
  return n;
}

int qor_rescan_record_packet(struct qor_rescan_ctx *c, uint64_t position, uint64_t addr, uint32_t units) {
  qor_log *log = c->log;
  const uint16_t eb = qor_log_media_pos_eb(position);
  const uint32_t unit = unit_of(log, position);
  // Packets past the EB's data units (where its footer belongs) have no
  // log address of their own EB: they are left out, so no road maps them
  // onto the next EB's units.
  const uint32_t data_units = qor_log_eb_data_units(&log->lebs, eb);
  if (unit >= data_units) {
    kqor_err("%s: packets past the data units of EB %u at unit %u left out\n", dev_of(c), (unsigned)eb, unit);
    return 0;
  }
  if (units > data_units - unit) units = data_units - unit;
  if (units == 0) return 0;
  if (addr < kUserEnd) {
    if (c->rmap && addr + units <= c->rmap_sectors) return qor_rmap_set_range(c->rmap, addr, units, eb, unit);
    if (c->rsort) {
      if (qor_rsort_add_data(c->rsort, addr, units, eb, unit) == 0) return 0;
      int rc = qor_rescan_flush_accelerator(c);
      if (rc) return rc;
    }
    if (c->rmap) {
      // Beyond the map's sectors: the map goes into the tree first, so the
      // tree sees every write in log order.
      int rc = qor_rescan_flush_accelerator(c);
      if (rc) return rc;
    }
  }
  return tree_record(c, eb, unit, addr, units);
}

int qor_rescan_reserve_runs(struct qor_log_scan *scan, uint64_t entries) {
  qor_rescan_ctx *c = ctx_of(scan);
  if (!c->rsort || !entries) return 0;
  const uint16_t eb = scan->cur_eb;
  // An EB with a bitmap or a discard window records sub-runs, not the
  // index's runs: no shortcut to reserve for.
  if (scan->bitmap_loaded) return 0;
  if (eb < c->log->lebs.eb_span && c->log->lebs.lebs[eb].discard_end > c->log->lebs.lebs[eb].discard_start) return 0;
  return qor_rsort_reserve(c->rsort, entries) == 0 ? 0 : qor_rescan_flush_accelerator(c);
}

int qor_rescan_record_run(struct qor_log_scan *scan, uint64_t position, uint32_t kind, uint64_t addr,
                          uint32_t units) {
  (void)kind;
  return qor_rescan_record_packet(ctx_of(scan), position, addr, units);
}

int qor_rescan_skip_unit_run(struct qor_log_scan *s, uint32_t *count, const struct qor_packet_header *h) {
  qor_log_file *r = s->reader;
  const qor_log_layout *ly = &r->lebs->layout;
  *count = 0;
  const uint32_t op = h->opcode;
  if (op == QOR_LOG_OP_METADATA_BLOCK) {
    uint32_t len = 0;
    qor_log_entry_length(ly, op, &len);
    int rc = qor_log_file_skip(r, len);
    if (rc && rc != -ENOENT) kqor_err("%s: error %d in reading packet stream\n", kqor_dev_name(r->lebs->dev_name), rc);
    *count = 1;
    return rc;
  }
  const uint32_t kind = op & 0xF0;
  const uint64_t addr = qor_packet_addr(h);
  uint64_t end = kUserEnd;
  if (kind == 0xA0) {
    end = system_run_end(addr);
    if (!end) {
      kqor_err("%s: unknown system LBA %lx\n", kqor_dev_name(r->lebs->dev_name), (unsigned long)addr);
      return -EINVAL;
    }
  } else if (kind != 0x90) {
    kqor_err("%s: unknown packet type %2.2x\n", kqor_dev_name(r->lebs->dev_name), op);
    return -EINVAL;
  }
  uint64_t limit = end > addr && end - addr < kRunCap ? end - addr : ~0ull;
  const uint16_t eb = r->eb;
  const qor_leb_record *rec = &r->lebs->lebs[eb];
  const uint32_t first_unit = r->offset >= ly->opener_area ? (r->offset - ly->opener_area) / ly->unit_size : 0;
  if (rec->discard_end > rec->discard_start && first_unit < rec->discard_start_unit &&
      rec->discard_start_unit - first_unit < limit)
    limit = rec->discard_start_unit - first_unit;
  const uint64_t run_offset = qor_log_media_pos_offset(s->position);
  uint32_t n = 0;
  for (;;) {
    int rc = qor_log_file_skip(r, ly->unit_size);
    if (rc == -ENOENT) break;
    if (rc) {
      kqor_err("%s: error %d in reading packet stream\n", kqor_dev_name(r->lebs->dev_name), rc);
      return rc;
    }
    n++;
    if (n >= limit) break;
    uint32_t next_op = 0;
    uint64_t next_pos = 0;
    rc = qor_log_get_next_entry(r, &next_op, &next_pos);
    if (rc) break;  // the scan's next step meets the same answer
    if (qor_log_media_pos_eb(next_pos) != eb || (next_op & 0xF0) != kind) break;
    // A run is one stretch of units: the next packet continues it only
    // where it starts right after the last unit (a flush pads the page, and
    // the reader steps over the pad to a packet further on).
    if (qor_log_media_pos_offset(next_pos) != run_offset + uint64_t(n) * ly->unit_size) break;
    uint64_t next_addr = 0;
    if (qor_log_file_packet_addr(r, &next_addr) || next_addr != addr + n) break;
  }
  *count = n;
  return 0;
}

int qor_rescan_flush_accelerator(struct qor_rescan_ctx *c) {
  int rc = 0;
  if (c->rmap) {
    rc = qor_rmap_build_extents(c->rmap, 0, c->rmap_sectors, c->md->range[0].tree, kFill);
    qor_rmap_destroy(&c->rmap);
    c->rmap = nullptr;
    return rc;
  }
  if (c->rsort) {
    qor_mdtree *md = c->md;
    // The user trees are the sub-ranges below the system range: lo, and hi
    // when the LBA limit is above 2^32.
    qor_lrbtree *lo = md->range[0].tree;
    qor_lrbtree *hi = md->nranges > 2 ? md->range[1].tree : nullptr;
    const uint64_t hi_base = md->nranges > 2 ? md->range[1].start : 0;
    rc = qor_rsort_sort(c->rsort, hi ? hi_base : 0);
    if (rc == 0) rc = qor_rsort_apply(c->rsort, lo, hi, hi_base, kFill);
    qor_rsort_destroy(&c->rsort);
    c->rsort = nullptr;
  }
  return rc;
}
