// The scanner of a data log: the thread "%s-scan" that reads written EBs
// page by page, assesses their error rates, tunes their read equalization
// and hands EBs with errors or old data to the groomer; and the scan
// selector "%s-sselect" that makes every EB due once a day at its own
// second (qor_scan_slots.h) and queues the due ones for a scan.
//
// Contract:
// - What the scanner reaches below the log comes through `qor_scan_io`:
//   the wall clock (seconds; tests hand in a test clock), one single-plane
//   page read that charges its bit statistics to the pass, and the
//   equalization, retention and age-scaling services, and the marks of
//   worn dies and failed pads in the EB rows. Null slots: no equalization
//   (never tunes), retention interval 8,640,000 s, age not scaled, no
//   LEB-map refresh, no marks, no degraded-pad sweep.
// - A die whose bit errors over all passes reach the die error limit is
//   marked degraded in every EB of the pipeline, once. A bank whose first
//   page reads uncorrectable after a clean pass gets its header pad marked
//   failed, and the LEB is groomed.
// - qor_scanner_start(gc, io) / qor_scan_selector_start(gc): 0, -EINVAL
//   without a live gc, -EBUSY when one runs, -ENOMEM, or the thread's
//   creation error, with nothing left behind. The scanner is installed in
//   gc->scanner (so scan requests are queued from then on); the selector
//   needs the scanner and lives in it.
// - Both threads wait until the log runs; a log that reaches
//   AGENTS_QUIESCING or UNRECOVERABLE_ERROR first makes them exit at once.
// - Stops are bounded: each sets the stop bit, wakes the thread and waits
//   for its exited bit at most the io's stop wait. A scanner thread that
//   does not exit in time (a read that has not come back) is abandoned:
//   the stop answers -ETIMEDOUT at once, and the thread frees its object
//   (and calls the io's release) when the read returns, without touching
//   the gc again. 0 otherwise. A selector that does not exit in time keeps
//   its object and the scanner's for good.
// - qor_scan_selector_pass(sc, now) is one selector round at wall-clock
//   `now` (the thread runs it every period); qor_scanner_run_queue(sc)
//   scans every queued LEB once (the thread runs it when woken with work).
//   Both are for callers that drive the scanner without its threads.
// - Counters are 64-bit and read without a lock (a snapshot).
#pragma once

#include <cstdint>

#include "kernel/agents/gc/qor_gc.h"
#include "kernel/agents/scanner/qor_scan_assess.h"
#include "kernel/agents/scanner/qor_scan_slots.h"
#include "kernel/port/shim/kqor_sync.h"

struct qor_log;

#define QOR_SCAN_STOP 0x1u
#define QOR_SCAN_EXITED 0x2u
#define QOR_SCAN_PERIOD_US 30000000ull         // the scanner's idle period
#define QOR_SCAN_STOP_WAIT_US 30000000ull      // longest wait for a thread's exit
#define QOR_SCAN_RETENTION_DEFAULT 8640000ull  // seconds
#define QOR_SCAN_UNCORRECTABLE (-1024)
#define QOR_SCAN_MAX_BANKS 8u
#define QOR_SCAN_EQ_VALUES (QOR_SCAN_MAX_BANKS * QOR_SCAN_PADS)
// State bytes of a chip in an EB's row: a die worn past the error limit or
// marked by the assessment, and a failed header pad.
#define QOR_SCAN_CHIP_DEGRADED 160u
#define QOR_SCAN_CHIP_FAILED 176u
// Flag bit of the EB's row: the EB needs action (set by the assessment,
// cleared when the scanner takes the EB). A free bit of the row's flags.
#define QOR_EB_ROW_NEEDS_ACTION 0x2u
static_assert((QOR_EB_ROW_NEEDS_ACTION & (QOR_EB_ROW_WORN | QOR_EB_ROW_FIRST_OPEN | QOR_EB_ROW_SCAN_DEFERRED |
                                          QOR_EB_ROW_GROOM_DEFERRED)) == 0,
              "the action bit is a free bit of the row's flags word");

// Read-equalization values of an EB: one signed step per bank and pad.
struct qor_scan_eq {
  int8_t v[QOR_SCAN_EQ_VALUES];
};

struct qor_scan_io {
  void *ctx;
  uint32_t banks, planes, pads;   // geometry (pads per bank and plane)
  uint32_t pages;                 // pages per EB
  uint32_t correction_threshold;  // corrections at which an EB is suspect (0: none)
  uint32_t retention_error_limit; // largest per-bank error word kept
  uint32_t rate_threshold[2];     // assessment thresholds, errors per million bits
  int8_t eq_min, eq_max;          // bounds of an equalization step
  // Wall-clock seconds.
  uint64_t (*now)(void *ctx);
  // Pages of the EB to read (worn EBs fewer); null: `pages`.
  uint32_t (*page_limit)(void *ctx, uint16_t eb);
  // One single-page read of one plane; its corrections are added to *st
  // (per die, totals, largest correction). `eq` null: the EB's current
  // values. 0, QOR_SCAN_UNCORRECTABLE, or another negative error.
  int (*read_plane)(void *ctx, uint16_t eb, uint32_t page, uint32_t plane, const struct qor_scan_eq *eq,
                    struct qor_scan_stats *st);
  // Equalization (null: the card has none): refresh the EB's values (the
  // base set) into *eq; store tuned values.
  int (*eq_refresh)(void *ctx, uint16_t eb, struct qor_scan_eq *eq);
  void (*eq_record)(void *ctx, uint16_t eb, const struct qor_scan_eq *eq);
  // Retention interval for an erase count; age scaled by temperature.
  uint64_t (*retention_interval)(void *ctx, uint32_t erase_count);
  uint64_t (*scaled_age)(void *ctx, uint64_t age);
  // The LEB map's periodic refresh.
  void (*lebmap_refresh)(void *ctx);
  // Worn dies and degraded pads. Chip index = (bank x planes + plane) x
  // pads + pad; the header pad of every bank is `header_pad`.
  uint32_t die_error_limit;  // accumulated bit errors that wear a die out (0: none)
  uint32_t header_pad;
  // Raises the chip's state byte in the EB's row to at least `level`
  // (QOR_SCAN_CHIP_DEGRADED, QOR_SCAN_CHIP_FAILED), sets its failure bit
  // and counts it in the pipeline's counter of its bank and pad, under the
  // pipeline's statistics lock. Null: nothing is recorded.
  void (*mark_chip)(void *ctx, uint16_t eb, uint32_t chip, uint8_t level);
  // Takes the pipeline's per-bank pad counters and clears them. Null: no
  // degraded-pad sweep.
  void (*take_pad_counters)(void *ctx, uint8_t counts[QOR_SCAN_MAX_BANKS][QOR_SCAN_PADS]);
  // Holds (1) the LEB map while the sweep marks pads, and releases it (0),
  // which persists it once. Null: no hold.
  void (*map_hold)(void *ctx, int hold);
  // A single-plane read restricted to the bank's good pads (the sweep's
  // second read of a suspect header pad). Null: not read.
  int (*read_plane_good_pads)(void *ctx, uint16_t eb, uint32_t page, uint32_t plane, struct qor_scan_stats *st);
  // Called once when a started scanner is freed (its last use of ctx); a
  // start that fails does not call it.
  void (*release)(void *ctx);
  // Longest wait of a stop for a thread's exit (0: QOR_SCAN_STOP_WAIT_US).
  uint64_t stop_wait_us;
};

struct qor_scanner_stats {
  uint64_t bits, errors, uncorrectable;  // over all passes
  uint64_t selector_passes;
  uint64_t ebs_scanned;
  uint64_t page_reads;
  uint64_t uncorrectable_after_refresh;
  uint64_t tunings;
  uint64_t tuning_passes;
  uint64_t grooms_errors;
  uint64_t grooms_retention;
  uint64_t scan_ms;
  uint64_t dies_worn;       // dies that reached the die error limit
  uint64_t header_pads;     // header pads marked failed (after a scan or in a sweep)
  uint64_t sweeps;          // degraded-pad sweeps that found a suspect
  uint64_t die_bits[QOR_SCAN_MAX_CHIPS];
  uint64_t die_errors[QOR_SCAN_MAX_CHIPS];
};

struct qor_scan_thread {
  norwyn_spinlock lock;
  norwyn_condvar cv;
  uint32_t control;  // QOR_SCAN_STOP, QOR_SCAN_EXITED (atomic)
  uint8_t awake;
  uint8_t threaded;
  uint8_t abandoned;  // the stopper gave up waiting: the thread frees
};

struct qor_scan_selector {
  struct qor_scanner *sc;
  struct qor_scan_thread t;  // "qor_ssel", "qor_ssel_cv"
};

struct qor_scanner {
  struct qor_gc *gc;
  struct qor_log *log;
  struct qor_scan_io io;
  struct qor_scan_thread t;  // "qor_scan", "qor_scan_cv"
  uint32_t span;
  uint64_t *slot_time;  // per EB: wall-clock seconds (atomic words)
  uint32_t *interval;   // per EB: own scan interval, 0 daily (atomic words)
  uint16_t active_eb;   // 65535 none (atomic)
  struct qor_scan_stats pass;  // the pass being read
  struct qor_scanner_stats stats;
  struct qor_scan_selector *selector;
  // The die error limit: each die's accumulated bit errors, and whether it
  // was marked worn (once only).
  uint64_t die_accum[QOR_SCAN_MAX_CHIPS];
  uint8_t die_worn[QOR_SCAN_MAX_CHIPS];
  uint32_t die_scratch[2][QOR_SCAN_MAX_CHIPS];  // a pass's errors and the dies it wore out
  int suspect[QOR_SCAN_MAX_BANKS];  // the last sweep's suspect pad per bank (-1 none)
};

int qor_scanner_start(struct qor_gc *gc, const struct qor_scan_io *io);
// As start, without a thread: the caller drives qor_scanner_run_queue.
int qor_scanner_install(struct qor_gc *gc, const struct qor_scan_io *io, struct qor_scanner **out);
int qor_scanner_stop(struct qor_gc *gc);
void qor_scanner_wake(struct qor_gc *gc);
uint16_t qor_scanner_active_eb(const struct qor_gc *gc);
static inline struct qor_scanner *qor_scanner_of(const struct qor_gc *gc) {
  return static_cast<struct qor_scanner *>(gc->scanner);
}

int qor_scan_selector_start(struct qor_gc *gc);
int qor_scan_selector_stop(struct qor_gc *gc);
void qor_scan_selector_wake(struct qor_gc *gc);

// The EB's scan slot for wall-clock `now`.
void qor_scan_schedule_eb(struct qor_scanner *sc, uint16_t eb, uint64_t now);
// One selector round (map refresh, counted pass, due LEBs queued, the
// scanner woken when there is work).
void qor_scan_selector_pass(struct qor_scanner *sc, uint64_t now);
// Scans every queued LEB once (urgent first), then runs the degraded-pad
// sweep; stops early at the stop bit.
void qor_scanner_run_queue(struct qor_scanner *sc);
// The degraded-pad sweep: takes the pipeline's pad counters; for each bank
// whose worst pad has more than 4 marks per plane, flags the log's ERASED
// EBs for action and reads that bank's first page of every WRITING or
// CLOSED EB, marking the header pad failed where it reads uncorrectable.
// Answers the number of suspect banks (0: nothing read).
uint32_t qor_scanner_sweep(struct qor_scanner *sc);
// One read pass over an EB into sc->pass (values null: current ones).
// 0, or the first error that ended it.
int qor_scanner_scan_eb(struct qor_scanner *sc, uint16_t eb, const struct qor_scan_eq *eq);
// The tuning after a refresh to `base` (qor_scan_tune.cpp): the passes read.
uint32_t qor_scanner_tune(struct qor_scanner *sc, uint16_t eb, const struct qor_scan_eq *base);

// The counters are bumped atomically (relaxed): the information nodes read
// them while the threads run.
static inline void qor_scan_count(uint64_t *counter, uint64_t n) { __atomic_fetch_add(counter, n, __ATOMIC_RELAXED); }
static inline uint64_t qor_scan_counter(const uint64_t *counter) { return __atomic_load_n(counter, __ATOMIC_RELAXED); }

// Adds one read's corrections of a die to a pass: bits examined and bit
// errors (for the read services that fill the pass).
void qor_scan_stats_charge(struct qor_scan_stats *st, uint32_t chip, uint32_t bits, uint32_t errors);
// Adds one single-plane read to a pass: each of the `pads` chips from
// `first_chip` on examined `bits` bits and had errors[i] bit errors; the
// read's totals count once (its error total and its square), and
// `largest` (the read's largest correction of one chunk) raises the
// pass's largest correction.
void qor_scan_stats_tally(struct qor_scan_stats *st, uint32_t first_chip, uint32_t pads, uint32_t bits,
                          const uint32_t *errors, uint32_t largest);

// Internal to the folder: the scanner thread's stop bit; the bounded stop
// of either thread (0, or -ETIMEDOUT).
bool qor_scanner_stopping(const struct qor_scanner *sc);
int qor_scan_thread_stop(struct qor_scan_thread *t, uint64_t wait_us);
