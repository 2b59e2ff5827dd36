// Asynchronous record append; see brellan_record_append.h.
#include "kernel/brellan/engine/brellan_record_append.h"

#include <cerrno>

#include "kernel/brellan/engine/brellan_pool.h"
#include "kernel/brellan/engine/brellan_queue.h"
#include "kernel/port/shim/kqor_mem.h"
#include "kernel/port/shim/kscatter.h"

namespace {

// What the completion needs: the caller's callback and cookie. The
// request's own callback argument is a 32-bit word, so this small record
// rides in its context pointer.
struct record_wait {
  brellan_record_done_fn done;
  void *cookie;
};

void record_completed(brellan_request *head, brellan_link *, uint64_t) {
  record_wait *w = static_cast<record_wait *>(head->cb_context);
  brellan_record_done_fn done = w->done;
  void *cookie = w->cookie;
  int status = head->chain_status;
  kqor_free(w, sizeof(*w));
  done(cookie, status < 0 ? status : (status ? -EIO : 0));
}

}  // namespace

int brellan_record_append_async(brellan_req_engine *e, const brellan_packet_format *format, uint32_t queue_class,
                                uint8_t opcode, uint64_t addr, const void *data, uint32_t len,
                                brellan_record_done_fn done, void *cookie) {
  if (!e || !format || !done || !data || opcode == 0 || len == 0) return -EINVAL;
  // One packet: its payload is whole 8-byte words, at most what one
  // packetizer block carries.
  if (len % 8u != 0 || len > BRELLAN_RECORD_MAX_BYTES) return -EINVAL;
  record_wait *w = static_cast<record_wait *>(kqor_malloc_atomic(sizeof(*w)));
  if (!w) return -ENOMEM;
  norwyn_ioctx *io = brellan_alloc_request(e, 0);
  if (!io) {
    kqor_free(w, sizeof(*w));
    return -ENOMEM;
  }
  brellan_request *r = io->request;
  brellan_request_init_append(r, queue_class);
  // One packet carrying the whole record behind its header, laid right
  // after what precedes it: no alignment to the packet grid before it and
  // no fill after it, so records follow each other as the log's reader
  // walks them (header, then the record's bytes, then the next entry).
  brellan_packet_format one = *format;
  one.packet_payload_bytes = len;
  one.packet_stride_bytes = len + 8u;
  brellan_request_set_packets(r, &one, opcode, 1, addr & 0x00FFFFFFFFFFFFFFull);
  r->flags = (r->flags & ~REQ_PACKETS_MASK) | REQ_META_PACKET;
  if (!r->sgl || kqor_sgl_map_bytes(r->sgl, data, len) != 0) {
    brellan_free_request(r);
    kqor_free(w, sizeof(*w));
    return -EFAULT;
  }
  w->done = done;
  w->cookie = cookie;
  r->callback = record_completed;
  r->cb_context = w;
  r->cb_arg = 0;
  // The request belongs to the pipeline from here: a refused one completes
  // through the fail queue and its error reaches `done`, so the answer to
  // the caller is 0 either way.
  (void)brellan_submit_or_hold_request(r);
  return 0;
}
