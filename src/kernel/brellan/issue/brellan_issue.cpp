/*
 * Builds the issue state of a pipeline, enters it and the issue functions in the engine, and keeps
 * the packet geometry they work from. The geometry is held twice, in geo for the issue functions
 * and in layout for the EB index code, and the setters change both under the issue lock. The page
 * count and data end of an EB are computed from it on demand.
 */
#include "kernel/brellan/issue/brellan_issue.h"

#include "kernel/brellan/engine/brellan_iocbuf.h"
#include "kernel/port/util/kqor_string.h"

int brellan_issue_install(brellan_issue_state *s, brellan_req_engine *e, brellan_nand *ch,
                          const brellan_issue_geometry *geo, const brellan_issue_log_ops *log) {
  if (!s || !e || !geo) return -22;
  const brellan_issue_geometry &g = *geo;
  if (g.stride == 0 || g.stride % 8u || g.chunk_bytes == 0 || g.chunk_nand == 0) return -22;
  if (g.footer_bytes && g.stride != g.index_payload + 8u) return -22;
  // Reached only after the checks, so a refusal leaves the state untouched. Whatever the caller
  // stored earlier is wiped, the randomizer pointer included.
  kqor_memset(s, 0, sizeof *s);
  s->e = e;
  s->ring = e->hooks.map_request_dma ? static_cast<brellan_ring *>(brellan_engine_ring_ctx(e)) : nullptr;
  s->ch = ch;
  s->geo = g;
  s->installed = g;
  if (log) s->log = *log;
  s->layout.index_mode = g.index_mode;
  s->layout.footer_size = g.footer_bytes;
  s->layout.payload = g.index_payload;
  s->layout.stride = g.stride;
  s->layout.index_buf_size = g.index_buf_size;
  // Points into the state itself, so the state must not be copied or moved once installed.
  s->media.layout = &s->layout;
  s->media.name = brellan_engine_name(e);
  s->media.eb = BRELLAN_NO_EB;
  s->footer_slot = s->index_slot = BRELLAN_IOC_NO_SLOT;
  e->issue_ctx = s;
  e->issue[BRELLAN_REQ_ERASE] = brellan_issue_erase;
  e->issue[BRELLAN_REQ_APPEND] = brellan_issue_append;
  e->issue[BRELLAN_REQ_READ] = brellan_issue_read;
  e->issue[BRELLAN_REQ_SET_APPEND_POINT] = brellan_issue_set_append_point;
  e->issue[BRELLAN_REQ_BARRIER] = brellan_issue_nothing;
  e->issue[BRELLAN_REQ_NOOP] = brellan_issue_nothing;
  e->issue[BRELLAN_REQ_PAGE_PROGRAM] = brellan_issue_page_program;
  e->issue[BRELLAN_REQ_ADVANCE_APPEND_POINT] = brellan_issue_advance_append_point;
  e->issue[BRELLAN_REQ_CLOSE_APPEND_POINT] = brellan_issue_close_append_point;
  e->issue[BRELLAN_REQ_MASKED_READ] = brellan_issue_masked_page_read;
  return 0;
}

brellan_issue_state *brellan_issue_of(brellan_req_engine *e) { return static_cast<brellan_issue_state *>(e->issue_ctx); }

int brellan_issue_set_layout(brellan_issue_state *s, uint32_t header_bytes, uint32_t footer_bytes, uint32_t payload,
                             uint32_t stride) {
  if (!s || !s->e) return -22;
  // Starts from the installed geometry, so chunk sizes and page counts never come from an earlier
  // log layout.
  brellan_issue_geometry g = s->installed;
  // A new layout keeps the index mode the log set; the log's going (all
  // zero) drops it with the rest.
  const bool keep_mode = header_bytes || footer_bytes || payload || stride;
  if (keep_mode) g.index_mode = s->geo.index_mode;
  if (header_bytes || footer_bytes || payload || stride) {
    // Checks work on the local copy before the lock is taken; a refusal changes nothing.
    if (stride == 0 || stride % 8u || payload == 0 || payload > stride) return -22;
    if (footer_bytes && stride != payload + 8u) return -22;
    g.header_bytes = header_bytes;
    g.footer_bytes = footer_bytes;
    g.index_payload = payload;
    g.stride = stride;
  }
  norwyn_spin_lock(&s->e->issue_lock);
  s->geo = g;
  s->layout.footer_size = g.footer_bytes;
  s->layout.payload = g.index_payload;
  s->layout.stride = g.stride;
  s->layout.index_mode = g.index_mode;
  norwyn_spin_unlock(&s->e->issue_lock);
  return 0;
}

void brellan_issue_set_index_mode(brellan_issue_state *s, uint32_t level) {
  if (!s || !s->e) return;
  norwyn_spin_lock(&s->e->issue_lock);
  s->geo.index_mode = level;
  s->layout.index_mode = level;
  norwyn_spin_unlock(&s->e->issue_lock);
}

int brellan_issue_nothing(brellan_req_engine *, brellan_request *) { return 0; }

uint32_t brellan_issue_eb_pages(brellan_issue_state *s, uint16_t eb) {
  // With 256 pages and 16 reduced pages a worn EB has 240; the count stops at 0 and cannot wrap.
  // Without a status callback, being reduced is enough.
  uint32_t pages = s->e->geo.pages_per_eb;
  if (s->log.eb_reduced && s->log.eb_reduced(s->log.ctx, eb) &&
      (!s->log.lebmap_eb_status || s->log.lebmap_eb_status(s->log.ctx, eb) == 0))
    pages = pages > s->geo.reduced_pages ? pages - s->geo.reduced_pages : 0;
  return pages;
}

uint32_t brellan_issue_data_end(brellan_issue_state *s, uint16_t eb) {
  const uint32_t cap = brellan_media_eb_capacity(s->e, eb);
  const uint32_t H = s->geo.header_bytes, T = s->geo.footer_bytes, S = s->geo.stride;
  // An EB too small for opener and footer has no data area, so its end equals its start.
  // Otherwise, for capacity 65536, H and T 4096 and stride 520, 57344 bytes hold 110 strides and
  // the end is 57200 + 4096 = 61296.
  if (cap < H + T) return H;
  return (cap - H - T) / S * S + H;
}
