// The data log's core record: layout, log order, sequence numbers, failure.
#include "kernel/log/qor_log.h"

#include <cerrno>
#include <cstring>

#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/kqor_mem.h"

int qor_log_basic_init(struct qor_log *log, const char *name, const char *bus_name,
                       uint16_t first_eb, uint16_t eb_count, uint32_t units_per_eb) {
  memset(log, 0, sizeof(*log));
  strncpy(log->name, name ? name : "data", sizeof(log->name) - 1);
  log->bus_name = bus_name;
  log->sector_size = 512;
  log->units_per_eb = units_per_eb;
  log->stride = units_per_eb + 1;
  log->first_eb = first_eb;
  log->eb_count = eb_count;
  log->state = QOR_LOG_SETUP;
  uint32_t span = (uint32_t)first_eb + eb_count;
  log->next_eb = (uint16_t *)kqor_malloc(sizeof(uint16_t) * (span ? span : 1));
  log->leb_seq = (uint64_t *)kqor_malloc(sizeof(uint64_t) * (span ? span : 1));
  if (!log->next_eb || !log->leb_seq) {
    qor_log_basic_destroy(log);
    return -ENOMEM;
  }
  for (uint32_t eb = 0; eb < span; eb++) {
    log->next_eb[eb] = eb + 1 < span && eb >= first_eb ? (uint16_t)(eb + 1) : QOR_LOG_NO_EB;
    log->leb_seq[eb] = eb >= first_eb ? (uint64_t)(eb - first_eb + 1) * 64 : 0;
  }
  int r = qor_mblk_table_init(log);
  if (r) {
    qor_log_basic_destroy(log);
    return r;
  }
  return 0;
}

void qor_log_basic_destroy(struct qor_log *log) {
  if (log->mblk.buckets) qor_mblk_table_destroy(log);
  uint32_t span = (uint32_t)log->first_eb + log->eb_count;
  if (log->next_eb) kqor_free(log->next_eb, sizeof(uint16_t) * (span ? span : 1));
  if (log->leb_seq) kqor_free(log->leb_seq, sizeof(uint64_t) * (span ? span : 1));
  log->next_eb = nullptr;
  log->leb_seq = nullptr;
}

uint64_t qor_log_leb_sequence(const struct qor_log *log, uint32_t eb) {
  if (!log->leb_seq || eb < log->first_eb || eb >= (uint32_t)log->first_eb + log->eb_count) return 0;
  return log->leb_seq[eb];
}

uint64_t qor_log_addr_advance(const struct qor_log *log, uint64_t a, uint64_t n) {
  if (a < 16 || !log->stride) return a;
  uint64_t rel = a - 16;
  uint64_t eb = rel / log->stride, off = rel % log->stride;
  const uint64_t u = log->units_per_eb;
  if (off + n < u) return a + n;
  uint64_t rest = off + n;
  const uint32_t span = (uint32_t)log->first_eb + log->eb_count;
  while (rest >= u) {
    if (eb >= span || !log->next_eb) return ~0ull;
    uint16_t next = log->next_eb[eb];
    if (next == QOR_LOG_NO_EB || next >= span) return ~0ull;
    rest -= u;
    eb = next;
  }
  return 16 + log->stride * eb + rest;
}

int qor_log_fail(struct qor_log *log, int reason, uint64_t a, uint64_t b) {
  (void)a;
  (void)b;
  if (log->state == QOR_LOG_UNRECOVERABLE_ERROR) return 0;
  log->state = QOR_LOG_UNRECOVERABLE_ERROR;
  log->fail_reason = reason;
  kqor_print(KQOR_ERR_PREFIX "%s:%s: log failed (software)\n", kqor_dev_name(log->bus_name), log->name);
  return 0;
}
