// The log file reader: a cursor over the entries of a data log, EB by EB
// along the log order, used to walk entries, copy records out, find the
// checkpoint start and classify how the log ends.
//
// Contract:
// - Pages come from a page source (a table of functions), so the reader
//   walks hand-built EB images and the real pipeline alike. Reads are
//   asynchronous: the page under the cursor and the three after it in the
//   EB are kept in flight, so walking overlaps reading. A source that can
//   read a run of pages at once (read_pages) is asked for up to
//   QOR_LOG_FILE_RUN_PAGES pages from the one the cursor needs to the EB's
//   end in one read; a run that fails is read again page by page, so every
//   page still gets its own result (a torn or erased page is judged as
//   before). A reader belongs to one thread; only read completions touch a
//   buffer's status, under its lock, with a signal.
// - Within an EB entries are read forwards from the end of the opener area;
//   the direction says which EB follows: forward along the log order,
//   backward against it. The stop count bounds the EB changes.
// - Every EB must start with an opener (0x84 at the ECC chunk offset);
//   0xFF ends the written part of an EB; 0xF3, 0xF7 and 0x00 pad to the end
//   of the unit or the page (0xF3 is the power-cut flush pattern and is
//   counted in `powercut_pads`; 0x00 is the card's fill of a page flushed
//   before it was full). With `skip_discard` set, entries inside a
//   LEB's discard window (a partial atomic write) are stepped over.
// - Read errors: an unreadable page is the end of the log only when it is
//   the last written page of the tail EB (every page after it in the EB
//   reads erased, or there is none): that is a page torn by power loss,
//   and `torn_tail` is set; an entry that runs into that page is not
//   reported. Unless the reader is `strict`, an unreadable page also ends
//   its EB's written part where a failed checkpoint left it: in an EB that
//   held only checkpoint metadata records before it; in an EB of which
//   nothing can be read when the EB before it ends with a checkpoint start
//   (its first metadata EB); at the last written page of an EB followed in
//   log order by an EB holding no entry (the start record's page, the
//   append point having moved on); at the last written page of an EB that
//   a pass-over note later in the log names with the EB's sequence
//   (qor_pass_note.h: an earlier attach passed over it). Every page passed
//   over is kept in its EB's LEB record, with the note naming it when one
//   was found. Any other read error is counted, returned, and every later
//   qor_log_get_next_entry answers -EIO.
#pragma once

#include <cstdint>

#include "kernel/log/entry/qor_log_entry.h"
#include "kernel/port/shim/kqor_sync.h"

struct qor_log_lebs;

#define QOR_LOG_FILE_FORWARD 0u
#define QOR_LOG_FILE_BACKWARD 1u
#define QOR_LOG_FILE_UNLIMITED 0xFFFFFFFFu
#define QOR_LOG_POS_NONE 0x0000FFFF00000000ull // EB 65535
#define QOR_LOG_FILE_FROM_END ~0ull            // begin: no start position
#define QOR_LOG_ZERO_FILL 0x00u                // the card's fill of a flushed page

struct qor_log_page_source {
  // Starts reading page `page` of EB `eb` (page_bytes bytes) into `buffer`
  // and calls done(cookie, result) when the read has finished, from any
  // context and possibly before returning. 0 when started; a negative
  // error (no request to be had) means done is never called.
  int (*start_read)(void *ctx, uint16_t eb, uint32_t page, void *buffer, void (*done)(void *cookie, int result),
                    void *cookie);
  // Pages of the EB that may hold data.
  uint32_t (*pages_in_eb)(void *ctx, uint16_t eb);
  void *ctx;
  uint32_t page_bytes;
  // Optional (may be NULL): reads `count` consecutive pages of EB `eb` from
  // `first_page` into `buffer` (count x page_bytes bytes) before returning.
  // 0, or a negative error when any of them could not be read.
  int (*read_pages)(void *ctx, uint16_t eb, uint32_t first_page, uint32_t count, void *buffer);
};

// Pages one run read covers at most.
#define QOR_LOG_FILE_RUN_PAGES 32u

// Pages kept in flight: the one under the cursor and the three after it.
#define QOR_LOG_FILE_BUFFERS 4
#define QOR_LOG_BUF_IDLE (-1)
#define QOR_LOG_BUF_READING (-2)

struct qor_log_file_buffer {
  uint8_t *data;
  uint16_t eb;          // 65535: empty
  uint32_t page;
  int32_t status;       // idle, reading, or the read's result
  uint32_t ready;
  norwyn_spinlock lock; // "qor_logf_lk": status and ready
  norwyn_condvar cv;    // "qor_logf_cv"
};

struct qor_log_file {
  struct qor_log_lebs *lebs;
  const struct qor_log_page_source *src;
  uint32_t direction;
  uint32_t stop_count;
  uint32_t error_count;
  uint32_t last_opcode;
  char position[128];  // "%d:%d+%d (%d)" for messages
  uint16_t eb;         // cursor: EB (65535 none) and byte offset within it
  uint32_t offset;
  uint32_t powercut_pads;
  uint8_t torn_tail;
  uint8_t skip_discard; // step over the LEBs' discard windows (scans set it)
  uint8_t strict;       // every read error but the torn tail's fails the walk
  // What the entries read so far in the cursor's EB were: checkpoint
  // metadata records (version, blocks, end), others; whether the last one
  // was neither (footer, index chunk); set while another EB is looked at.
  uint32_t eb_md_entries;
  uint8_t eb_other_entries;
  uint8_t eb_neutral;
  uint8_t probing;
  struct qor_log_file_buffer buffers[QOR_LOG_FILE_BUFFERS];
  // The last run read (read_pages sources): pages [run_first, run_first +
  // run_count) of run_eb, or run_count 0. A run that failed is kept in
  // bad_eb / bad_first / bad_count and its pages are read one by one.
  uint8_t *run;          // QOR_LOG_FILE_RUN_PAGES pages, allocated on first use
  uint16_t run_eb;
  uint32_t run_first;
  uint32_t run_count;
  uint16_t bad_eb;
  uint32_t bad_first;
  uint32_t bad_count;
};

int qor_log_file_create(struct qor_log_file *reader, struct qor_log_lebs *lebs,
                        const struct qor_log_page_source *src);
void qor_log_file_destroy(struct qor_log_file *reader);
// Starts at a media position (EB and byte offset), or with
// QOR_LOG_FILE_FROM_END at the head EB (forward) or the tail EB (backward). -ENOENT for an empty
// log or EB 65535.
int qor_log_file_begin(struct qor_log_file *reader, uint64_t start, uint32_t direction);
// The next entry at or after the cursor: its opcode (0x9X as 0x90, 0xAX as
// 0xA0) and media position; the cursor stays on it. -ENOENT at the end of
// the log, -EINVAL for an EB without opener, -EIO after a read error.
int qor_log_get_next_entry(struct qor_log_file *reader, uint32_t *opcode, uint64_t *position);
// Moves past the entry under the cursor; -EINVAL for an opcode without
// length (with the unknown-entry message).
int qor_log_file_skip_entry(struct qor_log_file *reader, uint32_t opcode);
int qor_log_file_skip(struct qor_log_file *reader, uint32_t bytes);
int qor_log_file_seek_back(struct qor_log_file *reader, uint32_t bytes);
// Copies n bytes from the cursor (across pages); the cursor stays.
int qor_log_file_copy_out(struct qor_log_file *reader, void *buffer, uint32_t n);
// Logical address of the packet under the cursor.
int qor_log_file_packet_addr(struct qor_log_file *reader, uint64_t *addr);
// 1 when every page of `eb` from `first_page` on reads erased (was never
// programmed), else 0 (a page holds data or cannot be read). Uses the
// reader's buffers: begin the reader again afterwards.
int qor_log_file_eb_unwritten(struct qor_log_file *reader, uint16_t eb, uint32_t first_page);

// The first checkpoint start (0x87) from EB `eb` on in the reader's
// direction; an EB that holds data packets ends the search after it. The
// pages a failed checkpoint could not program end their EB as above, so
// the start behind them is found; any other read error is answered. 0,
// -ENOENT, -EINVAL or the read error.
int qor_log_find_checkpoint_start(struct qor_log_file *reader, uint16_t eb, uint64_t *position);

// How the log ends, walking back from the tail EB until an EB gives an
// answer: kind 1 checkpoint in progress (0x87, 0x89, 0x8A), 2 checkpoint
// end (0x8B; its 48 bytes are copied into `record`), 3 data, 4 system
// packets, 5 format stamp; 0 nothing. -ENOENT for an empty log; a reader
// error is returned.
int qor_log_find_last_entry(struct qor_log_file *reader, uint64_t *position, uint8_t *record,
                            uint32_t *opcode, uint32_t *kind);
