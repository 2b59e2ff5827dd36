// The sequence index of a data log: the LEBs of the log order numbered
// 0, 1, ... from the head, both ways (position by EB, EB by position), so
// the rebuild sort can turn a sequence number into a dense position.
//
// Contract: built from the log order as it stands (at most the log's LEB
// count entries) and stale after the order changes; EBs outside the order
// have position 65535. The find answers by binary search.
#pragma once

#include <cstdint>

#include "kernel/log/leb/qor_leb.h"

// Sequence index: positions 0, 1, ... along the log order.
int qor_log_seq_index_build(struct qor_log_lebs *lebs);
void qor_log_seq_index_free(struct qor_log_lebs *lebs);
// Position of the first LEB whose sequence number is not below `sequence`
// (the last position when all are below); its sequence into `*found`.
uint32_t qor_log_seq_index_find(const struct qor_log_lebs *lebs, uint64_t sequence, uint64_t *found);
