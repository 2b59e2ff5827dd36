// The scanner's services over the device's pipeline; see qor_device_scan.h.
#include "kernel/core/device/qor_device_scan.h"

#include <cerrno>
#include <cstring>

#include "kernel/agents/scanner/qor_scanner.h"
#include "kernel/brellan/card/brellan_card.h"
#include "kernel/brellan/card/brellan_card_map.h"
#include "kernel/brellan/engine/brellan_sync_ops.h"
#include "kernel/core/device/qor_device.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/kqor_mem.h"
#include "kernel/port/shim/kqor_time.h"

// What the scanner's reads use; kept apart from the agents so that a
// scanner thread that does not stop in time keeps it.
struct qor_scan_ctx {
  struct qor_device *d;
  struct brellan_pipeline *pl;
  uint8_t *buf;
  uint32_t buf_bytes;
  uint32_t planes, pads;  // the scanner's chip geometry
  uint32_t area[BRELLAN_SCAN_AREA_WORDS];  // the corrections of one read
  uint8_t released;
};

namespace {

// ---- the scanner's services over the device's pipeline ----
uint64_t scan_now(void *ctx) {
  qor_device *d = static_cast<qor_scan_ctx *>(ctx)->d;
  return d->pipe_ops.now ? d->pipe_ops.now(&d->lpipe) : kqor_get_seconds();
}

// One plane's share of a page: the page's bytes split by plane, each
// share starting at a multiple of the ECC chunk, read as a scan read so
// that the pipeline charges the bits it corrects to their dies. Every pad
// of the bank and plane is charged its share of the bits and the errors
// the decoder counted for it (a count above what the code corrects in
// the read's chunks cannot be a correction and is left out); an
// uncorrectable read of a page that is not erased is answered as
// uncorrectable. With a substitute pad (not BRELLAN_NO_RETRY_STEP) that
// data pad is rebuilt from the bank's header pad, and only the header pad
// is charged: the read tells about the header pad alone.
int read_share(qor_scan_ctx *c, uint16_t eb, uint32_t page, uint32_t plane, qor_scan_stats *st, uint32_t substitute,
               uint32_t header) {
  brellan_req_engine *e = &c->pl->reqs;
  const uint32_t len = brellan_media_page_len(e, eb, uint16_t(page));
  if (len == 0 || len > c->buf_bytes) return -EINVAL;
  const uint32_t planes = c->pl->geom.planes ? c->pl->geom.planes : 1;
  const uint32_t chunk = c->pl->geom.ecc_chunk_data ? c->pl->geom.ecc_chunk_data
                                                    : (e->geo.ecc_chunk_bytes ? e->geo.ecc_chunk_bytes : 1);
  auto up = [chunk](uint64_t v) { return uint32_t((v + chunk - 1) / chunk * chunk); };
  const uint32_t start = plane == 0 ? 0 : up(uint64_t(len) * plane / planes);
  const uint32_t end = plane + 1 >= planes ? len : up(uint64_t(len) * (plane + 1) / planes);
  if (start >= end || end > len) return 0;
  std::memset(c->area, 0, sizeof(c->area));
  int rc = brellan_read_sync_scan_pad(e, brellan_addr_make(eb, brellan_media_page_start(e, eb, uint16_t(page)) + start),
                                      c->buf, end - start, REQ_NO_RETRY | REQ_NO_RETRY_MSG, c->area, substitute);
  if (rc == -1025 || rc == -1024) {
    bool erased = true;
    for (uint32_t i = 0; i < end - start && erased; i++) erased = c->buf[i] == 0xFF;
    rc = erased ? 0 : QOR_SCAN_UNCORRECTABLE;
  }
  if (rc) return rc;
  const uint32_t banks = e->geo.banks ? e->geo.banks : 1;
  const uint32_t pads = c->pl->geom.pads_per_bank_plane ? c->pl->geom.pads_per_bank_plane : 1;
  const uint32_t bank = page % banks;
  const uint32_t bits = (end - start) * 8u / pads;
  // The decoder counts a bank's dies as one row of all its pads.
  const uint32_t row_pads = c->pl->nand.total_pads ? c->pl->nand.total_pads : pads;
  // The most the code corrects in this read: its strength in every chunk.
  const uint32_t strength = c->pl->geom.ecc_correctable * ((end - start + chunk - 1) / chunk);
  uint32_t errors[QOR_SCAN_PADS] = {};
  const uint32_t n = pads < QOR_SCAN_PADS ? pads : QOR_SCAN_PADS;
  for (uint32_t pad = 0; pad < n; pad++) {
    const uint32_t die = bank * row_pads + pad;
    const uint32_t count = die + 2 < BRELLAN_SCAN_AREA_WORDS ? c->area[2 + die] : 0;
    if (strength && count > strength) {
      kqor_print(KQOR_ERR_PREFIX "%s: Ignoring invalid error count: chip %d count %d\n", kqor_dev_name(c->d->name),
                 int(die), int(count));
      continue;
    }
    errors[pad] = count;
  }
  const uint32_t first = (bank * planes + plane) * pads;
  if (substitute == BRELLAN_NO_RETRY_STEP)
    qor_scan_stats_tally(st, first, n, bits, errors, c->area[0]);
  else if (header < n)
    qor_scan_stats_tally(st, first + header, 1, bits, &errors[header], c->area[0]);
  return 0;
}

int scan_read_plane(void *ctx, uint16_t eb, uint32_t page, uint32_t plane, const qor_scan_eq *,
                    qor_scan_stats *st) {
  return read_share(static_cast<qor_scan_ctx *>(ctx), eb, page, plane, st, BRELLAN_NO_RETRY_STEP, 0);
}

// The same share read restricted to the bank's good pads: the bank's
// first good data pad (in the EB's LEB map record) is left out and
// rebuilt from the header pad, so the read fails where the header pad
// does. A bank without a header pad, or without a good data pad, cannot
// be read so (-ENODEV: the sweep marks nothing).
int scan_read_plane_good_pads(void *ctx, uint16_t eb, uint32_t page, uint32_t plane, qor_scan_stats *st) {
  auto *c = static_cast<qor_scan_ctx *>(ctx);
  brellan_req_engine *e = &c->pl->reqs;
  const uint32_t banks = e->geo.banks ? e->geo.banks : 1;
  const uint32_t bank = page % banks;
  uint32_t record[296 / 4];
  if (bank >= BRELLAN_MAX_BANKS || brellan_card_lebmap_record(c->pl, eb, reinterpret_cast<uint8_t *>(record)))
    return -ENODEV;
  // The header pad is the good pad that carries no data (the map's
  // header-pad word may name none while the pad is in use).
  const uint32_t data = record[BRELLAN_LEBMAP_DATA_PADS(bank)];
  const uint32_t rest = record[BRELLAN_LEBMAP_VALID(bank, plane < 2 ? plane : 0)] & ~data;
  const uint32_t pads = c->pl->geom.pads_per_bank_plane ? c->pl->geom.pads_per_bank_plane : 1;
  const uint32_t header = rest ? uint32_t(__builtin_ctz(rest)) : pads;
  if (data == 0 || header >= pads) return -ENODEV;
  return read_share(c, eb, page, plane, st, uint32_t(__builtin_ctz(data)), header);
}

// A chip's mark in the EB's row and the pad counter of its bank and pad,
// under the pipeline's statistics lock.
void scan_mark_chip(void *ctx, uint16_t eb, uint32_t chip, uint8_t level) {
  auto *c = static_cast<qor_scan_ctx *>(ctx);
  brellan_pipeline *pl = c->pl;
  qor_log_lebs *l = &c->d->log.lebs;
  if (!l->rows || eb >= l->eb_span || chip >= QOR_SCAN_MAX_CHIPS) return;
  const uint32_t pads = c->pads ? c->pads : 1, per_bank = pads * (c->planes ? c->planes : 1);
  const uint32_t bank = chip / per_bank, pad = chip % pads;
  norwyn_spin_lock(&pl->nand_stats_lock);
  qor_eb_row *r = &l->rows[eb];
  if (r->chip_state[chip] < level) r->chip_state[chip] = level;
  __atomic_fetch_or(&r->failed_chips[chip / 32], 1u << (chip % 32), __ATOMIC_RELAXED);
  if (bank < 8 && pad < 30 && pl->pad_counters[bank][pad] < 255) pl->pad_counters[bank][pad]++;
  norwyn_spin_unlock(&pl->nand_stats_lock);
}

void scan_take_pad_counters(void *ctx, uint8_t counts[QOR_SCAN_MAX_BANKS][QOR_SCAN_PADS]) {
  brellan_pipeline *pl = static_cast<qor_scan_ctx *>(ctx)->pl;
  static_assert(sizeof(pl->pad_counters) == QOR_SCAN_MAX_BANKS * QOR_SCAN_PADS, "one counter per bank and pad");
  norwyn_spin_lock(&pl->nand_stats_lock);
  std::memcpy(counts, pl->pad_counters, sizeof(pl->pad_counters));
  std::memset(pl->pad_counters, 0, sizeof(pl->pad_counters));
  norwyn_spin_unlock(&pl->nand_stats_lock);
}

// The sweep's marks go to the media once, when the hold ends.
void scan_map_hold(void *ctx, int hold) {
  auto *c = static_cast<qor_scan_ctx *>(ctx);
  const int rc = brellan_card_lebmap_hold(c->pl, hold ? 1u : 0u);
  if (rc && !hold)
    kqor_print(KQOR_ERR_PREFIX "%s: LEB map not persisted after the pad sweep: %d\n", kqor_dev_name(c->d->name), rc);
}

qor_scan_ctx *scan_ctx_new(qor_device *d) {
  auto *c = static_cast<qor_scan_ctx *>(kqor_malloc(sizeof(qor_scan_ctx)));
  if (!c) return nullptr;
  std::memset(c, 0, sizeof(*c));
  c->d = d;
  c->pl = d->pipeline;
  c->buf_bytes = d->pipeline->reqs.geo.page_bytes;
  c->buf = c->buf_bytes ? static_cast<uint8_t *>(kqor_malloc(c->buf_bytes)) : nullptr;
  if (!c->buf) {
    kqor_free(c, sizeof(*c));
    return nullptr;
  }
  return c;
}

void scan_ctx_free(qor_scan_ctx *c) {
  if (!c) return;
  kqor_free(c->buf, c->buf_bytes);
  kqor_free(c, sizeof(*c));
}

// The scanner's last use of its services (from a stop, or from a thread
// that a stop had to leave behind).
void scan_release(void *ctx) { scan_ctx_free(static_cast<qor_scan_ctx *>(ctx)); }

// A card that gives no scan thresholds gets them from its code: a row of
// a young EB is suspect above a quarter of the rate the code corrects, an
// old EB is groomed above half of it, and a read is suspect at a third of
// the code's strength (the pipeline's corrected threshold). A threshold of
// 0 would flag every EB with a single corrected bit.
void default_thresholds(const brellan_pipeline *pl, qor_scan_io *io) {
  const uint64_t t = pl->geom.ecc_correctable, bits = uint64_t(pl->geom.ecc_chunk_data) * 8u;
  const uint64_t rate = bits ? t * 1000000u / bits : 0;
  if (!io->rate_threshold[0]) io->rate_threshold[0] = rate ? uint32_t(rate / 4) : 1000000u;
  if (!io->rate_threshold[1]) io->rate_threshold[1] = rate ? uint32_t(rate / 2) : 1000000u;
  if (!io->correction_threshold) io->correction_threshold = pl->nand.corrected_threshold;
}

}  // namespace

int qor_device_scan_start(struct qor_device *d, struct qor_gc *gc, struct qor_scan_ctx **scan) {
  brellan_pipeline *pl = d->pipeline;
  *scan = nullptr;
  if (!pl) return 0;
  qor_scan_ctx *c = scan_ctx_new(d);
  if (!c) return -ENOMEM;
  qor_scan_io io{};
  io.ctx = c;
  io.banks = pl->reqs.geo.banks;
  io.planes = pl->geom.planes ? pl->geom.planes : 1;
  io.pads = pl->geom.pads_per_bank_plane ? pl->geom.pads_per_bank_plane : 1;
  io.pages = pl->reqs.geo.pages_per_eb;
  io.correction_threshold = pl->correction_threshold;
  io.retention_error_limit = pl->retention_error_limit;
  io.rate_threshold[0] = pl->scan_error_rate[0];
  io.rate_threshold[1] = pl->scan_error_rate[1];
  default_thresholds(pl, &io);
  io.now = scan_now;
  io.read_plane = scan_read_plane;
  io.read_plane_good_pads = scan_read_plane_good_pads;
  io.release = scan_release;
  io.die_error_limit = pl->die_error_limit;
  io.header_pad = pl->nand.data_pads;
  io.mark_chip = scan_mark_chip;
  io.take_pad_counters = scan_take_pad_counters;
  io.map_hold = scan_map_hold;
  c->planes = io.planes;
  c->pads = io.pads;
  int rc = qor_scanner_start(gc, &io);
  if (rc) {
    // A failed start did not take the services.
    scan_ctx_free(c);
    return rc;
  }
  rc = qor_scan_selector_start(gc);
  if (rc) {
    (void)qor_scanner_stop(gc);
    return rc;
  }
  *scan = c;
  return 0;
}

// The services go with the scanner (its release).
void qor_device_scan_stop(struct qor_gc *gc, struct qor_scan_ctx **scan) {
  if (!*scan) return;
  (void)qor_scanner_stop(gc);
  *scan = nullptr;
}
