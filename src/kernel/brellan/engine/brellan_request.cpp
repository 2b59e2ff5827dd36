// Device requests: initialisation, names, setters, chains, completion.
#include "kernel/brellan/engine/brellan_request.h"

#include "kernel/brellan/engine/brellan_engine.h"
#include "kernel/brellan/engine/brellan_pool.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/util/kqor_string.h"
#include "kernel/port/shim/kqor_time.h"

namespace {
const char *const g_type_names[BRELLAN_REQ_TYPE_COUNT] = {
    "erase", "append", "read", "set append point", "barrier", "noop", "page program", "advance append point",
    "close append_point", "masked_page read"};
const char *const g_kind_names[7] = {"uninitialized", "raw data", "packets", "zeros", "raw-packets", "dont-care",
                                     "check-read"};
}  // namespace

brellan_link *brellan_init_request(brellan_request *r) {
  r->type = BRELLAN_REQ_UNINITIALIZED;
  r->flush_urgency = 1;
  r->addr = brellan_addr_make(BRELLAN_NO_EB, 0);
  brellan_list_init(&r->members);
  r->flags = 0;
  r->status = 0;
  r->chain_status = 0;
  r->order_seq = 0;
  kqor_memset(r->fail_mask, 0, sizeof(r->fail_mask));
  r->packet_seq = 0;
  r->packet_count = 0;
  r->length = 0;
  r->data_kind = BRELLAN_DATA_UNINITIALIZED;
  r->opcode = 0;
  r->submit_time = 0;
  r->nand_bytes = 0;
  r->outstanding = 0;
  r->eb_count = 0;
  r->ebi_mask = 0;
  r->agc = 0;
  r->callback = nullptr;
  r->cb_context = nullptr;
  r->sgl = nullptr;
  r->dma_map = nullptr;
  r->contig_head = nullptr;
  r->contig_next = nullptr;
  r->retry_state = nullptr;
  // No append point until preparation or issue gives one: a request that
  // fails before either must not move the pipeline's append point to
  // whatever its record's previous user left here.
  r->result_addr = BRELLAN_RESULT_ADDR_NONE;
  // Fields the shared initialiser leaves alone but that must not carry a
  // previous user's state into queues and accounting.
  r->head = nullptr;
  r->queue = nullptr;
  r->res_state = BRELLAN_RES_NONE;
  r->issue_class = BRELLAN_CLASS_ORDERED;
  kqor_memset(r->need, 0, sizeof(r->need));
  kqor_memset(r->used, 0, sizeof(r->used));
  r->ebo_slot = r->ebf_slot = BRELLAN_IOC_NO_SLOT;
  for (uint32_t b = 0; b < BRELLAN_MAX_BANKS; b++) {
    r->retry_step[b] = BRELLAN_NO_RETRY_STEP;
    r->retry_eb[b] = BRELLAN_NO_EB;
  }
  r->read_banks = 0;
  r->member_total = r->unissued = 0;
  // A record is reused as it was freed: its previous user's packet format,
  // own equalization banks and result area must not reach the next
  // request (a stale result area would take another request's bit-flip
  // counts; a stale packet format would let a packet request without one
  // pass validation).
  r->eb_header_bytes = r->eb_tail_bytes = 0;
  r->packet_size = r->packet_span = 0;
  r->eq_banks = 0;
  r->result_area = nullptr;
  r->cb_arg = 0;
  return &r->members;
}

const char *brellan_request_type_name(int32_t type) {
  if (type == BRELLAN_REQ_UNINITIALIZED) return "uninitialized";
  if (type < 0 || type >= BRELLAN_REQ_TYPE_COUNT) return "invalid_request_type";
  return g_type_names[type];
}

const char *brellan_request_data_kind_name(uint32_t kind) { return kind < 7 ? g_kind_names[kind] : "invalid-op"; }

const char *norwyn_request_get_bus_name(const brellan_request *r) {
  if (!r || !r->engine) return KQOR_NO_DEV_NAME;
  return brellan_engine_name(r->engine);
}

void brellan_request_dump(const brellan_request *r, const char *prefix) {
  if (!r) return;
  char names[384];
  kqor_print(KQOR_ERR_PREFIX "%s: %s request %p: %s %s %u:%u size %u flags 0x%llx (%s) status %d AGC %u\n",
             norwyn_request_get_bus_name(r), prefix ? prefix : "", static_cast<const void *>(r),
             brellan_request_type_name(r->type), brellan_request_data_kind_name(r->data_kind),
             unsigned(brellan_addr_eb(r->addr)), brellan_addr_offset(r->addr), r->length,
             static_cast<unsigned long long>(r->flags), brellan_request_flags_format(r->flags, names, sizeof names),
             r->status, r->agc);
  if (r->sgl) kqor_sgl_dump(r->sgl, r->dma_map, prefix ? prefix : "", 0);
}

void brellan_request_set_class(brellan_request *r, uint32_t queue_class) {
  if (queue_class == 3) return;
  r->flags |= REQ_FLUSH_TRACKED;
  r->flush_urgency = queue_class < 2 ? queue_class : 2;
}

void brellan_request_init_append(brellan_request *r, uint32_t queue_class) {
  r->type = BRELLAN_REQ_APPEND;
  brellan_request_set_class(r, queue_class);
}

void brellan_request_set_packets(brellan_request *r, const brellan_packet_format *f, uint8_t opcode, uint32_t count,
                                 uint64_t first_packet) {
  r->eb_header_bytes = f->eb_header_bytes;
  r->eb_tail_bytes = f->eb_footer_bytes;
  r->packet_size = f->packet_payload_bytes;
  r->packet_span = f->packet_stride_bytes;
  r->data_kind = BRELLAN_DATA_PACKETS;
  r->length = count * f->packet_payload_bytes;
  r->packet_seq = first_packet;
  r->opcode = opcode;
  r->flags |= REQ_PACKETS_MASK;
}

void brellan_request_set_raw_range(brellan_request *r, uint64_t addr, uint32_t length) {
  r->addr = addr;
  r->length = length;
  r->data_kind = BRELLAN_DATA_RAW;
}

void brellan_request_set_read(brellan_request *r) { r->type = BRELLAN_REQ_READ; }

int brellan_request_dma_map(brellan_request *r, uint32_t direction) {
  if (!r->sgl || !r->own_dma_map) return -22;
  int rc = kqor_request_sgl_dma_map(r->sgl, r->own_dma_map, &r->dma_map, direction);
  return rc < 0 ? rc : 0;
}

void brellan_request_dma_unmap(brellan_request *r) {
  if (r->sgl) kqor_sgl_dma_unmap(r->sgl);
}

void brellan_request_add_member(brellan_request *head) { __atomic_fetch_add(&head->outstanding, 1u, __ATOMIC_SEQ_CST); }

uint32_t brellan_chain_length(brellan_request *head) {
  uint32_t n = 0;
  for (brellan_request *r = head; r; r = brellan_chain_next(head, r)) n++;
  return n;
}

void brellan_free_request_chain(brellan_link *list) {
  while (!brellan_list_empty(list)) {
    brellan_link *l = list->next;
    brellan_list_del(l);
    brellan_free_request(brellan_container_of(l, brellan_request, members));
  }
}

void brellan_free_request_chain(brellan_request *head) {
  brellan_link *ring = &head->members;
  while (!brellan_list_empty(ring)) {
    brellan_link *l = ring->next;
    brellan_list_del(l);
    brellan_free_request(brellan_container_of(l, brellan_request, members));
  }
  brellan_free_request(head);
}

int brellan_request_add_eb(brellan_request *r, uint16_t eb) {
  int32_t n = r->eb_count;
  if (n < 0) n = 0;
  if (n > BRELLAN_MAX_REQ_EBS) n = BRELLAN_MAX_REQ_EBS;
  for (int32_t i = 0; i < n; i++)
    if (r->ebs[i] == eb) return 0;
  if (n == BRELLAN_MAX_REQ_EBS) return -28;
  r->ebs[n] = eb;
  r->eb_count = n + 1;
  return 0;
}

void brellan_request_chain_complete(brellan_request *head, brellan_link *free_list) {
  brellan_req_engine *e = head->engine;
  // Everything the waiter-side must not race with is read and done first.
  const uint64_t flags = head->flags;
  norwyn_ioctx *const ioctx = head->ioctx;
  const int32_t type = head->type;
  const uint64_t result_addr = head->result_addr;
  // The callback may hand a kept head back to the pool (a block request
  // completing its bio): nothing of the head is read after it.
  const uint64_t submit_time = head->submit_time;

  uint64_t bytes = 0;
  for (brellan_request *r = head; r; r = brellan_chain_next(head, r)) {
    bytes += r->nand_bytes;
    if (r->flags & REQ_MAPPED_MASK) {
      brellan_request_dma_unmap(r);
      r->flags &= ~REQ_MAPPED_MASK;
    }
    r->flags |= REQ_COMPLETED;
  }
  if (head->callback) head->callback(head, free_list, result_addr);
  if (e && (type == BRELLAN_REQ_APPEND || type == BRELLAN_REQ_SET_APPEND_POINT) && result_addr != BRELLAN_RESULT_ADDR_NONE)
    brellan_set_append_point(e, result_addr);
  if (e && type >= 0 && type < BRELLAN_REQ_TYPE_COUNT) {
    brellan_type_stats *st = &e->tstats[type];
    __atomic_fetch_add(&st->completed, 1, __ATOMIC_RELAXED);
    __atomic_fetch_add(&st->bytes, bytes, __ATOMIC_RELAXED);
    __atomic_fetch_add((flags & REQ_GROOMER) ? &st->groomer_bytes : &st->host_bytes, bytes, __ATOMIC_RELAXED);
    uint64_t now = norwyn_getmicrotime();
    if (submit_time && now > submit_time) __atomic_fetch_add(&st->latency_us, now - submit_time, __ATOMIC_RELAXED);
  }
  if (!(flags & REQ_KEEP)) {
    // Members first, in ring order, then the head: the ring is taken apart.
    brellan_link *ring = &head->members;
    while (!brellan_list_empty(ring)) {
      brellan_link *l = ring->next;
      brellan_list_del(l);
      brellan_list_add_tail(free_list, l);
    }
    brellan_list_add_tail(free_list, &head->members);
  }
  // Last: a synchronous waiter may free the request as soon as it wakes.
  if ((flags & REQ_SIGNAL_IOCTX) && ioctx && e) brellan_ioctx_signal_done(e, ioctx);
}

int brellan_request_member_done(brellan_request *member, brellan_link *free_list) {
  brellan_request *head = member->head ? member->head : member;
  if (member->status && head->chain_status == 0) head->chain_status = member->status;
  if (__atomic_sub_fetch(&head->outstanding, 1u, __ATOMIC_SEQ_CST) != 0) return 0;
  brellan_request_chain_complete(head, free_list);
  return 1;
}
