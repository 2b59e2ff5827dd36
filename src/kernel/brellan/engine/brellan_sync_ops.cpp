// Synchronous operations on the media of one pipeline; see
// brellan_sync_ops.h.
#include "kernel/brellan/engine/brellan_sync_ops.h"

#include <cerrno>

#include "kernel/brellan/engine/brellan_pool.h"
#include "kernel/brellan/engine/brellan_read_async.h"
#include "kernel/brellan/engine/brellan_queue.h"
#include "kernel/brellan/engine/brellan_request_flags.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/util/kqor_string.h"

namespace {

// A request with its context, waiting for the pool; NULL when the pool
// gives none (BAD channel, no pool).
norwyn_ioctx *take(brellan_req_engine *e) { return e ? brellan_alloc_request(e, BRELLAN_ALLOC_WAIT) : nullptr; }

// Maps `length` bytes of `buffer` into the request's list. On failure the
// request goes back to the pool unsubmitted and the answer is -EFAULT.
int map_buffer(norwyn_ioctx *io, const void *buffer, uint32_t length) {
  brellan_request *r = io->request;
  if (buffer && r->sgl && kqor_sgl_map_bytes(r->sgl, buffer, length) == 0) return 0;
  brellan_free_request(r);
  return -EFAULT;
}

uint32_t page_bytes(const brellan_req_engine *e) { return e->geo.page_bytes; }

bool whole_pages(const brellan_req_engine *e, uint32_t length) {
  return length != 0 && page_bytes(e) != 0 && length % page_bytes(e) == 0;
}

// `length` covers whole pages of `eb` from `page` on as the media table
// lays them out (an EB whose pads were retired has smaller pages); what
// runs past the EB's last page is counted in whole pages of the geometry,
// as before.
bool whole_media_pages(brellan_req_engine *e, uint16_t eb, uint16_t page, uint32_t length) {
  if (length == 0) return false;
  uint64_t sum = 0;
  uint32_t p = page;
  for (; sum < length && p < e->geo.pages_per_eb; p++) {
    const uint32_t n = brellan_media_page_len(e, eb, uint16_t(p));
    if (n == 0) return false;
    sum += n;
  }
  if (sum >= length) return sum == length;
  return whole_pages(e, uint32_t(length - sum));
}

int append_point_move(brellan_req_engine *e, int32_t type, const brellan_packet_format *identity, uint16_t count,
                      uint16_t *eb_out) {
  norwyn_ioctx *io = take(e);
  if (!io) return -ENOMEM;
  brellan_request *r = io->request;
  r->type = type;
  brellan_request_set_class(r, BRELLAN_SYNC_CLASS_ORDERED);
  r->addr = brellan_addr_set_eb(r->addr, count);
  r->length = 0;
  brellan_request_set_identity(r, identity);
  uint64_t addr = 0;
  int rc = brellan_ioctx_submit_wait_plain(io, &addr, nullptr);
  if (eb_out) *eb_out = brellan_addr_eb(addr);
  return rc;
}

void clear_mask(uint8_t *mask_out) {
  if (mask_out) kqor_memset(mask_out, 0, BRELLAN_FAIL_MASK_BYTES);
}

// The packet read of both the waiting and the asynchronous form; NULL
// with *rc set when no request could be built.
norwyn_ioctx *packet_read(brellan_req_engine *e, uint64_t addr, const brellan_packet_format *identity, void *buffer,
                          uint32_t count, uint64_t lba, uint8_t opcode, int *rc) {
  if (!identity) {
    *rc = -EINVAL;
    return nullptr;
  }
  norwyn_ioctx *io = take(e);
  if (!io) {
    *rc = -ENOMEM;
    return nullptr;
  }
  brellan_request *r = io->request;
  brellan_request_set_read(r);
  r->addr = addr;
  brellan_request_set_packets(r, identity, opcode, count, lba);
  r->packet_count = count;
  if ((*rc = map_buffer(io, buffer, r->length)) != 0) return nullptr;
  return io;
}

}  // namespace

int brellan_append_sync(brellan_req_engine *e, const brellan_packet_format *identity, uint64_t *addr_out,
                        const void *buffer, uint32_t length, uint32_t queue_class) {
  if (!e) return -EINVAL;
  if (!whole_pages(e, length)) {
    kqor_print(KQOR_ERR_PREFIX "%s: invalid length %d on message\n", brellan_engine_name(e), int(length));
    return -EINVAL;
  }
  norwyn_ioctx *io = take(e);
  if (!io) return -ENOMEM;
  brellan_request *r = io->request;
  brellan_request_init_append(r, queue_class);
  r->length = length;
  r->data_kind = BRELLAN_DATA_RAW;
  brellan_request_set_identity(r, identity);
  int rc = map_buffer(io, buffer, length);
  if (rc) return rc;
  return brellan_ioctx_submit_wait_plain(io, addr_out, nullptr);
}

int brellan_sync_set_append_point(brellan_req_engine *e, uint64_t addr, uint64_t *addr_out) {
  norwyn_ioctx *io = take(e);
  if (!io) return -ENOMEM;
  brellan_request *r = io->request;
  r->type = BRELLAN_REQ_SET_APPEND_POINT;
  brellan_request_set_class(r, BRELLAN_SYNC_CLASS_ORDERED);
  r->addr = addr;
  r->length = 0;
  return brellan_ioctx_submit_wait_plain(io, addr_out, nullptr);
}

int brellan_sync_advance_append_point(brellan_req_engine *e, const brellan_packet_format *identity, uint16_t count,
                                      uint16_t *eb_out) {
  return append_point_move(e, BRELLAN_REQ_ADVANCE_APPEND_POINT, identity, count, eb_out);
}

int brellan_sync_close_append_point(brellan_req_engine *e, const brellan_packet_format *identity, uint16_t count,
                                    uint16_t *eb_out) {
  return append_point_move(e, BRELLAN_REQ_CLOSE_APPEND_POINT, identity, count, eb_out);
}

int brellan_sync_barrier(const brellan_sync_channel *channel, uint32_t flags) {
  if (!channel) return -EINVAL;
  norwyn_ioctx *io = take(channel->pipeline);
  if (!io) return -ENOMEM;
  brellan_request *r = io->request;
  r->type = BRELLAN_REQ_BARRIER;
  if (brellan_sync_barrier_class(channel, flags) == BRELLAN_SYNC_CLASS_ORDERED)
    brellan_request_set_class(r, BRELLAN_SYNC_CLASS_ORDERED);
  return brellan_ioctx_submit_wait_plain(io, nullptr, nullptr);
}

int brellan_sync_page_program(brellan_req_engine *e, uint64_t addr, const void *buffer, uint32_t length,
                              uint8_t *mask_out) {
  clear_mask(mask_out);
  norwyn_ioctx *io = take(e);
  if (!io) return -ENOMEM;
  brellan_request *r = io->request;
  r->type = BRELLAN_REQ_PAGE_PROGRAM;
  brellan_request_set_class(r, BRELLAN_SYNC_CLASS_ORDERED);
  brellan_request_set_raw_range(r, addr, length);
  r->packet_seq = 0;
  int rc = map_buffer(io, buffer, length);
  if (rc) return rc;
  return brellan_ioctx_submit_wait_plain(io, nullptr, mask_out);
}

int brellan_sync_erase_block(brellan_req_engine *e, uint16_t eb, uint8_t *mask_out, uint64_t flags) {
  clear_mask(mask_out);
  norwyn_ioctx *io = take(e);
  if (!io) return -ENOMEM;
  brellan_request *r = io->request;
  r->type = BRELLAN_REQ_ERASE;
  r->addr = brellan_addr_make(eb, 0);
  r->length = 0;
  r->flags |= REQ_FRONT | REQ_GROOMER | flags;
  return brellan_ioctx_submit_wait_plain(io, nullptr, mask_out);
}

int brellan_read_sync(brellan_req_engine *e, uint64_t addr, void *buffer, uint32_t size, uint64_t flags) {
  return brellan_read_sync_scan(e, addr, buffer, size, flags, nullptr);
}

int brellan_read_sync_written(brellan_req_engine *e, uint64_t addr, void *buffer, uint32_t size, uint64_t flags) {
  flags |= REQ_NO_RETRY | REQ_NO_RETRY_MSG;
  const int rc = brellan_read_sync(e, addr, buffer, size, flags);
  if (!brellan_read_wants_retry(flags, rc, buffer, size)) return rc;
  const int retried = brellan_read_sync(e, addr, buffer, size, brellan_read_retry_flags(flags));
  if (retried == 0) return 0;
  // Nothing rebuilt the page: the caller gets the bytes of the plain read
  // (what decoded of a torn page, the erased pads of a cut one), not those
  // of the retry's last step.
  return brellan_read_sync(e, addr, buffer, size, flags);
}

int brellan_read_sync_scan(brellan_req_engine *e, uint64_t addr, void *buffer, uint32_t size, uint64_t flags,
                           uint32_t *area) {
  return brellan_read_sync_scan_pad(e, addr, buffer, size, flags, area, BRELLAN_NO_RETRY_STEP);
}

int brellan_read_sync_scan_pad(brellan_req_engine *e, uint64_t addr, void *buffer, uint32_t size, uint64_t flags,
                               uint32_t *area, uint32_t pad) {
  if (!e) return -EINVAL;
  if (pad != BRELLAN_NO_RETRY_STEP && pad >= 31u) return -EINVAL;  // the read word's field holds 0-30
  const uint16_t eb = brellan_addr_eb(addr);
  uint16_t page = 0;
  uint32_t in_page = 0;
  brellan_media_pos_to_page(e, eb, brellan_addr_offset(addr), &page, &in_page);
  if (in_page != 0) {
    kqor_print(KQOR_ERR_PREFIX "unaligned read: %u:%u\n", unsigned(eb), unsigned(page));
    return -EINVAL;
  }
  if (!whole_media_pages(e, eb, page, size)) {
    kqor_print(KQOR_ERR_PREFIX "invalid size: %d\n", int(size));
    return -EINVAL;
  }
  norwyn_ioctx *io = take(e);
  if (!io) return -ENOMEM;
  brellan_request *r = io->request;
  brellan_request_set_read(r);
  brellan_request_set_raw_range(r, addr, size);
  r->flags |= flags;
  if (pad != BRELLAN_NO_RETRY_STEP) {
    // The pad's bytes come from the bank's header pad: a preset step that
    // the preparation keeps (no stored step replaces it) and no retry
    // message or die report comes of.
    const uint32_t banks = e->geo.banks ? e->geo.banks : 1;
    const uint32_t bank = brellan_media_phys_page(e, eb, page) % banks;
    if (bank < BRELLAN_MAX_BANKS) {
      r->retry_step[bank] = pad;
      r->retry_eb[bank] = eb;
    }
    r->flags |= REQ_RETRY_PRESET | REQ_NO_RETRY_MSG;
  }
  if (area) {
    r->flags |= REQ_SCAN;
    r->result_area = area;
  }
  int rc = map_buffer(io, buffer, size);
  if (rc) return rc;
  return brellan_ioctx_submit_wait_plain(io, nullptr, nullptr);
}

int brellan_read_packets_sync(brellan_req_engine *e, uint64_t addr, const brellan_packet_format *identity,
                              void *buffer, uint32_t count, uint64_t lba, uint8_t opcode) {
  int rc = 0;
  norwyn_ioctx *io = packet_read(e, addr, identity, buffer, count, lba, opcode, &rc);
  if (!io) return rc;
  return brellan_ioctx_submit_wait_plain(io, nullptr, nullptr);
}

int brellan_read_packets_async(brellan_req_engine *e, uint64_t addr, const brellan_packet_format *identity,
                               void *buffer, uint32_t count, uint64_t lba, uint8_t opcode,
                               brellan_callback_fn callback, void *context, uint32_t argument) {
  int rc = 0;
  norwyn_ioctx *io = packet_read(e, addr, identity, buffer, count, lba, opcode, &rc);
  if (!io) return rc;
  brellan_request *r = io->request;
  r->callback = callback;
  r->cb_context = context;
  r->cb_arg = argument;
  // The request belongs to the pipeline from here, refused or not: the
  // completion may free it before this call returns.
  return norwyn_make_request(r);
}
