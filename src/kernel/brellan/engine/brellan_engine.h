// The request engine of one pipeline: pool, queues, issue rings, resources,
// flush records, I/O control buffers and dispatcher state.
//
// brellan_req_engine holds every piece of per-pipeline state that device
// requests need, so the pipeline object embeds one engine and hands it its
// environment at bring-up (device name, PCI device, NUMA node, channel
// state, atomic flags word, memory statistic), the geometry the NAND
// channel set up, and the services of neighbouring code through tables of
// function pointers: the log core's EB geometry (brellan_media_ops), the
// issue function of each request type, and the command ring, worker and
// log hooks (brellan_req_hooks). A hook left NULL does nothing; the media
// table defaults to uniform pages of `page_bytes` over `pages_per_eb`.
//
// Bring-up: brellan_req_engine_init (queues, rings, resources, flush ring,
// IOC pools), then brellan_initialize_request_allocator (the pool).
// Teardown in the reverse order, with every request back in the pool.
// `max_requests` below 1 is refused at bring-up (a waiting allocation on an
// empty pool would never wake), and `read_pipe_depth` is clamped to what
// the read ring holds (1,023 of its 1,024 slots: a full ring must not look
// empty). The ordered ring has one slot more than the pool has requests.
//
// Lock order: issue lock, queue lock, scheduler lock; flush lock, resource
// lock; the pool lock and the request-wait lock are leaves.
#pragma once

#include <cstdint>

#include "kernel/brellan/engine/brellan_flush.h"
#include "kernel/brellan/engine/brellan_iocbuf.h"
#include "kernel/brellan/engine/brellan_queue.h"
#include "kernel/brellan/engine/brellan_request.h"
#include "kernel/brellan/engine/brellan_resource.h"
#include "kernel/port/shim/kqor_mem.h"
#include "kernel/port/util/kqor_state.h"
#include "kernel/port/shim/kqor_sync.h"

#define BRELLAN_CHANNEL_BAD 4

// Bits of the pipeline's atomic flags word used by the request engine.
#define BRELLAN_PF_STOP_WORKER 16u
#define BRELLAN_PF_WORK_QUEUED 18u
#define BRELLAN_PF_FLUSH_PAD_WANTED 19u
#define BRELLAN_PF_APPEND_CHAIN_ISSUING 20u
#define BRELLAN_PF_COMPLETIONS_PENDING 21u
#define BRELLAN_PF_FAVOUR_ORDERED 22u
#define BRELLAN_PF_FLUSH_DEADLINE_ARMED 24u
#define BRELLAN_PF_POOL_WAITERS 25u
#define BRELLAN_PF_REPLAY_DEFERRED 27u

// What the pipeline object lends the engine.
struct brellan_req_env {
  const char *name;    // device name for messages
  kqor_pci_dev *pdev;  // for scatter-gather lists and DMA maps
  int node;            // NUMA node
  qor_state *channel;  // channel state (NULL: never BAD)
  uint32_t *flags;     // the pipeline's atomic flags word (NULL: the engine's own)
  qor_memstat *memstat;
};

// Geometry and configuration set by channel bring-up.
struct brellan_req_geometry {
  uint32_t banks;               // B, at most 8
  uint32_t sector_bytes;        // S
  uint32_t max_request_bytes;   // L
  uint32_t write_buffer_bytes;  // W
  uint32_t pkt_cmd_bytes;       // M: bytes one packetizer command carries
  uint32_t packet_stride;       // O: media bytes per packet
  uint32_t extra_flush_pages;   // X
  uint32_t bank_shift;          // k
  uint32_t multiplane;          // m: 0, 1 or 3
  uint32_t eq_enabled;
  uint32_t eq_queue_entries;    // Q
  uint32_t eq_mode;             // bit 29 extra parameters, bit 30 five of them
  uint32_t extra_eq_cmds;       // E
  uint32_t eb_count;
  uint32_t pages_per_eb;        // default media table
  uint32_t page_bytes;          // default media table: data bytes per page
  uint32_t max_transfer_bytes;  // T
  uint32_t ecc_chunk_bytes;     // C: data bytes of one ECC chunk
  uint32_t marker_params;       // NAND parameters of a bank completion marker
  uint32_t powercut_flush;      // the card flushes its write buffer on power loss
  uint32_t ctrl_window_offset;  // controller window's offset from the BAR start
  uint32_t dies_per_row;        // dies one parity pad covers (0: the whole mask is one row)
};

// EB geometry of the log core.
struct brellan_media_ops {
  int (*eb_mapped)(void *ctx, uint16_t eb);
  uint32_t (*eb_capacity)(void *ctx, uint16_t eb);  // data bytes of the EB
  void (*pos_to_page)(void *ctx, uint16_t eb, uint32_t offset, uint16_t *page, uint32_t *in_page);
  uint32_t (*page_len)(void *ctx, uint16_t eb, uint16_t page);
  uint32_t (*page_start)(void *ctx, uint16_t eb, uint16_t page);
  uint16_t (*phys_page)(void *ctx, uint16_t eb, uint16_t page);
  uint32_t (*stored_retry_step)(void *ctx, uint16_t eb, uint32_t bank);  // 0xFFFFFFFF: none
};

// Services of neighbouring code. Every slot may be NULL. The command-ring
// slots (cmd_write, doorbell, dma_stop, map_request_dma) get `ring_ctx`,
// the others `ctx`; with `ring_ctx` NULL they get `ctx` too.
struct brellan_req_hooks {
  void *ctx;
  void *ring_ctx;
  void (*wake_worker)(void *ctx);
  // The issue-only service pass run after a submission (NULL: dispatch).
  void (*service_issue_only)(void *ctx);
  // One command-ring entry and the doorbell for `bytes` from ring index `first`.
  void (*cmd_write)(void *ctx, uint32_t value, uint32_t offset);
  void (*doorbell)(void *ctx, uint32_t first, uint32_t bytes);
  void (*dma_stop)(void *ctx);
  void (*fail_channel)(void *ctx, int quiet);
  // Log operations: groomer credit (>0 owed) and charging of a pick.
  int (*groomer_balance)(void *ctx);
  void (*groomer_charge)(void *ctx, brellan_request *picked, int favoured_waiting);
  // Flush record opened: randomizer and the page's program commands.
  void (*flush_record_program)(void *ctx, brellan_flush_record *record);
  // Flush with failures completed: mark the EB's failing dies.
  void (*flush_failed)(void *ctx, brellan_flush_record *record);
  // Descriptors of a DMA map for a request (I/O control buffers).
  int (*map_request_dma)(void *ctx, brellan_request *request, kqor_dma_map *map, uint32_t bytes);
  // Synchronous-request signal (NULL: the engine's own wait lock).
  void (*ioctx_complete)(void *ctx, norwyn_ioctx *ioctx);
  // The layout a data log hands over (all zero: the log is gone): opener
  // area, footer area, sector size and unit size. 0 or -22 (refused).
  int (*set_layout)(void *ctx, uint32_t opener_area, uint32_t footer_area, uint32_t sector_size, uint32_t unit_size);
  // The log's fast-rescan level, which sets what the EB indexes record.
  void (*set_fast_rescan)(void *ctx, uint32_t level);
};

typedef int (*brellan_issue_fn)(brellan_req_engine *e, brellan_request *request);

// Counters of the card's engines that request windows are cut from.
struct brellan_hw_counters {
  uint32_t cmd_seq[BRELLAN_MAX_BANKS];  // 24-bit
  uint32_t dma_write_seq, dma_read_seq;  // 24-bit
  uint32_t pkt_seq;                      // 23-bit
  uint32_t chunk_seq;                    // 24-bit
  uint32_t depkt_seq;                    // 16-bit
  uint32_t rber_seq;                     // 24-bit
  uint32_t cmd_ring_index;               // modulo 131,072
  uint32_t cmd_ring_rung;                // index at the last doorbell
  uint32_t bank_flush_issued;            // banks with a flush issued
};

struct brellan_type_stats {
  uint64_t submitted;
  uint64_t completed;
  uint64_t bytes;
  uint64_t groomer_bytes;
  uint64_t host_bytes;
  uint64_t latency_us;
};

struct brellan_dispatch_stats {
  uint64_t passes;
  uint64_t issued;
  uint64_t zero_reads;
  uint64_t deferred;
  uint64_t merged;
  uint64_t single_bank_reads;
  uint64_t multi_bank_reads;
  uint64_t banks_searched[BRELLAN_MAX_BANKS + 1];
  uint64_t flush_issued;
  uint64_t pads;
  uint64_t pad_bytes;
};

struct brellan_req_engine {
  brellan_pipeline *pipeline;
  brellan_req_env env;
  brellan_req_geometry geo;
  brellan_media_ops media;
  void *media_ctx;
  brellan_req_hooks hooks;
  brellan_issue_fn issue[BRELLAN_REQ_TYPE_COUNT];
  void *issue_ctx;  // state of the issue functions installed above
  uint32_t own_flags;
  int32_t max_requests;
  uint32_t read_pipe_depth;

  // pool
  brellan_link ioctx_free;
  uint32_t ioctx_free_count;
  brellan_link req_free;
  uint32_t req_free_count;
  uint32_t req_free_low;
  uint32_t pool_requests;  // records the pool was filled with
  uint32_t pool_ioctxs;
  norwyn_condvar req_cv;
  norwyn_spinlock req_lock;
  uint32_t sgl_vectors;
  bool pool_ready;
  // synchronous waiters
  norwyn_spinlock req_wait_lock;
  norwyn_condvar req_wait_cv;

  // queues and rings
  norwyn_spinlock queue_lock;  // "qor_orq"
  norwyn_spinlock rr_lock;     // "qor_parity_sub"
  brellan_queue host_ordered;
  brellan_queue host_read[BRELLAN_MAX_BANKS];
  brellan_queue groomer_ordered;
  brellan_queue groomer_read[BRELLAN_MAX_BANKS];
  brellan_queue fail_q;
  brellan_queue zero_q;
  brellan_queue flush_q;
  brellan_queue rr_q;
  brellan_queue hold_q;
  brellan_request *read_ring[BRELLAN_READ_RING_SLOTS];
  uint32_t read_head, read_tail;
  brellan_request **ord_ring;
  uint32_t ord_slots;
  uint32_t ord_head, ord_tail;
  uint32_t pending;  // atomic
  uint64_t next_order_seq;
  uint32_t hold_count;  // atomic
  uint64_t read_bytes_inflight;
  uint64_t ordered_bytes_inflight;

  // resources
  uint32_t res_max[BRELLAN_RES_COUNT];
  uint32_t res_avail[BRELLAN_RES_COUNT];
  uint32_t res_returned[BRELLAN_RES_COUNT];
  uint16_t res_starved;
  norwyn_spinlock res_lock;  // "qor_res"

  // flush records and the append point
  brellan_flush_record flush[BRELLAN_FLUSH_RECORDS];
  uint32_t flush_done, flush_issued, flush_sealed, flush_open;
  norwyn_spinlock flush_lock;  // "qor_flush_compl"
  uint32_t flush_seq;
  uint32_t flush_level;
  uint64_t flush_deadline;
  brellan_append_pos append_pos;
  uint64_t append_point;
  norwyn_spinlock app_lock;  // "qor_app_compl"

  // I/O control buffers
  brellan_ioc_pool ebo, ebf, ebi;

  // dispatcher
  norwyn_spinlock issue_lock;  // "qor_issue"
  norwyn_spinlock sched_lock;  // "qor_req_comp"
  uint32_t last_bank;
  uint32_t ordered_run;
  uint32_t read_run;
  uint8_t chain_in_progress;
  uint8_t redispatch_wanted;
  uint32_t groomer_defer;
  uint32_t sched_wait;
  uint32_t sched_pending;
  uint32_t bank_reads[BRELLAN_MAX_BANKS];  // atomic
  brellan_hw_counters hw;
  brellan_dispatch_stats dstats;
  brellan_type_stats tstats[BRELLAN_REQ_TYPE_COUNT];
  bool ready;
};

// Bring-up of everything but the pool: 0, -22 for a bad geometry or
// `max_requests` below 1, -12 without memory. `geo` is copied; the media
// table and hooks may be set (or changed) afterwards.
int brellan_req_engine_init(brellan_req_engine *e, brellan_pipeline *pipeline, const brellan_req_env *env,
                            const brellan_req_geometry *geo);
void brellan_req_engine_teardown(brellan_req_engine *e);
// Allocates the three IOC pools from the geometry (0 or -12).
int brellan_req_engine_alloc_ioc(brellan_req_engine *e);

// ---- helpers for every module of the engine ----
const char *brellan_engine_name(const brellan_req_engine *e);
bool brellan_engine_channel_bad(const brellan_req_engine *e);
uint32_t *brellan_engine_flags(brellan_req_engine *e);
void brellan_flag_set(brellan_req_engine *e, uint32_t bit);
void brellan_flag_clear(brellan_req_engine *e, uint32_t bit);
// Clears the bit and answers whether it was set.
bool brellan_flag_test_and_clear(brellan_req_engine *e, uint32_t bit);
bool brellan_flag_test(brellan_req_engine *e, uint32_t bit);
void brellan_engine_wake_worker(brellan_req_engine *e);
uint32_t brellan_engine_pending(brellan_req_engine *e);
void brellan_engine_pending_add(brellan_req_engine *e, int32_t n);
// Writes one command-ring entry (index advances modulo 131,072).
void brellan_engine_cmd_write(brellan_req_engine *e, uint32_t value, uint32_t offset);
// Announces the entries written since the last doorbell: once up to the
// ring's end when the index wrapped, then up to the index; every doorbell
// counts bytes of new entries and none crosses the ring's end.
void brellan_engine_doorbell(brellan_req_engine *e);
// Context the command-ring hooks get.
void *brellan_engine_ring_ctx(const brellan_req_engine *e);

// Media geometry through the table.
int brellan_media_eb_mapped(brellan_req_engine *e, uint16_t eb);
uint32_t brellan_media_eb_capacity(brellan_req_engine *e, uint16_t eb);
void brellan_media_pos_to_page(brellan_req_engine *e, uint16_t eb, uint32_t offset, uint16_t *page,
                               uint32_t *in_page);
uint32_t brellan_media_page_len(brellan_req_engine *e, uint16_t eb, uint16_t page);
uint32_t brellan_media_page_start(brellan_req_engine *e, uint16_t eb, uint16_t page);
uint16_t brellan_media_phys_page(brellan_req_engine *e, uint16_t eb, uint16_t page);
uint32_t brellan_media_retry_step(brellan_req_engine *e, uint16_t eb, uint32_t bank);

// Marks a synchronous request's context done and wakes its waiter; waits
// for that mark.
void brellan_ioctx_signal_done(brellan_req_engine *e, norwyn_ioctx *ioctx);
void brellan_ioctx_wait_done(brellan_req_engine *e, norwyn_ioctx *ioctx);

// Pipeline-object forms of the entry points: usable with any pipeline
// record that embeds its engine as the field `reqs`.
template <class P>
auto brellan_pipeline_reqs(P *p) -> decltype(&p->reqs) {
  return &p->reqs;
}
