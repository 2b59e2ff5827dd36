// The low-level format of a pipeline; see qor_format.h.
#include "kernel/log/format/qor_format.h"

#include <cerrno>
#include <cstring>

#include "kernel/log/format/qor_format_registry.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/kqor_mem.h"
#include "kernel/port/shim/kqor_sync.h"
#include "kernel/port/shim/kqor_time.h"
#include "kernel/port/util/kqor_state.h"

namespace {

constexpr uint64_t kGB = 1000000000ull;
constexpr uint64_t kMB = 1000000ull;
constexpr uint32_t kUnknown = 0xFFFFFFFFu;

// The size classes of raw media, ending with 0.
constexpr uint64_t kClasses[] = {80 * kGB, 160 * kGB, 320 * kGB, 640 * kGB, 1280 * kGB, 0};

bool sector_size_ok(uint32_t s) { return s >= 512 && s <= 4096 && (s & (s - 1)) == 0; }

// Bytes of user data the usable EBs hold at a sector size and fast-rescan
// level (0 when the layout leaves no data unit).
uint64_t hold_bytes(const qor_format_sizes *s, uint32_t sector, uint32_t level) {
  qor_log_layout l;
  if (qor_log_layout_init(&l, s->eb_bytes, s->ecc_chunk, sector, level, 0) != 0) return 0;
  return uint64_t(s->usable_ebs) * qor_log_layout_capacity_units(&l, s->eb_bytes) * sector;
}

struct qor_formatter {
  qor_formatter_link link;  // first: the registry's view
  volatile uint8_t cancel;
  qor_log_channel ch;
  qor_format_request req;
  qor_log_layout layout;
  qor_log_info info;
  uint32_t number;
  uint32_t eb_count;
  uint32_t remaining;  // EBs still to do
  uint32_t *counts;    // erase count by EB (kUnknown: not known)
  uint8_t *buf;        // one opener area
  uint32_t buf_bytes;
  uint64_t sequence;
  uint32_t openers;    // openers written
};

// Formats running, by pipe, for the cancel at pipeline stop.
norwyn_spinlock g_pipes_lock;
qor_formatter *g_pipes[16];
uint32_t g_pipes_init;

void pipes_init() {
  if (__atomic_exchange_n(&g_pipes_init, 1u, __ATOMIC_ACQ_REL) == 0) norwyn_init_spin(&g_pipes_lock, "qor_fmt_pipes");
}

bool pipes_add(qor_formatter *f) {
  pipes_init();
  norwyn_spin_lock(&g_pipes_lock);
  bool ok = false;
  for (auto &slot : g_pipes)
    if (!slot) {
      slot = f;
      ok = true;
      break;
    }
  norwyn_spin_unlock(&g_pipes_lock);
  return ok;
}

void pipes_remove(qor_formatter *f) {
  norwyn_spin_lock(&g_pipes_lock);
  for (auto &slot : g_pipes)
    if (slot == f) slot = nullptr;
  norwyn_spin_unlock(&g_pipes_lock);
}

bool pipe_running(void *pipe, bool cancel) {
  pipes_init();
  norwyn_spin_lock(&g_pipes_lock);
  bool found = false;
  for (auto *slot : g_pipes)
    if (slot && slot->ch.pipe == pipe) {
      found = true;
      if (cancel) __atomic_store_n(&slot->cancel, uint8_t(1), __ATOMIC_RELEASE);
    }
  norwyn_spin_unlock(&g_pipes_lock);
  return found;
}

bool cancelled(qor_formatter *f) { return __atomic_load_n(&f->cancel, __ATOMIC_ACQUIRE) != 0; }

const char *name_of(const qor_log_channel *ch) { return ch->geo.name ? ch->geo.name : "?"; }

bool has_services(const qor_log_pipe_ops *o) {
  return o && o->eb_usable && o->format_claim && o->format_release && o->erase_eb && o->read_eb &&
         o->write_eb_start && o->lebmap_begin && o->lebmap_commit;
}

void formatter_free(qor_formatter *f) {
  if (f->counts) kqor_free(f->counts, sizeof(uint32_t) * f->eb_count);
  if (f->buf) kqor_free(f->buf, f->buf_bytes);
  kqor_free(f, sizeof *f);
}

bool usable(qor_formatter *f, uint32_t eb) {
  // EB 0 is never part of a log (several walks use it as "none").
  return eb != 0 && f->ch.ops->eb_usable(f->ch.pipe, uint16_t(eb)) == 1;
}

// The old opener of every usable EB: its erase count, and the previous
// format number (the largest found).
uint32_t recover_counts(qor_formatter *f) {
  uint32_t previous = 0;
  auto *o = reinterpret_cast<qor_eb_opener *>(f->buf + f->layout.ecc_chunk);
  for (uint32_t eb = 0; eb < f->eb_count; eb++) {
    f->counts[eb] = kUnknown;
    if (!usable(f, eb)) continue;
    if (f->ch.ops->read_eb(f->ch.pipe, uint16_t(eb), f->layout.ecc_chunk, o, sizeof *o) != 0) continue;
    if (o->opcode != QOR_EB_OPENER_OPCODE || o->ebo_number != uint32_t(QOR_EB_OPENER_ADDR_BASE + eb) ||
        o->version < QOR_EB_OPENER_VERSION_MIN || o->version > QOR_EB_OPENER_VERSION_MAX || o->log_id != 1)
      continue;
    f->counts[eb] = o->erase_count;
    if (o->format_number > previous) previous = o->format_number;
  }
  // Counts not read take the (truncated) average of the known ones.
  uint64_t sum = 0, known = 0;
  for (uint32_t eb = 0; eb < f->eb_count; eb++)
    if (f->counts[eb] != kUnknown) sum += f->counts[eb], known++;
  const uint32_t avg = known ? uint32_t(sum / known) : 0;
  for (uint32_t eb = 0; eb < f->eb_count; eb++)
    if (f->counts[eb] == kUnknown) f->counts[eb] = avg;
  return previous;
}

bool chips_failed(const uint8_t *mask) {
  for (uint32_t i = 0; i < QOR_FORMAT_CHIP_MASK_BYTES; i++)
    if (mask[i]) return true;
  return false;
}

int format_body(qor_formatter *f) {
  const char *name = name_of(&f->ch);
  const qor_log_pipe_ops *o = f->ch.ops;
  if (cancelled(f)) return -EINTR;
  kqor_info("%s: Format thread starting\n", name);
  const uint32_t previous = recover_counts(f);
  f->info.format_number = previous + 1;
  if (o->set_client_state) o->set_client_state(f->ch.pipe, QOR_CLIENT_ATTACHED);
  if (o->set_layout)
    o->set_layout(f->ch.pipe, f->layout.opener_area, f->layout.footer_area, f->layout.sector_size,
                  f->layout.unit_size);
  qor_log_report_geometry(name, "Newly-formatted geometry:", &f->layout, &f->info, f->eb_count);

  int rc = o->lebmap_begin(f->ch.pipe);
  if (rc != 0) {
    kqor_err("%s: Format could not prepare the LEB map (error %d)\n", name, rc);
    return rc;
  }
  uint8_t mask[QOR_FORMAT_CHIP_MASK_BYTES];
  for (uint32_t eb = 0; eb < f->eb_count; eb++) {
    if (cancelled(f)) return -EINTR;
    if (!usable(f, eb)) {
      if (f->remaining) f->remaining--;
      continue;
    }
    memset(mask, 0, sizeof mask);
    rc = o->erase_eb(f->ch.pipe, uint16_t(eb), mask);
    if (f->remaining) f->remaining--;
    if (rc != 0 || chips_failed(mask)) {
      // Left erased without an opener: no log will take it.
      kqor_info("%s: Format leaves EB %u out (erase %d)\n", name, eb, rc);
      continue;
    }
    const uint32_t count = f->counts[eb] == kUnknown - 1 ? f->counts[eb] : f->counts[eb] + 1;
    memset(f->buf, 0xFF, f->buf_bytes);
    auto *op = reinterpret_cast<qor_eb_opener *>(f->buf + f->layout.ecc_chunk);
    qor_format_write_eb_opener(op, &f->info, uint16_t(eb), f->sequence, count, o->now ? o->now(f->ch.pipe) : 0,
                               &f->layout);
    if (o->nv_data) o->nv_data(f->ch.pipe, op->nv_data, QOR_EB_OPENER_NV_BYTES);
    rc = o->write_eb_start(f->ch.pipe, uint16_t(eb), f->buf, f->layout.opener_area);
    if (rc != 0) {
      kqor_err("%s: Format was unable to save the EBO to EB %u (error %d)\n", name, eb, rc);
      return rc;
    }
    if (o->set_erase_count) o->set_erase_count(f->ch.pipe, uint16_t(eb), count);
    f->sequence++;
    f->openers++;
  }
  if (f->openers == 0) {
    kqor_err("%s: Not enough good EBs to format.\n", name);
    return -ENOSPC;
  }
  rc = o->lebmap_commit(f->ch.pipe);
  if (rc != 0) {
    kqor_err("%s: Format could not write the LEB map (error %d)\n", name, rc);
    return rc;
  }
  kqor_info("%s: Halvoria format complete.\n", name);
  kqor_info("%s:   %lu bytes, %lu sectors, %u bytes per sector\n", name,
            (unsigned long)(f->info.capacity_sectors * f->info.sector_size), (unsigned long)f->info.capacity_sectors,
            f->info.sector_size);
  kqor_info("%s: Format thread exiting\n", name);
  return 0;
}

int format_thread(void *arg) {
  auto *f = static_cast<qor_formatter *>(arg);
  const int rc = format_body(f);
  if (rc != 0) kqor_err("%s: Format failed (%d)\n", name_of(&f->ch), rc);
  if (f->ch.ops->set_layout) f->ch.ops->set_layout(f->ch.pipe, 0, 0, 0, 0);
  qor_formatters_remove(&f->link);
  f->ch.ops->format_release(f->ch.pipe, rc);
  // Last: a cancel waits for this, and the pipe is not touched after it.
  pipes_remove(f);
  formatter_free(f);
  return rc;
}

}  // namespace

int qor_format_default_size(const char *name, const qor_format_sizes *s, qor_format_capacity *q) {
  if (q->sector_size == 0) q->sector_size = s->default_sector_size;
  if (!sector_size_ok(q->sector_size)) return -EINVAL;
  if (q->want_limit) {
    uint64_t l = q->limit ? q->limit : 524288u;
    if (l < 65536) l = 65536;
    if (l > uint64_t(q->sector_size) * 131072u) l = uint64_t(q->sector_size) * 131072u;
    q->limit = l;
  } else {
    q->limit = 0;
  }
  q->sector_space = uint64_t(q->sector_size) << 48;
  uint64_t def = 0;
  if (s->default_mb) {
    def = s->default_mb * kMB;
  } else if (s->raw_bytes <= kClasses[0]) {
    // Media below the smallest class (small cards): what the usable EBs
    // hold is both the default and the largest size.
    def = hold_bytes(s, q->sector_size, 1);
  } else {
    for (int i = 0; kClasses[i + 1]; i++)
      if (s->raw_bytes > kClasses[i] && s->raw_bytes <= kClasses[i + 1]) def = kClasses[i];
    if (def == 0) {
      kqor_err("%s: Unknown device capacity.\n", name);
      return -EINVAL;
    }
  }
  uint64_t max = def;
  if (s->max_mb) {
    max = s->max_mb * kMB > def ? s->max_mb * kMB : def;
  } else if (def == 785 * kGB) {
    max = 845 * kGB;
  } else if (def == 365 * kGB) {
    max = 395 * kGB;
  } else if (def == 600 * kGB) {
    max = 645 * kGB;
  } else if (def == 1294 * kGB || def == 1300 * kGB) {
    max = def;
  } else if (def == 1205 * kGB) {
    max = 1294 * kGB;
  } else if (def >= 80 * kGB) {
    max = def * 108 / 100;
  }
  if (s->raw_bytes <= kClasses[0] && max > def) max = def;
  q->default_bytes = def;
  q->max_bytes = max;
  return 0;
}

int qor_format_check(const qor_log_channel *ch, const qor_format_sizes *sizes, const qor_format_request *req,
                     qor_log_layout *layout) {
  const char *name = name_of(ch);
  qor_format_capacity q{};
  q.sector_size = req->sector_size;
  if (req->sector_size != 0 && !sector_size_ok(req->sector_size)) {
    kqor_err("%s: Unsupported sector size %u\n", name, req->sector_size);
    return -EINVAL;
  }
  if (qor_format_default_size(name, sizes, &q) != 0) {
    kqor_err("%s: Invalid geometry limits!\n", name);
    return -EINVAL;
  }
  const uint64_t max_sectors = q.max_bytes / q.sector_size;
  // What the usable EBs can hold bounds the capacity too, whatever the
  // size class says.
  const uint64_t hold = hold_bytes(sizes, q.sector_size, req->eb_index_type) / q.sector_size;
  if (req->capacity_sectors == 0 || req->capacity_sectors > max_sectors || req->capacity_sectors > hold) {
    kqor_err("%s: Unsupported physical capacity (%lu), OS max %lu bytes\n", name,
             (unsigned long)(req->capacity_sectors * q.sector_size), (unsigned long)q.max_bytes);
    return -EINVAL;
  }
  if (req->pps_sectors >= req->capacity_sectors) {
    kqor_err("%s: Parameter store of %u sectors does not fit the capacity\n", name, req->pps_sectors);
    return -EINVAL;
  }
  if (req->eb_index_type > 2) {
    kqor_err("%s: Unsupported fast rescan support level %u\n", name, req->eb_index_type);
    return -EINVAL;
  }
  if (req->eb_index_type == 0 && req->atomic_writes) {
    kqor_err("%s: Atomic writes are not supported at requested fast rescan support level.\n", name);
    return -EINVAL;
  }
  if (req->eb_index_type == 0 && req->persistent_trim) {
    kqor_err("%s: Persistent trim is not supported at requested fast rescan support level.\n", name);
    return -EINVAL;
  }
  if (qor_log_layout_init(layout, ch->geo.eb_bytes, ch->geo.ecc_chunk, q.sector_size, req->eb_index_type,
                          req->cache_format == 2) != 0) {
    kqor_err("%s: Invalid geometry limits!\n", name);
    return -EINVAL;
  }
  return 0;
}

int qor_format_start(const qor_log_channel *ch, const qor_format_sizes *sizes, qor_format_request *req) {
  if (ch == nullptr || !has_services(ch->ops)) return -EOPNOTSUPP;
  if (ch->geo.eb_count < 2) return -EINVAL;
  auto *f = static_cast<qor_formatter *>(kqor_malloc(sizeof(qor_formatter)));
  if (f == nullptr) return -ENOMEM;
  memset(static_cast<void *>(f), 0, sizeof *f);
  f->ch = *ch;
  f->eb_count = ch->geo.eb_count;
  f->link.cancel = &f->cancel;
  f->number = qor_formatters_add(&f->link);
  req->format_number = f->number;
  f->req = *req;
  int rc = qor_format_check(ch, sizes, req, &f->layout);
  if (rc == 0) {
    f->buf_bytes = f->layout.opener_area;
    f->buf = static_cast<uint8_t *>(kqor_malloc(f->buf_bytes));
    f->counts = static_cast<uint32_t *>(kqor_malloc(sizeof(uint32_t) * f->eb_count));
    if (!f->buf || !f->counts) rc = -ENOMEM;
  }
  if (rc == 0) rc = ch->ops->format_claim(ch->pipe, f->number);
  if (rc != 0) {
    qor_formatters_remove(&f->link);
    formatter_free(f);
    return rc;
  }
  f->remaining = f->eb_count;
  f->sequence = 1;
  qor_log_info &i = f->info;
  i.fast_rescan = req->eb_index_type;
  i.cache_format = req->cache_format == 2;
  i.sparse_format = req->sparse_format == 2;
  i.log_id = 1;
  memcpy(i.volume_id, req->volume_id, 16);
  i.sector_size = f->layout.sector_size;
  i.capacity_sectors = req->capacity_sectors;
  i.pps_sectors = req->pps_sectors;
  i.persistent_trim = req->persistent_trim ? 1 : 0;
  i.atomic_writes = req->atomic_writes ? 1 : 0;
  if (!pipes_add(f)) {
    qor_formatters_remove(&f->link);
    ch->ops->format_release(ch->pipe, -EBUSY);
    formatter_free(f);
    return -EBUSY;
  }
  rc = norwyn_create_kthread(format_thread, f, -1, "qor-fmt-%s", name_of(ch));
  if (rc != 0) {
    pipes_remove(f);
    qor_formatters_remove(&f->link);
    ch->ops->format_release(ch->pipe, rc);
    formatter_free(f);
    return rc;
  }
  return 0;
}

void qor_format_cancel_pipe(void *pipe) {
  if (!pipe_running(pipe, true)) return;
  while (pipe_running(pipe, false)) kqor_msleep(1);
}

void qor_format_write_eb_opener(qor_eb_opener *out, const qor_log_info *info, uint16_t eb, uint64_t sequence,
                                uint32_t erase_count, uint32_t now, const qor_log_layout *layout) {
  qor_eb_opener_fill(out, info, eb, sequence, erase_count, now, layout->opener_area, layout->footer_area);
  out->eb_under_reclaim = 0xFFFF;
  out->zero_152 = 0;
}

void qor_log_report_geometry(const char *name, const char *label, const qor_log_layout *l, const qor_log_info *info,
                             uint32_t eb_count) {
  kqor_info("%s: %s\n", name, label);
  kqor_info("%s:   %u EBs, %u data units of %u bytes per EB, opener area %u, footer area %u\n", name, eb_count,
            l->units_per_eb, l->unit_size, l->opener_area, l->footer_area);
  kqor_info("%s:   sector size %u, capacity %lu sectors, fast-rescan level %u%s%s\n", name, info->sector_size,
            (unsigned long)info->capacity_sectors, info->fast_rescan, info->cache_format ? ", cache format" : "",
            info->sparse_format ? ", sparse" : "");
}
