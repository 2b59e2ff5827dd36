// The device request of a low-level user request; see brellan_sync_ll.h.
#include "kernel/brellan/engine/brellan_sync_ll.h"

#include <cerrno>

#include "kernel/brellan/engine/brellan_pool.h"
#include "kernel/brellan/engine/brellan_request_flags.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/util/kqor_string.h"

// Turns the caller's description into one pool request, submits it and sleeps until it completes.
// What can be refused from the description alone is refused before a request is taken, so those
// returns have nothing to give back; afterwards only a failed mapping stops the submission, and it
// frees the request itself. fail_mask and result_addr are written only once submission is reached,
// so read them only when call->submitted is 1.
int brellan_sync_ll_request(brellan_req_engine *e, brellan_ll_call *call) {
  if (call) call->submitted = 0;
  if (!e || !call || call->type < 0 || call->type >= BRELLAN_REQ_TYPE_COUNT) return -EINVAL;
  const char *name = brellan_engine_name(e);
  if (brellan_ll_type_addressed(call->type)) {
    const uint16_t eb = brellan_addr_eb(call->addr);
    if (eb >= e->geo.eb_count) return -EINVAL;
    // The data must lie inside the EB; an erase names only the EB.
    const uint64_t end = uint64_t(brellan_addr_offset(call->addr)) +
                         (call->type == BRELLAN_REQ_SET_APPEND_POINT ? 0u : call->length);
    // The 64-bit sum keeps offset plus length from wrapping. An end equal to the capacity passes,
    // so a transfer may finish exactly at the EB's last byte.
    if (call->type == BRELLAN_REQ_ERASE ? brellan_addr_offset(call->addr) != 0
                                        : end > brellan_media_eb_capacity(e, eb))
      return -EINVAL;
  }
  uint32_t psize = call->packet_size, pspan = 0;
  if (call->data_kind == BRELLAN_DATA_PACKETS) {
    pspan = psize + call->packet_extra;
    // The zero test must come first, as it guards the modulo. With 512-byte packets a length of
    // 4096 passes and 4100 is refused; raw packets skip this check.
    if (psize == 0 || call->length % psize != 0) {
      kqor_err("%s Invalid request size: not multiple of packet size\n", name);
      return -EINVAL;
    }
  } else if (call->data_kind == BRELLAN_DATA_RAW_PACKETS) {
    pspan = psize + call->packet_extra;
  }
  norwyn_ioctx *io = brellan_alloc_request(e, BRELLAN_ALLOC_WAIT);
  if (!io) {
    if (!brellan_engine_channel_bad(e)) kqor_err("%s Could not get request\n", name);
    return -ENOMEM;
  }
  brellan_request *r = io->request;
  if (call->type == BRELLAN_REQ_APPEND) {
    brellan_request_init_append(r, call->order_class);
    if (call->data_kind == BRELLAN_DATA_PACKETS) r->opcode = 0x90;
  } else {
    brellan_request_set_class(r, call->order_class);
  }
  r->type = call->type;
  // ORed in, so flag bits already set in the request survive.
  r->flags |= call->flags;
  r->addr = call->addr;
  r->length = call->length;
  r->data_kind = call->data_kind;
  r->packet_seq = call->lba;
  if (call->data_kind == BRELLAN_DATA_PACKETS || call->data_kind == BRELLAN_DATA_RAW_PACKETS) {
    r->packet_size = psize;
    r->packet_span = pspan;
  }
  if (call->status_area) r->result_area = call->status_area;
  void *buffer = call->buffer;
  uint32_t bytes = call->buffer_bytes;
  if (!buffer && call->data_kind == BRELLAN_DATA_CHECK_READ) {
    // A check-read moves no data to the host; the card still wants a target.
    buffer = r->inline_buf;
    bytes = 8;
  }
  if (buffer && bytes) {
    if (!r->sgl || kqor_sgl_map_bytes(r->sgl, buffer, bytes) != 0) {
      kqor_err("%s Unable to map memory for request: %d (bytes: %d)\n", name, -EFAULT, int(bytes));
      // The request was never submitted, so it is returned here, and submitted stays 0.
      brellan_free_request(r);
      return -EFAULT;
    }
  }
  if (call->parameter != 0xFFFFFFFFu) {
    for (uint32_t &w : r->retry_step) w = call->parameter;
    r->flags |= REQ_NO_RETRY_MSG | REQ_RETRY_PRESET;
  }
  kqor_memset(call->fail_mask, 0, sizeof call->fail_mask);
  call->result_addr = 0;
  // From here on the return value is the request's own status.
  call->submitted = 1;
  return brellan_ioctx_submit_wait_plain(io, &call->result_addr, call->fail_mask);
}
