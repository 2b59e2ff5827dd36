// Issue state of one pipeline and the installation of the issue functions.
//
// brellan_issue_state carries what the issue functions of the request
// types need beyond the request engine: the NAND channel (its encoders),
// the randomizer, the packet stream geometry (EB header area H, footer T,
// index payload P, stride S, chunk C and its NAND length C'), the log
// core's append services (open the next append EB, EB closed, LEB map
// status, reduced EBs) through `log`, the EB index and footer state of the
// append EB, the pending discard of the read stream and the counters.
// brellan_issue_install puts the state in the engine's `issue_ctx` and
// the issue functions in its per-type table, so the dispatcher calls them
// under the issue lock; all state here is touched only under that lock.
//
// Geometry is checked at installation: S = P + 8 (or S a multiple of 8
// with no footer), C and C' not 0, S a multiple of 8; anything else is
// refused (-22) and nothing is installed.
#pragma once

#include <cstdint>

#include "kernel/brellan/engine/brellan_engine.h"
#include "kernel/brellan/media/brellan_eb_index.h"
#include "kernel/brellan/ring/brellan_dma.h"

struct brellan_nand;
struct brellan_randomizer;

struct brellan_issue_log_ops {
  void *ctx;
  // Opens the next append EB: sets *append_point (EB and offset 0) and
  // writes the EB opener into `opener`, its length in *len. 0 or an error.
  int (*open_append_eb)(void *ctx, uint64_t *append_point, void *opener, uint32_t *len);
  // The EB was closed (its statistics row asked to be told).
  void (*eb_closed)(void *ctx, uint16_t eb);
  // LEB map status of the EB: 0 usable for data.
  int (*lebmap_eb_status)(void *ctx, uint16_t eb);
  // The EB is worn and has fewer pages.
  bool (*eb_reduced)(void *ctx, uint16_t eb);
};

struct brellan_issue_geometry {
  uint32_t header_bytes;    // H
  uint32_t footer_bytes;    // T, 0: no footers and no indexes
  uint32_t index_payload;   // P
  uint32_t stride;          // S
  uint32_t index_mode;
  uint32_t index_buf_size;
  uint32_t chunk_bytes;     // C, logical bytes of a chunk
  uint32_t chunk_nand;      // C', NAND bytes of a chunk
  uint32_t reduced_pages;   // pages a reduced EB lacks
  uint32_t extra_pad_pages; // pages filled after the last page of a reduced EB
  uint32_t read_eq;         // read equalization: close fills to 2 x banks pages
  uint8_t default_opcode;   // opcode of data packets checked without one
  uint32_t bypass_ecc;      // packets carry no header
};

struct brellan_issue_stats {
  uint64_t bytes_programmed;
  uint64_t bytes_read;
  uint64_t erases;
  uint64_t spans_refused;
};

struct brellan_issue_state {
  brellan_req_engine *e;
  brellan_ring *ring;        // DMA descriptors of request data (none: not queued)
  brellan_dma_map_state cur;  // the request's data cursor during one issue call
  brellan_nand *ch;
  brellan_randomizer *rand;  // none: no seed reset on erase
  brellan_issue_geometry geo;
  brellan_issue_geometry installed;  // geo as installed, before any log layout
  brellan_issue_log_ops log;
  brellan_eb_layout layout;
  brellan_eb_media media;
  uint32_t footer_slot, index_slot;  // BRELLAN_IOC_NO_SLOT when none
  uint32_t pending_discard;
  uint32_t segments_since_irq;
  // The request whose later packetizer commands must ask for a report: its
  // completion waits for the card's count to pass its last command, and
  // the card reports only at commands that ask. Set by a reported final
  // segment (fill and index packets may follow it) and for the append
  // point's requests; cleared when the issue call returns.
  brellan_request *report_owed;
  brellan_issue_stats stats;
};

// 0, or -22 for an unusable geometry (nothing installed). The ring, when
// installed on the engine, carries the request data's descriptors.
int brellan_issue_install(brellan_issue_state *s, brellan_req_engine *e, brellan_nand *ch,
                          const brellan_issue_geometry *geo, const brellan_issue_log_ops *log);
brellan_issue_state *brellan_issue_of(brellan_req_engine *e);
// The layout a data log hands the pipeline: appends then place packets on
// the log's grid (opener area `header_bytes`, units of `stride` bytes
// carrying `payload` bytes, the EB footer in the last `footer_bytes`), so
// an offset the pipeline reports is the start of the unit the log counts.
// All zero puts the installed geometry back. -22 (nothing changed) for a
// layout the footer cannot follow (stride other than payload + 8 with a
// footer). Called while no append is being issued (the log's creation and
// destruction); takes the issue lock.
int brellan_issue_set_layout(brellan_issue_state *s, uint32_t header_bytes, uint32_t footer_bytes,
                             uint32_t payload, uint32_t stride);

// What the EB indexes record, from the log's fast-rescan level: 1 every
// packet, 2 (any other non-zero level) the metadata packets, 0 no index.
// Takes the issue lock; the EB open now keeps the mode it started with
// for the index it holds.
void brellan_issue_set_index_mode(brellan_issue_state *s, uint32_t level);

// Pages of the EB: the pipeline's pages per EB, fewer for a worn EB still
// usable for data.
uint32_t brellan_issue_eb_pages(brellan_issue_state *s, uint16_t eb);
// End of the EB's data area: whole strides from H, the footer after it.
uint32_t brellan_issue_data_end(brellan_issue_state *s, uint16_t eb);

// Issue functions of the request types (the engine's table).
int brellan_issue_append(brellan_req_engine *e, brellan_request *request);
int brellan_issue_set_append_point(brellan_req_engine *e, brellan_request *request);
int brellan_issue_advance_append_point(brellan_req_engine *e, brellan_request *request);
int brellan_issue_close_append_point(brellan_req_engine *e, brellan_request *request);
int brellan_issue_erase(brellan_req_engine *e, brellan_request *request);
int brellan_issue_read(brellan_req_engine *e, brellan_request *request);
int brellan_issue_masked_page_read(brellan_req_engine *e, brellan_request *request);
int brellan_issue_page_program(brellan_req_engine *e, brellan_request *request);
int brellan_issue_nothing(brellan_req_engine *e, brellan_request *request);  // barrier, noop
