// Free-space map of the parameter store's reserved range.
//
// The range's free sectors are an unordered singly linked list of extents
// {start, count} and their total. reserve takes exactly a given run out of
// the one extent that holds it; release gives a run back, merging it with
// an extent it touches. The map does not lock: the store calls it with its
// own mutex held. 0 or a negative errno.
#pragma once

#include <cstdint>

struct qor_pps_extent {
  uint64_t start;
  uint64_t count;
  qor_pps_extent *next;
};

struct qor_pps_space {
  uint64_t range_start;
  uint64_t range_sectors;
  qor_pps_extent *free_list;
  uint64_t free_total;
};

// One extent covering the whole range (an old list is freed). -12 on no memory.
int qor_pps_space_init(qor_pps_space *space, uint64_t range_start, uint64_t range_sectors);
void qor_pps_space_free(qor_pps_space *space);
// -22 outside the range (or wrapping), -12 count above the free total,
// -2 when no one extent holds the whole run.
int qor_pps_space_reserve(qor_pps_space *space, uint64_t start, uint64_t count);
// -22 outside the range or overlapping a free extent; -12 on no memory.
int qor_pps_space_release(qor_pps_space *space, uint64_t start, uint64_t count);
// The last count sectors of the first extent holding at least count:
// -27 count above the free total, -28 no extent long enough. Reserves them.
int qor_pps_space_take(qor_pps_space *space, uint64_t count, uint64_t *start);
