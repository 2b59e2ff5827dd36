// Per-log state of the metadata block cache (kernel/log/qor_mblk.h), held
// inside the data log: the page pool, the lock "mblk" over the hash buckets,
// the block list and the block count, and the allocation mode.
#pragma once

#include <cstdint>

#include "kernel/log/qor_fpa.h"
#include "kernel/log/qor_mblk.h"
#include "kernel/port/shim/kqor_sync.h"

struct qor_mblk_table {
  struct qor_fpa fpa;
  norwyn_spinlock lock; // "mblk"
  struct qor_mblk *head; // creation order, new blocks at the tail
  struct qor_mblk *tail;
  struct qor_mblk **buckets; // 2^18 heads
  uint64_t prealloc_count;   // structures this log put on the module free list
  uint64_t count;            // blocks in the table
  uint32_t sectors_per_block;
  uint8_t may_wait; // 1: allocations may wait
};

// The metadata blocks a device may hold come from the module parameter
// max_md_blocks_per_device (kqor_config.h), sign-extended and compared
// unsigned; 0 means no limit.
