// The groom selector's choices: which LEB to groom next when space is
// needed or the device is idle, and the oldest-LEB pass.
//
// Contract:
// - qor_gc_select_candidate looks at every LEB of the log in index order
//   (without the EB-maintenance lock; the queueing takes it): closed LEBs
//   the LEB map allows for data, in NORMAL or a pending scan state, are
//   candidates. The fewest-valid candidate (valid units in granules of 32,
//   lower erase count on a tie) is chosen when it holds less than 20 % of
//   its capacity, else the most reclaimable one (the earlier LEB on a tie).
//   Answers the bytes of valid data of the LEB it queued (reason 2), 0 when
//   it queued none. On the way, failed LEBs whose data is gone return to
//   NORMAL.
// - qor_gc_oldest_pass walks the log order from the oldest LEB under
//   "qor_leb" and queues (reason 1) up to the oldest-LEB count of NORMAL,
//   CLOSED LEBs; it stops at EB 0, at 65535 and at the append LEB. Answers
//   the count queued.
#pragma once

#include <cstdint>

#include "kernel/agents/gc/qor_gc.h"

uint64_t qor_gc_select_candidate(struct qor_gc *gc);
uint32_t qor_gc_oldest_pass(struct qor_gc *gc);
