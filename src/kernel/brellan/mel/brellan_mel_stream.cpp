// The media event log's stream on the pages of the map EBs: append, load,
// tail; see brellan_mel.h.
//
// Entities are kept in host order, which is the little-endian order of the
// media on every host the driver runs on, so the stream carries their
// bytes as they are.
#include <cerrno>

#include "kernel/brellan/engine/brellan_request_flags.h"
#include "kernel/brellan/engine/brellan_sync_ops.h"
#include "kernel/brellan/mel/brellan_mel.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/kqor_mem.h"
#include "kernel/port/util/kqor_string.h"

namespace {

uint64_t page_addr(const brellan_mel *mel, uint16_t eb, uint32_t page) {
  return brellan_addr_make(eb, page * mel->geo.page_bytes);
}

int write_page(brellan_mel *mel, uint16_t eb, uint32_t page, const void *buf) {
  if (mel->ops.write_page) return mel->ops.write_page(mel->ops.ctx, eb, page, buf);
  return brellan_sync_page_program(mel->engine, page_addr(mel, eb, page), buf, mel->geo.page_bytes, nullptr);
}

// Bytes of a page of a map EB: its current layout, never more than the
// buffers hold.
uint32_t page_len(const brellan_mel *mel, uint16_t eb, uint32_t page) {
  if (mel->ops.page_len == nullptr) return mel->geo.page_bytes;
  const uint32_t n = mel->ops.page_len(mel->ops.ctx, eb, page);
  return n < mel->geo.page_bytes ? n : mel->geo.page_bytes;
}

int read_page(brellan_mel *mel, uint16_t eb, uint32_t page, void *buf) {
  if (mel->ops.read_page) return mel->ops.read_page(mel->ops.ctx, eb, page, buf);
  return brellan_read_sync(mel->engine, page_addr(mel, eb, page), buf, mel->geo.page_bytes,
                           REQ_NO_RETRY | REQ_MAP_OWNED);
}

// Page-sized output of an append: fills pages from `page`, writing each
// one as it fills.
struct page_writer {
  brellan_mel *mel;
  uint16_t eb;
  uint32_t page;
  uint32_t len;  // bytes of `page`
  uint32_t used;
  uint8_t *buf;
};

// The page the writer fills next: -ENOSPC past the EB's last page or on a
// page the EB cannot hold.
int writer_open(page_writer *w) {
  if (w->page >= w->mel->geo.pages_per_eb) return -ENOSPC;
  w->len = page_len(w->mel, w->eb, w->page);
  return w->len ? 0 : -ENOSPC;
}

int writer_flush(page_writer *w) {
  if (w->page >= w->mel->geo.pages_per_eb) return -ENOSPC;
  int rc = write_page(w->mel, w->eb, w->page, w->buf);
  if (rc) return rc;
  w->page++;
  w->used = 0;
  kqor_memset(w->buf, 0xFF, w->mel->geo.page_bytes);
  return 0;
}

int writer_put(page_writer *w, const uint8_t *p, uint32_t n) {
  while (n) {
    if (w->used == 0)
      if (int rc = writer_open(w)) return rc;
    const uint32_t pb = w->len;
    uint32_t take = pb - w->used < n ? pb - w->used : n;
    kqor_memcpy(w->buf + w->used, p, take);
    w->used += take;
    p += take;
    n -= take;
    if (w->used == pb)
      if (int rc = writer_flush(w)) return rc;
  }
  return 0;
}

// Byte stream over the pages of a map EB from page 1.
struct page_reader {
  brellan_mel *mel;
  uint16_t eb;
  uint32_t page;  // the page in `buf`
  uint32_t pos;   // next byte of it
  uint32_t len;   // its bytes
  uint8_t *buf;
};

// 1 when `n` bytes were read, 0 at the end of the EB, or a read error.
int reader_get(page_reader *r, uint8_t *out, uint32_t n) {
  while (n) {
    if (r->pos == r->len) {
      if (r->page + 1 >= r->mel->geo.pages_per_eb) return 0;
      r->page++;
      r->pos = 0;
      r->len = page_len(r->mel, r->eb, r->page);
      if (r->len == 0) return 0;
      int rc = read_page(r->mel, r->eb, r->page, r->buf);
      if (rc) {
        kqor_err("error %d reading %u bytes from MEL @ %u:%u (%u:%u).\n", rc, r->len, unsigned(r->eb), r->page,
                 unsigned(r->eb), r->page * r->len);
        return rc;
      }
    }
    const uint32_t pb = r->len;
    uint32_t take = pb - r->pos < n ? pb - r->pos : n;
    kqor_memcpy(out, r->buf + r->pos, take);
    r->pos += take;
    out += take;
    n -= take;
  }
  return 1;
}

bool all_ff(const uint8_t *p, uint32_t n) {
  for (uint32_t i = 0; i < n; i++)
    if (p[i] != 0xFF) return false;
  return true;
}

}  // namespace

void brellan_mel_rewind(brellan_mel *mel, uint32_t copy) {
  if (copy < BRELLAN_MEL_COPIES) mel->cursor[copy] = {nullptr, 0, 1};
}

void brellan_mel_mark_written(brellan_mel *mel, uint32_t copy, uint32_t next_page) {
  if (copy >= BRELLAN_MEL_COPIES) return;
  mel->cursor[copy] = {mel->tail, mel->tail ? mel->tail->used : 0, next_page};
}

int brellan_mel_append(brellan_mel *mel, uint32_t copy, uint8_t *page_buffer) {
  if (copy >= BRELLAN_MEL_COPIES || mel->map_eb[copy] == 0xFFFFu || mel->geo.page_bytes == 0) return -EINVAL;
  brellan_mel_cursor *cur = &mel->cursor[copy];
  // Nothing new: the cursor is at the end of the last chunk.
  if (mel->tail == nullptr || (cur->chunk == mel->tail && cur->offset == mel->tail->used)) return 0;
  uint8_t *own = nullptr;
  if (!page_buffer) {
    page_buffer = own = static_cast<uint8_t *>(kqor_malloc(mel->geo.page_bytes));
    if (!own) {
      kqor_err("out of memory.\n");
      return -ENOMEM;
    }
  }
  kqor_memset(page_buffer, 0xFF, mel->geo.page_bytes);
  page_writer w = {mel, mel->map_eb[copy], cur->next_page, 0, 0, page_buffer};
  int rc = 0;
  brellan_mel_chunk *c = cur->chunk ? cur->chunk : mel->head;
  uint32_t off = cur->chunk ? cur->offset : 0;
  for (; c && rc == 0; c = c->next, off = 0)
    if (c->used > off) rc = writer_put(&w, c->data + off, c->used - off);
  if (rc == 0) {
    uint8_t marker[8];
    const uint16_t type = BRELLAN_MEL_PAGE_MARKER, size = 8;
    kqor_memcpy(marker, &type, 2);
    kqor_memcpy(marker + 2, &size, 2);
    kqor_memcpy(marker + 4, &mel->entities, 4);
    rc = writer_put(&w, marker, 8);
    // The marker filled the page exactly: it is written already.
    if (rc == 0 && w.used != 0) rc = writer_flush(&w);
  }
  if (rc == 0) *cur = {mel->tail, mel->tail->used, w.page};
  if (own) kqor_free(own, mel->geo.page_bytes);
  return rc;
}

int brellan_mel_load(brellan_mel *mel, uint16_t eb, uint32_t *next_page) {
  const uint32_t pb = mel->geo.page_bytes;
  if (eb >= mel->geo.eb_count || pb == 0) return -EINVAL;
  uint8_t *buf = static_cast<uint8_t *>(kqor_malloc(pb));
  uint8_t *ent = static_cast<uint8_t *>(kqor_malloc(BRELLAN_MEL_MAX_ENTITY));
  if (!buf || !ent) {
    if (buf) kqor_free(buf, pb);
    if (ent) kqor_free(ent, BRELLAN_MEL_MAX_ENTITY);
    return -ENOMEM;
  }
  page_reader r = {mel, eb, 0, 0, 0, buf};  // page 0 is the map copy: start on page 1
  int rc = 0;
  uint32_t count = 0, last_page = 0;
  for (;;) {
    int got = reader_get(&r, ent, 4);
    if (got <= 0) {
      rc = got;
      break;
    }
    uint16_t type, size;
    kqor_memcpy(&type, ent, 2);
    kqor_memcpy(&size, ent + 2, 2);
    if (type == BRELLAN_MEL_END_TYPE) break;
    if (size < 4) {
      kqor_err("media event log contains impossibly small entity.\n");
      rc = -EINVAL;
      break;
    }
    if (size > BRELLAN_MEL_MAX_ENTITY) {
      kqor_err("media event log contains impossibly large entity.\n");
      rc = -EINVAL;
      break;
    }
    if (size > 4 && (got = reader_get(&r, ent + 4, size - 4u)) <= 0) {
      rc = got;
      break;
    }
    if (type == BRELLAN_MEL_PAGE_MARKER) {
      last_page = r.page;
      r.pos = r.len;  // the rest of the page is padding
      continue;
    }
    const uint16_t fixed = brellan_mel_fixed_size(type);
    const uint16_t keep = fixed ? fixed : size;
    brellan_mel_entity *en = brellan_mel_alloc_entity(mel, type, keep);
    if (!en) {
      kqor_err("new entity: out of memory.\n");
      rc = -ENOMEM;
      break;
    }
    kqor_memcpy(reinterpret_cast<uint8_t *>(en) + 4, ent + 4, (keep < size ? keep : size) - 4u);
    count++;
    if ((type >> 8) == 1 && brellan_mel_apply_action(mel, en) != 0) kqor_err("cannot apply MEL action!\n");
    if (type == BRELLAN_MEL_UPSET_COUNTS && keep >= 24) {
      mel->upset_entities++;
      for (uint32_t i = 0; i < 3; i++) {
        uint32_t v;
        kqor_memcpy(&v, reinterpret_cast<uint8_t *>(en) + 12 + 4 * i, 4);
        __atomic_fetch_add(&mel->upset_counts[i], v, __ATOMIC_SEQ_CST);
      }
    }
  }
  kqor_free(ent, BRELLAN_MEL_MAX_ENTITY);
  kqor_free(buf, pb);
  if (next_page) *next_page = last_page + 1;
  return rc < 0 ? rc : int(count);
}

int brellan_mel_find_tail(brellan_mel *mel, uint16_t eb, uint32_t *count, uint32_t *next_page) {
  const uint32_t pb = mel->geo.page_bytes;
  if (eb >= mel->geo.eb_count || pb < 8) return -EINVAL;
  uint8_t *buf = static_cast<uint8_t *>(kqor_malloc(pb));
  if (!buf) return -ENOMEM;
  uint32_t last = 0;
  int rc = 0;
  for (uint32_t page = 1; page < mel->geo.pages_per_eb; page++) {
    const uint32_t len = page_len(mel, eb, page);
    if (len == 0) break;
    if (read_page(mel, eb, page, buf) != 0) {
      rc = -EIO;
      break;
    }
    if (all_ff(buf, len)) break;
    last = page;
  }
  if (rc == 0 && last == 0) {
    *count = 0;
    *next_page = 1;
  } else if (rc == 0 && (rc = read_page(mel, eb, last, buf) != 0 ? -EIO : 0) == 0) {
    uint32_t end = page_len(mel, eb, last);
    while (end > 0 && buf[end - 1] == 0xFF) end--;
    uint16_t type = 0, size = 0;
    if (end >= 8) {
      kqor_memcpy(&type, buf + end - 8, 2);
      kqor_memcpy(&size, buf + end - 6, 2);
    }
    if (end >= 8 && type == BRELLAN_MEL_PAGE_MARKER && size == 8) {
      kqor_memcpy(count, buf + end - 4, 4);
      *next_page = last + 1;
    } else {
      *count = 0xFFFFFFFFu;
      rc = -EBADMSG;
    }
  }
  kqor_free(buf, pb);
  return rc;
}
