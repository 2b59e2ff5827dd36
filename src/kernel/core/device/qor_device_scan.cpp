// The scanner's services over the device's pipeline; see qor_device_scan.h.
#include "kernel/core/device/qor_device_scan.h"

#include <cerrno>
#include <cstring>

#include "kernel/agents/scanner/qor_scanner.h"
#include "kernel/brellan/card/brellan_card.h"
#include "kernel/brellan/engine/brellan_sync_ops.h"
#include "kernel/core/device/qor_device.h"
#include "kernel/port/shim/kqor_mem.h"
#include "kernel/port/shim/kqor_time.h"

// What the scanner's reads use; kept apart from the agents so that a
// scanner thread that does not stop in time keeps it.
struct qor_scan_ctx {
  struct qor_device *d;
  struct brellan_pipeline *pl;
  uint8_t *buf;
  uint32_t buf_bytes;
  uint8_t released;
};

namespace {

// ---- the scanner's services over the device's pipeline ----
uint64_t scan_now(void *ctx) {
  qor_device *d = static_cast<qor_scan_ctx *>(ctx)->d;
  return d->pipe_ops.now ? d->pipe_ops.now(&d->lpipe) : kqor_get_seconds();
}

// One plane's share of a page: the page's bytes split by plane, each
// share starting at a multiple of the ECC chunk. Its reads charge the bits
// examined to the bank's pads (the sync read reports no per-die
// corrections); an uncorrectable read of a page that is not erased is
// answered as uncorrectable.
int scan_read_plane(void *ctx, uint16_t eb, uint32_t page, uint32_t plane, const qor_scan_eq *,
                    qor_scan_stats *st) {
  auto *c = static_cast<qor_scan_ctx *>(ctx);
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
  int rc = brellan_read_sync(e, brellan_addr_make(eb, brellan_media_page_start(e, eb, uint16_t(page)) + start), c->buf,
                             end - start, REQ_NO_RETRY | REQ_NO_RETRY_MSG);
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
  for (uint32_t pad = 0; pad < pads && pad < QOR_SCAN_PADS; pad++)
    qor_scan_stats_charge(st, (bank * planes + plane) * pads + pad, bits, 0);
  return 0;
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
  io.now = scan_now;
  io.read_plane = scan_read_plane;
  io.release = scan_release;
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
