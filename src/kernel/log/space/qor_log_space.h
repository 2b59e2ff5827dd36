// Log space reservation: every write into a data log first reserves its
// units, so user writes can never take the erased EBs that the groomer,
// the checkpoint and the log's own records need.
//
// Contract:
// - The owner device's write counters (`qor_write_account`) live with the
//   owner and are handed to the log by qor_log_set_write_account; every
//   counter changes under the account's lock (the device's lock), and the
//   wait for space uses the log's "qor_leb_avail_cv" with that lock.
// - Runway = 5 x units per EB + the log's cached metadata blocks x sectors
//   per block (qor_log_runway; the write hold-off uses the same value).
// - qor_log_space_reserve(log, units, may_wait): with held = units + the
//   units already reserved, while runway + held >= the free list's units:
//     reduced-write or read-only mode and 3 x units per EB + held < free
//     units: admitted; a failed log: -EIO; agents stopping or stopped:
//     admitted with at least 3 erased LEBs, else -EIO; may_wait clear:
//     -ENOSPC; else wait up to 10 ms for an EB to be erased and test again.
//   Admitted: write requests + 1, writes in progress + 1, reserved +=
//   units, then the block disk is told the writes in progress. A log
//   without an account: -EINVAL.
// - qor_log_space_release(log, units, written): reserved -= units; a
//   non-zero `written` adds to the sectors written, else the write request
//   is taken back; writes in progress - 1, told to the block disk.
// - qor_log_space_reserve_request(txn, log, first sector, units, may_wait):
//   reserves, then refuses with -EIO (reservation released) when the owner
//   device has failed; fills the write transaction (log, first sector and
//   unit count twice, write kind 0, its in-flight range). The caller gives
//   the transaction (it rides in the request the caller took).
#pragma once

#include <cstdint>

#include "kernel/log/inflight/qor_inflight.h"
#include "kernel/port/shim/kqor_sync.h"

struct qor_log;

#define QOR_WRITE_MODE_NORMAL 0u
#define QOR_WRITE_MODE_REDUCED 1u
#define QOR_WRITE_MODE_READ_ONLY 2u

#define QOR_LOG_SPACE_WAIT_US 10000u // one slice of the wait for space

struct qor_write_account {
  norwyn_spinlock lock;      // the owner device's lock
  uint64_t reserved_units;
  uint64_t write_requests;
  uint64_t writes_in_progress;
  uint64_t sectors_written;
  uint32_t write_mode;       // QOR_WRITE_MODE_*
  // The block disk's in-flight count (optional).
  void (*set_in_flight)(void *ctx, uint64_t writes_in_progress);
  void *ctx;
};

// The write transaction a write request carries to its completion.
struct qor_write_txn {
  struct qor_log *log;
  uint64_t first_sector;
  uint64_t units;
  void *cache_ctx;          // the caching product's context
  uint32_t write_kind;      // for the packet-state map; 0 ordinary write
  uint64_t orig_first_sector;
  uint64_t orig_units;
  struct qor_inflight_range inflight; // entered at submission
};

void qor_write_account_init(struct qor_write_account *a);
void qor_write_account_destroy(struct qor_write_account *a);
void qor_log_set_write_account(struct qor_log *log, struct qor_write_account *a);

uint64_t qor_log_runway(struct qor_log *log);
int qor_log_space_reserve(struct qor_log *log, uint64_t units, int may_wait);
void qor_log_space_release(struct qor_log *log, uint64_t units, uint64_t written);
int qor_log_space_reserve_request(struct qor_write_txn *txn, struct qor_log *log, uint64_t first_sector,
                                  uint64_t units, int may_wait);
