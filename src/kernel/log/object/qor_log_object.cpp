// Creation, destruction and the attach steps of a data log, the append EB,
// and the channel table a pipeline calls.
#include "kernel/log/object/qor_log_object.h"

#include <cerrno>
#include <cstring>

#include "kernel/log/atomic/qor_atomic_ioctx.h"
#include "kernel/log/bitmap/qor_log_vbm.h"
#include "kernel/log/entry/qor_log_entry.h"
#include "kernel/log/enumrange/qor_enum_ranges.h"
#include "kernel/log/leb/qor_eb_opener.h"
#include "kernel/log/leb/qor_log_free_list.h"
#include "kernel/log/lostdie/qor_lost_die.h"
#include "kernel/log/object/qor_log_hold.h"
#include "kernel/log/object/qor_log_state.h"
#include "kernel/log/qor_mblk.h"
#include "kernel/log/space/qor_log_space.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/kqor_mem.h"

#define LEAD_CHUNK_FILL 0xFAu

static const struct qor_log_pipe_ops *pops(const struct qor_log *log) { return log->channel.ops; }

static int pipe_usable(void *ctx, uint16_t eb) {
  const struct qor_log_channel *ch = (const struct qor_log_channel *)ctx;
  return ch->ops && ch->ops->eb_usable ? ch->ops->eb_usable(ch->pipe, eb) : 1;
}

// Wear thresholds in units, integer arithmetic with truncating divisions.
static void wear_thresholds(struct qor_log *log) {
  const struct qor_log_pipe_geometry *g = &log->channel.geo;
  const int64_t U = log->layout.units_per_eb, N = g->eb_count;
  uint64_t S = log->info.capacity_sectors;
  if (log->info.fast_rescan == 1) S += (S * 8 + log->sector_size - 1) / log->sector_size;
  log->reduced_threshold = ((uint64_t)g->reduced_write_bp + 10000) * S / 10000;
  log->readonly_threshold = ((uint64_t)g->readonly_bp + 10000) * S / 10000;
  const int64_t W = g->warning_bp, Q = g->kept_back_bp;
  const int64_t spare = (10000 - Q) * N * (U - 3) / 10000 - 2 * (U - 3);
  const int64_t warn = ((10000 - W) * (int64_t)log->reduced_threshold + spare * W) / 10000;
  log->warn_threshold = warn > 0 ? (uint64_t)warn : 0;
}

static void unbuild(struct qor_log *log) {
  const struct qor_log_pipe_ops *o = pops(log);
  qor_log_hold_destroy(log);
  qor_inflight_destroy(&log->inflight);
  qor_log_drop_enum_ranges(log);
  qor_atomic_ioctx_pool_destroy(log);
  if (log->page_buf) kqor_free(log->page_buf, log->channel.geo.page_bytes);
  log->page_buf = nullptr;
  if (o && o->register_log) o->register_log(log->channel.pipe, nullptr, nullptr);
  log->lebs.stats = nullptr;
  qor_log_lebs_destroy(&log->lebs);
  norwyn_destroy_spin(&log->eb_maint);
  norwyn_condvar_destroy(&log->leb_avail);
  log->owner_ops = nullptr;
  log->created = 0;
  qor_log_basic_destroy(log);
}

int qor_log_create(struct qor_log *log, const char *name, const struct qor_log_channel *pipeline,
                   struct qor_eb_row *rows, const struct qor_log_info *info, void *owner) {
  const struct qor_log_pipe_geometry *g = &pipeline->geo;
  uint32_t sector = info && info->sector_size ? info->sector_size : g->default_sector_size;
  struct qor_log_layout layout;
  int r = qor_log_layout_init(&layout, g->eb_bytes, g->ecc_chunk, sector, info ? info->fast_rescan : 0,
                              info ? info->cache_format : 0);
  if (r) return r;
  if (g->eb_count < 2 || g->eb_count > QOR_LEB_NONE || !g->page_bytes) return -EINVAL;
  r = qor_log_basic_init(log, name, g->name, 0, (uint16_t)g->eb_count, layout.units_per_eb);
  if (r) return r;
  for (uint32_t eb = 0; eb < log->order_span; eb++) {
    log->next_eb[eb] = QOR_LOG_NO_EB;
    log->leb_seq[eb] = 0;
  }
  log->channel = *pipeline;
  log->channel.opener_area = layout.opener_area;
  log->channel.footer_area = layout.footer_area;
  log->channel.sector_size = layout.sector_size;
  log->channel.unit_size = layout.unit_size;
  log->owner = owner;
  if (info) log->info = *info;
  log->info.sector_size = sector;
  log->layout = layout;
  log->sector_size = sector;
  norwyn_init_spin(&log->eb_maint, "qor_eb_maintainence");
  norwyn_condvar_init(&log->leb_avail, "qor_leb_avail_cv");
  log->created = 1;
  r = qor_log_lebs_init(&log->lebs, log, g->name, &layout, &log->info, rows, g->eb_count, pipe_usable,
                        &log->channel);
  if (r) {
    unbuild(log);
    return r;
  }
  // The core record covers the range: the cache and the tree bound their
  // walks by it.
  log->first_eb = log->lebs.first_eb;
  log->eb_count = log->lebs.eb_count;
  log->last_addr = (uint64_t)layout.units_per_eb - 1 + (uint64_t)layout.stride *
                   ((uint64_t)log->lebs.first_eb + log->lebs.eb_count - 1) + 16;
  wear_thresholds(log);
  // The per-LEB records the checkpoint saves and the fast road loads: the
  // EB information rows (erase counts, time stamps, counters) of every EB
  // of the range, the erased ones included, which no opener carries.
  r = qor_leb_stats_layout_init(&log->stats_layout, &log->lebs, log->lebs.first_eb, log->lebs.eb_count);
  if (!r) log->lebs.stats = &log->stats_layout;
  if (r) {
    unbuild(log);
    return r;
  }
  // In-flight writes: every LBA below 2^48 on a cache- or sparse-formatted
  // log (its sectors are not bounded by the capacity), else the capacity.
  r = qor_inflight_init(&log->inflight, log->info.cache_format || log->info.sparse_format
                                            ? (1ull << 48)
                                            : log->info.capacity_sectors);
  if (r) {
    unbuild(log);
    return r;
  }
  log->page_buf = (uint8_t *)kqor_malloc(g->page_bytes);
  r = log->page_buf ? qor_log_hold_init(log) : -ENOMEM;
  if (!r && log->info.atomic_writes) r = qor_atomic_ioctx_pool_create(log);
  if (r) {
    unbuild(log);
    return r;
  }
  const struct qor_log_pipe_ops *o = pops(log);
  if (o && o->set_layout) o->set_layout(log->channel.pipe, layout.opener_area, layout.footer_area, sector,
                                        layout.unit_size);
  if (o && o->set_fast_rescan) o->set_fast_rescan(log->channel.pipe, log->info.fast_rescan);
  if (o && o->register_log) o->register_log(log->channel.pipe, &qor_log_channel_table, log);
  kqor_print(KQOR_INFO_PREFIX "%s: setting channel range %s to [%u .. %u]\n", kqor_dev_name(g->name), log->name,
             log->lebs.first_eb, (uint32_t)log->lebs.first_eb + log->lebs.eb_count - 1);
  return 0;
}

int qor_log_destroy(struct qor_log *log) {
  if (!log->created) return 0;
  // No block write may complete into a freed log.
  qor_log_wait_block_writes(log);
  const struct qor_log_pipe_ops *o = pops(log);
  if (o && o->set_append_point) {
    uint16_t prev = QOR_LOG_NO_EB;
    o->set_append_point(log->channel.pipe, qor_log_media_pos(QOR_LOG_NO_EB, 0, 0), &prev);
  }
  unbuild(log);
  return 0;
}

void qor_log_set_callbacks(struct qor_log *log, const struct qor_log_owner_ops *ops) { log->owner_ops = ops; }

int qor_log_attach_relink(struct qor_log *log) {
  if (!qor_log_move(log, QOR_LOG_READING_EBS)) return -EINVAL;
  int r = qor_relink_leb_headers(&log->lebs, 0);
  if (r) {
    kqor_print(KQOR_ERR_PREFIX "%s: Failed attach for %s due to qor_relink_leb_headers\n",
               kqor_dev_name(log->bus_name), log->name);
    return r;
  }
  qor_log_lebs_publish_order(&log->lebs);
  return qor_log_move(log, QOR_LOG_LINKING_EBS) ? 0 : -EINVAL;
}

int qor_log_attach_link_erased(struct qor_log *log) {
  int r = qor_link_erased_lebs(&log->lebs);
  if (r) {
    kqor_print(KQOR_ERR_PREFIX "%s: Failed attach for %s due to qor_link_erased_lebs\n",
               kqor_dev_name(log->bus_name), log->name);
    return r;
  }
  qor_log_update_reserve(log);
  return 0;
}

void qor_log_update_reserve(struct qor_log *log) {
  struct qor_log_lebs *l = &log->lebs;
  norwyn_spin_lock(&l->lock);
  const uint64_t capacity = qor_log_capacity(l);
  const uint64_t free_units = l->free_units;
  norwyn_spin_unlock(&l->lock);
  const struct qor_log_owner_ops *ow = log->owner_ops;
  if (!log->info.cache_format) {
    if (capacity < log->readonly_threshold || capacity < log->reduced_threshold) {
      const int read_only = capacity < log->readonly_threshold;
      if (ow && ow->set_write_mode && log->owner) ow->set_write_mode(log->owner, read_only, QOR_LOG_WRITE_MODE_RESERVE);
    } else if (capacity < log->warn_threshold && !__atomic_exchange_n(&log->wear_warned, 1, __ATOMIC_ACQ_REL)) {
      kqor_print(KQOR_INFO_PREFIX "%s: WARNING: The Halvoria is close to wearing out - reduced-write mode is "
                                  "triggered when reserve is depleted.  Formatting to a smaller size will free up "
                                  "reserve.\n",
                 kqor_dev_name(log->bus_name));
    }
  }
  if (log->agents.update_urgency) log->agents.update_urgency(log->agents.ctx, free_units);
  const int32_t dev = ow && ow->device_state && log->owner ? ow->device_state(log->owner) : 0;
  if (dev != QOR_DEV_RUNNING && dev != QOR_DEV_QUIESCING_BDEV) return;
  const uint64_t limit = qor_log_runway(log);
  if (free_units > limit) {
    if ((__atomic_fetch_and(&log->flags, ~QOR_LOG_FLAG_WRITE_HOLDOFF, __ATOMIC_ACQ_REL) & QOR_LOG_FLAG_WRITE_HOLDOFF) &&
        ow->clear_write_holdoff)
      ow->clear_write_holdoff(log->owner, log);
  } else if (!(__atomic_fetch_or(&log->flags, QOR_LOG_FLAG_WRITE_HOLDOFF, __ATOMIC_ACQ_REL) & QOR_LOG_FLAG_WRITE_HOLDOFF) &&
             ow->set_write_holdoff) {
    ow->set_write_holdoff(log->owner, log);
  }
}

// Puts an EB taken for a new append EB back at the head of the free list.
static void untake(struct qor_log_lebs *l, uint16_t eb) {
  struct qor_leb_record *r = &l->lebs[eb];
  r->prev = QOR_LEB_NONE;
  r->next = l->free_head;
  if (l->free_head != QOR_LEB_NONE)
    l->lebs[l->free_head].prev = eb;
  else
    l->free_tail = eb;
  l->free_head = eb;
  l->erased_count++;
  l->free_units += qor_log_eb_capacity(l, eb);
}

static uint64_t next_sequence(const struct qor_log_lebs *l, uint16_t old) {
  if (old != QOR_LEB_NONE) return l->lebs[old].sequence + QOR_LEB_SEQ_STEP;
  // An empty log still continues after every sequence it ever wrote.
  uint64_t top = 0;
  for (uint32_t e = l->first_eb; e < (uint32_t)l->first_eb + l->eb_count; e++)
    if (l->lebs[e].sequence > top) top = l->lebs[e].sequence;
  return top + QOR_LEB_SEQ_STEP;
}

static void build_opener(struct qor_log *log, uint16_t eb, uint64_t sequence, uint8_t *area) {
  const struct qor_log_layout *ly = &log->layout;
  const struct qor_log_pipe_ops *o = pops(log);
  struct qor_eb_row *row = log->lebs.rows ? &log->lebs.rows[eb] : nullptr;
  memset(area, LEAD_CHUNK_FILL, ly->ecc_chunk);
  memset(area + ly->ecc_chunk, 0, ly->opener_area - ly->ecc_chunk);
  struct qor_eb_opener *op = (struct qor_eb_opener *)(area + ly->ecc_chunk);
  const uint32_t now = o && o->now ? o->now(log->channel.pipe) : 0;
  qor_eb_opener_fill(op, &log->info, eb, sequence, row ? row->erase_count : 0, now, ly->opener_area,
                     ly->footer_area);
  if (row && (__atomic_load_n(&row->flags, __ATOMIC_ACQUIRE) & QOR_EB_ROW_WORN)) op->flags |= 1;
  op->eb_under_reclaim = __atomic_load_n(&log->eb_under_reclaim, __ATOMIC_ACQUIRE);  // reclaim sets it meanwhile
  if (o && o->nv_data) o->nv_data(log->channel.pipe, op->nv_data, QOR_EB_OPENER_NV_BYTES);
  if (row) row->time_stamp = now;
  if (o && o->eq_reset) o->eq_reset(log->channel.pipe, eb);
}

int qor_log_open_append_eb(void *vlog, uint64_t *append_point, void *opener, uint32_t *len) {
  struct qor_log *log = (struct qor_log *)vlog;
  if (!log || !log->created) return -EINVAL;
  struct qor_log_lebs *l = &log->lebs;
  const char *dev = kqor_dev_name(log->bus_name);
  norwyn_spin_lock(&l->lock);
  const uint16_t eb = qor_log_take_erased_eb(l);
  if (eb == QOR_LEB_NONE) {
    norwyn_spin_unlock(&l->lock);
    kqor_print(KQOR_ERR_PREFIX "%s: Unable to allocate erased EB\n", dev);
    return -ENOSPC;
  }
  const uint16_t old = l->tail;
  if (old != QOR_LEB_NONE) {
    struct qor_leb_record *o = &l->lebs[old];
    // An append EB that was closed already (the append point was moved
    // away from it) needs no move; any state but WRITING and CLOSED is
    // refused unless the groomer owns the EB.
    if (o->func_state == QOR_LEB_FUNC_WRITING || o->func_state == QOR_LEB_FUNC_CLOSED) {
      __atomic_store_n(&o->closed_units, __atomic_load_n(&o->valid_units, __ATOMIC_RELAXED), __ATOMIC_RELAXED);
      o->func_state = QOR_LEB_FUNC_CLOSED;
    } else if (o->proc_state != QOR_LEB_PROC_GROOM) {
      const uint32_t from = o->func_state;
      untake(l, eb);
      norwyn_spin_unlock(&l->lock);
      kqor_print(KQOR_ERR_PREFIX "%s: Unable to transition old append EB (%d) to closed state from state %s\n",
                 dev, old, qor_leb_func_name(from));
      return -EIO;
    }
    o->next = eb;
  } else {
    l->head = eb;
  }
  struct qor_leb_record *n = &l->lebs[eb];
  n->func_state = QOR_LEB_FUNC_WRITING;
  n->prev = old;
  n->next = QOR_LEB_NONE;
  n->sequence = next_sequence(l, old);
  n->format_number = l->info.format_number;
  l->tail = eb;
  l->leb_count++;
  l->capacity_units += qor_log_eb_capacity(l, eb);
  // The core record follows the order (the cache and the tree read it).
  if (old != QOR_LEB_NONE && old < log->order_span) log->next_eb[old] = eb;
  if (eb < log->order_span) {
    log->next_eb[eb] = QOR_LOG_NO_EB;
    log->leb_seq[eb] = n->sequence;
  }
  const uint64_t sequence = n->sequence;
  norwyn_spin_unlock(&l->lock);
  qor_log_eb_note_retire(l, eb);

  qor_log_lost_die_forget(log, eb);
  struct qor_eb_row *row = l->rows ? &l->rows[eb] : nullptr;
  if (row && !(__atomic_fetch_or(&row->flags, QOR_EB_ROW_FIRST_OPEN, __ATOMIC_ACQ_REL) & QOR_EB_ROW_FIRST_OPEN)) {
    const struct qor_log_pipe_ops *o = pops(log);
    if (o && o->update_bank_layout) o->update_bank_layout(log->channel.pipe, eb);
  }
  qor_log_update_reserve(log);
  build_opener(log, eb, sequence, (uint8_t *)opener);
  *append_point = qor_log_media_pos(eb, 0, 0);
  *len = log->layout.opener_area;
  return 0;
}

// State move of an append-point EB under "qor_leb": 1 done, 0 refused.
static int move_leb(struct qor_log_lebs *l, uint16_t eb, uint32_t target, uint32_t from_a, uint32_t from_b) {
  if (!qor_log_in_range(l, eb)) return 0;
  norwyn_spin_lock(&l->lock);
  struct qor_leb_record *r = &l->lebs[eb];
  const int ok = r->func_state == from_a || r->func_state == from_b;
  if (ok) r->func_state = target;
  norwyn_spin_unlock(&l->lock);
  return ok;
}

int qor_log_set_append_point(struct qor_log *log, uint64_t media_pos) {
  const struct qor_log_pipe_ops *o = pops(log);
  if (!o || !o->set_append_point) return -ENODEV;
  uint16_t prev = QOR_LOG_NO_EB;
  int r = o->set_append_point(log->channel.pipe, media_pos, &prev);
  if (r) return r;
  const uint16_t eb = qor_log_media_pos_eb(media_pos);
  if (prev != eb && prev != QOR_LOG_NO_EB &&
      !move_leb(&log->lebs, prev, QOR_LEB_FUNC_CLOSED, QOR_LEB_FUNC_WRITING, QOR_LEB_FUNC_WRITING)) {
    qor_log_fail(log, QOR_LOG_FAIL_APPEND_EB_STATE, prev, eb);
    return -EIO;
  }
  if (eb != QOR_LOG_NO_EB &&
      !move_leb(&log->lebs, eb, QOR_LEB_FUNC_WRITING, QOR_LEB_FUNC_CLOSED, QOR_LEB_FUNC_WRITING)) {
    qor_log_fail(log, QOR_LOG_FAIL_APPEND_EB_STATE, prev, eb);
    return -EIO;
  }
  return 0;
}

void qor_log_hw_failure(void *vlog) {
  struct qor_log *log = (struct qor_log *)vlog;
  if (!log) return;
  const struct qor_log_pipe_ops *o = pops(log);
  if (!o || !o->channel_state || o->channel_state(log->channel.pipe) != NORWYN_CHANNEL_BAD) return;
  qor_log_fail(log, QOR_LOG_FAIL_HARDWARE, 0, 0);
  if (log->owner_ops && log->owner_ops->hardware_failure) log->owner_ops->hardware_failure(log->owner, log);
  qor_log_release_frozen(log, -EIO);
}

uint64_t qor_eb_total_capacity(const struct qor_log_channel *pipeline, const struct qor_eb_row *rows,
                               uint32_t sector_size) {
  const struct qor_log_pipe_geometry *g = &pipeline->geo;
  struct qor_log_layout layout;
  if (!rows || qor_log_layout_init(&layout, g->eb_bytes, g->ecc_chunk, sector_size ? sector_size : g->default_sector_size,
                                   0, 0))
    return 0;
  uint64_t total = 0;
  for (uint32_t e = 0; e < g->eb_count && e <= QOR_LEB_NONE; e++)
    if (pipe_usable((void *)pipeline, (uint16_t)e)) total += qor_log_layout_data_units(&layout, rows[e].usable_bytes);
  return total;
}

int qor_log_progress(void *vlog) {
  struct qor_log *log = (struct qor_log *)vlog;
  const struct qor_log_pipe_ops *o = log ? pops(log) : nullptr;
  if (!o || !o->client_state) return -1;
  const int32_t s = o->client_state(log->channel.pipe);
  if (s != QOR_CLIENT_ATTACHING && s != QOR_CLIENT_SCANNING_METADATA && s != QOR_CLIENT_SCANNING_DATA &&
      s != QOR_CLIENT_DETACHING)
    return -1;
  const uint32_t total = __atomic_load_n(&log->progress_total, __ATOMIC_RELAXED);
  if (!total) return -1;
  const uint64_t pct = (uint64_t)__atomic_load_n(&log->progress_done, __ATOMIC_RELAXED) * 100 / total;
  return pct > 100 ? 100 : (int)pct;
}

// ---- the channel table ----

static int slot_next_eb(void *vlog, uint16_t eb, uint16_t *next, uint32_t *start) {
  struct qor_log *log = (struct qor_log *)vlog;
  if (!log || !log->created) {
    *next = QOR_LEB_NONE;
    return -EINVAL;
  }
  norwyn_spin_lock(&log->lebs.lock);
  int r = qor_log_in_range(&log->lebs, eb) ? qor_log_channel_next_eb(&log->lebs, eb, next, start) : -EIO;
  norwyn_spin_unlock(&log->lebs.lock);
  if (r) *next = QOR_LEB_NONE;
  return r;
}

static int slot_request_scan(void *vlog, uint16_t eb) {
  struct qor_log *log = (struct qor_log *)vlog;
  if (!log || !log->agents.request_scan) return -ENOTTY;
  return log->agents.request_scan(log->agents.ctx, eb);
}

static int slot_request_groom(void *vlog, uint16_t eb, int freeze) {
  struct qor_log *log = (struct qor_log *)vlog;
  if (!log || !log->created) return -EINVAL;
  if (freeze) {
    int r = qor_log_freeze_leb(log, eb);
    if (r) return r;
  }
  int r = log->agents.request_groom ? log->agents.request_groom(log->agents.ctx, eb) : -ENOTTY;
  // A LEB nobody will groom must not keep reads waiting for it.
  if (r && freeze) qor_leb_thaw(log, eb);
  return r;
}

static int slot_set_write_mode(void *vlog, int read_only, int reason) {
  struct qor_log *log = (struct qor_log *)vlog;
  if (!log || !log->owner || !log->owner_ops || !log->owner_ops->set_write_mode) return -1;
  return log->owner_ops->set_write_mode(log->owner, read_only, reason);
}

static int slot_flush_vbm(void *vlog) {
  struct qor_log *log = (struct qor_log *)vlog;
  if (!log || !log->agents.flush_vbm) return 0;
  const int32_t s = qor_log_state_of(log);
  if (s != QOR_LOG_RUNNING && s != QOR_LOG_COMPACTING) return 0;
  return log->agents.flush_vbm(log->agents.ctx);
}

static void slot_groom_credit_account(void *vlog, uint32_t bytes) {
  struct qor_log *log = (struct qor_log *)vlog;
  if (log && log->agents.groom_credit_account) log->agents.groom_credit_account(log->agents.ctx, bytes);
}

static int64_t slot_groom_credit(void *vlog) {
  struct qor_log *log = (struct qor_log *)vlog;
  return log && log->agents.groom_pace ? log->agents.groom_pace(log->agents.ctx) : 0;
}

const struct qor_log_channel_ops qor_log_channel_table = {
    slot_next_eb,
    qor_log_open_append_eb,
    nullptr,
    slot_request_scan,
    slot_request_groom,
    slot_set_write_mode,
    qor_log_hw_failure,
    qor_log_progress,
    slot_flush_vbm,
    slot_groom_credit_account,
    slot_groom_credit,
};
