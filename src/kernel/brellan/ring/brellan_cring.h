// The completion ring service: the card's 32-bit records in host memory,
// consumed up to the first empty slot, acknowledged in batches, with the
// interrupt mask and arm.
//
// brellan_service_completion_ring (interrupt entry or the worker's poll)
// makes one CPU the consumer (`in_service` under "qor_intr"; another caller
// counts a spurious call and answers true), holds the card's interrupt
// (queue engine word 5), ends an SEU hold-off that has passed, then reads
// records until an empty slot (0xFFAA55FF), handling each by its kind
// (bits 0-7): DMA read, packetizer and per-bank progress counters (24- or
// 23-bit), bit-flip reports, ECC validator and check-byte records, command
// and depacketizer failures, parity errors, card-level events and alarms.
// Consumed slots are reset to empty lazily, 64 behind the reader;
// acknowledges (queue engine word 10: the count, bit 31 = stay disarmed
// unless INTERRUPTS_ARMED) go once per service and every 0x1FFFF records.
// When a progress record was seen, COMPLETIONS_PENDING is set and the
// worker woken.
//
// Follow-on blocks (brellan_cring_read_block) are the words after a record
// up to the marker 0xC0FFEE, read modulo the ring across its end, marker
// included: the reader waits up to one second of ticks for the marker
// (-EAGAIN), refuses a slot holding anything else (-EIO) and steps past
// block and marker. Every unreadable block fails the channel.
//
// A bit-flip report that matches a read without a result area is dropped
// with a message. The interrupt acknowledge is queue engine word 10 only:
// writes of controller register 0x504 (the ECC correction strobe) are
// never acknowledges.
//
// Services the ring does not own come through brellan_cring_ops; a slot
// left NULL does nothing (a record for it is logged as unexpected).
#pragma once

#include <cstdint>

#include "kernel/brellan/ring/brellan_cmd_ring.h"

#define BRELLAN_CRING_MARKER 0xC0FFEEu
#define BRELLAN_CRING_CLEAN_LAG 64u
#define BRELLAN_CRING_ACK_BATCH 0x1FFFFu
#define BRELLAN_CRING_ACK_DISARM 0x80000000u
#define BRELLAN_QE_HOLD 20u   // word 5
#define BRELLAN_QE_ACK 40u    // word 10
#define BRELLAN_QE_NUDGE 100u  // word 25
#define BRELLAN_REG_INTR_MASK 0x500u
#define BRELLAN_REG_SEU_ACK 0x88u
#define BRELLAN_REG_DCM_STATUS 0x73Cu
#define BRELLAN_REG_INTR_FIFO 0x38u
#define BRELLAN_INTR_DCM 0x2000000u
#define BRELLAN_INTR_SEU 0x8000000u
#define BRELLAN_SEU_HOLDOFF_TICKS 1000u
#define BRELLAN_FAIL_MASK_LEN 60u
#define BRELLAN_PF_CAPTURE_CMD_FAILURES 23u
#define BRELLAN_PF_INTERRUPTS_ARMED 28u

// Services of neighbouring code for the completion records.
struct brellan_cring_ops {
  void *ctx;
  // Controller register read (indirect window when the card needs it);
  // NULL: a direct read.
  uint32_t (*ctrl_read)(void *ctx, uint32_t reg);
  // A bank's progress record, after its flush records were checked.
  void (*bank_progress)(void *ctx, uint32_t bank, uint32_t seq);
  // ECC check-byte record (the block after it).
  void (*ecc_checkbytes)(void *ctx, const uint32_t *words, uint32_t n);
  // Command failure mask of a record: answers nonzero when a request or
  // flush record took it.
  int (*nand_failure)(void *ctx, uint32_t record, uint32_t first_word, const uint8_t mask[BRELLAN_FAIL_MASK_LEN]);
  // Depacketizer failure: nonzero when the issue path accepted it.
  int (*depacketizer_failure)(void *ctx, uint32_t tag, const uint32_t words[4]);
  void (*system_monitor_alert)(void *ctx, uint32_t record);
  void (*power_alarm)(void *ctx, uint32_t record);
  void (*power_monitor_disarm)(void *ctx);
  void (*dump_state)(void *ctx, const char *reason);
  // Good dies of a bank in an EB's LEB map record (NULL: all).
  uint32_t (*good_dies)(void *ctx, uint16_t eb, uint32_t bank);
  // Die index of (EB, page, entry, retry step) (NULL: the entry).
  uint32_t (*die_index)(void *ctx, uint16_t eb, uint32_t page, uint32_t entry, uint32_t step);
};

// Per-pipeline state of the completion ring service.
struct brellan_cring {
  brellan_ring *ring;
  brellan_cring *master;  // pipeline 0 of the card (itself there)
  brellan_cring *next;    // the next pipeline behind the master
  brellan_cring_ops ops;
  volatile uint8_t *ctrl;  // controller window
  uint32_t banks;          // command queues, one per bank
  uint32_t dies_per_bank;
  uint32_t planes;
  uint32_t ecc_record_bytes;  // check bytes of an ECC record (layout count + 4)
  bool seu_throttle;

  uint32_t cring_next, cring_cleaned;
  uint8_t in_service;
  uint32_t spurious;
  uint32_t unacked;  // consumed since the last acknowledge
  uint32_t dma_read_done, pkt_done, bank_cmd_done[BRELLAN_MAX_BANKS];
  uint32_t rber_seen, rber_expected, rber_skew, ecc_last_chunk;
  uint64_t seu_holdoff;
  uint32_t seu_single, seu_fatal, seu_multi;  // atomic
  uint8_t cmd_fail_capture[BRELLAN_FAIL_MASK_LEN];
  norwyn_spinlock intr_lock;       // "qor_intr"
  norwyn_spinlock intr_mask_lock;  // "qor_intr_mask"
  uint64_t services, records;
};

void brellan_cring_init(brellan_cring *c, brellan_ring *ring, volatile uint8_t *ctrl, uint32_t banks,
                        uint32_t dies_per_bank, uint32_t planes);
void brellan_cring_destroy(brellan_cring *c);

bool brellan_service_completion_ring(brellan_cring *c);
// Interrupt entry of one pipeline: the ring service; nonzero when handled.
int brellan_intr_fast_ring(brellan_cring *c);
void brellan_intr_mask(brellan_cring *c, uint32_t bits);
void brellan_intr_unmask(brellan_cring *c, uint32_t bits);
void brellan_intr_arm(brellan_cring *c);
void brellan_queue_engine_hold(brellan_cring *c);
void brellan_queue_engine_release(brellan_cring *c);
// 0, -EAGAIN (no marker within a second) or -EIO (a slot that is neither
// the marker nor empty where the marker belongs).
int brellan_cring_read_block(brellan_cring *c, uint32_t *buffer, uint32_t bytes);
void brellan_card_event(brellan_cring *c, uint32_t record);
