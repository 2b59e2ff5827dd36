// DMA pipes: descriptors, the mapping of a request's scatter-gather list
// into descriptors, and the start and stop of the card's DMA engines.
//
// A descriptor is three command-ring entries aimed at the write engine
// (queue 0) or the read engine (queue 1): length (bit 31: interrupt when
// done), address bits 0-31, address bits 32-63. Each one queued costs the
// request one unit of "dma write descriptors" or "dma read descriptors"
// and advances that queue's descriptor sequence (the engine's
// `hw.dma_write_seq` / `hw.dma_read_seq`, 24-bit), which the request keeps
// in `dma_write_last` / `dma_read_last` after its final descriptor.
//
// brellan_map_request_dma merges vectors that continue one another into
// one descriptor, except across a 4 GiB boundary, and may stop inside a
// vector and resume there on the next call. Every vector it is about to
// use is checked first: a zero address or length, an address or length
// not a multiple of 8, or a list holding fewer bytes than asked fails the
// request (REQ_FAILED, status -EINVAL), logs it with the list and the
// request, and queues no descriptor at all. A request that asks for no
// bytes queues none either (a descriptor always moves at least 8 bytes).
//
// brellan_check_request_transfer compares the bytes the cursor mapped or
// skipped on the request's own list with the request's size: a difference (for
// any data kind but check-read, on a channel not BAD) fails the request
// with -EIO and, because the descriptors already queued would put the
// card's byte streams out of step with its commands, fails the channel.
//
// The final read descriptor asks for an interrupt when the list is
// exhausted, except with the old scheduler (use_new_io_sched = 0) while
// the chain still has unissued members and fewer than four final read
// descriptors went without one.
//
// Resource use above the request's maximum is logged ("used too many
// resources") and fails the channel quietly; the descriptors still go out.
//
// Everything here but start and stop runs under the pipeline's issue lock.
#pragma once

#include <cstdint>

#include "kernel/brellan/ring/brellan_cmd_ring.h"
#include "kernel/port/shim/kscatter.h"

// A cursor over a scatter-gather map (on the caller's stack).
struct brellan_dma_map_state {
  brellan_ring *ring;
  brellan_request *request;
  const kqor_dma_map *map;
  const kqor_sgl_vec *vec;  // current vector, NULL when exhausted
  kqor_dma_segment seg;     // its bus address and length
  uint32_t consumed;        // bytes of the current vector already used
  uint32_t queue;           // BRELLAN_DMA_QUEUE_*
  brellan_dma_pipe *pipe;
  int64_t mapped;           // bytes queued in descriptors
  int64_t skipped;          // bytes passed over with brellan_dma_cursor_skip
  uint32_t descriptors;     // descriptors queued through this cursor
  bool own_list;            // walks the request's own list
};

void brellan_dma_pipe_init(brellan_dma_pipe *pipe);
void brellan_dma_pipe_destroy(brellan_dma_pipe *pipe);

// Appends the three entries of one descriptor for `queue`.
void brellan_ring_add_dma_descriptor(brellan_ring *ring, uint64_t bus, uint32_t length, uint32_t queue,
                                     int interrupt);

// Opens a cursor on `map` (NULL: the request's own map) for `queue`.
void brellan_dma_cursor_open(brellan_dma_map_state *cursor, brellan_ring *ring, brellan_request *request,
                             const kqor_dma_map *map, uint32_t queue);
// Advances the cursor over bytes the card does not transfer.
void brellan_dma_cursor_skip(brellan_dma_map_state *cursor, uint64_t bytes);
// Queues descriptors for the next `bytes` of the list: 0, or -EINVAL with
// nothing queued (the request failed).
int brellan_map_request_dma(brellan_dma_map_state *cursor, uint64_t bytes);
// 0, or -EIO when the bytes mapped differ from the request's size (the
// request and the channel failed).
int brellan_check_request_transfer(brellan_dma_map_state *cursor);

// Programs both rings into the engines and starts them (pipes cleared).
void brellan_dma_start(brellan_ring *ring);
// Stops the three engine channels and the queue engine; does nothing
// unless started.
void brellan_dma_stop(brellan_ring *ring);
void brellan_dma_shutdown(brellan_ring *ring);
