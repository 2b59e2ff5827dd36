// The device request of a low-level user request (the control protocol's
// raw media access), built from a plain description and run synchronously.
//
// The control plane validates the user's header (channel, type, data kind,
// erase block, length cap), owns the data buffer and takes the channel
// lock for the types that change the media or the append point; this call
// checks the media address against the EB's capacity once more (every
// type that carries one), builds the request, maps the buffer, submits and
// waits, and hands back status, failure mask, resulting address and, when
// asked, the per-chip status area. It answers -EINVAL for an address or
// packet size it refuses before a request is taken, -ENOMEM without a
// request, -EFAULT when the buffer cannot be mapped, else the request's
// status.
#pragma once

#include <cstdint>

#include "kernel/brellan/engine/brellan_sync.h"

// Bytes of the per-chip status area: a u64 word, then 480 values A and
// 480 values B (u32 each).
#define BRELLAN_LL_STATUS_BYTES 3856u

struct brellan_ll_call {
  // In.
  int32_t type;          // BRELLAN_REQ_*
  uint32_t order_class;  // 3: none
  uint32_t data_kind;    // BRELLAN_DATA_*
  uint32_t parameter;    // all ones: none; else fills the retry presets
  uint64_t addr;         // brellan_addr_make(eb, byte offset)
  uint64_t flags;        // request flags chosen by the caller's options
  uint32_t length;
  uint64_t lba;
  uint32_t packet_size;   // data kind 2 and 4: payload bytes per packet (kind 2: nonzero)
  uint32_t packet_extra;  // data kind 2 and 4: media bytes per packet beyond the payload
  void *buffer;           // kernel memory of at least `length` bytes, or NULL
  uint32_t buffer_bytes;  // bytes of `buffer` to map (a check-read without buffer maps 8 bytes of the request)
  void *status_area;      // BRELLAN_LL_STATUS_BYTES zeroed bytes, or NULL
  // Out.
  uint8_t fail_mask[BRELLAN_FAIL_MASK_BYTES];
  uint64_t result_addr;
  uint8_t submitted;  // the request was submitted: the answer is its status
};

// True for the types whose request carries a media address (inline: the
// control plane, below the engine, asks them too).
static inline bool brellan_ll_type_addressed(int32_t type) {
  return type == BRELLAN_REQ_ERASE || type == BRELLAN_REQ_READ || type == BRELLAN_REQ_SET_APPEND_POINT ||
         type == BRELLAN_REQ_PAGE_PROGRAM || type == BRELLAN_REQ_MASKED_READ;
}
// True for the types that program, erase or move the append point.
static inline bool brellan_ll_type_mutates(int32_t type) {
  return type == BRELLAN_REQ_ERASE || type == BRELLAN_REQ_APPEND || type == BRELLAN_REQ_SET_APPEND_POINT ||
         type == BRELLAN_REQ_PAGE_PROGRAM || type == BRELLAN_REQ_ADVANCE_APPEND_POINT ||
         type == BRELLAN_REQ_CLOSE_APPEND_POINT;
}

int brellan_sync_ll_request(brellan_req_engine *e, brellan_ll_call *call);
