// Flush records: durability of the card's write buffer.
//
// Appended data fills pages of the current append EB. A ring of 128 flush
// records follows the pages: the open record is the page being filled;
// when the page is full (or must be made durable early, by padding) the
// record is sealed, then issued as a flush command on the page's bank, and
// done when that bank reports the command complete. Indices run modulo 128
// in the order done <= issued <= sealed <= open; the ring is full when
// done == open + 1. A full ring is never overwritten: opening answers -28
// and the caller fails the channel. A record's resources are given back
// exactly once (`put`).
//
// Deadlines: a partly filled page is flushed by 100,000 us (urgency 0) or
// 2,000 us (urgency 1) after the issue of the append that left it so, or at
// once (urgency 2: a read of data still in the page). The card's power-cut
// flush suppresses the relaxed deadline that advancing arms.
#pragma once

#include <cstdint>

#include "kernel/brellan/engine/brellan_request.h"

struct brellan_req_geometry;

#define BRELLAN_FLUSH_RECORDS 128u
#define BRELLAN_FLUSH_RELAXED_US 100000u
#define BRELLAN_FLUSH_NORMAL_US 2000u
#define BRELLAN_FLUSH_IDLE_TIMEOUT_US 1000000u
#define BRELLAN_CMD_RING_ENTRIES 131072u
#define BRELLAN_FLUSH_TRIGGER_VALUE 55u
#define BRELLAN_FLUSH_TRIGGER_REG 0xD0Cu
#define BRELLAN_PKT_CMD_REG 0x300u

struct brellan_flush_record {
  uint16_t eb;
  uint16_t phys_page;
  uint16_t page;
  uint32_t page_len;
  uint32_t page_start;
  uint8_t has_failures;
  uint8_t done;
  uint8_t put;
  uint16_t bank;
  uint32_t cmd_seq;
  uint32_t page_len2;
  uint32_t seq;
  uint64_t issue_time;
  uint8_t fail_mask[BRELLAN_FAIL_MASK_BYTES];
  uint32_t charged[BRELLAN_RES_COUNT];
  uint32_t used[BRELLAN_RES_COUNT];
  uint8_t mark;
  // Data of a request that does not wait for this record (an untracked
  // append or page program) lies in the page: it may have completed
  // before the page was programmed.
  uint8_t early_data;
};

// Append position: byte offset in the EB's data space and the EB.
struct brellan_append_pos {
  uint16_t eb;
  uint32_t pos;
};

// NAND parameters a record takes over from the append that opens it, and
// gives back when it is put: what the channel's page program queues on
// the page's bank, that is per plane the multi-plane triple (3), and the
// program's plane lengths, row cycles and chip masks (5 for one plane, 10
// for two). A charge below it fails the channel on every page.
uint32_t brellan_flush_param_cost(const brellan_req_geometry *geo);

// Opens a record for the page at {eb, page} (addr = EB << 32 | page):
// 0, or -28 for no EB or a full ring (nothing is overwritten).
int brellan_flush_record_open(brellan_req_engine *e, brellan_request *request, uint64_t addr);
// Advances an append position by n bytes, opening, sealing and issuing
// records at page boundaries; 0 or the error of an opening.
int brellan_flush_advance(brellan_req_engine *e, brellan_append_pos *pos, brellan_request *request, uint32_t n);
void brellan_flush_record_issue(brellan_req_engine *e);
void brellan_flush_issue_sealed(brellan_req_engine *e);
// Pads the open record's page to its end (seals and issues it).
void brellan_flush_record_pad_page(brellan_req_engine *e, brellan_request *request);
// Whether a failed page lost more than one die in some row of dies
// (`dies_per_row` of the geometry, one parity pad each), which the parity
// cannot rebuild. A failure the parity covers leaves the appends in the
// page good; one it cannot cover fails the flush-tracked ones (-5) like
// the page programs, and when the page also held data of requests that
// did not wait for it (`early_data`: completed as durable already) the
// loss is logged and the channel failed, never left silent.
bool brellan_flush_failure_unrecoverable(const brellan_req_engine *e, const brellan_flush_record *rec);
// A bank's command completion sequence from the completion ring.
void brellan_flush_bank_complete(brellan_req_engine *e, uint32_t bank, uint32_t seq);
void brellan_flush_arm_deadline(brellan_req_engine *e, brellan_request *request);
// Microseconds until the service routine must look again.
uint64_t brellan_flush_timeout(brellan_req_engine *e, uint64_t now);
bool brellan_flush_idle(brellan_req_engine *e);
// Records that are open but not sealed (0 or 1) and sealed but not issued.
bool brellan_flush_has_open(brellan_req_engine *e);
void brellan_drain_pipeline(brellan_req_engine *e);
// Current append point: u32 byte offset, then u16 EB (0xFFFF: none).
struct brellan_append_point {
  uint32_t offset;
  uint16_t eb;
};
void brellan_get_append_point(brellan_req_engine *e, brellan_append_point *out);
void brellan_set_append_point(brellan_req_engine *e, uint64_t addr);
// Command-ring entries of padding `pad` bytes: 0, 1 or 2 values written
// to out[] (S = sector bytes).
uint32_t brellan_flush_pad_entries(uint32_t pad, uint32_t sector_bytes, uint32_t out[2]);
