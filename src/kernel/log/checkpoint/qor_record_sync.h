// A record appended through the log's channel and waited for.
//
// Contract:
// - qor_log_append_record_sync queues one record (header of `opcode` and
//   `addr`, then `len` bytes of `data`) and sleeps until the pipeline has
//   completed it: 0, the queueing error, or the completion's status.
//   `data` must stay valid for the call only.
#pragma once

#include <cstdint>

struct qor_log;

int qor_log_append_record_sync(struct qor_log *log, uint8_t opcode, uint64_t addr, const void *data, uint32_t len);
