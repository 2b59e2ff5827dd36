// The command ring of a pipeline and the transport object that owns it.
//
// brellan_ring is the pipeline's transport: the command ring (1 MiB of
// coherent DMA memory, 0x20000 entries {u32 value, u32 register offset from
// the BAR start}), the completion ring memory (1 MiB, every word the empty
// marker 0xFFAA55FF until the card writes it), the two DMA pipes and the
// register windows of the three card engines: the write DMA engine (queue 0,
// host memory to card) in the dma0 window, the read DMA engine (queue 1,
// card to host memory) in the dma1 window and the queue engine at
// dma0 + 0x1000.
//
// The producer and doorbell indexes are the request engine's
// (`hw.cmd_ring_index`, `hw.cmd_ring_rung`): the ring installs itself as
// the engine's command-ring hooks (brellan_ring_install), so every entry
// the engine writes lands at the producer index, and
// brellan_engine_doorbell announces them with a write of their byte count
// to the write engine's doorbell, after a barrier that makes the ring
// memory visible to the card. There is no full check: what one request may
// add is bounded by its resource maxima (the static assert below keeps the
// sum of all of them under half the ring), and the card model checks for
// overruns.
//
// Ring entries and doorbells are written under the pipeline's issue lock;
// bring-up and teardown run before and after any issue.
#pragma once

#include <cstdint>

#include "kernel/brellan/engine/brellan_engine.h"
#include "kernel/brellan/engine/brellan_resource.h"
#include "kernel/port/shim/kqor_pci.h"
#include "kernel/port/shim/kqor_sync.h"

#define BRELLAN_CMD_RING_BYTES 0x100000u
#define BRELLAN_CMD_RING_MASK 0x1FFFFu
#define BRELLAN_CRING_WORDS 0x40000u
#define BRELLAN_CRING_BYTES 0x100000u
#define BRELLAN_CRING_EMPTY 0xFFAA55FFu

// Engine windows and their registers (byte offsets in the window).
#define BRELLAN_QUEUE_ENGINE_FROM_DMA0 0x1000u
#define BRELLAN_ENG_CONTROL0 4u
#define BRELLAN_ENG_CONTROL1 260u
#define BRELLAN_ENG_DESC_LENGTH 24u
#define BRELLAN_ENG_DESC_ADDR_LOW 32u
#define BRELLAN_ENG_DESC_ADDR_HIGH 36u
#define BRELLAN_ENG_DOORBELL 280u
#define BRELLAN_ENG_CMD_BASE_LOW 288u
#define BRELLAN_ENG_CMD_BASE_HIGH 292u
#define BRELLAN_ENG_CMD_SIZE 296u
#define BRELLAN_QE_ENABLE0 16u
#define BRELLAN_QE_ENABLE1 20u
#define BRELLAN_QE_CRING_LOW 24u
#define BRELLAN_QE_CRING_HIGH 28u
#define BRELLAN_QE_CRING_SIZE 32u

#define BRELLAN_DMA_QUEUE_WRITE 0u
#define BRELLAN_DMA_QUEUE_READ 1u

static_assert(BRELLAN_CMD_RING_ENTRIES == BRELLAN_CMD_RING_MASK + 1, "ring index mask");
static_assert(BRELLAN_CMD_RING_ENTRIES * 8u == BRELLAN_CMD_RING_BYTES, "ring entry size");

struct brellan_cmd_entry {
  uint32_t value;
  uint32_t offset;  // from the BAR start
};

// One DMA pipe (0 write, 1 read); its descriptor sequence is the engine's
// hw.dma_write_seq / hw.dma_read_seq.
struct brellan_dma_pipe {
  norwyn_spinlock lock;  // "qor_dma_pipe"
  uint32_t coalesce;     // final read descriptors since the last that asked for an interrupt
};

// The register windows the transport uses (mapped pointers into the BAR).
struct brellan_ring_windows {
  volatile uint8_t *bar;           // BAR start: ring entries carry offsets from it
  volatile uint8_t *write_engine;  // dma0
  volatile uint8_t *read_engine;   // dma1
  volatile uint8_t *queue_engine;  // dma0 + 0x1000
};

struct brellan_ring {
  brellan_req_engine *e;
  kqor_pci_dev *pdev;
  brellan_ring_windows win;
  brellan_cmd_entry *cmd;  // BRELLAN_CMD_RING_ENTRIES entries
  uint64_t cmd_bus;
  uint32_t *cring;  // BRELLAN_CRING_WORDS words
  uint64_t cring_bus;
  brellan_dma_pipe pipe[2];
  bool dma_started;
  bool controller_type2;  // set at NAND channel bring-up for controller type 2
  uint64_t doorbells;     // doorbell writes
  // The completion ring service over this ring (brellan_cring_init sets
  // it, brellan_cring_destroy clears it): the dumps read its progress.
  struct brellan_cring *service;
};

// Entries one unit of each resource may put into the ring, by resource
// index, each an upper bound: a bank command up to four words (address,
// command and report words), a parameter or equalization entry one word, a
// packet command its two tag words and the command, a flush page its
// trigger, a DMA descriptor three words.
constexpr uint32_t brellan_ring_entries_per_unit(uint32_t res) {
  return res < BRELLAN_RES_BANK_PARAM  ? 4u
         : res < BRELLAN_RES_BANK_EQ   ? 1u
         : res < BRELLAN_RES_NAND_BUSY ? 1u
         : res == BRELLAN_RES_NAND_BUSY ? 0u
         : res <= BRELLAN_RES_DEPKT_CMD ? 3u
         : res == BRELLAN_RES_FLUSH_PAGES ? 1u
                                          : 3u;
}
constexpr uint32_t brellan_ring_res_max(uint32_t res) {
  return res < BRELLAN_RES_BANK_PARAM    ? BRELLAN_RES_MAX_BANK_CMD
         : res < BRELLAN_RES_BANK_EQ     ? BRELLAN_RES_MAX_BANK_PARAM
         : res < BRELLAN_RES_NAND_BUSY   ? BRELLAN_RES_MAX_BANK_EQ
         : res == BRELLAN_RES_NAND_BUSY  ? 0u
         : res == BRELLAN_RES_PKT_CMD    ? BRELLAN_RES_MAX_PKT_CMD
         : res == BRELLAN_RES_DEPKT_CMD  ? BRELLAN_RES_MAX_DEPKT_CMD
         : res == BRELLAN_RES_FLUSH_PAGES ? BRELLAN_RES_MAX_FLUSH_PAGES
                                          : BRELLAN_RES_MAX_DMA;
}
constexpr uint32_t brellan_ring_worst_case_entries() {
  uint32_t n = 0;
  for (uint32_t r = 0; r < BRELLAN_RES_COUNT; r++) n += brellan_ring_entries_per_unit(r) * brellan_ring_res_max(r);
  return n;
}
// Everything the dispatcher can admit at once, with bring-up, probe and
// quiesce writes besides it, never laps the card's fetch position.
static_assert(brellan_ring_worst_case_entries() < BRELLAN_CMD_RING_ENTRIES / 2,
              "the resource maxima let issued requests overrun the command ring");

// Allocates both rings (the completion ring filled with the empty marker)
// and initialises the pipe locks: 0 or -ENOMEM.
int brellan_ring_init(brellan_ring *ring, brellan_req_engine *e, kqor_pci_dev *pdev, const brellan_ring_windows *win);
void brellan_ring_destroy(brellan_ring *ring);
// Windows of a pipeline from its mapped dma0 and dma1 windows.
brellan_ring_windows brellan_ring_windows_of(volatile uint8_t *bar, volatile uint8_t *dma0, volatile uint8_t *dma1);
// Makes the ring the engine's command-ring hooks (entry writer, doorbell,
// DMA stop, descriptors of a DMA map); the other hooks stay as they are.
void brellan_ring_install(brellan_ring *ring);

// Offset from the BAR start of register `reg` of a window.
uint32_t brellan_ring_bar_offset(const brellan_ring *ring, const volatile uint8_t *window, uint32_t reg);
// Entry at ring index `index` (for dumps and tests).
brellan_cmd_entry brellan_ring_entry(const brellan_ring *ring, uint32_t index);
