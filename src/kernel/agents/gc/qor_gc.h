// The groomer control object of a data log (`qor_gc`): its life (alloc,
// init, start, halt, free), the flags that enable, pause and hurry
// grooming, the tunables, the water-mark deltas, the pacing state, and the
// table through which it reaches what lies outside the log (the LEB map,
// the device's write mode, the agent threads).
//
// Contract:
// - One gc per attached log. The log has no pointer to it: callers hold
//   the gc, and qor_gc_alloc installs the gc in the log's agent table
//   (`log->agents`), so the log's channel slots (scan and groom requests,
//   urgency, pacing) reach it.
// - State "qor_gcs_state": 0 -> INIT (qor_gc_init) -> RUNNING
//   (qor_gc_start) -> ENDING -> 0 (qor_gc_halt). qor_gc_init refuses
//   (-EINVAL) unless the state is 0; qor_gc_start answers 1 unless the
//   state was INIT; qor_gc_halt of a gc that never ran only resets the
//   state to 0.
// - The per-LEB side the gc keeps (queue links, groom reasons) is indexed
//   by EB over the log's whole EB span; the processing state itself is the
//   LEB record's `proc_state` word (queue operations in qor_gc_queue.h).
// - Every slot of `qor_gc_ops` may be null: no LEB map means every EB is
//   usable as the log's own map answers, no write mode means normal, no
//   thread hooks mean nothing to start, stop or wake.
// - Queries read plain words without a lock (a snapshot).
#pragma once

#include <cstdint>

#include "kernel/log/qor_log.h"
#include "kernel/port/shim/kqor_sync.h"
#include "kernel/port/util/kqor_state.h"

struct qor_groomer;

// Groom reasons of a LEB.
#define QOR_GROOM_REASON_NONE 0u
#define QOR_GROOM_REASON_OLDEST 1u   // oldest-LEB grooming
#define QOR_GROOM_REASON_SELECTED 2u // chosen by the selector
#define QOR_GROOM_REASON_SCANNER 3u  // queued by the scanner
#define QOR_GROOM_REASON_URGENT 4u   // urgent request

// Deferred requests, kept in the EB information row's flags word (atomic
// bits; the log uses the others).
#define QOR_EB_ROW_SCAN_DEFERRED 0x4u
#define QOR_EB_ROW_GROOM_DEFERRED 0x8u
static_assert(((QOR_EB_ROW_SCAN_DEFERRED | QOR_EB_ROW_GROOM_DEFERRED) & (QOR_EB_ROW_WORN | QOR_EB_ROW_FIRST_OPEN)) == 0,
              "deferred bits are free bits of the row's flags word");

// Attach flag: the attach asked for no grooming.
#define QOR_GC_ATTACH_NO_GROOM 32u

// The log's failure reason for the groomer's failures.
#define QOR_GC_LOG_FAIL_GROOMER 4

// Write-mode reason of too many LEBs that failed their groom.
#define QOR_GC_WRITE_MODE_REASON_FAILED_LEBS 10

// Queues, in the order the index arrays keep their heads.
enum qor_gc_queue {
  QOR_GC_Q_URGENT_GROOM = 0,
  QOR_GC_Q_NORMAL_GROOM = 1,
  QOR_GC_Q_NORMAL_SCAN = 2,
  QOR_GC_Q_URGENT_SCAN = 3,
  QOR_GC_QUEUES = 4
};

// What the gc reaches outside the log.
struct qor_gc_ops {
  void *ctx;
  // The LEB map's status of an EB: 0 usable for data.
  int (*eb_status)(void *ctx, uint16_t eb);
  // The device's write mode (0 normal) and, when not normal, its reason.
  int (*write_mode)(void *ctx, int *reason);
  // Enters (reduced = 1) or leaves (0) reduced-write mode for a reason.
  int (*set_reduced_write)(void *ctx, int reduced, int reason);
  // Fails the channel without a state dump.
  void (*fail_channel_quiet)(void *ctx);
  // Metadata blocks the cache holds for the log.
  uint32_t (*cached_md_blocks)(void *ctx);
  // The LEB the destager works on (cache-format logs; 65535 none).
  uint16_t (*destager_eb)(void *ctx);
  // The destager's answer to the groomer's claim of a LEB (cache-format
  // logs; null: always 1): 1 the groomer may take it, 0 refused (`wait` 0).
  int (*destager_claim)(void *ctx, uint16_t leb, int wait);
  // Agent threads (null: nothing to do).
  int (*start_groomer)(void *ctx, struct qor_gc *gc);
  void (*stop_groomer)(void *ctx, struct qor_gc *gc);
  int (*start_selector)(void *ctx, struct qor_gc *gc);
  void (*stop_selector)(void *ctx, struct qor_gc *gc);
  void (*wake_groomer)(void *ctx);
  void (*wake_selector)(void *ctx);
  void (*wake_scanner)(void *ctx);
};

// Queue links: index EB (below the span) or span + queue (the heads); an
// entry that links to itself is on no queue.
struct qor_gc_link {
  uint32_t next;
  uint32_t prev;
  uint32_t queue; // QOR_GC_QUEUES: none
};

struct qor_gc {
  struct qor_log *log;
  struct qor_state state; // "qor_gcs_state"
  norwyn_spinlock lock;   // "qor_ggc": groomer and selector presence, the replay
  uint8_t lock_live;
  struct qor_gc_ops ops;
  uint32_t span;               // EBs of the pipeline (entries of the per-EB arrays)
  struct qor_gc_link *links;   // span + QOR_GC_QUEUES entries
  uint32_t *reason;            // groom reason by EB
  uint32_t queued[QOR_GC_QUEUES];
  uint32_t enabled;            // grooming allowed
  uint32_t scanner_enabled;
  uint32_t paused;
  uint32_t urgent;             // free space at or below the high-water mark
  uint64_t compaction_target;  // units
  uint64_t low_water_delta;    // units
  uint64_t high_water_delta;
  uint64_t last_oldest_pass;   // tick
  uint64_t idle_start;         // tick
  uint64_t idle_bytes;
  uint8_t idle;
  uint8_t groom_harder;
  uint32_t ditch_mode;  // the LEB the groomer took last is groomed in ditch mode
  // Tunables.
  uint32_t groom_harder_threshold; // percent of free LEBs
  uint32_t consider_idle_rate;     // MiB/s
  uint32_t idle_groom_rate;        // MiB/s
  uint32_t oldest_interval_ms;
  uint32_t oldest_count;
  uint32_t cache_thresholds[4];
  // Agents present (set by their starts and stops under "qor_ggc").
  struct qor_groomer *groomer[1];
  void *selector;
  void *scanner;
  // Effectiveness.
  uint32_t effect_samples;
  uint32_t effect_avg[4];          // hundredths of a percent, windows 1, 10, 100, 1000
  // Pacing.
  uint32_t rate;
  int64_t credit;
  // The LEB under groom (65535 none; set by the groomer around a pass).
  uint16_t active_eb;
  // LEBs in DATA_INTEGRITY_FAIL.
  uint32_t failed_lebs;
  // Groomer statistics.
  uint64_t data_copied;
  uint64_t blocks_erased;
  uint64_t bytes_erased;
};

// Allocates a gc for the log (state 0) and installs it in the log's agent
// table. 0 or -ENOMEM.
int qor_gc_alloc(struct qor_log *log, const struct qor_gc_ops *ops, struct qor_gc **out);
int qor_gc_init(struct qor_gc *gc, uint32_t attach_flags);
int qor_gc_start(struct qor_gc *gc);
void qor_gc_halt(struct qor_gc *gc);
// Removes the gc from the log's agent table and frees it; *gc becomes null.
void qor_gc_free(struct qor_gc **gc);

static inline int32_t qor_gc_state(const struct qor_gc *gc) { return qor_state_value(&gc->state); }
static inline uint32_t qor_gc_is_enabled(const struct qor_gc *gc) { return gc->enabled; }
static inline uint32_t qor_gc_scanner_enabled(const struct qor_gc *gc) { return gc->scanner_enabled; }
static inline int qor_gc_has_urgent_groom(const struct qor_gc *gc) {
  return __atomic_load_n(&gc->queued[QOR_GC_Q_URGENT_GROOM], __ATOMIC_RELAXED) != 0;
}
static inline int qor_gc_has_groom_work(const struct qor_gc *gc) {
  return qor_gc_has_urgent_groom(gc) || __atomic_load_n(&gc->queued[QOR_GC_Q_NORMAL_GROOM], __ATOMIC_RELAXED) != 0;
}
static inline int qor_gc_has_scan_work(const struct qor_gc *gc) {
  return __atomic_load_n(&gc->queued[QOR_GC_Q_NORMAL_SCAN], __ATOMIC_RELAXED) != 0 ||
         __atomic_load_n(&gc->queued[QOR_GC_Q_URGENT_SCAN], __ATOMIC_RELAXED) != 0;
}
static inline struct qor_groomer *qor_gc_groomer_at(const struct qor_gc *gc, uint32_t index) {
  return index == 0 ? gc->groomer[0] : nullptr;
}
// The log failed or its agents are quiescing.
int qor_log_agents_stopping(const struct qor_log *log);

// The LEB map's status of an EB (0 usable).
int qor_gc_eb_status(const struct qor_gc *gc, uint16_t eb);

// Wakes the groomer (the ops' hook, else groomer 0 under "qor_ggc" when it
// sleeps and has a reason) and the selector.
void qor_gc_wake_groomer(struct qor_gc *gc);
void qor_gc_kick(struct qor_gc *gc);
// Stops new LEBs from being started and waits until the groomer is idle
// (RUNNING only); resume clears the flag and kicks the agents.
void qor_gc_pause(struct qor_gc *gc);
void qor_gc_resume(struct qor_gc *gc);

// "groom-harder-threshold": a value above 98 is stored as 98.
void qor_gc_set_groom_harder_threshold(struct qor_gc *gc, uint32_t percent);

// Compaction grooming for a detach that needs room for its metadata
// checkpoint: resumes grooming and waits under `lock` (the device's) on the
// log's availability condition variable, each wait the whole compaction
// time-out, until the free units reach `needed`, the log fails or a wait
// times out; then pauses grooming again. 0 (the caller measures again), or
// -EIO when the log failed.
int qor_gc_compact_for_metadata(struct qor_gc *gc, norwyn_spinlock *lock, uint64_t needed);

// The compaction wait for a time-out in milliseconds, in microseconds:
// a 64-bit product, 0 for negative values (a wait the platform then
// rounds to its longest one when it is beyond it).
uint64_t qor_gc_compaction_wait_usec(int64_t timeout_ms);
