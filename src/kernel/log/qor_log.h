// The data log as the metadata block cache and the range tree see it.
//
// A log address is 16 + EB x stride + unit offset (values below 16 are no
// positions); the stride is the units per EB + 1. Addresses advance in log
// order: past the end of an EB's units they continue in the next EB of the
// log. Each EB's LEB carries a sequence number (+64 per LEB), so
// (sequence << 24) | unit offset orders data by age.
//
// This is the log's core record: the device's bus name, memory-preallocation
// flag and memory counter, the metadata block cache, the layout, the log
// order and sequence numbers, and the failed state. The full data log
// (states, LEB records, channel callbacks) extends it; the cache and the
// tree use only the functions below. qor_log_basic_init sets up a log of
// `eb_count` EBs of `units_per_eb` units in ascending log order.
#pragma once

#include <cstdint>

#include "kernel/log/qor_mblk_table.h"

struct qor_memstat;

#define QOR_LOG_NO_EB 0xFFFFu
#define QOR_LOG_SETUP 1
#define QOR_LOG_RUNNING 5
#define QOR_LOG_UNRECOVERABLE_ERROR 9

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
  int32_t state;
  int32_t fail_reason;
  // Appends one metadata block as a 0x8A log entry and completes
  // asynchronously; installed by the layer that owns the device requests.
  int (*write_block)(struct qor_log *log, uint64_t addr, void *page, void *ctx);
  void *write_ctx;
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
// Puts the log into UNRECOVERABLE_ERROR (once) with a numbered reason.
int qor_log_fail(struct qor_log *log, int reason, uint64_t a, uint64_t b);
static inline int qor_log_failed(const struct qor_log *log) {
  return log->state == QOR_LOG_UNRECOVERABLE_ERROR;
}
