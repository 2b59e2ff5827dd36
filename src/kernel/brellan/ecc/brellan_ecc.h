// Host decoding of the card's ECC check-byte records.
//
// When the card hands a chunk to the host instead of correcting it, the
// completion ring carries a check-byte record: a u32 header whose bits
// 0-23 are the chunk id, then the t odd syndromes S1, S3, ..., S(2t-1) of m
// bits each, packed least significant bit first as one bit stream over u32
// words. The decoder finds the error locator (tabular Berlekamp-Massey) and
// its roots (Chien search, brellan_ecc_locate.h), writes the corrected bit
// positions back to the card in correction mode 1, charges every corrected
// bit to its die (brellan_ecc_die.h), keeps the histograms, and turns an
// undecodable chunk into a retry of the read from that chunk on.
//
// brellan_ecc_decoder_init reads the engine parameters (controller registers
// 0x1100 mode, 0x1104 codeword/data bits, 0x1108 t and a second limit,
// 0x110C the field polynomial), builds the field tables and carves one work
// area; t = 0 means the card has no hardware ECC: the module parameter
// bypass_ecc is set, N and the data length are 64 and nothing is built.
// Events then never allocate. brellan_ecc_record copies a record (as the
// completion service hands it) into the record buffer and runs
// brellan_ecc_checkbytes_event.
//
// An event whose syndromes are all zero is a clean chunk: nothing is
// corrected or counted beyond the event, and only the end-of-event strobe is
// written. A locator of degree L > t, fewer than L roots, a root outside the
// shortened code (location >= N) or a position outside the chunk makes the
// chunk undecodable: nothing is written back, and the read is retried from
// the failed chunk. Write-back (mode 1): per position, the value to 0x400
// followed by three 0s to 0x504 (the correction strobe, never an interrupt
// acknowledge); at the end 0xFFFFFFFF to 0x400 and three 0s to 0x504.
//
// Concurrency: the events of one pipeline run one at a time in its
// completion service (there is one work area); the counters are read by
// others without a lock (plain loads of monotonic values).
#pragma once

#include <cstdint>

#include "kernel/brellan/ecc/brellan_ecc_die.h"
#include "kernel/brellan/ecc/brellan_ecc_locate.h"
#include "kernel/brellan/engine/brellan_engine.h"
#include "kernel/brellan/media/qor_gf.h"

#define BRELLAN_ECC_REG_MODE 0x1100u
#define BRELLAN_ECC_REG_LENGTHS 0x1104u  // bits 16-31 codeword bits N, 0-15 data bits
#define BRELLAN_ECC_REG_LIMITS 0x1108u   // bits 0-15 t, 16-31 the engine's second limit
#define BRELLAN_ECC_REG_POLY 0x110Cu
#define BRELLAN_ECC_REG_POSITION 0x400u
#define BRELLAN_ECC_REG_STROBE 0x504u
#define BRELLAN_ECC_END_OF_EVENT 0xFFFFFFFFu
#define BRELLAN_ECC_PAD_GROUP 8u
#define BRELLAN_ECC_HIST_ROWS 33u  // rows 0-31 per pad, row 32 totals
#define BRELLAN_ECC_MAX_T 255u

struct brellan_ecc_params {
  uint32_t mode;          // 1: the host writes positions back
  uint32_t poly;          // field polynomial
  uint32_t m, n;          // field degree, 2^m - 1
  uint32_t code_bits;     // N
  uint32_t data_bits;
  uint32_t t;
  uint32_t limit2;        // second limit of 0x1108 (kept for the channel code)
  uint32_t record_bytes;  // syndrome bytes of a record, a multiple of 8
};

// Services of card management; every slot may be NULL.
struct brellan_ecc_ops {
  void *ctx;
  // Controller register access (NULL: direct, at ctrl + reg).
  uint32_t (*ctrl_read)(void *ctx, uint32_t reg);
  void (*ctrl_write)(void *ctx, uint32_t reg, uint32_t value);
  // The chunk's EB had more corrections than the report threshold.
  void (*high_corrections)(void *ctx, uint16_t eb, uint32_t corrected);
};

struct brellan_ecc_stats {
  uint64_t events;           // records handled
  uint64_t corrected_bits;   // bits located and written back
  uint64_t corrected_events;
  uint64_t clean_events;     // all-zero syndromes
  uint64_t undecodable;      // retried from the chunk
  uint64_t outside_code;     // undecodable because a root lay outside the code or chunk
  uint64_t unknown_chunk;    // no read holds the chunk id
  uint64_t offset_failures;  // the chunk's address could not be reached
};

struct brellan_ecc {
  brellan_req_engine *e;
  volatile uint8_t *ctrl;  // controller window
  brellan_ecc_ops ops;
  brellan_ecc_layout layout;
  uint32_t report_threshold;  // corrections above it are reported (0: never)

  brellan_ecc_params p;
  qor_gf gf;
  // Work area: one block carved by brellan_ecc_work_layout.
  uint8_t *work;
  uint64_t work_bytes;
  brellan_ecc_locator_work loc;
  uint32_t *locator;    // t + 1, log form
  uint32_t *roots;      // t + 1: Chien scratch
  uint32_t *locations;  // t + 1
  uint32_t *positions;  // t + 1: values written back
  uint32_t *odd;        // t unpacked odd syndromes
  uint32_t *record;     // record buffer: header + record_bytes
  uint8_t die_counts[BRELLAN_ECC_DIES];

  uint32_t *histogram;  // BRELLAN_ECC_HIST_ROWS x t
  brellan_ecc_stats stats;
};

// 0 or -12 (no memory; nothing kept). The layout and threshold are set by
// the caller before or after; ctrl and ops before.
int brellan_ecc_decoder_init(brellan_ecc *d, brellan_req_engine *e, volatile uint8_t *ctrl,
                             const brellan_ecc_ops *ops);
void brellan_ecc_decoder_free(brellan_ecc *d);
// Without a block: the work area's size; with one: carves it.
uint64_t brellan_ecc_work_layout(brellan_ecc *d, uint8_t *block);
// Bytes of the record block the completion service reads (header included).
uint32_t brellan_ecc_record_block_bytes(const brellan_ecc *d);

// A record as the completion service hands it (n words, header first).
void brellan_ecc_record(brellan_ecc *d, const uint32_t *words, uint32_t n);
// Handles the record in the record buffer.
void brellan_ecc_checkbytes_event(brellan_ecc *d);

// Reported value of codeword bit b: the bit order inside each 64-bit word reversed.
static inline uint32_t brellan_ecc_report_position(uint32_t b) { return (b & ~63u) + (63u - (b & 63u)); }

// Charges k corrected bits (reported positions) of the chunk to the
// request; k = 0 marks it for retry from the chunk. Answers false when the
// request carries REQ_CHECK_HEADER, REQ_NO_RETRY_MSG or REQ_NO_RETRY.
bool brellan_ecc_apply_corrections(brellan_ecc *d, brellan_request *r, uint32_t chunk_id, uint32_t k,
                                   uint32_t *positions, uint8_t counts[BRELLAN_ECC_DIES]);

// Histogram counter: row (pad 0-31, or 32 for the totals), column k - 1.
static inline uint32_t brellan_ecc_histogram(const brellan_ecc *d, uint32_t row, uint32_t k) {
  if (!d->histogram || row >= BRELLAN_ECC_HIST_ROWS || k == 0 || k > d->p.t) return 0;
  return d->histogram[row * d->p.t + (k - 1)];
}
