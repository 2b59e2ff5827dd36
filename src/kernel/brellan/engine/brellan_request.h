// Device requests and their I/O contexts.
//
// A brellan_request is one operation on the flash media of a pipeline (ten
// types: erase, append, read, append-point moves, barrier, noop, page
// program, masked page read). Requests are chained: a head and the members
// of its `members` ring complete together, and only the head carries a
// callback. Records come from the pipeline's pool (brellan_pool.h) and are
// never built on a stack; sizeof(brellan_request) is checked against the
// object size the pool accounts for.
//
// Sequence windows of an issued request are 24-bit counters (23-bit for
// packetizer completions, 16-bit for depacketizer commands); every
// comparison goes through brellan_seq_reached, brellan_seq_in_window and
// brellan_seq_in_range.
//
// Completion (brellan_request_chain_complete) does every piece of
// bookkeeping on a chain (byte sums, unmapping, callback, append point,
// statistics, moving to the free list) before it marks the I/O context done
// and wakes a synchronous waiter, because that waiter may free the request
// the moment it wakes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel/port/shim/kscatter.h"

struct brellan_pipeline;
struct brellan_req_engine;
struct brellan_queue;
struct brellan_request;
struct norwyn_ioctx;

// ---- intrusive doubly linked lists (rings with a sentinel) ----
struct brellan_link {
  brellan_link *next;
  brellan_link *prev;
};

static inline void brellan_list_init(brellan_link *l) { l->next = l->prev = l; }
static inline bool brellan_list_empty(const brellan_link *l) { return l->next == l; }
static inline void brellan_list_insert_after(brellan_link *pos, brellan_link *n) {
  n->next = pos->next;
  n->prev = pos;
  pos->next->prev = n;
  pos->next = n;
}
static inline void brellan_list_add_tail(brellan_link *head, brellan_link *n) { brellan_list_insert_after(head->prev, n); }
static inline void brellan_list_add_front(brellan_link *head, brellan_link *n) { brellan_list_insert_after(head, n); }
static inline void brellan_list_del(brellan_link *n) {
  n->prev->next = n->next;
  n->next->prev = n->prev;
  n->next = n->prev = n;
}
#define brellan_container_of(ptr, type, member) \
  reinterpret_cast<type *>(reinterpret_cast<char *>(ptr) - offsetof(type, member))

// ---- request types ----
#define BRELLAN_REQ_UNINITIALIZED (-1)
#define BRELLAN_REQ_ERASE 0
#define BRELLAN_REQ_APPEND 1
#define BRELLAN_REQ_READ 2
#define BRELLAN_REQ_SET_APPEND_POINT 3
#define BRELLAN_REQ_BARRIER 4
#define BRELLAN_REQ_NOOP 5
#define BRELLAN_REQ_PAGE_PROGRAM 6
#define BRELLAN_REQ_ADVANCE_APPEND_POINT 7
#define BRELLAN_REQ_CLOSE_APPEND_POINT 8
#define BRELLAN_REQ_MASKED_READ 9
#define BRELLAN_REQ_TYPE_COUNT 10

// ---- data kinds ----
#define BRELLAN_DATA_UNINITIALIZED 0u
#define BRELLAN_DATA_RAW 1u
#define BRELLAN_DATA_PACKETS 2u
#define BRELLAN_DATA_ZEROS 3u
#define BRELLAN_DATA_RAW_PACKETS 4u
#define BRELLAN_DATA_DONT_CARE 5u
#define BRELLAN_DATA_CHECK_READ 6u

// ---- flag bits (brellan_request_flags.def) ----
#include "kernel/brellan/engine/brellan_request_flags.h"

// ---- status values ----
#define BRELLAN_EIO (-5)
#define BRELLAN_EINVAL (-22)
#define BRELLAN_ENOSPC (-28)
#define BRELLAN_ERETRY (-1024)
#define BRELLAN_EECC_HDR_OK (-1025)
#define BRELLAN_ECHUNK (-1027)

// ---- resources and geometry limits ----
#define BRELLAN_RES_COUNT 30
#define BRELLAN_MAX_BANKS 8
#define BRELLAN_FAIL_MASK_BYTES 60
#define BRELLAN_EQ_VALUE_BYTES 960
#define BRELLAN_INLINE_BUF_BYTES 232
#define BRELLAN_MAX_REQ_EBS 2
#define BRELLAN_NO_EB 0xFFFFu
#define BRELLAN_NO_RETRY_STEP 0xFFFFFFFFu

// Media address: byte offset in bits 0-31, EB in bits 32-47, a high u16
// carried unchanged.
static inline uint32_t brellan_addr_offset(uint64_t a) { return uint32_t(a); }
static inline uint16_t brellan_addr_eb(uint64_t a) { return uint16_t(a >> 32); }
static inline uint64_t brellan_addr_make(uint16_t eb, uint32_t offset, uint16_t high = 0) {
  return (uint64_t(high) << 48) | (uint64_t(eb) << 32) | offset;
}
static inline uint64_t brellan_addr_set_offset(uint64_t a, uint32_t offset) { return (a & ~0xFFFFFFFFull) | offset; }
static inline uint64_t brellan_addr_set_eb(uint64_t a, uint16_t eb) {
  return (a & ~(0xFFFFull << 32)) | (uint64_t(eb) << 32);
}

// ---- modular sequence comparison ----
// Counters of `bits` bits: a has reached b when (a - b) in that width is not
// negative.
static inline uint32_t brellan_seq_mask(unsigned bits) { return bits >= 32 ? ~0u : (1u << bits) - 1u; }
static inline bool brellan_seq_reached(uint32_t a, uint32_t b, unsigned bits = 24) {
  uint32_t mask = brellan_seq_mask(bits);
  return (((a - b) & mask) & (1u << (bits - 1))) == 0;
}
// lo < x <= hi, all in `bits` bits (an empty window holds nothing).
static inline bool brellan_seq_in_window(uint32_t x, uint32_t lo, uint32_t hi, unsigned bits = 24) {
  uint32_t mask = brellan_seq_mask(bits);
  uint32_t span = (hi - lo) & mask, off = (x - lo) & mask;
  return off != 0 && off <= span;
}
// lo <= x < hi in `bits` bits.
static inline bool brellan_seq_in_range(uint32_t x, uint32_t lo, uint32_t hi, unsigned bits = 24) {
  uint32_t mask = brellan_seq_mask(bits);
  return ((x - lo) & mask) < ((hi - lo) & mask);
}

// result_addr of a request that was never given one (failed before it was
// prepared or issued).
#define BRELLAN_RESULT_ADDR_NONE (~uint64_t(0))
typedef void (*brellan_callback_fn)(brellan_request *head, brellan_link *free_list, uint64_t result_addr);

struct brellan_request {
  brellan_pipeline *pipeline;
  norwyn_ioctx *ioctx;
  int32_t type;
  uint64_t flags;
  uint32_t flush_urgency;
  brellan_link members;
  int32_t chain_status;
  uint64_t order_seq;
  uint8_t fail_mask[BRELLAN_FAIL_MASK_BYTES];
  int32_t status;
  uint64_t addr;
  uint64_t packet_seq;
  uint64_t packet_count;
  uint32_t length;
  uint32_t data_kind;
  uint32_t eb_header_bytes;
  uint32_t eb_tail_bytes;
  uint32_t packet_size;
  uint32_t packet_span;
  uint64_t report_addr;
  brellan_callback_fn callback;
  void *cb_context;
  uint32_t cb_arg;
  kqor_sgl *sgl;
  kqor_dma_map *dma_map;
  kqor_dma_map *own_dma_map;
  uint32_t retry_step[BRELLAN_MAX_BANKS];
  uint16_t retry_eb[BRELLAN_MAX_BANKS];
  uint32_t eq_banks;
  uint8_t eq_values[BRELLAN_EQ_VALUE_BYTES];
  void *result_area;
  uint64_t submit_time;
  uint32_t nand_bytes;
  uint8_t opcode;
  uint8_t inline_buf[BRELLAN_INLINE_BUF_BYTES];
  brellan_queue *queue;
  brellan_link link;
  brellan_request *head;
  uint32_t outstanding;  // atomic
  uint32_t member_total;
  uint32_t unissued;
  brellan_request *contig_head;
  brellan_request *contig_next;
  uint32_t need[BRELLAN_RES_COUNT];
  uint32_t used[BRELLAN_RES_COUNT];
  uint32_t res_state;
  uint32_t issue_class;
  uint64_t result_addr;
  uint32_t bank;
  uint32_t flush_seq_first, flush_seq_last;
  uint32_t cmd_first[BRELLAN_MAX_BANKS], cmd_last[BRELLAN_MAX_BANKS];
  uint32_t dma_write_first, dma_read_first, dma_write_last, dma_read_last;
  uint32_t pkt_first, pkt_last;
  uint32_t chunk_first, chunk_last;
  uint32_t depkt_first, depkt_last;
  uint64_t issue_time;
  int32_t eb_count;
  uint16_t ebs[BRELLAN_MAX_REQ_EBS];
  uint64_t retry_addr;
  void *retry_state;
  uint32_t agc;
  uint32_t ebo_slot, ebf_slot;
  uint32_t ebi_mask;
  uint32_t rber_first, rber_last;
  uint32_t read_banks;
  // Working fields of this driver beyond the shared record.
  brellan_req_engine *engine;
};

// Object size the request cache is created with and the pool accounts for.
#define BRELLAN_REQUEST_OBJECT_BYTES 2048u
#define BRELLAN_REQUEST_ALIGN 32u
static_assert(sizeof(brellan_request) <= BRELLAN_REQUEST_OBJECT_BYTES, "request record exceeds its cache object");

// res_state values
#define BRELLAN_RES_NONE 0u
#define BRELLAN_RES_CHARGED 1u
#define BRELLAN_RES_ISSUED 2u
// issue_class values
#define BRELLAN_CLASS_ORDERED 0u
#define BRELLAN_CLASS_ZERO_READ 1u
#define BRELLAN_CLASS_MEDIA_READ 2u

// ---- I/O context ----
#define NORWYN_IOCTX_OBJECT_BYTES 408u
#define NORWYN_IOCTX_ALIGN 8u
struct norwyn_ioctx {
  brellan_request *request;
  brellan_pipeline *pipeline;
  kqor_sgl *sgl;
  uint32_t done;  // bit 0: the request completed
  brellan_link link;
  brellan_req_engine *engine;
  // The block front end's per-command area.
  uint8_t frontend[NORWYN_IOCTX_OBJECT_BYTES - 56];
};
static_assert(sizeof(norwyn_ioctx) == NORWYN_IOCTX_OBJECT_BYTES, "I/O context is 408 bytes");
static_assert(offsetof(norwyn_ioctx, request) == 0, "the request pointer leads the context");

// ---- initialisation, names, dumps ----
// Resets a request (type -1, no flags, EB 0xFFFF, empty member ring) and
// answers its member ring.
brellan_link *brellan_init_request(brellan_request *request);
const char *brellan_request_type_name(int32_t type);
const char *brellan_request_data_kind_name(uint32_t kind);
// The name of the request's card ("wyc??" without request or card).
const char *norwyn_request_get_bus_name(const brellan_request *request);
void brellan_request_dump(const brellan_request *request, const char *prefix);

// ---- setters ----
// The ordering class rule: a class other than 3 sets REQ_FLUSH_TRACKED and
// a flush urgency of min(class, 2); class 3 leaves the request untracked.
void brellan_request_set_class(brellan_request *request, uint32_t queue_class);
// Type "append", then the class rule.
void brellan_request_init_append(brellan_request *request, uint32_t queue_class);
struct brellan_packet_format {
  uint32_t eb_header_bytes;
  uint32_t eb_footer_bytes;
  uint32_t packet_payload_bytes;
  uint32_t packet_stride_bytes;
};
void brellan_request_set_packets(brellan_request *request, const brellan_packet_format *format, uint8_t opcode,
                                 uint32_t count, uint64_t first_packet);
void brellan_request_set_raw_range(brellan_request *request, uint64_t addr, uint32_t length);
void brellan_request_set_read(brellan_request *request);
int brellan_request_dma_map(brellan_request *request, uint32_t direction);
void brellan_request_dma_unmap(brellan_request *request);

// ---- chains ----
void brellan_request_add_member(brellan_request *head);
// Iteration of a chain: the head, then each member in ring order.
static inline brellan_request *brellan_chain_next(brellan_request *head, brellan_request *r) {
  brellan_link *n = r->members.next;
  return n == &head->members ? nullptr : brellan_container_of(n, brellan_request, members);
}
uint32_t brellan_chain_length(brellan_request *head);
// Frees (brellan_free_request) every request linked on `list` through its
// `members` link (the list a completion pass collects) and empties it.
void brellan_free_request_chain(brellan_link *list);
// Frees a kept chain: the head and every member of its ring.
void brellan_free_request_chain(brellan_request *head);

// Adds an EB whose read statistics the completion updates: 0 when added or
// already listed, -28 when the list is full (the EB is not recorded and no
// neighbouring field is touched).
int brellan_request_add_eb(brellan_request *request, uint16_t eb);

// Chain completion: called for the member whose completion brought the
// head's `outstanding` to zero. Puts every member on `free_list` unless the
// head has REQ_KEEP; the I/O context is signalled last.
void brellan_request_chain_complete(brellan_request *head, brellan_link *free_list);
// Lowers the head's `outstanding` for one completed member and completes
// the chain when it reaches zero; answers 1 when the chain completed.
int brellan_request_member_done(brellan_request *member, brellan_link *free_list);
