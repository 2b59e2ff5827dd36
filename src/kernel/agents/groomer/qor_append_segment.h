// One segment of an append's payload given as a list of segments: `bytes`
// bytes at `data`. An append of such a list gathers the pieces in order
// into its packets' sectors (the packet headers are built by the append
// for the new place), so data that lies apart in memory, such as the
// sectors of the groomer's slots between their old packet headers, is
// written without being copied into one buffer first.
//
// Contract: the pieces of one append add up to its packets' sector bytes
// (a piece may end inside a sector); each piece stays untouched and
// allocated until the append's completion has run.
#pragma once

#include <cstdint>

struct qor_append_segment {
  const void *data;
  uint32_t bytes;
};
