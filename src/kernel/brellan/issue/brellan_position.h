// Moving a media position forward by whole steps (packets) within the
// writable range of its EB, crossing into the next EB through the
// client's next-EB callback.
//
// The writable range of an EB ends at data start + whole write granules of
// (EB end - data start - tail reserve); a position never reaches that
// limit itself. A step or granule of 0 is refused (-22) before anything is
// divided, and a next-EB callback that leaves the position where it was
// is refused (-40) instead of being called for ever. No callback: -25.
#pragma once

#include <cstdint>

struct brellan_position {
  uint32_t offset;
  uint16_t eb;
};

struct brellan_position_geometry {
  uint32_t data_start;
  uint32_t tail_reserve;
  uint32_t write_granule;
  uint32_t step;
};

struct brellan_position_ops {
  void *ctx;
  uint32_t (*eb_end)(void *ctx, uint16_t eb);
  // Moves *pos to the start of the next EB; `room` steps were left.
  int (*next_eb)(void *ctx, uint16_t eb, brellan_position *pos, uint32_t room);
};

int brellan_pipeline_advance_position(const brellan_position_ops *ops, const brellan_position_geometry *geo,
                                      brellan_position *pos, uint32_t count);
