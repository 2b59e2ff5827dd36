// DMA pipes (see brellan_dma.h).
#include "kernel/brellan/ring/brellan_dma.h"

#include "kernel/port/shim/kqor_config.h"
#include "kernel/port/shim/kqor_csr.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/kqor_time.h"

// Turns a request's scatter-gather list into descriptors on the command ring, and programs, starts
// and stops the engines that consume them. A caller opens a cursor on a ring, advances it with
// skips and mapping calls, then has the cursor's totals compared with the request's length. The
// cursor carries the position between calls, while the descriptor sequences live in the engine and
// the coalescing counter in the ring's pipe for that queue.
#define BRELLAN_DATA_KIND_CHECK_READ 6u
#define BRELLAN_DESC_INTERRUPT 0x80000000u
// The largest multiple of 8 that leaves bit 31 of the length entry free for the interrupt flag.
#define BRELLAN_DESC_MAX_BYTES 0x7FFFFFF8u
#define BRELLAN_ENG_START 0xF903u
#define BRELLAN_ENG_STOP 0xFA02u
#define BRELLAN_ENG_RESET 0x800000u
#define BRELLAN_ENG_POLLS 10u
#define BRELLAN_ENG_POLL_MS 10u
#define BRELLAN_COALESCE_FINAL_READS 4u

namespace {

uint32_t *queue_seq(brellan_req_engine *e, uint32_t queue) {
  return queue == BRELLAN_DMA_QUEUE_READ ? &e->hw.dma_read_seq : &e->hw.dma_write_seq;
}

// Charges `n` of resource `res` to the request: above its maximum the
// channel fails quietly, and the use is counted in every case.
void charge(brellan_req_engine *e, brellan_request *r, uint32_t res, uint32_t n) {
  // With a maximum of 2, the third unit finds 2+1 > 2 and fails the channel. The count still
  // becomes 3, so later charges of that resource trip here as well.
  if (r->used[res] + n > r->need[res]) {
    kqor_print(KQOR_ERR_PREFIX "%s: Request %p used too many resources %u+%u of type %s used, %u max\n",
               brellan_engine_name(e), static_cast<void *>(r), r->used[res], n, brellan_res_name(res),
               r->need[res]);
    if (e->hooks.fail_channel) e->hooks.fail_channel(e->hooks.ctx, 1);
  }
  r->used[res] += n;
}

// Keeps four counts in step with the ring: the request's resource use, the cursor's bytes and
// descriptors, and the engine's sequence. Mapping must queue through here and not call
// brellan_ring_add_dma_descriptor directly.
void queue_descriptor(brellan_dma_map_state *c, uint64_t bus, uint32_t length, int interrupt) {
  brellan_req_engine *e = c->ring->e;
  charge(e, c->request, c->queue == BRELLAN_DMA_QUEUE_READ ? BRELLAN_RES_DMA_READ : BRELLAN_RES_DMA_WRITE, 1);
  brellan_ring_add_dma_descriptor(c->ring, bus, length, c->queue, interrupt);
  c->mapped += length;
  c->descriptors++;
  // The sequence wraps in 24 bits, so 0xFFFFFF is followed by 0.
  uint32_t *seq = queue_seq(e, c->queue);
  *seq = (*seq + 1) & 0xFFFFFFu;
}

// Walks what a mapping of `bytes` would use and answers 0 or -EINVAL for
// the first vector the card must not get (or a list that is too short).
int check_vectors(const brellan_dma_map_state *c, uint64_t bytes) {
  const kqor_sgl_vec *vec = c->vec;
  // The walk uses copies of the segment and offset, so the cursor still stands at its old position
  // when the real mapping begins.
  kqor_dma_segment seg = c->seg;
  uint32_t consumed = c->consumed;
  uint64_t want = bytes;
  while (want && vec) {
    uint64_t addr = seg.bus_address + consumed;
    uint32_t len = seg.length - consumed;
    if (len == 0 || seg.bus_address == 0) {
      kqor_print(KQOR_ERR_PREFIX "BAD SGL: state->cur_ptr = %p\n", static_cast<const void *>(vec));
      if (c->request->sgl) kqor_sgl_dump(c->request->sgl, c->map, "bad", 0);
      brellan_request_dump(c->request, "bad dma: ");
      return -22;
    }
    if (addr % 8 || len % 8) {
      kqor_print(KQOR_ERR_PREFIX "Unaligned DMA addr 0x%llx len %x\n", static_cast<unsigned long long>(addr), len);
      brellan_request_dump(c->request, "unaligned ");
      if (c->request->sgl) kqor_sgl_dump(c->request->sgl, c->map, "bad sgl", 0);
      kqor_dump_stack();
      return -22;
    }
    // The request ends inside this vector. Vectors after it are not looked at until a later call
    // reaches them.
    if (len > want) return 0;
    want -= len;
    vec = kqor_dma_map_next(c->map, vec, &seg);
    consumed = 0;
  }
  if (want) {
    kqor_print(KQOR_ERR_PREFIX "%s: Request %p maps %llu bytes more than its list holds\n",
               brellan_engine_name(c->ring->e), static_cast<void *>(c->request),
               static_cast<unsigned long long>(want));
    return -22;
  }
  return 0;
}

// Two addresses lie in the same 4 GiB window when their upper 32 bits agree.
bool same_4g(uint64_t a, uint64_t b) { return (a >> 32) == (b >> 32); }

}  // namespace

void brellan_dma_pipe_init(brellan_dma_pipe *pipe) {
  norwyn_init_spin(&pipe->lock, "qor_dma_pipe");
  pipe->coalesce = 0;
}

void brellan_dma_pipe_destroy(brellan_dma_pipe *pipe) { norwyn_destroy_spin(&pipe->lock); }

void brellan_ring_add_dma_descriptor(brellan_ring *ring, uint64_t bus, uint32_t length, uint32_t queue,
                                     int interrupt) {
  const volatile uint8_t *w = queue == BRELLAN_DMA_QUEUE_READ ? ring->win.read_engine : ring->win.write_engine;
  brellan_req_engine *e = ring->e;
  brellan_engine_cmd_write(e, length | (interrupt ? BRELLAN_DESC_INTERRUPT : 0u),
                           brellan_ring_bar_offset(ring, w, BRELLAN_ENG_DESC_LENGTH));
  brellan_engine_cmd_write(e, uint32_t(bus), brellan_ring_bar_offset(ring, w, BRELLAN_ENG_DESC_ADDR_LOW));
  brellan_engine_cmd_write(e, uint32_t(bus >> 32), brellan_ring_bar_offset(ring, w, BRELLAN_ENG_DESC_ADDR_HIGH));
}

void brellan_dma_cursor_open(brellan_dma_map_state *c, brellan_ring *ring, brellan_request *request,
                             const kqor_dma_map *map, uint32_t queue) {
  c->ring = ring;
  c->request = request;
  // Recorded from the argument before the fallback to the request's map, because only a walk of
  // the request's own list is held to the request's length.
  c->own_list = map == nullptr;
  c->map = map ? map : request->dma_map;
  c->seg = {0, 0};
  // Without a map the cursor starts exhausted: a skip does nothing, and mapping a nonzero count
  // fails as a list that is too short.
  c->vec = c->map ? kqor_dma_map_first(c->map, &c->seg) : nullptr;
  c->consumed = 0;
  c->queue = queue & 1;
  c->pipe = &ring->pipe[c->queue];
  c->mapped = 0;
  c->skipped = 0;
  c->descriptors = 0;
}

void brellan_dma_cursor_skip(brellan_dma_map_state *c, uint64_t bytes) {
  while (bytes && c->vec) {
    // A skip that ends exactly at the vector's end moves on to the next vector. With 4096 bytes
    // and 512 consumed, skipping 3584 leaves the cursor at offset 0 of the following one; staying
    // put would leave a zero length that check_vectors rejects. Skipping past the list stops at
    // its end and counts only the bytes that were there.
    uint32_t left = c->seg.length - c->consumed;
    if (bytes < left) {
      c->consumed += uint32_t(bytes);
      c->skipped += int64_t(bytes);
      break;
    }
    bytes -= left;
    c->skipped += left;
    c->vec = kqor_dma_map_next(c->map, c->vec, &c->seg);
    c->consumed = 0;
  }
}

int brellan_map_request_dma(brellan_dma_map_state *c, uint64_t bytes) {
  brellan_request *r = c->request;
  brellan_req_engine *e = c->ring->e;
  // Zero bytes skip the check and queue nothing, but the request still records the queue's current
  // sequence below.
  if (bytes) {
    int rc = check_vectors(c, bytes);
    if (rc) {
      r->flags |= REQ_FAILED;
      r->status = rc;
      return rc;
    }
  }
  uint64_t start = 0;
  uint32_t length = 0;
  bool pending = false;
  uint64_t want = bytes;
  while (want && c->vec) {
    uint64_t addr = c->seg.bus_address + c->consumed;
    uint32_t len = c->seg.length - c->consumed;
    bool inside = len > want;
    uint32_t take = inside ? uint32_t(want) : len;
    // Vectors at 0x1000 and 0x2000 of 0x1000 bytes each become one descriptor of 0x2000. A vector
    // at 0x100000000 following one that ends at 0xFFFFFFFF starts a new descriptor, since the byte
    // before it has a different upper half.
    if (pending && start + length == addr && same_4g(addr - 1, addr) &&
        uint64_t(length) + take <= BRELLAN_DESC_MAX_BYTES) {
      length += take;
    } else {
      // Only the last descriptor of a call can carry an interrupt, so the earlier ones go out
      // without it as soon as a vector cannot be merged.
      if (pending) queue_descriptor(c, start, length, 0);
      start = addr;
      length = take;
      pending = true;
    }
    want -= take;
    if (inside) {
      c->consumed += take;
      break;
    }
    c->vec = kqor_dma_map_next(c->map, c->vec, &c->seg);
    c->consumed = 0;
  }
  if (pending) {
    int interrupt = 0;
    // A null vector means the list is used up. A call that stops earlier asks for no interrupt,
    // because more descriptors may follow on this cursor.
    if (c->queue == BRELLAN_DMA_QUEUE_READ && !c->vec) {
      const brellan_request *head = r->head ? r->head : r;
      // With the old scheduler and unissued members left in the chain, four calls raise the
      // counter from 0 to 4 without an interrupt, and the next one that exhausts the list asks for
      // it and resets the counter.
      interrupt = use_new_io_sched || head->unissued == 0 || c->pipe->coalesce >= BRELLAN_COALESCE_FINAL_READS;
    }
    if (interrupt) c->pipe->coalesce = 0;
    else c->pipe->coalesce++;
    queue_descriptor(c, start, length, interrupt);
  }
  // Taken after the last descriptor was queued, so the worker can treat the read's DMA as finished
  // once the completed count reaches this value.
  if (c->queue == BRELLAN_DMA_QUEUE_READ) r->dma_read_last = e->hw.dma_read_seq;
  else r->dma_write_last = e->hw.dma_write_seq;
  return 0;
}

int brellan_check_request_transfer(brellan_dma_map_state *c) {
  brellan_request *r = c->request;
  brellan_req_engine *e = c->ring->e;
  // Skipped bytes count as accounted for: a length of 4096 is met by 3584 mapped and 512 skipped.
  if (!c->own_list || c->mapped + c->skipped == int64_t(r->length)) return 0;
  if (r->data_kind == BRELLAN_DATA_KIND_CHECK_READ || brellan_engine_channel_bad(e)) return 0;
  kqor_print(KQOR_ERR_PREFIX "%s: Mismatch in request transferred versus size: sent: %lld size: %u\n",
             norwyn_request_get_bus_name(r), static_cast<long long>(c->mapped), r->length);
  r->flags |= REQ_FAILED;
  r->status = -5;
  // If no descriptor went out, the card's streams are still in step and failing the request alone
  // is enough.
  if (c->descriptors && e->hooks.fail_channel) e->hooks.fail_channel(e->hooks.ctx, 0);
  return -5;
}

void brellan_dma_start(brellan_ring *ring) {
  // Sequences and coalescing counters restart from zero together, before any engine can run.
  for (auto &p : ring->pipe) p.coalesce = 0;
  ring->e->hw.dma_write_seq = 0;
  ring->e->hw.dma_read_seq = 0;
  volatile uint8_t *w = ring->win.write_engine, *rd = ring->win.read_engine, *q = ring->win.queue_engine;
  // Ring addresses and sizes are written before the control words, since an engine that has been
  // started may use them at once.
  kqor_csr_write(uint32_t(ring->cmd_bus), w + BRELLAN_ENG_CMD_BASE_LOW);
  kqor_csr_write(uint32_t(ring->cmd_bus >> 32), w + BRELLAN_ENG_CMD_BASE_HIGH);
  kqor_csr_write(BRELLAN_CMD_RING_BYTES, w + BRELLAN_ENG_CMD_SIZE);
  kqor_csr_write(uint32_t(ring->cring_bus), q + BRELLAN_QE_CRING_LOW);
  kqor_csr_write(uint32_t(ring->cring_bus >> 32), q + BRELLAN_QE_CRING_HIGH);
  kqor_csr_write(BRELLAN_CRING_BYTES, q + BRELLAN_QE_CRING_SIZE);
  kqor_csr_write(BRELLAN_ENG_START, w + BRELLAN_ENG_CONTROL0);
  kqor_csr_write(BRELLAN_ENG_START, w + BRELLAN_ENG_CONTROL1);
  kqor_csr_write(BRELLAN_ENG_START, rd + BRELLAN_ENG_CONTROL0);
  kqor_csr_write(1, q + BRELLAN_QE_ENABLE0);
  kqor_csr_write(1, q + BRELLAN_QE_ENABLE1);
  ring->dma_started = true;
}

void brellan_dma_stop(brellan_ring *ring) {
  // Makes a repeated stop, or a shutdown after a stop, harmless.
  if (!ring->dma_started) return;
  volatile uint8_t *controls[3] = {ring->win.write_engine + BRELLAN_ENG_CONTROL0,
                                   ring->win.write_engine + BRELLAN_ENG_CONTROL1,
                                   ring->win.read_engine + BRELLAN_ENG_CONTROL0};
  for (volatile uint8_t *ctl : controls) {
    // Type 2 controllers skip the stop and reset handshakes and only get the control word cleared.
    if (!ring->controller_type2) {
      kqor_csr_write(BRELLAN_ENG_STOP, ctl);
      // Each wait gives up after 10 polls of 10 ms. With two waits on three channels a stop can
      // take about 600 ms when the card does not answer.
      for (uint32_t i = 0; i < BRELLAN_ENG_POLLS; i++) {
        // After the shift, the mask 6 tests bits 9 and 10 of the control word.
        if (((kqor_csr_read_direct(ctl) >> 8) & 6u) == 0) break;
        kqor_msleep(BRELLAN_ENG_POLL_MS);
      }
      kqor_csr_write(BRELLAN_ENG_RESET, ctl);
      for (uint32_t i = 0; i < BRELLAN_ENG_POLLS; i++) {
        if ((kqor_csr_read_direct(ctl) & BRELLAN_ENG_RESET) == 0) break;
        kqor_msleep(BRELLAN_ENG_POLL_MS);
      }
    }
    kqor_csr_write(0, ctl);
  }
  kqor_csr_write(1, ring->win.queue_engine + BRELLAN_QE_ENABLE1);
  kqor_csr_write(0, ring->win.queue_engine + BRELLAN_QE_ENABLE0);
  ring->dma_started = false;
}

void brellan_dma_shutdown(brellan_ring *ring) { brellan_dma_stop(ring); }
