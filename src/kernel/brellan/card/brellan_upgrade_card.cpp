// The upgrade of older media on a pipeline: brellan_upgrade_card.h.
#include "kernel/brellan/card/brellan_upgrade_card.h"

#include <cerrno>

#include "kernel/brellan/card/brellan_card.h"
#include "kernel/brellan/card/brellan_card_map.h"
#include "kernel/brellan/card/brellan_channel.h"
#include "kernel/brellan/card/brellan_probe.h"
#include "kernel/brellan/csr/brellan_csr.h"
#include "kernel/brellan/engine/brellan_engine.h"
#include "kernel/brellan/engine/brellan_request_flags.h"
#include "kernel/brellan/engine/brellan_sync_ops.h"
#include "kernel/brellan/card/brellan_upgrade.h"
#include "kernel/brellan/lebmap/brellan_lebmap.h"
#include "kernel/brellan/lebmap/brellan_lebmap_store.h"
#include "kernel/brellan/mel/brellan_mel.h"
#include "kernel/brellan/monitor/qor_nv_data.h"
#include "kernel/port/shim/kqor_config.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/kqor_sync.h"
#include "kernel/port/shim/kqor_time.h"
#include "kernel/port/shim/vmalloc_esx.h"

namespace {

brellan_pipeline *pl_of(void *ctx) { return static_cast<brellan_pipeline *>(ctx); }

// The LEB map record's seed and mode for the length of one read: the
// older format's pages are read with the seed its header named, in mode 1
// (seed words keyed by the byte offset alone, no page-row term), as the
// older software wrote them; seed 0 reads them as stored.
int read_with_seed(brellan_pipeline *pl, uint16_t eb, uint16_t page, uint32_t seed, uint32_t off, void *buf,
                   uint32_t len) {
  brellan_lebmap *m = pl->lebmap;
  uint32_t *rec = brellan_lebmap_get_eb_record(m, eb);
  if (rec == nullptr) return -EINVAL;
  const uint32_t kept = rec[BRELLAN_LEBMAP_W_SEED], kept_status = rec[BRELLAN_LEBMAP_W_STATUS];
  constexpr uint32_t kModes = (BRELLAN_LEBMAP_F_RAND_MODE1 | BRELLAN_LEBMAP_F_RAND_MODE2) << 8;
  rec[BRELLAN_LEBMAP_W_SEED] = seed & 0xFFFFu;
  rec[BRELLAN_LEBMAP_W_STATUS] = (kept_status & ~kModes) | BRELLAN_LEBMAP_F_RAND_MODE1 << 8;
  int rc = m->media.read(m->media.ctx, eb, page, off, buf, len);
  rec[BRELLAN_LEBMAP_W_SEED] = kept;
  rec[BRELLAN_LEBMAP_W_STATUS] = kept_status;
  // A read corrected with a bit map still delivered the data.
  return rc == -1025 ? 0 : rc;
}

int pipe_read_page0(void *ctx, uint16_t eb, uint32_t off, void *buf, uint32_t len) {
  return read_with_seed(pl_of(ctx), eb, 0, 0, off, buf, len);
}

// A page of the old map in raw mode: the whole page at the raw layout's
// size, read straight into the caller's buffer (the LEB map's own page
// reads go through a bounce buffer of the normal layout's size). The card
// corrects and descrambles nothing, so the seed is not used; it posts no
// check bytes either, so an uncorrectable answer cannot come.
int raw_read_page(brellan_pipeline *pl, uint16_t eb, uint16_t page, void *buf, uint32_t len) {
  brellan_req_engine *e = &pl->reqs;
  if (len != brellan_media_page_len(e, eb, page)) return -EINVAL;
  const int rc = brellan_read_sync(e, brellan_addr_make(eb, brellan_media_page_start(e, eb, page)), buf, len,
                                   REQ_NO_RETRY | REQ_NO_RETRY_MSG);
  return rc == -1025 ? 0 : rc;
}

int pipe_read_page(void *ctx, uint16_t eb, uint16_t page, uint32_t seed, void *buf, uint32_t len) {
  brellan_pipeline *pl = pl_of(ctx);
  if (pl->upgrade.raw_entered) return raw_read_page(pl, eb, page, buf, len);
  return read_with_seed(pl, eb, page, seed, 0, buf, len);
}
uint32_t pipe_page_bytes(void *ctx, uint16_t eb, uint16_t page) {
  brellan_lebmap *m = pl_of(ctx)->lebmap;
  return m->media.page_bytes(m->media.ctx, eb, page);
}
bool pipe_usable(void *ctx, uint16_t eb) { return brellan_lebmap_eb_is_usable(pl_of(ctx)->lebmap, eb); }

constexpr uint32_t kRawReset = 10;  // ms the reset bit is held, and after it

// Raw mode: the module's ECC bypass setting on (no seed words go out) and
// the channel restarted under it. Its bring-up selects the controller's
// ECC bypass (bits 0 and 1 of the ECC control) and writes 3 to both
// randomizer controls, and lays the chunks out without check bytes: a
// page is then the whole raw row of its data pads, and the restart lays
// the engine's page table, the read conversion and every EB's bank layout
// out for it. 0, or the restart's error (the channel is BAD then; leaving
// raw mode restarts it again).
int pipe_enter_raw(void *ctx, uint16_t eb) {
  brellan_pipeline *pl = pl_of(ctx);
  brellan_upgrade *u = &pl->upgrade;
  u->raw_saved_bypass = bypass_ecc;
  u->raw_entered = 1;
  bypass_ecc = 1;
  int rc = brellan_restart_channel(pl);
  if (rc == 0 && (!pl->nand.ecc_bypass || pl->nand.chunk_bytes != pl->nand.chunk_data)) rc = -EIO;
  if (rc == 0 && brellan_media_page_len(&pl->reqs, eb, 1) != pl->nand.row_data) rc = -EIO;
  if (rc) kqor_err("%s: cannot enter raw mode: %d.\n", u->name, rc);
  return rc;
}

// The card's reset ends raw mode; the module's ECC bypass setting goes
// back and the channel is restarted, so its controller is programmed as a
// fresh bring-up programs it and the pipeline's page sizes are the normal
// layout's again. A restart that fails leaves the channel BAD (and says
// so).
void pipe_leave_raw(void *ctx) {
  brellan_pipeline *pl = pl_of(ctx);
  brellan_upgrade *u = &pl->upgrade;
  if (!u->raw_entered) return;
  brellan_ctrl_write(&pl->csr, BRELLAN_REG_RESET, 1);
  kqor_msleep(kRawReset);
  brellan_ctrl_write(&pl->csr, BRELLAN_REG_RESET, 0);
  kqor_msleep(kRawReset);
  bypass_ecc = u->raw_saved_bypass;
  u->raw_entered = 0;
  const int rc = brellan_restart_channel(pl);
  if (rc != 0) kqor_err("%s: channel restart after LEB map recovery failed: %d.\n", brellan_dev_name(pl->dev), rc);
}

void install_usage(norwyn_nand_device *dev, const brellan_upgrade_nv &nv) {
  auto *s = static_cast<qor_nv_state *>(dev->nv_data);
  if (s == nullptr) return;
  norwyn_spin_lock_irqsave(&dev->nv_lock);
  qor_nv_data *r = qor_nv_record(s);
  r->origin = nv.origin;
  r->update = nv.update;
  r->phys_written = nv.phys_written;
  r->logical_written = nv.logical_written;
  r->phys_read = nv.phys_read;
  r->logical_read = nv.logical_read;
  r->attach_seconds = uint32_t(nv.attach_seconds);
  if (nv.target_time) r->target_time = nv.target_time;
  if (nv.first_use) r->first_use = nv.first_use;
  s->live_phys_written = r->phys_written;
  s->live_phys_read = r->phys_read;
  norwyn_spin_unlock_irqrestore(&dev->nv_lock);
}

void install_erase_counts(brellan_pipeline *pl, const uint32_t *counts, uint32_t n) {
  if (pl->eb_info == nullptr) return;
  for (uint32_t eb = 0; eb < n && eb < pl->eb_info_count; eb++)
    __atomic_store_n(pl->eb_info + uint64_t(eb) * BRELLAN_EB_INFO_WORDS + BRELLAN_EB_INFO_ERASE_COUNT, counts[eb],
                     __ATOMIC_RELAXED);
}

int inject(void *ctx, const uint8_t *event) {
  brellan_pipeline *pl = pl_of(ctx);
  const int rc = brellan_mel_inject_event(&pl->map->mel, event);
  if (rc < 0) {
    kqor_err("%s: cannot write upgraded LEB map.\n", brellan_dev_name(pl->dev));
    return -EINVAL;
  }
  return 0;
}

}  // namespace

int brellan_upgrade_detect(brellan_pipeline *pl, const brellan_upgrade_media *media) {
  if (!pl->identity.upgrade_detection || pl->lebmap == nullptr) return 0;
  brellan_upgrade *u = &pl->upgrade;
  brellan_upgrade_release(u);
  *u = brellan_upgrade{};
  u->name = brellan_dev_name(pl->dev);
  const brellan_lebmap_geom &g = pl->lebmap->g;
  u->g = {g.eb_count, g.pages_per_eb, g.banks, g.planes, g.pads};
  if (media)
    u->media = *media;
  else
    u->media = {pl, pipe_read_page0, pipe_read_page, pipe_page_bytes, pipe_usable, pipe_enter_raw, pipe_leave_raw};
  const uint32_t search = g.eb_count < BRELLAN_LEBMAP_SEARCH_EBS ? g.eb_count : BRELLAN_LEBMAP_SEARCH_EBS;
  uint32_t seed = 0;
  bool found = false;
  uint16_t eb = 0;
  for (uint32_t i = 0; i < search && !found; i++) {
    eb = uint16_t(i);
    found = brellan_upgrade_find_old_leb_map(u, eb, &seed) == 0;
  }
  if (!found) return 0;
  // Attach stays refused whatever the recovery gives: the card must be
  // formatted, and a failed recovery only means no chips are carried over.
  pl->upgrade_pending = 1;
  pl->lebmap->upgrade_pending = 1;
  (void)brellan_upgrade_process_old_leb_map(u, eb, seed);
  // The old media has no map of this format: the usable EBs are those of
  // an all-good map.
  (void)brellan_lebmap_reset(pl->lebmap);
  const size_t bytes = size_t(g.eb_count) * sizeof(uint32_t);
  auto *counts = static_cast<uint32_t *>(kqor_vmalloc(bytes));
  if (counts == nullptr) {
    kqor_err("%s: Upgrade: Error allocating memory for old NV data buffer\n", u->name);
    return 1;
  }
  for (uint32_t i = 0; i < g.eb_count; i++)
    counts[i] = pl->eb_info && i < pl->eb_info_count
                    ? pl->eb_info[uint64_t(i) * BRELLAN_EB_INFO_WORDS + BRELLAN_EB_INFO_ERASE_COUNT]
                    : BRELLAN_UPGRADE_UNKNOWN_COUNT;
  brellan_upgrade_nv nv{};
  const int rc = brellan_upgrade_retrieve_old_nv_data(u, counts, &nv);
  install_erase_counts(pl, counts, g.eb_count);
  kqor_vfree(counts, bytes);
  if (rc == 0) {
    u->nv = nv;
    install_usage(pl->dev, nv);
  }
  return 1;
}

void brellan_upgrade_install_history(brellan_pipeline *pl) {
  if (pl->upgrade.old_nv_found) install_usage(pl->dev, pl->upgrade.nv);
}

int brellan_lebmap_write_upgraded(brellan_pipeline *pl) {
  brellan_upgrade *u = &pl->upgrade;
  if (!pl->upgrade_pending) return 0;
  brellan_lebmap *m = pl->lebmap;
  if (m == nullptr || pl->map == nullptr) return -EINVAL;
  int rc = brellan_lebmap_reset(m);
  if (rc) return rc;
  brellan_card_map_sizes_changed(pl);
  int failed = 0;
  if (u->chips) {
    failed = brellan_upgrade_chip_events(u, inject, pl);
    brellan_upgrade_free(u);
    if (failed == 0) kqor_info("%s: wrote preserved LEB map.\n", brellan_dev_name(pl->dev));
  }
  rc = brellan_lebmap_persist(m, true);
  norwyn_mutex_lock(&m->mutex);
  const bool written = m->valid[0] && m->valid[1];
  norwyn_mutex_unlock(&m->mutex);
  if (rc == 0 && written) {
    pl->upgrade_pending = 0;
    u->old_map_found = 0;
    // The history holds the old record now: a later history init must
    // not take it back to those counters.
    u->old_nv_found = 0;
  }
  return failed ? failed : rc;
}

void brellan_upgrade_teardown(brellan_pipeline *pl) { brellan_upgrade_release(&pl->upgrade); }
