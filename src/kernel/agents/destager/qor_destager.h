// The destager's control of a cache-format log: the caching product's
// destage job (install, update, finish with its accounting and pacing),
// the choice of the next LEB with dirty packets in log order, the
// groomer's claim of a LEB, and the marking of logical ranges clean.
//
// Contract:
// - One destager per cache-format log; every operation takes "qor_dstg".
//   What lies outside the log (the packet-state map's dirty bits and
//   counts, the clock) comes through `qor_destager_ops`.
// - qor_destager_install_job: -EBUSY while a job is installed, -EINVAL for
//   a kind other than 0 (destage) or 1 (hold); a kind-0 job gets its
//   LEBs-finished and packets-destaged counters cleared. Installing clears
//   the no-job blocking flag.
// - qor_destager_choose_leb walks the log order once, from the current LEB
//   (or the oldest), and takes the first LEB with valid units, not in
//   DATA_INTEGRITY_FAIL, with dirty packets and not asked for by the
//   groomer; every other LEB counts as passed over. The walk visits each
//   LEB at most once (bounded by the log's LEB count), so a broken link
//   cannot make it spin. No LEB: mode idle, a 1 s pause, and a job with no
//   LEBs left is finished.
// - qor_destager_finish_leb accounts a finished LEB to the job (LEBs to go
//   drop unless 0 or 0xFFFFFFFF) and sets the pause before the next one:
//   the product's delay, and with a rate the time this LEB's bytes take at
//   that rate less the time spent (64-bit; a product beyond 64 bits is
//   clamped to the longest pause). With no LEBs left the job is dropped
//   and hook 3 is called.
// - qor_destager_claim_leb(leb, wait): 1 when the groomer may take the LEB
//   (recorded as asked for), 0 when the destager works on it and `wait` is
//   0; with `wait` 1 it asks the destager to give it up and waits (a
//   destager that is stopping gives every LEB up at once).
// - qor_destager_clean_range marks the packets of each range of the
//   record clean, enumerating every range of the forward map exactly once
//   (without "qor_dstg" held: the clearing takes the LEBs' bitmap locks)
//   (the count is not expected to change); the handler stops at the job's
//   count reaching its limit (-EAGAIN), answers -EIO for a LEB in
//   DATA_INTEGRITY_FAIL and -1 for an address outside the log. A range that
//   runs past its EB's data units continues in the next EB of the log order.
// - qor_destager_dirty_packets(lebs, eb): the dirty packets a packet-state
//   histogram counts (every state with bit 0 set); eb 65535 reads the
//   log-wide histogram under "cachebits".
#pragma once

#include <cstdint>

#include "kernel/port/shim/kqor_sync.h"

struct qor_log;
struct qor_mdtree;

// Blocking flags.
#define QOR_DSTG_BLOCK_NO_REQUEST 1u
#define QOR_DSTG_BLOCK_NO_BUFFER 2u
#define QOR_DSTG_BLOCK_NO_JOB 4u
#define QOR_DSTG_BLOCK_WAIT_REQUESTS 16u
#define QOR_DSTG_BLOCK_PAUSE 32u
#define QOR_DSTG_BLOCK_ALL_OUT 64u
// Request flags.
#define QOR_DSTG_REQ_STOP 1u
#define QOR_DSTG_REQ_EXITED 2u
#define QOR_DSTG_REQ_HAND_OVER 4u
#define QOR_DSTG_REQ_GROOMER 8u
#define QOR_DSTG_REQ_RETURNED 16u

#define QOR_DSTG_NO_LEB_PAUSE_US 1000000ull
#define QOR_DSTG_ENDLESS 0xFFFFFFFFu

enum qor_destager_mode {
  QOR_DSTG_IDLE = 0,
  QOR_DSTG_CHOSEN = 1,
  QOR_DSTG_READING = 2,
  QOR_DSTG_READ = 3,
  QOR_DSTG_GIVEN_UP = 4,
  QOR_DSTG_FINISHED = 5,
};

// The caching product's job record (the fields this driver uses).
struct qor_destage_job {
  uint32_t kind;           // 0 destage, 1 hold
  uint64_t param;          // not interpreted
  uint64_t rate;           // bytes per second, 0 no pacing
  uint32_t lebs_to_go;     // QOR_DSTG_ENDLESS never runs out
  uint64_t lebs_finished;
  uint64_t destaged;       // dirty packets destaged
  uint32_t count, limit;   // the clean-range handler stops at count >= limit
};

// One range of a clean request: start, length (16 bytes).
struct qor_clean_range_entry {
  uint64_t start;
  uint32_t length;
  uint32_t reserved;
};
struct qor_clean_range_record {
  struct qor_clean_range_entry *ranges;
  uint32_t count;
};

struct qor_destager_ops {
  void *ctx;
  // Clears bit 0 of `n` packets from position `pos` of an EB (all within
  // its data units), moving the histogram counts. 0 or an error.
  int (*clear_dirty)(void *ctx, uint16_t eb, uint32_t pos, uint32_t n);
  // Dirty packets the LEB's histogram counts.
  uint64_t (*dirty_packets)(void *ctx, uint16_t eb);
  uint64_t (*now_us)(void *ctx);
  // The reading thread's (qor_destager_thread.h): a synchronous read of
  // `n` whole units (packet header, then sector) from packet `pos` of an
  // EB, and whether a packet is dirty (bit 0 of its state).
  int (*read_units)(void *ctx, uint16_t eb, uint32_t pos, uint32_t n, uint8_t *buf);
  // The same read without waiting: 0 when started (done(cookie, status)
  // then runs once, from any thread, and buf is the read's until then), or
  // an error (nothing started, done never runs). Null: read_units when
  // set, else the log channel's read_eb_async, else its read_eb.
  int (*read_units_async)(void *ctx, uint16_t eb, uint32_t pos, uint32_t n, uint8_t *buf,
                          void (*done)(void *cookie, int status), void *cookie);
  int (*packet_dirty)(void *ctx, uint16_t eb, uint32_t pos);
  // Ditching returned data instead of cleaning it (null: never ditched).
  // Whether the groomer is urgent (free space at or below its high water).
  int (*urgent)(void *ctx);
  // Whether the storage unit holding `lba` is at or over its physical limit.
  int (*over_limit)(void *ctx, uint64_t lba);
  // Unmaps [lba, lba + n) where it maps to data at log positions up to
  // `limit`: 0 with the sectors unmapped in *freed, or the map's error.
  int (*unmap_upto)(void *ctx, uint64_t lba, uint32_t n, uint64_t limit, uint64_t *freed);
  // Takes `freed` sectors off the physical usage of the unit holding `lba`:
  // 0, -ENXIO without units, or another error.
  int (*account_freed)(void *ctx, uint64_t lba, uint64_t freed);
};

struct qor_destage_buffer;

// A FIFO of buffers through their `next` links.
struct qor_destage_list {
  struct qor_destage_buffer *head, *tail;
  uint32_t count;
};

struct qor_destager {
  struct qor_log *log;
  struct qor_destager_ops ops;
  norwyn_spinlock lock;  // "qor_dstg"
  norwyn_condvar cv;     // "qor_dstg_cv"
  struct qor_destage_job *job;
  uint32_t mode;
  uint16_t leb;          // current LEB (65535 none)
  uint64_t leb_seq;
  uint16_t groomer_leb;  // asked for by the groomer (65535 none)
  uint64_t groomer_seq;  // its sequence number then (a reused LEB is not skipped)
  uint32_t claimers;     // groomer claims in progress (a stop waits for them)
  uint32_t passed_over;
  uint64_t dirty_read_total;
  uint32_t dirty_read_leb;
  uint64_t blocking;
  uint64_t requests;
  uint32_t product_delay;  // µs
  uint64_t leb_start;      // µs
  uint64_t pending_delay;  // µs
  uint64_t deadline;       // µs
  uint32_t sector_size;
  // The reading thread's state (qor_destager_thread.h); guarded by "qor_dstg".
  struct qor_destage_buffer *buf[10];
  struct qor_destage_list free_list, filled, returned;
  uint32_t handed;                     // buffers the product holds
  struct qor_destage_buffer *filling;  // the buffer being filled
  uint32_t pos;                        // next packet of the current LEB
  uint32_t examine;                    // packets to examine in it
  uint32_t handed_this_leb;
  uint32_t scratch_units;              // most units of one run's read
  uint64_t ditched;                    // sectors unmapped instead of cleaned
  uint8_t threaded;
  uint8_t abandoned;                   // the stop gave up: the thread frees all
};

int qor_destager_init(struct qor_destager *ds, struct qor_log *log, const struct qor_destager_ops *ops);
void qor_destager_fini(struct qor_destager *ds);

int qor_destager_install_job(struct qor_destager *ds, struct qor_destage_job *job);
// 0, or -ENOENT when no job is installed.
int qor_destager_update_job(struct qor_destager *ds, uint64_t rate, uint64_t param);
// 1 when a LEB was chosen (mode CHOSEN), 0 when none.
int qor_destager_choose_leb(struct qor_destager *ds, uint16_t append_eb);
// Finishes the current LEB with `dirty` packets destaged.
void qor_destager_finish_leb(struct qor_destager *ds, uint32_t dirty);
// The pause after a LEB of `dirty` packets that began at `start` (µs), at
// `now`: 64-bit, clamped.
uint64_t qor_destager_pause_us(uint32_t product_delay, uint64_t rate, uint64_t dirty, uint32_t sector_size,
                               uint64_t start, uint64_t now);
int qor_destager_claim_leb(struct qor_destager *ds, uint16_t leb, int wait);
int qor_destager_clean_range(struct qor_destager *ds, struct qor_mdtree *md, const struct qor_clean_range_record *rec);
struct qor_log_lebs;
uint64_t qor_destager_dirty_packets(struct qor_log_lebs *lebs, uint16_t eb);
