// Free-space map of the parameter store; see qor_pps_space.h.
#include "kernel/core/pstore/qor_pps_space.h"

#include <errno.h>
#include <string.h>

#include "kernel/port/shim/kqor_mem.h"

namespace {

// Compares offsets instead of computing start + count, which could wrap. With a range of 50
// sectors from 100, start 140 has offset 40: a count of 10 fits, 11 does not.
bool in_range(const qor_pps_space *s, uint64_t start, uint64_t count) {
  if (count == 0 || start < s->range_start) return false;
  uint64_t off = start - s->range_start;
  return off <= s->range_sectors && count <= s->range_sectors - off;
}

qor_pps_extent *new_extent(uint64_t start, uint64_t count, qor_pps_extent *next) {
  auto *e = static_cast<qor_pps_extent *>(kqor_malloc(sizeof(qor_pps_extent)));
  if (!e) return nullptr;
  e->start = start;
  e->count = count;
  e->next = next;
  return e;
}

// Walks the links rather than the extents, so the list head needs no case of its own. The extent
// is freed here and must not be used afterwards.
void unlink(qor_pps_space *s, qor_pps_extent *e) {
  for (qor_pps_extent **p = &s->free_list; *p; p = &(*p)->next)
    if (*p == e) {
      *p = e->next;
      kqor_free(e, sizeof(*e));
      return;
    }
}

}  // namespace

void qor_pps_space_free(qor_pps_space *space) {
  qor_pps_extent *e = space->free_list;
  while (e) {
    qor_pps_extent *n = e->next;
    kqor_free(e, sizeof(*e));
    e = n;
  }
  space->free_list = nullptr;
  space->free_total = 0;
}

int qor_pps_space_init(qor_pps_space *space, uint64_t range_start, uint64_t range_sectors) {
  // The sum check refuses a range whose end would wrap past 2^64.
  if (!space || range_sectors == 0 || range_start + range_sectors < range_start) return -EINVAL;
  // Walks the existing list, so a map used for the first time must have a null free_list.
  qor_pps_space_free(space);
  space->range_start = range_start;
  space->range_sectors = range_sectors;
  space->free_list = new_extent(range_start, range_sectors, nullptr);
  // The total is still 0 at this point, so later reserve and take calls fail instead of using an
  // empty list.
  if (!space->free_list) return -ENOMEM;
  space->free_total = range_sectors;
  return 0;
}

int qor_pps_space_reserve(qor_pps_space *space, uint64_t start, uint64_t count) {
  if (!space || !in_range(space, start, count)) return -EINVAL;
  if (count > space->free_total) return -ENOMEM;
  for (qor_pps_extent *e = space->free_list; e; e = e->next) {
    if (start < e->start || start - e->start >= e->count) continue;
    uint64_t end = start + count, e_end = e->start + e->count;
    // Free extents do not overlap, so no other one can hold the rest of the run.
    if (end > e_end) return -ENOENT;
    if (start == e->start && end == e_end) {
      unlink(space, e);
    } else if (start == e->start) {
      e->start = end;
      e->count -= count;
    } else if (end == e_end) {
      e->count -= count;
    } else {
      // Reserving 110 to 119 from an extent of 100 to 149 leaves 100 to 109 and a new extent of
      // 120 to 149. The tail is allocated before the old extent is changed, so a failed allocation
      // leaves the map as it was.
      qor_pps_extent *tail = new_extent(end, e_end - end, e->next);
      if (!tail) return -ENOMEM;
      e->count = start - e->start;
      e->next = tail;
    }
    space->free_total -= count;
    return 0;
  }
  return -ENOENT;
}

int qor_pps_space_release(qor_pps_space *space, uint64_t start, uint64_t count) {
  if (!space || !in_range(space, start, count)) return -EINVAL;
  uint64_t end = start + count;
  qor_pps_extent *before = nullptr, *after = nullptr;
  for (qor_pps_extent *e = space->free_list; e; e = e->next) {
    // Two half-open runs overlap when each starts before the other ends; merely touching runs
    // pass.
    if (start < e->start + e->count && e->start < end) return -EINVAL;  // already free
    if (e->start + e->count == start) before = e;
    if (e->start == end) after = e;
  }
  if (before && after) {
    // Releasing 4 to 7 between 0 to 3 and 8 to 11 gives 4 + 4 + 4 = 12 sectors in one extent.
    before->count += count + after->count;
    unlink(space, after);
  } else if (before) {
    before->count += count;
  } else if (after) {
    after->start = start;
    after->count += count;
  } else {
    qor_pps_extent *e = new_extent(start, count, space->free_list);
    if (!e) return -ENOMEM;
    space->free_list = e;
  }
  space->free_total += count;
  return 0;
}

int qor_pps_space_take(qor_pps_space *space, uint64_t count, uint64_t *start) {
  if (!space || !start || count == 0) return -EINVAL;
  if (count > space->free_total) return -EFBIG;
  for (qor_pps_extent *e = space->free_list; e; e = e->next) {
    if (e->count < count) continue;
    // Taking from the end means reserve only shortens or removes the extent and needs no
    // allocation: 8 sectors from 100 to 149 start at 142.
    uint64_t s = e->start + e->count - count;
    int rc = qor_pps_space_reserve(space, s, count);
    if (rc == 0) *start = s;
    return rc;
  }
  return -ENOSPC;
}
