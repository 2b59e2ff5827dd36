// The packet-stream reader: replays an EB from the index its footer
// describes instead of reading its packets, and falls back to the
// entry-by-entry scan where the footer cannot be used.
//
// Contract:
// - The EB footer (opcode 0x85 at the EB's footer position: opener area +
//   data units x unit size) names up to 32 chains of index chunks; each
//   chunk is read as a stream of 0xA0 packets from address
//   QOR_STREAM_INDEX_ADDR, holds index entries and names the next chunk of
//   its chain. The chains are read in parallel, each chunk issuing the
//   next one of its chain from its completion.
// - qor_rescan_read_packet_stream walks the log order from `start_eb`
//   (65535: nothing, 0) through the EB of `stop` (read whole; EB 65535 =
//   to the end). Per EB: a footer that is missing, marked unusable or
//   malformed, or chunk reads ending in -EAGAIN, -ENOENT or -EINVAL (a
//   chunk that was never read or carries another index fails its own-index
//   check with -EINVAL) make the EB be scanned entry by entry within the
//   EB instead; other read errors end the walk. Entries of the index are
//   dispatched in chunk and entry order: data runs and the run-recorded
//   system ranges (VSU, PPS, VBM) go to the scan's run recorder when the
//   matching callback is set; notes and records are read from the media
//   and handed to their callbacks; checkpoint and format kinds are not
//   replayed; any other kind is -EINVAL. Runs are cut at the footer
//   position and around the EB's discard window.
// - qor_stream_reader_read_done records the first failed read's status and
//   issues nothing more for its chain; a good read issues the next chunk
//   of its chain; either way it counts its own read down. It runs in the
//   source's completion context and touches only the reader's counter,
//   first error and the next issue, under the reader's lock.
// - The chunk reads of an EB are waited for at most
//   qor_stream_read_limit_us (0: without a limit). A read still in flight
//   then makes the EB be scanned entry by entry (an error message names
//   it); the reader is abandoned to its reads: it issues nothing more, and
//   the last of them to complete frees it with its buffers, so a read the
//   card completes late lands in live memory. One that never completes
//   (until the channel fails its requests) keeps the reader. The
//   synchronous reads (the footer, the notes, the entry-by-entry scan) wait
//   on the channel's own wait.
#pragma once

#include <cstdint>

#include "kernel/port/shim/kqor_sync.h"

struct qor_log_scan;

#define QOR_STREAM_INDEX_ADDR 0xffffffffff7a00ull
#define QOR_STREAM_INDEX_OPCODE 0xA0u
#define QOR_STREAM_FOOTER_BYTES 10016u
#define QOR_STREAM_MAX_CHAINS 32u
#define QOR_STREAM_POSITION_KIND 0x8Cu
// Longest wait for an EB's index chunk reads (microseconds): well inside
// the pipeline watchdog's soft limit, far beyond a healthy card's reads.
#define QOR_STREAM_READ_LIMIT_US 20000000ull
extern uint64_t qor_stream_read_limit_us;

// Reads of the footer road.
struct qor_stream_source {
  // Synchronous read of `len` bytes at (eb, offset); `flags` the read option.
  int (*read)(void *ctx, uint16_t eb, uint32_t offset, void *buf, uint32_t len, uint32_t flags);
  // Asynchronous read of `units` packets at (eb, offset) whose headers must
  // carry `opcode` and addresses from `addr` up; their payloads (one
  // sector each) land one after the other in buf. 0 when started (done is
  // then called exactly once, from any context, possibly before return), or
  // a negative error (done is never called).
  int (*read_packets)(void *ctx, uint16_t eb, uint32_t offset, uint32_t units, uint64_t addr, uint8_t opcode,
                      void *buf, void (*done)(void *cookie, int result), void *cookie);
  void *ctx;
};

// EB footer fields (little-endian on media).
#define QOR_EBF_OFF_FLAGS 12u
#define QOR_EBF_OFF_CHUNKS 18u
#define QOR_EBF_OFF_UNITS 20u
#define QOR_EBF_OFF_CHAINS 22u
#define QOR_EBF_OFF_HEADS 24u
#define QOR_EBF_FLAG_UNUSABLE 0x1u
// Index chunk fields.
#define QOR_EBI_OFF_ENTRIES 12u
#define QOR_EBI_OFF_UNIT_BYTES 16u
#define QOR_EBI_OFF_NEXT 24u
#define QOR_EBI_OFF_OWN_INDEX 32u
#define QOR_EBI_OFF_FIRST_ENTRY 40u

// Index chunk descriptor: chunk index, units to read, byte offset in the EB.
static inline uint16_t qor_ebi_desc_index(uint64_t d) { return (uint16_t)d; }
static inline uint16_t qor_ebi_desc_units(uint64_t d) { return (uint16_t)(d >> 16); }
static inline uint32_t qor_ebi_desc_offset(uint64_t d) { return (uint32_t)(d >> 32); }

struct qor_stream_slot {
  uint8_t *buf;
  uint32_t bytes;
  uint64_t desc; // the read in flight or done in this slot
  struct qor_stream_reader *reader;
};

struct qor_stream_reader {
  const struct qor_stream_source *src;
  uint8_t *footer;        // QOR_STREAM_FOOTER_BYTES
  int32_t first_error;
  uint32_t footer_pos;
  uint16_t eb;
  uint16_t slots;         // capacity
  uint32_t chunk_bytes;
  uint16_t chunk_count;   // of the current footer
  uint16_t units_per_chunk;
  uint32_t in_flight;     // "hh": reads in flight above the idle value 1
  uint32_t abandoned;     // "hh": the waiter gave up; the last read frees
  norwyn_spinlock lock;   // "hh"
  norwyn_condvar cv;
  struct qor_stream_slot *slot;
  uint32_t sector_size;
};

// Grows the reader (created on first use) to `slots` slots of at least
// `chunk_bytes` bytes each, all zeroed. 0 or -ENOMEM.
int qor_stream_reader_reserve(struct qor_stream_reader **reader, uint16_t slots, uint32_t chunk_bytes);
void qor_stream_reader_free(struct qor_stream_reader *reader);
int qor_stream_reader_issue(struct qor_stream_reader *reader, uint64_t desc);
void qor_stream_reader_read_done(void *cookie, int result);
// Dispatches one index run of `units` units of `kind` at `position`.
int qor_stream_dispatch_entry(struct qor_log_scan *scan, uint64_t position, uint32_t kind, uint64_t addr,
                              uint32_t units);
// read_option: non-zero adds the pipeline's read flag for the footer reads.
int qor_rescan_read_packet_stream(struct qor_log_scan *scan, uint16_t start_eb, uint64_t stop, uint32_t read_option);
