// The data log of one storage device on one pipeline.
//
// A log address is 16 + EB x stride + unit offset (values below 16 are no
// positions); the stride is the units per EB + 1. Addresses advance in log
// order: past the end of an EB's units they continue in the next EB of the
// log. Each EB's LEB carries a sequence number (+64 per LEB), so
// (sequence << 24) | unit offset orders data by age.
//
// `qor_log` is the whole log: the device's bus name, memory-preallocation
// flag and memory counter, the metadata block cache, the layout, the log
// order as the cache and the range tree read it (successor and sequence of
// every EB), the state object "qor_log_state", the channel to the pipeline,
// the owner's and the agents' tables, the LEB side (`lebs`) and the held
// reads of frozen LEBs. Creation, destruction and the attach steps are in
// object/qor_log_object.h; the moves of the state in object/qor_log_state.h.
//
// Contract of the functions here:
// - qor_log_basic_init sets up the core alone (a log of `eb_count` EBs of
//   `units_per_eb` units in ascending log order, no pipeline), for users of
//   the cache and the tree that need no media.
// - qor_log_fail moves the log to UNRECOVERABLE_ERROR from any state; only
//   the first call tells the owner (or prints), wakes the groomer and marks
//   the pipeline's client FAILED. Every waiter on the state is woken.
// - Metadata block writes go through the channel as 0x8A records; their
//   completions are counted, so qor_log_wait_block_writes can wait for all
//   of them and answer the first error.
#pragma once

#include <cstdint>

#include "kernel/log/inflight/qor_inflight.h"
#include "kernel/log/leb/qor_leb.h"
#include "kernel/log/object/qor_log_channel.h"
#include "kernel/log/qor_mblk_table.h"
#include "kernel/log/stats/qor_leb_stats.h"
#include "kernel/port/util/kqor_state.h"

struct qor_memstat;
struct qor_log_hold;
struct qor_write_account;
struct qor_atomic_ioctx_pool;

#define QOR_LOG_NO_EB 0xFFFFu

// Reasons of a log failure.
#define QOR_LOG_FAIL_METADATA_MEMORY 3 // a metadata block could not be had
#define QOR_LOG_FAIL_APPEND_EB_STATE 7 // an EB state move of the append point failed
#define QOR_LOG_FAIL_HARDWARE 9        // the channel went bad

// log flags
#define QOR_LOG_FLAG_WRITE_HOLDOFF (1u << 1) // write hold-off raised (free space low)

struct qor_log {
  char name[32];
  const char *bus_name;
  uint8_t prealloc;             // the device's memory-preallocation flag
  struct qor_memstat *memstat;  // the device's memory counter (may be null)
  struct qor_mblk_table mblk;
  uint32_t sector_size;
  uint32_t units_per_eb;
  uint32_t stride;
  uint16_t first_eb;
  uint16_t eb_count;
  uint16_t *next_eb;  // successor in log order by EB, QOR_LOG_NO_EB at the end
  uint64_t *leb_seq;  // sequence number of the LEB of each EB
  uint32_t order_span; // entries of next_eb and leb_seq
  struct qor_state state; // "qor_log_state"
  int32_t fail_reason;
  uint32_t flags;         // atomic bit operations
  // The pipeline, the owner and the agents.
  struct qor_log_channel channel;
  void *owner;
  const struct qor_log_owner_ops *owner_ops;
  struct qor_log_agent_ops agents;
  uint32_t lost_die_gate;     // the agents' replay slot is live (atomic)
  uint32_t lost_die_replays;  // replays inside it (atomic)
  // The full log (qor_log_create); unset on a basic log.
  uint8_t created;
  struct qor_log_info info;
  struct qor_log_layout layout;
  struct qor_log_lebs lebs;
  struct qor_leb_stats_layout stats_layout; // the per-LEB records of the range (lebs.stats points here)
  uint64_t last_addr;        // the last log address of the range
  uint64_t warn_threshold;   // wear thresholds, units
  uint64_t reduced_threshold;
  uint64_t readonly_threshold;
  uint8_t wear_warned;       // the early wear warning was given
  uint16_t eb_under_reclaim; // 65535 none
  norwyn_spinlock eb_maint;  // "qor_eb_maintainence"
  norwyn_condvar leb_avail;  // "qor_leb_avail_cv"
  struct qor_log_hold *held; // held reads of frozen LEBs, by EB
  uint32_t progress_done;    // attach progress
  uint32_t progress_total;
  uint16_t progress_last_eb;
  uint8_t *page_buf;         // one page of the largest size
  struct qor_inflight inflight; // writes submitted and not yet recorded
  uint8_t *enum_ranges;      // discard record of a torn atomic write, until the attach appends it
  struct qor_atomic_ioctx_pool *atomic_pool; // atomic I/O contexts, when the format offers atomic writes
  struct qor_write_account *account; // the owner's write counters (qor_log_space.h)
  // Metadata block writes in flight, and the first error among them.
  struct qor_state block_writes; // "qor_mblk_writes" (a counter)
  int32_t block_write_error;
};

int qor_log_basic_init(struct qor_log *log, const char *name, const char *bus_name,
                       uint16_t first_eb, uint16_t eb_count, uint32_t units_per_eb);
void qor_log_basic_destroy(struct qor_log *log);

static inline const char *qor_log_bus_name(const struct qor_log *log) { return log->bus_name; }
static inline uint32_t qor_log_stride(const struct qor_log *log) { return log->stride; }
// Sequence number of the LEB of an EB (0 outside the log).
uint64_t qor_log_leb_sequence(const struct qor_log *log, uint32_t eb);
// `a` advanced by n units in log order; all ones past the end of the log;
// addresses below 16 unchanged.
uint64_t qor_log_addr_advance(const struct qor_log *log, uint64_t a, uint64_t n);
// Puts the log into UNRECOVERABLE_ERROR (once) with a numbered reason; 0.
int qor_log_fail(struct qor_log *log, int reason, uint64_t a, uint64_t b);
static inline int32_t qor_log_state_of(const struct qor_log *log) { return qor_state_value(&log->state); }
static inline int qor_log_failed(const struct qor_log *log) {
  return qor_log_state_of(log) == QOR_LOG_UNRECOVERABLE_ERROR;
}

// Appends one metadata block (4096 bytes at metadata address `addr`) as a
// 0x8A record through the channel. 0 when queued; `done(cookie, status)`
// then runs once when the record is on the media (or failed) and the
// page must stay until then. An error when not queued (done not called).
int qor_log_append_block(struct qor_log *log, uint64_t addr, const void *page,
                         void (*done)(void *cookie, int status), void *cookie);
// Waits until every block write queued so far has completed; answers the
// first error any of them had since the last wait (and forgets it), or 0.
int qor_log_wait_block_writes(struct qor_log *log);
