// The low-level format of a pipeline over card management; see
// brellan_format.h.
#include "kernel/brellan/card/brellan_format.h"

#include <cerrno>
#include <cstring>

#include "kernel/brellan/card/brellan_card.h"
#include "kernel/brellan/card/brellan_eb_read.h"
#include "kernel/brellan/card/brellan_reclaim.h"
#include "kernel/brellan/card/brellan_scrub_check.h"
#include "kernel/brellan/card/brellan_upgrade_card.h"
#include "kernel/brellan/engine/brellan_engine.h"
#include "kernel/brellan/engine/brellan_request_flags.h"
#include "kernel/brellan/engine/brellan_sync_ops.h"
#include "kernel/brellan/lebmap/brellan_lebmap.h"
#include "kernel/brellan/lebmap/brellan_lebmap_copy.h"
#include "kernel/brellan/lebmap/brellan_lebmap_header.h"
#include "kernel/brellan/lebmap/brellan_lebmap_store.h"
#include "kernel/brellan/monitor/qor_nv_data.h"
#include "kernel/core/qor_nand_dev.h"
#include "kernel/log/format/qor_format.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/kqor_mem.h"
#include "kernel/port/shim/kqor_sync.h"
#include "kernel/port/shim/kqor_time.h"

namespace {

brellan_pipeline *pl_of(void *pipe) { return static_cast<brellan_pipeline *>(pipe); }

int fmt_eb_usable(void *pipe, uint16_t eb) {
  brellan_lebmap *m = pl_of(pipe)->lebmap;
  return m != nullptr && brellan_lebmap_get_eb_status(m, eb) == 0 ? 1 : 0;
}

void fmt_set_client_state(void *pipe, int32_t state) {
  qor_state *s = &pl_of(pipe)->client_state;
  qor_transition_state(s, state, 1, QOR_CLIENT_ATTACHING);
}

uint32_t fmt_now(void *) { return uint32_t(kqor_get_seconds()); }

int fmt_claim(void *pipe, uint32_t number) {
  brellan_pipeline *pl = pl_of(pipe);
  norwyn_mutex_lock(&pl->coarse_lock);
  int rc = 0;
  if (__atomic_load_n(&pl->device, __ATOMIC_ACQUIRE) != nullptr || pl->client_device != nullptr ||
      pl->log != nullptr || pl->attach_count != 0 || pl->client_kind != QOR_CLIENT_KIND_NONE ||
      pl->format_mark != 0 || qor_state_value(&pl->client_state) != QOR_CLIENT_DETACHED) {
    rc = -EBUSY;
  } else if (qor_transition_state(&pl->client_state, QOR_CLIENT_ATTACHING, 1, QOR_CLIENT_DETACHED) != 1) {
    rc = -EINVAL;
  } else {
    pl->format_mark = 1;
    pl->client_kind = QOR_CLIENT_KIND_FORMAT;
    pl->client_magic[0] = QOR_FORMAT_MAGIC;
    pl->client_magic[1] = 0;
    pl->client_number = number;
    pl->client_result = 0;
    pl->client_name = "format";
  }
  norwyn_mutex_unlock(&pl->coarse_lock);
  return rc;
}

void fmt_release(void *pipe, int result) {
  brellan_pipeline *pl = pl_of(pipe);
  norwyn_mutex_lock(&pl->coarse_lock);
  pl->client_result = result;
  pl->client_kind = QOR_CLIENT_KIND_NONE;
  pl->client_name = nullptr;
  pl->client_ops = nullptr;
  qor_transition_state(&pl->client_state, QOR_CLIENT_DETACHED, 2, QOR_CLIENT_ATTACHING, QOR_CLIENT_ATTACHED);
  pl->format_mark = 0;
  if (result == 0 && pl->dev != nullptr) pl->dev->attach_disabled = 0;
  norwyn_mutex_unlock(&pl->coarse_lock);
  // A format that ended early gives back the map's hold without writing it.
  if (result != 0 && pl->lebmap != nullptr) {
    norwyn_mutex_lock(&pl->lebmap->mutex);
    pl->lebmap->held = 0;
    norwyn_mutex_unlock(&pl->lebmap->mutex);
  }
}

int fmt_erase(void *pipe, uint16_t eb, uint8_t *mask) {
  brellan_pipeline *pl = pl_of(pipe);
  if (pl->lebmap) brellan_lebmap_reset_eb_stats(pl->lebmap, eb);
  return brellan_sync_erase_block(&pl->reqs, eb, mask, 0);
}

int fmt_read(void *pipe, uint16_t eb, uint32_t off, void *buf, uint32_t len) {
  return brellan_eb_read(pl_of(pipe), eb, off, buf, len);
}

int fmt_write_start(void *pipe, uint16_t eb, uint8_t *buf, uint32_t len) {
  brellan_pipeline *pl = pl_of(pipe);
  brellan_req_engine *e = &pl->reqs;
  if (pl->lebmap == nullptr) return -EINVAL;
  brellan_lebmap_write_header_chunk(pl->lebmap, buf, eb);
  uint8_t *page = nullptr;
  uint32_t page_bytes = 0;
  int rc = 0;
  uint32_t done = 0;
  for (uint32_t p = 0; done < len && p < e->geo.pages_per_eb && rc == 0; p++) {
    const uint32_t plen = brellan_media_page_len(e, eb, uint16_t(p));
    if (plen == 0) {
      rc = -EINVAL;
      break;
    }
    if (plen > page_bytes) {
      if (page) kqor_free(page, page_bytes);
      page = static_cast<uint8_t *>(kqor_malloc(plen));
      page_bytes = page ? plen : 0;
      if (!page) return -ENOMEM;
    }
    const uint32_t n = len - done < plen ? len - done : plen;
    std::memset(page, 0xFF, plen);
    std::memcpy(page, buf + done, n);
    rc = brellan_sync_page_program(e, brellan_addr_make(eb, brellan_media_page_start(e, eb, uint16_t(p))), page, plen,
                                   nullptr);
    done += n;
  }
  if (page) kqor_free(page, page_bytes);
  if (rc == 0 && done < len) rc = -ENOSPC;
  return rc;
}

// Atomic: the rows are read without a lock (erase-count tables, the event
// log's context).
void fmt_set_erase_count(void *pipe, uint16_t eb, uint32_t count) {
  brellan_pipeline *pl = pl_of(pipe);
  if (pl->eb_info == nullptr || eb >= pl->eb_info_count) return;
  __atomic_store_n(pl->eb_info + uint64_t(eb) * BRELLAN_EB_INFO_WORDS + BRELLAN_EB_INFO_ERASE_COUNT, count,
                   __ATOMIC_RELAXED);
}

uint32_t fmt_erase_count(void *pipe, uint16_t eb) {
  brellan_pipeline *pl = pl_of(pipe);
  if (pl->eb_info == nullptr || eb >= pl->eb_info_count) return 0xFFFFFFFFu;
  return __atomic_load_n(pl->eb_info + uint64_t(eb) * BRELLAN_EB_INFO_WORDS + BRELLAN_EB_INFO_ERASE_COUNT,
                         __ATOMIC_RELAXED);
}

int fmt_lebmap_begin(void *pipe) {
  brellan_lebmap *m = pl_of(pipe)->lebmap;
  if (m == nullptr) return -EAGAIN;
  norwyn_mutex_lock(&m->mutex);
  int rc = brellan_lebmap_place_copies(m);
  uint16_t ebs[2] = {m->copy_eb[0], m->copy_eb[1]};
  if (rc == 0) m->valid[0] = m->valid[1] = 0;
  // Held until the commit: a retirement during the format must not write
  // a map while the media is half formatted.
  if (rc == 0) m->held = 1;
  norwyn_mutex_unlock(&m->mutex);
  // Until both copies are written again the media holds no map.
  for (uint32_t i = 0; i < 2 && rc == 0; i++) rc = brellan_sync_erase_block(&pl_of(pipe)->reqs, ebs[i], nullptr, 0);
  return rc;
}

int fmt_lebmap_commit(void *pipe) {
  brellan_lebmap *m = pl_of(pipe)->lebmap;
  if (m == nullptr) return -EAGAIN;
  norwyn_mutex_lock(&m->mutex);
  m->held = 0;
  norwyn_mutex_unlock(&m->mutex);
  int rc = brellan_lebmap_persist(m, true);
  norwyn_mutex_lock(&m->mutex);
  // The persist keeps a change in memory when it cannot write it; the
  // format is only done with both copies on the media.
  if (rc == 0 && !(m->valid[0] && m->valid[1])) rc = -EIO;
  norwyn_mutex_unlock(&m->mutex);
  return rc;
}

int fmt_scrub_check(void *pipe, uint16_t eb, int mode, const uint8_t *suspect, uint8_t *failed) {
  return brellan_scrub_check(pl_of(pipe), eb, mode, suspect, failed);
}

// The format is a commit of the NV data: refreshed, then copied into the
// opener; the format's first opener becomes the stored format record.
void fmt_nv_record(void *pipe, void *opener, int first) {
  brellan_pipeline *pl = pl_of(pipe);
  if (pl->dev == nullptr) return;
  qor_nv_data_update(pl->dev, true);
  qor_nv_data_fill_eb_record(pl->dev, static_cast<uint8_t *>(opener), first != 0);
}

qor_log_pipe_ops make_ops() {
  qor_log_pipe_ops o{};
  o.eb_usable = fmt_eb_usable;
  o.set_client_state = fmt_set_client_state;
  o.now = fmt_now;
  o.format_claim = fmt_claim;
  o.format_release = fmt_release;
  o.erase_eb = fmt_erase;
  o.read_eb = fmt_read;
  o.write_eb_start = fmt_write_start;
  o.set_erase_count = fmt_set_erase_count;
  o.erase_count = fmt_erase_count;
  o.lebmap_begin = fmt_lebmap_begin;
  o.lebmap_commit = fmt_lebmap_commit;
  o.scrub_check = fmt_scrub_check;
  o.format_nv_record = fmt_nv_record;
  // The notes' LEB-map values, the chip marks and the retirement of
  // failed chips.
  brellan_reclaim_fill_ops(&o);
  return o;
}
const qor_log_pipe_ops kOps = make_ops();

uint32_t eb_bytes_of(brellan_req_engine *e, uint16_t eb) {
  uint32_t sum = 0;
  for (uint32_t p = 0; p < e->geo.pages_per_eb; p++) sum += brellan_media_page_len(e, eb, uint16_t(p));
  return sum;
}

void fill(brellan_pipeline *pl, qor_log_channel *ch, qor_format_sizes *s) {
  brellan_req_engine *e = &pl->reqs;
  std::memset(ch, 0, sizeof *ch);
  ch->pipe = pl;
  ch->ops = &kOps;
  ch->geo.eb_count = e->geo.eb_count;
  ch->geo.eb_bytes = e->geo.eb_count > 1 ? eb_bytes_of(e, 1) : 0;
  ch->geo.page_bytes = e->geo.page_bytes;
  ch->geo.ecc_chunk = pl->geom.ecc_chunk_data ? pl->geom.ecc_chunk_data : e->geo.ecc_chunk_bytes;
  ch->geo.default_sector_size = pl->geom.default_sector_size ? pl->geom.default_sector_size : 512;
  ch->geo.packet_header_bytes = 8;
  ch->geo.name = brellan_dev_name(pl->dev);
  std::memset(s, 0, sizeof *s);
  s->raw_bytes = uint64_t(e->geo.pages_per_eb) * e->geo.eb_count * e->geo.page_bytes;
  for (uint32_t eb = 1; eb < e->geo.eb_count; eb++) s->usable_ebs += fmt_eb_usable(pl, uint16_t(eb));
  s->eb_bytes = ch->geo.eb_bytes;
  s->ecc_chunk = ch->geo.ecc_chunk;
  s->default_mb = pl->default_format_size_mb;
  s->max_mb = pl->max_format_size_mb;
  s->default_sector_size = ch->geo.default_sector_size;
}

// A pipeline whose LEB map cannot be written by this driver: none, media
// of another controller split, ECC bypass, a channel not running, or a
// first page too small for the map's copy page (the format would erase
// everything and then fail to write the map).
bool no_map_here(brellan_pipeline *pl) {
  if (pl->lebmap == nullptr || pl->lebmap_absent || pl->nand.ecc_bypass ||
      qor_state_value(&pl->channel_state) != NORWYN_CHANNEL_RUNNING)
    return true;
  const uint32_t need = pl->lebmap->g.chunk_data + BRELLAN_LEBMAP_COPY_BYTES;
  for (uint32_t eb = 0; eb < 2 && eb < pl->reqs.geo.eb_count; eb++)
    if (brellan_media_page_len(&pl->reqs, uint16_t(eb), 0) < need) {
      kqor_err("%s: the LEB map does not fit page 0 of EB %u; the card cannot be formatted.\n",
               brellan_dev_name(pl->dev), eb);
      return true;
    }
  return false;
}

// The pipeline is held by a storage device, an attach or a format: its LEB
// map must not be rewritten under it.
bool pipeline_busy(brellan_pipeline *pl) {
  norwyn_mutex_lock(&pl->coarse_lock);
  const bool busy = __atomic_load_n(&pl->device, __ATOMIC_ACQUIRE) != nullptr || pl->client_device != nullptr ||
                    pl->log != nullptr || pl->attach_count != 0 || pl->client_kind != QOR_CLIENT_KIND_NONE ||
                    pl->format_mark != 0 || qor_state_value(&pl->client_state) != QOR_CLIENT_DETACHED;
  norwyn_mutex_unlock(&pl->coarse_lock);
  return busy;
}

// Media of the older format: the chips it had replaced go into a new map
// before anything is formatted. 0, or -EIO when the map did not reach the
// media (nothing is formatted then, and the upgrade stays pending). A chip
// that could not be recorded is reported by the map's writer; the format
// goes on, as it would on a card without the old map.
int write_upgraded_map(brellan_pipeline *pl) {
  const char *name = brellan_dev_name(pl->dev);
  const int rc = brellan_lebmap_write_upgraded(pl);
  if (pl->upgrade_pending) {
    kqor_err("%s: Upgrade: Error %d writing new LEB map\n", name, rc ? rc : -EIO);
    return -EIO;
  }
  kqor_info("%s: Upgrade: Wrote new LEB map\n", name);
  return 0;
}

}  // namespace

int brellan_format_start(brellan_pipeline *pl, norwyn_ioctl_format_t *r) {
  if (no_map_here(pl)) return -EAGAIN;
  const bool upgrade = pl->upgrade_pending != 0;
  qor_log_channel ch;
  qor_format_sizes s;
  fill(pl, &ch, &s);
  qor_format_request q{};
  q.sector_size = r->sector_size;
  q.cache_format = r->cache_format;
  q.pps_sectors = r->pps_sectors;
  q.capacity_sectors = r->capacity_sectors;
  std::memcpy(q.volume_id, r->volume_id, 16);
  q.quick = r->quick;
  q.eb_index_type = r->eb_index_type;
  q.force = r->force;
  q.sparse_format = r->sparse_format;
  q.persistent_trim = r->persistent_trim;
  q.atomic_writes = r->atomic_writes;
  q.upgrade = upgrade ? 1 : 0;
  if (upgrade) {
    // The upgraded map is written once: a request that would be refused
    // is refused before it, so the format that follows still knows the
    // media was of the older format.
    qor_log_layout layout;
    int rc = qor_format_check(&ch, &s, &q, &layout);
    if (rc != 0) return rc;
    if (pipeline_busy(pl)) return -EBUSY;
    rc = write_upgraded_map(pl);
    if (rc != 0) return rc;
    // The new map decides which EBs are usable.
    fill(pl, &ch, &s);
  }
  int rc = qor_format_start(&ch, &s, &q);
  r->format_number = q.format_number;
  return rc;
}

int brellan_format_capacity(brellan_pipeline *pl, norwyn_ioctl_capacity_t *r) {
  qor_log_channel ch;
  qor_format_sizes s;
  fill(pl, &ch, &s);
  qor_format_capacity q{};
  q.sector_size = r->sector_size;
  q.want_limit = r->want_limit;
  q.limit = r->limit;
  int rc = qor_format_default_size(ch.geo.name, &s, &q);
  if (rc != 0) return rc;
  r->sector_size = q.sector_size;
  r->limit = q.limit;
  r->max_format_bytes = q.max_bytes;
  r->sector_space_bytes = q.sector_space;
  r->default_format_bytes = q.default_bytes;
  r->reserved48 = 0;
  return 0;
}

void brellan_format_cancel(brellan_pipeline *pl) { qor_format_cancel_pipe(pl); }

int brellan_format_progress(brellan_pipeline *pl) { return qor_format_progress(pl); }

namespace {

uint32_t opener_offset(brellan_pipeline *pl) {
  return pl->geom.ecc_chunk_data ? pl->geom.ecc_chunk_data : pl->reqs.geo.ecc_chunk_bytes;
}

bool opener_of_log(const qor_eb_opener *o, uint32_t eb) {
  return o->opcode == QOR_EB_OPENER_OPCODE && o->ebo_number == uint32_t(QOR_EB_OPENER_ADDR_BASE + eb) &&
         o->version >= QOR_EB_OPENER_VERSION_MIN && o->version <= QOR_EB_OPENER_VERSION_MAX && o->log_id == 1;
}

// The format description of the openers on the media: the first readable
// one of the lowest usable EB (every opener of a log carries the same).
int openers_info(norwyn_nand_device *dev, qor_nv_format_info *out) {
  brellan_pipeline *pl = dev && dev->channel_count ? dev->channels[0] : nullptr;
  if (pl == nullptr || pl->lebmap == nullptr || qor_state_value(&pl->channel_state) != NORWYN_CHANNEL_RUNNING)
    return -1;
  qor_eb_opener *o = static_cast<qor_eb_opener *>(kqor_malloc(sizeof(qor_eb_opener)));
  if (o == nullptr) return -1;
  const uint32_t at = opener_offset(pl), ebs = pl->reqs.geo.eb_count;
  int rc = -1;
  for (uint32_t eb = 1; eb < ebs && rc != 0; eb++) {
    if (fmt_eb_usable(pl, uint16_t(eb)) != 1) continue;
    if (fmt_read(pl, uint16_t(eb), at, o, sizeof *o) != 0 || !opener_of_log(o, eb)) continue;
    qor_nv_format_info_from_opener(o, out);
    rc = 0;
  }
  kqor_free(o, sizeof(qor_eb_opener));
  return rc;
}

// The NV data's media: the openers of the usable EBs. An EB whose first
// bytes hold no opener is skipped after a short read.
uint32_t nv_eb_count(void *ctx) { return static_cast<brellan_pipeline *>(ctx)->reqs.geo.eb_count; }
bool nv_eb_usable(void *ctx, uint32_t eb) { return eb != 0 && fmt_eb_usable(ctx, uint16_t(eb)) == 1; }
int nv_read_opener(void *ctx, uint32_t eb, uint8_t *header) {
  brellan_pipeline *pl = static_cast<brellan_pipeline *>(ctx);
  const uint32_t at = opener_offset(pl);
  int rc = fmt_read(pl, uint16_t(eb), at, header, QOR_NV_OPENER_OFFSET);
  if (rc != 0) return rc;
  if (!opener_of_log(reinterpret_cast<const qor_eb_opener *>(header), eb)) return -ENOENT;
  return fmt_read(pl, uint16_t(eb), at, header, QOR_NV_OPENER_SIZE);
}

}  // namespace

int brellan_format_stored_info(norwyn_nand_device *dev, qor_nv_format_info *out) {
  if (qor_nv_data_get_format_info(dev, out) == 0) return 0;
  if (dev == nullptr || dev->nv_data == nullptr) return -1;
  // NV data without a format record: media formatted before the record
  // was kept there. The openers still describe the format; the flag bytes
  // stay the NV data's.
  qor_nv_format_info media;
  std::memset(&media, 0, sizeof media);
  if (openers_info(dev, &media) != 0) return -1;
  media.endurance_meter_reset = out->endurance_meter_reset;
  media.nv_scan_skipped = out->nv_scan_skipped;
  *out = media;
  return 0;
}

int brellan_format_nv_media(brellan_pipeline *pl, qor_nv_media_ops *ops) {
  std::memset(ops, 0, sizeof *ops);
  if (pl == nullptr || pl->lebmap == nullptr || qor_state_value(&pl->channel_state) != NORWYN_CHANNEL_RUNNING)
    return -ENODEV;
  ops->eb_count = nv_eb_count;
  ops->eb_usable = nv_eb_usable;
  ops->read_opener = nv_read_opener;
  ops->ctx = pl;
  return 0;
}

int brellan_format_detached_capacity(brellan_pipeline *pl, uint32_t sector_size, uint32_t fast_rescan,
                                     int cache_format, uint64_t *sectors) {
  *sectors = 0;
  qor_log_channel ch;
  qor_format_sizes s;
  fill(pl, &ch, &s);
  *sectors = qor_format_usable_sectors(&s, sector_size, fast_rescan, cache_format);
  if (*sectors == 0) return -EINVAL;
  return 0;
}
