/*
 * Advances a position by whole steps, spending the room left in each EB before asking the callback
 * for the next.
 */
#include "kernel/brellan/issue/brellan_position.h"

namespace {

uint32_t room_of(const brellan_position_ops *ops, const brellan_position_geometry *g, const brellan_position *pos) {
  const uint32_t end = ops && ops->eb_end ? ops->eb_end(ops->ctx, pos->eb) : 0;
  uint32_t limit = g->data_start;
  if (end > g->data_start + uint64_t(g->tail_reserve))
    limit = g->data_start + (end - g->data_start - g->tail_reserve) / g->write_granule * g->write_granule;
  return limit > pos->offset ? (limit - pos->offset) / g->step : 0;
}

}  // namespace

int brellan_pipeline_advance_position(const brellan_position_ops *ops, const brellan_position_geometry *g,
                                      brellan_position *pos, uint32_t count) {
  if (!g || !pos || g->step == 0 || g->write_granule == 0) return -22;
  for (;;) {
    const uint32_t room = room_of(ops, g, pos);
    // Strictly less than the room: with 14 steps left, 13 fit and 14 cross over. The 64-bit sum
    // keeps a count of 0xFFFFFFFF from wrapping to 0.
    if (uint64_t(count) + 1u <= room) {
      pos->offset += count * g->step;
      return 0;
    }
    if (!ops || !ops->next_eb) return -25;
    const brellan_position before = *pos;
    const int rc = ops->next_eb(ops->ctx, pos->eb, pos, room);
    if (rc) return rc;
    if (pos->eb == before.eb && pos->offset == before.offset) return -40;
    // count is at least room here, so this cannot go below zero.
    count -= room;
  }
}
