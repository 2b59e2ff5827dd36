// A byte range of an erase block read without waiting; see
// brellan_read_async.h.
#include "kernel/brellan/engine/brellan_read_async.h"

#include <cerrno>

#include "kernel/brellan/engine/brellan_pool.h"
#include "kernel/brellan/engine/brellan_queue.h"
#include "kernel/brellan/engine/brellan_request.h"
#include "kernel/brellan/engine/brellan_request_flags.h"
#include "kernel/port/shim/kqor_mem.h"
#include "kernel/port/shim/kscatter.h"
#include "kernel/port/util/kqor_string.h"

namespace {

// One read in flight: its requests hold a reference each, the submitter
// one more until every request is out, so done runs after the last.
struct range_read;

// One request of a read: its pages and flags, kept for a second read with
// the read retry.
struct range_piece {
  brellan_req_engine *e;
  range_read *rr;
  uint16_t eb;
  uint32_t start, bytes;
  uint8_t *to;
  uint64_t flags;
  uint64_t plain_flags;  // the read's own flags
  uint32_t pass;         // 0 plain, 1 with the retry, 2 plain again
};

struct range_read {
  uint32_t refs;    // atomic
  int32_t status;   // the first failure (atomic)
  uint8_t *dest;    // the caller's buffer
  uint32_t len;
  uint8_t *pages;   // the read's own page buffer (null: straight into dest)
  uint32_t skip;    // bytes of the first page before the range
  uint32_t span;    // bytes of whole pages read
  brellan_read_done_fn done;
  void *cookie;
};

void record(range_read *rr, int32_t status) {
  // An erased page reads uncorrectable with a decodable header: its bytes
  // tell the caller what the page holds.
  if (status == 0 || status == BRELLAN_EECC_HDR_OK) return;
  int32_t none = 0;
  __atomic_compare_exchange_n(&rr->status, &none, status, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

void put(range_read *rr) {
  if (__atomic_sub_fetch(&rr->refs, 1u, __ATOMIC_ACQ_REL) != 0) return;
  const int status = __atomic_load_n(&rr->status, __ATOMIC_ACQUIRE);
  if (rr->pages) {
    if (!status) kqor_memcpy(rr->dest, rr->pages + rr->skip, rr->len);
    kqor_free(rr->pages, rr->span);
  }
  brellan_read_done_fn done = rr->done;
  void *cookie = rr->cookie;
  kqor_free(rr, sizeof(*rr));
  done(cookie, status);
}

int send_piece(brellan_req_engine *e, range_piece *p, uint32_t wait);

void piece_done(brellan_request *head, brellan_link *, uint64_t) {
  auto *p = static_cast<range_piece *>(head->cb_context);
  range_read *rr = p->rr;
  const int status = head->chain_status ? head->chain_status : head->status;
  bool again = false;
  if (p->pass == 0 && brellan_read_wants_retry(p->flags, status, p->to, p->bytes)) {
    p->flags = brellan_read_retry_flags(p->plain_flags);
    again = true;
  } else if (p->pass == 1 && status != 0) {
    // Nothing rebuilt the pages: the caller gets the bytes of the plain
    // read, not those of the retry's last step.
    p->flags = p->plain_flags;
    again = true;
  }
  if (again) {
    p->pass++;
    // From the completion: no waiting for a request.
    const int rc = send_piece(p->e, p, 0);
    if (rc == 0) return;  // the next read's completion takes over
    record(rr, rc);
  } else {
    record(rr, status);
  }
  kqor_free(p, sizeof(*p));
  put(rr);
}

// Sends the piece's request; 0 when submitted (its completion then puts
// the read's reference and frees the piece), or the error that kept it
// from being built (the piece is the caller's again).
int send_piece(brellan_req_engine *e, range_piece *p, uint32_t wait) {
  norwyn_ioctx *io = brellan_alloc_request(e, wait);
  if (!io) return wait ? -ENOMEM : -EAGAIN;
  brellan_request *r = io->request;
  brellan_request_set_read(r);
  brellan_request_set_raw_range(r, brellan_addr_make(p->eb, p->start), p->bytes);
  r->flags |= p->flags;
  if (!r->sgl || kqor_sgl_map_bytes(r->sgl, p->to, p->bytes) != 0) {
    brellan_free_request(r);
    return -EFAULT;
  }
  r->callback = piece_done;
  r->cb_context = p;
  // The request belongs to the pipeline from here, refused or not: a
  // refused one completes through the fail queue with its error.
  (void)norwyn_make_request(r);
  return 0;
}

// Submits one request for the pages [start, start + bytes) of `eb` into
// `to`; 0 when submitted (its completion then puts a reference), or the
// error that kept it from being built.
int submit_piece(brellan_req_engine *e, range_read *rr, uint16_t eb, uint32_t start, uint8_t *to, uint32_t bytes,
                 uint64_t flags, uint32_t wait) {
  auto *p = static_cast<range_piece *>(kqor_malloc(sizeof(range_piece)));
  if (!p) return -ENOMEM;
  *p = range_piece{e, rr, eb, start, bytes, to, flags, flags, 0};
  __atomic_add_fetch(&rr->refs, 1u, __ATOMIC_ACQ_REL);
  const int rc = send_piece(e, p, wait);
  if (rc) {
    __atomic_sub_fetch(&rr->refs, 1u, __ATOMIC_ACQ_REL);
    kqor_free(p, sizeof(*p));
  }
  return rc;
}

}  // namespace

bool brellan_read_wants_retry(uint64_t flags, int status, const void *buf, uint32_t len) {
  if (!(flags & REQ_NO_RETRY) || status != BRELLAN_ERETRY || !buf) return false;
  const auto *b = static_cast<const uint8_t *>(buf);
  for (uint32_t i = 0; i < len; i++)
    if (b[i] != 0xFF) return true;
  return false;
}

uint64_t brellan_read_retry_flags(uint64_t flags) {
  return (flags & ~uint64_t(REQ_NO_RETRY | REQ_NO_RETRY_MSG)) | REQ_QUIET_FAIL;
}

int brellan_read_range_async(brellan_req_engine *e, uint16_t eb, uint32_t off, void *buf, uint32_t len,
                             uint64_t flags, uint32_t wait, brellan_read_done_fn done, void *cookie) {
  if (!e || !done || !buf || len == 0) return -EINVAL;
  uint16_t first = 0;
  uint32_t in_page = 0;
  brellan_media_pos_to_page(e, eb, off, &first, &in_page);
  if (first >= e->geo.pages_per_eb || brellan_media_page_start(e, eb, first) + in_page != off) return -EINVAL;
  const uint32_t start = off - in_page;
  // The whole pages the range touches.
  uint32_t span = 0;
  uint16_t last = first;
  for (uint32_t p = first;; p++) {
    if (p >= e->geo.pages_per_eb) return -EINVAL;
    const uint32_t plen = brellan_media_page_len(e, eb, uint16_t(p));
    if (plen == 0 || brellan_media_page_start(e, eb, uint16_t(p)) != start + span) return -EINVAL;
    span += plen;
    last = uint16_t(p);
    if (span >= in_page + uint64_t(len)) break;
  }
  auto *rr = static_cast<range_read *>(kqor_malloc(sizeof(range_read)));
  if (!rr) return -ENOMEM;
  kqor_memset(rr, 0, sizeof(*rr));
  rr->refs = 1;
  rr->dest = static_cast<uint8_t *>(buf);
  rr->len = len;
  rr->skip = in_page;
  rr->span = span;
  rr->done = done;
  rr->cookie = cookie;
  if (in_page != 0 || span != len) {
    rr->pages = static_cast<uint8_t *>(kqor_malloc(span));
    if (!rr->pages) {
      kqor_free(rr, sizeof(*rr));
      return -ENOMEM;
    }
  }
  uint8_t *to = rr->pages ? rr->pages : rr->dest;
  const uint32_t most = e->geo.max_request_bytes;
  int rc = 0;
  bool any = false;
  uint32_t piece_start = start, piece_bytes = 0;
  for (uint32_t p = first; p <= last && !rc; p++) {
    const uint32_t plen = brellan_media_page_len(e, eb, uint16_t(p));
    if (piece_bytes && most && piece_bytes + plen > most) {
      rc = submit_piece(e, rr, eb, piece_start, to + (piece_start - start), piece_bytes, flags, wait);
      any = any || !rc;
      piece_start += piece_bytes;
      piece_bytes = 0;
    }
    piece_bytes += plen;
  }
  if (!rc) {
    rc = submit_piece(e, rr, eb, piece_start, to + (piece_start - start), piece_bytes, flags, wait);
    any = any || !rc;
  }
  if (rc && !any) {
    // Nothing went out: the caller hears the error, done never runs.
    if (rr->pages) kqor_free(rr->pages, rr->span);
    kqor_free(rr, sizeof(*rr));
    return rc;
  }
  if (rc) record(rr, rc);
  put(rr);
  return 0;
}
