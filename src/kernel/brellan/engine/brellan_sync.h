// Synchronous device requests: set-up helpers, submission and the wait.
//
// A synchronous caller takes a request with its I/O context from the pool
// (brellan_alloc_request), fills it, and hands the context to
// brellan_ioctx_submit_wait. That sets REQ_KEEP and REQ_SIGNAL_IOCTX, so
// the completion neither frees the request nor touches it after it marked
// the context done; submits it; sleeps on the context; copies the failure
// mask and the media address out when asked; returns the request to the
// pool; and answers the request's status. A request that fails validation
// still completes through the fail queue, so the wait always ends and the
// status is the validation error.
//
// Every synchronous caller sleeps on its own context under the engine's
// request-wait lock "qor_req" and condition variable; every completion
// broadcasts, and each waiter re-tests its own done bit.
//
// The synchronous operations themselves are in brellan_sync_ops.h.
#pragma once

#include <cstdint>

#include "kernel/brellan/engine/brellan_engine.h"

// Ordering class that asks for no flush tracking.
#define BRELLAN_SYNC_CLASS_NONE 3u
// Class of the requests built here that are flush tracked.
#define BRELLAN_SYNC_CLASS_ORDERED 2u

// brellan_sync_barrier_class flags.
#define BRELLAN_SYNC_BARRIER_UNLESS_POWERCUT 0x4u  // ordered unless the card flushes on power loss
#define BRELLAN_SYNC_BARRIER_ALWAYS 0x8u           // always ordered

// A data log's channel record as record appends and barriers take it: the
// pipeline, then the log's identity pair (the packet format that the
// packetizer stamps into packet headers).
struct brellan_sync_channel {
  brellan_req_engine *pipeline;
  brellan_packet_format identity;
};

// Card settings the synchronous layer needs but the engine does not own.
// With no table installed (or a NULL slot) the card's powercut flush is
// read from the engine's geometry (`powercut_flush`).
struct brellan_sync_card_ops {
  // Nonzero when the card flushes its write buffer on power loss.
  int (*powercut_flush_enabled)(brellan_req_engine *e);
};
// Installs the table (NULL: the geometry's setting). Set once while the
// hardware layer starts, before any synchronous request.
void brellan_sync_set_card_ops(const brellan_sync_card_ops *ops);
int brellan_sync_powercut_flush_enabled(brellan_req_engine *e);

// ---- set-up (no waiting) ----
// (The ordering class rule itself, brellan_request_set_class, is with the
// other setters in brellan_request.h.)
// Copies the log identity pair (packet format) into the request.
void brellan_request_set_identity(brellan_request *request, const brellan_packet_format *identity);
// Class of a barrier or record append: 2 when `flags` has
// BRELLAN_SYNC_BARRIER_ALWAYS, or BRELLAN_SYNC_BARRIER_UNLESS_POWERCUT
// while the card's powercut flush is disabled; otherwise 3.
uint32_t brellan_sync_barrier_class(const brellan_sync_channel *channel, uint32_t flags);

// ---- submission ----
// Sets REQ_KEEP | REQ_SIGNAL_IOCTX and the completion callback (may be
// NULL), submits, waits, copies the failure mask (60 bytes, when `mask_out`)
// and the request's media address (when `addr_out`), frees the request and
// its context, and answers the request's status.
int brellan_ioctx_submit_wait(norwyn_ioctx *ioctx, uint64_t *addr_out, uint8_t *mask_out,
                              brellan_callback_fn callback);
int brellan_ioctx_submit_wait_plain(norwyn_ioctx *ioctx, uint64_t *addr_out, uint8_t *mask_out);
// Marks the context done and wakes every waiter; sleeps until the context
// is marked done. Both under the engine's request-wait lock.
void brellan_ioctx_complete(norwyn_ioctx *ioctx);
void brellan_ioctx_wait(norwyn_ioctx *ioctx);
