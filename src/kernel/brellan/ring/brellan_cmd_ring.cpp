// The command ring and the transport object (see brellan_cmd_ring.h).
#include "kernel/brellan/ring/brellan_cmd_ring.h"

#include <atomic>
#include <cstring>

#include "kernel/brellan/ring/brellan_dma.h"
#include "kernel/port/shim/kqor_csr.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/kqor_mem.h"

namespace {

// The mask folds the producer index onto the ring, so index 0x20000 lands in slot 0 again. Nothing
// is announced to the card here; that is left to ring_doorbell.
void ring_cmd_write(void *ctx, uint32_t value, uint32_t offset) {
  auto *ring = static_cast<brellan_ring *>(ctx);
  // The engine advances its producer index after this hook.
  brellan_cmd_entry *slot = &ring->cmd[ring->e->hw.cmd_ring_index & BRELLAN_CMD_RING_MASK];
  slot->value = value;
  slot->offset = offset;
}

// The register takes a byte count and not an index: three new entries are announced as 24.
void ring_doorbell(void *ctx, uint32_t first, uint32_t bytes) {
  auto *ring = static_cast<brellan_ring *>(ctx);
  (void)first;
  // The card reads the entries through DMA once it sees the doorbell.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  kqor_csr_write(bytes, ring->win.write_engine + BRELLAN_ENG_DOORBELL);
  ring->doorbells++;
}

void ring_dma_stop(void *ctx) { brellan_dma_stop(static_cast<brellan_ring *>(ctx)); }

// Adapts the engine's hook to the cursor interface: the cursor lives for this one call, and the
// mapping result goes straight back to the engine.
int ring_map_request_dma(void *ctx, brellan_request *request, kqor_dma_map *map, uint32_t bytes) {
  auto *ring = static_cast<brellan_ring *>(ctx);
  brellan_dma_map_state cursor;
  // I/O control buffers (EB openers, footers, index records) go to the card.
  brellan_dma_cursor_open(&cursor, ring, request, map, BRELLAN_DMA_QUEUE_WRITE);
  return brellan_map_request_dma(&cursor, bytes);
}

}  // namespace

// The queue window is derived from dma0, so a null dma0 must stay null here and not turn into the
// address 0x1000.
brellan_ring_windows brellan_ring_windows_of(volatile uint8_t *bar, volatile uint8_t *dma0, volatile uint8_t *dma1) {
  brellan_ring_windows w;
  w.bar = bar;
  w.write_engine = dma0;
  w.read_engine = dma1;
  w.queue_engine = dma0 ? dma0 + BRELLAN_QUEUE_ENGINE_FROM_DMA0 : nullptr;
  return w;
}

// Must not be called on a ring that still owns memory, because the zeroing would lose its
// pointers. The same zeroing lets a failed allocation share the normal teardown, which frees only
// non-null rings and needs e, pdev and the pipes already set. Hooks are left to
// brellan_ring_install.
int brellan_ring_init(brellan_ring *ring, brellan_req_engine *e, kqor_pci_dev *pdev, const brellan_ring_windows *win) {
  std::memset(ring, 0, sizeof *ring);
  ring->e = e;
  ring->pdev = pdev;
  ring->win = *win;
  for (auto &p : ring->pipe) brellan_dma_pipe_init(&p);
  ring->cmd = static_cast<brellan_cmd_entry *>(kqor_dma_alloc_coherent(pdev, BRELLAN_CMD_RING_BYTES, &ring->cmd_bus));
  ring->cring = static_cast<uint32_t *>(kqor_dma_alloc_coherent(pdev, BRELLAN_CRING_BYTES, &ring->cring_bus));
  if (!ring->cmd || !ring->cring) {
    brellan_ring_destroy(ring);
    return -12;
  }
  std::memset(ring->cmd, 0, BRELLAN_CMD_RING_BYTES);
  // Filled word by word because the marker's bytes differ, which memset cannot write.
  for (uint32_t i = 0; i < BRELLAN_CRING_WORDS; i++) ring->cring[i] = BRELLAN_CRING_EMPTY;
  return 0;
}

// A non-null e marks the ring as initialised, so a second call returns at once.
void brellan_ring_destroy(brellan_ring *ring) {
  if (!ring->e) return;
  // DMA has to stop before the rings are freed, since the card accesses this memory.
  if (ring->dma_started) brellan_dma_stop(ring);
  if (ring->cmd) kqor_dma_free_coherent(ring->pdev, BRELLAN_CMD_RING_BYTES, ring->cmd, &ring->cmd_bus);
  if (ring->cring) kqor_dma_free_coherent(ring->pdev, BRELLAN_CRING_BYTES, ring->cring, &ring->cring_bus);
  ring->cmd = nullptr;
  ring->cring = nullptr;
  for (auto &p : ring->pipe) brellan_dma_pipe_destroy(&p);
  // Hooks are cleared only while they still point at this ring; those of another ring installed on
  // the same engine stay.
  if (ring->e && ring->e->hooks.ring_ctx == ring) {
    ring->e->hooks.ring_ctx = nullptr;
    ring->e->hooks.cmd_write = nullptr;
    ring->e->hooks.doorbell = nullptr;
    ring->e->hooks.dma_stop = nullptr;
    ring->e->hooks.map_request_dma = nullptr;
  }
  ring->e = nullptr;
}

// Needs an initialised ring, as it goes through ring->e. The engine keeps the raw pointer, so the
// ring must not move or go away before brellan_ring_destroy clears the hooks.
void brellan_ring_install(brellan_ring *ring) {
  brellan_req_hooks *h = &ring->e->hooks;
  h->ring_ctx = ring;
  h->cmd_write = ring_cmd_write;
  h->doorbell = ring_doorbell;
  h->dma_stop = ring_dma_stop;
  h->map_request_dma = ring_map_request_dma;
}

// The window must lie in the same mapping as the BAR start: one 0x2000 bytes above it with reg 280
// gives 0x2118.
uint32_t brellan_ring_bar_offset(const brellan_ring *ring, const volatile uint8_t *window, uint32_t reg) {
  return uint32_t(window - ring->win.bar) + reg;
}

// Returns a copy, and the mask lets a producer index past the ring's end be passed as it is.
brellan_cmd_entry brellan_ring_entry(const brellan_ring *ring, uint32_t index) {
  return ring->cmd[index & BRELLAN_CMD_RING_MASK];
}
