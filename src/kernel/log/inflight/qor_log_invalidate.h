// Invalidation of a replaced extent: what the metadata tree calls for every
// piece of a mapping it replaces or removes.
//
// Contract:
// - qor_log_invalidate_extent(log, lba, addr, count, reason): the `count`
//   units from log address `addr` (mapped from logical sector `lba`) no
//   longer hold live data. Their validity bits are cleared (the LEB's
//   valid-unit count drops by the bits that were set) and, in cache format
//   for user sectors (lba <= 0xFFFFFFFFFFFF), their packet states are
//   counted out into the drop histogram of `reason`. When the groomer is
//   working on the EB, its slots over the units are marked overwritten
//   under its lock.
// - The extent ends its first EB where that EB's data units end and goes
//   on from unit 0 of the next EB in log order; an extent of the tree never
//   spans more than two EBs, so more is refused (-EINVAL). No next EB:
//   -EIO, the first part cleared.
// - A log address below 16 (unmapped) or a count of 0 does nothing (0).
//   An EB outside the log, a unit past its EB's data, or a log without a
//   validity bitmap: -EINVAL. Otherwise the first error, else 0.
// - Lock order: the groomer's "qor_gtd", then the LEB's "bitmap_data_lock"
//   (cache format), then what the packet-state map takes ("cachebits").
#pragma once

#include <cstdint>

struct qor_log;

int qor_log_invalidate_extent(struct qor_log *log, uint64_t lba, uint64_t addr, uint64_t count, uint32_t reason);
