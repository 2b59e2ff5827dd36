// The attach's access to the pipeline's media: geometry, EB information
// rows and opener reads; see qor_device_internal.h.
#include <cerrno>
#include <cstring>

#include "kernel/brellan/card/brellan_card.h"
#include "kernel/brellan/card/brellan_eb_read.h"
#include "kernel/brellan/engine/brellan_engine.h"
#include "kernel/brellan/engine/brellan_request_flags.h"
#include "kernel/brellan/engine/brellan_sync_ops.h"
#include "kernel/brellan/lebmap/brellan_lebmap.h"
#include "kernel/core/device/qor_device_internal.h"
#include "kernel/port/shim/vmalloc_esx.h"

namespace {

brellan_pipeline *pl_of(void *p) { return static_cast<brellan_pipeline *>(p); }

uint32_t eb_bytes_of(brellan_req_engine *e, uint16_t eb) {
  uint32_t sum = 0;
  for (uint32_t p = 0; p < e->geo.pages_per_eb; p++) sum += brellan_media_page_len(e, eb, uint16_t(p));
  return sum;
}

}  // namespace

void qor_device_channel_geometry(brellan_pipeline *pl, qor_log_pipe_geometry *g) {
  brellan_req_engine *e = &pl->reqs;
  std::memset(g, 0, sizeof *g);
  g->eb_count = e->geo.eb_count;
  g->eb_bytes = e->geo.eb_count > 1 ? eb_bytes_of(e, 1) : 0;
  g->page_bytes = e->geo.page_bytes;
  g->ecc_chunk = pl->geom.ecc_chunk_data ? pl->geom.ecc_chunk_data : e->geo.ecc_chunk_bytes;
  g->default_sector_size = pl->geom.default_sector_size ? pl->geom.default_sector_size : 512;
  g->packet_header_bytes = 8;
  g->reduced_pages = pl->geom.reduced_pages;
  g->wear_limit = pl->wear_limit;
  g->reduced_write_bp = pl->reduced_write_threshold_percent;
  g->readonly_bp = pl->readonly_threshold_percent;
  g->warning_bp = pl->warning_share;
  g->kept_back_bp = pl->health_reserve;
  g->name = brellan_dev_name(pl->dev);
}

// The log's rows are the pipeline's own table (it outlives the attach);
// each EB's packet bytes are computed into its row on the way.
int qor_device_build_rows(brellan_pipeline *pl, qor_eb_row **rows, uint32_t *count) {
  brellan_req_engine *e = &pl->reqs;
  const uint32_t n = e->geo.eb_count;
  if (pl->eb_info == nullptr || pl->eb_info_count < n) return -ENOMEM;
  for (uint32_t eb = 0; eb < n; eb++) (void)brellan_media_eb_capacity(e, uint16_t(eb));
  *rows = qor_eb_row_of(pl->eb_info, 0);
  *count = n;
  return 0;
}

void qor_device_free_rows(qor_eb_row *, uint32_t) {}

int qor_device_eb_usable(void *p, uint16_t eb) {
  brellan_lebmap *m = pl_of(p)->lebmap;
  return m != nullptr && brellan_lebmap_get_eb_status(m, eb) == 0 ? 1 : 0;
}

int qor_device_read_eb(brellan_pipeline *pl, uint16_t eb, uint32_t offset, void *buf, uint32_t len) {
  return brellan_eb_read(pl, eb, offset, buf, len);
}

int qor_device_read_opener(void *p, uint16_t eb, qor_eb_opener *out) {
  brellan_pipeline *pl = pl_of(p);
  const uint32_t chunk = pl->geom.ecc_chunk_data ? pl->geom.ecc_chunk_data : pl->reqs.geo.ecc_chunk_bytes;
  return brellan_eb_read(pl, eb, chunk, out, sizeof *out);
}

namespace {

// Pages are read synchronously and completed before start_read returns
// (the reader allows it). An uncorrectable read of an erased page is
// answered as read: its 0xFF bytes end the written part of the EB.
int page_start_read(void *ctx, uint16_t eb, uint32_t page, void *buffer, void (*done)(void *, int), void *cookie) {
  brellan_pipeline *pl = pl_of(ctx);
  brellan_req_engine *e = &pl->reqs;
  const uint32_t len = brellan_media_page_len(e, eb, uint16_t(page));
  if (len == 0 || len > e->geo.page_bytes) return -EINVAL;
  int rc = brellan_read_sync_written(e, brellan_addr_make(eb, brellan_media_page_start(e, eb, uint16_t(page))),
                                     buffer, len, 0);
  if (rc == -1025) {
    const auto *b = static_cast<const uint8_t *>(buffer);
    bool erased = true;
    for (uint32_t i = 0; i < len && erased; i++) erased = b[i] == 0xFF;
    if (erased) rc = 0;
  }
  done(cookie, rc);
  return 0;
}

uint32_t page_count(void *ctx, uint16_t) { return pl_of(ctx)->reqs.geo.pages_per_eb; }

// A run of whole pages laid back to back on the media, read in as few
// requests as the pipeline's largest request allows. Any other run (a page
// shorter than a whole one, a gap) and any read error answer an error: the
// reader then reads those pages one by one through page_start_read.
int page_read_run(void *ctx, uint16_t eb, uint32_t first, uint32_t count, void *buffer) {
  brellan_pipeline *pl = pl_of(ctx);
  brellan_req_engine *e = &pl->reqs;
  const uint32_t pb = e->geo.page_bytes;
  if (pb == 0 || count == 0) return -EINVAL;
  const uint32_t start = brellan_media_page_start(e, eb, uint16_t(first));
  for (uint32_t p = first; p < first + count; p++)
    if (brellan_media_page_len(e, eb, uint16_t(p)) != pb ||
        brellan_media_page_start(e, eb, uint16_t(p)) != start + (p - first) * pb)
      return -EINVAL;
  const uint32_t per = e->geo.max_request_bytes ? e->geo.max_request_bytes / pb : count;
  if (per == 0) return -EINVAL;
  auto *out = static_cast<uint8_t *>(buffer);
  for (uint32_t p = first; p < first + count; p += per) {
    const uint32_t n = first + count - p < per ? first + count - p : per;
    const int rc = brellan_read_sync(e, brellan_addr_make(eb, start + (p - first) * pb), out + size_t(p - first) * pb,
                                     n * pb, REQ_NO_RETRY | REQ_NO_RETRY_MSG);
    if (rc) return rc;
  }
  return 0;
}

}  // namespace

void qor_device_page_source(brellan_pipeline *pl, qor_log_page_source *src) {
  src->start_read = page_start_read;
  src->pages_in_eb = page_count;
  src->ctx = pl;
  src->page_bytes = pl->reqs.geo.page_bytes;
  src->read_pages = page_read_run;
}
